// Opens a tunnel through an HTTP proxy on a client loop: connects to the proxy, asks it with
// CONNECT for a connection to the service host and, once the proxy agrees, hands the socket over.
// Both the HTTP requests and the WebSocket connection go through it; TLS to the service is set up
// by the caller on the socket it receives.
#ifndef OXA_AZURE_TUNNEL_H
#define OXA_AZURE_TUNNEL_H

#include "OxaNamespace.h"
#include "azure/OxaAzureClient.h"
#include "azure/OxaAzureResolver.h"
#include "azure/OxaProxyTunnel.h"

#include <event2/util.h>

#include <cstdint>
#include <memory>
#include <string>

struct bufferevent;

namespace OXA_NS {

struct ProxyAddress {
  std::string m_Host;
  uint16_t m_Port = 0;
  std::string m_Credentials;  // "user:password" from the address, may be empty
};

// An "http://[user:password@]host[:port]" proxy address (the scheme may be left out). The port
// defaults to defaultPort. False for another scheme, a missing host or a bad port.
bool ParseProxyUri(const std::string& uri, uint16_t defaultPort, ProxyAddress& proxy);

class ProxyTunnel {
 public:
  class Handler {
   public:
    virtual ~Handler() {}
    // The tunnel is open: the handler owns the socket from now on. The tunnel may be destroyed
    // here.
    virtual void OnTunnelOpen(evutil_socket_t fd) = 0;
    // The proxy could not be reached or refused (status: its reply code, 0 without one). The
    // tunnel may be destroyed here.
    virtual void OnTunnelFailed(int status) = 0;
  };

  // name ends the log lines ("<%s>").
  ProxyTunnel(WebSocketClient* client, const std::string& name);
  // Loop thread; closes a tunnel still being opened, without telling the handler.
  ~ProxyTunnel();

  // Loop thread. Starts connecting to the proxy; the handler hears exactly once unless Close
  // comes first. timeoutSec bounds every wait for the proxy (0: none). False (logged, handler not
  // called) when the connection cannot be started.
  bool Open(const ProxyAddress& proxy, const std::string& host, uint16_t port, int timeoutSec, Handler* handler);
  void Close();

 private:
  ProxyTunnel(const ProxyTunnel&) = delete;
  ProxyTunnel& operator=(const ProxyTunnel&) = delete;

  static void OnRead(bufferevent* bev, void* arg);
  static void OnEvent(bufferevent* bev, short what, void* arg);
  // The proxy's addresses arrived (or its lookup failed): connect to the first.
  void Connect(int error, const evutil_addrinfo* addresses);
  // dnsError: the failed lookup's EVUTIL_EAI_* code, 0 for an event of the connection.
  void ProcessEvent(short what, int dnsError);
  void Fail(int status);
  void FreeConnection(bool closeSocket);

  WebSocketClient* m_pClient;
  std::string m_Name;
  Handler* m_pHandler;
  bufferevent* m_pBev;
  HostLookup m_Lookup;  // the proxy's, while connecting
  std::string m_Request;
  std::unique_ptr<ProxyTunnelReply> m_pReply;
};

}  // namespace OXA_NS

#endif  // OXA_AZURE_TUNNEL_H
