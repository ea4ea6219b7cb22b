/*
 * Fakes the connection's collaborators so that a WebSocketSession can be driven one step at a
 * time. FakeTransport buffers what the client writes and splits the HTTP upgrade request from the
 * frames that follow it. It also lets the test deliver service bytes or drops through the observer
 * it got in Open. FakeClock keeps timer deadlines and fires them from Advance, FakeCredentials
 * holds a token request until the test answers it, and RecordingHandler logs each callback as a
 * string. SessionRig wires these around one session, and free helpers encode service frames and
 * decode and unmask client frames.
 */
#include "SessionTestSupport.h"

#include <gtest/gtest.h>

#include <strings.h>

#include <algorithm>
#include <cstring>

namespace OxaVeskTest {

namespace {

// Scans CRLF-separated lines up to the first empty one and returns everything after the first
// colon of the line whose name matches case-insensitively, without trimming. For example,
// "Path:speech.config" yields "speech.config" and "Path: x" yields " x". The first match wins; no
// match gives an empty string.
std::string FindHeader(const std::string& block, const std::string& name) {
  size_t start = 0;
  while (start < block.size()) {
    size_t end = block.find("\r\n", start);
    if (end == std::string::npos) end = block.size();
    const std::string line = block.substr(start, end - start);
    // An empty line ends the header block, so body text after it is never searched.
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon != std::string::npos && strcasecmp(line.substr(0, colon).c_str(), name.c_str()) == 0)
      return line.substr(colon + 1);
    start = end + 2;
  }
  return "";
}

}  // namespace

int ClientFrame::CloseCode() const {
  // The code is two big-endian bytes, so payload 0x03 0xE8 gives 1000. A close with no payload, or
  // with a single byte, reports 0.
  if (m_Payload.size() < 2) return 0;
  return (static_cast<uint8_t>(m_Payload[0]) << 8) | static_cast<uint8_t>(m_Payload[1]);
}

std::string ClientFrame::CloseReason() const { return m_Payload.size() > 2 ? m_Payload.substr(2) : ""; }

std::string ClientFrame::AudioHeader() const {
  // A binary audio message starts with a two-byte big-endian header length followed by that many
  // header bytes; 0x00 0x1A means a 26-byte header. substr clamps the result if the payload is
  // shorter.
  if (!IsBinary() || m_Payload.size() < 2) return "";
  const size_t size = (static_cast<uint8_t>(m_Payload[0]) << 8) | static_cast<uint8_t>(m_Payload[1]);
  return m_Payload.substr(2, size);
}

std::string ClientFrame::Header(const std::string& name) const {
  // Text frames carry their headers at the start of the payload, while binary frames carry them
  // after the two-byte length prefix.
  return FindHeader(IsBinary() ? AudioHeader() : m_Payload, name);
}

bool ClientFrame::HasWavHeader() const {
  // A WAV header counts as present only when at least 44 bytes follow the text header and they
  // begin with RIFF.
  const size_t offset = 2 + AudioHeader().size();
  return m_Payload.size() >= offset + 44 && m_Payload.compare(offset, 4, "RIFF") == 0;
}

size_t ClientFrame::AudioBytes() const {
  // Audio is whatever remains after the length prefix, the header text and any 44-byte WAV header.
  // For example, a 702-byte payload with a 40-byte header and no WAV header holds 660 audio bytes.
  // The result is zero rather than a wrapped value when nothing remains.
  const size_t header = 2 + AudioHeader().size() + (HasWavHeader() ? 44 : 0);
  return m_Payload.size() > header ? m_Payload.size() - header : 0;
}

bool DecodeClientFrames(const std::string& bytes, std::vector<ClientFrame>& frames) {
  size_t offset = 0;
  while (offset < bytes.size()) {
    // Each frame needs its two fixed bytes. A truncated stream returns false, but the frames
    // already decoded stay in frames.
    if (bytes.size() - offset < 2) return false;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data()) + offset;
    ClientFrame frame;
    frame.m_Fin = (p[0] & 0x80) != 0;
    frame.m_Opcode = p[0] & 0x0F;
    frame.m_Masked = (p[1] & 0x80) != 0;
    uint64_t length = p[1] & 0x7F;
    size_t header = 2;
    if (length == 126) {
      if (bytes.size() - offset < 4) return false;
      // A length of 126 means a 16-bit length follows and 127 means a 64-bit one; both are
      // big-endian.
      length = (p[2] << 8) | p[3];
      header = 4;
    } else if (length == 127) {
      if (bytes.size() - offset < 10) return false;
      length = 0;
      for (int i = 0; i < 8; i++) length = (length << 8) | p[2 + i];
      header = 10;
    }
    // The mask key sits right after the length field, so its position is taken before header grows
    // by the four key bytes.
    const uint8_t* key = p + header;
    if (frame.m_Masked) header += 4;
    if (bytes.size() - offset < header + length) return false;
    frame.m_Payload.assign(bytes.data() + offset + header, length);
    if (frame.m_Masked) {
      // Client payloads are XOR-masked with the four key bytes repeating.
      for (size_t i = 0; i < length; i++) frame.m_Payload[i] = static_cast<char>(frame.m_Payload[i] ^ key[i % 4]);
    }
    frames.push_back(frame);
    offset += header + length;
  }
  return true;
}

std::string ServiceFrame(uint8_t opcode, const std::string& payload, bool fin) {
  std::string frame;
  frame += static_cast<char>((fin ? 0x80 : 0) | opcode);
  // Service frames are unmasked and use the shortest length form. Up to 125 bytes fit in the
  // second byte; 300 bytes become 126 followed by 0x01 0x2C; more than 65535 bytes take 127 and
  // eight length bytes.
  if (payload.size() < 126) {
    frame += static_cast<char>(payload.size());
  } else if (payload.size() <= 0xFFFF) {
    frame += static_cast<char>(126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xFF);
  } else {
    frame += static_cast<char>(127);
    for (int i = 7; i >= 0; i--) frame += static_cast<char>((static_cast<uint64_t>(payload.size()) >> (8 * i)) & 0xFF);
  }
  return frame + payload;
}

std::string ServiceMessage(const std::string& path, const std::string& requestId, const std::string& body) {
  // The headers end in an empty line before the body, which is the layout ClientFrame::Header and
  // FindHeader read back.
  return ServiceFrame(0x1, "X-RequestId:" + requestId +
                               "\r\nContent-Type:application/json; charset=utf-8\r\nPath:" + path + "\r\n\r\n" + body);
}

std::string PhraseMessage(const std::string& requestId, const std::string& status) {
  // The phrase body is fixed with a single result; only the recognition status varies.
  return ServiceMessage("speech.phrase", requestId,
                        "{\"RecognitionStatus\":\"" + status +
                            "\",\"Offset\":0,\"Duration\":100,\"NBest\":[{\"Confidence\":0.9,\"Lexical\":\"call "
                            "home\",\"ITN\":\"call home\",\"MaskedITN\":\"call home\",\"Display\":\"Call home.\"}]}");
}

std::string CloseFrame(int code, const std::string& reason) {
  std::string payload;
  // The close payload is the code in two big-endian bytes followed by the reason text.
  payload += static_cast<char>(code >> 8);
  payload += static_cast<char>(code & 0xFF);
  return ServiceFrame(0x8, payload + reason);
}

// ---------------------------------------------------------------------------------------------

bool FakeTransport::Open(const VESK::TransportTarget& target, Observer* observer) {
  // Every Open starts a fresh connection record: the written bytes, the upgrade request and the
  // taken-frame count are reset, while m_Opens counts the attempts.
  m_Opens++;
  m_Target = target;
  m_Written.clear();
  m_Request.clear();
  m_Taken = 0;
  // A failed open keeps no observer, so IsOpen is false and any later write is flagged as after
  // release.
  m_Observer = m_OpenResult ? observer : nullptr;
  return m_OpenResult;
}

bool FakeTransport::Write(const void* data, size_t size) {
  // With no observer, the write went to a closed or released transport, so it is recorded in the
  // flag and refused.
  if (!m_Observer) {
    m_WriteAfterRelease = true;
    return false;
  }
  m_Written.append(static_cast<const char*>(data), size);
  // The first CRLF CRLF in the written stream ends the upgrade request. It is split off once, so
  // m_Written holds only frame bytes for Frames to decode. A request written in several pieces is
  // split when its end arrives.
  if (m_Request.empty()) {
    const size_t end = m_Written.find("\r\n\r\n");
    if (end != std::string::npos) {
      m_Request = m_Written.substr(0, end + 4);
      m_Written.erase(0, end + 4);
    }
  }
  return true;
}

void FakeTransport::Release(bool flush) {
  // Clearing the observer turns later Connected, Deliver and Drop calls into no-ops and makes
  // later writes set m_WriteAfterRelease.
  m_Observer = nullptr;
  m_Releases++;
  m_LastReleaseFlushed = flush;
}

void FakeTransport::Connected() {
  if (m_Observer) m_Observer->OnTransportOpen();
}

void FakeTransport::AnswerUpgrade(int status, const std::string& extra) {
  // Any status other than 101 gets a body-less response with that code.
  if (status != 101) {
    Deliver("HTTP/1.1 " + std::to_string(status) + " Refused\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  // The request line is skipped before searching the headers, and the accept value is computed
  // from the key the client wrote, so a matching Sec-WebSocket-Accept goes back. extra arrives in
  // the same delivery as the response, so frames can follow the 101 directly.
  const std::string key = FindHeader(m_Request.substr(m_Request.find("\r\n") + 2), "Sec-WebSocket-Key");
  Deliver("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
          VESK::ComputeWebSocketAccept(key) + "\r\n\r\n" + extra);
}

void FakeTransport::Deliver(const std::string& bytes) {
  if (m_Observer) m_Observer->OnTransportData(bytes.data(), bytes.size());
}

void FakeTransport::Drop(VESK::TransportError error, int status) {
  if (m_Observer) m_Observer->OnTransportClosed(error, status);
}

// Decodes from scratch on each call and ignores the result, so a malformed tail is dropped and the
// frames before it are returned.
std::vector<ClientFrame> FakeTransport::Frames() const {
  std::vector<ClientFrame> frames;
  DecodeClientFrames(m_Written, frames);
  return frames;
}

std::vector<ClientFrame> FakeTransport::TakeFrames() {
  std::vector<ClientFrame> frames = Frames();
  // Returns only the frames past the count already handed out. min keeps the start inside the
  // vector when fewer frames decode than were taken.
  std::vector<ClientFrame> fresh(frames.begin() + static_cast<long>(std::min(m_Taken, frames.size())), frames.end());
  m_Taken = frames.size();
  return fresh;
}

// ---------------------------------------------------------------------------------------------

bool FakeClock::StartTimer(VESK::SessionTimer timer, uint32_t ms) {
  // Deadlines are kept in microseconds of fake time, and starting a timer that is already armed
  // replaces its deadline.
  m_Deadlines[timer] = m_Now + static_cast<apr_time_t>(ms) * 1000;
  return true;
}

void FakeClock::StopTimer(VESK::SessionTimer timer) { m_Deadlines.erase(timer); }

void FakeClock::Advance(uint32_t ms) {
  const apr_time_t target = m_Now + static_cast<apr_time_t>(ms) * 1000;
  // Repeatedly fires the earliest deadline that is not after the target; ties go to the lower
  // timer value because only a strictly earlier deadline replaces the pick. Now is set to the
  // deadline and the timer is erased before the callback, so the session sees the firing time and
  // may rearm it. A rearmed timer due before the target fires again in the same call. For example,
  // from 0 with timers at 300 ms and 100 ms, Advance(500) fires the 100 ms timer, then the 300 ms
  // one, and leaves now at 500.
  for (;;) {
    auto next = m_Deadlines.end();
    for (auto it = m_Deadlines.begin(); it != m_Deadlines.end(); ++it) {
      if (it->second <= target && (next == m_Deadlines.end() || it->second < next->second)) next = it;
    }
    if (next == m_Deadlines.end()) break;
    const VESK::SessionTimer timer = static_cast<VESK::SessionTimer>(next->first);
    m_Now = next->second;
    m_Deadlines.erase(next);
    if (m_pSession) m_pSession->OnTimer(timer);
  }
  m_Now = target;
}

// ---------------------------------------------------------------------------------------------

bool FakeCredentials::RetrieveToken(Handler* handler) {
  m_Requests++;
  // A refusal returns false and keeps no handler, so a later Answer does nothing.
  if (m_Refuse) return false;
  if (m_AnswerAtOnce) {
    // Answering inside the call lets a test see the handler called back before RetrieveToken
    // returns.
    handler->OnAccessToken(true, m_Token);
    return true;
  }
  m_pWaiting = handler;
  return true;
}

void FakeCredentials::RemoveHandler(Handler* handler) {
  if (m_pWaiting == handler) m_pWaiting = nullptr;
}

void FakeCredentials::Answer(bool success, const std::string& token) {
  Handler* handler = m_pWaiting;
  // The waiting slot is cleared before the callback, so the handler may request a new token from
  // inside it.
  m_pWaiting = nullptr;
  if (handler) handler->OnAccessToken(success, token);
}

// ---------------------------------------------------------------------------------------------

void RecordingHandler::OnConnect(bool success, const VESK::ConnectionStats& stats) {
  // Stats are kept for both outcomes. A failure also records the failure text and the status code,
  // in the form connect:fail:<text>:<status>.
  m_LastStats = stats;
  if (success)
    Record("connect:ok");
  else
    Record(std::string("connect:fail:") + VESK::GetConnectFailureText(stats.m_Failure) + ":" +
           std::to_string(stats.m_StatusCode));
}

void RecordingHandler::OnMessage(const VESK::WebSocketSrMessage& message) {
  std::string call = std::string("message:") +
                     VESK::GetMethodTypeStr(VESK::WebSocketSrMessage::ServiceOriginated, message.m_Method) + ":" +
                     message.m_RequestId;
  if (message.m_Body.empty()) call += ":empty";
  m_LastBody = message.m_Body;
  Record(call);
}

void RecordingHandler::Record(const std::string& call) {
  m_Calls.push_back(call);
  // When a clock is attached, each call also stamps the fake time, so tests can check when the
  // call happened.
  if (m_pClock) m_LastCallMs = m_pClock->ElapsedMs();
}

size_t RecordingHandler::Count(const std::string& call) const {
  size_t count = 0;
  for (const std::string& c : m_Calls)
    if (c == call) count++;
  return count;
}

std::vector<std::string> RecordingHandler::Take() {
  // Returns only the calls recorded after the last Take and moves the mark to the end.
  std::vector<std::string> calls(m_Calls.begin() + static_cast<long>(m_Taken), m_Calls.end());
  m_Taken = m_Calls.size();
  return calls;
}

// m_Session is declared last, so the fakes whose addresses it receives are constructed before it.
// The clock is then pointed back at the session so that Advance can deliver timers.
SessionRig::SessionRig() : m_Session(&m_Handler, &m_Transport, &m_Clock, &m_Credentials) {
  m_Clock.SetSession(&m_Session);
  m_Handler.m_pClock = &m_Clock;
}

std::vector<ClientFrame> SessionRig::Open(const VESK::ConnectionParams& params) {
  // This is the fixed order of a successful connect: the session opens the transport, the network
  // reports the connection, then the service accepts the upgrade. The frames written along the way
  // are returned and marked taken.
  m_Session.ProcessConnect(params);
  m_Transport.Connected();
  m_Transport.AnswerUpgrade();
  EXPECT_EQ(VESK::WebSocketSession::PhaseOpen, m_Session.GetPhase());
  EXPECT_EQ(std::vector<std::string>{"connect:ok"}, m_Handler.Take());
  return m_Transport.TakeFrames();
}

void SessionRig::Send(const std::string& requestId, uint8_t mark) {
  VESK::AudioChunk chunk;
  chunk.m_RequestId = requestId;
  // Each chunk is filled with mark, so tests can tell the chunks apart in the written frames.
  chunk.m_Data = Audio(mark);
  m_Session.ProcessAudioChunk(chunk);
}

VESK::ConnectionParams TestParams(const std::string& language) {
  VESK::ConnectionParams params;
  params.m_Name = "chan-1";
  params.m_ConnectionId = "0123456789abcdef0123456789abcdef";
  params.m_Uri = "http://127.0.0.1:4711/speech/recognition/interactive/cognitiveservices/v1";
  params.m_Language = language;
  params.m_SamplingRate = 16000;
  params.m_SpeechPhraseTimeout = 5000;
  params.m_TurnEndTimeout = 5000;
  params.m_WsCloseTimeout = 1000;
  return params;
}

// 640 bytes are 320 16-bit samples, which at 16 kHz make 20 ms.
std::vector<uint8_t> Audio(uint8_t mark, size_t bytes) { return std::vector<uint8_t>(bytes, mark); }

}  // namespace OxaVeskTest
