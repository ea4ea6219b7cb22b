// WebSocket framing of the client side (RFC 6455), without I/O: a writer that masks every frame
// with a fresh key, and a reader that takes the service's bytes in whatever pieces they arrive
// and yields one event at a time (whole messages with their fragments joined, pings, pongs, the
// close frame, or the protocol error that ends the connection).
#ifndef OXA_VESK_FRAME_H
#define OXA_VESK_FRAME_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace VESK {

enum WebSocketOpcode : uint8_t {
  WsOpcodeContinuation = 0x0,
  WsOpcodeText = 0x1,
  WsOpcodeBinary = 0x2,
  WsOpcodeClose = 0x8,
  WsOpcodePing = 0x9,
  WsOpcodePong = 0xA
};

// Close status codes this client sends (RFC 6455 section 7.4.1).
enum WebSocketCloseCode : uint16_t {
  WsCloseNormal = 1000,
  WsCloseGoingAway = 1001,
  WsCloseProtocolError = 1002,
  WsCloseInvalidData = 1007,
  WsCloseMessageTooBig = 1009
};

// Source of masking keys. Keys must be unpredictable to the network (RFC 6455 section 10.3);
// tests substitute a fixed source.
class WebSocketMaskKeySource {
 public:
  virtual ~WebSocketMaskKeySource() = default;
  virtual bool GenerateMaskKey(uint8_t key[4]) = 0;
};

class WebSocketFrameWriter {
 public:
  static constexpr size_t kMaxControlPayload = 125;

  // keySource: null draws keys from OpenSSL's random generator; otherwise not owned.
  explicit WebSocketFrameWriter(WebSocketMaskKeySource* keySource = nullptr) : m_pKeySource(keySource) {}

  // Appends one masked frame with the payload. Returns false, leaving out unchanged, when a
  // control frame (close, ping, pong) would be fragmented or carry more than 125 bytes, or no
  // masking key could be drawn.
  bool AppendFrame(WebSocketOpcode opcode, const void* payload, size_t size, std::string& out, bool fin = true);

  // Appends a close frame. code 0 sends no status (an empty payload), as when answering a close
  // that carried none; otherwise the payload is the code and the reason, cut to the 123 bytes a
  // control frame leaves without splitting a UTF-8 character.
  bool AppendClose(uint16_t code, const std::string& reason, std::string& out);

 private:
  bool DrawKey(uint8_t key[4]);

  WebSocketMaskKeySource* m_pKeySource;
  // Keys are drawn from OpenSSL's generator a few dozen at a time: a call per frame cost more
  // than masking the frame.
  uint8_t m_Keys[128];
  size_t m_KeysUsed = sizeof(m_Keys);
};

enum WebSocketError {
  WsErrorNone,
  WsErrorReservedBits,            // RSV1-3 set, but no extension was agreed
  WsErrorUnknownOpcode,           // opcode 3-7 or B-F
  WsErrorMaskedFrame,             // a server never masks its frames
  WsErrorControlTooLong,          // control payload over 125 bytes
  WsErrorControlFragmented,       // control frame without FIN
  WsErrorUnexpectedContinuation,  // continuation without a message in progress
  WsErrorExpectedContinuation,    // new text or binary frame inside a fragmented message
  WsErrorLengthTopBit,            // 64-bit length with its most significant bit set
  WsErrorMessageTooBig,           // message (all fragments) over the reader's limit
  WsErrorBadCloseLength,          // close payload of one byte
  WsErrorBadCloseCode,            // close code a peer may not send
  WsErrorInvalidUtf8              // text message or close reason not UTF-8
};

// Close code to send when failing the connection for that error (1002, 1007 or 1009).
uint16_t GetWebSocketErrorCloseCode(WebSocketError error);
const char* GetWebSocketErrorText(WebSocketError error);

struct WebSocketEvent {
  enum Type { TypeNone, TypeText, TypeBinary, TypePing, TypePong, TypeClose, TypeError };

  Type m_Type = TypeNone;
  // The message; the ping or pong payload (a ping is answered with a pong of the same payload);
  // the close reason.
  std::string m_Payload;
  // Close: whether the peer sent a status code, and the code.
  bool m_HasCloseCode = false;
  uint16_t m_CloseCode = 0;
  WebSocketError m_Error = WsErrorNone;
};

class WebSocketFrameReader {
 public:
  static constexpr size_t kDefaultMaxMessageSize = 1024 * 1024;

  explicit WebSocketFrameReader(size_t maxMessageSize = kDefaultMaxMessageSize);

  // Consumes bytes up to the end of the next complete event and returns how many it took;
  // event.m_Type is TypeNone when all of them went into an unfinished frame. Call again with the
  // rest until everything is consumed. After a close frame or an error the stream is over: later
  // bytes are all taken and yield nothing (the connection is closing). The event's payload
  // buffer is reused, so a caller that keeps one event object allocates nothing per message in
  // the steady state.
  size_t Feed(const void* data, size_t size, WebSocketEvent& event);

  // Ready for a new connection.
  void Reset();

 private:
  enum State { StateHeader, StatePayload, StateClosed, StateFailed };

  bool ProcessHeader(WebSocketEvent& event);
  bool CompleteFrame(WebSocketEvent& event);
  bool Fail(WebSocketError error, WebSocketEvent& event);

  size_t m_MaxMessageSize;
  State m_State;
  uint8_t m_Header[14];
  size_t m_HeaderSize;
  size_t m_HeaderNeeded;
  // The frame being read.
  bool m_Fin;
  uint8_t m_Opcode;
  uint64_t m_PayloadLength;
  uint64_t m_PayloadRead;
  // Opcode of the fragmented message in progress, continuation when none.
  uint8_t m_MessageOpcode;
  std::string m_Message;
  std::string m_Control;
};

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool IsValidUtf8(const char* text, size_t size);

}  // namespace VESK

#endif  // OXA_VESK_FRAME_H
