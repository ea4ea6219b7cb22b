// The opening handshake of the speech service's WebSocket, without I/O: the service address with
// its query, the HTTP upgrade request, and a reader of the service's upgrade response.
#ifndef OXA_VESK_UPGRADE_H
#define OXA_VESK_UPGRADE_H

#include <cstdint>
#include <map>
#include <string>

#include "azure/OxaHttpHead.h"

namespace VESK {

// Appends value with every byte but the unreserved characters of RFC 3986 (letters, digits,
// "-", ".", "_", "~") percent-encoded, so that text from requests stays one query value.
void AppendPercentEncoded(const std::string& value, std::string& out);

// The address the connection opens: uri, then "?" (or "&" when uri already has a query),
// "format=detailed&language=" and the language, "&maxConnectionDurationSecs=" and the seconds
// when they are not 0, and "&" name "=" value for each extra query parameter in name order.
// The language and the parameter names and values are percent-encoded.
std::string ComposeServiceAddress(const std::string& uri, const std::string& language,
                                  uint16_t maxConnectionDurationSecs,
                                  const std::map<std::string, std::string>& queryParams);

struct UpgradeRequest {
  std::string m_Address;          // the composed address, written whole as the request target
  std::string m_Host;             // host of the address
  uint16_t m_Port = 0;            // port of the address (always written)
  std::string m_Key;              // Sec-WebSocket-Key
  std::string m_Authorization;    // "Bearer " and the token; empty when no token is used
  std::string m_SubscriptionKey;  // sent when there is no authorization value; may be empty
  std::string m_ConnectionId;     // X-ConnectionId
};

// Appends the upgrade request. Returns false, leaving out unchanged, when the address or host is
// empty or holds white space or control bytes, or any field value holds CR, LF or another control
// byte: a token or key must never start a header line of its own.
bool ComposeUpgradeRequest(const UpgradeRequest& request, std::string& out);

// A fresh Sec-WebSocket-Key: 16 random bytes in base64. False when no random bytes were available.
bool GenerateWebSocketKey(std::string& key);

// The Sec-WebSocket-Accept value a server must answer to key: base64 of the SHA-1 of key and the
// protocol's GUID.
std::string ComputeWebSocketAccept(const std::string& key);

// Reads the service's answer to the upgrade request.
class UpgradeResponse {
 public:
  enum Result {
    ResultNeedMore = HttpResponseHead::ResultNeedMore,
    ResultMalformed = HttpResponseHead::ResultMalformed,  // not an HTTP response
    ResultTooLarge = HttpResponseHead::ResultTooLarge,    // no end of the response head within the size limit
    ResultUpgraded,  // 101 with a valid handshake: frames follow (see GetRemainder)
    ResultRefused,   // any status but 101: GetStatusCode says which
    ResultInvalid    // 101 but the handshake fields are wrong: GetFailure says how
  };

  // key: the Sec-WebSocket-Key the request carried.
  explicit UpgradeResponse(const std::string& key, size_t maxSize = HttpResponseHead::kDefaultMaxSize);

  Result Feed(const void* data, size_t size);

  int GetStatusCode() const { return m_Head.GetStatusCode(); }
  const HttpResponseHead& GetHead() const { return m_Head; }
  // Why a 101 response was not accepted; empty otherwise.
  const char* GetFailure() const { return m_pFailure; }
  // Bytes after the response head: the first frames from the service.
  std::string& GetRemainder() { return m_Head.GetRemainder(); }

 private:
  HttpResponseHead m_Head;
  std::string m_ExpectedAccept;
  const char* m_pFailure;
};

}  // namespace VESK

#endif  // OXA_VESK_UPGRADE_H
