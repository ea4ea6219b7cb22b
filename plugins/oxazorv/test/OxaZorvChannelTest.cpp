// The Google recognizer's channel and StreamingRecognize method on the engine's real event
// processor, against an in-process speech service: frames go in on a media thread of the test,
// through the detector (with the scripted VAD) to the event thread, and from there over gRPC;
// the processor's timers run on a clock the test moves. Each case lists what the client must
// see, in order; the channel is then closed, and the close must be answered with nothing left
// outstanding. Orderings that matter are forced from the event thread itself: a log line or a
// message of the channel triggers the next request, so no case depends on timing.
#include "FakeSpeechService.h"
#include "FakeWebhookService.h"
#include "OxaChannelHarness.h"
#include "OxaPluginEntry.h"
#include "OxaZorvEngine.h"
#include "recog/OxaRecogChannel.h"
#include "sdi_vad_script.h"

#include <apr_general.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace ZORV::Fake;

using OxaTest::kChannelWait;

const mrcp_engine_method_vtable_t g_EngineVtable = {ZORV::DestroyEngine, ZORV::OpenEngine, ZORV::CloseEngine,
                                                    ZORV::CreateChannel};

// Messages of a result end in " <speech input>".
std::string Describe(const mrcp_message_t* message) { return OxaTest::DescribeRecogMessage(message, true); }

// A listening socket that never answers: a stream to it is never created.
class Blackhole {
 public:
  Blackhole() {
    m_Fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(m_Fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(m_Fd, 8) == 0 &&
        getsockname(m_Fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      m_Port = ntohs(address.sin_port);
  }
  ~Blackhole() { close(m_Fd); }
  int GetPort() const { return m_Port; }

 private:
  int m_Fd;
  int m_Port = 0;
};

class Harness : public OxaTest::ChannelHarness {
 public:
  explicit Harness(apr_pool_t* pool) : ChannelHarness(pool, MRCP_RECOGNIZER_RESOURCE, Describe) {}

  ~Harness() override {
    Shutdown();
    m_Service.Release();
    m_Webhook.Release();
    if (m_pServer) m_pServer->Shutdown();
  }

  // webhook: attributes of an enabled webhook element, whose service is the speech service's
  // server; null: no webhook.
  bool Start(const std::vector<Script>& scripts, const std::string& settings, bool blackhole,
             const char* webhook = nullptr) {
    int port = 0;
    if (blackhole) {
      m_pBlackhole.reset(new Blackhole());
      port = m_pBlackhole->GetPort();
    } else {
      m_Service.SetScripts(scripts);
      grpc::ServerBuilder builder;
      builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
      builder.RegisterService(&m_Service);
      builder.RegisterService(&m_Webhook);
      m_pServer = builder.BuildAndStart();
    }
    if (port <= 0) return false;
    const std::string target = "127.0.0.1:" + std::to_string(port);
    Layout().WriteFile("data/service-account.json", "{}");
    Layout().WriteFile(
        "conf/oxazorv.xml",
        "<oxazorv gapp-credentials-file=\"service-account.json\">\n"
        "  <streaming-recognition service-uri=\"" +
            target + "\" secure-transport=\"false\" " + settings +
            "/>\n"
            "  <speech-dtmf-input-detector speech-start-timeout=\"50\" speech-complete-timeout=\"200\"\n"
            "    speech-incomplete-timeout=\"200\" noinput-timeout=\"5000\" input-timeout=\"20000\"/>\n" +
            (webhook ? "  <webhook enable=\"true\" service-uri=\"" + target + "\" " + webhook + "/>\n"
                     : std::string()) +
            "</oxazorv>\n");
    if (!OpenRecognizer(ZORV::CreateEngineObject(), &g_EngineVtable, 8000)) return false;
    // The detector decides with the scripted VAD, not the real one.
    EXPECT_GT(sdi_vad_script_get(SDI_VAD_CREATED), 0);
    return true;
  }

  std::vector<Record> Streams() const { return m_Service.Records(); }
  bool WaitStreamsEnded() { return m_Service.WaitEnded(kChannelWait); }
  bool WaitFirstStreamHalfClosed() { return m_Service.WaitFirstHalfClosed(kChannelWait); }
  WebhookService& Webhook() { return m_Webhook; }
  bool WaitWebhookCallsEnded() { return m_Webhook.WaitEnded(kChannelWait); }

 private:
  SpeechService m_Service;
  WebhookService m_Webhook;
  std::unique_ptr<grpc::Server> m_pServer;
  std::unique_ptr<Blackhole> m_pBlackhole;
};

const size_t kAtMostOne = ~static_cast<size_t>(0);
const size_t kOneOrTwo = kAtMostOne - 1;

const char* const kContinuous = "single-utterance=\"false\" max-stream-duration=\"4000\"";

// The first stream's script: a final result, then more audio than it covers.
Script FinalThenMore(const Script& rest = Script()) {
  Script script = {On(Step::OnAudio, Step::Final, "one", 1600), On(Step::OnAudio, Step::Interim, "more", 4800)};
  script.insert(script.end(), rest.begin(), rest.end());
  return script;
}

// Runs the first stream to its limit once it has more audio than its final result covers.
void ReachStreamLimit(Harness& h) {
  ASSERT_TRUE(h.WaitLog("transcript [more]"));
  h.Advance(2999);
  EXPECT_LT(h.FindLog("Stream Renewal [Running -> Due]"), 0);
  h.Advance(1);
  ASSERT_TRUE(h.WaitLog("Stream Renewal [Running -> Due]"));
  h.Advance(1000);
}

// Once the next stream runs, the input ends and the recognition completes.
void FinishInTheNextStream(Harness& h) {
  ASSERT_TRUE(h.WaitLog("Stream Renewal [Opening -> Running]"));
  h.TrimAudio(50);
  ASSERT_TRUE(h.WaitMessages(3));
}

// The service ends the first stream by itself.
void SpeakIntoTheNextStream(Harness& h) {
  h.Send(RECOGNIZER_RECOGNIZE);
  h.Audio(true, 5000);
  FinishInTheNextStream(h);
}

const std::vector<std::string> kOneTwo = {"RECOGNIZE 200 IN-PROGRESS", "START-OF-INPUT",
                                          "RECOGNITION-COMPLETE 000 <one two>"};

// The second stream went on from the audio the first one's final result ended at: it got the
// rest, carried over (exactly what the first had beyond it, when all its writes were read), and
// everything after, so that the two hold the input once, without gap or overlap.
void ExpectCarriedOver(Harness& h, bool exact) {
  const std::vector<Record> streams = h.Streams();
  ASSERT_EQ(streams.size(), 2u);
  const Record& first = streams[0];
  EXPECT_GT(first.m_FinalBytes, 0u);
  EXPECT_GE(first.m_AudioBytes, first.m_FinalBytes);
  if (exact) {
    EXPECT_GE(h.FindLog("Carry Over [" + std::to_string(first.m_AudioBytes - first.m_FinalBytes) + " bytes]"), 0);
  }
  EXPECT_GE(h.FindLog("size=" + std::to_string(first.m_FinalBytes + streams[1].m_AudioBytes) + " bytes"), 0)
      << "the streams' audio is not the input";
}

struct Case {
  const char* m_Name;
  std::vector<Script> m_Scripts;
  std::string m_Settings;  // further streaming-recognition attributes
  bool m_Blackhole;
  // Drives the client; returns once the last expected message is due.
  std::function<void(Harness&)> m_Run;
  std::vector<std::string> m_Expected;
  size_t m_Streams;  // streams the service saw; kAtMostOne: one, or none when cancelled early
  // Further checks, after the close.
  std::function<void(Harness&)> m_Check;
};

std::ostream& operator<<(std::ostream& stream, const Case& c) { return stream << c.m_Name; }

// A RECOGNIZE and half a second of speech; returns once the client has that many messages.
std::function<void(Harness&)> Speak(size_t messages) {
  return [messages](Harness& h) {
    h.Send(RECOGNIZER_RECOGNIZE);
    h.Audio(true, 50);
    ASSERT_TRUE(h.WaitMessages(messages));
  };
}

const Case g_Cases[] = {
    {"Recognizes",
     {{On(Step::OnAudio, Step::Interim, "hel", 1000), On(Step::OnHalfClose, Step::Final, "hello")}},
     "",
     false,
     Speak(3),
     {"RECOGNIZE 200 IN-PROGRESS", "START-OF-INPUT", "RECOGNITION-COMPLETE 000 <hello>"},
     1,
     [](Harness& h) {
       // With a result in hand, the completion does not wait for the stream's status.
       const long complete = h.FindLog("-> Finishing]");
       EXPECT_GE(complete, 0);
       EXPECT_LT(complete, h.FindLog("Process gRPC Event: name [finishing]"));
     }},

    // Without a result only the status tells a no-match from a failure.
    {"EndsWithoutAResult",
     {{}},
     "",
     false,
     Speak(3),
     {"RECOGNIZE 200 IN-PROGRESS", "START-OF-INPUT", "RECOGNITION-COMPLETE 001"},
     1,
     nullptr},

    {"FailsAfterTheAudio",
     {{On(Step::OnHalfClose, Step::Fail, "unavailable")}},
     "",
     false,
     Speak(2),
     {"RECOGNIZE 200 IN-PROGRESS", "RECOGNITION-COMPLETE 006"},
     1,
     nullptr},

    {"SpeechLateInTheNoInputTime",
     {{On(Step::OnHalfClose, Step::Final, "hello")}},
     "",
     false,
     [](Harness& h) {
       // Start-of-input from the service: the caller's own onset still ends the no-input wait.
       h.Send(RECOGNIZER_RECOGNIZE, [](mrcp_message_t* request) {
         request->recog_header.no_input_timeout = 300;
         mrcp_resource_header_property_add(request, RECOGNIZER_HEADER_NO_INPUT_TIMEOUT);
       });
       h.Audio(false, 20);
       h.Audio(true, 100);
       ASSERT_TRUE(h.WaitMessages(3));
     },
     {"RECOGNIZE 200 IN-PROGRESS", "START-OF-INPUT", "RECOGNITION-COMPLETE 000 <hello>"},
     1,
     [](Harness& h) {
       EXPECT_GE(h.Streams()[0].m_AudioBytes, 90u * 160u) << "the speech was cut by the no-input timer";
       EXPECT_LT(h.FindLog("Input Complete [timedout]"), 0);
     }},

    {"StopDuringWrite",
     {{}},
     "",
     false,
     [](Harness& h) {
       // Posted while the first audio write is being issued: processed before it completes. The
       // speech lasts until then, however slowly the stream opens.
       h.OnLog("Send [", [&h] {
         h.Send(RECOGNIZER_STOP);
         h.TrimAudio(0);
       });
       h.Send(RECOGNIZER_RECOGNIZE);
       h.Audio(true, 5000);
       ASSERT_TRUE(h.WaitMessages(2));
     },
     {"RECOGNIZE 200 IN-PROGRESS", "STOP 200 COMPLETE [1]"},
     // A cancel can overtake the call on its way to the service, which then never sees it.
     kAtMostOne,
     [](Harness& h) {
       const long send = h.FindLog("Send [");
       const long stop = h.FindLog("Stop Input", send);
       const long written = h.FindLog("Process gRPC Event: name [writing]", send);
       EXPECT_GE(stop, 0);
       EXPECT_LT(stop, written) << "the STOP did not come while the write was outstanding";
       EXPECT_GE(h.FindLog("Cancel Streaming Recognize", stop), 0);
       for (const Record& stream : h.Streams()) EXPECT_TRUE(stream.m_Cancelled);
     }},

    {"CloseDuringFinish",
     {{On(Step::OnHalfClose, Step::Final, "hello")}},
     "",
     false,
     [](Harness& h) {
       h.OnLog("Finish Streaming", [&h] { h.CloseChannel(); });
       h.Send(RECOGNIZER_RECOGNIZE);
       h.Audio(true, 50);
       ASSERT_TRUE(h.WaitClosed());
     },
     {"RECOGNIZE 200 IN-PROGRESS", "START-OF-INPUT", "RECOGNITION-COMPLETE 000 <hello>"},
     1,
     [](Harness& h) {
       const long finish = h.FindLog("Finish Streaming");
       EXPECT_LT(finish, h.FindLog("Close <ch1@zorv>"));
       EXPECT_LT(h.FindLog("Process gRPC Event: name [finishing]"), h.FindLog("Send Close Response"));
     }},

    {"RestartsAfterEmptyUtterance",
     {{On(Step::OnAudio, Step::EndOfUtterance, "", 1000)}, {On(Step::OnHalfClose, Step::Final, "hello")}},
     "",
     false,
     [](Harness& h) {
       // The speech lasts until the first stream has ended empty, however slowly it goes.
       h.OnLog("Skip Empty Result", [&h] { h.TrimAudio(50); });
       h.Send(RECOGNIZER_RECOGNIZE);
       h.Audio(true, 5000);
       ASSERT_TRUE(h.WaitMessages(3));
     },
     {"RECOGNIZE 200 IN-PROGRESS", "START-OF-INPUT", "RECOGNITION-COMPLETE 000 <hello>"},
     2,
     [](Harness& h) {
       EXPECT_GE(h.FindLog("Skip Empty Result"), 0);
       const std::vector<Record> streams = h.Streams();
       EXPECT_TRUE(streams[0].m_HalfClosed);
       EXPECT_TRUE(streams[1].m_Configured);
       EXPECT_GT(streams[1].m_AudioBytes, 0u);
     }},

    {"HoldsBackRecognize",
     {{On(Step::OnHalfClose, Step::Final, "one")}, {On(Step::OnHalfClose, Step::Final, "two")}},
     "",
     false,
     [](Harness& h) {
       // Sent from the event thread as the first result goes out, before the stream's end is
       // taken in: it waits for it.
       h.OnMessage("RECOGNITION-COMPLETE", [&h] { h.Send(RECOGNIZER_RECOGNIZE); });
       h.Send(RECOGNIZER_RECOGNIZE);
       h.Audio(true, 50);
       ASSERT_TRUE(h.WaitMessages(4));
       h.Audio(true, 50);
       ASSERT_TRUE(h.WaitMessages(6));
     },
     {"RECOGNIZE 200 IN-PROGRESS", "START-OF-INPUT", "RECOGNITION-COMPLETE 000 <one>", "RECOGNIZE 200 IN-PROGRESS",
      "START-OF-INPUT", "RECOGNITION-COMPLETE 000 <two>"},
     2,
     [](Harness& h) { EXPECT_GE(h.FindLog("Wait for Finish to Complete"), 0); }},

    {"StopEndsAHeldBackRecognize",
     {{On(Step::OnHalfClose, Step::Final, "one")}},
     "",
     false,
     [](Harness& h) {
       h.OnMessage("RECOGNITION-COMPLETE", [&h] {
         h.Send(RECOGNIZER_RECOGNIZE);
         h.Send(RECOGNIZER_STOP);
       });
       h.Send(RECOGNIZER_RECOGNIZE);
       h.Audio(true, 50);
       ASSERT_TRUE(h.WaitMessages(5));
     },
     {"RECOGNIZE 200 IN-PROGRESS", "START-OF-INPUT", "RECOGNITION-COMPLETE 000 <one>",
      "RECOGNIZE 200 COMPLETE cause=011", "STOP 200 COMPLETE [2]"},
     1,
     nullptr},

    {"ServiceSilentAfterHalfClose",
     {{On(Step::OnAudio, Step::Interim, "hel", 1000), On(Step::OnHalfClose, Step::Hang)}},
     "final-result-timeout=\"1000\"",
     false,
     [](Harness& h) {
       h.Send(RECOGNIZER_RECOGNIZE);
       h.Audio(true, 50);
       ASSERT_TRUE(h.WaitLog("-> InputComplete]"));
       ASSERT_TRUE(h.WaitMessages(2));
       h.Advance(999);
       EXPECT_EQ(h.Messages().size(), 2u);
       h.Advance(1);
       ASSERT_TRUE(h.WaitMessages(3));
     },
     {"RECOGNIZE 200 IN-PROGRESS", "START-OF-INPUT", "RECOGNITION-COMPLETE 006"},
     1,
     [](Harness& h) { EXPECT_TRUE(h.Streams()[0].m_Cancelled); }},

    {"StopWhileServiceSilent",
     {{On(Step::OnAudio, Step::Interim, "hel", 1000), On(Step::OnHalfClose, Step::Hang)}},
     "",
     false,
     [](Harness& h) {
       h.Send(RECOGNIZER_RECOGNIZE);
       h.Audio(true, 50);
       ASSERT_TRUE(h.WaitLog("-> InputComplete]"));
       // The service's interim result (START-OF-INPUT) may come after the end of the input.
       ASSERT_TRUE(h.WaitMessages(2));
       h.Send(RECOGNIZER_STOP);
       ASSERT_TRUE(h.WaitMessages(3));
     },
     {"RECOGNIZE 200 IN-PROGRESS", "START-OF-INPUT", "STOP 200 COMPLETE [1]"},
     1,
     nullptr},

    {"StreamCreationTimesOut",
     {},
     "stream-creation-timeout=\"300\"",
     true,
     [](Harness& h) {
       h.Send(RECOGNIZER_RECOGNIZE);
       ASSERT_TRUE(h.WaitMessages(1));
       h.Audio(true, 20);
       h.Advance(299);
       EXPECT_LT(h.FindLog("Create gRPC Stream Timed out"), 0);
       h.Advance(1);
       ASSERT_TRUE(h.WaitMessages(2));
     },
     {"RECOGNIZE 200 IN-PROGRESS", "RECOGNITION-COMPLETE 006"},
     0,
     [](Harness& h) { EXPECT_GE(h.FindLog("Create gRPC Stream Timed out"), 0); }},

    // ---- continuous recognition over several streams (kContinuous: limit 4000 ms, the last
    // 1000 ms of it the window in which a final result renews the stream) ----

    {"RenewsAtTheStreamLimit",
     {FinalThenMore(), {On(Step::OnHalfClose, Step::Final, " two")}},
     kContinuous,
     false,
     [](Harness& h) {
       h.Send(RECOGNIZER_RECOGNIZE);
       h.Audio(true, 5000);
       ReachStreamLimit(h);
       FinishInTheNextStream(h);
     },
     kOneTwo,
     2,
     [](Harness& h) {
       EXPECT_GE(h.FindLog("Renew gRPC Stream [stream limit]"), 0);
       EXPECT_GT(h.Streams()[0].m_AudioBytes, h.Streams()[0].m_FinalBytes) << "nothing was left to carry over";
       ExpectCarriedOver(h, true);
     }},

    // Near the limit, a final result is the moment to renew: little or nothing is carried over.
    {"RenewsAtAFinalResultNearTheLimit",
     {{On(Step::OnAudio, Step::Final, "one", 1600)}, {On(Step::OnHalfClose, Step::Final, " two")}},
     kContinuous,
     false,
     [](Harness& h) {
       h.Send(RECOGNIZER_RECOGNIZE);
       ASSERT_TRUE(h.WaitLog("Recognition Phase [Starting -> Streaming]"));
       h.Advance(3000);
       ASSERT_TRUE(h.WaitLog("Stream Renewal [Running -> Due]"));
       h.Audio(true, 5000);
       FinishInTheNextStream(h);
     },
     kOneTwo,
     2,
     [](Harness& h) {
       EXPECT_GE(h.FindLog("Renew gRPC Stream [final result]"), 0);
       ExpectCarriedOver(h, true);
     }},

    // The audio timeout and the stream limit both end a stream with OUT_OF_RANGE.
    {"RenewsWhenTheServiceEndsTheStream",
     {{On(Step::OnAudio, Step::Final, "one", 1600),
       On(Step::OnAudio, Step::OutOfRange, "Audio Timeout Error: Long duration elapsed without audio.", 4800)},
      {On(Step::OnHalfClose, Step::Final, " two")}},
     "single-utterance=\"false\"",
     false,
     SpeakIntoTheNextStream,
     kOneTwo,
     2,
     [](Harness& h) {
       EXPECT_GE(h.FindLog("Renew gRPC Stream [ended by the service]"), 0);
       // Writes on their way when the service ended the stream are carried over too.
       ExpectCarriedOver(h, false);
     }},

    // Ended right at its configuration: the next stream takes all the audio.
    {"RenewsAStreamEndedAtItsConfiguration",
     {{On(Step::OnConfig, Step::OutOfRange, "Audio Timeout Error: Long duration elapsed without audio.")},
      {On(Step::OnHalfClose, Step::Final, "one")}},
     "single-utterance=\"false\"",
     false,
     SpeakIntoTheNextStream,
     {"RECOGNIZE 200 IN-PROGRESS", "START-OF-INPUT", "RECOGNITION-COMPLETE 000 <one>"},
     2,
     [](Harness& h) {
       EXPECT_GE(h.FindLog("size=" + std::to_string(h.Streams()[1].m_AudioBytes) + " bytes"), 0)
           << "the second stream did not get all the audio";
     }},

    // The stream ended for its successor never ends: after the final-result timeout it is
    // cancelled, and the successor takes the audio it did not acknowledge.
    {"RenewsPastAStreamThatDoesNotEnd",
     {FinalThenMore({On(Step::OnHalfClose, Step::Hang)}), {On(Step::OnHalfClose, Step::Final, " two")}},
     std::string(kContinuous) + " final-result-timeout=\"1000\"",
     false,
     [](Harness& h) {
       h.Send(RECOGNIZER_RECOGNIZE);
       h.Audio(true, 5000);
       ReachStreamLimit(h);
       ASSERT_TRUE(h.WaitLog("Stream Renewal [Due -> Draining]"));
       // The service has read all the stream's audio before its time is up.
       ASSERT_TRUE(h.WaitFirstStreamHalfClosed());
       h.Advance(999);
       EXPECT_LT(h.FindLog("Ended Stream Timed out"), 0);
       h.Advance(1);
       FinishInTheNextStream(h);
     },
     kOneTwo,
     2,
     [](Harness& h) {
       EXPECT_GE(h.FindLog("Ended Stream Timed out"), 0);
       EXPECT_TRUE(h.Streams()[0].m_Cancelled);
       ExpectCarriedOver(h, true);
     }},

    // STOP while the ended stream gives its last results, and while the next one opens: the
    // STOP is answered and every stream ends.
    {"StopWhileTheStreamIsRenewed",
     {FinalThenMore({On(Step::OnHalfClose, Step::Hang)})},
     kContinuous,
     false,
     [](Harness& h) {
       h.OnLog("Renew gRPC Stream [stream limit]", [&h] { h.Send(RECOGNIZER_STOP); });
       h.Send(RECOGNIZER_RECOGNIZE);
       h.Audio(true, 5000);
       ReachStreamLimit(h);
       ASSERT_TRUE(h.WaitMessages(3));
     },
     {"RECOGNIZE 200 IN-PROGRESS", "START-OF-INPUT", "STOP 200 COMPLETE [1]"},
     1,
     [](Harness& h) {
       EXPECT_LT(h.FindLog("Carry Over ["), 0);
       EXPECT_TRUE(h.Streams()[0].m_Cancelled);
     }},
    {"StopWhileTheNextStreamOpens",
     {FinalThenMore(), {On(Step::OnConfig, Step::Hang)}},
     kContinuous,
     false,
     [](Harness& h) {
       // Posted from the event thread before the next stream is asked for: processed before its
       // creation completes.
       h.OnLog("Carry Over [", [&h] { h.Send(RECOGNIZER_STOP); });
       h.Send(RECOGNIZER_RECOGNIZE);
       h.Audio(true, 5000);
       ReachStreamLimit(h);
       ASSERT_TRUE(h.WaitMessages(3));
     },
     {"RECOGNIZE 200 IN-PROGRESS", "START-OF-INPUT", "STOP 200 COMPLETE [1]"},
     // The cancel may overtake the second call on its way to the service.
     kOneOrTwo,
     [](Harness& h) {
       const long opening = h.FindLog("Stream Renewal [Draining -> Opening]");
       EXPECT_GE(opening, 0);
       EXPECT_LT(opening, h.FindLog("Stop Input"));
     }},
    {"CloseWhileTheStreamIsRenewed",
     {FinalThenMore({On(Step::OnHalfClose, Step::Hang)})},
     kContinuous,
     false,
     [](Harness& h) {
       h.OnLog("Renew gRPC Stream [stream limit]", [&h] { h.CloseChannel(); });
       h.Send(RECOGNIZER_RECOGNIZE);
       h.Audio(true, 5000);
       ReachStreamLimit(h);
       ASSERT_TRUE(h.WaitClosed());
     },
     {"RECOGNIZE 200 IN-PROGRESS", "START-OF-INPUT"},
     1,
     [](Harness& h) { EXPECT_TRUE(h.Streams()[0].m_Cancelled); }},
};

class HarnessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { apr_initialize(); }
  void SetUp() override { apr_pool_create(&m_pPool, nullptr); }
  void TearDown() override { apr_pool_destroy(m_pPool); }

  apr_pool_t* m_pPool = nullptr;
};

class ChannelTest : public HarnessTest, public ::testing::WithParamInterface<Case> {};

TEST_P(ChannelTest, Case) {
  const Case& c = GetParam();
  Harness harness(m_pPool);
  ASSERT_TRUE(harness.Start(c.m_Scripts, c.m_Settings, c.m_Blackhole));
  c.m_Run(harness);
  harness.CloseChannel();
  ASSERT_TRUE(harness.WaitClosed()) << "the close was not answered";
  EXPECT_EQ(harness.Messages(), c.m_Expected);
  EXPECT_TRUE(harness.WaitStreamsEnded()) << "a stream is still open after the close";
  if (c.m_Streams == kAtMostOne) {
    EXPECT_LE(harness.Streams().size(), 1u);
  } else if (c.m_Streams == kOneOrTwo) {
    EXPECT_GE(harness.Streams().size(), 1u);
    EXPECT_LE(harness.Streams().size(), 2u);
  } else {
    EXPECT_EQ(harness.Streams().size(), c.m_Streams);
  }
  if (c.m_Check) c.m_Check(harness);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChannelTest, ::testing::ValuesIn(g_Cases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.m_Name; });

// A channel the server lets go of without a close: the event thread releases it behind what is
// queued for it, so that the stream it had outstanding is cancelled and nothing of it (a report, an
// input event, a timer) reaches the freed channel.
TEST_F(ChannelTest, DestroyedWithoutCloseWhileTheServiceHasTheStream) {
  Harness harness(m_pPool);
  ASSERT_TRUE(
      harness.Start({{On(Step::OnAudio, Step::Interim, "hel", 1000), On(Step::OnHalfClose, Step::Hang)}}, "", false));
  harness.Send(RECOGNIZER_RECOGNIZE);
  harness.Audio(true, 50);
  ASSERT_TRUE(harness.WaitLog("Received Response"));  // the service has the stream
  ASSERT_TRUE(harness.WaitLog("-> InputComplete]"));  // the final-result timer is armed
  harness.DestroyChannel();
  EXPECT_GE(harness.FindLog("Destroy Unclosed Channel <ch1@zorv>"), 0);
  EXPECT_TRUE(harness.WaitStreamsEnded());
  ASSERT_EQ(harness.Streams().size(), 1u);
  EXPECT_TRUE(harness.Streams()[0].m_Cancelled);
  EXPECT_TRUE(harness.CloseEngine());
}

// The engine closes under a channel still open, whose stream-creation timer is armed, and the
// channel is destroyed afterwards: the timer went with the event processor, so the channel must
// have let go of it at the shutdown.
TEST_F(ChannelTest, EngineClosedUnderAnOpenChannel) {
  Harness harness(m_pPool);
  ASSERT_TRUE(harness.Start({}, "stream-creation-timeout=\"300\"", true));
  harness.Send(RECOGNIZER_RECOGNIZE);
  ASSERT_TRUE(harness.WaitLog("Start gRPC Timer [300 ms] <ch1@zorv>"));
  EXPECT_TRUE(harness.CloseEngine());
  harness.DestroyChannel();
  EXPECT_EQ(harness.Messages(), std::vector<std::string>{"RECOGNIZE 200 IN-PROGRESS"});
}

// ---- the webhook ----

const Script kHello = {On(Step::OnHalfClose, Step::Final, "hello")};

// A RECOGNIZE with these vendor-specific parameters.
std::function<void(mrcp_message_t*)> WithParams(std::vector<std::pair<const char*, const char*>> params) {
  return [params](mrcp_message_t* request) {
    mrcp_generic_header_t* generic = mrcp_generic_header_prepare(request);
    generic->vendor_specific_params = apt_pair_array_create(params.size(), request->pool);
    for (const auto& param : params)
      apt_pair_array_append(generic->vendor_specific_params, param.first, param.second, request->pool);
    mrcp_generic_header_property_add(request, GENERIC_HEADER_VENDOR_SPECIFIC_PARAMS);
  };
}

// The webhook gets the transcript, its confidence, the channel identifier twice and the request's
// webhook parameters; its answer, escaped, is the instance of the result.
TEST_F(HarnessTest, WebhookAnswerIsTheInstance) {
  Harness h(m_pPool);
  ASSERT_TRUE(h.Start({kHello}, "", false, "deadline=\"20000\""));
  h.Webhook().SetAnswer(WebhookService::Content, "<yes/> & \"more\"\nline");
  h.Send(RECOGNIZER_RECOGNIZE, WithParams({{"webhook.params.b", "2"}, {"webhook.params.a", "\"1\""}}));
  h.Audio(true, 50);
  ASSERT_TRUE(h.WaitMessages(3));
  h.CloseChannel();
  ASSERT_TRUE(h.WaitClosed());
  EXPECT_EQ(h.Messages(), (std::vector<std::string>{"RECOGNIZE 200 IN-PROGRESS", "START-OF-INPUT",
                                                    "RECOGNITION-COMPLETE 000 <hello>"}));
  EXPECT_EQ(h.LastBody(),
            "<?xml version=\"1.0\"?>\n<result><interpretation grammar=\"builtin:speech/transcribe\" "
            "confidence=\"0.9\">\n  <instance>&lt;yes/&gt; &amp; &quot;more&quot; line</instance>\n"
            "  <input mode=\"speech\">hello</input>\n</interpretation>\n</result>");
  const std::vector<WebhookService::Call> calls = h.Webhook().Calls();
  ASSERT_EQ(calls.size(), 1u);
  const oxa_sr_webhook::WebhookRequest& request = calls[0].m_Request;
  EXPECT_EQ(request.conversation_id(), "ch1");
  EXPECT_EQ(request.request_id(), "ch1");
  EXPECT_EQ(request.transcribed_text(), "hello");
  EXPECT_EQ(request.confidence_score(), 0.9f);
  EXPECT_EQ(request.parameters_size(), 2);
  EXPECT_EQ(request.parameters().at("a"), "1");
  EXPECT_EQ(request.parameters().at("b"), "2");
  EXPECT_TRUE(calls[0].m_Authorization.empty());
  EXPECT_GE(h.FindLog("Set Webhook Deadline [20000 ms] <ch1@zorv>"), 0);
}

// What ends a webhook call without its answer, and what the client then sees. Each case lists the
// messages after "RECOGNIZE 200 IN-PROGRESS" and "START-OF-INPUT".
struct WebhookCase {
  const char* m_Name;
  WebhookService::Answer m_Answer;
  const char* m_Webhook;  // webhook attributes
  // Acts once the webhook service has the call (on its thread); may be null.
  std::function<void(Harness&)> m_OnCall;
  std::vector<std::string> m_Expected;
  const char* m_Log;  // a line that must be logged; may be empty
};

std::ostream& operator<<(std::ostream& stream, const WebhookCase& c) { return stream << c.m_Name; }

const WebhookCase g_WebhookCases[] = {
    {"FailureIsARecognizerError",
     WebhookService::Fail,
     "",
     nullptr,
     {"RECOGNITION-COMPLETE 006"},
     "Webhook Error [failed] gRPC status 14: backend down <ch1@zorv>"},
    // A real-time deadline, short: the call hangs until it passes.
    {"DeadlineIsARecognizerError",
     WebhookService::Hang,
     "deadline=\"100\"",
     nullptr,
     {"RECOGNITION-COMPLETE 006"},
     "Webhook Error [timed out]"},
    {"StopEndsTheCall",
     WebhookService::Hang,
     "",
     [](Harness& h) { h.Send(RECOGNIZER_STOP); },
     {"STOP 200 COMPLETE [1]"},
     "Cancel Complete Conversation <ch1@zorv>"},
    // The close is answered once the cancelled call has ended; no RECOGNITION-COMPLETE is sent.
    {"CloseEndsTheCall",
     WebhookService::Hang,
     "",
     [](Harness& h) { h.CloseChannel(); },
     {},
     "Cancel Complete Conversation <ch1@zorv>"},
};

class WebhookTest : public HarnessTest, public ::testing::WithParamInterface<WebhookCase> {};

TEST_P(WebhookTest, Case) {
  const WebhookCase& c = GetParam();
  Harness h(m_pPool);
  ASSERT_TRUE(h.Start({kHello}, "", false, c.m_Webhook));
  h.Webhook().SetAnswer(c.m_Answer);
  if (c.m_OnCall) h.Webhook().OnCall([&h, &c] { c.m_OnCall(h); });
  h.Send(RECOGNIZER_RECOGNIZE);
  h.Audio(true, 50);
  ASSERT_TRUE(h.WaitLog("gRPC Trigger Webhook transcript [hello] confidence [0.90] <ch1@zorv>"));
  if (c.m_OnCall) {
    ASSERT_TRUE(h.Webhook().WaitCalls(1, kChannelWait));
  }
  ASSERT_TRUE(h.WaitMessages(2 + c.m_Expected.size()));
  h.CloseChannel();
  ASSERT_TRUE(h.WaitClosed()) << "the close was not answered";
  std::vector<std::string> expected = {"RECOGNIZE 200 IN-PROGRESS", "START-OF-INPUT"};
  expected.insert(expected.end(), c.m_Expected.begin(), c.m_Expected.end());
  EXPECT_EQ(h.Messages(), expected);
  EXPECT_TRUE(h.WaitWebhookCallsEnded()) << "a webhook call is still open after the close";
  // A deadline can pass before the call reaches the service, which then never sees it.
  const std::vector<WebhookService::Call> calls = h.Webhook().Calls();
  EXPECT_LE(calls.size(), 1u);
  if (c.m_Answer == WebhookService::Hang) {
    for (const WebhookService::Call& call : calls) EXPECT_TRUE(call.m_Cancelled);
  }
  if (*c.m_Log) {
    EXPECT_GE(h.FindLog(c.m_Log), 0) << c.m_Log;
  }
  // The close waited for the call's end.
  const long finished = h.FindLog("Process gRPC Event: name [finishing]", h.FindLog("gRPC Trigger Webhook"));
  EXPECT_GE(finished, 0);
  EXPECT_LT(finished, h.FindLog("Send Close Response"));
}

INSTANTIATE_TEST_SUITE_P(Cases, WebhookTest, ::testing::ValuesIn(g_WebhookCases),
                         [](const ::testing::TestParamInfo<WebhookCase>& info) { return info.param.m_Name; });

// A recognition below the confidence threshold is a no-match of its own: the webhook is not asked.
TEST_F(HarnessTest, WebhookIsNotAskedAboutANoMatch) {
  Harness h(m_pPool);
  ASSERT_TRUE(h.Start({kHello}, "", false, ""));
  h.Send(RECOGNIZER_RECOGNIZE, [](mrcp_message_t* request) {
    request->recog_header.confidence_threshold = 0.95f;
    mrcp_resource_header_property_add(request, RECOGNIZER_HEADER_CONFIDENCE_THRESHOLD);
  });
  h.Audio(true, 50);
  ASSERT_TRUE(h.WaitMessages(3));
  EXPECT_EQ(h.Messages().back(), "RECOGNITION-COMPLETE 001");
  EXPECT_TRUE(h.Webhook().Calls().empty());
}

// The token goes as "authorization: Bearer <token>" over an insecure channel when the document
// allows it; it never reaches the log.
TEST_F(HarnessTest, WebhookTokenOnAnInsecureChannelWhenAllowed) {
  Harness h(m_pPool);
  ASSERT_TRUE(h.Start({kHello}, "", false, "auth-token=\"t0k-s3cret\" allow-insecure-token=\"true\""));
  h.Send(RECOGNIZER_RECOGNIZE);
  h.Audio(true, 50);
  ASSERT_TRUE(h.WaitMessages(3));
  EXPECT_EQ(h.Messages().back(), "RECOGNITION-COMPLETE 000 <hello>");
  ASSERT_EQ(h.Webhook().Calls().size(), 1u);
  EXPECT_EQ(h.Webhook().Calls()[0].m_Authorization, std::vector<std::string>{"Bearer t0k-s3cret"});
  EXPECT_GE(h.FindLog("Set Webhook Credentials [10 bytes] <ch1@zorv>"), 0);
  EXPECT_GE(h.FindLog("Load Webhook Attribute: auth-token = <hidden, 10 bytes>"), 0);
  EXPECT_LT(h.FindLog("t0k-s3cret"), 0) << "the token reached the log";
}

// Without that, a token on an insecure channel would make gRPC refuse every call: the engine
// refuses to open instead, and says why.
TEST_F(HarnessTest, WebhookTokenOnAnInsecureChannelRefusedAtOpen) {
  Harness h(m_pPool);
  EXPECT_FALSE(h.Start({kHello}, "", false, "auth-token=\"t0k-s3cret\""));
  EXPECT_GE(h.FindLog("Webhook auth-token Refused on an Insecure Connection"), 0);
}

// The engine closes under a channel whose webhook call hangs: the call is cancelled and the close
// answered.
TEST_F(HarnessTest, EngineClosedDuringAWebhookCall) {
  Harness h(m_pPool);
  ASSERT_TRUE(h.Start({kHello}, "", false, ""));
  h.Webhook().SetAnswer(WebhookService::Hang);
  h.Send(RECOGNIZER_RECOGNIZE);
  h.Audio(true, 50);
  ASSERT_TRUE(h.Webhook().WaitCalls(1, kChannelWait));
  EXPECT_TRUE(h.CloseEngine());
  h.DestroyChannel();
  EXPECT_TRUE(h.WaitWebhookCallsEnded());
  ASSERT_EQ(h.Webhook().Calls().size(), 1u);
  EXPECT_TRUE(h.Webhook().Calls()[0].m_Cancelled);
  EXPECT_EQ(h.Messages(), (std::vector<std::string>{"RECOGNIZE 200 IN-PROGRESS", "START-OF-INPUT"}));
}

}  // namespace
