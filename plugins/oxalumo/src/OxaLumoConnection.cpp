/*
 * Carries one speech synthesis request at a time to the service as an HTTP POST on the client's
 * event loop. Other threads call PostSynthRequest, PostCancel and Close, which queue events whose
 * Process runs the matching Process method on the loop. ProcessSynth registers with the loop, arms
 * a timer and, when the profile has an auth endpoint, waits for a token before DoSynth builds and
 * starts the request. Body chunks of a 200 response go to the handler as audio, while other bodies
 * are collected as detail. Complete stops the timer and reports the outcome. m_State makes late
 * callbacks and timer events be skipped.
 */
#include "OxaLumoConnection.h"

#include "OxaLog.h"

#include <event2/http.h>

namespace OXA_NS {

// Keeps its own copy of the request, so the caller's value may change or go away once posting
// returns.
class WebSocketConnection::SynthEvent : public Event {
 public:
  SynthEvent(WebSocketConnection* connection, const SynthRequest& request)
      : m_pConnection(connection), m_Request(request) {}
  void Process() override { m_pConnection->ProcessSynth(m_Request); }

 private:
  WebSocketConnection* m_pConnection;
  SynthRequest m_Request;
};

class WebSocketConnection::CancelEvent : public Event {
 public:
  CancelEvent(WebSocketConnection* connection, uint64_t synthesis)
      : m_pConnection(connection), m_Synthesis(synthesis) {}
  void Process() override { m_pConnection->ProcessCancel(m_Synthesis); }

 private:
  WebSocketConnection* m_pConnection;
  uint64_t m_Synthesis;
};

// Owns the connection from its posting on: one that never runs (the loop ended first) is deleted
// with the event, on whichever thread lets the event go once the loop is gone.
class WebSocketConnection::CloseEvent : public Event {
 public:
  CloseEvent(WebSocketConnection* connection, bool notify) : m_pConnection(connection), m_Notify(notify) {}
  ~CloseEvent() override { delete m_pConnection; }
  // m_pConnection is cleared before ProcessClose runs because ProcessClose deletes the connection
  // itself; the destructor then deletes nullptr instead of deleting it a second time.
  void Process() override {
    WebSocketConnection* connection = m_pConnection;
    m_pConnection = nullptr;
    connection->ProcessClose(m_Notify);
  }

 private:
  WebSocketConnection* m_pConnection;
  bool m_Notify;
};

// Any rate other than 8000 or 16000 gives an empty string, and DoSynth then sends no output-format
// header.
const char* WebSocketConnection::GetOutputFormat(unsigned samplingRate) {
  if (samplingRate == 8000) return "raw-8khz-8bit-mono-mulaw";
  if (samplingRate == 16000) return "raw-16khz-16bit-mono-pcm";
  return "";
}

// Examples: 401 gives auth-error; 408, 429 and 503 give service-error; 404 or a 302 gives
// request-error.
WebSocketConnection::CompletionCause WebSocketConnection::CauseOfStatus(int status) {
  if (status == 200) return CAUSE_SUCCESS;
  if (status == 401 || status == 403) return CAUSE_AUTH_ERROR;
  if (status == 408 || status == 429 || status >= 500) return CAUSE_SERVICE_ERROR;
  return CAUSE_REQUEST_ERROR;
}

const char* WebSocketConnection::GetCompletionCauseAsString(CompletionCause cause) {
  static const char* const kNames[] = {"unknown",  "success",   "internal-error", "connection-error", "auth-error",
                                       "timedout", "cancelled", "service-error",  "request-error"};
  // A value outside the range of causes is named "unknown" rather than indexing past the table.
  return cause >= CAUSE_UNKNOWN && cause <= CAUSE_REQUEST_ERROR ? kNames[cause] : "unknown";
}

const char* WebSocketConnection::GetStateAsString() const {
  static const char* const kNames[] = {"uninitiated", "in-progress", "complete"};
  // m_State indexes the table directly.
  return kNames[m_State];
}

WebSocketConnection::WebSocketConnection(const std::string& name, const Settings& settings,
                                         std::shared_ptr<Handler> handler, WebSocketClient* client)
    : m_Name(name),
      m_Settings(settings),
      m_pHandler(std::move(handler)),
      m_pClient(client),
      m_Registered(false),
      m_State(STATE_UNINITIATED),
      m_WaitingForToken(false),
      m_StartTime(0) {}

WebSocketConnection::~WebSocketConnection() {
  // Whatever the connection held on the loop went with its close or the loop's release.
  assert(!m_pTransaction && !m_RequestTimer.IsArmed() && !m_Registered);
}

// The result tells whether the event could be posted; the request itself runs later on the loop.
bool WebSocketConnection::PostSynthRequest(const SynthRequest& request) {
  return m_pClient->Post<SynthEvent>(this, request);
}

bool WebSocketConnection::PostCancel(uint64_t synthesis) { return m_pClient->Post<CancelEvent>(this, synthesis); }

// A null connection is ignored. Once posted, the CloseEvent owns the connection and deletes it,
// whether or not the event ever runs.
void WebSocketConnection::Close(WebSocketConnection* connection, bool notify) {
  if (connection) connection->m_pClient->Post<CloseEvent>(connection, notify);
}

// Registers only once, on the first request. ReleaseLoopResources undoes it, so the destructor's
// assertion holds.
void WebSocketConnection::Register() {
  if (m_Registered) return;
  m_pClient->AddLoopResource(this);
  m_Registered = true;
}

void WebSocketConnection::ProcessSynth(const SynthRequest& request) {
  OXA_ASSERT_LOOP(m_pClient);
  Register();
  // The channel sends one request at a time; one still running here was given up.
  if (m_State == STATE_IN_PROGRESS) Abandon();
  m_Request = request;
  // Resets status, detail and byte count so that nothing from the previous request is reported
  // with this one.
  m_Outcome = Outcome();
  m_State = STATE_IN_PROGRESS;
  m_StartTime = apr_time_now();
  // Bounds the whole exchange, the token included.
  if (m_Settings.m_RequestTimeout > 0) {
    apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Set HTTP request timer [%d sec] for <%s>",
            static_cast<int>(m_Settings.m_RequestTimeout), m_Name.c_str());
    // Seconds become milliseconds, so a timeout of 30 arms a 30000 ms timer.
    m_RequestTimer.Start(m_pClient, m_Settings.m_RequestTimeout * 1000, [this]() { OnTimeout(); });
  }
  AuthProfile* profile = m_Request.m_pProfile;
  if (profile && !profile->GetAuthEndpoint().empty()) {
    m_WaitingForToken = true;
    // Answers at once when the profile holds a token or a recent failure.
    if (!profile->RetrieveToken(this)) {
      m_WaitingForToken = false;
      Complete(CAUSE_AUTH_ERROR);
    }
    // DoSynth runs later from OnAccessToken, unless the token request already failed above.
    return;
  }
  if (!DoSynth()) Complete(CAUSE_CONNECTION_ERROR);
}

void WebSocketConnection::OnAccessToken(bool success, const std::string& token) {
  // A token that arrives after a timeout or abandon finds the flag cleared and is dropped.
  if (!m_WaitingForToken) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Received no longer needed access token <%s>", m_Name.c_str());
    return;
  }
  m_WaitingForToken = false;
  if (!success) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "No Access Token for <%s>", m_Name.c_str());
    Complete(CAUSE_AUTH_ERROR);
    return;
  }
  m_Authorization = "Bearer " + token;
  if (!DoSynth()) Complete(CAUSE_CONNECTION_ERROR);
}

bool WebSocketConnection::DoSynth() {
  HttpRequest request;
  request.m_Method = "POST";
  request.m_Uri = m_Request.m_ServiceUri;
  if (evhttp_uri* uri = evhttp_uri_parse(m_Request.m_ServiceUri.c_str())) {
    if (const char* host = evhttp_uri_get_host(uri)) {
      std::string value = host;
      if (evhttp_uri_get_port(uri) > 0) value += ":" + std::to_string(evhttp_uri_get_port(uri));
      request.m_Headers.emplace_back("Host", value);
    }
    evhttp_uri_free(uri);
  }
  request.m_Headers.emplace_back("Connection", m_Settings.m_Persistent ? "keep-alive" : "close");
  request.m_Headers.emplace_back("Content-type", "application/ssml+xml");
  const char* format = GetOutputFormat(m_Request.m_SamplingRate);
  if (*format) request.m_Headers.emplace_back("X-Microsoft-OutputFormat", format);
  request.m_Headers.emplace_back("Content-Length", std::to_string(m_Request.m_Ssml.size()));
  AuthProfile* profile = m_Request.m_pProfile;
  // A bearer token is used only when the profile has an auth endpoint and a token was received.
  // Otherwise the subscription key is sent, and with no profile no credential header is sent at
  // all.
  if (profile && !profile->GetAuthEndpoint().empty() && !m_Authorization.empty())
    request.m_Headers.emplace_back("Authorization", m_Authorization);
  else if (profile)
    request.m_Headers.emplace_back("Ocp-Apim-Subscription-Key", profile->GetSubscriptionKey());
  request.m_Headers.emplace_back("User-Agent", "oxalumo");
  request.m_Headers.emplace_back("X-ConnectionId", m_Request.m_Guid);
  request.m_Body = m_Request.m_Ssml;
  request.m_ProxyUri = m_Settings.m_HttpProxy;
  // A larger body ends the transaction with RESULT_TOO_LARGE, which OnHttpComplete reports as a
  // service error.
  request.m_MaxBodySize = kMaxAudioSize;
  request.m_ConnectTimeoutSec = m_Settings.m_ConnectTimeout;
  request.m_Retries = m_Settings.m_Retries;
  request.m_KeepAlive = m_Settings.m_Persistent;

  // The transaction is created on first use and kept across requests, so a persistent connection
  // can carry the next request.
  if (!m_pTransaction) {
    apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Initiate HTTP connection <%s> [%s] persistent [%d]", m_Name.c_str(),
            m_Request.m_ServiceUri.c_str(), m_Settings.m_Persistent ? 1 : 0);
    m_pTransaction.reset(new HttpTransaction(m_pClient, m_Name));
  }
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Make HTTP request <%s> guid [%s] [%s]", m_Name.c_str(),
          m_Request.m_Guid.c_str(), m_Request.m_ServiceUri.c_str());
  // The document holds the caller's words.
  apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "SSML <%s>\n%s", m_Name.c_str(), m_Request.m_Ssml.c_str());
  return m_pTransaction->Start(request, this);
}

void WebSocketConnection::OnHttpResponseHead(int status, const std::string& reason, const HttpHeaderList& headers) {
  m_Outcome.m_Status = status;
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Received HTTP response [%d %s] in %d msec for <%s> [%s]", status,
          reason.c_str(), static_cast<int>(apr_time_as_msec(apr_time_now() - m_StartTime)), m_Name.c_str(),
          m_Request.m_ServiceUri.c_str());
  for (const auto& header : headers)
    apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "  %s: %s", header.first.c_str(), header.second.c_str());
}

void WebSocketConnection::OnHttpBody(const char* data, size_t size) {
  if (m_State != STATE_IN_PROGRESS) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Skip data chunk: not in-progress <%s>", m_Name.c_str());
    return;
  }
  // Only a success carries audio: the body of a failure is the service's account of it.
  if (m_Outcome.m_Status != 200) {
    // Detail is capped at kMaxDetailSize characters, and bytes outside printable ASCII become '.',
    // so the text is safe to log.
    for (size_t i = 0; i < size && m_Outcome.m_Detail.size() < kMaxDetailSize; i++) {
      const unsigned char c = static_cast<unsigned char>(data[i]);
      m_Outcome.m_Detail += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.';
    }
    return;
  }
  apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Process data chunk [%d bytes] <%s>", static_cast<int>(size), m_Name.c_str());
  m_Outcome.m_AudioBytes += size;
  // Tagging the data with the synthesis id lets the receiver drop audio from a request it no
  // longer waits for.
  m_pHandler->OnSynthData(m_Request.m_Synthesis, data, size);
}

void WebSocketConnection::OnHttpComplete(HttpTransaction::Result result) {
  // After a timeout or abandon, the state is already complete, so a late completion from the
  // transaction is ignored.
  if (m_State != STATE_IN_PROGRESS) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Skip complete event: not in-progress <%s>", m_Name.c_str());
    return;
  }
  // Any transport result other than RESULT_OK or RESULT_TOO_LARGE is reported as a connection
  // error.
  CompletionCause cause = CAUSE_CONNECTION_ERROR;
  if (result == HttpTransaction::RESULT_OK) {
    cause = CauseOfStatus(m_Outcome.m_Status);
    if (cause != CAUSE_SUCCESS)
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Request failed [%d] <%s>: %s", m_Outcome.m_Status, m_Name.c_str(),
              m_Outcome.m_Detail.c_str());
  } else if (result == HttpTransaction::RESULT_TOO_LARGE) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Response exceeds %d bytes for <%s>", static_cast<int>(kMaxAudioSize),
            m_Name.c_str());
    cause = CAUSE_SERVICE_ERROR;
  } else {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Request failed: %s for HTTP <%s>",
            HttpTransaction::GetResultAsString(result), m_Name.c_str());
  }
  Complete(cause);
}

void WebSocketConnection::OnTimeout() {
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Request timed out for HTTP <%s>", m_Name.c_str());
  if (m_State != STATE_IN_PROGRESS) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Skip timer event: not in-progress <%s>", m_Name.c_str());
    return;
  }
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Cancel HTTP request <%s>", m_Name.c_str());
  // Unhooks from the profile so that a token arriving later does not call back into this request.
  if (m_WaitingForToken && m_Request.m_pProfile) m_Request.m_pProfile->RemoveHandler(this);
  m_WaitingForToken = false;
  if (m_pTransaction) m_pTransaction->Cancel();
  Complete(CAUSE_TIMEDOUT);
}

void WebSocketConnection::Complete(CompletionCause cause) {
  // Stopping the timer keeps it from firing for a request that is already reported. The complete
  // state then makes later body and completion callbacks be skipped.
  m_RequestTimer.Stop();
  m_State = STATE_COMPLETE;
  m_Outcome.m_Cause = cause;
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Synthesis complete [%s] [%llu bytes] in %d msec <%s>",
          GetCompletionCauseAsString(cause), static_cast<unsigned long long>(m_Outcome.m_AudioBytes),
          static_cast<int>(apr_time_as_msec(apr_time_now() - m_StartTime)), m_Name.c_str());
  m_pHandler->OnSynthComplete(m_Request.m_Synthesis, m_Outcome);
}

// Reports nothing to the handler; the cause is only recorded as cancelled. It works in any state,
// so ProcessClose can call it whether or not a request runs.
void WebSocketConnection::Abandon() {
  if (m_WaitingForToken && m_Request.m_pProfile) m_Request.m_pProfile->RemoveHandler(this);
  m_WaitingForToken = false;
  if (m_State == STATE_IN_PROGRESS) {
    apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Cancel HTTP request <%s>", m_Name.c_str());
    // The connection was in the middle of a response: it cannot carry another one.
    if (m_pTransaction) m_pTransaction->Cancel();
  }
  m_RequestTimer.Stop();
  m_State = STATE_COMPLETE;
  m_Outcome.m_Cause = CAUSE_CANCELLED;
}

void WebSocketConnection::ProcessCancel(uint64_t synthesis) {
  OXA_ASSERT_LOOP(m_pClient);
  // A cancel for a synthesis id other than the current one is ignored, for example one for a
  // request that a newer ProcessSynth already replaced.
  if (m_State != STATE_IN_PROGRESS || m_Request.m_Synthesis != synthesis) return;
  Abandon();
}

void WebSocketConnection::ProcessClose(bool notify) {
  OXA_ASSERT_LOOP(m_pClient);
  Abandon();
  ReleaseLoopResources();
  apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Clean up HTTP <%s>", m_Name.c_str());
  // delete this comes last, after the handler is notified; nothing may touch members after it.
  if (notify) m_pHandler->OnClose();
  delete this;
}

void WebSocketConnection::ReleaseLoopResources() {
  OXA_ASSERT_LOOP(m_pClient);
  // The profile is unhooked before the transaction and timer go, so no token, response or timer
  // callback can reach the connection after it is unregistered.
  if (m_WaitingForToken && m_Request.m_pProfile) m_Request.m_pProfile->RemoveHandler(this);
  m_WaitingForToken = false;
  if (m_pTransaction) apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Close HTTP connection <%s>", m_Name.c_str());
  m_pTransaction.reset();
  m_RequestTimer.Reset();
  if (m_Registered) {
    m_pClient->RemoveLoopResource(this);
    m_Registered = false;
  }
}

}  // namespace OXA_NS
