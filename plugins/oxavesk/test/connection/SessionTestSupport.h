// Fakes around the connection's state machine: a transport that keeps what the client writes and
// lets the test play the service, a clock whose time only moves when the test says so, an
// access-token source the test answers, and a handler that records every call.
#ifndef OXA_VESK_SESSION_TEST_SUPPORT_H
#define OXA_VESK_SESSION_TEST_SUPPORT_H

#include "OxaVeskSession.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace OxaVeskTest {

// One frame the client wrote, unmasked.
struct ClientFrame {
  uint8_t m_Opcode = 0;
  bool m_Fin = true;
  bool m_Masked = false;
  std::string m_Payload;

  bool IsText() const { return m_Opcode == 0x1; }
  bool IsBinary() const { return m_Opcode == 0x2; }
  bool IsClose() const { return m_Opcode == 0x8; }
  bool IsPong() const { return m_Opcode == 0xA; }
  // Close frames: the status code (0 without one) and the reason.
  int CloseCode() const;
  std::string CloseReason() const;
  // Text messages: a header's value (empty when absent); binary audio messages: the header text.
  std::string Header(const std::string& name) const;
  std::string AudioHeader() const;
  bool HasWavHeader() const;
  size_t AudioBytes() const;
  bool IsEndOfStream() const { return IsBinary() && AudioBytes() == 0 && !HasWavHeader(); }
};

// Splits what a client wrote after its upgrade request into frames; false on a malformed stream.
bool DecodeClientFrames(const std::string& bytes, std::vector<ClientFrame>& frames);

// A frame as the service writes it (unmasked).
std::string ServiceFrame(uint8_t opcode, const std::string& payload, bool fin = true);
// A service text message in a frame.
std::string ServiceMessage(const std::string& path, const std::string& requestId, const std::string& body = "{}");
std::string PhraseMessage(const std::string& requestId, const std::string& status = "Success");
std::string CloseFrame(int code, const std::string& reason);

class FakeTransport : public VESK::SessionTransport {
 public:
  bool Open(const VESK::TransportTarget& target, Observer* observer) override;
  bool Write(const void* data, size_t size) override;
  void Release(bool flush) override;

  // The test as the network and the service.
  void Connected();
  // Answers the upgrade request written so far: 101 with the right accept value, or another status.
  void AnswerUpgrade(int status = 101, const std::string& extra = "");
  void Deliver(const std::string& bytes);
  void Drop(VESK::TransportError error = VESK::TransportErrorClosed, int status = 0);

  bool IsOpen() const { return m_Observer != nullptr; }
  // The upgrade request of the current connection and the frames written after it.
  const std::string& UpgradeRequest() const { return m_Request; }
  std::vector<ClientFrame> Frames() const;
  // Frames of this connection not yet taken by an earlier call.
  std::vector<ClientFrame> TakeFrames();

  bool m_OpenResult = true;
  int m_Opens = 0;
  int m_Releases = 0;
  bool m_LastReleaseFlushed = false;
  VESK::TransportTarget m_Target;
  bool m_WriteAfterRelease = false;  // a write reached a released transport

 private:
  Observer* m_Observer = nullptr;
  std::string m_Written;
  std::string m_Request;
  size_t m_Taken = 0;
};

class FakeClock : public VESK::SessionClock {
 public:
  apr_time_t Now() override { return m_Now; }
  bool StartTimer(VESK::SessionTimer timer, uint32_t ms) override;
  void StopTimer(VESK::SessionTimer timer) override;

  void SetSession(VESK::WebSocketSession* session) { m_pSession = session; }
  // Moves time on by ms, firing every timer due on the way in order.
  void Advance(uint32_t ms);
  bool IsArmed(VESK::SessionTimer timer) const { return m_Deadlines.count(timer) != 0; }
  bool AnyArmed() const { return !m_Deadlines.empty(); }
  // Milliseconds since the clock started.
  uint64_t ElapsedMs() const { return static_cast<uint64_t>((m_Now - kStart) / 1000); }

 private:
  static const apr_time_t kStart = 1700000000LL * 1000000;
  apr_time_t m_Now = kStart;
  std::map<int, apr_time_t> m_Deadlines;
  VESK::WebSocketSession* m_pSession = nullptr;
};

class FakeCredentials : public VESK::SessionCredentials {
 public:
  bool UsesToken() const override { return m_UsesToken; }
  const std::string& GetSubscriptionKey() const override { return m_Key; }
  bool RetrieveToken(Handler* handler) override;
  void RemoveHandler(Handler* handler) override;
  // Answers the waiting handler.
  void Answer(bool success, const std::string& token);

  bool m_UsesToken = false;
  std::string m_Key = "key-0123";
  bool m_Refuse = false;
  bool m_AnswerAtOnce = false;  // answer from inside RetrieveToken
  std::string m_Token = "token-abc";
  Handler* m_pWaiting = nullptr;
  int m_Requests = 0;
};

class RecordingHandler : public VESK::ConnectionHandler {
 public:
  void OnConnect(bool success, const VESK::ConnectionStats& stats) override;
  void OnClose() override { Record("close"); }
  void OnMessage(const VESK::WebSocketSrMessage& message) override;
  void OnCancel() override { Record("cancel"); }
  void Record(const std::string& call);

  size_t Count(const std::string& call) const;
  // Calls recorded since the last Take.
  std::vector<std::string> Take();

  // "connect:ok", "connect:fail:<failure>:<status>", "close", "cancel",
  // "message:<path>:<request id>" (":empty" appended for a body-less phrase)
  std::vector<std::string> m_Calls;
  VESK::ConnectionStats m_LastStats;
  std::string m_LastBody;  // of the last message
  // Fake time of the last call, when a clock is given.
  const FakeClock* m_pClock = nullptr;
  uint64_t m_LastCallMs = 0;
  size_t m_Taken = 0;
};

// A session on its own fakes.
struct SessionRig {
  SessionRig();

  // Connects and upgrades; returns the frames that wrote (speech.config). What it reported
  // (connect:ok) is taken.
  std::vector<ClientFrame> Open(const VESK::ConnectionParams& params);
  // 20 ms of audio marked with mark.
  void Send(const std::string& requestId, uint8_t mark);

  RecordingHandler m_Handler;
  FakeTransport m_Transport;
  FakeClock m_Clock;
  FakeCredentials m_Credentials;
  VESK::WebSocketSession m_Session;
};

// The connection parameters of a test.
VESK::ConnectionParams TestParams(const std::string& language = "en-US");

// 20 ms of 16 kHz audio marked with a byte.
std::vector<uint8_t> Audio(uint8_t mark, size_t bytes = 640);

}  // namespace OxaVeskTest

#endif  // OXA_VESK_SESSION_TEST_SUPPORT_H
