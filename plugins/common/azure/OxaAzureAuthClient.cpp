/*
 * Fetches an access token by posting a subscription key, read from a key file, to an auth
 * endpoint; it keeps the outcome and renews it by timer. Load reads the file and the settings.
 * RetrieveToken, on the client's loop, answers at once from a finished result, queues the handler
 * behind a running request, or starts one. The transaction's callbacks or the request timer lead
 * to SetComplete, which arms the renewal timer and calls the queued handlers; that timer clears
 * the result and requests again. ReleaseLoopResources drops everything held on the loop, as the
 * destructor asserts.
 */
#include "azure/OxaAzureAuthClient.h"

#include "OxaConfigUtils.h"
#include "OxaLog.h"

#include <event2/http.h>

namespace OXA_NS {

// Starts uninitiated and unregistered; nothing reaches the loop until RetrieveToken.
AuthProfile::AuthProfile(const std::string& name, ServiceKind kind, WebSocketClient* client)
    : m_Name(name),
      m_Kind(kind),
      m_pClient(client),
      m_Registered(false),
      m_State(STATE_UNINITIATED),
      m_Cause(CAUSE_UNKNOWN),
      m_ResponseCode(0),
      m_RequestStartTime(0),
      m_ResponseTime(0),
      m_RequestCount(0) {}

AuthProfile::~AuthProfile() {
  // Whatever the profile held on the loop went with the loop's release.
  assert(!m_pTransaction && !m_RequestTimer.IsArmed() && !m_RenewalTimer.IsArmed());
}

// Indexed directly by m_State, so the names have to stay in the enum's order; the same holds for
// the causes below.
const char* AuthProfile::GetStateAsString() const {
  static const char* const kNames[] = {"uninitiated", "in-progress", "complete"};
  return kNames[m_State];
}

const char* AuthProfile::GetCompletionCauseAsString() const {
  static const char* const kNames[] = {"unknown",    "success",  "internal-error", "connection-error",
                                       "auth-error", "timedout", "cancelled"};
  return kNames[m_Cause];
}

// Each failure code of the read and of the parse gets its own warning and a false return. The key,
// endpoints, settings and proxy are stored only after both succeed, so a failed Load leaves
// earlier values in place.
bool AuthProfile::Load(const std::string& path, const Settings& settings) {
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Load Subscription Key File %s", path.c_str());
  std::string content;
  switch (ReadKeyFile(path, content)) {
    case KEY_FILE_READ_OK:
      break;
    case KEY_FILE_READ_OPEN_FAILED:
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Open Subscription Key File %s", path.c_str());
      return false;
    case KEY_FILE_READ_NOTHING:
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Read Subscription Key File %s", path.c_str());
      return false;
    case KEY_FILE_READ_TOO_LARGE:
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Subscription Key File %s Exceeds %d Bytes", path.c_str(),
              static_cast<int>(kMaxKeyFileSize));
      return false;
  }
  SubscriptionKey key;
  // Parsing is given m_Kind, so what the file has to hold depends on the service kind.
  switch (ParseKeyFile(content.data(), content.size(), m_Kind, key)) {
    case KEY_FILE_OK:
      break;
    case KEY_FILE_EMPTY:
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Parse Subscription Key from File %s", path.c_str());
      return false;
    case KEY_FILE_MALFORMED_JSON:
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Parse JSON Subscription Key File %s", path.c_str());
      return false;
    case KEY_FILE_NO_AUTH_ENDPOINT:
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Read Auth Endpoint from File %s", path.c_str());
      return false;
    case KEY_FILE_NO_KEY:
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Read Auth Key from File %s", path.c_str());
      return false;
    case KEY_FILE_BAD_VALUE:
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Invalid Characters in Subscription Key File %s", path.c_str());
      return false;
  }
  m_SubscriptionKey = key.m_Key;
  m_AuthEndpoint = key.m_AuthEndpoint;
  m_ServiceEndpoint = key.m_ServiceEndpoint;
  // The key itself never goes to the log.
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Auth Endpoint [%s] Key [%d bytes] Service Endpoint [%s] for <%s>",
          UriForLog(m_AuthEndpoint).c_str(), static_cast<int>(m_SubscriptionKey.size()),
          UriForLog(m_ServiceEndpoint).c_str(), m_Name.c_str());
  m_Settings = settings;
  m_HttpProxy = settings.m_HttpProxy;
  if (!m_HttpProxy.empty()) apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "HTTP Proxy [%s]", UriForLog(m_HttpProxy).c_str());
  return true;
}

// handler may be null. If the result is complete, the handler is called before return, with true
// and the token or with false and an empty string. If a request is in progress, the handler joins
// the waiters. Otherwise a request starts; if it cannot, false is returned and the handler is not
// kept.
bool AuthProfile::RetrieveToken(Handler* handler) {
  OXA_ASSERT_LOOP(m_pClient);
  if (!m_Registered) {
    m_pClient->AddLoopResource(this);
    m_Registered = true;
  }
  switch (m_State) {
    case STATE_COMPLETE:
      if (handler)
        handler->OnAccessToken(m_Cause == CAUSE_SUCCESS, m_Cause == CAUSE_SUCCESS ? m_AccessToken : std::string());
      return true;
    case STATE_IN_PROGRESS:
      if (handler) m_Handlers.push_back(handler);
      return true;
    case STATE_UNINITIATED:
      break;
  }
  if (!StartRetrieval()) return false;
  if (handler) m_Handlers.push_back(handler);
  return true;
}

bool AuthProfile::StartRetrieval() {
  m_AccessToken.clear();
  m_ResponseBody.clear();
  m_ResponseCode = 0;
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Initiate HTTP auth <%s> [%s]", m_Name.c_str(),
          UriForLog(m_AuthEndpoint).c_str());

  HttpRequest request;
  request.m_Method = "POST";
  request.m_Uri = m_AuthEndpoint;
  if (evhttp_uri* uri = evhttp_uri_parse(m_AuthEndpoint.c_str())) {
    if (const char* host = evhttp_uri_get_host(uri)) {
      std::string value = host;
      if (evhttp_uri_get_port(uri) > 0) value += ":" + std::to_string(evhttp_uri_get_port(uri));
      request.m_Headers.emplace_back("Host", value);
    }
    evhttp_uri_free(uri);
  }
  request.m_Headers.emplace_back("Connection", "close");
  request.m_Headers.emplace_back("Content-type", "application/x-www-form-urlencoded");
  request.m_Headers.emplace_back("Ocp-Apim-Subscription-Key", m_SubscriptionKey);
  request.m_ProxyUri = m_HttpProxy;
  request.m_MaxBodySize = kMaxTokenSize;
  // A failed connection is retried by the reattempt timer, which also keeps the cause visible.
  request.m_Retries = 0;

  m_pTransaction.reset(new HttpTransaction(m_pClient, m_Name));
  m_RequestStartTime = apr_time_now();
  m_ResponseTime = 0;
  apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Make HTTP request for <%s>", m_Name.c_str());
  // On failure the state is left as it was and no timer is armed, so a later RetrieveToken can try
  // again.
  if (!m_pTransaction->Start(request, this)) {
    m_pTransaction.reset();
    return false;
  }
  m_RequestCount++;
  // The timeout is in seconds; 0 or less arms no request timer.
  if (m_Settings.m_RequestTimeout > 0) {
    apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Set HTTP request timer %d sec for <%s>",
            static_cast<int>(m_Settings.m_RequestTimeout), m_Name.c_str());
    m_RequestTimer.Start(m_pClient, m_Settings.m_RequestTimeout * 1000, [this]() { OnRequestTimeout(); });
  }
  m_State = STATE_IN_PROGRESS;
  return true;
}

void AuthProfile::OnHttpResponseHead(int status, const std::string& reason, const HttpHeaderList& headers) {
  m_ResponseCode = status;
  m_ResponseTime = apr_time_now();
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Received HTTP response [%d %s] in %d msec for <%s> [%s]", status,
          reason.c_str(), static_cast<int>(apr_time_as_msec(m_ResponseTime - m_RequestStartTime)), m_Name.c_str(),
          m_AuthEndpoint.c_str());
  for (const auto& header : headers)
    apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "  %s: %s", header.first.c_str(), header.second.c_str());
}

void AuthProfile::OnHttpBody(const char* data, size_t size) {
  // A chunk that would take the body past kMaxTokenSize is dropped whole rather than cut.
  if (m_ResponseBody.size() + size <= kMaxTokenSize) m_ResponseBody.append(data, size);
}

// Accepts only printable ASCII without space, 0x21 to 0x7e. An empty string passes, which is why
// emptiness is tested first.
static bool IsTokenText(const std::string& token) {
  for (unsigned char c : token) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

void AuthProfile::OnHttpComplete(HttpTransaction::Result result) {
  // The transaction has finished with us: release it once this callback returns.
  m_pClient->ReleaseLater([transaction = m_pTransaction.release()]() { delete transaction; });
  // The transaction is handed off even on this false event, because that happens before the check.
  if (m_State != STATE_IN_PROGRESS) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "False complete event: authentication not in-progress <%s>",
            m_Name.c_str());
    return;
  }
  // Stays a connection error for any result other than OK or too large.
  CompletionCause cause = CAUSE_CONNECTION_ERROR;
  if (result == HttpTransaction::RESULT_OK) {
    if (m_ResponseCode == 200) {
      // Surrounding white space would end up inside a header line.
      const size_t first = m_ResponseBody.find_first_not_of(" \t\r\n");
      const size_t last = m_ResponseBody.find_last_not_of(" \t\r\n");
      // Trims white space: "  abc\r\n" gives first 2, last 4 and "abc", and a body of white space
      // only gives an empty token.
      m_AccessToken = first == std::string::npos ? std::string() : m_ResponseBody.substr(first, last - first + 1);
      if (m_AccessToken.empty()) {
        apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Empty access token received for <%s>", m_Name.c_str());
        cause = CAUSE_AUTH_ERROR;
      } else if (!IsTokenText(m_AccessToken)) {
        apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Malformed access token received for <%s>", m_Name.c_str());
        m_AccessToken.clear();
        cause = CAUSE_AUTH_ERROR;
      } else {
        apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Access token retrieved [%d bytes] <%s>",
                static_cast<int>(m_AccessToken.size()), m_Name.c_str());
        cause = CAUSE_SUCCESS;
      }
    } else {
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "HTTP auth failure [%d] <%s>", m_ResponseCode, m_Name.c_str());
      cause = CAUSE_AUTH_ERROR;
    }
  } else if (result == HttpTransaction::RESULT_TOO_LARGE) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Access token exceeds %d bytes for <%s>", static_cast<int>(kMaxTokenSize),
            m_Name.c_str());
    cause = CAUSE_AUTH_ERROR;
  } else {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Request failed: %s for HTTP auth <%s>",
            HttpTransaction::GetResultAsString(result), m_Name.c_str());
  }
  m_ResponseBody.clear();
  m_RequestTimer.Stop();
  SetComplete(cause);
}

// Drops the running transaction and completes as timed out; a firing outside a request is only
// logged.
void AuthProfile::OnRequestTimeout() {
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Request timed out for HTTP auth <%s>", m_Name.c_str());
  if (m_State != STATE_IN_PROGRESS) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "False timer event: auth not in-progress <%s>", m_Name.c_str());
    return;
  }
  m_pTransaction.reset();
  SetComplete(CAUSE_TIMEDOUT);
}

// Both outcomes lead to RevalidateToken, after m_ValidationPeriod on success and after
// m_ReattemptTimeout otherwise, each given in seconds and turned into ms.
void AuthProfile::SetComplete(CompletionCause cause) {
  m_State = STATE_COMPLETE;
  m_Cause = cause;
  // Armed before the waiters hear: one of them may release the profile.
  if (cause == CAUSE_SUCCESS) {
    apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Set revalidation timer [%d sec] for <%s>",
            static_cast<int>(m_Settings.m_ValidationPeriod), m_Name.c_str());
    m_RenewalTimer.Start(m_pClient, m_Settings.m_ValidationPeriod * 1000, [this]() { RevalidateToken(); });
  } else {
    apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Set reattempt timer [%d sec] for <%s>",
            static_cast<int>(m_Settings.m_ReattemptTimeout), m_Name.c_str());
    m_RenewalTimer.Start(m_pClient, m_Settings.m_ReattemptTimeout * 1000, [this]() { RevalidateToken(); });
  }
  // The waiters are moved to a local list and the token is copied, so a handler that calls back
  // into the profile or releases it cannot change what this loop walks.
  std::list<Handler*> handlers;
  handlers.swap(m_Handlers);
  const bool success = cause == CAUSE_SUCCESS;
  const std::string token = success ? m_AccessToken : std::string();
  for (Handler* handler : handlers) handler->OnAccessToken(success, token);
}

// Acts only from the complete state. If the new request cannot start, the profile is left
// uninitiated and the next RetrieveToken tries again.
void AuthProfile::RevalidateToken() {
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Revalidate access token for HTTP auth <%s>", m_Name.c_str());
  if (m_State != STATE_COMPLETE) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "False timer event: auth not in complete state <%s>", m_Name.c_str());
    return;
  }
  Cleanup();
  StartRetrieval();
}

// Resets the result only; waiters, timers, key and endpoints stay.
void AuthProfile::Cleanup() {
  apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Clean up HTTP auth <%s>", m_Name.c_str());
  m_State = STATE_UNINITIATED;
  m_Cause = CAUSE_UNKNOWN;
  m_ResponseCode = 0;
  m_RequestStartTime = 0;
  m_ResponseTime = 0;
  m_AccessToken.clear();
}

// Only a running request can be cancelled; the waiters then hear of a failure and the reattempt
// timer is armed, as for any other failed cause.
bool AuthProfile::Cancel() {
  OXA_ASSERT_LOOP(m_pClient);
  if (m_State != STATE_IN_PROGRESS) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "False cancellation request: auth not in-progress <%s>", m_Name.c_str());
    return false;
  }
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Cancel HTTP auth %s [%s]", m_Name.c_str(), UriForLog(m_AuthEndpoint).c_str());
  m_pTransaction.reset();
  m_RequestTimer.Stop();
  SetComplete(CAUSE_CANCELLED);
  return true;
}

// Removes every entry equal to handler; a list already taken over by SetComplete is not affected.
void AuthProfile::RemoveHandler(Handler* handler) { m_Handlers.remove(handler); }

// Cancel runs first so that waiters hear of the failure, and the renewal timer it arms is then
// dropped by Reset. Clearing m_Registered means a second call removes nothing, and a later
// RetrieveToken registers again.
void AuthProfile::ReleaseLoopResources() {
  OXA_ASSERT_LOOP(m_pClient);
  if (m_State == STATE_IN_PROGRESS) Cancel();
  m_pTransaction.reset();
  m_RequestTimer.Reset();
  m_RenewalTimer.Reset();
  m_Handlers.clear();
  if (m_Registered) {
    m_pClient->RemoveLoopResource(this);
    m_Registered = false;
  }
}

}  // namespace OXA_NS
