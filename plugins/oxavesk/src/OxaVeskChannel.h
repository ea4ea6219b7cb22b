// The Azure recognizer's channel: one MRCP recognizer resource of a session.
#ifndef OXA_VESK_CHANNEL_H
#define OXA_VESK_CHANNEL_H

#include "OxaChannelBase.h"
#include "OxaRecogBase.h"

#include <memory>

namespace VESK {

class Engine;

class Channel : public ChannelBase, private InputDetector::Handler {
 public:
  explicit Channel(Engine* engine);

  bool Write(const mpf_frame_t* frame) override;
  void ProcessRelease() override;

 protected:
  void OnOpen() override;
  void OnClose() override;

 private:
  // Nothing recognizes yet: what the detector reports goes nowhere.
  void ProcessInputEvent(InputEvent&) override {}

  InputDetector m_Input;
  std::shared_ptr<InputDetector::Link> m_pInputLink;
};

}  // namespace VESK

#endif  // OXA_VESK_CHANNEL_H
