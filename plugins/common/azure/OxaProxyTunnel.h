// The HTTP CONNECT exchange that opens a tunnel through a proxy to a service host, without I/O:
// the request to write and a reader of the proxy's reply. The connection owner moves the bytes.
#ifndef OXA_PROXY_TUNNEL_H
#define OXA_PROXY_TUNNEL_H

#include <cstdint>
#include <string>

#include "OxaNamespace.h"
#include "azure/OxaHttpHead.h"

namespace OXA_NS {

// Appends the CONNECT request for host:port. credentials, "user:password" as the proxy address
// carried them (may be empty), become a Basic Proxy-Authorization field. Returns false, leaving
// out unchanged, when host is empty or holds bytes that could end a line or split the request
// target (control bytes, space).
bool ComposeConnectRequest(const std::string& host, uint16_t port, const std::string& credentials, std::string& out);

// Reads the proxy's reply to CONNECT up to its empty line.
class ProxyTunnelReply {
 public:
  enum Result {
    ResultNeedMore = HttpResponseHead::ResultNeedMore,
    ResultMalformed = HttpResponseHead::ResultMalformed,  // not an HTTP response
    ResultTooLarge = HttpResponseHead::ResultTooLarge,    // no end of the reply head within the size limit
    ResultEstablished,                                    // a 2xx status: the tunnel is open
    ResultRefused  // any other status (407 authentication, 403, 502...): GetStatusCode says which
  };

  explicit ProxyTunnelReply(size_t maxSize = HttpResponseHead::kDefaultMaxSize) : m_Head(maxSize) {}

  Result Feed(const void* data, size_t size);
  void Reset() { m_Head.Reset(); }

  // 0 until a whole reply head has been read.
  int GetStatusCode() const { return m_Head.GetStatusCode(); }
  const HttpResponseHead& GetHead() const { return m_Head; }
  // Bytes the proxy sent after its reply head: they belong to the tunnelled stream (the start of
  // the service's TLS records) and must be handed to the layer above, not dropped.
  std::string& GetRemainder() { return m_Head.GetRemainder(); }

 private:
  HttpResponseHead m_Head;
};

}  // namespace OXA_NS

#endif  // OXA_PROXY_TUNNEL_H
