// The connection's state machine on a fake transport and a fake clock: turns and their order,
// the queue and the replay ring, every connect failure, and that every close and cancel ends
// within the configured times.
#include "SessionTestSupport.h"

#include "OxaLog.h"

#include <gtest/gtest.h>

#include <tuple>

using namespace OxaVeskTest;
using VESK::AudioChunk;
using VESK::ConnectionParams;
using VESK::WebSocketSession;

// The plugin log source of the units under test; without a logger their lines go nowhere.
extern "C" {
apt_log_source_t* VESK_PLUGIN = nullptr;
}

namespace {

// Written() and Calls() replace these full 32-character ids with their first letter, so expected
// texts read "audio:a:1".
const std::string kA(32, 'a');
const std::string kB(32, 'b');

// First audio byte of an audio message (the mark of Audio()).
int AudioMark(const ClientFrame& frame) {
  // Skips two leading bytes, the audio header and, when the payload has one, a 44-byte WAV header.
  // The byte found there is the chunk's mark. A payload that ends at the offset gives -1.
  const size_t offset = 2 + frame.AudioHeader().size() + (frame.HasWavHeader() ? 44 : 0);
  return frame.m_Payload.size() > offset ? static_cast<uint8_t>(frame.m_Payload[offset]) : -1;
}

// "config", "telemetry:<rid>", "audio:<rid>:<mark>[:wav]", "eos:<rid>", "close:<code>:<reason>", "pong:<payload>"
std::string Describe(const ClientFrame& frame) {
  if (frame.IsText()) {
    const std::string path = frame.Header("Path");
    const std::string rid = frame.Header("X-RequestId");
    // A speech.config with a request id is the one sent on a reconnect inside a turn ("config:a");
    // the plain one is "config".
    if (path == "speech.config") return rid.empty() ? "config" : "config:" + rid;
    return path + ":" + rid;
  }
  if (frame.IsBinary()) {
    const std::string rid = frame.Header("X-RequestId");
    if (frame.IsEndOfStream()) return "eos:" + rid;
    return "audio:" + rid + ":" + std::to_string(AudioMark(frame)) + (frame.HasWavHeader() ? ":wav" : "");
  }
  if (frame.IsClose()) return "close:" + std::to_string(frame.CloseCode()) + ":" + frame.CloseReason();
  if (frame.IsPong()) return "pong:" + frame.m_Payload;
  // Any opcode not handled above shows up as its number, so an unexpected frame fails the
  // comparison visibly.
  return "opcode:" + std::to_string(frame.m_Opcode);
}

std::vector<std::string> Describe(const std::vector<ClientFrame>& frames) {
  std::vector<std::string> out;
  for (const ClientFrame& frame : frames) out.push_back(Describe(frame));
  return out;
}

std::string Short(const std::string& rid) { return rid.substr(0, 1); }

class SessionTest : public ::testing::Test, public SessionRig {
 protected:
  // Also checks that the upgrade wrote speech.config and nothing else.
  void Open(const ConnectionParams& params = TestParams()) {
    // SessionRig::Open returns the frames the upgrade wrote; exactly one config means nothing
    // queued leaked into a new connection.
    ASSERT_EQ(std::vector<std::string>{"config"}, Describe(SessionRig::Open(params)));
  }

  void Eos(const std::string& rid) { m_Session.ProcessEos(rid); }

  // Frames written since the last call, with request ids shortened to their first letter.
  std::vector<std::string> Written() {
    // TakeFrames empties the transport's list, so every call sees only what was written since the
    // previous one. Only the first occurrence of each id is shortened.
    std::vector<std::string> out = Describe(m_Transport.TakeFrames());
    for (std::string& text : out) {
      for (const std::string* rid : {&kA, &kB}) {
        const size_t at = text.find(*rid);
        if (at != std::string::npos) text.replace(at, rid->size(), Short(*rid));
      }
    }
    return out;
  }

  std::vector<std::string> Calls() {
    // Take empties the handler's list in the same way as Written does for frames.
    std::vector<std::string> out = m_Handler.Take();
    for (std::string& text : out) {
      for (const std::string* rid : {&kA, &kB}) {
        const size_t at = text.find(*rid);
        if (at != std::string::npos) text.replace(at, rid->size(), Short(*rid));
      }
    }
    return out;
  }
};

typedef std::vector<std::string> Texts;

}  // namespace

TEST_F(SessionTest, AudioQueuedWhileConnectingFollowsConfigAndTurnEndsWithTelemetry) {
  // With a token the session waits for credentials before it opens the transport.
  m_Credentials.m_UsesToken = true;
  m_Session.ProcessConnect(TestParams());
  EXPECT_EQ(WebSocketSession::PhaseWaitingToken, m_Session.GetPhase());
  Send(kA, 1);
  Send(kA, 2);
  Eos(kA);
  // The answer opens the transport; the audio and end of stream posted meanwhile stay queued until
  // the upgrade succeeds.
  m_Credentials.Answer(true, "tok");
  ASSERT_EQ(1, m_Transport.m_Opens);
  EXPECT_EQ("127.0.0.1", m_Transport.m_Target.m_Host);
  EXPECT_EQ(4711, m_Transport.m_Target.m_Port);
  EXPECT_FALSE(m_Transport.m_Target.m_Tls);
  m_Transport.Connected();
  const std::string& request = m_Transport.UpgradeRequest();
  EXPECT_EQ(0u, request.find("GET http://127.0.0.1:4711/speech/recognition/interactive/cognitiveservices/v1"
                             "?format=detailed&language=en-US HTTP/1.1\r\nHost:127.0.0.1:4711\r\n"));
  EXPECT_NE(std::string::npos, request.find("\r\nAuthorization:Bearer tok\r\n"));
  EXPECT_EQ(std::string::npos, request.find("Ocp-Apim-Subscription-Key"));
  EXPECT_NE(std::string::npos, request.find("\r\nX-ConnectionId:0123456789abcdef0123456789abcdef\r\n"));
  m_Transport.AnswerUpgrade();
  EXPECT_EQ(Texts{"connect:ok"}, Calls());
  // The upgrade time in the connect statistics is set.
  EXPECT_NE(0, m_Handler.m_LastStats.m_UpgradeTime);
  // Queued items go out in order after speech.config. Only the turn's first audio carries the WAV
  // header.
  EXPECT_EQ(Texts({"config", "audio:a:1:wav", "audio:a:2", "eos:a"}), Written());
  // After the end of stream the session waits for the phrase under the speech-phrase timer.
  EXPECT_TRUE(m_Clock.IsArmed(VESK::TimerSpeechPhrase));
  EXPECT_EQ("in-progress", std::string(m_Session.GetStateAsString()));

  m_Transport.Deliver(ServiceMessage("turn.start", kA) + ServiceMessage("speech.startDetected", kA) +
                      ServiceMessage("speech.hypothesis", kA, "{\"Text\":\"call\"}") +
                      ServiceMessage("speech.endDetected", kA) + PhraseMessage(kA) + ServiceMessage("turn.end", kA));
  // turn.start and turn.end produce no handler calls; turn.end makes the session write telemetry
  // and disarm its timers.
  EXPECT_EQ(Texts({"message:speech.startDetected:a", "message:speech.hypothesis:a", "message:speech.endDetected:a",
                   "message:speech.phrase:a"}),
            Calls());
  EXPECT_EQ(Texts{"telemetry:a"}, Written());
  EXPECT_FALSE(m_Clock.AnyArmed());
  EXPECT_EQ("complete", std::string(m_Session.GetStateAsString()));
  // Audio of a turn that is over goes nowhere.
  Send(kA, 3);
  EXPECT_TRUE(Written().empty());
}

TEST_F(SessionTest, SubscriptionKeyWithoutTokenAndEarlyFramesAfterUpgrade) {
  // Without token credentials the subscription key goes into the upgrade request instead of a
  // bearer token.
  m_Session.ProcessConnect(TestParams());
  m_Transport.Connected();
  EXPECT_NE(std::string::npos, m_Transport.UpgradeRequest().find("\r\nOcp-Apim-Subscription-Key:key-0123\r\n"));
  // A ping right behind the 101 answer is a frame like any other.
  m_Transport.AnswerUpgrade(101, ServiceFrame(0x9, "hb"));
  EXPECT_EQ(Texts({"config", "pong:hb"}), Written());
}

TEST_F(SessionTest, EndOfStreamEndsOnlyItsOwnTurn) {
  Open();
  Send(kA, 1);
  // B's audio is held while A's turn is open; only after A's turn.end does it go out, with its own
  // WAV header.
  Send(kB, 2);  // waits for the turn of A
  Eos(kB);      // must not end A's turn
  EXPECT_EQ(Texts{"audio:a:1:wav"}, Written());
  Send(kA, 3);
  Eos(kA);
  EXPECT_EQ(Texts({"audio:a:3", "eos:a"}), Written());
  m_Transport.Deliver(PhraseMessage(kA) + ServiceMessage("turn.end", kA));
  // A's turn.end releases telemetry for A and then B's held audio and end of stream.
  EXPECT_EQ(Texts({"telemetry:a", "audio:b:2:wav", "eos:b"}), Written());
  m_Transport.Deliver(PhraseMessage(kB, "NoMatch") + ServiceMessage("turn.end", kB));
  EXPECT_EQ(Texts({"message:speech.phrase:a", "message:speech.phrase:b"}), Calls());
  EXPECT_EQ(Texts{"telemetry:b"}, Written());
}

TEST_F(SessionTest, EndOfStreamWithoutAnyAudioGetsAnEmptyPhrase) {
  Open();
  // With no audio sent there is no turn on the wire, so the session answers with an empty phrase
  // at once and writes nothing.
  Eos(kA);
  EXPECT_EQ(Texts{"message:speech.phrase:a:empty"}, Calls());
  EXPECT_TRUE(Written().empty());
}

TEST_F(SessionTest, FailedConnectLeavesNoStaleAudioForTheNextRecognition) {
  m_Session.ProcessConnect(TestParams());
  Send(kA, 1);
  Send(kA, 2);
  Eos(kA);
  // 2 audio chunks plus the end of stream.
  EXPECT_EQ(3u, m_Session.GetPendingCount());
  // Dropping before the upgrade fails the connect and clears everything queued for it.
  m_Transport.Drop(VESK::TransportErrorFailed);
  EXPECT_EQ(Texts{"connect:fail:transport:0"}, Calls());
  EXPECT_EQ(0u, m_Session.GetPendingCount());
  Send(kA, 3);  // late audio of the failed recognition
  Eos(kA);
  // Audio and end of stream for the failed recognition are not queued again.
  EXPECT_EQ(0u, m_Session.GetPendingCount());
  m_Handler.Take();

  Open();
  Send(kB, 4);
  Eos(kB);
  EXPECT_EQ(Texts({"audio:b:4:wav", "eos:b"}), Written());
}

TEST_F(SessionTest, LostConnectionReplaysRingAndKeepsWhatWaitsForTheNextTurn) {
  ConnectionParams params = TestParams();
  params.m_AutoReconnect = true;
  // A ring of 3 keeps the newest 3 of the 5 chunks sent.
  params.m_MaxAudioDataChunks = 3;
  Open(params);
  for (uint8_t mark = 1; mark <= 5; mark++) Send(kA, mark);
  Send(kB, 9);  // the next turn's audio waits
  // Only A's 5 chunks are written; B's chunk waits for A's turn to end.
  EXPECT_EQ(5u, Written().size());
  m_Transport.Drop();
  EXPECT_EQ(WebSocketSession::PhaseLost, m_Session.GetPhase());
  // A loss inside a turn with auto reconnect reports nothing to the handler and waits in PhaseLost
  // for more audio.
  EXPECT_TRUE(Calls().empty());

  Send(kA, 6);  // reconnects
  ASSERT_EQ(2, m_Transport.m_Opens);
  m_Transport.Connected();
  m_Transport.AnswerUpgrade();
  EXPECT_EQ(Texts{"connect:ok"}, Calls());
  // The new connection sees the turn from the oldest chunk kept, with a WAV header.
  const std::vector<ClientFrame> frames = m_Transport.Frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(kA, frames[0].Header("X-RequestId"));
  // The ring replays marks 3, 4 and 5, with the WAV header moved onto 3, followed by the new chunk
  // 6.
  EXPECT_EQ(Texts({"config:a", "audio:a:3:wav", "audio:a:4", "audio:a:5", "audio:a:6"}), Written());
  Eos(kA);
  m_Transport.Deliver(PhraseMessage(kA) + ServiceMessage("turn.end", kA));
  // B's held chunk survived the loss and follows A's telemetry.
  EXPECT_EQ(Texts({"eos:a", "telemetry:a", "audio:b:9:wav"}), Written());
}

TEST_F(SessionTest, LostAfterEndOfStreamReconnectsAtOnceWithTheEndOfStream) {
  ConnectionParams params = TestParams();
  params.m_AutoReconnect = true;
  // A ring of 2 keeps chunks 2 and 3 for the replay.
  params.m_MaxAudioDataChunks = 2;
  Open(params);
  Send(kA, 1);
  Send(kA, 2);
  Send(kA, 3);
  Eos(kA);
  Send(kB, 7);
  Eos(kB);
  Written();
  m_Transport.Drop();
  // The end of stream was already posted, so the loss reconnects without waiting for more audio.
  ASSERT_EQ(2, m_Transport.m_Opens);
  m_Transport.Connected();
  m_Transport.AnswerUpgrade();
  // The replay ends with the end of stream, so the service can finish the turn on the new
  // connection.
  EXPECT_EQ(Texts({"config:a", "audio:a:2:wav", "audio:a:3", "eos:a"}), Written());
  m_Transport.Deliver(PhraseMessage(kA) + ServiceMessage("turn.end", kA));
  EXPECT_EQ(Texts({"telemetry:a", "audio:b:7:wav", "eos:b"}), Written());
}

// A phrase covering the turn's audio from offset to offset + duration (ms of 16 kHz audio on the
// current connection).
std::string CoveringPhrase(const std::string& rid, int offsetMs, int durationMs) {
  // Offset and Duration are ms × 10000, so 30 ms gives 300000.
  return ServiceMessage("speech.phrase", rid,
                        "{\"RecognitionStatus\":\"Success\",\"Offset\":" + std::to_string(offsetMs * 10000) +
                            ",\"Duration\":" + std::to_string(durationMs * 10000) + ",\"NBest\":[]}");
}

// The service's connection limit in a dictation: what its phrases covered is not sent again, the
// new connection's offsets count from the first byte it got, and a phrase never covers more than
// was sent.
TEST_F(SessionTest, ReplayKeepsOnlyTheAudioNoPhraseCovered) {
  ConnectionParams params = TestParams();
  params.m_AutoReconnect = true;
  params.m_MaxAudioDataChunks = 10;
  Open(params);
  // At 640 bytes per 20 ms, each ms is 32 bytes.
  for (uint8_t mark = 1; mark <= 4; mark++) Send(kA, mark);  // 20 ms, 640 bytes each
  Written();
  // 30 ms × 32 = 960 bytes acknowledged, out of 4 × 640 = 2560 sent.
  m_Transport.Deliver(CoveringPhrase(kA, 0, 30));  // chunk 1 and half of chunk 2
  EXPECT_EQ(2560u, m_Session.GetTurnBytes());
  EXPECT_EQ(960u, m_Session.GetTurnAcknowledged());
  // Chunk 1 (bytes 0 to 640) is fully covered and leaves the ring. Chunk 2 is half covered and
  // stays, along with chunks 3 and 4.
  EXPECT_EQ(3u, m_Session.GetRingCount());
  m_Transport.Deliver(CloseFrame(1000, "Exceeded maximum websocket connection duration(> 600000ms)"));
  // The client answers the service's close with the same code and reason.
  EXPECT_EQ(Texts{"close:1000:Exceeded maximum websocket connection duration(> 600000ms)"}, Written());
  EXPECT_EQ(WebSocketSession::PhaseLost, m_Session.GetPhase());

  // The first audio after the loss reconnects.
  Send(kA, 5);
  ASSERT_EQ(2, m_Transport.m_Opens);
  m_Transport.Connected();
  m_Transport.AnswerUpgrade();
  const std::vector<ClientFrame> frames = m_Transport.Frames();
  EXPECT_EQ(Texts({"config:a", "audio:a:2:wav", "audio:a:3", "audio:a:4", "audio:a:5"}), Written());
  ASSERT_EQ(5u, frames.size());
  // Only chunk 2's uncovered half is sent: 640 − 320 = 320 bytes.
  EXPECT_EQ(320u, frames[1].AudioBytes());
  // The replay picks up exactly where the phrase ended.
  EXPECT_EQ(2560u, 960u + frames[1].AudioBytes() + frames[2].AudioBytes() + frames[3].AudioBytes());
  // 2560 plus chunk 5's 640.
  EXPECT_EQ(3200u, m_Session.GetTurnBytes());

  // 50 ms of this connection's 70: the half chunk, chunks 3 and 4. The owner gets the phrase's
  // time from the start of the turn (30 ms before this connection's).
  m_Transport.Deliver(CoveringPhrase(kA, 10, 40));
  // 10 + 40 = 50 ms on this connection ends at turn ms 30 + 50 = 80, that is 2560 bytes. The owner
  // sees the offset shifted by 30 ms: 400000.
  EXPECT_EQ("{\"RecognitionStatus\":\"Success\",\"Offset\":400000,\"Duration\":400000,\"NBest\":[]}",
            m_Handler.m_LastBody);
  EXPECT_EQ(2560u, m_Session.GetTurnAcknowledged());
  // Only chunk 5 remains uncovered.
  EXPECT_EQ(1u, m_Session.GetRingCount());
  // A phrase reaching 1000 ms is clamped to the 3200 bytes sent.
  m_Transport.Deliver(CoveringPhrase(kA, 0, 1000));
  EXPECT_EQ(3200u, m_Session.GetTurnAcknowledged());
  EXPECT_EQ(0u, m_Session.GetRingCount());
  EXPECT_EQ(3u, m_Handler.Count("message:speech.phrase:" + kA));
}

// STOP (cancel) or the channel's close while a turn's lost connection waits for audio or is being
// made again: answered at once, and nothing of the turn goes anywhere after.
TEST_F(SessionTest, CancelOrCloseDuringReconnectAnswersAtOnce) {
  for (const bool cancel : {false, true}) {
    // Stage 0 is lost with no audio since; stage 1 waits for the token; stage 2 waits for TCP;
    // stage 3 waits for the upgrade.
    for (int stage = 0; stage < 4; stage++) {  // 0: lost, 1: token, 2: TCP, 3: upgrade
      SCOPED_TRACE(std::to_string(cancel) + "/" + std::to_string(stage));
      SessionRig rig;
      rig.m_Credentials.m_UsesToken = true;
      // Only the first Open answers its token at once; after that, requests wait until the test
      // answers them.
      rig.m_Credentials.m_AnswerAtOnce = true;
      ConnectionParams params = TestParams();
      params.m_AutoReconnect = true;
      params.m_MaxAudioDataChunks = 10;
      params.m_TurnEndTimeout = 2000;
      rig.Open(params);
      rig.Send(kA, 1);
      rig.m_Transport.Deliver(CloseFrame(1000, "Exceeded maximum websocket connection duration(> 600000ms)"));
      rig.m_Credentials.m_AnswerAtOnce = false;
      if (stage > 0) rig.Send(kA, 2);
      if (stage > 1) rig.m_Credentials.Answer(true, "tok");
      if (stage > 2) rig.m_Transport.Connected();
      // Stage 0 made no reconnect attempt yet, so only the first token was requested.
      EXPECT_EQ(stage == 0 ? 1 : 2, rig.m_Credentials.m_Requests);
      rig.m_Handler.Take();
      if (cancel)
        rig.m_Session.ProcessCancel(kA);
      else
        rig.m_Session.ProcessClose();
      // Exactly one answer, whatever stage the reconnect had reached.
      EXPECT_EQ(Texts{cancel ? "cancel" : "close"}, rig.m_Handler.Take());
      EXPECT_FALSE(rig.m_Clock.AnyArmed());
      EXPECT_FALSE(rig.m_Transport.IsOpen());
      EXPECT_EQ(0u, rig.m_Session.GetPendingCount());
      EXPECT_EQ(0u, rig.m_Session.GetRingCount());
      rig.m_Credentials.Answer(true, "late");
      rig.Send(kA, 3);
      rig.m_Session.ProcessEos(kA);
      // The late token answer and later audio open nothing: stages 0 and 1 never opened a second
      // transport, and stages 2 and 3 opened the one that was torn down.
      EXPECT_EQ(stage < 2 ? 1 : 2, rig.m_Transport.m_Opens);
      EXPECT_TRUE(rig.m_Handler.Take().empty());
    }
  }
}

// The connection is lost after the turn's end of stream, or before it with the end of stream
// coming while there is no connection.
struct LostAfterAudioCase {
  const char* name;
  bool eosBeforeLoss;
  uint16_t ring;     // max audio data chunks
  int coveredMs;     // by the phrase before the loss (of 60 ms sent)
  bool reconnects;   // with the rest and the end of stream
  bool endsCovered;  // the turn ends as a dictation ends (all its audio recognized)
};

TEST_F(SessionTest, LostTurnAfterItsAudio) {
  // 3 chunks are 60 ms. A 60 ms phrase covers everything; a 30 ms phrase leaves chunk 2's second
  // half and chunk 3 to replay.
  const LostAfterAudioCase cases[] = {
      {"all covered", true, 10, 60, false, true},
      {"all covered, end of stream while lost", false, 10, 60, false, true},
      {"all covered, no ring", true, 0, 60, false, true},
      {"rest to replay", true, 10, 30, true, false},
      {"rest to replay, end of stream while lost", false, 10, 30, true, false},
      {"rest but no ring", true, 0, 30, false, false},
  };
  for (const LostAfterAudioCase& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRig rig;
    ConnectionParams params = TestParams();
    params.m_AutoReconnect = true;
    params.m_MaxAudioDataChunks = c.ring;
    rig.Open(params);
    for (uint8_t mark = 1; mark <= 3; mark++) rig.Send(kA, mark);
    rig.m_Transport.Deliver(CoveringPhrase(kA, 0, c.coveredMs));
    if (c.eosBeforeLoss) rig.m_Session.ProcessEos(kA);
    rig.m_Transport.Drop();
    if (!c.eosBeforeLoss) rig.m_Session.ProcessEos(kA);
    EXPECT_EQ(c.reconnects ? 2 : 1, rig.m_Transport.m_Opens);
    if (c.reconnects) {
      rig.m_Transport.Connected();
      rig.m_Transport.AnswerUpgrade();
      std::vector<std::string> written = Describe(rig.m_Transport.TakeFrames());
      // The replay starts inside chunk 2, but every byte of it is mark 2.
      EXPECT_EQ(Texts({"config:" + kA, "audio:" + kA + ":2:wav", "audio:" + kA + ":3", "eos:" + kA}), written);
      continue;
    }
    if (c.endsCovered) {
      EXPECT_EQ(2u, rig.m_Handler.Count("message:speech.phrase:" + kA));
      // The closing phrase says the turn ended with nothing left to recognise, at 60 ms = 600000,
      // with duration 0.
      EXPECT_EQ("{\"RecognitionStatus\":\"EndOfDictation\",\"Offset\":600000,\"Duration\":0}",
                rig.m_Handler.m_LastBody);
    } else {
      // Uncovered audio that cannot be replayed ends the turn with an empty phrase instead.
      EXPECT_EQ(1u, rig.m_Handler.Count("message:speech.phrase:" + kA + ":empty"));
    }
    EXPECT_EQ("complete", std::string(rig.m_Session.GetStateAsString()));
    EXPECT_FALSE(rig.m_Clock.AnyArmed());
  }
}

// Auto reconnect with nothing to replay, or a reconnect that fails: the turn ends at once or
// within the connect time, never waits for ever.
TEST_F(SessionTest, LostTurnWithoutReplayEnds) {
  for (const bool eosBeforeDrop : {true, false}) {
    SCOPED_TRACE(eosBeforeDrop);
    SessionRig rig;
    ConnectionParams params = TestParams();
    params.m_AutoReconnect = true;
    rig.Open(params);
    rig.Send(kA, 1);
    if (eosBeforeDrop) rig.m_Session.ProcessEos(kA);
    rig.m_Transport.Drop();
    if (!eosBeforeDrop) rig.m_Session.ProcessEos(kA);
    // Only auto reconnect is set here. The loss opens nothing new and ends the turn with one empty
    // phrase, with the end of stream before or after the drop.
    EXPECT_EQ(1, rig.m_Transport.m_Opens);
    EXPECT_EQ(1u, rig.m_Handler.Count("message:speech.phrase:" + kA + ":empty"));
  }
}

TEST_F(SessionTest, FailedReconnectEndsTheTurnWithinTheConnectLimit) {
  // With a connect timeout of 0 the reconnect is bounded by this limit.
  m_Session.SetConnectLimit(3000);
  ConnectionParams params = TestParams();
  params.m_AutoReconnect = true;
  params.m_MaxAudioDataChunks = 4;
  params.m_ConnectTimeout = 0;
  Open(params);
  Send(kA, 1);
  m_Transport.Drop();
  // The loss left no transport; with the ring holding chunk 1, the end of stream starts the
  // reconnect.
  Eos(kA);  // no transport: the end of stream reconnects
  ASSERT_EQ(2, m_Transport.m_Opens);
  m_Clock.Advance(2999);
  EXPECT_TRUE(Calls().empty());
  m_Clock.Advance(1);
  // At exactly 3000 ms the connect fails first, then the turn gets its empty phrase. Queues and
  // timers are cleared with it.
  EXPECT_EQ(Texts({"connect:fail:timeout:0", "message:speech.phrase:a:empty"}), Calls());
  EXPECT_EQ(0u, m_Session.GetPendingCount());
  EXPECT_EQ(0u, m_Session.GetRingCount());
  EXPECT_FALSE(m_Clock.AnyArmed());
}

// ---------------------------------------------------------------------------------------------
// Close and cancel: {close, cancel} x {graceful, not} x what the service does x {timeouts set, 0}

enum Peer {
  PeerAnswers,               // ends the turn with a phrase, answers a close frame
  PeerNeverAnswersClose,     // ends the turn, never answers a close frame
  PeerNeverEndsTurn,         // no turn.end, answers a close frame
  PeerEndsTurnWithoutPhrase  // turn.end without speech.phrase, answers a close frame
};

// The parameters are (cancel, graceful close, peer behaviour, zero timeouts).
class CloseMatrixTest : public SessionTest, public ::testing::WithParamInterface<std::tuple<bool, bool, Peer, bool>> {};

TEST_P(CloseMatrixTest, EndsWithinConfiguredTimes) {
  const bool cancel = std::get<0>(GetParam());
  const bool graceful = std::get<1>(GetParam());
  const Peer peer = std::get<2>(GetParam());
  const bool zeroTimeouts = std::get<3>(GetParam());
  ConnectionParams params = TestParams();
  params.m_GracefulWsClose = graceful;
  // These times bound the answer: a close may wait for the turn end and then for the close
  // handshake.
  params.m_TurnEndTimeout = zeroTimeouts ? 0 : 2000;
  params.m_WsCloseTimeout = zeroTimeouts ? 0 : 1000;
  Open(params);
  Send(kA, 1);
  Written();
  const uint64_t start = m_Clock.ElapsedMs();
  if (cancel)
    m_Session.ProcessCancel(kA);
  else
    m_Session.ProcessClose();

  const std::string answer = cancel ? "cancel" : "close";
  std::vector<ClientFrame> frames;
  // Fake time moves 1 ms per step until the answer comes, giving up after 10000 steps.
  for (int step = 0; step < 10000 && m_Handler.Count(answer) == 0; step++) {
    // For a close, the peer ends the turn on the first step (with or without a phrase) unless it
    // never ends turns.
    if (step == 0 && !cancel && peer != PeerNeverEndsTurn)
      m_Transport.Deliver((peer == PeerEndsTurnWithoutPhrase ? "" : PhraseMessage(kA)) +
                          ServiceMessage("turn.end", kA));
    for (const ClientFrame& frame : m_Transport.TakeFrames()) {
      frames.push_back(frame);
      // Each client close frame is echoed with its own payload (opcode 8) unless this peer never
      // answers.
      if (frame.IsClose() && peer != PeerNeverAnswersClose) m_Transport.Deliver(ServiceFrame(0x8, frame.m_Payload));
    }
    if (m_Handler.Count(answer) == 0) m_Clock.Advance(1);
  }

  for (const ClientFrame& frame : m_Transport.TakeFrames()) frames.push_back(frame);
  ASSERT_EQ(1u, m_Handler.Count(answer));
  // A cancel waits only for the close handshake; a close may also wait for the turn. With timeouts
  // set, a close gets 2000 + 1000 = 3000 ms.
  const uint64_t bound = (cancel ? 0 : params.m_TurnEndTimeout) + params.m_WsCloseTimeout;
  EXPECT_LE(m_Handler.m_LastCallMs - start, bound);
  EXPECT_FALSE(m_Clock.AnyArmed());
  EXPECT_FALSE(m_Transport.IsOpen());
  EXPECT_FALSE(m_Transport.m_WriteAfterRelease);
  // A cancel leaves the session idle and ready to reconnect; a close leaves it closed.
  EXPECT_EQ(cancel ? WebSocketSession::PhaseIdle : WebSocketSession::PhaseClosed, m_Session.GetPhase());

  std::string closeFrame;
  for (const ClientFrame& frame : frames)
    if (frame.IsClose()) closeFrame = Describe(frame);
  if (!graceful) {
    EXPECT_EQ("", closeFrame);
    return;
  }
  // With a turn-end timeout of 0 a close does not wait for the turn.
  std::string expected = "close:1000:normal clearing";
  if (cancel)
    expected = "close:1000:cancel request";
  else if (peer == PeerEndsTurnWithoutPhrase && !zeroTimeouts)
    expected = "close:1002:missing speech phrase";
  else if (peer == PeerNeverEndsTurn && !zeroTimeouts)
    expected = "close:1002:turn timed out";
  EXPECT_EQ(expected, closeFrame);
  if (zeroTimeouts) {
    // With zero timeouts the close frame is still flushed when the transport is released.
    EXPECT_TRUE(m_Transport.m_LastReleaseFlushed);
  }
}

// 2 × 2 × 4 × 2 = 32 instances.
INSTANTIATE_TEST_SUITE_P(All, CloseMatrixTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool(),
                                            ::testing::Values(PeerAnswers, PeerNeverAnswersClose, PeerNeverEndsTurn,
                                                              PeerEndsTurnWithoutPhrase),
                                            ::testing::Bool()));

TEST_F(SessionTest, CloseOrCancelWhileConnectingOrWithoutConnectionAnswersAtOnce) {
  for (const bool cancel : {false, true}) {
    for (int stage = 0; stage < 4; stage++) {
      SCOPED_TRACE(std::to_string(cancel) + "/" + std::to_string(stage));
      SessionRig rig;
      // Only stage 1 uses a token, so only stage 1 sits waiting for credentials.
      rig.m_Credentials.m_UsesToken = stage == 1;
      if (stage > 0) rig.m_Session.ProcessConnect(TestParams());  // 1: token, 2: TCP, 3: upgrade
      if (stage == 3) rig.m_Transport.Connected();
      if (cancel)
        rig.m_Session.ProcessCancel(kA);
      else
        rig.m_Session.ProcessClose();
      EXPECT_EQ(Texts{cancel ? "cancel" : "close"}, rig.m_Handler.m_Calls);
      EXPECT_FALSE(rig.m_Clock.AnyArmed());
      EXPECT_FALSE(rig.m_Transport.IsOpen());
      // Cancel and close also drop the pending credentials request.
      EXPECT_EQ(nullptr, rig.m_Credentials.m_pWaiting);
      // A token that still comes is not used.
      rig.m_Credentials.Answer(true, "late");
      // Still one call: the late token opened nothing and answered nothing.
      EXPECT_EQ(1u, rig.m_Handler.m_Calls.size());
    }
  }
}

TEST_F(SessionTest, CancelDuringCloseHandshakeOfAddressChangeDropsTheConnect) {
  ConnectionParams params = TestParams();
  params.m_GracefulWsClose = true;
  Open(params);
  ConnectionParams other = TestParams("de-DE");
  other.m_GracefulWsClose = true;
  // A different language with a graceful close first sends our close frame and waits for its
  // answer before opening.
  m_Session.ProcessConnect(other);
  EXPECT_EQ(Texts{"close:1000:normal clearing"}, Written());
  m_Session.ProcessCancel(kA);
  m_Transport.Deliver(CloseFrame(1000, "normal clearing"));
  // Cancel drops the pending connect, so its answer neither opens a transport nor reports a
  // connect result.
  EXPECT_EQ(Texts{"cancel"}, Calls());
  EXPECT_EQ(1, m_Transport.m_Opens);
  EXPECT_EQ(WebSocketSession::PhaseIdle, m_Session.GetPhase());
}

// ---------------------------------------------------------------------------------------------
// A second Connect

TEST_F(SessionTest, SecondConnectReusesOnlyTheSameAddress) {
  Open();
  // Same parameters on an open connection: an immediate connect:ok and no new open.
  m_Session.ProcessConnect(TestParams());
  EXPECT_EQ(Texts{"connect:ok"}, Calls());
  EXPECT_EQ(1, m_Transport.m_Opens);

  for (const bool graceful : {false, true}) {
    SCOPED_TRACE(graceful);
    ConnectionParams params = TestParams(graceful ? "fr-FR" : "de-DE");
    params.m_GracefulWsClose = graceful;
    const int opens = m_Transport.m_Opens;
    m_Session.ProcessConnect(params);
    if (graceful) {
      // A graceful address change opens the new transport only after the service answers the
      // close.
      EXPECT_EQ(Texts{"close:1000:normal clearing"}, Written());
      EXPECT_EQ(opens, m_Transport.m_Opens);
      m_Transport.Deliver(CloseFrame(1000, "normal clearing"));
    }
    ASSERT_EQ(opens + 1, m_Transport.m_Opens);
    m_Transport.Connected();
    EXPECT_NE(std::string::npos,
              m_Transport.UpgradeRequest().find(graceful ? "&language=fr-FR HTTP" : "&language=de-DE HTTP"));
    m_Transport.AnswerUpgrade();
    EXPECT_EQ(Texts{"connect:ok"}, Calls());
    // The new connection starts with a plain config; nothing of the old one carries over.
    EXPECT_EQ(Texts{"config"}, Written());
  }
}

TEST_F(SessionTest, ConnectWhileConnectingJoinsOrRestarts) {
  m_Session.ProcessConnect(TestParams());
  // Same parameters while connecting join the attempt under way.
  m_Session.ProcessConnect(TestParams());
  EXPECT_EQ(1, m_Transport.m_Opens);
  // Other parameters restart the attempt; the dropped attempt reports nothing, so only one
  // connect:ok comes.
  m_Session.ProcessConnect(TestParams("de-DE"));
  EXPECT_EQ(2, m_Transport.m_Opens);
  m_Transport.Connected();
  EXPECT_NE(std::string::npos, m_Transport.UpgradeRequest().find("&language=de-DE HTTP"));
  m_Transport.AnswerUpgrade();
  EXPECT_EQ(Texts{"connect:ok"}, Calls());
}

TEST_F(SessionTest, TurnTheServiceNeverEndedMovesTheNextTurnToAFreshConnection) {
  Open();
  Send(kA, 1);
  Eos(kA);
  // With no phrase after 5000 ms the session ends the turn itself with an empty phrase.
  m_Clock.Advance(5000);  // speech-phrase timeout
  EXPECT_EQ(Texts{"message:speech.phrase:a:empty"}, Calls());
  EXPECT_EQ(1, m_Transport.m_Opens);
  // The service still runs turn A and would ignore B's audio here.
  Send(kB, 2);
  ASSERT_EQ(2, m_Transport.m_Opens);
  m_Transport.Connected();
  m_Transport.AnswerUpgrade();
  EXPECT_EQ(Texts{"connect:ok"}, Calls());
  // The new turn's config carries its request id.
  EXPECT_EQ(Texts({"config:b", "audio:b:2:wav"}), Written());
}

// ---------------------------------------------------------------------------------------------
// What the service sends

TEST_F(SessionTest, PingsAreAnsweredAndFragmentsJoined) {
  Open();
  Send(kA, 1);
  Written();
  const std::string text =
      "X-RequestId:" + kA +
      "\r\nPath:speech.hypothesis\r\nContent-Type:application/json\r\n\r\n{\"Text\":\"call home\"}";
  // A text frame (opcode 1, not final) is split by a ping and continued in a continuation frame
  // (opcode 0). The message is delivered only once the final fragment arrives.
  m_Transport.Deliver(ServiceFrame(0x9, "p1") + ServiceFrame(0x1, text.substr(0, 20), false) + ServiceFrame(0x9, "p2") +
                      ServiceFrame(0x0, text.substr(20, 30), false));
  EXPECT_TRUE(Calls().empty());
  m_Transport.Deliver(ServiceFrame(0x0, text.substr(50), true));
  EXPECT_EQ(Texts{"message:speech.hypothesis:a"}, Calls());
  // Pings are answered in the order they came, even in the middle of a fragmented message.
  EXPECT_EQ(Texts({"pong:p1", "pong:p2"}), Written());
}

TEST_F(SessionTest, ForeignRequestIdsAreDroppedAndTurnEndWithoutPhraseGivesAnEmptyOne) {
  Open();
  Send(kA, 1);
  m_Transport.Deliver(ServiceMessage("speech.hypothesis", kB, "{\"Text\":\"x\"}") +
                      ServiceMessage("speech.endDetected", kA) + ServiceMessage("turn.end", kA));
  // B's hypothesis is dropped. A's turn.end without a phrase gives an empty phrase after the
  // end-detected call.
  EXPECT_EQ(Texts({"message:speech.endDetected:a", "message:speech.phrase:a:empty"}), Calls());
  EXPECT_EQ(Texts({"audio:a:1:wav", "telemetry:a"}), Written());
}

// A close frame with each payload length; whatever follows it in the same read is never looked at.
TEST_F(SessionTest, CloseFramesOfEveryLengthEndTheConnection) {
  struct Case {
    std::string payload;
    std::string answer;
  };
  // The first two bytes are the code, high byte first: 0x03e8 is 1000 and 0x03f3 is 1011. An empty
  // payload shows as code 0. A one-byte payload is answered with 1002.
  const Case cases[] = {{"", "close:0:"},
                        {std::string(1, '\x03'), "close:1002:close payload of one byte"},
                        {std::string("\x03\xe8", 2), "close:1000:"},
                        {std::string("\x03\xf3", 2) + "server error", "close:1011:server error"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    SessionRig rig;
    rig.Open(TestParams());
    rig.Send(kA, 1);
    rig.m_Transport.TakeFrames();
    // The hypothesis after the close, in the same delivery, must never reach the handler.
    rig.m_Transport.Deliver(ServiceFrame(0x8, c.payload) + ServiceMessage("speech.hypothesis", kA, "{\"Text\":\"x\"}"));
    const std::vector<ClientFrame> frames = rig.m_Transport.TakeFrames();
    ASSERT_EQ(1u, frames.size());
    std::string answer = Describe(frames[0]);
    // The error text is ours; only its start matters.
    if (answer.compare(0, 10, "close:1002") == 0) answer = "close:1002:close payload of one byte";
    EXPECT_EQ(c.answer, answer);
    // The open turn ends with an empty phrase.
    EXPECT_EQ(Texts({"connect:ok", "message:speech.phrase:" + kA + ":empty"}), rig.m_Handler.m_Calls);
    EXPECT_FALSE(rig.m_Transport.IsOpen());
    // The close answer is flushed before the transport is released.
    EXPECT_TRUE(rig.m_Transport.m_LastReleaseFlushed);
    EXPECT_EQ(WebSocketSession::PhaseIdle, rig.m_Session.GetPhase());
  }
}

// ---------------------------------------------------------------------------------------------
// Connect failures

TEST_F(SessionTest, EveryConnectWaitIsBounded) {
  // A timeout of 0 uses kDefaultConnectLimitMs. Advancing 40000 ms is expected to pass either
  // limit.
  for (const uint16_t timeout : {static_cast<uint16_t>(0), static_cast<uint16_t>(2000)}) {
    for (int stage = 0; stage < 3; stage++) {  // token, TCP/TLS/proxy, upgrade
      SCOPED_TRACE(std::to_string(timeout) + "/" + std::to_string(stage));
      SessionRig rig;
      // Stage 0 waits for a token; stage 1 waits for the transport; stage 2 waits for the upgrade.
      rig.m_Credentials.m_UsesToken = stage == 0;
      ConnectionParams params = TestParams();
      params.m_ConnectTimeout = timeout;
      rig.m_Session.ProcessConnect(params);
      if (stage == 2) rig.m_Transport.Connected();
      rig.m_Clock.Advance(40000);
      EXPECT_EQ(Texts{"connect:fail:timeout:0"}, rig.m_Handler.m_Calls);
      // The failure comes exactly at the limit, neither early nor late.
      EXPECT_EQ(timeout ? timeout : WebSocketSession::kDefaultConnectLimitMs, rig.m_Handler.m_LastCallMs);
      EXPECT_FALSE(rig.m_Transport.IsOpen());
      EXPECT_EQ(nullptr, rig.m_Credentials.m_pWaiting);
    }
  }
}

TEST_F(SessionTest, ConnectFailuresSayWhy) {
  struct Case {
    const char* name;
    std::string uri;
    int stage;  // 0: Connect only; 1: transport error; 2: after Connected
    VESK::TransportError error;
    int status;
    std::string token;
    bool refuseToken;
    std::string expected;
  };
  const std::string good = TestParams().m_Uri;
  // Address errors fail at Connect, before any open. Port 70000 is above 65535.
  const Case cases[] = {
      {"bad scheme", "ftp://127.0.0.1/x", 0, VESK::TransportErrorFailed, 0, "", false, "connect:fail:address:0"},
      {"no host", "http:///speech", 0, VESK::TransportErrorFailed, 0, "", false, "connect:fail:address:0"},
      {"user info", "https://u:p@host/x", 0, VESK::TransportErrorFailed, 0, "", false, "connect:fail:address:0"},
      {"bad port", "http://127.0.0.1:70000/x", 0, VESK::TransportErrorFailed, 0, "", false, "connect:fail:address:0"},
      {"token refused", good, 0, VESK::TransportErrorFailed, 0, "", true, "connect:fail:access token:0"},
      {"dns or tcp", good, 1, VESK::TransportErrorFailed, 0, "", false, "connect:fail:transport:0"},
      {"tls", good, 1, VESK::TransportErrorTls, 0, "", false, "connect:fail:tls:0"},
      {"proxy down", good, 1, VESK::TransportErrorProxy, 0, "", false, "connect:fail:proxy:0"},
      {"proxy 407", good, 1, VESK::TransportErrorProxyRefused, 407, "", false, "connect:fail:proxy refused:407"},
      {"upgrade 401", good, 2, VESK::TransportErrorFailed, 401, "", false, "connect:fail:upgrade refused:401"},
      {"eof before upgrade", good, 2, VESK::TransportErrorClosed, 0, "", false, "connect:fail:transport:0"},
      {"CR LF in token", good, 2, VESK::TransportErrorFailed, 0, "tok\r\nX-Evil: 1", false, "connect:fail:request:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRig rig;
    rig.m_Credentials.m_UsesToken = !c.token.empty() || c.refuseToken;
    rig.m_Credentials.m_Refuse = c.refuseToken;
    // The token is answered inside ProcessConnect, so stage 0 cases finish within that call.
    rig.m_Credentials.m_AnswerAtOnce = true;
    rig.m_Credentials.m_Token = c.token;
    ConnectionParams params = TestParams();
    params.m_Uri = c.uri;
    rig.m_Session.ProcessConnect(params);
    if (c.stage == 1) rig.m_Transport.Drop(c.error, c.status);
    if (c.stage == 2) {
      rig.m_Transport.Connected();
      if (c.status) rig.m_Transport.AnswerUpgrade(c.status);
      if (c.error == VESK::TransportErrorClosed) rig.m_Transport.Drop(c.error);
    }
    EXPECT_EQ(Texts{c.expected}, rig.m_Handler.m_Calls);
    EXPECT_EQ(WebSocketSession::PhaseIdle, rig.m_Session.GetPhase());
    EXPECT_FALSE(rig.m_Clock.AnyArmed());
    EXPECT_FALSE(rig.m_Transport.IsOpen());
    if (!c.token.empty()) {
      EXPECT_EQ("", rig.m_Transport.UpgradeRequest());
    }
  }
}

TEST_F(SessionTest, TlsAndPortsFollowTheScheme) {
  ConnectionParams params = TestParams();
  // The scheme is matched regardless of case. HTTPS selects TLS and port 443. The IPv6 literal
  // loses its brackets in the target host but keeps them in the Host header.
  params.m_Uri = "HTTPS://[::1]/speech/recognition/dictation/cognitiveservices/v1?x=1";
  params.m_ProxyUri = "http://proxy:3128";
  m_Session.ProcessConnect(params);
  EXPECT_TRUE(m_Transport.m_Target.m_Tls);
  EXPECT_EQ("::1", m_Transport.m_Target.m_Host);
  EXPECT_EQ(443, m_Transport.m_Target.m_Port);
  EXPECT_EQ("http://proxy:3128", m_Transport.m_Target.m_ProxyUri);
  m_Transport.Connected();
  // The URI's own text and query are kept; the session's parameters are appended after "&".
  EXPECT_EQ(0u,
            m_Transport.UpgradeRequest().find("GET HTTPS://[::1]/speech/recognition/dictation/cognitiveservices/"
                                              "v1?x=1&format=detailed&language=en-US HTTP/1.1\r\nHost:[::1]:443\r\n"));
}

TEST_F(SessionTest, RequestTextIsEncodedIntoTheQuery) {
  ConnectionParams params = TestParams("en-US\r\nX: y");
  params.m_QueryParams["a b"] = "c&d=e";
  params.m_MaxConnectionDuration = 300;
  m_Session.ProcessConnect(params);
  m_Transport.Connected();
  const std::string request = m_Transport.UpgradeRequest();
  const std::string line = request.substr(0, request.find("\r\n"));
  // The order is format, language, maxConnectionDurationSecs, then the extra parameters. Keys and
  // values are percent-encoded, so CR LF becomes %0D%0A and "&" and "=" cannot split the query.
  EXPECT_EQ("GET " + params.m_Uri +
                "?format=detailed&language=en-US%0D%0AX%3A%20y&maxConnectionDurationSecs=300&a%20b=c%26d%3De HTTP/1.1",
            line);
}

TEST_F(SessionTest, ShutdownAnswersEveryWait) {
  ConnectionParams params = TestParams();
  Open(params);
  Send(kA, 1);
  m_Session.ProcessClose();  // waits for turn.end
  EXPECT_TRUE(m_Clock.IsArmed(VESK::TimerTurnEnd));
  m_Session.ProcessShutdown();
  // Shutdown answers the waiting turn with an empty phrase before the close, and disarms the
  // turn-end timer.
  EXPECT_EQ(Texts({"message:speech.phrase:a:empty", "close"}), Calls());
  EXPECT_FALSE(m_Clock.AnyArmed());
  EXPECT_FALSE(m_Transport.IsOpen());
}
