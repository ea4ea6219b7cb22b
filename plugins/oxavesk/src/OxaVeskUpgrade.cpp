/*
 * Builds the client side of the WebSocket opening handshake as text and checks the service's
 * answer, with no I/O of its own. ComposeServiceAddress gives the request target and
 * GenerateWebSocketKey the key; ComposeUpgradeRequest writes the GET request with both.
 * UpgradeResponse is built with that same key and works out the accept value it expects up front.
 * It then lets HttpResponseHead gather the head from the bytes fed in, and judges the head once it
 * is complete.
 */
#include "OxaVeskUpgrade.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace VESK {

namespace {

// The GUID every server appends to the client's key (RFC 6455 section 1.3).
const char kWebSocketGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Only bytes below 0x20 and DEL count: the loop reads unsigned chars, so bytes 0x80 and above
// (UTF-8 text) pass.
bool HasControlBytes(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// The request line is split on spaces ("GET target HTTP/1.1"), so a target or host with a space,
// or an empty one, could not be read back as one field.
bool IsRequestTargetText(const std::string& text) {
  return !text.empty() && !HasControlBytes(text) && text.find(' ') == std::string::npos;
}

}  // namespace

void AppendPercentEncoded(const std::string& value, std::string& out) {
  static const char kHex[] = "0123456789ABCDEF";
  // Reading unsigned chars keeps c >> 4 within 0..15 for high bytes. For example, a space 0x20
  // becomes "%20", and UTF-8 "é" (0xC3 0xA9) becomes "%C3%A9".
  for (unsigned char c : value) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
}

std::string ComposeServiceAddress(const std::string& uri, const std::string& language,
                                  uint16_t maxConnectionDurationSecs,
                                  const std::map<std::string, std::string>& queryParams) {
  std::string address = uri;
  address += uri.find('?') == std::string::npos ? '?' : '&';
  address += "format=detailed&language=";
  AppendPercentEncoded(language, address);
  if (maxConnectionDurationSecs != 0) {
    address += "&maxConnectionDurationSecs=";
    address += std::to_string(maxConnectionDurationSecs);
  }
  // std::map walks its names in sorted order, so the same parameters always give the same address.
  for (const auto& param : queryParams) {
    address += '&';
    AppendPercentEncoded(param.first, address);
    address += '=';
    AppendPercentEncoded(param.second, address);
  }
  return address;
}

bool ComposeUpgradeRequest(const UpgradeRequest& request, std::string& out) {
  if (!IsRequestTargetText(request.m_Address) || !IsRequestTargetText(request.m_Host) ||
      HasControlBytes(request.m_Key) || HasControlBytes(request.m_Authorization) ||
      HasControlBytes(request.m_SubscriptionKey) || HasControlBytes(request.m_ConnectionId)) {
    return false;
  }
  std::string host = request.m_Host;
  // An IPv6 literal such as "::1" is bracketed so that the port stays apart from it:
  // "Host:[::1]:443". A host that is already bracketed is left as it is.
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";

  // The service takes the fields as written here, without a space after the colon.
  std::string text = "GET " + request.m_Address + " HTTP/1.1\r\n";
  text += "Host:" + host + ":" + std::to_string(request.m_Port) + "\r\n";
  text += "Upgrade:websocket\r\n";
  text += "Connection:upgrade\r\n";
  text += "Sec-WebSocket-Key:" + request.m_Key + "\r\n";
  text += "Sec-WebSocket-Version:13\r\n";
  // At most one credential is sent. The authorization value wins, and with both empty neither
  // header is written.
  if (!request.m_Authorization.empty()) {
    text += "Authorization:" + request.m_Authorization + "\r\n";
  } else if (!request.m_SubscriptionKey.empty()) {
    text += "Ocp-Apim-Subscription-Key:" + request.m_SubscriptionKey + "\r\n";
  }
  text += "X-ConnectionId:" + request.m_ConnectionId + "\r\n";
  text += "\r\n";
  out += text;
  return true;
}

bool GenerateWebSocketKey(std::string& key) {
  unsigned char nonce[16];
  if (RAND_bytes(nonce, sizeof(nonce)) != 1) return false;
  key = EncodeBase64(nonce, sizeof(nonce));
  return true;
}

std::string ComputeWebSocketAccept(const std::string& key) {
  const std::string text = key + kWebSocketGuid;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // On a digest failure the result is empty. Feed then rejects every 101 response, because an
  // empty expected value never matches.
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr) != 1) return std::string();
  return EncodeBase64(digest, size);
}

// m_pFailure starts as an empty string, so GetFailure never returns null.
UpgradeResponse::UpgradeResponse(const std::string& key, size_t maxSize)
    : m_Head(maxSize), m_ExpectedAccept(ComputeWebSocketAccept(key)), m_pFailure("") {}

UpgradeResponse::Result UpgradeResponse::Feed(const void* data, size_t size) {
  const HttpResponseHead::Result head = m_Head.Feed(data, size);
  // NeedMore, Malformed and TooLarge pass straight through: the Result values equal
  // HttpResponseHead's.
  if (head != HttpResponseHead::ResultComplete) return static_cast<Result>(head);
  if (m_Head.GetStatusCode() != 101) return ResultRefused;

  // The checks a client must make before it takes the connection as a WebSocket (RFC 6455
  // section 4.1); an answer from something that is not the service fails here.
  const std::string* accept = m_Head.FindField("Sec-WebSocket-Accept");
  const std::string* extensions = m_Head.FindField("Sec-WebSocket-Extensions");
  // The checks run in this order, and the first one that fails names the failure.
  if (!m_Head.FieldHasToken("Upgrade", "websocket")) {
    m_pFailure = "no Upgrade: websocket";
  } else if (!m_Head.FieldHasToken("Connection", "upgrade")) {
    m_pFailure = "no Connection: upgrade";
  } else if (!accept || m_ExpectedAccept.empty() || *accept != m_ExpectedAccept) {
    m_pFailure = "wrong Sec-WebSocket-Accept";
  } else if (extensions && !extensions->empty()) {
    m_pFailure = "extension not asked for";
  } else if (m_Head.FindField("Sec-WebSocket-Protocol")) {
    m_pFailure = "subprotocol not asked for";
  } else {
    // Cleared so that a failure from an earlier head fed to this reader does not outlive an
    // accepted one.
    m_pFailure = "";
    return ResultUpgraded;
  }
  return ResultInvalid;
}

}  // namespace VESK
