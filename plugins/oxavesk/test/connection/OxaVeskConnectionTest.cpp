// WebSocketConnection on a real client loop against the Azure speech emulator: a recognition
// with the upgrade and every message checked as the service recorded it, closes and cancels
// against a service that answers, ignores or never ends the turn, a failed connect followed by a
// good one, a lost connection replayed, a change of language, the proxy tunnel and TLS.
#include "AzureEmulator.h"
#include "AzureTestServer.h"
#include "AzureTestSupport.h"
#include "SessionTestSupport.h"

#include "OxaVeskConnection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

using OxaAzureTest::RunOnLoop;
using OxaVeskTest::AzureEmulator;
using VESK::AuthProfile;
using VESK::ConnectionParams;
using VESK::WebSocketClient;
using VESK::WebSocketConnection;
using VESK::WebSocketSession;

namespace {

// The tests recognise these request ids by their first letter alone ("a" and "b" in the handler's
// call strings), so they must differ in that letter.
const std::string kA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa1";
const std::string kB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb2";

// Records the connection's calls (made on the loop thread) for the test thread.
class WaitingHandler : public WebSocketConnection::Handler {
 public:
  // Success is recorded as "connect:ok". A failure is recorded as "connect:fail:<failure
  // text>:<status code>", for example "connect:fail:proxy refused:407" or "connect:fail:timeout:0"
  // when no status was received.
  void OnConnect(bool success, const WebSocketConnection::ConnectionStats& stats) override {
    Add(success ? std::string("connect:ok")
                : std::string("connect:fail:") + VESK::GetConnectFailureText(stats.m_Failure) + ":" +
                      std::to_string(stats.m_StatusCode));
  }
  void OnClose() override { Add("close"); }
  void OnCancel() override { Add("cancel"); }
  // Builds "message:<method>:<first letter of the request id>", for example
  // "message:speech.hypothesis:a". Only speech.phrase messages get a further field: the parsed
  // recognition status ("...:a:Success"), or ":empty" when the body does not parse into an event.
  void OnMessage(const VESK::WebSocketSrMessage& message) override {
    std::string call = std::string("message:") +
                       VESK::GetMethodTypeStr(VESK::WebSocketSrMessage::ServiceOriginated, message.m_Method) + ":" +
                       message.m_RequestId.substr(0, 1);
    VESK::SpeechServiceEvent event;
    if (message.m_Method == VESK::WebSocketSrMessage::ServiceMethodSpeechPhrase)
      call += VESK::ParseSpeechServiceEvent(message, event) ? ":" + event.m_RecognitionStatusText : ":empty";
    Add(call);
  }

  // Waits (bounded) until call has been made count times.
  bool WaitFor(const std::string& call, size_t count = 1) {
    std::unique_lock<std::mutex> lock(m_Mutex);
    return m_Cond.wait_for(lock, std::chrono::seconds(20), [&]() { return CountLocked(call) >= count; });
  }
  size_t Count(const std::string& call) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return CountLocked(call);
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Calls;
  }

 private:
  // Runs on the loop thread. It appends and notifies while holding the lock, so a waiter cannot
  // miss a call between its check and its sleep.
  void Add(const std::string& call) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Calls.push_back(call);
    m_Cond.notify_all();
  }
  // Callers must hold m_Mutex. Strings are compared whole, so "message:speech.phrase:a" does not
  // count "message:speech.phrase:a:Success".
  size_t CountLocked(const std::string& call) const {
    size_t count = 0;
    for (const std::string& c : m_Calls)
      if (c == call) count++;
    return count;
  }

  std::mutex m_Mutex;
  std::condition_variable m_Cond;
  std::vector<std::string> m_Calls;  // guarded by m_Mutex
};

// A missing member, a non-object or a non-string gives "", so a comparison fails as an ordinary
// mismatch instead of indexing a member that is not there.
std::string Str(const rapidjson::Value& object, const char* name) {
  return object.IsObject() && object.HasMember(name) && object[name].IsString() ? object[name].GetString() : "";
}

// Same guard as Str, with -1 as the value for absent or non-integer members; a code or byte count
// of -1 then fails its EXPECT.
int64_t Int(const rapidjson::Value& object, const char* name) {
  return object.IsObject() && object.HasMember(name) && object[name].IsInt64() ? object[name].GetInt64() : -1;
}

// The connection, its loop and its token profile against one emulator.
class ConnectionTest : public OxaAzureTest::LoggingTest {
 protected:
  // The order matters: the connection was given raw pointers to the client and the profile, so it
  // is closed and destroyed first. Then the client loop is shut down, and only after that are the
  // objects it served released.
  void TearDown() override {
    CloseConnection();
    if (m_pClient) m_pClient->Shutdown(true);
    m_pClient.reset();
    m_pProfile.reset();
  }

  bool StartEmulator(const std::string& script, const std::vector<std::string>& args = {}) {
    return m_Emulator.Start(script, args);
  }

  // keyFile: the token service's key file; the emulator's own (plain) by default.
  void StartClient(const VESK::TlsSettings& tls = VESK::TlsSettings(), std::string keyFile = "") {
    // Create and then Start must both succeed before the profile and the connection are bound to
    // this client. The connection takes the handler, client and profile without owning them.
    m_pClient.reset(new WebSocketClient("WSL", tls, false));
    ASSERT_TRUE(m_pClient->Create());
    ASSERT_TRUE(m_pClient->Start());
    m_pProfile.reset(new AuthProfile("key.json", VESK::SERVICE_RECOGNIZER, m_pClient.get()));
    // With no key file given, the emulator writes one itself, so tokens come from the same
    // emulator as speech.
    if (keyFile.empty()) keyFile = m_Emulator.WriteKeyFile();
    ASSERT_TRUE(m_pProfile->Load(keyFile, AuthProfile::Settings()));
    m_pConnection.reset(new WebSocketConnection(&m_Handler, m_pClient.get(), m_pProfile.get(), nullptr));
  }

  // Points the test parameters at the emulator's interactive recognition path, over TLS when tls
  // is set, and overrides the connect timeout with 5000.
  ConnectionParams Params(const std::string& language = "en-US", bool tls = false) {
    ConnectionParams params = OxaVeskTest::TestParams(language);
    params.m_Uri = m_Emulator.Address("/speech/recognition/interactive/cognitiveservices/v1", tls);
    params.m_ConnectTimeout = 5000;
    return params;
  }

  // 20 ms of 16 kHz audio, every byte the mark; oneAtATime waits for the loop after each chunk.
  void Send(const std::string& rid, int chunks, uint8_t firstMark = 1, bool oneAtATime = false) {
    for (int i = 0; i < chunks; i++) {
      const std::vector<uint8_t> audio(640, static_cast<uint8_t>(firstMark + i));
      ASSERT_TRUE(m_pConnection->PostAudioData(rid, audio.data(), audio.size()));
      // Running an empty task on the loop returns only after the loop has handled this post, so
      // the next post cannot be handled together with it.
      if (oneAtATime) {
        ASSERT_TRUE(RunOnLoop(*m_pClient, []() {}));
      }
    }
  }

  void ReplayTheRing(bool oneAtATime);

  // Audio without speech and its end: the service ends the turn with InitialSilenceTimeout.
  void RecognizeSilence(const std::string& rid, int chunks) {
    // Silence never produces speech, so the phrase status has to be InitialSilenceTimeout. Waiting
    // for it keyed by the id's first letter shows the turn was completed.
    Send(rid, chunks);
    ASSERT_TRUE(m_pConnection->PostEos(rid));
    ASSERT_TRUE(m_Handler.WaitFor("message:speech.phrase:" + rid.substr(0, 1) + ":InitialSilenceTimeout"));
  }

  // The close callback is waited for only when Close() accepted the request. WaitFor counts every
  // "close" recorded so far, so a close recorded earlier in the test already satisfies it.
  void CloseConnection() {
    if (!m_pConnection) return;
    if (m_pConnection->Close()) {
      EXPECT_TRUE(m_Handler.WaitFor("close"));
    }
    m_pConnection.reset();
  }

  // The session is read on the loop thread through RunOnLoop. If that call fails, the EXPECT
  // reports it and PhaseIdle is returned.
  WebSocketSession::Phase Phase() {
    WebSocketSession::Phase phase = WebSocketSession::PhaseIdle;
    EXPECT_TRUE(RunOnLoop(*m_pClient, [&]() { phase = m_pConnection->GetSession().GetPhase(); }));
    return phase;
  }

  AzureEmulator m_Emulator;
  WaitingHandler m_Handler;
  std::unique_ptr<WebSocketClient> m_pClient;
  std::unique_ptr<AuthProfile> m_pProfile;
  std::unique_ptr<WebSocketConnection> m_pConnection;
};

typedef std::vector<std::string> Texts;

}  // namespace

TEST_F(ConnectionTest, RecognitionAsTheServiceRecordsIt) {
  // One scripted connection with one turn. Start detected, then a hypothesis split into 3
  // fragments with pings between them, then a further ping. On the client's end of stream the
  // service sends end detected and a final "call home" phrase.
  ASSERT_TRUE(StartEmulator(R"({"speech": {"connections": [{"turns": [{"steps": [
      {"start_detected": true},
      {"hypothesis": "call", "fragments": 3, "ping_between": true},
      {"ping": "hb"},
      {"on": "end_of_stream", "end_detected": true},
      {"on": "end_of_stream", "phrase": {"status": "Success", "text": "call home", "confidence": 0.91}}]}]}]}})"));
  StartClient();
  ConnectionParams params = Params();
  // With a graceful close the service receives our close frame, whose code and reason are checked
  // at the end.
  params.m_GracefulWsClose = true;
  ASSERT_TRUE(m_pConnection->Connect(params));
  Send(kA, 10);
  ASSERT_TRUE(m_pConnection->PostEos(kA));
  ASSERT_TRUE(m_Handler.WaitFor("message:speech.phrase:a:Success"));
  CloseConnection();
  // Only one hypothesis call appears for three fragments, and the pings produce no handler calls
  // at all.
  EXPECT_EQ(Texts({"connect:ok", "message:speech.startDetected:a", "message:speech.hypothesis:a",
                   "message:speech.endDetected:a", "message:speech.phrase:a:Success", "close"}),
            m_Handler.Calls());
  m_Emulator.Stop();

  // Records are read only after the emulator has stopped.
  const auto records = m_Emulator.Records("speech");
  ASSERT_EQ(1u, records.size());
  const rapidjson::Document& record = *records[0];
  EXPECT_EQ(0u, record["problems"].Size());
  const rapidjson::Value& upgrade = record["upgrade"];
  const std::string port = std::to_string(m_Emulator.Port());
  // The request line carries the absolute URI with format=detailed and the language appended as
  // query parameters.
  EXPECT_EQ("GET http://127.0.0.1:" + port +
                "/speech/recognition/interactive/cognitiveservices/v1?format=detailed&language=en-US HTTP/1.1",
            Str(upgrade, "request_line"));
  std::vector<std::string> lines;
  for (const auto& line : upgrade["header_lines"].GetArray()) lines.push_back(line.GetString());
  // The header order is fixed. The WebSocket key and the bearer token change per run, so only
  // their prefixes are compared.
  ASSERT_EQ(7u, lines.size());
  EXPECT_EQ("Host:127.0.0.1:" + port, lines[0]);
  EXPECT_EQ("Upgrade:websocket", lines[1]);
  EXPECT_EQ("Connection:upgrade", lines[2]);
  EXPECT_EQ(0u, lines[3].find("Sec-WebSocket-Key:"));
  EXPECT_EQ("Sec-WebSocket-Version:13", lines[4]);
  EXPECT_EQ(0u, lines[5].find("Authorization:Bearer "));
  EXPECT_EQ("X-ConnectionId:0123456789abcdef0123456789abcdef", lines[6]);
  EXPECT_EQ("en-US", Str(record, "language"));
  const rapidjson::Value& turns = record["turns"];
  ASSERT_EQ(1u, turns.Size());
  EXPECT_EQ(kA, Str(turns[0], "request_id"));
  // 10 chunks × 640 bytes = 6400.
  EXPECT_EQ(6400, Int(turns[0], "audio_bytes"));
  EXPECT_TRUE(turns[0]["end_of_stream"].GetBool());
  EXPECT_TRUE(turns[0]["telemetry"].IsObject());
  // The pings between the fragments and after them were answered.
  int pongs = 0;
  for (const auto& message : record["messages"].GetArray())
    if (Str(message, "dir") == "in" && Str(message, "type") == "pong") pongs++;
  EXPECT_GE(pongs, 2);
  EXPECT_EQ(1000, Int(record["close"]["client"], "code"));
  EXPECT_EQ("normal clearing", Str(record["close"]["client"], "reason"));
}

TEST_F(ConnectionTest, FailedConnectWithQueuedAudioLeavesNothingForTheNextRecognition) {
  // The first connection stalls at the upgrade and never answers it. The second script entry is an
  // ordinary connection.
  ASSERT_TRUE(StartEmulator(R"({"speech": {"connections": [{"upgrade": {"stall": true}}, {}]}})"));
  StartClient();
  ConnectionParams params = Params();
  // The connect timeout is shortened so the stalled upgrade fails quickly.
  params.m_ConnectTimeout = 1500;
  ASSERT_TRUE(m_pConnection->Connect(params));
  Send(kA, 5);
  ASSERT_TRUE(m_pConnection->PostEos(kA));
  size_t pending = 0;
  ASSERT_TRUE(RunOnLoop(*m_pClient, [&]() { pending = m_pConnection->GetSession().GetPendingCount(); }));
  // 5 audio chunks plus the end of stream = 6 items queued behind the unfinished connect.
  EXPECT_EQ(6u, pending);
  ASSERT_TRUE(m_Handler.WaitFor("connect:fail:timeout:0"));

  // The second Connect uses the default parameters, including the 5000 connect timeout.
  ASSERT_TRUE(m_pConnection->Connect(Params()));
  ASSERT_TRUE(m_Handler.WaitFor("connect:ok"));
  RecognizeSilence(kB, 3);
  CloseConnection();
  m_Emulator.Stop();

  const auto records = m_Emulator.Records("speech");
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ("upgrade-stalled", Str(*records[0], "ended_by"));
  const rapidjson::Value& turns = (*records[1])["turns"];
  ASSERT_EQ(1u, turns.Size());
  EXPECT_EQ(kB, Str(turns[0], "request_id"));
  // Only kB's 3 chunks reach the service: kA's queued audio and end of stream were dropped with
  // the failed connect.
  EXPECT_EQ(3 * 640, Int(turns[0], "audio_bytes"));
  EXPECT_EQ(0u, (*records[1])["problems"].Size());
}

void ConnectionTest::ReplayTheRing(bool oneAtATime) {
  // The first connection drops after 100 ms of audio, which is the 5 chunks of 20 ms sent below.
  // The second connection is ordinary.
  ASSERT_TRUE(StartEmulator(R"({"speech": {"connections": [
      {"turns": [{"steps": [{"after_audio_ms": 100, "drop": true}]}]}, {}]}})"));
  StartClient();
  ConnectionParams params = Params();
  params.m_AutoReconnect = true;
  // The ring keeps at most the 4 newest chunks, so chunk 1 of the 5 sent before the loss cannot be
  // replayed.
  params.m_MaxAudioDataChunks = 4;
  ASSERT_TRUE(m_pConnection->Connect(params));
  ASSERT_TRUE(m_Handler.WaitFor("connect:ok"));
  Send(kA, 5, 1, oneAtATime);
  // The log line confirms that the loss happened inside kA's turn before more audio is posted.
  ASSERT_TRUE(Log().WaitFor("WS connection lost in turn [" + kA + "]"));
  Send(kA, 3, 6, oneAtATime);  // the first of them reconnects
  ASSERT_TRUE(m_pConnection->PostEos(kA));
  // A second "connect:ok" is the reconnect that the first post after the loss triggered.
  ASSERT_TRUE(m_Handler.WaitFor("connect:ok", 2));
  ASSERT_TRUE(m_Handler.WaitFor("message:speech.phrase:a:InitialSilenceTimeout"));
  CloseConnection();
  m_Emulator.Stop();

  const auto records = m_Emulator.Records("speech");
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ("service-drop", Str(*records[0], "ended_by"));
  const rapidjson::Value& replayed = (*records[1])["turns"];
  ASSERT_EQ(1u, replayed.Size());
  EXPECT_EQ(kA, Str(replayed[0], "request_id"));
  // The four newest chunks sent before the loss (2 to 5), then 6 to 8, the WAV header first.
  EXPECT_EQ(7 * 640, Int(replayed[0], "audio_bytes"));
  EXPECT_TRUE(replayed[0]["wav"].IsObject());
  EXPECT_TRUE(replayed[0]["end_of_stream"].GetBool());
  EXPECT_EQ(0u, (*records[1])["problems"].Size());
  const std::string raw = m_Emulator.RawAudio(*records[1]);
  ASSERT_EQ(7u * 640, raw.size());
  // With every byte of a chunk equal to its mark, this reads marks 2 to 8 at each 640-byte
  // boundary, in order.
  for (int i = 0; i < 7; i++) EXPECT_EQ(2 + i, static_cast<uint8_t>(raw[i * 640])) << i;
}

TEST_F(ConnectionTest, LostConnectionReconnectsAndReplaysTheRing) { ReplayTheRing(false); }

// Each chunk processed before the next is posted: every post reuses the buffers of the one
// before, while the ring keeps the contents it took.
TEST_F(ConnectionTest, ChunksPostedOneAtATimeReplayIntact) { ReplayTheRing(true); }

TEST_F(ConnectionTest, SecondConnectWithAnotherLanguageReachesTheServiceWithIt) {
  // An empty script: every connection behaves in the emulator's default way.
  ASSERT_TRUE(StartEmulator(""));
  StartClient();
  ASSERT_TRUE(m_pConnection->Connect(Params("en-US")));
  ASSERT_TRUE(m_Handler.WaitFor("connect:ok"));
  // Identical parameters give a second connect:ok without a new connection, as the two records
  // below show.
  ASSERT_TRUE(m_pConnection->Connect(Params("en-US")));  // reused
  ASSERT_TRUE(m_Handler.WaitFor("connect:ok", 2));
  ASSERT_TRUE(m_pConnection->Connect(Params("de-DE")));
  ASSERT_TRUE(m_Handler.WaitFor("connect:ok", 3));
  RecognizeSilence(kA, 3);
  CloseConnection();
  m_Emulator.Stop();

  const auto records = m_Emulator.Records("speech");
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ("en-US", Str(*records[0], "language"));
  // The reused en-US connection carried no turn; the recognition went over the de-DE one.
  EXPECT_EQ(0u, (*records[0])["turns"].Size());
  EXPECT_EQ("de-DE", Str(*records[1], "language"));
  EXPECT_EQ(1u, (*records[1])["turns"].Size());
}

TEST_F(ConnectionTest, ProxyTunnelCarriesTheConnectionAndARefusalIsReportedAsSuch) {
  ASSERT_TRUE(StartEmulator(""));
  AzureEmulator proxy;
  ASSERT_TRUE(proxy.Start("", {"--proxy"}));
  AzureEmulator refusing;
  // This proxy answers CONNECT with status 407, which must reach the handler as the failure text
  // plus that status.
  ASSERT_TRUE(refusing.Start("", {"--proxy", "--proxy-status", "407"}));
  StartClient();

  ConnectionParams params = Params();
  params.m_ProxyUri = "http://127.0.0.1:" + std::to_string(refusing.Port());
  ASSERT_TRUE(m_pConnection->Connect(params));
  ASSERT_TRUE(m_Handler.WaitFor("connect:fail:proxy refused:407"));
  EXPECT_TRUE(Log().Contains("Proxy refused tunnel [407]"));

  // The same connection object then connects successfully through the working proxy.
  params.m_ProxyUri = "http://127.0.0.1:" + std::to_string(proxy.Port());
  ASSERT_TRUE(m_pConnection->Connect(params));
  ASSERT_TRUE(m_Handler.WaitFor("connect:ok"));
  RecognizeSilence(kA, 2);
  CloseConnection();
  m_Emulator.Stop();
  proxy.Stop();

  const auto tunnels = proxy.Records("proxy");
  ASSERT_EQ(1u, tunnels.size());
  // Exactly one tunnel was made, and its target is the speech emulator's host and port.
  EXPECT_EQ("127.0.0.1:" + std::to_string(m_Emulator.Port()), Str(*tunnels[0], "target"));
  const auto records = m_Emulator.Records("speech");
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(1u, (*records[0])["turns"].Size());
}

// The service closes mid-turn after a message of another request id: the turn ends with an empty
// phrase, the close is answered with its code, and the next Connect opens a new connection.
TEST_F(ConnectionTest, ServiceCloseMidTurnEndsTheTurn) {
  ASSERT_TRUE(StartEmulator(R"({"speech": {"connections": [{"turns": [{"steps": [
      {"hypothesis": "x", "request_id": "foreign"},
      {"after_audio_ms": 60, "close": {"code": 1011, "reason": "server error"}}]}]}]}})"));
  StartClient();
  ASSERT_TRUE(m_pConnection->Connect(Params()));
  ASSERT_TRUE(m_Handler.WaitFor("connect:ok"));
  Send(kA, 4);
  ASSERT_TRUE(m_Handler.WaitFor("message:speech.phrase:a:empty"));
  // Nothing but the connect and the empty phrase: the foreign hypothesis was dropped and the close
  // itself is not a handler call.
  EXPECT_EQ(Texts({"connect:ok", "message:speech.phrase:a:empty"}), m_Handler.Calls());
  ASSERT_TRUE(m_pConnection->Connect(Params()));
  ASSERT_TRUE(m_Handler.WaitFor("connect:ok", 2));
  CloseConnection();
  m_Emulator.Stop();

  const auto records = m_Emulator.Records("speech");
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ("service-close:script", Str(*records[0], "ended_by"));
  // The client answered the service's close with the same code and reason.
  const rapidjson::Value& reply = (*records[0])["close"]["client_reply"];
  EXPECT_EQ(1011, Int(reply, "code"));
  EXPECT_EQ("server error", Str(reply, "reason"));
}

// The service's connection-time limit ends an idle connection; the next recognition reconnects.
TEST_F(ConnectionTest, ConnectionTimeLimitIsFollowedByANewConnection) {
  // The first connection ends itself 200 ms after it opens; the second is ordinary.
  ASSERT_TRUE(StartEmulator(R"({"speech": {"connections": [{"max_connection_ms": 200}, {}]}})"));
  StartClient();
  ASSERT_TRUE(m_pConnection->Connect(Params()));
  ASSERT_TRUE(m_Handler.WaitFor("connect:ok"));
  // Waiting for both the emulator's record and our log line means the close has been fully handled
  // on both sides before reconnecting.
  ASSERT_TRUE(m_Emulator.WaitForRecords("speech", 1));
  ASSERT_TRUE(Log().WaitFor("Received WS close"));
  ASSERT_TRUE(m_pConnection->Connect(Params()));
  ASSERT_TRUE(m_Handler.WaitFor("connect:ok", 2));
  RecognizeSilence(kA, 2);
  CloseConnection();
  m_Emulator.Stop();

  const auto records = m_Emulator.Records("speech");
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ("service-close:connection-limit", Str(*records[0], "ended_by"));
  EXPECT_EQ(1000, Int((*records[0])["close"]["client_reply"], "code"));
  EXPECT_EQ(1u, (*records[1])["turns"].Size());
}

// Tokens come from a plain emulator, the speech service is a TLS one.
TEST_F(ConnectionTest, TlsServiceIsVerified) {
  OxaAzureTest::TestCertificates certs;
  ASSERT_TRUE(certs.IsReady());
  AzureEmulator tokens;
  ASSERT_TRUE(tokens.Start(""));
  ASSERT_TRUE(StartEmulator("", {"--tls-cert", certs.ServerCert(), "--tls-key", certs.ServerKey()}));
  // Each pass builds its own client, profile, handler and connection with a different CA file. The
  // trusted pass verifies the emulator's certificate. The other pass uses a self-signed
  // certificate that did not issue it, so verification fails.
  for (const bool trusted : {true, false}) {
    SCOPED_TRACE(trusted);
    VESK::TlsSettings tls;
    tls.m_CaFile = trusted ? certs.CaFile() : certs.SelfSignedCert();
    WaitingHandler handler;
    WebSocketClient client("WSL", tls, false);
    ASSERT_TRUE(client.Create());
    ASSERT_TRUE(client.Start());
    AuthProfile profile("key.json", VESK::SERVICE_RECOGNIZER, &client);
    ASSERT_TRUE(profile.Load(tokens.WriteKeyFile(), AuthProfile::Settings()));
    std::unique_ptr<WebSocketConnection> connection(new WebSocketConnection(&handler, &client, &profile, nullptr));
    ASSERT_TRUE(connection->Connect(Params("en-US", true)));
    if (trusted) {
      ASSERT_TRUE(handler.WaitFor("connect:ok"));
      const std::vector<uint8_t> audio(640, 1);
      ASSERT_TRUE(connection->PostAudioData(kA, audio.data(), audio.size()));
      ASSERT_TRUE(connection->PostEos(kA));
      ASSERT_TRUE(handler.WaitFor("message:speech.phrase:a:InitialSilenceTimeout"));
    } else {
      // A TLS verification failure carries no HTTP status, hence ":0".
      ASSERT_TRUE(handler.WaitFor("connect:fail:tls:0"));
    }
    // Close is accepted and answered even after a failed connect. The connection is destroyed
    // before its client shuts down.
    ASSERT_TRUE(connection->Close());
    ASSERT_TRUE(handler.WaitFor("close"));
    connection.reset();
    client.Shutdown(true);
  }
}

// ---------------------------------------------------------------------------------------------
// Close and cancel against a service that answers, ignores our close frame, or never ends the
// turn, with the timeouts set and at 0: the answer always comes.

enum Service { ServiceAnswers, ServiceIgnoresClose, ServiceNeverEndsTurn };

// The parameters are (cancel, graceful close, service behaviour, zero timeouts).
class CloseTest : public ConnectionTest, public ::testing::WithParamInterface<std::tuple<bool, bool, Service, bool>> {};

TEST_P(CloseTest, AnswerComes) {
  const bool cancel = std::get<0>(GetParam());
  const bool graceful = std::get<1>(GetParam());
  const Service service = std::get<2>(GetParam());
  const bool zero = std::get<3>(GetParam());
  // The three named connections are picked per test by the x-emulator query parameter below.
  ASSERT_TRUE(StartEmulator(R"({"speech": {"named": {
      "answers": {},
      "ignores": {"on_client_close": "ignore"},
      "hangs": {"turns": [{"steps": [{"hang": true}]}], "on_client_close": "ignore"}}}})"));
  StartClient();
  ConnectionParams params = Params();
  params.m_GracefulWsClose = graceful;
  // 300 keeps the waits short against the real loop; 0 means closing does not wait.
  params.m_TurnEndTimeout = zero ? 0 : 300;
  params.m_WsCloseTimeout = zero ? 0 : 300;
  params.m_QueryParams["x-emulator"] = service == ServiceAnswers        ? "answers"
                                       : service == ServiceIgnoresClose ? "ignores"
                                                                        : "hangs";
  ASSERT_TRUE(m_pConnection->Connect(params));
  ASSERT_TRUE(m_Handler.WaitFor("connect:ok"));
  Send(kA, 5);
  if (cancel) {
    ASSERT_TRUE(m_pConnection->Cancel(kA));
    ASSERT_TRUE(m_Handler.WaitFor("cancel"));
  }
  ASSERT_TRUE(m_pConnection->Close());
  ASSERT_TRUE(m_Handler.WaitFor("close"));
  // Exactly one close callback, whatever the service did.
  EXPECT_EQ(1u, m_Handler.Count("close"));
  // The connection is destroyed before waiting, so a non-graceful close ends the TCP stream the
  // emulator is waiting on.
  m_pConnection.reset();
  // What the service saw of the end: our close frame (flushed even when not waited for) or the
  // end of the TCP stream.
  ASSERT_TRUE(m_Emulator.WaitForRecords("speech", 1));
  m_Emulator.Stop();
  const auto records = m_Emulator.Records("speech");
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(0u, (*records[0])["problems"].Size());
  // A graceful close shows up as our close frame; otherwise the service only sees the stream end.
  EXPECT_EQ(graceful ? "client-close" : "client-eof", Str(*records[0], "ended_by"));
  if (!graceful) return;
  // Closing waits for the turn (our end of stream makes the service end it) unless it never ends.
  const rapidjson::Value& frame = (*records[0])["close"]["client"];
  std::string expected = "1000 normal clearing";
  if (cancel)
    expected = "1000 cancel request";
  else if (service == ServiceNeverEndsTurn && !zero)
    expected = "1002 turn timed out";
  EXPECT_EQ(expected, std::to_string(Int(frame, "code")) + " " + Str(frame, "reason"));
}

// 2 × 2 × 3 × 2 = 24 instances.
INSTANTIATE_TEST_SUITE_P(All, CloseTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool(),
                                            ::testing::Values(ServiceAnswers, ServiceIgnoresClose,
                                                              ServiceNeverEndsTurn),
                                            ::testing::Bool()));
