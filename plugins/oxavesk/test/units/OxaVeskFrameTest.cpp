/*
 * Tests the WebSocket frame writer, the frame reader and the UTF-8 check. The writer gets a fixed
 * mask key so its output can be compared byte for byte, and a helper unmasks it again. The reader
 * gets unmasked frames built by ServerFrame, fed whole, in two pieces or byte by byte, and every
 * event must come out the same however the bytes are split. Close payloads, fragmentation with
 * control frames in between, size caps and protocol faults are checked through the events and
 * error codes the reader reports.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "OxaVeskFrame.h"

using namespace VESK;

namespace {

// Always yields the key 01 02 03 04, so masked output is predictable; m_Fail makes key generation
// fail instead.
class FixedKeySource : public WebSocketMaskKeySource {
 public:
  bool GenerateMaskKey(uint8_t key[4]) override {
    if (m_Fail) return false;
    for (int i = 0; i < 4; i++) key[i] = static_cast<uint8_t>(i + 1);
    return true;
  }
  bool m_Fail = false;
};

// A frame as the service sends it: unmasked. lengthForm forces the 16- or 64-bit length form.
std::string ServerFrame(uint8_t firstByte, const std::string& payload, int lengthForm = 0) {
  std::string frame(1, static_cast<char>(firstByte));
  const uint64_t size = payload.size();
  // lengthForm 0 picks the shortest form, while 16 or 64 force the 126 or 127 form even for tiny
  // payloads.
  if (lengthForm == 0 && size <= 125) {
    frame += static_cast<char>(size);
  } else if (lengthForm == 16 || (lengthForm == 0 && size <= 0xFFFF)) {
    frame += static_cast<char>(126);
    frame += static_cast<char>(size >> 8);
    frame += static_cast<char>(size & 0xFF);
  } else {
    frame += static_cast<char>(127);
    for (int i = 7; i >= 0; i--) frame += static_cast<char>((size >> (8 * i)) & 0xFF);
  }
  return frame + payload;
}

std::string Text(size_t size) {
  std::string text(size, 'a');
  // Cycling from a to z makes a shifted or misplaced slice compare unequal.
  for (size_t i = 0; i < size; i++) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

std::string CloseFrame(const std::string& payload) { return ServerFrame(0x88, payload); }

std::string ClosePayload(uint16_t code, const std::string& reason) {
  // The close code comes first in two big-endian bytes, followed by the reason.
  return std::string(1, static_cast<char>(code >> 8)) + static_cast<char>(code & 0xFF) + reason;
}

// Feeds the pieces in order and collects every event.
std::vector<WebSocketEvent> FeedPieces(WebSocketFrameReader& reader, const std::vector<std::string>& pieces) {
  std::vector<WebSocketEvent> events;
  WebSocketEvent event;
  for (const std::string& piece : pieces) {
    size_t pos = 0;
    while (pos < piece.size()) {
      const size_t consumed = reader.Feed(piece.data() + pos, piece.size() - pos, event);
      EXPECT_GT(consumed, 0u);
      EXPECT_LE(consumed, piece.size() - pos);
      // Stops on a zero return, which would otherwise loop forever after the failed expectation.
      if (consumed == 0) return events;
      pos += consumed;
      if (event.m_Type != WebSocketEvent::TypeNone) events.push_back(event);
    }
  }
  return events;
}

std::vector<WebSocketEvent> FeedAll(const std::string& bytes, size_t maxMessageSize = 1 << 20) {
  WebSocketFrameReader reader(maxMessageSize);
  return FeedPieces(reader, {bytes});
}

// Unmasks a frame of the writer; checks the mask bit and the length form on the way.
std::string Unmask(const std::string& frame, size_t expectedHeader) {
  EXPECT_GE(frame.size(), expectedHeader);
  EXPECT_TRUE(static_cast<uint8_t>(frame[1]) & 0x80);
  // The mask key is the last four header bytes. The header is 6 bytes for payloads up to 125, 8
  // with a 16-bit length and 14 with a 64-bit one.
  const uint8_t* key = reinterpret_cast<const uint8_t*>(frame.data()) + expectedHeader - 4;
  std::string payload = frame.substr(expectedHeader);
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
  return payload;
}

TEST(WebSocketFrameWriter, LengthFormsAndMasking) {
  FixedKeySource keys;
  WebSocketFrameWriter writer(&keys);
  // The header size is 2 plus the extended length bytes plus 4 key bytes. The length bytes include
  // the mask bit, so 7 becomes 0x87 and 126 becomes 0xFE 0x00 0x7E.
  const struct {
    size_t m_Size;
    size_t m_Header;
    std::string m_LengthBytes;
  } cases[] = {
      {0, 6, std::string("\x80", 1)},
      {7, 6, std::string("\x87", 1)},  // shorter than the eight bytes masked at a time
      {125, 6, std::string("\xFD", 1)},
      {126, 8, std::string("\xFE\x00\x7E", 3)},
      {65535, 8, std::string("\xFE\xFF\xFF", 3)},
      {65536, 14, std::string("\xFF\x00\x00\x00\x00\x00\x01\x00\x00", 9)},
  };
  for (const auto& c : cases) {
    const std::string payload = Text(c.m_Size);
    std::string out = "prefix";
    ASSERT_TRUE(writer.AppendFrame(WsOpcodeBinary, payload.data(), payload.size(), out));
    // The prefix checks that frames are appended to out rather than written over it.
    ASSERT_EQ(out.substr(0, 6), "prefix");
    const std::string frame = out.substr(6);
    ASSERT_EQ(frame.size(), c.m_Header + c.m_Size) << c.m_Size;
    EXPECT_EQ(static_cast<uint8_t>(frame[0]), 0x82);
    EXPECT_EQ(frame.substr(1, c.m_LengthBytes.size()), c.m_LengthBytes) << c.m_Size;
    EXPECT_EQ(frame.substr(c.m_Header - 4, 4), "\x01\x02\x03\x04");
    EXPECT_EQ(Unmask(frame, c.m_Header), payload) << c.m_Size;
  }
}

TEST(WebSocketFrameWriter, GoldenTextFrame) {
  FixedKeySource keys;
  WebSocketFrameWriter writer(&keys);
  std::string out;
  ASSERT_TRUE(writer.AppendFrame(WsOpcodeText, "Hello", 5, out));
  // Each byte is XORed with the key in turn: H 0x48^0x01=0x49, e 0x65^0x02=0x67, l 0x6C^0x03=0x6F,
  // l 0x6C^0x04=0x68, o 0x6F^0x01=0x6E.
  EXPECT_EQ(out, std::string("\x81\x85\x01\x02\x03\x04"
                             "\x49\x67\x6F\x68\x6E",
                             11));
}

TEST(WebSocketFrameWriter, RandomKeysAreUsedAndVary) {
  WebSocketFrameWriter writer;
  const std::string payload = Text(64);
  // Past the keys drawn at once, so that a fresh draw follows a used one.
  std::set<std::string> keys;
  for (int i = 0; i < 100; i++) {
    std::string frame;
    ASSERT_TRUE(writer.AppendFrame(WsOpcodeText, payload.data(), payload.size(), frame));
    EXPECT_EQ(Unmask(frame, 6), payload);
    // A 64-byte payload uses the short length form, so the key sits at bytes 2 to 5.
    keys.insert(frame.substr(2, 4));
  }
  // 100 random 32-bit keys collide with a chance of about 1 in a million.
  EXPECT_GE(keys.size(), 99u);
}

TEST(WebSocketFrameWriter, ControlFramesAndClose) {
  FixedKeySource keys;
  WebSocketFrameWriter writer(&keys);
  std::string out = "x";
  const std::string big = Text(126);
  // A 126-byte ping exceeds the control-frame limit. These refused appends, and the one with a
  // failing key source, must all leave out untouched.
  EXPECT_FALSE(writer.AppendFrame(WsOpcodePing, big.data(), big.size(), out));
  EXPECT_FALSE(writer.AppendFrame(WsOpcodePong, "a", 1, out, false));
  EXPECT_EQ(out, "x");
  keys.m_Fail = true;
  EXPECT_FALSE(writer.AppendFrame(WsOpcodeText, "a", 1, out));
  EXPECT_EQ(out, "x");
  keys.m_Fail = false;

  out.clear();
  // Code 0 writes a close with no payload and drops the reason, leaving only the two header bytes
  // and the key.
  ASSERT_TRUE(writer.AppendClose(0, "ignored", out));
  EXPECT_EQ(out, std::string("\x88\x80\x01\x02\x03\x04", 6));

  out.clear();
  ASSERT_TRUE(writer.AppendClose(1000, "normal clearing", out));
  EXPECT_EQ(static_cast<uint8_t>(out[0]), 0x88);
  EXPECT_EQ(Unmask(out, 6), ClosePayload(1000, "normal clearing"));

  // A reason too long for a control frame is cut without splitting the two-byte "é".
  out.clear();
  // Two code bytes and 122 r's make 124 bytes. The two-byte character would bring this to 126,
  // past the 125 a control frame allows, so the reason stops before it.
  const std::string reason = std::string(122, 'r') + "\xC3\xA9" + "tail";
  ASSERT_TRUE(writer.AppendClose(1002, reason, out));
  EXPECT_EQ(Unmask(out, 6), ClosePayload(1002, std::string(122, 'r')));
}

// Feeds the frame in pieces that end at the given offsets and expects exactly the one message.
void ExpectOneMessage(const std::string& frame, const std::vector<size_t>& cuts, WebSocketEvent::Type type,
                      const std::string& payload) {
  WebSocketFrameReader reader;
  WebSocketEvent event;
  int messages = 0;
  size_t pos = 0;
  for (size_t cut : cuts) {
    while (pos < cut) {
      const size_t consumed = reader.Feed(frame.data() + pos, cut - pos, event);
      ASSERT_GT(consumed, 0u);
      pos += consumed;
      if (event.m_Type == WebSocketEvent::TypeNone) continue;
      messages++;
      ASSERT_EQ(event.m_Type, type);
      ASSERT_TRUE(event.m_Payload == payload);
    }
  }
  EXPECT_EQ(messages, 1);
}

// Every length form, fed in two pieces split at each byte boundary and fed byte by byte (which
// splits it at all of them at once).
TEST(WebSocketFrameReader, LengthsSplitAtEveryBoundary) {
  const size_t sizes[] = {0, 125, 126, 65535, 65536};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string payload = Text(size);
    // Even sizes go as text and odd sizes as binary, so both message types appear across the
    // length forms.
    const bool text = size % 2 == 0;
    const std::string frame = ServerFrame(text ? 0x81 : 0x82, payload);
    const WebSocketEvent::Type type = text ? WebSocketEvent::TypeText : WebSocketEvent::TypeBinary;

    std::vector<size_t> everyByte;
    for (size_t cut = 1; cut <= frame.size(); cut++) everyByte.push_back(cut);
    ExpectOneMessage(frame, everyByte, type, payload);

    // Two pieces: every split of the header and the payload's ends, a stride through the middle
    // of the long payloads (each split copies the whole message).
    for (size_t split = 0; split <= frame.size(); split++) {
      // Frames up to 256 bytes are split at every offset. Longer ones are split near both ends and
      // every 1021st byte in between, which keeps the 65536-byte case affordable.
      const bool edge = frame.size() <= 256 || split <= 16 || frame.size() - split <= 16;
      if (!edge && split % 1021 != 0) continue;
      SCOPED_TRACE(split);
      ExpectOneMessage(frame, {split, frame.size()}, type, payload);
    }
  }
}

TEST(WebSocketFrameReader, NonMinimalLengthFormsAreRead) {
  // A 3-byte payload in the 16-bit form and a 2-byte payload in the 64-bit form must still be
  // read.
  auto events = FeedAll(ServerFrame(0x81, "abc", 16) + ServerFrame(0x82, "de", 64));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].m_Payload, "abc");
  EXPECT_EQ(events[1].m_Payload, "de");
}

TEST(WebSocketFrameReader, ClosePayloads) {
  struct Case {
    std::string m_Payload;
    WebSocketEvent::Type m_Type;
    bool m_HasCode;
    uint16_t m_Code;
    std::string m_Reason;
    WebSocketError m_Error;
  };
  const std::string longReason = Text(123);
  // A one-byte payload cannot hold a code. Codes 1005, 999 and 2000 are refused while 1000, 1011
  // and 4999 pass. A 123-byte reason fills the 125-byte control limit, and a cut-off UTF-8 reason
  // is an error.
  const Case cases[] = {
      {"", WebSocketEvent::TypeClose, false, 0, "", WsErrorNone},
      {"\x03", WebSocketEvent::TypeError, false, 0, "", WsErrorBadCloseLength},
      {ClosePayload(1000, ""), WebSocketEvent::TypeClose, true, 1000, "", WsErrorNone},
      {ClosePayload(1011, longReason), WebSocketEvent::TypeClose, true, 1011, longReason, WsErrorNone},
      {ClosePayload(4999, "app"), WebSocketEvent::TypeClose, true, 4999, "app", WsErrorNone},
      {ClosePayload(1005, ""), WebSocketEvent::TypeError, false, 0, "", WsErrorBadCloseCode},
      {ClosePayload(999, ""), WebSocketEvent::TypeError, false, 0, "", WsErrorBadCloseCode},
      {ClosePayload(2000, ""), WebSocketEvent::TypeError, false, 0, "", WsErrorBadCloseCode},
      {ClosePayload(1000, "\xC3"), WebSocketEvent::TypeError, false, 0, "", WsErrorInvalidUtf8},
  };
  for (const Case& c : cases) {
    // The text frame after the close must not be reported, so each case yields exactly one event.
    const auto events = FeedAll(CloseFrame(c.m_Payload) + ServerFrame(0x81, "after close"));
    ASSERT_EQ(events.size(), 1u) << c.m_Payload.size();
    EXPECT_EQ(events[0].m_Type, c.m_Type) << c.m_Payload.size();
    EXPECT_EQ(events[0].m_HasCloseCode, c.m_HasCode);
    EXPECT_EQ(events[0].m_CloseCode, c.m_Code);
    EXPECT_EQ(events[0].m_Error, c.m_Error);
    if (c.m_Type == WebSocketEvent::TypeClose) {
      EXPECT_EQ(events[0].m_Payload, c.m_Reason);
    }
  }
}

TEST(WebSocketFrameReader, PingPongAndFragmentsJoined) {
  // A ping may come between the fragments of a message; a multi-byte character may be split
  // across them.
  const std::string bytes = ServerFrame(0x01, "Hel\xC3") + ServerFrame(0x89, "are you there") +
                            ServerFrame(0x00, "\xA9") + ServerFrame(0x80, "lo") + ServerFrame(0x8A, "") +
                            ServerFrame(0x02, std::string("\x00\x01", 2)) + ServerFrame(0x80, "\x02");
  // The text opens with an unfinished frame (0x01), a ping interrupts it, and continuations 0x00
  // and 0x80 finish it; then come a pong and a two-fragment binary message. The ping is reported
  // first because the text completes only at its final fragment. Every split point must give the
  // same four events.
  for (size_t split = 0; split <= bytes.size(); split++) {
    WebSocketFrameReader reader;
    const auto events = FeedPieces(reader, {bytes.substr(0, split), bytes.substr(split)});
    ASSERT_EQ(events.size(), 4u) << split;
    EXPECT_EQ(events[0].m_Type, WebSocketEvent::TypePing);
    EXPECT_EQ(events[0].m_Payload, "are you there");
    EXPECT_EQ(events[1].m_Type, WebSocketEvent::TypeText);
    EXPECT_EQ(events[1].m_Payload, "Hel\xC3\xA9lo");
    EXPECT_EQ(events[2].m_Type, WebSocketEvent::TypePong);
    EXPECT_EQ(events[2].m_Payload, "");
    EXPECT_EQ(events[3].m_Type, WebSocketEvent::TypeBinary);
    EXPECT_EQ(events[3].m_Payload, std::string("\x00\x01\x02", 3));
  }
}

TEST(WebSocketFrameReader, ProtocolErrors) {
  const std::string over(1001, 'x');
  // 0xC1 and 0x91 set reserved bits, and second byte 0x81 sets the mask bit. A 64-bit length with
  // its top bit set is refused before the cap, while 2^63-1 reaches the cap check. 600 plus 401
  // fragment bytes exceed 1000.
  const struct {
    const char* m_Name;
    std::string m_Bytes;
    WebSocketError m_Error;
    uint16_t m_CloseCode;
  } cases[] = {
      {"rsv1", ServerFrame(0xC1, "a"), WsErrorReservedBits, 1002},
      {"rsv3", ServerFrame(0x91, "a"), WsErrorReservedBits, 1002},
      {"opcode 3", ServerFrame(0x83, "a"), WsErrorUnknownOpcode, 1002},
      {"opcode B", ServerFrame(0x8B, ""), WsErrorUnknownOpcode, 1002},
      {"masked", std::string("\x81\x81\x01\x02\x03\x04\x60", 7), WsErrorMaskedFrame, 1002},
      {"ping of 126", ServerFrame(0x89, Text(126)), WsErrorControlTooLong, 1002},
      {"close without FIN", ServerFrame(0x08, ""), WsErrorControlFragmented, 1002},
      {"lone continuation", ServerFrame(0x80, "a"), WsErrorUnexpectedContinuation, 1002},
      {"text inside fragments", ServerFrame(0x01, "a") + ServerFrame(0x81, "b"), WsErrorExpectedContinuation, 1002},
      {"length 2^63", std::string("\x82\x7F\x80\x00\x00\x00\x00\x00\x00\x00", 10), WsErrorLengthTopBit, 1002},
      {"length 2^64-1", std::string("\x82\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 10), WsErrorLengthTopBit, 1002},
      {"length 2^63-1", std::string("\x82\x7F\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 10), WsErrorMessageTooBig, 1009},
      {"over the cap", ServerFrame(0x82, over), WsErrorMessageTooBig, 1009},
      {"fragments over the cap", ServerFrame(0x02, Text(600)) + ServerFrame(0x80, Text(401)), WsErrorMessageTooBig,
       1009},
      {"bad UTF-8", ServerFrame(0x81, "\xED\xA0\x80"), WsErrorInvalidUtf8, 1007},
      {"overlong UTF-8", ServerFrame(0x81, "\xC0\xAF"), WsErrorInvalidUtf8, 1007},
  };
  for (const auto& c : cases) {
    // Whatever follows the fault is not read.
    const auto events = FeedAll(c.m_Bytes + ServerFrame(0x81, "next"), 1000);
    ASSERT_EQ(events.size(), 1u) << c.m_Name;
    EXPECT_EQ(events[0].m_Type, WebSocketEvent::TypeError) << c.m_Name;
    EXPECT_EQ(events[0].m_Error, c.m_Error) << c.m_Name;
    EXPECT_EQ(GetWebSocketErrorCloseCode(events[0].m_Error), c.m_CloseCode) << c.m_Name;
  }
  // Exactly at the cap is fine.
  const auto events = FeedAll(ServerFrame(0x02, Text(600)) + ServerFrame(0x80, Text(400)), 1000);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].m_Payload.size(), 1000u);
}

TEST(WebSocketFrameReader, OneEventPerCall) {
  const std::string bytes = ServerFrame(0x81, "one") + ServerFrame(0x81, "two") + ServerFrame(0x88, "");
  WebSocketFrameReader reader;
  WebSocketEvent event;
  size_t consumed = reader.Feed(bytes.data(), bytes.size(), event);
  // Two header bytes plus three payload bytes: Feed stops right after the first complete message.
  EXPECT_EQ(consumed, 5u);
  EXPECT_EQ(event.m_Payload, "one");
  consumed += reader.Feed(bytes.data() + consumed, bytes.size() - consumed, event);
  EXPECT_EQ(consumed, 10u);
  EXPECT_EQ(event.m_Payload, "two");
  consumed += reader.Feed(bytes.data() + consumed, bytes.size() - consumed, event);
  EXPECT_EQ(consumed, bytes.size());
  EXPECT_EQ(event.m_Type, WebSocketEvent::TypeClose);
  // The stream is over: later bytes are taken and yield nothing.
  EXPECT_EQ(reader.Feed("\x81\x01x", 3, event), 3u);
  EXPECT_EQ(event.m_Type, WebSocketEvent::TypeNone);
}

TEST(Utf8, Validation) {
  EXPECT_TRUE(IsValidUtf8("", 0));
  // Two-, three- and four-byte sequences.
  const char valid[] = "plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80";
  EXPECT_TRUE(IsValidUtf8(valid, sizeof(valid) - 1));
  EXPECT_FALSE(IsValidUtf8("\x80", 1));
  // A three-byte sequence missing its last byte.
  EXPECT_FALSE(IsValidUtf8("\xE2\x82", 2));
  EXPECT_FALSE(IsValidUtf8("\xF4\x90\x80\x80", 4));  // past U+10FFFF
  EXPECT_FALSE(IsValidUtf8("\xE0\x80\x80", 3));      // overlong
  // The byte 0xFF never occurs in UTF-8.
  EXPECT_FALSE(IsValidUtf8("\xFF", 1));
}

}  // namespace
