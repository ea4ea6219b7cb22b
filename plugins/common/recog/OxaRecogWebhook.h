// The seam between the recognizer channel and a webhook: a service of the deployment that gets
// the recognized text and answers with what becomes the result's instance. The channel triggers
// one webhook call per recognition with the transcript and the request's parameters; the call
// answers only through its reporter, whose completion reaches the channel as an event. Each
// recognizer plugs its own protocol in behind this (a gRPC call, an HTTP POST).
#ifndef OXA_RECOG_WEBHOOK_H
#define OXA_RECOG_WEBHOOK_H

#include "OxaNamespace.h"
#include "recog/OxaRecogMethod.h"
#include "recog/OxaRecogResult.h"

#include <mrcphost/host_mrcp_message.h>

#include <cstdint>
#include <map>
#include <string>

namespace OXA_NS {

// What a webhook call is asked.
struct WebhookRequest {
  std::string m_ConversationId;                 // the MRCP channel identifier
  mrcp_request_id m_RequestId = 0;              // of the RECOGNIZE
  RecogAlternative m_Alternative;               // the recognized text and its confidence
  std::map<std::string, std::string> m_Params;  // "webhook.params.<key>" of the request, by key
};

enum class WebhookStatus {
  Ok,        // the webhook answered
  Failed,    // the webhook or the network failed the call, or it could not be sent
  TimedOut,  // the call's deadline passed
  Cancelled  // Cancel ended it
};

const char* GetWebhookStatusName(WebhookStatus status);

// How a webhook call ended.
struct WebhookOutcome {
  WebhookStatus m_Status = WebhookStatus::Failed;
  std::string m_Content;      // Ok: the answer
  std::string m_ContentType;  // Ok: its type, where the protocol tells it
  std::string m_Error;        // otherwise: why, for the log
};

// One webhook call. Event thread only.
class Webhook {
 public:
  virtual ~Webhook() {}

  virtual const char* GetName() const = 0;
  // Starts the call; its outcome follows through the reporter. False when nothing could be
  // started: then nothing is outstanding and no report follows.
  virtual bool Trigger(const WebhookRequest& request) = 0;
  // Ends the call in progress, whose outcome (Cancelled, unless it had ended already) still
  // follows. Nothing when no call is in progress.
  virtual void Cancel() = 0;
};

class WebhookReporter : public ChannelReporter {
 public:
  WebhookReporter(const std::shared_ptr<Link>& link, uint64_t call) : ChannelReporter(link, call) {}

  // Any thread; once per call.
  void Complete(WebhookOutcome&& outcome) const;
};

}  // namespace OXA_NS

#endif  // OXA_RECOG_WEBHOOK_H
