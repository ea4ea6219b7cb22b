/*
 * Runs one HTTP request at a time on the WebSocket client's event loop. A request goes either
 * directly through libevent's HTTP client or, when a proxy is set, as raw HTTP/1.1 bytes over a
 * ProxyTunnel, with the reply parsed by HttpResponseHead and HttpBodyReader. Start checks the URI
 * and headers, decides whether a kept connection can be reused, and begins the chosen path; a new
 * direct connection first resolves the host through the client's resolver. Both paths report the
 * head once, body pieces as they come, and the end through Complete. A non-null m_pHandler marks a
 * request in progress, and m_Starting holds back the completion callback while Start runs, so
 * failures inside Start come back as its return value.
 */
#include "azure/OxaAzureHttp.h"

#include "OxaConfigUtils.h"
#include "OxaLog.h"
#include "azure/OxaAzureTls.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>

#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

namespace OXA_NS {

void HttpTransaction::Handler::OnHttpResponseHead(int, const std::string&, const HttpHeaderList&) {}

void HttpTransaction::Handler::OnHttpBody(const char*, size_t) {}

const char* HttpTransaction::GetResultAsString(Result result) {
  switch (result) {
    case RESULT_OK:
      return "ok";
    case RESULT_CONNECT_ERROR:
      return "connection-error";
    case RESULT_TLS_ERROR:
      return "tls-error";
    case RESULT_PROXY_ERROR:
      return "proxy-error";
    case RESULT_PROTOCOL_ERROR:
      return "protocol-error";
    case RESULT_TOO_LARGE:
      return "too-large";
  }
  return "unknown";
}

// Header names and values must not end the line they are written on.
static bool IsHeaderText(const std::string& text) {
  for (unsigned char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// The address as libevent's client takes it for a host: IPv6 without brackets.
static std::string NumericAddress(const sockaddr* address) {
  // An unknown family or a failed conversion gives an empty string, which OnResolved treats as a
  // lookup failure.
  char text[INET6_ADDRSTRLEN] = "";
  const void* raw = nullptr;
  if (address->sa_family == AF_INET)
    raw = &reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
  else if (address->sa_family == AF_INET6)
    raw = &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  if (!raw || !evutil_inet_ntop(address->sa_family, raw, text, sizeof(text))) return std::string();
  return text;
}

// m_DirectError and m_ResolveError use -1 for "nothing reported yet".
HttpTransaction::HttpTransaction(WebSocketClient* client, const std::string& name)
    : m_pClient(client),
      m_Name(name),
      m_pHandler(nullptr),
      m_Starting(false),
      m_HeadReported(false),
      m_DirectError(-1),
      m_Https(false),
      m_Port(0),
      m_MaxBodySize(0),
      m_BodySize(0),
      m_Resolving(false),
      m_ResolveError(-1),
      m_pConnection(nullptr),
      m_pRequest(nullptr),
      m_KeepAlive(false),
      m_Reused(false),
      m_pBev(nullptr) {}

HttpTransaction::~HttpTransaction() { Cancel(); }

bool HttpTransaction::Start(const HttpRequest& request, Handler* handler) {
  OXA_ASSERT_LOOP(m_pClient);
  // A connection in the middle of an exchange cannot carry another one.
  if (m_pHandler) Cancel();
  const bool hadConnection = m_pConnection != nullptr;
  const bool wasHttps = m_Https;
  const std::string oldHost = m_Host;
  const uint16_t oldPort = m_Port;
  evhttp_uri* uri = evhttp_uri_parse(request.m_Uri.c_str());
  if (!uri) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Malformed HTTP URI [%s] provided for <%s>",
            UriForLog(request.m_Uri).c_str(), m_Name.c_str());
    return false;
  }
  const char* scheme = evhttp_uri_get_scheme(uri);
  const char* host = evhttp_uri_get_host(uri);
  const int port = evhttp_uri_get_port(uri);
  std::string target = evhttp_uri_get_path(uri) && *evhttp_uri_get_path(uri) ? evhttp_uri_get_path(uri) : "/";
  if (evhttp_uri_get_query(uri)) target += std::string("?") + evhttp_uri_get_query(uri);
  bool ok = false;
  if (!scheme) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Malformed URI scheme [%s] for <%s>", UriForLog(request.m_Uri).c_str(),
            m_Name.c_str());
  } else if (strcasecmp(scheme, "http") != 0 && strcasecmp(scheme, "https") != 0) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Unknown URI scheme [%s] for <%s>: must be either http or https", scheme,
            m_Name.c_str());
  } else if (!host || !*host) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to get host for HTTP <%s>", m_Name.c_str());
  } else if (port > 65535) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Malformed HTTP URI [%s] provided for <%s>",
            UriForLog(request.m_Uri).c_str(), m_Name.c_str());
  } else {
    m_Https = strcasecmp(scheme, "https") == 0;
    m_Host = host;
    m_Port = static_cast<uint16_t>(port > 0 ? port : (m_Https ? 443 : 80));
    ok = true;
  }
  evhttp_uri_free(uri);
  if (hadConnection && (!ok || !request.m_KeepAlive || !request.m_ProxyUri.empty() || m_Https != wasHttps ||
                        m_Host != oldHost || m_Port != oldPort))
    ReleaseConnection();
  if (!ok) return false;
  if (m_Https && !m_pClient->GetSslContext()) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING,
            "Failed to create HTTPS connection: OpenSSL context is not available for <%s>", m_Name.c_str());
    return false;
  }
  // Names with a colon, and any name or value with CR, LF or NUL, are refused, so a header cannot
  // break into extra lines of the request.
  for (const auto& header : request.m_Headers) {
    if (header.first.empty() || !IsHeaderText(header.first) || !IsHeaderText(header.second) ||
        header.first.find(':') != std::string::npos) {
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Invalid HTTP header for <%s>", m_Name.c_str());
      return false;
    }
  }
  if (!IsHeaderText(target) || target.find(' ') != std::string::npos) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Malformed HTTP URI [%s] provided for <%s>",
            UriForLog(request.m_Uri).c_str(), m_Name.c_str());
    return false;
  }

  m_pHandler = handler;
  m_HeadReported = false;
  m_DirectError = -1;
  m_MaxBodySize = request.m_MaxBodySize;
  m_BodySize = 0;
  // A proxied request never keeps its connection, because Complete tears down the tunnel.
  m_KeepAlive = request.m_KeepAlive && request.m_ProxyUri.empty();
  m_Starting = true;
  if (request.m_ProxyUri.empty()) {
    if (m_KeepAlive) {
      // The request and target are kept so that a retry on a new connection can send them again.
      m_Request = request;
      m_Target = target;
    }
    ok = StartDirect(request, target);
  } else {
    // The request as it goes into the tunnel.
    m_RequestBytes = request.m_Method + " " + target + " HTTP/1.1\r\n";
    bool hasLength = false;
    for (const auto& header : request.m_Headers) {
      m_RequestBytes += header.first + ": " + header.second + "\r\n";
      hasLength = hasLength || strcasecmp(header.first.c_str(), "Content-Length") == 0;
    }
    // Written once: two lengths make a request that servers refuse or read differently.
    if (!hasLength && (!request.m_Body.empty() || request.m_Method == "POST" || request.m_Method == "PUT"))
      m_RequestBytes += "Content-Length: " + std::to_string(request.m_Body.size()) + "\r\n";
    m_RequestBytes += "\r\n" + request.m_Body;
    ok = StartTunnel(request);
  }
  m_Starting = false;
  // A request that failed inside the start counts as not sent.
  if (!ok || !m_pHandler) {
    m_pHandler = nullptr;
    ReleaseConnection();
    return false;
  }
  return true;
}

bool HttpTransaction::CreateDirectConnection(const HttpRequest& request) {
  event_base* base = m_pClient->GetEventBase();
  // libevent's client makes its own plain connection; https needs ours.
  bufferevent* bev = nullptr;
  // For https, our TLS bufferevent is handed to libevent. For http, a null bev lets libevent make
  // its own socket.
  if (m_Https) {
    bev = CreateConnectionBufferevent(m_pClient, -1, true, m_Host, m_Name);
    if (!bev) return false;
  }
  // A numeric address: libevent's client connects without a query of its own.
  m_pConnection = evhttp_connection_base_bufferevent_new(base, m_pClient->GetDnsBase(), bev, m_Address.c_str(), m_Port);
  if (!m_pConnection) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to create HTTP connection for <%s>", m_Name.c_str());
    // The bev is still ours when libevent fails to take it, so it is freed here.
    if (bev) bufferevent_free(bev);
    return false;
  }
  // The connect timeout is in seconds.
  evhttp_connection_set_timeout(m_pConnection, request.m_ConnectTimeoutSec);
  evhttp_connection_set_retries(m_pConnection, request.m_Retries);
  evhttp_connection_set_max_headers_size(m_pConnection, HttpResponseHead::kDefaultMaxSize);
  evhttp_connection_set_max_body_size(m_pConnection, static_cast<ev_ssize_t>(request.m_MaxBodySize));
  return true;
}

// Resolve can turn out three ways. It can refuse, which is a failure. It can answer inside the
// call, where m_Resolving makes OnResolved only store the error for this method to act on. Or it
// can answer later, where m_ResolveError stays -1 and the stored request is sent from OnResolved.
bool HttpTransaction::StartDirect(const HttpRequest& request, const std::string& target) {
  m_Reused = m_pConnection != nullptr;
  if (m_Reused) return SendDirect(request, target);
  // New connections to one host share the loop's lookup; TLS keeps the name for its checks.
  m_Resolving = true;
  m_ResolveError = -1;
  m_Address.clear();
  const bool asked = m_pClient->GetResolver()->Resolve(
      m_Host, m_Port, AF_UNSPEC, m_Lookup,
      [this](int error, const evutil_addrinfo* addresses) { OnResolved(error, addresses); });
  m_Resolving = false;
  if (!asked) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to connect to %s:%d <%s>", m_Host.c_str(), static_cast<int>(m_Port),
            m_Name.c_str());
    return false;
  }
  if (m_ResolveError < 0) {
    // The request goes out with the answer.
    if (&request != &m_Request) {
      m_Request = request;
      m_Target = target;
    }
    return true;
  }
  return m_ResolveError == 0 && SendDirect(request, target);
}

void HttpTransaction::OnResolved(int error, const evutil_addrinfo* addresses) {
  if (error == 0) {
    // Only the first address of the answer is used.
    m_Address = NumericAddress(addresses->ai_addr);
    if (m_Address.empty()) error = EVUTIL_EAI_FAMILY;
  }
  if (error)
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to resolve %s: %s <%s>", m_Host.c_str(), evutil_gai_strerror(error),
            m_Name.c_str());
  if (m_Resolving) {
    m_ResolveError = error;
    return;
  }
  Handler* handler = m_pHandler;
  if (!handler) return;
  // As inside Start: a failure of the send is reported once, here.
  m_Starting = true;
  const bool sent = error == 0 && SendDirect(m_Request, m_Target);
  m_Starting = false;
  if (sent && m_pHandler) return;
  m_pHandler = handler;
  Complete(RESULT_CONNECT_ERROR);
}

bool HttpTransaction::SendDirect(const HttpRequest& request, const std::string& target) {
  // The connection is created on first use, once m_Address is known.
  if (!m_pConnection && !CreateDirectConnection(request)) return false;

  m_pRequest = evhttp_request_new(&HttpTransaction::OnDirectDone, this);
  if (!m_pRequest) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to create a new HTTP request for <%s>", m_Name.c_str());
    return false;
  }
  evhttp_request_set_header_cb(m_pRequest, &HttpTransaction::OnDirectHead);
  evhttp_request_set_chunked_cb(m_pRequest, &HttpTransaction::OnDirectChunk);
  evhttp_request_set_error_cb(m_pRequest, &HttpTransaction::OnDirectError);
  evkeyvalq* headers = evhttp_request_get_output_headers(m_pRequest);
  for (const auto& header : request.m_Headers) evhttp_add_header(headers, header.first.c_str(), header.second.c_str());
  if (!request.m_Body.empty())
    evbuffer_add(evhttp_request_get_output_buffer(m_pRequest), request.m_Body.data(), request.m_Body.size());

  const evhttp_cmd_type method = request.m_Method == "GET" ? EVHTTP_REQ_GET : EVHTTP_REQ_POST;
  if (evhttp_make_request(m_pConnection, m_pRequest, method, target.c_str()) != 0) {
    // Unless its callback ran (and the library freed it), the request is left out of the
    // connection's queue and is still ours.
    if (m_pRequest) evhttp_request_free(m_pRequest);
    m_pRequest = nullptr;
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to make HTTP request for <%s>", m_Name.c_str());
    return false;
  }
  return true;
}

bool HttpTransaction::StartTunnel(const HttpRequest& request) {
  ProxyAddress proxy;
  // The proxy's default port follows the target's scheme: 443 for https, 80 for http.
  if (!ParseProxyUri(request.m_ProxyUri, m_Https ? 443 : 80, proxy)) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Malformed HTTP Proxy URI [%s] provided for <%s>",
            UriForLog(request.m_ProxyUri).c_str(), m_Name.c_str());
    return false;
  }
  m_pTunnel.reset(new ProxyTunnel(m_pClient, m_Name));
  // The outcome arrives later through OnTunnelOpen or OnTunnelFailed.
  return m_pTunnel->Open(proxy, m_Host, m_Port, request.m_ConnectTimeoutSec, this);
}

void HttpTransaction::OnTunnelOpen(evutil_socket_t fd) {
  // When the target is https, TLS runs over the tunnel's socket. If no bufferevent can be made,
  // the socket is closed here.
  m_pBev = CreateConnectionBufferevent(m_pClient, fd, m_Https, m_Host, m_Name);
  if (!m_pBev) {
    evutil_closesocket(fd);
    Complete(RESULT_CONNECT_ERROR);
    return;
  }
  m_pHead.reset(new HttpResponseHead());
  bufferevent_setcb(m_pBev, &HttpTransaction::OnTunnelRead, nullptr, &HttpTransaction::OnTunnelEvent, this);
  bufferevent_enable(m_pBev, EV_READ | EV_WRITE);
  // Buffered until the TLS handshake is done.
  bufferevent_write(m_pBev, m_RequestBytes.data(), m_RequestBytes.size());
}

void HttpTransaction::OnTunnelFailed(int) { Complete(RESULT_PROXY_ERROR); }

void HttpTransaction::OnTunnelRead(bufferevent*, void* arg) {
  static_cast<HttpTransaction*>(arg)->ProcessTunnelInput();
}

// Input is read in 4 KiB pieces. Each piece goes to the head parser until the head is complete,
// and the bytes after the head go on to the body reader. A 1xx head restarts head parsing with the
// remainder. Any handler call may end the transaction, so m_pHandler is checked again after each
// one.
void HttpTransaction::ProcessTunnelInput() {
  if (!m_pBev || !m_pHandler) return;
  evbuffer* input = bufferevent_get_input(m_pBev);
  std::string body;
  while (m_pHandler && evbuffer_get_length(input) > 0) {
    char buffer[4096];
    const int got = evbuffer_remove(input, buffer, sizeof(buffer));
    if (got <= 0) break;
    std::string pending(buffer, static_cast<size_t>(got));
    while (m_pHandler && !pending.empty()) {
      if (!m_pBody) {
        const HttpResponseHead::Result result = m_pHead->Feed(pending.data(), pending.size());
        // The head parser keeps unused bytes itself and returns them through GetRemainder once the
        // head is complete.
        pending.clear();
        if (result == HttpResponseHead::ResultNeedMore) break;
        if (result != HttpResponseHead::ResultComplete) {
          apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Malformed HTTP response for <%s>", m_Name.c_str());
          Complete(RESULT_PROTOCOL_ERROR);
          return;
        }
        pending.swap(m_pHead->GetRemainder());
        const int status = m_pHead->GetStatusCode();
        if (status >= 100 && status < 200) {
          // An interim response: the final one follows.
          m_pHead.reset(new HttpResponseHead());
          continue;
        }
        HttpBodyReader::Framing framing;
        uint64_t length = 0;
        if (!HttpBodyReader::SelectFraming(status, false, m_pHead->GetFields(), framing, length)) {
          apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Unsupported HTTP response framing for <%s>", m_Name.c_str());
          Complete(RESULT_PROTOCOL_ERROR);
          return;
        }
        // Example: with m_MaxBodySize 1000, a Content-Length of 1001 fails here before any body
        // byte is read. Other framings are checked below as decoded bytes add up.
        if (framing == HttpBodyReader::FRAMING_LENGTH && length > m_MaxBodySize) {
          Complete(RESULT_TOO_LARGE);
          return;
        }
        m_pBody.reset(new HttpBodyReader(framing, length));
        ReportHead(status, m_pHead->GetReasonPhrase(), m_pHead->GetFields());
        if (!m_pHandler) return;
      }
      body.clear();
      size_t used = 0;
      const HttpBodyReader::Result result = m_pBody->Feed(pending.data(), pending.size(), body, &used);
      pending.erase(0, used);
      if (!body.empty()) {
        m_BodySize += body.size();
        if (m_BodySize > m_MaxBodySize) {
          Complete(RESULT_TOO_LARGE);
          return;
        }
        m_pHandler->OnHttpBody(body.data(), body.size());
        if (!m_pHandler) return;
      }
      if (result == HttpBodyReader::RESULT_MALFORMED) {
        apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Malformed HTTP response body for <%s>", m_Name.c_str());
        Complete(RESULT_PROTOCOL_ERROR);
        return;
      }
      if (result == HttpBodyReader::RESULT_COMPLETE) {
        Complete(RESULT_OK);
        return;
      }
    }
  }
  // A response without a body is complete with its head.
  if (m_pHandler && m_pBody && m_pBody->GetResult() == HttpBodyReader::RESULT_COMPLETE) Complete(RESULT_OK);
}

// A timeout or error before the body starts is a connect error, or a TLS error when peer
// verification failed. Once a body reader exists, it is a protocol error. EOF completes the
// response only when the body reader accepts end of stream as the end of the body.
void HttpTransaction::OnTunnelEvent(bufferevent* bev, short what, void* arg) {
  HttpTransaction* transaction = static_cast<HttpTransaction*>(arg);
  if (what & BEV_EVENT_CONNECTED) return;
  if (what & BEV_EVENT_EOF) {
    // Bytes that came with the end.
    transaction->ProcessTunnelInput();
    if (!transaction->m_pHandler) return;
    if (transaction->m_pBody && transaction->m_pBody->FeedEnd() == HttpBodyReader::RESULT_COMPLETE) {
      transaction->Complete(RESULT_OK);
      return;
    }
  }
  Result result = RESULT_CONNECT_ERROR;
  if (transaction->m_pBody)
    result = RESULT_PROTOCOL_ERROR;
  else if (transaction->CheckTlsFailure(bufferevent_openssl_get_ssl(bev)))
    result = RESULT_TLS_ERROR;
  apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "HTTP connection %s for <%s>",
          (what & BEV_EVENT_TIMEOUT) ? "timed out" : "failed", transaction->m_Name.c_str());
  transaction->Complete(result);
}

bool HttpTransaction::CheckTlsFailure(SSL* ssl) {
  const char* reason = GetTlsVerifyError(ssl);
  // Null from GetTlsVerifyError means no verification error was recorded, so the failure is left
  // to other causes.
  if (!reason) return false;
  apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "TLS peer verification failed [%s] for %s <%s>", reason, m_Host.c_str(),
          m_Name.c_str());
  return true;
}

void HttpTransaction::ReportHead(int status, const std::string& reason, const HttpHeaderList& headers) {
  // This guard keeps the head from reaching the handler twice, since OnDirectDone calls
  // OnDirectHead again.
  if (m_HeadReported || !m_pHandler) return;
  m_HeadReported = true;
  m_pHandler->OnHttpResponseHead(status, reason, headers);
}

int HttpTransaction::OnDirectHead(evhttp_request* request, void* arg) {
  HttpTransaction* transaction = static_cast<HttpTransaction*>(arg);
  HttpHeaderList headers;
  const evkeyvalq* input = evhttp_request_get_input_headers(request);
  // libevent's input headers are copied in their order.
  for (const evkeyval* header = input ? input->tqh_first : nullptr; header; header = header->next.tqe_next)
    headers.emplace_back(header->key, header->value);
  const char* reason = evhttp_request_get_response_code_line(request);
  transaction->ReportHead(evhttp_request_get_response_code(request), reason ? reason : "", headers);
  // Returning 0 lets libevent go on reading the response.
  return 0;
}

void HttpTransaction::OnDirectChunk(evhttp_request* request, void* arg) {
  HttpTransaction* transaction = static_cast<HttpTransaction*>(arg);
  evbuffer* input = evhttp_request_get_input_buffer(request);
  const size_t size = evbuffer_get_length(input);
  // The whole buffer goes to the handler as one contiguous block and is then drained, so the next
  // call sees only new bytes.
  if (size == 0 || !transaction->m_pHandler) return;
  transaction->m_BodySize += size;
  const unsigned char* data = evbuffer_pullup(input, -1);
  if (data) transaction->m_pHandler->OnHttpBody(reinterpret_cast<const char*>(data), size);
  evbuffer_drain(input, size);
}

void HttpTransaction::OnDirectError(evhttp_request_error error, void* arg) {
  static_cast<HttpTransaction*>(arg)->m_DirectError = error;
}

void HttpTransaction::OnDirectDone(evhttp_request* request, void* arg) {
  HttpTransaction* transaction = static_cast<HttpTransaction*>(arg);
  // The library frees the request once this callback returns.
  transaction->m_pRequest = nullptr;
  // A null request or status 0 means no response arrived. A reused connection first gets a retry
  // on a new one. Otherwise the result is too-large, a TLS error, or a connect error.
  if (!request || evhttp_request_get_response_code(request) == 0) {
    if (transaction->RetryOnNewConnection()) return;
    Result result = RESULT_CONNECT_ERROR;
    if (transaction->m_DirectError == EVREQ_HTTP_DATA_TOO_LONG) {
      result = RESULT_TOO_LARGE;
    } else if (transaction->m_pConnection) {
      bufferevent* bev = evhttp_connection_get_bufferevent(transaction->m_pConnection);
      if (bev && transaction->CheckTlsFailure(bufferevent_openssl_get_ssl(bev))) result = RESULT_TLS_ERROR;
    }
    if (result == RESULT_CONNECT_ERROR)
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Request failed: error %d for <%s>", transaction->m_DirectError,
              transaction->m_Name.c_str());
    transaction->Complete(result);
    return;
  }
  // A response without a body may come without the header callback.
  OnDirectHead(request, arg);
  OnDirectChunk(request, arg);
  transaction->Complete(RESULT_OK);
}

bool HttpTransaction::RetryOnNewConnection() {
  // Only a reused connection that has produced nothing yet is retried: no head, no body, no size
  // error, and a handler still waiting.
  if (!m_Reused || !m_pHandler || m_HeadReported || m_BodySize > 0 || m_DirectError == EVREQ_HTTP_DATA_TOO_LONG)
    return false;
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Kept HTTP connection closed by the server: request sent again for <%s>",
          m_Name.c_str());
  ReleaseConnection();
  m_DirectError = -1;
  if (StartDirect(m_Request, m_Target)) return true;
  m_pRequest = nullptr;
  return false;
}

void HttpTransaction::Complete(Result result) {
  // The handler is cleared first, so calls made from within the handler see the transaction as
  // finished.
  Handler* handler = m_pHandler;
  m_pHandler = nullptr;
  // The next request may go out on this connection: libevent's client keeps it open unless the
  // server said otherwise, and opens a new one when it has gone.
  if (result != RESULT_OK || !m_KeepAlive || m_pTunnel) ReleaseConnection();
  if (m_Starting || !handler) return;
  // Last: the handler may destroy this transaction.
  handler->OnHttpComplete(result);
}

void HttpTransaction::Cancel() {
  m_pHandler = nullptr;
  ReleaseConnection();
}

void HttpTransaction::ReleaseConnection() {
  // Every member is checked or reset here, so this can run with nothing open and can run more than
  // once.
  m_Lookup.Cancel();
  if (m_pRequest) {
    evhttp_cancel_request(m_pRequest);
    m_pRequest = nullptr;
  }
  if (m_pConnection) {
    // Not from inside the connection's own callbacks: the library still uses it on return.
    evhttp_connection* connection = m_pConnection;
    m_pConnection = nullptr;
    m_pClient->ReleaseLater([connection]() { evhttp_connection_free(connection); });
  }
  if (m_pBev) {
    bufferevent_free(m_pBev);
    m_pBev = nullptr;
  }
  m_pTunnel.reset();
  m_pHead.reset();
  m_pBody.reset();
}

}  // namespace OXA_NS
