#include "OxaVeskChannel.h"

#include "OxaLog.h"
#include "OxaVeskEngine.h"

#include <apr_strings.h>

namespace VESK {

Channel::Channel(Engine* engine)
    : ChannelBase(engine),
      m_pInputLink(std::make_shared<InputDetector::Link>(static_cast<InputDetector::Handler*>(this),
                                                         engine->GetEventProcessor())) {}

bool Channel::Write(const mpf_frame_t* frame) {
  m_Input.Write(frame);
  return true;
}

void Channel::OnOpen() {
  mrcp_engine_channel_t* handle = GetMrcpChannel();
  RecogEngineBase* engine = static_cast<RecogEngineBase*>(GetEngine());
  if (!m_Input.Create(apr_pstrdup(handle->pool, GetId().c_str()), engine->GetSdiParams(), m_pInputLink, handle->pool))
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Create Input Detector <%s@%s>", GetId().c_str(), GetTag());
}

void Channel::OnClose() { ProcessRelease(); }

void Channel::ProcessRelease() {
  TRELKA_DCHECK_RUN_ON(GetEngine()->GetEventProcessor());
  m_Input.Destroy();
  m_pInputLink->Reset();
}

}  // namespace VESK
