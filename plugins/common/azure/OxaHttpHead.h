// Reader of the head of an HTTP/1.x response (status line and header fields up to the empty
// line), fed bytes in whatever pieces the transport delivers. It does no I/O, so the proxy tunnel
// and the WebSocket upgrade share it and fuzzers drive it directly.
#ifndef OXA_HTTP_HEAD_H
#define OXA_HTTP_HEAD_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "OxaNamespace.h"

namespace OXA_NS {

class HttpResponseHead {
 public:
  enum Result {
    ResultNeedMore,   // the empty line has not arrived yet
    ResultComplete,   // status line and fields parsed
    ResultMalformed,  // not an HTTP/1.x response head
    ResultTooLarge    // no empty line within the size limit
  };

  static constexpr size_t kDefaultMaxSize = 16384;

  explicit HttpResponseHead(size_t maxSize = kDefaultMaxSize);

  // Takes the next bytes of the response. Lines may end in CR LF or in LF alone. Once the head is
  // complete, the bytes after its empty line (from this call and any later one) are kept as the
  // remainder; after Malformed or TooLarge further input is ignored. Returns the result so far.
  Result Feed(const void* data, size_t size);
  Result GetResult() const { return m_Result; }
  void Reset();

  // 0 until the head is complete.
  int GetStatusCode() const { return m_StatusCode; }
  const std::string& GetReasonPhrase() const { return m_ReasonPhrase; }
  // The head as received, up to and including its empty line (for logs).
  const std::string& GetText() const { return m_Text; }
  const std::vector<std::pair<std::string, std::string>>& GetFields() const { return m_Fields; }
  // Value of the first field of that name (compared without regard to case), or null.
  const std::string* FindField(const char* name) const;
  // Whether any field of that name lists token in its comma-separated value (without case).
  bool FieldHasToken(const char* name, const char* token) const;

  // Bytes that followed the head: the start of whatever the connection carries next.
  std::string& GetRemainder() { return m_Remainder; }

 private:
  bool Parse();

  size_t m_MaxSize;
  Result m_Result;
  std::string m_Text;
  std::string m_Remainder;
  int m_StatusCode;
  std::string m_ReasonPhrase;
  std::vector<std::pair<std::string, std::string>> m_Fields;
};

// Compares ASCII text without regard to case.
bool EqualsNoCase(const std::string& a, const char* b);

// Whether text is a non-empty HTTP token (the characters a field name may hold).
bool IsHttpToken(const char* text, size_t size);

// Base64 (RFC 4648, with padding) of the bytes, as HTTP fields carry it.
std::string EncodeBase64(const void* data, size_t size);

}  // namespace OXA_NS

#endif  // OXA_HTTP_HEAD_H
