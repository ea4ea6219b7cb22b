// Arbitrary text as a service message: the header block and, for every method, the body read
// into a typed event, and its times moved on as after a reconnect. No crash, nothing unbounded.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "OxaVeskMessage.h"

using namespace VESK;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  WebSocketSrMessage message(WebSocketSrMessage::ServiceOriginated);
  SpeechServiceEvent event;
  if (message.Parse(text, size)) {
    if (message.m_Body.size() > size) std::abort();
    if (ParseSpeechServiceEvent(message, event) && event.m_Method != message.m_Method) std::abort();
  }
  // The same bytes as the body of each method.
  message.m_Body.assign(text, size);
  for (int method = 0; method <= 8; method++) {
    message.m_Method = method;
    ParseSpeechServiceEvent(message, event);
    if (event.m_NBest.size() > SpeechServiceEvent::kMaxAlternatives) std::abort();
  }
  // A body whose times move on reads as the same event, its Offset moved by as much.
  message.m_Method = WebSocketSrMessage::ServiceMethodSpeechPhrase;
  SpeechServiceEvent before;
  const bool parsed = ParseSpeechServiceEvent(message, before);
  if (ShiftServiceOffsets(message.m_Body, 625)) {
    if (ParseSpeechServiceEvent(message, event) != parsed) std::abort();
    if (parsed &&
        (event.m_HasOffset != before.m_HasOffset || (before.m_HasOffset && event.m_Offset != before.m_Offset + 625) ||
         event.m_NBest.size() != before.m_NBest.size() ||
         event.m_RecognitionStatusText != before.m_RecognitionStatusText))
      std::abort();
  } else if (message.m_Body != std::string(text, size)) {
    std::abort();
  }
  return 0;
}
