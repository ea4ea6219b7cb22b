/*
 * Sends webhook calls as HTTP POSTs from the client loop, one at a time, and tells each call's
 * handler how it ended. Callers on other threads post a TriggerEvent, CancelEvent or CloseEvent;
 * on the loop these run ProcessTriggerWebhook, ProcessCancel and ProcessClose. A trigger registers
 * the connection as a loop resource and starts an HttpTransaction and a deadline timer. The
 * transaction's head, body and completion callbacks gather the response, and Complete stops the
 * timer, records the cause and hands it, with the body on success, to the handler taken from
 * m_pHandler. HttpWebhook is one call on the processor's side: it composes the JSON body, passes
 * itself as the handler and turns the cause into a WebhookOutcome for its reporter.
 */
#include "OxaWebhookConnection.h"

#include "OxaConfigUtils.h"
#include "OxaLog.h"
#include "azure/OxaAzureTls.h"
#include "recog/OxaRecogText.h"

#include <event2/http.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>

namespace VESK {

namespace {

// Holds its own copies of the token and body across threads. The shared_ptr keeps the handler
// alive until the event runs on the loop.
class TriggerEvent : public Event {
 public:
  TriggerEvent(WebhookConnection* connection, const std::shared_ptr<WebhookSender::Handler>& handler,
               const std::string& authToken, const std::string& body)
      : m_pConnection(connection), m_pHandler(handler), m_AuthToken(authToken), m_Body(body) {}
  void Process() override { m_pConnection->ProcessTriggerWebhook(m_pHandler, m_AuthToken, m_Body); }

 private:
  WebhookConnection* m_pConnection;
  std::shared_ptr<WebhookSender::Handler> m_pHandler;
  std::string m_AuthToken;
  std::string m_Body;
};

// Carries the handler so that ProcessCancel can tell whether the request in progress still belongs
// to this call.
class CancelEvent : public Event {
 public:
  CancelEvent(WebhookConnection* connection, const std::shared_ptr<WebhookSender::Handler>& handler)
      : m_pConnection(connection), m_pHandler(handler) {}
  void Process() override { m_pConnection->ProcessCancel(m_pHandler); }

 private:
  WebhookConnection* m_pConnection;
  std::shared_ptr<WebhookSender::Handler> m_pHandler;
};

// Posted rather than run directly so that closing happens on the loop thread, in order with
// earlier triggers and cancels.
class CloseEvent : public Event {
 public:
  explicit CloseEvent(WebhookConnection* connection) : m_pConnection(connection) {}
  void Process() override { m_pConnection->ProcessClose(); }

 private:
  WebhookConnection* m_pConnection;
};

// The Host header: the address's host, bracketed when it is an IPv6 address, with the port when
// the address names one.
bool GetHostHeader(const std::string& uri, std::string& host) {
  evhttp_uri* parsed = evhttp_uri_parse(uri.c_str());
  if (!parsed) return false;
  const char* name = evhttp_uri_get_host(parsed);
  const int port = evhttp_uri_get_port(parsed);
  host = name ? name : "";
  if (host.find(':') != std::string::npos && host[0] != '[') host = "[" + host + "]";
  if (port >= 0 && !host.empty()) host += ":" + std::to_string(port);
  evhttp_uri_free(parsed);
  // False for an address that does not parse or has no host; MakeRequest then sends nothing.
  return !host.empty();
}

typedef rapidjson::Writer<rapidjson::StringBuffer> JsonWriter;

// Text from the caller and the service may be malformed UTF-8: written so that it always parses.
void WriteString(JsonWriter& writer, const std::string& text) {
  std::string json;
  AppendJsonString(json, text);
  // RawValue puts the already escaped text in as it is, so the writer does not escape it a second
  // time.
  writer.RawValue(json.data(), json.size(), rapidjson::kStringType);
}

}  // namespace

// These names become the outcome's error text in HttpWebhook::OnWebhookComplete.
const char* WebhookSender::GetCompletionCauseAsString(CompletionCause cause) {
  switch (cause) {
    case CauseUnknown:
      return "unknown";
    case CauseSuccess:
      return "success";
    case CauseInternalError:
      return "internal-error";
    case CauseConnectionError:
      return "connection-error";
    case CauseAuthError:
      return "auth-error";
    case CauseTimedOut:
      return "timedout";
    case CauseCancelled:
      return "cancelled";
  }
  return "unknown";
}

// ---------- the connection, on the client loop ----------

WebhookConnection::WebhookConnection(const WebhookConnectionSettings& settings, Observer* observer,
                                     WebSocketClient* client)
    : m_Settings(settings),
      m_pObserver(observer),
      m_pClient(client),
      m_Registered(false),
      m_State(StateUninitiated),
      m_Cause(CauseUnknown),
      m_StatusCode(0),
      m_BodyTooLarge(false),
      m_StartTime(0),
      m_CompletionTime(0) {}

WebhookConnection::~WebhookConnection() {}

// May be called from any thread. The result only says whether the event was posted; the request
// itself starts later, in ProcessTriggerWebhook.
bool WebhookConnection::TriggerWebhook(const std::shared_ptr<Handler>& handler, const std::string& authToken,
                                       const std::string& body) {
  return m_pClient->Post<TriggerEvent>(this, handler, authToken, body);
}

bool WebhookConnection::CancelWebhook(const std::shared_ptr<Handler>& handler) {
  return m_pClient->Post<CancelEvent>(this, handler);
}

bool WebhookConnection::Close() { return m_pClient->Post<CloseEvent>(this); }

const char* WebhookConnection::GetStateAsString() const {
  switch (m_State) {
    case StateUninitiated:
      return "uninitiated";
    case StateInProgress:
      return "in-progress";
    case StateComplete:
      return "complete";
  }
  return "unknown";
}

void WebhookConnection::ProcessTriggerWebhook(const std::shared_ptr<Handler>& handler, const std::string& authToken,
                                              const std::string& body) {
  OXA_ASSERT_LOOP(m_pClient);
  const char* name = m_Settings.m_Name.c_str();
  // Complete tells the earlier handler Cancelled before m_pHandler is replaced below.
  if (m_State == StateInProgress) {
    // One request at a time: a call the channel let go of gives way.
    CancelRequest();
    Complete(CauseCancelled);
  }
  // Registered once per trigger after a Cleanup, so a connection that was closed and is then
  // triggered again registers again.
  if (!m_Registered) {
    m_Registered = true;
    m_pClient->AddLoopResource(this);
  }
  m_pHandler = handler;
  // Clears what the last response left, so that none of it is reported for this request.
  m_StatusCode = 0;
  m_Reason.clear();
  m_ResponseHeaders.clear();
  m_ResponseBody.clear();
  m_BodyTooLarge = false;
  m_CompletionTime = 0;
  m_State = StateInProgress;
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Initiate HTTP request <%s> guid [%s] [%s]\n%s", name,
          m_Settings.m_ConnectionId.c_str(), UriForLog(m_Settings.m_ServiceUri).c_str(), body.c_str());
  if (!MakeRequest(authToken, body)) {
    // Nothing went out: the call ends here rather than waiting for what will never come.
    Complete(CauseInternalError);
    return;
  }
  // The settings bound it: a day at most.
  const int64_t deadline = m_Settings.m_DeadlineSec;
  if (deadline > 0) {
    // Seconds turned into milliseconds; for example, a deadline of 30 becomes 30000 ms.
    if (m_DeadlineTimer.Start(m_pClient, deadline * 1000, [this]() { OnTimeout(); })) {
      apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Set HTTP request timer [%d sec] for <%s>", static_cast<int>(deadline),
              name);
    } else {
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to set HTTP request timer for <%s>", name);
      // A request left without its timer ends here as an internal error.
      CancelRequest();
      Complete(CauseInternalError);
    }
  }
}

bool WebhookConnection::MakeRequest(const std::string& authToken, const std::string& body) {
  const char* name = m_Settings.m_Name.c_str();
  HttpRequest request;
  request.m_Method = "POST";
  request.m_Uri = m_Settings.m_ServiceUri;
  std::string host;
  if (!GetHostHeader(request.m_Uri, host)) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Malformed HTTP URI [%s] provided for <%s>", request.m_Uri.c_str(), name);
    return false;
  }
  // The order the webhook services of the deployment expect.
  request.m_Headers.emplace_back("Host", host);
  // Together with m_KeepAlive false below, each request ends its connection with the response.
  request.m_Headers.emplace_back("Connection", "close");
  request.m_Headers.emplace_back("Content-type", "application/json");
  // The length of the body in bytes.
  request.m_Headers.emplace_back("Content-Length", std::to_string(body.size()));
  if (!authToken.empty()) request.m_Headers.emplace_back("Authorization", "Bearer " + authToken);
  request.m_Headers.emplace_back("User-Agent", "oxavesk");
  request.m_Headers.emplace_back("X-ConnectionId", m_Settings.m_ConnectionId);
  request.m_Body = body;
  request.m_MaxBodySize = m_Settings.m_MaxResponseSize;
  request.m_ConnectTimeoutSec = m_Settings.m_TimeoutSec;
  request.m_Retries = m_Settings.m_Retries;
  // Every request has a connection of its own.
  request.m_KeepAlive = false;
  // Made on the first request and used again by later ones until Cleanup resets it.
  if (!m_pTransaction) m_pTransaction.reset(new HttpTransaction(m_pClient, m_Settings.m_Name));
  apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Make HTTP request for <%s>", name);
  // The start of the elapsed time that OnHttpComplete logs.
  m_StartTime = apr_time_now();
  if (!m_pTransaction->Start(request, this)) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to make HTTP request for <%s>", name);
    return false;
  }
  return true;
}

// Only recorded here; OnHttpComplete decides on the status once the whole response has arrived.
void WebhookConnection::OnHttpResponseHead(int status, const std::string& reason, const HttpHeaderList& headers) {
  m_StatusCode = status;
  m_Reason = reason;
  m_ResponseHeaders = headers;
}

void WebhookConnection::OnHttpBody(const char* data, size_t size) {
  if (m_BodyTooLarge) return;
  // For example, with a limit of 4096, a body of 4000 bytes followed by 200 more comes to 4200:
  // the kept bytes are dropped and later chunks are ignored. OnHttpComplete then turns an OK
  // result into TOO_LARGE.
  if (m_ResponseBody.size() + size > m_Settings.m_MaxResponseSize) {
    // Not kept, whatever the transaction's own limit lets through.
    m_BodyTooLarge = true;
    m_ResponseBody.clear();
    return;
  }
  m_ResponseBody.append(data, size);
}

void WebhookConnection::OnHttpComplete(HttpTransaction::Result result) {
  const char* name = m_Settings.m_Name.c_str();
  // A completion that arrives after a timeout, cancel or close has already ended the request is
  // ignored.
  if (m_State != StateInProgress) {
    apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Skip complete event: not in-progress <%s>", name);
    return;
  }
  if (result == HttpTransaction::RESULT_OK && m_BodyTooLarge) result = HttpTransaction::RESULT_TOO_LARGE;
  if (result != HttpTransaction::RESULT_OK) {
    if (result == HttpTransaction::RESULT_TOO_LARGE)
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "HTTP response body exceeds %d bytes for <%s>",
              static_cast<int>(m_Settings.m_MaxResponseSize), name);
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Request failed: %s for HTTP <%s>",
            HttpTransaction::GetResultAsString(result), name);
    Complete(CauseConnectionError);
    return;
  }
  // apr_time_now counts microseconds, so dividing by 1000 gives milliseconds.
  const apr_time_t elapsed = (apr_time_now() - m_StartTime) / 1000;
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Received HTTP response [%d %s] in %d msec for <%s> [%s]", m_StatusCode,
          m_Reason.c_str(), static_cast<int>(elapsed), name, UriForLog(m_Settings.m_ServiceUri).c_str());
  for (const auto& header : m_ResponseHeaders)
    apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "  %s: %s", header.first.c_str(), header.second.c_str());
  if (!m_ResponseBody.empty())
    apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, " body [%d bytes]", static_cast<int>(m_ResponseBody.size()));
  // Only 200 and 304 count as success; any other status, such as 500, is reported as
  // CauseAuthError.
  if (m_StatusCode != 200 && m_StatusCode != 304) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Request failed <%s>", name);
    Complete(CauseAuthError);
    return;
  }
  Complete(CauseSuccess);
}

void WebhookConnection::OnTimeout() {
  const char* name = m_Settings.m_Name.c_str();
  apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Request timed out for HTTP <%s>", name);
  if (m_State != StateInProgress) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Skip timer event: not in-progress <%s>", name);
    return;
  }
  CancelRequest();
  Complete(CauseTimedOut);
}

void WebhookConnection::CancelRequest() {
  if (m_State != StateInProgress) return;
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Cancel HTTP request <%s>", m_Settings.m_Name.c_str());
  if (m_pTransaction) m_pTransaction->Cancel();
}

void WebhookConnection::Complete(CompletionCause cause) {
  const char* name = m_Settings.m_Name.c_str();
  if (m_DeadlineTimer.IsArmed()) {
    apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Clear HTTP request timer <%s>", name);
    m_DeadlineTimer.Stop();
  }
  // The transaction let its connection go with the response; every request has a new one.
  apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Close HTTP connection <%s>", name);
  m_State = StateComplete;
  m_Cause = cause;
  m_CompletionTime = apr_time_now();
  // The handler is taken out before it is called, so the connection holds no reference to it
  // afterwards and a later request cannot be reported to it.
  std::shared_ptr<Handler> handler = std::move(m_pHandler);
  m_pHandler.reset();
  // The body is passed only on success; every other cause gets null and 0.
  const bool answered = cause == CauseSuccess;
  if (handler)
    handler->OnWebhookComplete(cause, answered ? m_ResponseBody.data() : nullptr, answered ? m_ResponseBody.size() : 0);
  // Cleared after the handler returns, so the body pointer it was given is valid only during that
  // call.
  m_ResponseBody.clear();
}

void WebhookConnection::ProcessCancel(const std::shared_ptr<Handler>& handler) {
  OXA_ASSERT_LOOP(m_pClient);
  // A request that has ended, or a later one, is not this call's.
  if (m_State != StateInProgress || m_pHandler != handler) return;
  CancelRequest();
  Complete(CauseCancelled);
}

void WebhookConnection::ProcessClose() {
  OXA_ASSERT_LOOP(m_pClient);
  if (m_State == StateInProgress) {
    CancelRequest();
    Complete(CauseCancelled);
  }
  Cleanup();
  // From a loop turn of its own: the owner may destroy this connection once told, and this call
  // may come from inside the transaction's or the timer's callbacks.
  Observer* observer = m_pObserver;
  // The observer pointer is copied because the lambda must not touch this connection, which may be
  // gone by the time it runs.
  m_pClient->ReleaseLater([observer]() { observer->OnWebhookClose(); });
}

// Runs when the client loop ends. A request still in progress reaches its handler as Cancelled.
void WebhookConnection::ReleaseLoopResources() {
  OXA_ASSERT_LOOP(m_pClient);
  if (m_State == StateInProgress) {
    apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Client loop ends during HTTP request <%s>", m_Settings.m_Name.c_str());
    CancelRequest();
    Complete(CauseCancelled);
  }
  Cleanup();
}

void WebhookConnection::Cleanup() {
  apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Clean up HTTP <%s>", m_Settings.m_Name.c_str());
  m_pTransaction.reset();
  m_DeadlineTimer.Reset();
  if (m_Registered) {
    m_Registered = false;
    // Cleared first, so that a later Cleanup does not remove the resource twice.
    m_pClient->RemoveLoopResource(this);
  }
}

// ---------- the request body ----------

std::string ComposeWebhookBody(const WebhookRequest& request) {
  // For example:
  // {"conversation-id":"c1","request-id":7,"transcribed-text":"yes","confidence-score":0.93,"params":{"k":"v"}}.
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  writer.Key("conversation-id");
  WriteString(writer, request.m_ConversationId);
  writer.Key("request-id");
  writer.Uint64(request.m_RequestId);
  writer.Key("transcribed-text");
  WriteString(writer, request.m_Alternative.m_Transcript);
  writer.Key("confidence-score");
  const double confidence = static_cast<double>(request.m_Alternative.m_Confidence);
  // JSON has no NaN or infinity, so a confidence that is not finite is written as 0.0.
  writer.Double(std::isfinite(confidence) ? confidence : 0.0);
  // The "params" object is left out altogether when there are no parameters.
  if (!request.m_Params.empty()) {
    writer.Key("params");
    writer.StartObject();
    for (const auto& param : request.m_Params) {
      WriteString(writer, param.first);
      WriteString(writer, param.second);
    }
    writer.EndObject();
  }
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

// ---------- one call ----------

HttpWebhook::HttpWebhook(const WebhookReporter& reporter, WebhookSender* sender, const std::string& authToken,
                         const std::string& logId)
    : m_Reporter(reporter), m_pSender(sender), m_AuthToken(authToken), m_LogId(logId), m_Triggered(false) {}

bool HttpWebhook::Trigger(const WebhookRequest& request) {
  TRELKA_DCHECK_RUN_ON(m_Reporter.GetProcessor());
  // A call is sent at most once: a second Trigger returns false and sends nothing.
  if (m_Triggered) return false;
  m_Triggered = true;
  for (const auto& param : request.m_Params)
    apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Set Webhook Param [%s, %s] %s", param.first.c_str(), param.second.c_str(),
            m_LogId.c_str());
  const std::string body = ComposeWebhookBody(request);
  // shared_from_this needs this call to be owned by a std::shared_ptr; the sender keeps that
  // reference until the request ends.
  if (!m_pSender || !m_pSender->TriggerWebhook(shared_from_this(), m_AuthToken, body)) {
    // Nothing can carry it (no connection, or the client loop has ended): failed, never waited for.
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Trigger Webhook %s", m_LogId.c_str());
    WebhookOutcome outcome;
    outcome.m_Status = WebhookStatus::Failed;
    outcome.m_Error = "no webhook connection";
    m_Reporter.Complete(std::move(outcome));
  }
  // True even after the failure above, because the outcome has already been reported.
  return true;
}

void HttpWebhook::Cancel() {
  TRELKA_DCHECK_RUN_ON(m_Reporter.GetProcessor());
  // Does nothing for a call that was never sent. The cancel's result arrives through
  // OnWebhookComplete as CauseCancelled, unless the request has ended first.
  if (!m_Triggered || !m_pSender) return;
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Cancel Webhook %s", m_LogId.c_str());
  m_pSender->CancelWebhook(shared_from_this());
}

// Called from WebhookConnection::Complete on the client loop, not on the reporter's processor,
// which is why it has no run-on check.
void HttpWebhook::OnWebhookComplete(WebhookSender::CompletionCause cause, const char* body, size_t length) {
  WebhookOutcome outcome;
  switch (cause) {
    case WebhookSender::CauseSuccess:
      outcome.m_Status = WebhookStatus::Ok;
      if (body) outcome.m_Content.assign(body, length);
      apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Webhook Response: %s %s", outcome.m_Content.c_str(), m_LogId.c_str());
      break;
    case WebhookSender::CauseTimedOut:
      outcome.m_Status = WebhookStatus::TimedOut;
      break;
    case WebhookSender::CauseCancelled:
      outcome.m_Status = WebhookStatus::Cancelled;
      break;
    default:
      outcome.m_Status = WebhookStatus::Failed;
      break;
  }
  // For example, CauseTimedOut gives "timedout", and a status other than 200 or 304 gives
  // "auth-error".
  if (outcome.m_Status != WebhookStatus::Ok) outcome.m_Error = WebhookSender::GetCompletionCauseAsString(cause);
  m_Reporter.Complete(std::move(outcome));
}

}  // namespace VESK
