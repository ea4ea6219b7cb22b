// Access tokens of one subscription key file. The profile reads the key file on the owner's
// thread; everything else (the token request, its timers, the token and the waiting handlers)
// lives on the client loop. All waiters of one retrieval share its request; the token is renewed
// every validation period, and a failed retrieval is tried again only after the reattempt time.
#ifndef OXA_AZURE_AUTH_CLIENT_H
#define OXA_AZURE_AUTH_CLIENT_H

#include "OxaNamespace.h"
#include "azure/OxaAzureClient.h"
#include "azure/OxaAzureHttp.h"
#include "azure/OxaAzureKeyFile.h"

#include <apr_time.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>

namespace OXA_NS {

class AuthProfile : public LoopResource, private HttpTransaction::Handler {
 public:
  class Handler {
   public:
    virtual ~Handler() {}
    // Loop thread. token is empty on failure.
    virtual void OnAccessToken(bool success, const std::string& token) = 0;
  };

  enum State { STATE_UNINITIATED = 0, STATE_IN_PROGRESS = 1, STATE_COMPLETE = 2 };

  enum CompletionCause {
    CAUSE_UNKNOWN = 0,
    CAUSE_SUCCESS = 1,
    CAUSE_INTERNAL_ERROR = 2,
    CAUSE_CONNECTION_ERROR = 3,
    CAUSE_AUTH_ERROR = 4,
    CAUSE_TIMEDOUT = 5,
    CAUSE_CANCELLED = 6
  };

  // Token timers, in seconds.
  struct Settings {
    int64_t m_ValidationPeriod = 480;
    int64_t m_ReattemptTimeout = 60;
    int64_t m_RequestTimeout = 30;  // 0: the connection's own time-out only
    std::string m_HttpProxy;
  };

  // The largest token accepted; the token service's are about 1 KB.
  static const size_t kMaxTokenSize = 16384;

  // name: the key-file path as the configuration or request wrote it. The profile's token work
  // runs on client's loop.
  AuthProfile(const std::string& name, ServiceKind kind, WebSocketClient* client);
  // Owner thread, once the loop has released the profile (or never ran).
  ~AuthProfile() override;

  // Owner thread, before the profile is shared: reads the key file (logged on failure).
  bool Load(const std::string& path, const Settings& settings);

  // Fixed after Load; any thread.
  const std::string& GetName() const { return m_Name; }
  const std::string& GetSubscriptionKey() const { return m_SubscriptionKey; }
  const std::string& GetAuthEndpoint() const { return m_AuthEndpoint; }
  const std::string& GetServiceEndpoint() const { return m_ServiceEndpoint; }
  const std::string& GetHttpProxy() const { return m_HttpProxy; }
  WebSocketClient* GetClient() const { return m_pClient; }

  // Loop thread. Hands the token to handler (may be null) at once when one is known or a recent
  // retrieval failed, else queues it behind the retrieval in progress or starts one. False
  // (handler not called) when no request could be sent.
  bool RetrieveToken(Handler* handler);
  void RemoveHandler(Handler* handler);
  // Ends a retrieval in progress: its waiters are told that no token came.
  bool Cancel();
  void ReleaseLoopResources() override;

  State GetState() const { return m_State; }
  CompletionCause GetCompletionCause() const { return m_Cause; }
  const std::string& GetAccessToken() const { return m_AccessToken; }
  const char* GetStateAsString() const;
  const char* GetCompletionCauseAsString() const;
  // Loop thread: retrievals sent so far.
  uint64_t GetRequestCount() const { return m_RequestCount; }

 private:
  void OnHttpResponseHead(int status, const std::string& reason, const HttpHeaderList& headers) override;
  void OnHttpBody(const char* data, size_t size) override;
  void OnHttpComplete(HttpTransaction::Result result) override;

  bool StartRetrieval();
  void SetComplete(CompletionCause cause);
  void OnRequestTimeout();
  void RevalidateToken();
  void Cleanup();

  const std::string m_Name;
  const ServiceKind m_Kind;
  WebSocketClient* const m_pClient;

  // Fixed after Load.
  std::string m_SubscriptionKey;
  std::string m_AuthEndpoint;
  std::string m_ServiceEndpoint;
  std::string m_HttpProxy;
  Settings m_Settings;

  // Loop thread.
  bool m_Registered;
  State m_State;
  CompletionCause m_Cause;
  std::string m_AccessToken;
  std::list<Handler*> m_Handlers;  // waiting, in arrival order; not owned
  std::unique_ptr<HttpTransaction> m_pTransaction;
  LoopTimer m_RequestTimer;
  LoopTimer m_RenewalTimer;  // revalidation after success, reattempt after failure
  int m_ResponseCode;
  std::string m_ResponseBody;
  apr_time_t m_RequestStartTime;
  apr_time_t m_ResponseTime;
  uint64_t m_RequestCount;
};

}  // namespace OXA_NS

#endif  // OXA_AZURE_AUTH_CLIENT_H
