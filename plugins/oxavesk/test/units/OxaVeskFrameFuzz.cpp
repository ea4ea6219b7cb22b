// Arbitrary bytes from the service through the frame reader, whole and in pieces: no crash, the
// same events either way, nothing over the limits, nothing after a close or an error.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "OxaAzureFuzzSupport.h"
#include "OxaVeskFrame.h"

using namespace VESK;
using AzureFuzz::Check;

namespace {

// Feeds the input in pieces of at most piece bytes and calls Feed until each piece is used up,
// because one call yields at most one event and may stop early. Every event is checked for the
// size limits, for valid UTF-8 in text, and for coming before any close or error.
std::vector<WebSocketEvent> Read(const uint8_t* data, size_t size, size_t maxMessage, size_t piece) {
  WebSocketFrameReader reader(maxMessage);
  WebSocketEvent event;
  std::vector<WebSocketEvent> events;
  bool over = false;
  size_t pos = 0;
  while (pos < size) {
    const size_t end = pos + std::min(piece, size - pos);
    while (pos < end) {
      const size_t consumed = reader.Feed(data + pos, end - pos, event);
      Check(consumed > 0 && consumed <= end - pos, "consumed out of range");
      pos += consumed;
      if (event.m_Type == WebSocketEvent::TypeNone) continue;
      Check(!over, "event after close or error");
      if (event.m_Type == WebSocketEvent::TypeText || event.m_Type == WebSocketEvent::TypeBinary) {
        Check(event.m_Payload.size() <= maxMessage, "message over the limit");
      } else if (event.m_Type != WebSocketEvent::TypeError) {
        Check(event.m_Payload.size() <= 125, "control payload over 125 bytes");
      }
      if (event.m_Type == WebSocketEvent::TypeText) {
        Check(IsValidUtf8(event.m_Payload.data(), event.m_Payload.size()), "text not UTF-8");
      }
      // Once a close or error has been seen, any further event fails the check above.
      over = event.m_Type == WebSocketEvent::TypeClose || event.m_Type == WebSocketEvent::TypeError;
      events.push_back(event);
    }
  }
  return events;
}

bool Same(const WebSocketEvent& a, const WebSocketEvent& b) {
  return a.m_Type == b.m_Type && a.m_Payload == b.m_Payload && a.m_HasCloseCode == b.m_HasCloseCode &&
         a.m_CloseCode == b.m_CloseCode && a.m_Error == b.m_Error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two input bytes set the message limit, from 1 to 16321 bytes, and the piece size,
  // from 1 to 16 bytes.
  const size_t maxMessage = 1 + static_cast<size_t>(data[0]) * 64;
  const size_t piece = 1 + data[1] % 16;
  data += 2;
  size -= 2;
  // The whole-input read uses a single piece; an empty input gets piece size 1 only to keep the
  // size nonzero. Both reads must produce the same events in the same order.
  const std::vector<WebSocketEvent> whole = Read(data, size, maxMessage, size ? size : 1);
  const std::vector<WebSocketEvent> pieces = Read(data, size, maxMessage, piece);
  Check(whole.size() == pieces.size(), "event count depends on the pieces");
  for (size_t i = 0; i < whole.size(); i++) Check(Same(whole[i], pieces[i]), "event depends on the pieces");
  return 0;
}
