// The webhook of the Google recognizer: the unary TriggerWebhook call of the protocol
// oxa_sr_webhook, one per recognition, behind the recognizer channel's webhook seam. The stub is
// the channel's for its session; each call has its own context, completes through the gRPC task
// and reports its outcome to the channel.
#ifndef OXA_ZORV_STUB_WEBHOOK_H
#define OXA_ZORV_STUB_WEBHOOK_H

#include "OxaZorvCall.h"
#include "OxaZorvStub.h"
#include "OxaZorvTask.h"
#include "recog/OxaRecogWebhook.h"

#include <grpcpp/client_context.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/async_unary_call.h>
#include <grpcpp/support/status.h>
#include <oxa_sr_webhook.grpc.pb.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace ZORV {

// Puts "authorization: Bearer <token>" on every call it is attached to.
class WebhookAuthenticator : public grpc::MetadataCredentialsPlugin {
 public:
  explicit WebhookAuthenticator(const std::string& token) : m_Token(token) {}

  // The token is at hand: no thread of its own is needed to fetch it.
  bool IsBlocking() const override { return false; }
  grpc::Status GetMetadata(grpc::string_ref serviceUrl, grpc::string_ref methodName,
                           const grpc::AuthContext& channelAuthContext,
                           std::multimap<grpc::string, grpc::string>* metadata) override;
  // gRPC may print this; it never shows the token.
  grpc::string DebugString() override { return "WebhookAuthenticator"; }

 private:
  const std::string m_Token;
};

// What a webhook call is made from.
struct WebhookParams {
  std::string m_AuthToken;       // empty: no authorization
  bool m_SecureChannel = false;  // the channel is TLS; otherwise the token goes as allowed metadata
  int64_t m_Deadline = 0;        // ms, 0: none
  Task* m_pTask = nullptr;
  std::string m_LogId;  // "<channel@zorv>"
};

// One call.
struct WebhookContext {
  grpc::ClientContext m_ClientContext;
  oxa_sr_webhook::WebhookRequest m_Request;
  oxa_sr_webhook::WebhookResponse m_Response;
  std::unique_ptr<grpc::ClientAsyncResponseReaderInterface<oxa_sr_webhook::WebhookResponse>> m_pReader;
  grpc::Status m_Status;
};

class WebhookMethod : public Webhook,
                      public Tag::Handler,
                      public Task::Call,
                      public std::enable_shared_from_this<WebhookMethod> {
 public:
  typedef oxa_sr_webhook::WebhookService::StubInterface StubInterface;

  WebhookMethod(const WebhookReporter& reporter, const std::shared_ptr<StubInterface>& stub,
                const WebhookParams& params);
  ~WebhookMethod() override;

  // Webhook, event thread.
  const char* GetName() const override { return "Webhook"; }
  bool Trigger(const WebhookRequest& request) override;
  void Cancel() override;

  // Task thread: posts the completion to the event thread.
  void SignalGrpcEvent(Tag* tag, bool ok) override;
  // Event thread, at engine shutdown.
  void CancelCall() override;
  // Event thread: the call's completion.
  void ProcessGrpcEvent(Tag* tag, bool ok);

 private:
  // Sets up and starts the call; false when no call object results.
  bool CreateContext(const WebhookRequest& request);
  void OnFinish();

  const WebhookReporter m_Reporter;
  const std::shared_ptr<StubInterface> m_pStub;
  const WebhookParams m_Params;
  Trelka::AsyncEventProcessor* const m_pProcessor;
  std::unique_ptr<WebhookContext> m_pContext;  // while the call is under way
  CallRegistration m_Registration;
  Tag m_FinishTag;
};

// The webhook service on the channel's webhook gRPC channel.
class WebhookStub : public StubBase {
 public:
  explicit WebhookStub(const std::string& logId) : StubBase(logId) {}

  bool CreateGrpcStub(const std::shared_ptr<grpc::Channel>& channel) override;
  std::shared_ptr<Webhook> CreateWebhookMethod(const WebhookReporter& reporter, const WebhookParams& params);

 private:
  std::shared_ptr<WebhookMethod::StubInterface> m_pStub;
};

}  // namespace ZORV

#endif  // OXA_ZORV_STUB_WEBHOOK_H
