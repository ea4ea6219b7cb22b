#include "azure/OxaProxyTunnel.h"

namespace OXA_NS {

namespace {

bool IsSafeRequestText(const std::string& text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

bool ComposeConnectRequest(const std::string& host, uint16_t port, const std::string& credentials, std::string& out) {
  if (host.empty() || !IsSafeRequestText(host)) return false;
  // An IPv6 literal needs its brackets in an authority.
  std::string authority = host;
  if (host.find(':') != std::string::npos && host.front() != '[') authority = "[" + host + "]";
  authority += ':';
  authority += std::to_string(port);

  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!credentials.empty()) {
    request += "Proxy-Authorization: Basic " + EncodeBase64(credentials.data(), credentials.size()) + "\r\n";
  }
  request += "\r\n";
  out += request;
  return true;
}

ProxyTunnelReply::Result ProxyTunnelReply::Feed(const void* data, size_t size) {
  const HttpResponseHead::Result head = m_Head.Feed(data, size);
  if (head != HttpResponseHead::ResultComplete) return static_cast<Result>(head);
  const int status = m_Head.GetStatusCode();
  return (status >= 200 && status < 300) ? ResultEstablished : ResultRefused;
}

}  // namespace OXA_NS
