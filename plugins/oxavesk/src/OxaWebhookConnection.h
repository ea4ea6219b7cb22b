// The Azure recognizer's webhook: the transcript of a successful recognition goes to an HTTP
// service of the deployment as a JSON POST, and the service's answer becomes the result's
// instance. WebhookConnection is the channel's HTTP client on the client loop (one per channel,
// a new HTTP connection per request); HttpWebhook is one call of a recognition behind the
// recognizer channel's webhook seam.
#ifndef OXA_WEBHOOK_CONNECTION_H
#define OXA_WEBHOOK_CONNECTION_H

#include "azure/OxaAzureClient.h"
#include "azure/OxaAzureHttp.h"
#include "recog/OxaRecogWebhook.h"

#include <apr_time.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace VESK {

// What the channel asks of its webhook connection (WebhookConnection in the plugin, a stand-in in
// tests). Each operation may be called from any thread, only posts, and returns whether the post
// was accepted.
//
// Contract:
//  - Each TriggerWebhook that reaches the loop is answered once through its handler's
//    OnWebhookComplete, also when the request cannot even be started, is cancelled, or the loop
//    ends during it. (The loop ends after the channels have let go of their connections.)
//  - CancelWebhook ends the request of that handler if it is still in progress (answered with
//    cause cancelled); otherwise it does nothing.
//  - Close ends a request in progress (answered as cancelled) and is answered with the observer's
//    OnWebhookClose, exactly once, as the last call and from a loop turn of its own: the owner
//    may destroy the connection then, and posts nothing after Close.
class WebhookSender {
 public:
  enum CompletionCause {
    CauseUnknown = 0,
    CauseSuccess = 1,          // a response with status 200 or 304
    CauseInternalError = 2,    // the request could not be started
    CauseConnectionError = 3,  // no whole response (network, TLS, an answer too large)
    CauseAuthError = 4,        // a response with any other status
    CauseTimedOut = 5,         // the deadline passed
    CauseCancelled = 6         // CancelWebhook, Close or the loop's end
  };
  static const char* GetCompletionCauseAsString(CompletionCause cause);

  // One request's outcome. Loop thread.
  class Handler {
   public:
    virtual ~Handler() {}
    // body (length bytes) is the response body of a response, else null; valid during the call.
    virtual void OnWebhookComplete(CompletionCause cause, const char* body, size_t length) = 0;
  };

  // The owner. Loop thread.
  class Observer {
   public:
    virtual ~Observer() {}
    virtual void OnWebhookClose() = 0;
  };

  virtual ~WebhookSender() {}
  // authToken: sent as a bearer token when not empty; body: the JSON of the request.
  virtual bool TriggerWebhook(const std::shared_ptr<Handler>& handler, const std::string& authToken,
                              const std::string& body) = 0;
  virtual bool CancelWebhook(const std::shared_ptr<Handler>& handler) = 0;
  virtual bool Close() = 0;
};

// What a channel's webhook connection is made with.
struct WebhookConnectionSettings {
  std::string m_Name;          // the MRCP session identifier, "<%s>" in every log line
  std::string m_ConnectionId;  // 32 characters, X-ConnectionId of every request
  std::string m_ServiceUri;    // http or https
  int m_TimeoutSec = 60;       // bounds every wait on an HTTP connection
  int m_Retries = 5;           // connection attempts
  int64_t m_DeadlineSec = 0;   // bounds a whole request; 0: only the connection's timeout
  size_t m_MaxResponseSize = 64 * 1024;
};

class WebhookConnection : public WebhookSender, public LoopResource, private HttpTransaction::Handler {
 public:
  typedef WebhookSender::Handler Handler;
  enum State { StateUninitiated = 0, StateInProgress = 1, StateComplete = 2 };

  // Nothing is owned.
  WebhookConnection(const WebhookConnectionSettings& settings, Observer* observer, WebSocketClient* client);
  // Loop thread once OnWebhookClose has come, or any thread when the loop never ran a request of
  // it or has ended.
  ~WebhookConnection() override;

  // WebhookSender, any thread.
  bool TriggerWebhook(const std::shared_ptr<Handler>& handler, const std::string& authToken,
                      const std::string& body) override;
  bool CancelWebhook(const std::shared_ptr<Handler>& handler) override;
  bool Close() override;

  // Loop thread.
  void ProcessTriggerWebhook(const std::shared_ptr<Handler>& handler, const std::string& authToken,
                             const std::string& body);
  void ProcessCancel(const std::shared_ptr<Handler>& handler);
  void ProcessClose();
  void ReleaseLoopResources() override;
  const char* GetStateAsString() const;

 private:
  WebhookConnection(const WebhookConnection&) = delete;
  WebhookConnection& operator=(const WebhookConnection&) = delete;

  // False (logged) when the request cannot be sent.
  bool MakeRequest(const std::string& authToken, const std::string& body);
  void OnTimeout();
  // Ends the request in progress with cause and tells its handler.
  void Complete(CompletionCause cause);
  void CancelRequest();
  void Cleanup();

  // HttpTransaction::Handler
  void OnHttpResponseHead(int status, const std::string& reason, const HttpHeaderList& headers) override;
  void OnHttpBody(const char* data, size_t size) override;
  void OnHttpComplete(HttpTransaction::Result result) override;

  const WebhookConnectionSettings m_Settings;
  Observer* const m_pObserver;
  WebSocketClient* const m_pClient;

  // Loop thread.
  bool m_Registered;
  std::unique_ptr<HttpTransaction> m_pTransaction;
  LoopTimer m_DeadlineTimer;
  std::shared_ptr<Handler> m_pHandler;  // of the request in progress
  State m_State;
  CompletionCause m_Cause;
  int m_StatusCode;
  std::string m_Reason;
  HttpHeaderList m_ResponseHeaders;
  std::string m_ResponseBody;
  bool m_BodyTooLarge;
  apr_time_t m_StartTime;
  apr_time_t m_CompletionTime;
};

// The JSON of a webhook request: compact, members "conversation-id", "request-id",
// "transcribed-text", "confidence-score" and, when the request has parameters, "params" with one
// string member per parameter in key order. The confidence is the float widened to double in the
// shortest form that reads back exactly; malformed UTF-8 becomes U+FFFD.
std::string ComposeWebhookBody(const WebhookRequest& request);

// One webhook call of a recognition: posts the request to the channel's webhook connection and
// reports its outcome; only a response of status 200 or 304 is an answer. Trigger and Cancel run
// on the event thread, OnWebhookComplete on the loop.
class HttpWebhook : public Webhook, public WebhookSender::Handler, public std::enable_shared_from_this<HttpWebhook> {
 public:
  // sender may be null (no connection could be made): Trigger then reports a failure at once. The
  // channel keeps sender until this call has been let go of.
  HttpWebhook(const WebhookReporter& reporter, WebhookSender* sender, const std::string& authToken,
              const std::string& logId);

  const char* GetName() const override { return "HTTP Webhook"; }
  // A request that cannot be posted is reported as failed: every call is answered.
  bool Trigger(const WebhookRequest& request) override;
  void Cancel() override;

  void OnWebhookComplete(WebhookSender::CompletionCause cause, const char* body, size_t length) override;

 private:
  const WebhookReporter m_Reporter;
  WebhookSender* const m_pSender;
  const std::string m_AuthToken;
  const std::string m_LogId;
  bool m_Triggered;  // event thread
};

}  // namespace VESK

#endif  // OXA_WEBHOOK_CONNECTION_H
