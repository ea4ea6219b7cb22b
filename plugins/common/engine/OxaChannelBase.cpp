#include "OxaChannelBase.h"

#include "OxaEngineBase.h"
#include "OxaLog.h"

namespace OXA_NS {

// Carries the close response behind every event already queued for the channel: input the
// media thread posted before the channel let go of its detector or buffers is then processed
// while the server still holds the channel, never after it destroyed it.
class ChannelCloseEvent : public Trelka::AsyncEvent {
 public:
  explicit ChannelCloseEvent(ChannelBase* channel) : m_pChannel(channel) {}
  void Process() override { m_pChannel->ProcessCloseResponse(); }

 private:
  ChannelBase* m_pChannel;
};

void ChannelEvent::Process() { m_pChannel->ProcessEvent(m_Type, m_pMessage); }

ChannelBase::ChannelBase(EngineBase* engine)
    : m_pEngine(engine), m_pMrcpChannel(nullptr), m_PendingClose(false), m_RefusedMethods(0) {}

ChannelBase::~ChannelBase() {}

const std::string& ChannelBase::GetId() {
  if (m_Id.empty() && m_pMrcpChannel && m_pMrcpChannel->id.buf)
    m_Id.assign(m_pMrcpChannel->id.buf, m_pMrcpChannel->id.length);
  return m_Id;
}

const char* ChannelBase::GetTag() const { return m_pEngine->GetTraits().m_ChannelTag; }

bool ChannelBase::SignalEvent(int type, mrcp_message_t* message) {
  return Trelka::Post<ChannelEvent>(m_pEngine->GetEventProcessor(), this, message, type) ? TRUE : FALSE;
}

void ChannelBase::ProcessEvent(int type, mrcp_message_t* message) {
  TRELKA_DCHECK_RUN_ON(m_pEngine->GetEventProcessor());
  switch (type) {
    case TASK_MSG_OPEN_CHANNEL:
      Open();
      break;
    case TASK_MSG_CLOSE_CHANNEL:
      Close();
      break;
    case TASK_MSG_REQUEST:
      if (message) ProcessRequest(message);
      break;
    default:
      break;
  }
}

void ChannelBase::Open() {
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Open <%s@%s>", GetId().c_str(), GetTag());
  OnOpen();
  m_pEngine->OnOpenChannel(this);
  mrcp_engine_channel_open_respond(m_pMrcpChannel, TRUE);
}

void ChannelBase::Close() {
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Close <%s@%s>", GetId().c_str(), GetTag());
  OnClose();
  if (IsCloseDeferred()) {
    m_PendingClose = true;
    return;
  }
  CompleteClose();
}

void ChannelBase::ProcessPendingClose() {
  TRELKA_DCHECK_RUN_ON(m_pEngine->GetEventProcessor());
  if (!m_PendingClose) return;
  m_PendingClose = false;
  CompleteClose();
}

void ChannelBase::CompleteClose() {
  apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Send Close Response <%s@%s>", GetId().c_str(), GetTag());
  m_pEngine->OnCloseChannel(this);
  Trelka::Post<ChannelCloseEvent>(m_pEngine->GetEventProcessor(), this);
}

void ChannelBase::ProcessCloseResponse() {
  TRELKA_DCHECK_RUN_ON(m_pEngine->GetEventProcessor());
  mrcp_engine_channel_close_respond(m_pMrcpChannel);
}

void ChannelBase::ProcessRequest(mrcp_message_t* request) {
  mrcp_message_t* response = mrcp_response_create(request, request->pool);
  if (!response) return;
  if (!m_pEngine->GetTraits().CarriesOut(request->start_line.method_id)) {
    RefuseMethod(request, response);
    SendMessage(response);
    return;
  }
  if (!DispatchRequest(request, response)) SendMessage(response);
}

void ChannelBase::RefuseMethod(mrcp_message_t* request, mrcp_message_t* response) {
  const mrcp_method_id method = request->start_line.method_id;
  const mrcp_resource_id resource = request->resource;
  if (!(m_RefusedMethods & MethodBit(method))) {
    m_RefusedMethods |= MethodBit(method);
    const char* name = mrcp_method_name_get(resource, method);
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Method Not Supported Yet [%s] <%s@%s>", name ? name : "unknown",
            GetId().c_str(), GetTag());
  }
  response->start_line.status_code = MRCP_STATUS_CODE_METHOD_NOT_ALLOWED;
  // Completion-Cause belongs to the failure responses of these methods (RFC 6787).
  if (resource == MRCP_RECOGNIZER_RESOURCE && (method == RECOGNIZER_RECOGNIZE || method == RECOGNIZER_DEFINE_GRAMMAR)) {
    mrcp_recog_header_t* header = static_cast<mrcp_recog_header_t*>(mrcp_resource_header_prepare(response));
    if (header) {
      header->completion_cause = RECOGNIZER_COMPLETION_CAUSE_ERROR;
      mrcp_resource_header_property_add(response, RECOGNIZER_HEADER_COMPLETION_CAUSE);
    }
  } else if (resource == MRCP_SYNTHESIZER_RESOURCE && method == SYNTHESIZER_SPEAK) {
    mrcp_synth_header_t* header = static_cast<mrcp_synth_header_t*>(mrcp_resource_header_prepare(response));
    if (header) {
      header->completion_cause = SYNTHESIZER_COMPLETION_CAUSE_ERROR;
      mrcp_resource_header_property_add(response, SYNTHESIZER_HEADER_COMPLETION_CAUSE);
    }
  }
}

bool ChannelBase::DispatchRequest(mrcp_message_t*, mrcp_message_t*) { return false; }

bool ChannelBase::SendMessage(mrcp_message_t* message) {
  return mrcp_engine_channel_message_send(m_pMrcpChannel, message) ? true : false;
}

bool ChannelBase::Write(const mpf_frame_t*) { return TRUE; }

bool ChannelBase::Read(mpf_frame_t*) { return TRUE; }

void ChannelBase::Dump(std::ostream& stream) { stream << GetId() << "\n"; }

void ChannelBase::OnTimeoutElapsed(Trelka::Timer*) {}

}  // namespace OXA_NS
