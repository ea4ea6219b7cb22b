// One HTTP request and its response on a client loop. Without a proxy libevent's HTTP client
// carries it, to the first address of the loop's shared lookup of the host; through a proxy the
// request goes over a CONNECT tunnel with our own small HTTP/1.1 exchange, since libevent's client
// always makes its own connection and cannot take an open one. Either way the handler sees the
// same calls, and https peers are verified as the loop's TLS context says.
#ifndef OXA_AZURE_HTTP_H
#define OXA_AZURE_HTTP_H

#include "OxaNamespace.h"
#include "azure/OxaAzureClient.h"
#include "azure/OxaAzureResolver.h"
#include "azure/OxaAzureTunnel.h"
#include "azure/OxaHttpBody.h"

#include <event2/http.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct bufferevent;

namespace OXA_NS {

typedef std::vector<std::pair<std::string, std::string>> HttpHeaderList;

struct HttpRequest {
  std::string m_Method = "POST";  // "GET" or "POST"
  std::string m_Uri;              // absolute http or https address
  HttpHeaderList m_Headers;       // sent in this order
  std::string m_Body;
  std::string m_ProxyUri;  // empty: direct
  size_t m_MaxBodySize = 1 << 20;
  int m_ConnectTimeoutSec = 60;  // bounds every wait on the connection
  int m_Retries = 5;             // connection attempts of the direct client
  // Direct requests: the connection stays open after a whole response for the transaction's next
  // request to the same address (sent with "Connection: keep-alive").
  bool m_KeepAlive = false;
};

class HttpTransaction : private ProxyTunnel::Handler {
 public:
  enum Result {
    RESULT_OK = 0,          // a whole response arrived (whatever its status)
    RESULT_CONNECT_ERROR,   // name resolution, connection or transport failure
    RESULT_TLS_ERROR,       // the server's certificate was not accepted
    RESULT_PROXY_ERROR,     // the proxy was unreachable or refused the tunnel
    RESULT_PROTOCOL_ERROR,  // the response could not be read
    RESULT_TOO_LARGE        // the response body exceeded the limit
  };

  class Handler {
   public:
    virtual ~Handler() {}
    virtual void OnHttpResponseHead(int status, const std::string& reason, const HttpHeaderList& headers);
    virtual void OnHttpBody(const char* data, size_t size);
    // Last call of the transaction; the handler may destroy it here (and only here).
    virtual void OnHttpComplete(Result result) = 0;
  };

  // name ends the log lines ("<%s>").
  HttpTransaction(WebSocketClient* client, const std::string& name);
  // Loop thread: cancels a pending request without calling the handler.
  ~HttpTransaction();

  // Loop thread. False (logged) when the request cannot be sent, a lookup failed at once among
  // them; the handler is not called then.
  // A request still running is abandoned. A connection kept from the previous request (m_KeepAlive)
  // carries this one when it goes directly to the same address; should the server have closed it
  // before answering anything, the request is sent once more on a new connection.
  bool Start(const HttpRequest& request, Handler* handler);
  // Loop thread: no handler call follows; a kept connection is closed too.
  void Cancel();
  bool IsActive() const { return m_pHandler != nullptr; }

  static const char* GetResultAsString(Result result);

 private:
  HttpTransaction(const HttpTransaction&) = delete;
  HttpTransaction& operator=(const HttpTransaction&) = delete;

  bool CreateDirectConnection(const HttpRequest& request);
  bool StartDirect(const HttpRequest& request, const std::string& target);
  bool SendDirect(const HttpRequest& request, const std::string& target);
  void OnResolved(int error, const evutil_addrinfo* addresses);
  bool StartTunnel(const HttpRequest& request);
  void OnTunnelOpen(evutil_socket_t fd) override;
  void OnTunnelFailed(int status) override;
  void ProcessTunnelInput();
  void ReportHead(int status, const std::string& reason, const HttpHeaderList& headers);
  bool RetryOnNewConnection();
  void Complete(Result result);
  void ReleaseConnection();
  bool CheckTlsFailure(SSL* ssl);

  static void OnDirectDone(evhttp_request* request, void* arg);
  static int OnDirectHead(evhttp_request* request, void* arg);
  static void OnDirectChunk(evhttp_request* request, void* arg);
  static void OnDirectError(evhttp_request_error error, void* arg);
  static void OnTunnelRead(bufferevent* bev, void* arg);
  static void OnTunnelEvent(bufferevent* bev, short what, void* arg);

  WebSocketClient* m_pClient;
  std::string m_Name;
  Handler* m_pHandler;  // null when idle
  bool m_Starting;
  bool m_HeadReported;
  int m_DirectError;  // evhttp_request_error of the direct request, -1: none

  // Target.
  bool m_Https;
  std::string m_Host;
  uint16_t m_Port;
  size_t m_MaxBodySize;
  size_t m_BodySize;

  // Direct: the loop's shared lookup of the host, then libevent's client to its first address.
  HostLookup m_Lookup;
  bool m_Resolving;       // inside Resolve: an answer there is the start's to act on
  int m_ResolveError;     // the answer given inside Resolve: 0 or EVUTIL_EAI_*; -1: none
  std::string m_Address;  // numeric
  evhttp_connection* m_pConnection;
  evhttp_request* m_pRequest;
  bool m_KeepAlive;       // the connection outlives the current request
  bool m_Reused;          // the current request went out on a kept connection
  HttpRequest m_Request;  // the current direct request, for its one retry
  std::string m_Target;

  // Through a proxy.
  std::unique_ptr<ProxyTunnel> m_pTunnel;
  bufferevent* m_pBev;
  std::string m_RequestBytes;
  std::unique_ptr<HttpResponseHead> m_pHead;
  std::unique_ptr<HttpBodyReader> m_pBody;
};

}  // namespace OXA_NS

#endif  // OXA_AZURE_HTTP_H
