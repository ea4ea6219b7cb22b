// The synthesizer channel on the engine's real event processor, with a stand-in for the service
// side: the test sees every request the channel would send to the loop, answers with audio and
// completions of its choice (late and stale ones included), and reads the frames itself as the
// server's media thread does. The channel has no timer of its own; every step is forced by the
// test, so no case depends on timing.
#include "OxaChannelHarness.h"
#include "OxaLumoChannel.h"
#include "OxaLumoEngine.h"
#include "OxaPluginEntry.h"

#include <apr_file_info.h>
#include <apr_general.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using LUMO::WebSocketConnection;

// Exercises the synthesizer channel through the harness with TestEngine in place of the real
// engine object. Each channel it creates is a FakeServiceChannel that appends every synthesis
// request and cancel to the fixture's ServiceLog. Each test calls Start to write the configuration
// files and open engine and channel, then alternates client requests (Send, Speak), service
// reports (Data, Complete) and frame reads (Read, ReadAudio). It checks the MRCP messages as the
// one-line strings Describe renders, and checks the files left in the layout's var folders.
const mrcp_engine_method_vtable_t g_EngineVtable = {LUMO::DestroyEngine, LUMO::OpenEngine, LUMO::CloseEngine,
                                                    LUMO::CreateChannel};

// "SPEAK 200 IN-PROGRESS", "SPEAK-COMPLETE 3 000", with " cause=NNN" on a response that carries
// one and " [ids]" for an Active-Request-Id-List.
std::string Describe(const mrcp_message_t* message) {
  const mrcp_start_line_t& line = message->start_line;
  const bool hasCause = mrcp_resource_header_property_check(message, SYNTHESIZER_HEADER_COMPLETION_CAUSE) == TRUE;
  // Three digits with leading zeros, so completion cause 4 renders as "004"; eight bytes leave
  // room for a sign and more digits.
  char cause[8];
  snprintf(cause, sizeof(cause), "%03d", static_cast<int>(message->synth_header.completion_cause));
  std::string text;
  // Responses show method, status code and request state; events show event name and request id
  // instead of a status.
  if (line.message_type == MRCP_MESSAGE_TYPE_RESPONSE) {
    text = std::string(mrcp_method_name_get(MRCP_SYNTHESIZER_RESOURCE, line.method_id)) + " " +
           std::to_string(static_cast<int>(line.status_code)) + " " + mrcp_request_state_name_get(line.request_state);
    if (hasCause) text += std::string(" cause=") + cause;
  } else {
    text = std::string(mrcp_event_name_get(MRCP_SYNTHESIZER_RESOURCE, line.method_id)) + " " +
           std::to_string(line.request_id);
    if (hasCause) text += std::string(" ") + cause;
  }
  // Appended in brackets, as in "STOP 200 COMPLETE [2]", so a test sees which requests a STOP,
  // BARGE-IN or PAUSE named.
  if (mrcp_generic_header_property_check(message, GENERIC_HEADER_ACTIVE_REQUEST_ID_LIST) == TRUE) {
    const apt_str_t& list = message->generic_header.active_request_id_list;
    text += " [" + std::string(list.buf, list.length) + "]";
  }
  return text;
}

// What the channel asked of the service side.
struct ServiceLog {
  // Guards both vectors: the channel records into them on the event thread while the test thread
  // copies them out.
  std::mutex m_Mutex;
  std::vector<WebSocketConnection::SynthRequest> m_Requests;
  std::vector<uint64_t> m_Cancels;
};

class FakeServiceChannel : public LUMO::Channel {
 public:
  FakeServiceChannel(LUMO::Engine* engine, ServiceLog* log) : Channel(engine), m_pLog(log) {}

 protected:
  // Only records the request and reports success; no audio or completion comes back except through
  // the test's Data and Complete.
  bool StartRequest(const WebSocketConnection::SynthRequest& request) override {
    std::lock_guard<std::mutex> lock(m_pLog->m_Mutex);
    m_pLog->m_Requests.push_back(request);
    return true;
  }
  void CancelRequest(uint64_t synthesis) override {
    std::lock_guard<std::mutex> lock(m_pLog->m_Mutex);
    m_pLog->m_Cancels.push_back(synthesis);
  }
  bool CloseService() override { return false; }

 private:
  ServiceLog* m_pLog;
};

class TestEngine : public LUMO::Engine {
 public:
  explicit TestEngine(ServiceLog* log) : m_pLog(log) {}
  // Every channel of this engine shares the fixture's log.
  LUMO::ChannelBase* CreateChannelObject() override { return new FakeServiceChannel(this, m_pLog); }

 private:
  ServiceLog* m_pLog;
};

class ChannelTest : public ::testing::Test, public OxaTest::ChannelHarness {
 protected:
  ChannelTest() : ChannelHarness(nullptr, MRCP_SYNTHESIZER_RESOURCE, Describe) {}
  static void SetUpTestSuite() { apr_initialize(); }
  static void TearDownTestSuite() { apr_terminate(); }

  // The channel is closed and its close awaited before Shutdown, so the engine still exists while
  // the channel goes.
  void TearDown() override {
    if (Channel()) {
      CloseChannel();
      EXPECT_TRUE(WaitClosed());
    }
    Shutdown();
  }

  // An engine whose document holds elements, and a channel of the codec and rate.
  void Start(const std::string& elements, const char* codec = "PCMU", int rate = 8000) {
    // The token address answers nothing: the stand-in service never asks for a token.
    Layout().WriteFile("data/key.json",
                       "{\"auth-endpoint\": \"http://127.0.0.1:1/sts/v1.0/issueToken\", \"auth-key\": \"k\", "
                       "\"service-endpoint\": \"https://127.0.0.1:1/cognitiveservices/v1\"}");
    // The test's elements go inside the root element, so each test configures the engine with a
    // bare XML fragment such as kCachingDocument.
    Layout().WriteFile("conf/oxalumo.xml", "<oxalumo subscription-key-file=\"key.json\">" + elements + "</oxalumo>");
    // Maps the voice en-US-Guy to the service name en-US-GuyNeural, which the first test looks for
    // in the request's SSML.
    Layout().WriteFile("conf/oxaazurevoices.xml",
                       "<oxaazurevoices><voice name=\"en-US-Guy\" gender=\"Male\" language=\"en-US\" "
                       "service-name=\"en-US-GuyNeural\"/></oxaazurevoices>");
    ASSERT_TRUE(OpenEngine(new TestEngine(&m_Service), &g_EngineVtable));
    // One frame is 10 ms: rate / 100 samples, two bytes each for LPCM and one for the G.711
    // codecs; PCMU at 8000 gives 80 bytes, LPCM at 16000 gives 160 * 2 = 320.
    m_FrameSize = static_cast<size_t>(rate / 100) * (std::string(codec) == "LPCM" ? 2 : 1);
    ASSERT_TRUE(OpenChannel(codec, static_cast<uint32_t>(rate), false));
    // Kept so the test can call ProcessSynthData and ProcessSynthComplete on the channel directly.
    m_pObject = static_cast<LUMO::Channel*>(Channel()->method_obj);
  }

  // ---- the client ----
  mrcp_request_id Send(mrcp_method_id method, const std::string& body = "", const std::string& contentType = "",
                       const Fill& fill = nullptr) {
    // The content type header and body are set only when given; the caller's fill runs last and
    // can add or override headers.
    const mrcp_request_id id = ChannelHarness::Send(method, [&](mrcp_message_t* request) {
      if (!contentType.empty()) {
        mrcp_generic_header_t* generic = mrcp_generic_header_prepare(request);
        apt_string_assign(&generic->content_type, contentType.c_str(), request->pool);
        mrcp_generic_header_property_add(request, GENERIC_HEADER_CONTENT_TYPE);
      }
      if (!body.empty()) mrcp_message_body_set(request, body.data(), body.size());
      if (fill) fill(request);
    });
    // Served before the test goes on.
    RunOnEventThread(nullptr);
    return id;
  }
  mrcp_request_id Speak(const std::string& text) { return Send(SYNTHESIZER_SPEAK, text, "text/plain"); }

  // ---- the service side, on the event thread as the loop's reports arrive there ----
  void Data(uint64_t synthesis, const std::string& audio) {
    // Runs on the event thread, where the channel expects reports from the service loop.
    RunOnEventThread([&] { m_pObject->ProcessSynthData(synthesis, audio); });
  }
  // bytes is the audio count the outcome claims was delivered; the failure-after-audio tests pass
  // the size of what they sent.
  void Complete(uint64_t synthesis, WebSocketConnection::CompletionCause cause, int status = 200, uint64_t bytes = 0) {
    WebSocketConnection::Outcome outcome;
    outcome.m_Cause = cause;
    outcome.m_Status = status;
    outcome.m_AudioBytes = bytes;
    RunOnEventThread([&] { m_pObject->ProcessSynthComplete(synthesis, outcome); });
  }
  std::vector<WebSocketConnection::SynthRequest> Requests() {
    // The empty call lets work already queued on the event thread run first, so requests it starts
    // are in the log before it is copied.
    RunOnEventThread(nullptr);
    std::lock_guard<std::mutex> lock(m_Service.m_Mutex);
    return m_Service.m_Requests;
  }
  uint64_t LastSynthesis() {
    const std::vector<WebSocketConnection::SynthRequest> requests = Requests();
    // 0 when no request has been made yet.
    return requests.empty() ? 0 : requests.back().m_Synthesis;
  }
  std::vector<uint64_t> Cancels() {
    RunOnEventThread(nullptr);
    std::lock_guard<std::mutex> lock(m_Service.m_Mutex);
    return m_Service.m_Cancels;
  }

  // ---- the media thread: here the test's ----
  struct Frame {
    int m_Type;
    std::string m_Bytes;
  };
  Frame Read() {
    // Pre-filled with 0x55, a byte neither codec's silence uses, so a test can tell a frame the
    // channel left untouched from one it filled.
    std::string bytes(m_FrameSize, '\x55');
    mpf_frame_t frame{};
    // Starts as NONE; the read adds the type bits of what it took, so NONE afterwards means
    // nothing was played.
    frame.type = MEDIA_FRAME_TYPE_NONE;
    frame.codec_frame.buffer = &bytes[0];
    frame.codec_frame.size = bytes.size();
    Stream()->vtable->read_frame(Stream(), &frame);
    return Frame{frame.type, bytes};
  }
  // Audio of the frames read until one carries nothing (the end of speech, or nothing to play).
  std::string ReadAudio(int maxFrames = 1000) {
    std::string audio;
    for (int i = 0; i < maxFrames; i++) {
      const Frame frame = Read();
      // The silence padding of the last audio frame is included: 380 bytes of audio come back as
      // five 80-byte frames, 400 bytes.
      if (!(frame.m_Type & MEDIA_FRAME_TYPE_AUDIO)) break;
      audio += frame.m_Bytes;
    }
    return audio;
  }

  // ---- what the client saw ----
  std::vector<std::string> Messages() {
    RunOnEventThread(nullptr);
    return ChannelHarness::Messages();
  }

  ServiceLog m_Service;
  LUMO::Channel* m_pObject = nullptr;
  size_t m_FrameSize = 0;
};

// Neither length is a multiple of 80, so their 380 bytes end partway into a frame and the end of
// the last frame must be silence.
const std::string kAudio1(250, '\x11');
const std::string kAudio2(130, '\x22');

// The IN-PROGRESS response waits for the first audio; SPEAK-COMPLETE waits until the reader has
// taken the frame that ends the speech.
TEST_F(ChannelTest, TheResponseWaitsForTheFirstAudioAndTheCompletionForTheLastFrame) {
  Start("");
  Speak("Hello.");
  ASSERT_EQ(Requests().size(), 1u);
  const WebSocketConnection::SynthRequest request = Requests()[0];
  EXPECT_EQ(request.m_SamplingRate, 8000u);
  EXPECT_NE(request.m_Ssml.find("name='en-US-GuyNeural'>Hello.<"), std::string::npos) << request.m_Ssml;
  EXPECT_EQ(Messages(), std::vector<std::string>());
  EXPECT_EQ(Read().m_Type, MEDIA_FRAME_TYPE_NONE) << "nothing is played before the audio";

  Data(request.m_Synthesis, kAudio1);
  EXPECT_EQ(Messages(), std::vector<std::string>{"SPEAK 200 IN-PROGRESS"});
  Data(request.m_Synthesis, kAudio2);
  Complete(request.m_Synthesis, WebSocketConnection::CAUSE_SUCCESS);
  EXPECT_EQ(Messages().size(), 1u) << "complete only once the last frame was read";

  const std::string audio = ReadAudio();
  ASSERT_EQ(audio.size(), 400u) << "380 bytes and the rest of the last frame";
  EXPECT_EQ(audio.substr(0, 380), kAudio1 + kAudio2);
  EXPECT_EQ(audio.substr(380), std::string(20, '\xff')) << "PCMU's silence";
  ASSERT_TRUE(WaitMessages(2));
  EXPECT_EQ(Messages()[1], "SPEAK-COMPLETE 1 000");
  const Frame after = Read();
  EXPECT_EQ(after.m_Type, MEDIA_FRAME_TYPE_NONE);
  EXPECT_EQ(after.m_Bytes, std::string(80, '\x55')) << "an idle channel leaves the frame as it was";
}

// At 16 kHz LPCM a frame is 320 bytes: 100 bytes of audio, then 220 zero bytes, linear PCM's
// silence.
TEST_F(ChannelTest, AnUnderrunIsPlayedAsTheCodecsSilence) {
  Start("", "LPCM", 16000);
  Speak("Hello.");
  const uint64_t synthesis = LastSynthesis();
  Data(synthesis, std::string(100, '\x33'));
  const Frame first = Read();
  EXPECT_EQ(first.m_Type, MEDIA_FRAME_TYPE_AUDIO);
  EXPECT_EQ(first.m_Bytes, std::string(100, '\x33') + std::string(220, '\0'));
  const Frame underrun = Read();
  EXPECT_EQ(underrun.m_Type, MEDIA_FRAME_TYPE_AUDIO) << "the speech goes on while the service is slow";
  EXPECT_EQ(underrun.m_Bytes, std::string(320, '\0'));
}

// The barge-in cancels the first synthesis; its later reports carry the old synthesis id and must
// change neither audio nor messages. The second SPEAK is request 3, as the barge-in took id 2.
TEST_F(ChannelTest, ReportsOfACancelledSynthesisReachNothing) {
  Start("");
  Speak("First.");
  const uint64_t first = LastSynthesis();
  Data(first, kAudio1);
  Send(SYNTHESIZER_BARGE_IN_OCCURRED);
  Speak("Second.");
  const uint64_t second = LastSynthesis();
  ASSERT_NE(first, second);
  EXPECT_EQ(Cancels(), std::vector<uint64_t>{first});
  // The first request's late audio and end, as the loop may still deliver them.
  Data(first, std::string(500, '\x44'));
  Complete(first, WebSocketConnection::CAUSE_SUCCESS);
  Data(second, kAudio2);
  Complete(second, WebSocketConnection::CAUSE_SUCCESS);
  EXPECT_EQ(ReadAudio().substr(0, kAudio2.size()), kAudio2);
  ASSERT_TRUE(WaitMessages(4));
  EXPECT_EQ(Messages(), (std::vector<std::string>{"SPEAK 200 IN-PROGRESS", "BARGE-IN-OCCURRED 200 COMPLETE [1]",
                                                  "SPEAK 200 IN-PROGRESS", "SPEAK-COMPLETE 3 000"}));
}

// The STOP names only request 2, so Two is dropped while One plays and Three waits; Three's
// failure before any audio completes it with cause 004.
TEST_F(ChannelTest, QueuedSpeaksRunInOrderAndAStopNamesWhatItEnded) {
  Start("");
  Speak("One.");
  Speak("Two.");
  Speak("Three.");
  Send(SYNTHESIZER_STOP, "", "", [](mrcp_message_t* request) {
    mrcp_generic_header_t* generic = mrcp_generic_header_prepare(request);
    apt_string_assign(&generic->active_request_id_list, "2", request->pool);
    mrcp_generic_header_property_add(request, GENERIC_HEADER_ACTIVE_REQUEST_ID_LIST);
  });
  EXPECT_EQ(Requests().size(), 1u) << "one at a time";
  Data(LastSynthesis(), kAudio1);
  Complete(LastSynthesis(), WebSocketConnection::CAUSE_SUCCESS);
  ReadAudio();
  ASSERT_TRUE(WaitMessages(5));
  // Three starts once One is complete.
  ASSERT_EQ(Requests().size(), 2u);
  EXPECT_NE(Requests()[1].m_Ssml.find(">Three.<"), std::string::npos);
  Complete(LastSynthesis(), WebSocketConnection::CAUSE_CONNECTION_ERROR);
  ASSERT_TRUE(WaitMessages(6));
  EXPECT_EQ(Messages(),
            (std::vector<std::string>{"SPEAK 200 PENDING", "SPEAK 200 PENDING", "STOP 200 COMPLETE [2]",
                                      "SPEAK 200 IN-PROGRESS", "SPEAK-COMPLETE 1 000", "SPEAK-COMPLETE 3 004"}));
}

// Once the STOP has ended the SPEAK, the service's late failure for that synthesis adds no message
// and queues nothing to play.
TEST_F(ChannelTest, AStopBeforeTheFirstAudioIsAnsweredAndTheLateFailureIsDropped) {
  Start("");
  Speak("Never heard.");
  const uint64_t synthesis = LastSynthesis();
  Send(SYNTHESIZER_STOP);
  EXPECT_EQ(Messages(), (std::vector<std::string>{"SPEAK 200 IN-PROGRESS", "STOP 200 COMPLETE [1]"}));
  Complete(synthesis, WebSocketConnection::CAUSE_SERVICE_ERROR, 500);
  EXPECT_EQ(Messages().size(), 2u);
  EXPECT_EQ(Read().m_Type, MEDIA_FRAME_TYPE_NONE);
}

struct FailureCase {
  WebSocketConnection::CompletionCause m_Cause;
  int m_Status;
  const char* m_Response;
};

// Only an authentication failure keeps its status (401); every other failure before audio answers
// 407, all with completion cause 004.
TEST_F(ChannelTest, AFailureBeforeAudioAnswersTheSpeakByItsCause) {
  Start("");
  const FailureCase cases[] = {
      {WebSocketConnection::CAUSE_AUTH_ERROR, 401, "SPEAK 401 COMPLETE cause=004"},
      {WebSocketConnection::CAUSE_SERVICE_ERROR, 429, "SPEAK 407 COMPLETE cause=004"},
      {WebSocketConnection::CAUSE_SERVICE_ERROR, 503, "SPEAK 407 COMPLETE cause=004"},
      {WebSocketConnection::CAUSE_REQUEST_ERROR, 400, "SPEAK 407 COMPLETE cause=004"},
      {WebSocketConnection::CAUSE_TIMEDOUT, 0, "SPEAK 407 COMPLETE cause=004"},
      {WebSocketConnection::CAUSE_CONNECTION_ERROR, 0, "SPEAK 407 COMPLETE cause=004"},
  };
  size_t count = 0;
  for (const FailureCase& failure : cases) {
    Speak("Hello.");
    Complete(LastSynthesis(), failure.m_Cause, failure.m_Status);
    // Each case adds exactly one message, the SPEAK's failed response, since no audio came to send
    // IN-PROGRESS first.
    ASSERT_TRUE(WaitMessages(++count));
    EXPECT_EQ(Messages().back(), failure.m_Response) << failure.m_Status;
  }
  EXPECT_EQ(Read().m_Type, MEDIA_FRAME_TYPE_NONE);
}

TEST_F(ChannelTest, AFailureAfterAudioCompletesWithAnErrorAfterTheAudio) {
  Start("");
  Speak("Hello.");
  Data(LastSynthesis(), kAudio1);
  Complete(LastSynthesis(), WebSocketConnection::CAUSE_CONNECTION_ERROR, 200, kAudio1.size());
  EXPECT_EQ(ReadAudio().substr(0, kAudio1.size()), kAudio1);
  ASSERT_TRUE(WaitMessages(2));
  EXPECT_EQ(Messages()[1], "SPEAK-COMPLETE 1 004");
}

// Sequential balancing sends the first try to a; the connection error moves the retry to b.
TEST_F(ChannelTest, FailOverHappensOnlyBeforeTheFirstAudioByte) {
  Start(
      "<service-endpoints load-balancing=\"sequential\" fail-over=\"true\">"
      "<service-endpoint service-uri=\"https://a.example/cognitiveservices/v1\"/>"
      "<service-endpoint service-uri=\"https://b.example/cognitiveservices/v1\"/>"
      "<service-endpoint service-uri=\"https://c.example/cognitiveservices/v1\"/>"
      "</service-endpoints>");
  Speak("Hello.");
  Complete(LastSynthesis(), WebSocketConnection::CAUSE_CONNECTION_ERROR);
  ASSERT_EQ(Requests().size(), 2u);
  EXPECT_EQ(Requests()[0].m_ServiceUri, "https://a.example/cognitiveservices/v1");
  EXPECT_EQ(Requests()[1].m_ServiceUri, "https://b.example/cognitiveservices/v1");
  Data(LastSynthesis(), kAudio1);
  // Audio of this segment was played: asking c for it again would repeat it.
  Complete(LastSynthesis(), WebSocketConnection::CAUSE_TIMEDOUT, 200, kAudio1.size());
  EXPECT_EQ(Requests().size(), 2u);
  ReadAudio();
  ASSERT_TRUE(WaitMessages(2));
  EXPECT_EQ(Messages(), (std::vector<std::string>{"SPEAK 200 IN-PROGRESS", "SPEAK-COMPLETE 1 004"}));
  // Credentials fail the same everywhere: no fail-over.
  Speak("Again.");
  Complete(LastSynthesis(), WebSocketConnection::CAUSE_AUTH_ERROR, 401);
  EXPECT_EQ(Requests().size(), 3u);
  ASSERT_TRUE(WaitMessages(3));
  EXPECT_EQ(Messages()[2], "SPEAK 401 COMPLETE cause=004");
}

// Three reads while paused return no audio, and after RESUME the audio continues from the first
// byte not yet read.
TEST_F(ChannelTest, PauseHoldsTheFramesAndResumeGoesOnWhereTheBufferStood) {
  Start("");
  Speak("Hello.");
  Data(LastSynthesis(), kAudio1);
  Complete(LastSynthesis(), WebSocketConnection::CAUSE_SUCCESS);
  const Frame first = Read();
  Send(SYNTHESIZER_PAUSE);
  for (int i = 0; i < 3; i++) EXPECT_EQ(Read().m_Type, MEDIA_FRAME_TYPE_NONE) << "paused";
  Send(SYNTHESIZER_RESUME);
  EXPECT_EQ((first.m_Bytes + ReadAudio()).substr(0, kAudio1.size()), kAudio1);
  ASSERT_TRUE(WaitMessages(4));
  EXPECT_EQ(Messages(), (std::vector<std::string>{"SPEAK 200 IN-PROGRESS", "PAUSE 200 COMPLETE [1]",
                                                  "RESUME 200 COMPLETE [1]", "SPEAK-COMPLETE 1 000"}));
}

// 2000 SPEAKs with no body queue behind the first; when its 401 arrives each queued one starts and
// fails in turn. That gives 2000 PENDING responses, then the 401 at index 2000, then 2000
// completions; the last one is request 2001.
TEST_F(ChannelTest, SpeaksThatCannotStartEndOneAfterTheOtherWithoutRecursion) {
  Start("");
  Speak("Long.");
  // Each waits, then fails at once when its turn comes: no body.
  const int kQueued = 2000;
  for (int i = 0; i < kQueued; i++) Send(SYNTHESIZER_SPEAK, "", "text/plain");
  Complete(LastSynthesis(), WebSocketConnection::CAUSE_AUTH_ERROR, 401);
  ASSERT_TRUE(WaitMessages(kQueued + 1 + kQueued));
  const std::vector<std::string> messages = Messages();
  EXPECT_EQ(messages[kQueued], "SPEAK 401 COMPLETE cause=004");
  EXPECT_EQ(messages.back(), "SPEAK-COMPLETE " + std::to_string(kQueued + 1) + " 004");
}

// The reader runs on its own thread while the test delivers 49 more chunks; each 80-byte chunk
// holds one byte value (1 to 50).
TEST_F(ChannelTest, TheMediaThreadPlaysWhileTheServiceDelivers) {
  Start("");
  Speak("Hello.");
  const uint64_t synthesis = LastSynthesis();
  Data(synthesis, std::string(80, '\x01'));
  std::string heard;
  std::thread media([&] {
    // Until the end of speech: a frame without audio after the first.
    for (int i = 0; i < 50000; i++) {
      const Frame frame = Read();
      if (!(frame.m_Type & MEDIA_FRAME_TYPE_AUDIO)) break;
      heard += frame.m_Bytes;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (int i = 2; i <= 50; i++) Data(synthesis, std::string(80, static_cast<char>(i)));
  Complete(synthesis, WebSocketConnection::CAUSE_SUCCESS);
  media.join();
  ASSERT_TRUE(WaitMessages(2));
  EXPECT_EQ(Messages()[1], "SPEAK-COMPLETE 1 000");
  // Every chunk in order, with silence wherever the reader was ahead.
  std::string chunks;
  // Runs of a byte collapse to one and PCMU silence (0xFF) is dropped, so the chunks must appear
  // in order as 1 to 50 with none lost.
  for (char c : heard)
    if (c != '\xff' && (chunks.empty() || chunks.back() != c)) chunks += c;
  std::string expected;
  for (int i = 1; i <= 50; i++) expected += static_cast<char>(i);
  EXPECT_EQ(chunks, expected);
}

// Files of a folder of the layout's var directory.
std::vector<std::string> FilesIn(const std::string& folder, const std::string& suffix) {
  std::vector<std::string> names;
  apr_pool_t* pool = nullptr;
  apr_pool_create(&pool, nullptr);
  apr_dir_t* dir = nullptr;
  if (apr_dir_open(&dir, folder.c_str(), pool) == APR_SUCCESS) {
    apr_finfo_t info;
    while (apr_dir_read(&info, APR_FINFO_NAME | APR_FINFO_TYPE, dir) == APR_SUCCESS) {
      const std::string name = info.name;
      if (info.filetype == APR_REG && name.size() >= suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        names.push_back(name);
    }
    apr_dir_close(dir);
  }
  apr_pool_destroy(pool);
  std::sort(names.begin(), names.end());
  return names;
}

// Caching on, waveforms in var/wav, and records of speaks saved in var/sdr.
const char kCachingDocument[] =
    "<synth-settings caching=\"true\"/><waveform-manager waveform-folder=\"wav\"/>"
    "<sdr-manager save-records=\"true\" record-folder=\"sdr\"/>";

// The first SPEAK completes normally and leaves one waveform; the same text again is served from
// the cache without a second request.
TEST_F(ChannelTest, OnlyWholeWaveformsAreCachedAndACachedOnePlaysWithoutARequest) {
  Start(kCachingDocument);
  const std::string wav = Layout().Path("var/wav");
  Speak("Hello.");
  Data(LastSynthesis(), kAudio1);
  Complete(LastSynthesis(), WebSocketConnection::CAUSE_SUCCESS);
  EXPECT_EQ(ReadAudio().substr(0, kAudio1.size()), kAudio1);
  ASSERT_TRUE(WaitMessages(2));
  EXPECT_EQ(FilesIn(wav, ".wav"), std::vector<std::string>{"oxalumo-ch1-1.wav"});

  // Served from the cache: answered at once, nothing asked of the service.
  Speak("Hello.");
  EXPECT_EQ(Requests().size(), 1u);
  ASSERT_TRUE(WaitMessages(3));
  EXPECT_EQ(Messages()[2], "SPEAK 200 IN-PROGRESS");
  EXPECT_EQ(ReadAudio().substr(0, kAudio1.size()), kAudio1);
  ASSERT_TRUE(WaitMessages(4));
  EXPECT_EQ(Messages()[3], "SPEAK-COMPLETE 2 000");

  // Stopped, or failed after some audio: what came is played but not kept.
  Speak("Bye.");
  Data(LastSynthesis(), kAudio2);
  Send(SYNTHESIZER_STOP);
  Speak("Later.");
  Data(LastSynthesis(), kAudio2);
  Complete(LastSynthesis(), WebSocketConnection::CAUSE_CONNECTION_ERROR, 200, kAudio2.size());
  ReadAudio();
  ASSERT_TRUE(WaitMessages(8));
  EXPECT_EQ(FilesIn(wav, ".wav"), std::vector<std::string>{"oxalumo-ch1-1.wav"});
  EXPECT_EQ(FilesIn(wav, ".cache"), std::vector<std::string>{"oxalumo-ch1-1.cache"});
  Speak("Bye.");
  EXPECT_EQ(Requests().size(), 4u);
}

// Both the synthesized and the cached "Hello." get a record with the full 380 bytes; the stopped
// "Bye." gets none.
TEST_F(ChannelTest, RecordsOfSpeaksPlayedToTheirEndOnly) {
  Start(kCachingDocument);
  const std::string sdr = Layout().Path("var/sdr");
  Speak("Hello.");
  Data(LastSynthesis(), kAudio1);
  Data(LastSynthesis(), kAudio2);
  Complete(LastSynthesis(), WebSocketConnection::CAUSE_SUCCESS);
  ReadAudio();
  ASSERT_TRUE(WaitMessages(2));
  Speak("Hello.");
  ReadAudio();
  ASSERT_TRUE(WaitMessages(4));
  // Stopped: no record.
  Speak("Bye.");
  Data(LastSynthesis(), kAudio2);
  Send(SYNTHESIZER_STOP);
  ASSERT_TRUE(WaitMessages(6));

  EXPECT_EQ(FilesIn(sdr, ".json"), (std::vector<std::string>{"oxalumo-ch1-1.json", "oxalumo-ch1-2.json"}));
  const std::string length = std::to_string(kAudio1.size() + kAudio2.size()) + " bytes";
  for (const char* name : {"oxalumo-ch1-1.json", "oxalumo-ch1-2.json"}) {
    const std::string record = OxaTest::ReadFile(sdr + "/" + name);
    EXPECT_NE(record.find("\"data-length\": \"" + length + "\""), std::string::npos) << record;
    EXPECT_NE(record.find("\"completion-cause\": \"normal\""), std::string::npos) << record;
    EXPECT_NE(record.find("\"codec\": \"PCMU\""), std::string::npos) << record;
  }
}

}  // namespace
