// Arbitrary text as a service message: the header block and, for every method, the body read
// into a typed event. No crash, nothing unbounded.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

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
  return 0;
}
