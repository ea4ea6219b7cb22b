/*
 * Implements client-side WebSocket framing over plain buffers, with no I/O. The writer draws a
 * four-byte masking key, either from the injected source or from a buffered batch of OpenSSL
 * random bytes, then builds the header and appends the masked payload to the caller's string. The
 * reader is a state machine. Feed gathers header bytes, ProcessHeader validates them and sets the
 * payload length, Feed gathers the payload, and CompleteFrame turns the finished frame into an
 * event. Fail and a close frame both end the stream until Reset. IsValidUtf8 checks text messages
 * and close reasons.
 */
#include "OxaVeskFrame.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace VESK {

// m_KeysUsed starts at the buffer size, so the first call refills. Each refill gives 32 keys. If
// RAND_bytes fails, m_KeysUsed is left as it was, so the next call tries the refill again.
bool WebSocketFrameWriter::DrawKey(uint8_t key[4]) {
  if (m_pKeySource) return m_pKeySource->GenerateMaskKey(key);
  if (m_KeysUsed + 4 > sizeof(m_Keys)) {
    if (RAND_bytes(m_Keys, sizeof(m_Keys)) != 1) return false;
    m_KeysUsed = 0;
  }
  std::memcpy(key, m_Keys + m_KeysUsed, 4);
  m_KeysUsed += 4;
  return true;
}

bool WebSocketFrameWriter::AppendFrame(WebSocketOpcode opcode, const void* payload, size_t size, std::string& out,
                                       bool fin) {
  // Bit 0x8 marks the control opcodes close, ping and pong. These checks come before DrawKey, so a
  // rejected frame spends no key.
  if ((opcode & 0x8) && (!fin || size > kMaxControlPayload)) return false;
  uint8_t key[4];
  if (!DrawKey(key)) return false;

  uint8_t header[14];
  size_t headerSize = 2;
  header[0] = static_cast<uint8_t>((fin ? 0x80 : 0x00) | opcode);
  // The length takes the shortest of its three forms.
  if (size <= 125) {
    // The mask bit 0x80 is set in all three length forms, because every client frame is masked.
    // For example, 300 bytes gives 126 followed by 0x01 0x2C, so the header is 4 bytes plus the
    // 4-byte key.
    header[1] = static_cast<uint8_t>(0x80 | size);
  } else if (size <= 0xFFFF) {
    header[1] = 0x80 | 126;
    header[2] = static_cast<uint8_t>(size >> 8);
    header[3] = static_cast<uint8_t>(size);
    headerSize = 4;
  } else {
    header[1] = 0x80 | 127;
    const uint64_t length = size;
    // The 64-bit length is written big-endian, most significant byte first.
    for (int i = 0; i < 8; i++) header[2 + i] = static_cast<uint8_t>(length >> (56 - 8 * i));
    headerSize = 10;
  }
  std::memcpy(header + headerSize, key, sizeof(key));
  headerSize += sizeof(key);

  // Existing content of out stays in place. The frame is written after it with a single resize.
  const size_t base = out.size();
  out.resize(base + headerSize + size);
  uint8_t* dst = reinterpret_cast<uint8_t*>(&out[base]);
  std::memcpy(dst, header, headerSize);
  dst += headerSize;
  const uint8_t* src = static_cast<const uint8_t*>(payload);
  // Eight bytes at a time: every audio message passes here.
  const uint8_t wide[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
  uint64_t mask;
  std::memcpy(&mask, wide, sizeof(mask));
  size_t i = 0;
  // The mask word repeats the key twice. Because i advances in steps of 8, byte j of each word
  // lines up with key[j & 3], so one XOR masks eight bytes.
  for (; i + 8 <= size; i += 8) {
    uint64_t word;
    std::memcpy(&word, src + i, sizeof(word));
    word ^= mask;
    std::memcpy(dst + i, &word, sizeof(word));
  }
  // The tail keeps the key's phase from the index where the wide loop stopped.
  for (; i < size; i++) dst[i] = src[i] ^ key[i & 3];
  return true;
}

bool WebSocketFrameWriter::AppendClose(uint16_t code, const std::string& reason, std::string& out) {
  if (code == 0) return AppendFrame(WsOpcodeClose, nullptr, 0, out);
  // The reason gets at most 123 bytes, after the two-byte code. If a 130-byte reason has a
  // continuation byte (10xxxxxx) at offset 123, reasonSize steps back to the lead byte, so the
  // split character is dropped whole.
  size_t reasonSize = std::min(reason.size(), kMaxControlPayload - 2);
  // Step back over a character the cut would split.
  if (reasonSize < reason.size()) {
    while (reasonSize > 0 && (static_cast<uint8_t>(reason[reasonSize]) & 0xC0) == 0x80) reasonSize--;
  }
  uint8_t payload[kMaxControlPayload];
  payload[0] = static_cast<uint8_t>(code >> 8);
  payload[1] = static_cast<uint8_t>(code);
  std::memcpy(payload + 2, reason.data(), reasonSize);
  return AppendFrame(WsOpcodeClose, payload, 2 + reasonSize, out);
}

// Oversized messages map to 1009, bad UTF-8 to 1007, and every other error to protocol error 1002.
uint16_t GetWebSocketErrorCloseCode(WebSocketError error) {
  switch (error) {
    case WsErrorMessageTooBig:
      return WsCloseMessageTooBig;
    case WsErrorInvalidUtf8:
      return WsCloseInvalidData;
    default:
      return WsCloseProtocolError;
  }
}

const char* GetWebSocketErrorText(WebSocketError error) {
  switch (error) {
    case WsErrorNone:
      return "no error";
    case WsErrorReservedBits:
      return "reserved bits set";
    case WsErrorUnknownOpcode:
      return "unknown opcode";
    case WsErrorMaskedFrame:
      return "masked frame from server";
    case WsErrorControlTooLong:
      return "control frame too long";
    case WsErrorControlFragmented:
      return "fragmented control frame";
    case WsErrorUnexpectedContinuation:
      return "unexpected continuation frame";
    case WsErrorExpectedContinuation:
      return "expected continuation frame";
    case WsErrorLengthTopBit:
      return "invalid 64-bit length";
    case WsErrorMessageTooBig:
      return "message too big";
    case WsErrorBadCloseLength:
      return "close payload of one byte";
    case WsErrorBadCloseCode:
      return "invalid close code";
    case WsErrorInvalidUtf8:
      return "invalid UTF-8";
  }
  return "unknown error";
}

WebSocketFrameReader::WebSocketFrameReader(size_t maxMessageSize) : m_MaxMessageSize(maxMessageSize) { Reset(); }

void WebSocketFrameReader::Reset() {
  m_State = StateHeader;
  m_HeaderSize = 0;
  m_HeaderNeeded = 2;
  m_Fin = false;
  m_Opcode = WsOpcodeContinuation;
  m_PayloadLength = 0;
  m_PayloadRead = 0;
  m_MessageOpcode = WsOpcodeContinuation;
  m_Message.clear();
  m_Control.clear();
}

// The event is cleared first, so a call that completes nothing returns TypeNone. Once the reader
// is closed or failed, it reports every byte as consumed.
size_t WebSocketFrameReader::Feed(const void* data, size_t size, WebSocketEvent& event) {
  event.m_Type = WebSocketEvent::TypeNone;
  event.m_Payload.clear();
  event.m_HasCloseCode = false;
  event.m_CloseCode = 0;
  event.m_Error = WsErrorNone;
  if (m_State == StateClosed || m_State == StateFailed) return size;

  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  size_t pos = 0;
  while (pos < size) {
    if (m_State == StateHeader) {
      // The header arrives piecemeal. ProcessHeader runs once the requested bytes are in. If it
      // raises m_HeaderNeeded for an extended length, it returns false and the loop keeps
      // gathering.
      const size_t take = std::min(m_HeaderNeeded - m_HeaderSize, size - pos);
      std::memcpy(m_Header + m_HeaderSize, bytes + pos, take);
      m_HeaderSize += take;
      pos += take;
      if (m_HeaderSize == m_HeaderNeeded && ProcessHeader(event)) return pos;
      continue;
    }
    const uint64_t remaining = m_PayloadLength - m_PayloadRead;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(remaining, size - pos));
    // Control payloads go to a separate buffer, so a ping between fragments does not mix into the
    // message being joined.
    std::string& target = (m_Opcode & 0x8) ? m_Control : m_Message;
    target.append(reinterpret_cast<const char*>(bytes + pos), take);
    m_PayloadRead += take;
    pos += take;
    if (m_PayloadRead == m_PayloadLength && CompleteFrame(event)) return pos;
  }
  return pos;
}

// Called when the header bytes asked for so far have all arrived; true when it produced an event.
bool WebSocketFrameReader::ProcessHeader(WebSocketEvent& event) {
  const uint8_t lengthCode = m_Header[1] & 0x7F;
  // Validation runs only on the first two bytes. For 126 or 127 the method is called again at 4 or
  // 10 bytes, and it then skips straight to decoding the length.
  if (m_HeaderSize == 2) {
    m_Fin = (m_Header[0] & 0x80) != 0;
    m_Opcode = m_Header[0] & 0x0F;
    if (m_Header[0] & 0x70) return Fail(WsErrorReservedBits, event);
    if (m_Opcode != WsOpcodeContinuation && m_Opcode != WsOpcodeText && m_Opcode != WsOpcodeBinary &&
        m_Opcode != WsOpcodeClose && m_Opcode != WsOpcodePing && m_Opcode != WsOpcodePong) {
      return Fail(WsErrorUnknownOpcode, event);
    }
    if (m_Header[1] & 0x80) return Fail(WsErrorMaskedFrame, event);
    if (m_Opcode & 0x8) {
      if (!m_Fin) return Fail(WsErrorControlFragmented, event);
      if (lengthCode > 125) return Fail(WsErrorControlTooLong, event);
    } else if (m_Opcode == WsOpcodeContinuation && m_MessageOpcode == WsOpcodeContinuation) {
      return Fail(WsErrorUnexpectedContinuation, event);
    } else if (m_Opcode != WsOpcodeContinuation && m_MessageOpcode != WsOpcodeContinuation) {
      return Fail(WsErrorExpectedContinuation, event);
    }
    if (lengthCode == 126) m_HeaderNeeded = 4;
    if (lengthCode == 127) m_HeaderNeeded = 10;
    if (m_HeaderNeeded > 2) return false;
  }

  uint64_t length = lengthCode;
  if (lengthCode == 126) {
    length = (static_cast<uint64_t>(m_Header[2]) << 8) | m_Header[3];
  } else if (lengthCode == 127) {
    if (m_Header[2] & 0x80) return Fail(WsErrorLengthTopBit, event);
    length = 0;
    for (int i = 2; i < 10; i++) length = (length << 8) | m_Header[i];
  }
  // Subtracting from the limit cannot overflow: the message never exceeds it.
  if (!(m_Opcode & 0x8) && length > m_MaxMessageSize - m_Message.size()) return Fail(WsErrorMessageTooBig, event);

  m_PayloadLength = length;
  m_PayloadRead = 0;
  m_State = StatePayload;
  // A zero-length frame completes here. If its header ended the input, Feed's payload loop would
  // never run for it.
  return length == 0 && CompleteFrame(event);
}

// Called when the frame's payload is complete; true when it produced an event.
bool WebSocketFrameReader::CompleteFrame(WebSocketEvent& event) {
  // Header state is reset before the opcode is handled, so the next frame starts clean. Fail then
  // overrides the state when validation fails.
  m_State = StateHeader;
  m_HeaderSize = 0;
  m_HeaderNeeded = 2;

  switch (m_Opcode) {
    case WsOpcodePing:
    case WsOpcodePong:
      event.m_Type = m_Opcode == WsOpcodePing ? WebSocketEvent::TypePing : WebSocketEvent::TypePong;
      // Swapping hands the buffer to the event, and the event's old buffer comes back for reuse.
      event.m_Payload.swap(m_Control);
      m_Control.clear();
      return true;

    case WsOpcodeClose: {
      // An empty close payload is allowed and reports no code. A single byte cannot hold a code.
      if (m_Control.size() == 1) return Fail(WsErrorBadCloseLength, event);
      if (m_Control.size() >= 2) {
        const uint16_t code =
            static_cast<uint16_t>((static_cast<uint8_t>(m_Control[0]) << 8) | static_cast<uint8_t>(m_Control[1]));
        // Codes a peer may put on the wire: 1004-1006 and 1015 are reserved for local use.
        const bool valid =
            (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
        if (!valid) return Fail(WsErrorBadCloseCode, event);
        if (!IsValidUtf8(m_Control.data() + 2, m_Control.size() - 2)) return Fail(WsErrorInvalidUtf8, event);
        event.m_HasCloseCode = true;
        event.m_CloseCode = code;
        event.m_Payload.assign(m_Control, 2, std::string::npos);
      }
      event.m_Type = WebSocketEvent::TypeClose;
      // After a close, later input yields nothing.
      m_State = StateClosed;
      m_Control.clear();
      m_Message.clear();
      return true;
    }

    default:
      break;
  }

  // Continuations keep the first fragment's opcode. For example, text with FIN 0 records Text and
  // returns false, and a continuation with FIN 1 then yields TypeText with the joined payload.
  if (m_Opcode != WsOpcodeContinuation) m_MessageOpcode = m_Opcode;
  if (!m_Fin) return false;
  // UTF-8 is checked only on the whole message, because fragment boundaries may split characters.
  if (m_MessageOpcode == WsOpcodeText && !IsValidUtf8(m_Message.data(), m_Message.size())) {
    return Fail(WsErrorInvalidUtf8, event);
  }
  event.m_Type = m_MessageOpcode == WsOpcodeText ? WebSocketEvent::TypeText : WebSocketEvent::TypeBinary;
  event.m_Payload.swap(m_Message);
  m_Message.clear();
  m_MessageOpcode = WsOpcodeContinuation;
  return true;
}

// Fail returns true so that callers stop at once and return the error event. StateFailed lasts
// until Reset.
bool WebSocketFrameReader::Fail(WebSocketError error, WebSocketEvent& event) {
  m_State = StateFailed;
  m_Message.clear();
  m_Control.clear();
  event.m_Type = WebSocketEvent::TypeError;
  event.m_Error = error;
  return true;
}

bool IsValidUtf8(const char* text, size_t size) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text);
  size_t i = 0;
  while (i < size) {
    const uint8_t c = bytes[i];
    if (c < 0x80) {
      i++;
      continue;
    }
    size_t length;
    uint32_t min;
    uint32_t value;
    // The lead byte fixes the sequence length and the smallest value that length may encode. For
    // example, C0 80 decodes to 0, which is below 0x80 and so is rejected as overlong.
    if ((c & 0xE0) == 0xC0) {
      length = 2;
      min = 0x80;
      value = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      min = 0x800;
      value = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      min = 0x10000;
      value = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the buffer is invalid.
    if (size - i < length) return false;
    for (size_t k = 1; k < length; k++) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      value = (value << 6) | (bytes[i + k] & 0x3F);
    }
    // This rejects surrogates and values past U+10FFFF. For example, ED A0 80 decodes to 0xD800.
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace VESK
