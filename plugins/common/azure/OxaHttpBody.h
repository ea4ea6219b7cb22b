// The body of an HTTP/1.1 response after its head: by Content-Length, chunked, or up to the end
// of the connection. Works on bytes only (no I/O); the decoded body is handed out in pieces.
#ifndef OXA_HTTP_BODY_H
#define OXA_HTTP_BODY_H

#include "OxaNamespace.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace OXA_NS {

class HttpBodyReader {
 public:
  enum Framing {
    FRAMING_NONE = 0,    // no body (HEAD, 1xx, 204, 304)
    FRAMING_LENGTH,      // Content-Length bytes
    FRAMING_CHUNKED,     // Transfer-Encoding: chunked
    FRAMING_UNTIL_CLOSE  // everything up to the end of the connection
  };

  enum Result { RESULT_NEED_MORE = 0, RESULT_COMPLETE, RESULT_MALFORMED };

  // Framing of a response from its status code and fields; false when the fields contradict
  // each other or name an encoding this reader cannot undo.
  static bool SelectFraming(int statusCode, bool headRequest,
                            const std::vector<std::pair<std::string, std::string>>& fields, Framing& framing,
                            uint64_t& length);

  HttpBodyReader(Framing framing, uint64_t length);

  // Consumes bytes, appending decoded body bytes to body. Bytes after a complete body are not
  // consumed: *consumed (when given) tells how many were.
  Result Feed(const char* data, size_t size, std::string& body, size_t* consumed = nullptr);
  // The connection ended: completes a body that runs to the end, fails one that is cut short.
  Result FeedEnd();
  Result GetResult() const { return m_Result; }

  // Longest chunk-size line or trailer line accepted.
  static const size_t kMaxLineSize = 4096;

 private:
  enum ChunkState { CHUNK_SIZE, CHUNK_DATA, CHUNK_DATA_END, CHUNK_TRAILER };

  bool FeedChunked(const char* data, size_t size, std::string& body, size_t& used);
  bool TakeLine(const char* data, size_t size, size_t& used, bool& complete);

  Framing m_Framing;
  uint64_t m_Remaining;
  Result m_Result;
  ChunkState m_ChunkState;
  std::string m_Line;
};

}  // namespace OXA_NS

#endif  // OXA_HTTP_BODY_H
