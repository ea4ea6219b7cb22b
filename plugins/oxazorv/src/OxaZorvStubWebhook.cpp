/*
 * Sends one recognized transcript and its parameters to a webhook service as a single asynchronous
 * gRPC call, then turns the call's final status into an outcome for the reporter.
 * WebhookMethod::Trigger runs on the event processor. It builds a per-call context with optional
 * bearer-token credentials and a capped deadline, starts the call with the task as its completion
 * queue, and asks for the finish on the one finishing tag. The completion arrives on the task
 * thread and SignalGrpcEvent posts it to the event processor. There ProcessGrpcEvent hands it to
 * OnFinish, which maps the status, drops the context and reports. A method runs one call at a
 * time, because m_Context stays set from start to finish.
 */
#include "OxaZorvStubWebhook.h"

#include "OxaLog.h"

#include <algorithm>
#include <chrono>

namespace ZORV {

namespace {

// Caps the deadline at 86400000 ms. A configured 100000000 ms is sent as 86400000.
const int64_t kMaxWebhookDeadline = 24 * 3600 * 1000;  // ms

}  // namespace

// gRPC calls this for each call made with these credentials. It adds the header "authorization:
// Bearer <token>", and returning OK lets the call go ahead.
grpc::Status WebhookAuthenticator::GetMetadata(grpc::string_ref, grpc::string_ref, const grpc::AuthContext&,
                                               std::multimap<grpc::string, grpc::string>* metadata) {
  metadata->insert(std::make_pair("authorization", "Bearer " + m_Token));
  return grpc::Status::OK;
}

WebhookMethod::WebhookMethod(const WebhookReporter& reporter, const std::shared_ptr<StubInterface>& stub,
                             const WebhookParams& params)
    : m_Reporter(reporter),
      m_pStub(stub),
      m_Params(params),
      m_pProcessor(reporter.GetProcessor()),
      m_Registration(params.m_pTask, reporter),
      m_FinishTag("finishing", this) {}

WebhookMethod::~WebhookMethod() {}

// Refuses a second trigger while a call is still outstanding. The context is cleared only in
// OnFinish, or when the call cannot start.
bool WebhookMethod::Trigger(const WebhookRequest& request) {
  TRELKA_DCHECK_RUN_ON(m_pProcessor);
  if (m_pContext) return false;
  return CreateContext(request);
}

bool WebhookMethod::CreateContext(const WebhookRequest& request) {
  const char* id = m_Params.m_LogId.c_str();
  m_pContext.reset(new WebhookContext());
  grpc::ClientContext& context = m_pContext->m_ClientContext;
  // With an empty token, no credentials are attached at all.
  if (!m_Params.m_AuthToken.empty()) {
    std::unique_ptr<grpc::MetadataCredentialsPlugin> plugin(new WebhookAuthenticator(m_Params.m_AuthToken));
    // gRPC attaches call credentials only to a secure channel unless the lowest level is named;
    // the engine lets a token go over an insecure one only when the document allows it.
    context.set_credentials(m_Params.m_SecureChannel ? grpc::MetadataCredentialsFromPlugin(std::move(plugin))
                                                     : grpc::experimental::MetadataCredentialsFromPlugin(
                                                           std::move(plugin), GRPC_SECURITY_NONE));
    apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Set Webhook Credentials [%d bytes] %s",
            static_cast<int>(m_Params.m_AuthToken.size()), id);
  }
  // A deadline of zero or less sets none, so the call waits until it finishes or is cancelled.
  if (m_Params.m_Deadline > 0) {
    // The document's number is not bounded; a day is as good as forever and keeps the clock's
    // arithmetic from overflowing.
    const int64_t deadline = std::min<int64_t>(m_Params.m_Deadline, kMaxWebhookDeadline);
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(deadline));
    apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Set Webhook Deadline [%d ms] %s", static_cast<int>(deadline), id);
  }

  // Both identifiers carry the MRCP channel identifier.
  oxa_sr_webhook::WebhookRequest& message = m_pContext->m_Request;
  message.set_conversation_id(request.m_ConversationId);
  message.set_request_id(request.m_ConversationId);
  message.set_transcribed_text(request.m_Alternative.m_Transcript);
  message.set_confidence_score(request.m_Alternative.m_Confidence);
  // Parameters go into the message's map by key, so a later entry with the same key overwrites an
  // earlier one.
  for (const auto& param : request.m_Params) {
    apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Set Webhook Param [%s, %s] %s", param.first.c_str(), param.second.c_str(),
            id);
    (*message.mutable_parameters())[param.first] = param.second;
  }

  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "gRPC Trigger Webhook transcript [%s] confidence [%.2f] %s",
          request.m_Alternative.m_Transcript.c_str(), static_cast<double>(request.m_Alternative.m_Confidence), id);
  m_pContext->m_pReader = m_pStub->AsyncTriggerWebhook(&context, message, m_Params.m_pTask);
  // On failure nothing was registered and no tag is pending, so dropping the context leaves the
  // method ready for another trigger.
  if (!m_pContext->m_pReader) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Trigger Webhook %s", id);
    m_pContext.reset();
    return false;
  }
  // The method is registered before the finish is requested, so the completion finds it
  // registered. It leaves in ProcessGrpcEvent once the outcome has been reported.
  m_Registration.Enter(shared_from_this());
  m_FinishTag.SetPending(true);
  HandOverTag(&m_FinishTag);
  m_pContext->m_pReader->Finish(&m_pContext->m_Response, &m_pContext->m_Status, &m_FinishTag);
  return true;
}

void WebhookMethod::Cancel() {
  TRELKA_DCHECK_RUN_ON(m_pProcessor);
  if (!m_pContext) return;
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Cancel Complete Conversation %s", m_Params.m_LogId.c_str());
  // TryCancel makes the outstanding finish complete with CANCELLED status, which OnFinish reports
  // as Cancelled.
  m_pContext->m_ClientContext.TryCancel();
}

void WebhookMethod::SignalGrpcEvent(Tag* tag, bool ok) { SignalCompletion(this, m_pProcessor, tag, ok); }

void WebhookMethod::CancelCall() {
  TRELKA_DCHECK_RUN_ON(m_pProcessor);
  if (m_pContext) m_pContext->m_ClientContext.TryCancel();
}

void WebhookMethod::ProcessGrpcEvent(Tag* tag, bool ok) {
  TRELKA_DCHECK_RUN_ON(m_pProcessor);
  const char* id = m_Params.m_LogId.c_str();
  // Only the finishing tag is ever handed out. Any other tag is logged and dropped without
  // touching the context.
  if (tag != &m_FinishTag) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Invalid gRPC Event %s", id);
    return;
  }
  // A completion for a tag that is no longer pending is ignored, so a call is never finished
  // twice.
  if (!tag->IsPending()) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Unexpected gRPC Event: name [%s] status [%d] %s", tag->GetName().c_str(),
            ok ? 1 : 0, id);
    return;
  }
  tag->SetPending(false);
  apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Process gRPC Event: name [%s] status [%d] %s", tag->GetName().c_str(),
          ok ? 1 : 0, id);
  // The ok flag only goes to the log; the outcome depends solely on the status that Finish filled
  // in.
  OnFinish();
  // Leave comes after OnFinish, so the registration lasts until the outcome has gone out.
  m_Registration.Leave(this);
}

void WebhookMethod::OnFinish() {
  const char* id = m_Params.m_LogId.c_str();
  const grpc::Status& status = m_pContext->m_Status;
  WebhookOutcome outcome;
  if (status.ok()) {
    const oxa_sr_webhook::WebhookResponse& response = m_pContext->m_Response;
    apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "gRPC Webhook Response: content [%s] content-type [%s] %s",
            response.content().c_str(), response.content_type().c_str(), id);
    outcome.m_Status = WebhookStatus::Ok;
    outcome.m_Content = response.content();
    outcome.m_ContentType = response.content_type();
  } else {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "gRPC Status: %s %s", status.error_message().c_str(), id);
    // Only a deadline and a cancellation get their own outcome; every other error code counts as
    // Failed.
    switch (status.error_code()) {
      case grpc::StatusCode::DEADLINE_EXCEEDED:
        outcome.m_Status = WebhookStatus::TimedOut;
        break;
      case grpc::StatusCode::CANCELLED:
        outcome.m_Status = WebhookStatus::Cancelled;
        break;
      default:
        outcome.m_Status = WebhookStatus::Failed;
        break;
    }
    // The message combines the numeric code with gRPC's text, for example "gRPC status 4: ..." for
    // a deadline that expired.
    outcome.m_Error =
        "gRPC status " + std::to_string(static_cast<int>(status.error_code())) + ": " + status.error_message();
  }
  // The context is dropped before reporting, so a Trigger called from within Complete is accepted.
  m_pContext.reset();
  m_Reporter.Complete(std::move(outcome));
}

// A null stub makes this return false, and CreateWebhookMethod then returns null.
bool WebhookStub::CreateGrpcStub(const std::shared_ptr<grpc::Channel>& channel) {
  m_pStub = oxa_sr_webhook::WebhookService::NewStub(channel);
  return m_pStub != nullptr;
}

std::shared_ptr<Webhook> WebhookStub::CreateWebhookMethod(const WebhookReporter& reporter,
                                                          const WebhookParams& params) {
  if (!m_pStub) return nullptr;
  // Each method shares the one generated stub but has its own context and registration.
  return std::make_shared<WebhookMethod>(reporter, m_pStub, params);
}

}  // namespace ZORV
