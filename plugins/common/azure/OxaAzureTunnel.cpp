/*
 * Parses a configured proxy address and drives one CONNECT exchange per ProxyTunnel on the
 * client's event loop. Open composes the request, creates a bufferevent with no socket yet and
 * resolves the proxy through the loop's resolver. Connect dials the first address, ProcessEvent
 * writes the request once the connection is up, and OnRead feeds the reply to a ProxyTunnelReply
 * until it decides. On success the socket is detached from the bufferevent and handed to the
 * handler. Every path that calls the handler clears the tunnel's state first, so the handler may
 * destroy the tunnel from its callback.
 */
#include "azure/OxaAzureTunnel.h"

#include "OxaLog.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/dns.h>
#include <event2/event.h>
#include <event2/http.h>

#include <strings.h>

namespace OXA_NS {

bool ParseProxyUri(const std::string& uri, uint16_t defaultPort, ProxyAddress& proxy) {
  const std::string text = uri.find("://") == std::string::npos ? "http://" + uri : uri;
  evhttp_uri* parsed = evhttp_uri_parse(text.c_str());
  if (!parsed) return false;
  bool ok = false;
  const char* scheme = evhttp_uri_get_scheme(parsed);
  const char* host = evhttp_uri_get_host(parsed);
  // The port is -1 when the address names none, and the default applies then; an explicit 0 also
  // falls back to the default.
  const int port = evhttp_uri_get_port(parsed);
  // A port above 65535 is rejected rather than cut down to 16 bits.
  if (scheme && strcasecmp(scheme, "http") == 0 && host && *host && port <= 65535) {
    proxy.m_Host = host;
    proxy.m_Port = port > 0 ? static_cast<uint16_t>(port) : defaultPort;
    const char* userinfo = evhttp_uri_get_userinfo(parsed);
    proxy.m_Credentials = userinfo ? userinfo : "";
    // With no port given and a defaultPort of 0 the result is false, but host and credentials have
    // already been written into proxy.
    ok = proxy.m_Port != 0;
  }
  evhttp_uri_free(parsed);
  return ok;
}

ProxyTunnel::ProxyTunnel(WebSocketClient* client, const std::string& name)
    : m_pClient(client), m_Name(name), m_pHandler(nullptr), m_pBev(nullptr) {}

ProxyTunnel::~ProxyTunnel() { Close(); }

bool ProxyTunnel::Open(const ProxyAddress& proxy, const std::string& host, uint16_t port, int timeoutSec,
                       Handler* handler) {
  OXA_ASSERT_LOOP(m_pClient);
  // Reopening first drops the previous attempt's connection, lookup and handler, and that handler
  // is never called.
  Close();
  m_Request.clear();
  if (!ComposeConnectRequest(host, port, proxy.m_Credentials, m_Request)) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to compose proxy request for <%s>", m_Name.c_str());
    return false;
  }
  // The socket outlives this bufferevent when the tunnel opens, so it is not closed on free.
  m_pBev = bufferevent_socket_new(m_pClient->GetEventBase(), -1, 0);
  if (!m_pBev) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to create new bufferevent for <%s>", m_Name.c_str());
    return false;
  }
  // A fresh parser for each attempt, so nothing from an earlier proxy reply carries over.
  m_pReply.reset(new ProxyTunnelReply());
  m_pHandler = handler;
  bufferevent_setcb(m_pBev, &ProxyTunnel::OnRead, nullptr, &ProxyTunnel::OnEvent, this);
  // The same timeout covers reading and writing; when it expires the event reaches ProcessEvent,
  // which treats anything but CONNECTED as a failure.
  if (timeoutSec > 0) {
    struct timeval timeout = {timeoutSec, 0};
    bufferevent_set_timeouts(m_pBev, &timeout, &timeout);
  }
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Connect to proxy %s:%d for %s:%d <%s>", proxy.m_Host.c_str(),
          static_cast<int>(proxy.m_Port), host.c_str(), static_cast<int>(port), m_Name.c_str());
  // Connections through one proxy share the loop's lookup of it.
  if (!m_pClient->GetResolver()->Resolve(
          proxy.m_Host, proxy.m_Port, AF_UNSPEC, m_Lookup,
          [this](int error, const evutil_addrinfo* addresses) { Connect(error, addresses); })) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to connect to proxy %s:%d <%s>", proxy.m_Host.c_str(),
            static_cast<int>(proxy.m_Port), m_Name.c_str());
    // When the lookup cannot start, the handler is forgotten, so it never hears about this attempt
    // and false is the only report.
    FreeConnection(true);
    m_pHandler = nullptr;
    return false;
  }
  return true;
}

void ProxyTunnel::Close() {
  // The loop-thread check is made only when a connection exists to tear down.
  if (m_pBev) OXA_ASSERT_LOOP(m_pClient);
  FreeConnection(true);
  m_pHandler = nullptr;
  m_pReply.reset();
}

void ProxyTunnel::FreeConnection(bool closeSocket) {
  // Cancelling the lookup keeps its callback from reaching Connect after the connection is gone.
  m_Lookup.Cancel();
  if (!m_pBev) return;
  // The events leave the base before the socket is closed or handed on: a freed bufferevent is
  // finalised later and must neither read the next owner's bytes nor touch a reused descriptor.
  const evutil_socket_t fd = bufferevent_getfd(m_pBev);
  bufferevent_disable(m_pBev, EV_READ | EV_WRITE);
  bufferevent_setfd(m_pBev, -1);
  bufferevent_free(m_pBev);
  m_pBev = nullptr;
  // fd is -1 while the proxy is still being resolved, and then there is nothing to close.
  if (closeSocket && fd >= 0) evutil_closesocket(fd);
}

void ProxyTunnel::Connect(int error, const evutil_addrinfo* addresses) {
  // A lookup result that arrives after the connection was freed is ignored; only the first
  // resolved address is ever tried.
  if (!m_pBev) return;
  // Failures take the path libevent's connect by name reported them on.
  if (error)
    ProcessEvent(BEV_EVENT_ERROR, error);
  else if (bufferevent_socket_connect(m_pBev, addresses->ai_addr, static_cast<int>(addresses->ai_addrlen)) != 0)
    ProcessEvent(BEV_EVENT_ERROR, 0);
}

void ProxyTunnel::OnEvent(bufferevent*, short what, void* arg) {
  static_cast<ProxyTunnel*>(arg)->ProcessEvent(what, 0);
}

void ProxyTunnel::ProcessEvent(short what, int dnsError) {
  // The CONNECT request is queued and reading starts, and the proxy's answer arrives through
  // OnRead.
  if (what & BEV_EVENT_CONNECTED) {
    apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Proxy connected <%s>", m_Name.c_str());
    bufferevent_write(m_pBev, m_Request.data(), m_Request.size());
    bufferevent_enable(m_pBev, EV_READ | EV_WRITE);
    return;
  }
  // Only Connect passes a non-zero dnsError; OnEvent always passes 0.
  if ((what & BEV_EVENT_ERROR) && dnsError)
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to resolve proxy: %s <%s>", evutil_gai_strerror(dnsError),
            m_Name.c_str());
  apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Proxy disconnected <%s>", m_Name.c_str());
  // An error, end of stream or timeout fails with status 0, since no reply code was seen.
  Fail(0);
}

void ProxyTunnel::OnRead(bufferevent* bev, void* arg) {
  ProxyTunnel* tunnel = static_cast<ProxyTunnel*>(arg);
  evbuffer* input = bufferevent_get_input(bev);
  ProxyTunnelReply::Result result = ProxyTunnelReply::ResultNeedMore;
  // Reads in 1 KiB pieces and stops as soon as the parser decides, so bytes after the reply stay
  // in input for the check below.
  while (evbuffer_get_length(input) > 0 && result == ProxyTunnelReply::ResultNeedMore) {
    char buffer[1024];
    const int got = evbuffer_remove(input, buffer, sizeof(buffer));
    if (got <= 0) break;
    result = tunnel->m_pReply->Feed(buffer, static_cast<size_t>(got));
  }
  switch (result) {
    case ProxyTunnelReply::ResultNeedMore:
      return;
    case ProxyTunnelReply::ResultEstablished:
      break;
    case ProxyTunnelReply::ResultRefused:
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Proxy refused tunnel [%d] <%s>", tunnel->m_pReply->GetStatusCode(),
              tunnel->m_Name.c_str());
      // The handler gets the proxy's reply code, for example 407 when the proxy wants credentials.
      tunnel->Fail(tunnel->m_pReply->GetStatusCode());
      return;
    default:
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Malformed proxy reply <%s>", tunnel->m_Name.c_str());
      tunnel->Fail(0);
      return;
  }
  // The service does not speak before the client: bytes behind the reply are not a tunnel.
  if (!tunnel->m_pReply->GetRemainder().empty() || evbuffer_get_length(input) > 0) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Unexpected data after proxy reply <%s>", tunnel->m_Name.c_str());
    tunnel->Fail(tunnel->m_pReply->GetStatusCode());
    return;
  }
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Proxy tunnel established <%s>", tunnel->m_Name.c_str());
  // The descriptor is taken before FreeConnection(false) detaches it from the bufferevent without
  // closing it.
  const evutil_socket_t fd = bufferevent_getfd(bev);
  // The handler is cleared before the call, so nothing is owed if the tunnel is reused or
  // destroyed inside OnTunnelOpen.
  Handler* handler = tunnel->m_pHandler;
  tunnel->m_pHandler = nullptr;
  tunnel->FreeConnection(false);
  tunnel->m_pReply.reset();
  // Without a handler the socket would have no owner, so it is closed here.
  if (handler)
    handler->OnTunnelOpen(fd);
  else
    evutil_closesocket(fd);
}

void ProxyTunnel::Fail(int status) {
  // State is torn down before the handler runs, and no member is touched after the call, because
  // OnTunnelFailed may destroy this tunnel.
  Handler* handler = m_pHandler;
  m_pHandler = nullptr;
  FreeConnection(true);
  m_pReply.reset();
  if (handler) handler->OnTunnelFailed(status);
}

}  // namespace OXA_NS
