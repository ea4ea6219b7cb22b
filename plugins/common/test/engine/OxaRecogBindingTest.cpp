// The recognizers' input detector as a part of a channel: frames written on the media side reach
// it, and what it reports arrives on the event thread as input events with their data; reports of
// an earlier detection are told apart from the current one's.
#include "OxaChannelBase.h"
#include "OxaPluginEntry.h"
#include "OxaRecogBase.h"
#include "OxaTestHost.h"
#include "TrelkaTestSupport.h"

#include <gtest/gtest.h>

#include <apr_general.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace OXA_NS {

// Codec table for the traits below: a single LPCM entry allowing 8 kHz or 16 kHz, and the 1 that
// follows g_Codecs in the traits is given next to this one-entry table.
static const CodecEntry g_Codecs[] = {{"LPCM", MPF_SAMPLE_RATE_8000 | MPF_SAMPLE_RATE_16000}};
// Recognizer traits for a plugin used only here; its configuration name "oxartest" is the root
// element of the conf/oxartest.xml that SetUp writes before the engine opens.
const PluginTraits g_PluginTraits = {"RTEST",
                                     "rtest",
                                     "RTEST-PLUGIN",
                                     "RTEST Plugin Version [0.0.0] Date [2022-01-01]",
                                     "oxartest.xml",
                                     "oxartest",
                                     "Failed to Load OXA RTEST Config",
                                     MRCP_RECOGNIZER_RESOURCE,
                                     STREAM_DIRECTION_SEND,
                                     g_Codecs,
                                     1,
                                     kAllMethods};

// Records what the event thread hands to the channel.
class RecordingChannel : public ChannelBase, private InputDetector::Handler {
 public:
  // One event as the event thread handed it over, copied into plain values so that the test thread
  // can read it later without touching the event or the detector.
  struct Input {
    InputEvent::Kind m_Kind = InputEvent::NoInput;
    int m_Mode = 0;
    std::string m_Data;      // speech bytes or digits
    bool m_Flag = false;     // last chunk or DTMF match
    bool m_Current = false;  // of the detection under way
    // The detector's statistics at the moment the event was processed on the event thread, not
    // when it was raised.
    InputStats m_Stats;
  };

  // The link pairs this channel, as the detector's handler, with the engine's event processor;
  // OnOpen hands it to the detector and ProcessRelease resets it.
  explicit RecordingChannel(RecogEngineBase* engine)
      : ChannelBase(engine),
        m_pLink(std::make_shared<InputDetector::Link>(static_cast<InputDetector::Handler*>(this),
                                                      engine->GetEventProcessor())) {}

  // GetDetector returns null once ProcessRelease has destroyed the detector, which
  // FramesAfterTheCloseFindNoDetector relies on.
  InputDetector& GetInput() { return m_Input; }
  mpf_sdi_detector_t* GetDetector() { return m_Input.Get(); }
  // Frames of the media side go straight to the input part, and the result is true whatever the
  // part does with them.
  bool Write(const mpf_frame_t* frame) override {
    m_Input.Write(frame);
    return true;
  }

  // Waits for the n-th input (1-based) and returns a copy.
  bool WaitInput(size_t n, Input* out) {
    // The predicate is checked under m_Mutex; after 10 s with fewer than n inputs the wait gives
    // false and out is left as it was.
    std::unique_lock<std::mutex> lock(m_Mutex);
    if (!m_Cond.wait_for(lock, std::chrono::seconds(10), [&] { return m_Inputs.size() >= n; })) return false;
    *out = m_Inputs[n - 1];
    return true;
  }
  // Lets a test check that no further event came, for example the count staying at 1 after more
  // frames.
  size_t InputCount() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Inputs.size();
  }

 protected:
  // The detector exists only from open on, built from the engine's detector parameters (read from
  // the noinput-timeout and dtmf-term-char of the configuration) in the channel's pool.
  void OnOpen() override {
    EXPECT_TRUE(m_Input.Create("rec-1", static_cast<RecogEngineBase*>(GetEngine())->GetSdiParams(), m_pLink,
                               GetMrcpChannel()->pool));
  }
  void OnClose() override { ProcessRelease(); }
  // The detector is destroyed before the link is reset; after this GetDetector is null and frames
  // written later reach no detector.
  void ProcessRelease() override {
    m_Input.Destroy();
    m_pLink->Reset();
  }

 private:
  // Runs on the event thread. m_Current compares the event's detection with the one under way, so
  // a report queued before a new Start comes out false. Only Speech and Dtmf carry data and a
  // flag; other kinds keep an empty string and false. The lock is taken only for the push, after
  // the copying.
  void ProcessInputEvent(InputEvent& event) override {
    Input input;
    input.m_Kind = event.m_Kind;
    input.m_Mode = event.m_Mode;
    input.m_Current = m_Input.IsCurrent(event.m_Detection);
    input.m_Stats = m_Input.GetStats();
    if (event.m_Kind == InputEvent::Speech) {
      const DataChunk& chunk = *event.m_pChunk;
      input.m_Data.assign(chunk.GetData(), chunk.GetSize());
      input.m_Flag = event.m_Last;
    } else if (event.m_Kind == InputEvent::Dtmf) {
      input.m_Data = event.m_Digits;
      input.m_Flag = event.m_Match;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Inputs.push_back(input);
    m_Cond.notify_all();
  }

  // The part under test; it owns the detector between OnOpen and ProcessRelease.
  InputDetector m_Input;
  std::shared_ptr<InputDetector::Link> m_pLink;
  std::mutex m_Mutex;
  std::condition_variable m_Cond;
  // Inputs in the order the event thread processed them; WaitInput's n counts from 1 into this
  // list.
  std::vector<Input> m_Inputs;  // guarded by m_Mutex
};

// Engine whose every channel is a RecordingChannel; SetUp relies on that when it casts method_obj
// back.
class TestRecogEngine : public RecogEngineBase {
 public:
  TestRecogEngine() : RecogEngineBase(g_PluginTraits) {}
  ChannelBase* CreateChannelObject() override { return new RecordingChannel(this); }
};

// SetUp calls this directly and wraps the result in an engine made with the table below.
EngineBase* CreateEngineObject() { return new TestRecogEngine(); }

}  // namespace OXA_NS

namespace {

using Input = OXA_NS::RecordingChannel::Input;
using OXA_NS::InputEvent;

// Method table of the engine: the shared OxaPluginEntry functions, which SetUp passes to
// mrcp_engine_create together with the engine object.
const mrcp_engine_method_vtable_t g_EngineVtable = {OXA_NS::DestroyEngine, OXA_NS::OpenEngine, OXA_NS::CloseEngine,
                                                    OXA_NS::CreateChannel};

class RecogBindingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { apr_initialize(); }

  // Order matters: the log capture exists before anything logs, the configuration file is written
  // before OpenEngine reads it, and the engine knows its handle (SetMrcpEngine) before Attach and
  // open. noinput-timeout 50 is the limit that the tests' 20 silent frames are meant to pass.
  void SetUp() override {
    m_pLog.reset(new OxaTest::LogCapture());
    apr_pool_create(&m_pPool, nullptr);
    m_pLayout.reset(new OxaTest::TempLayout(m_pPool));
    m_pLayout->WriteFile(
        "conf/oxartest.xml",
        "<oxartest><speech-dtmf-input-detector noinput-timeout=\"50\" dtmf-term-char=\"#\"/></oxartest>");
    m_pHost.reset(new OxaTest::TestHost(m_pPool));
    OXA_NS::EngineBase* engine = OXA_NS::CreateEngineObject();
    mrcp_engine_t* handle = mrcp_engine_create(MRCP_RECOGNIZER_RESOURCE, engine, &g_EngineVtable, m_pPool);
    ASSERT_NE(handle, nullptr);
    engine->SetMrcpEngine(handle);
    m_pHost->Attach(handle, m_pLayout->Layout(), 2);
    ASSERT_TRUE(m_pHost->OpenEngine());
    m_pRecord = m_pHost->CreateChannel("rec-1");
    ASSERT_NE(m_pRecord, nullptr);
    ASSERT_TRUE(m_pHost->OpenChannel(m_pRecord));
    // method_obj is the engine's channel object; the cast holds because TestRecogEngine creates
    // only RecordingChannel.
    m_pChannel = static_cast<OXA_NS::RecordingChannel*>(m_pRecord->m_pHandle->method_obj);
    // The stream whose write_frame the media helpers below call to reach the channel.
    m_pStream = mrcp_engine_channel_audio_stream_get(m_pRecord->m_pHandle);
    ASSERT_NE(m_pChannel->GetDetector(), nullptr);
  }

  // The engine is closed while the channel may still be open; DestroyEngine destroys the host's
  // channels before the engine. The pool goes after the host and layout that use it, and the log
  // capture last, so its handler stays set while anything may still log.
  void TearDown() override {
    EXPECT_TRUE(m_pHost->CloseEngine());
    m_pHost->DestroyEngine();
    m_pHost.reset();
    m_pLayout.reset();
    apr_pool_destroy(m_pPool);
    m_pLog.reset();
  }

  // Runs action on the event thread, where the detector part is driven, and waits for it.
  void OnEventThread(const std::function<void()>& action) {
    // done is captured by reference; waiting on its future before returning keeps it and action
    // alive until the posted lambda has run.
    std::promise<void> done;
    ASSERT_TRUE(TrelkaTest::Post(m_pChannel->GetEngine()->GetEventProcessor(), [&] {
      action();
      done.set_value();
    }));
    ASSERT_EQ(done.get_future().wait_for(TrelkaTest::kWaitLimit), std::future_status::ready);
  }
  void Start(int modes, bool startTimers) {
    OnEventThread([&] { m_pChannel->GetInput().Start(modes, 8000, 10, startTimers, false); });
  }
  // The part's own answer from the event thread: false when there was nothing to stop.
  bool Stop() {
    bool stopped = false;
    OnEventThread([&] { stopped = m_pChannel->GetInput().Stop(); });
    return stopped;
  }

  // The media side: one 10 ms frame through the stream's write-frame.
  void WriteSilence(int frames) {
    // All-zero samples are silence; 80 16-bit samples are 160 bytes, which is 10 ms at 8000
    // samples a second.
    short samples[80] = {0};
    for (int i = 0; i < frames; i++) {
      mpf_frame_t frame{};
      frame.type = MEDIA_FRAME_TYPE_AUDIO;
      frame.codec_frame.buffer = samples;
      frame.codec_frame.size = sizeof(samples);
      m_pStream->vtable->write_frame(m_pStream, &frame);
    }
  }
  // One key as six event frames: the first marked start of event, the last marked end with edge
  // set, and durations 80, 160, up to 480; five silent frames follow the key.
  void WriteKey(char digit) {
    for (int i = 0; i < 6; i++) {
      mpf_frame_t frame{};
      frame.type = MEDIA_FRAME_TYPE_EVENT;
      frame.marker = i == 0 ? MPF_MARKER_START_OF_EVENT : (i == 5 ? MPF_MARKER_END_OF_EVENT : MPF_MARKER_NONE);
      frame.event_frame.event_id = mpf_dtmf_char_to_event_id(digit);
      frame.event_frame.duration = 80 * (i + 1);
      frame.event_frame.edge = i == 5;
      m_pStream->vtable->write_frame(m_pStream, &frame);
    }
    WriteSilence(5);
  }

  std::unique_ptr<OxaTest::LogCapture> m_pLog;
  apr_pool_t* m_pPool = nullptr;
  std::unique_ptr<OxaTest::TempLayout> m_pLayout;
  std::unique_ptr<OxaTest::TestHost> m_pHost;
  OxaTest::TestHost::ChannelRecord* m_pRecord = nullptr;
  OXA_NS::RecordingChannel* m_pChannel = nullptr;
  mpf_audio_stream_t* m_pStream = nullptr;
};

// With timers started and only silence written, the no-input time-out fires and is reported for
// the current detection.
TEST_F(RecogBindingTest, NoInputReachesTheEventThread) {
  Start(MPF_SDI_MODE_BOTH, true);
  WriteSilence(20);
  Input input;
  ASSERT_TRUE(m_pChannel->WaitInput(1, &input));
  EXPECT_EQ(input.m_Kind, InputEvent::NoInput);
  EXPECT_TRUE(input.m_Current);
}

// Timers off, so no no-input report gets in between. '#' is the configured terminator: it ends the
// input and is not among the digits, so the data is "12", flagged as a match with cause success.
TEST_F(RecogBindingTest, DtmfInputArrivesWithItsDigitsAndStatistics) {
  Start(MPF_SDI_MODE_DTMF, false);
  WriteKey('1');
  WriteKey('2');
  WriteKey('#');
  Input start, dtmf;
  ASSERT_TRUE(m_pChannel->WaitInput(1, &start));
  EXPECT_EQ(start.m_Kind, InputEvent::StartOfInput);
  EXPECT_EQ(start.m_Mode, MPF_SDI_MODE_DTMF);
  ASSERT_TRUE(m_pChannel->WaitInput(2, &dtmf));
  EXPECT_EQ(dtmf.m_Kind, InputEvent::Dtmf);
  EXPECT_EQ(dtmf.m_Data, "12");
  EXPECT_TRUE(dtmf.m_Flag);
  EXPECT_EQ(dtmf.m_Stats.m_Cause, MPF_SDI_CAUSE_SUCCESS);
}

// A single frame is written after Stop; the stop report that follows carries cause stopped in its
// statistics.
TEST_F(RecogBindingTest, StopCompleteCarriesTheStatistics) {
  Start(MPF_SDI_MODE_BOTH, false);
  ASSERT_TRUE(Stop());
  WriteSilence(1);
  Input input;
  ASSERT_TRUE(m_pChannel->WaitInput(1, &input));
  EXPECT_EQ(input.m_Kind, InputEvent::StopComplete);
  EXPECT_EQ(input.m_Stats.m_Cause, MPF_SDI_CAUSE_STOPPED);
}

TEST_F(RecogBindingTest, StopWithNothingToStopStillReportsOnce) {
  // Never started: the detector has nothing to stop, so the report is the part's own.
  EXPECT_FALSE(Stop());
  Input input;
  ASSERT_TRUE(m_pChannel->WaitInput(1, &input));
  EXPECT_EQ(input.m_Kind, InputEvent::StopComplete);
  EXPECT_TRUE(input.m_Current);
  // Five more frames must not bring a second report.
  WriteSilence(5);
  EXPECT_EQ(m_pChannel->InputCount(), 1u);
}

TEST_F(RecogBindingTest, ReportsOfAnEarlierDetectionAreTold) {
  OXA_NS::InputDetector& detector = m_pChannel->GetInput();
  // Nothing to stop: the part reports on its own, for the detection of that moment; the next
  // detection starts in the same event, before the report is processed.
  OnEventThread([&] {
    EXPECT_FALSE(detector.Stop());
    detector.Start(MPF_SDI_MODE_BOTH, 8000, 10, true, false);
  });
  Input stale;
  ASSERT_TRUE(m_pChannel->WaitInput(1, &stale));
  EXPECT_EQ(stale.m_Kind, InputEvent::StopComplete);
  // The Start in the same event began a new detection, so the report queued before it counts as
  // stale.
  EXPECT_FALSE(stale.m_Current);
  WriteSilence(20);
  Input current;
  ASSERT_TRUE(m_pChannel->WaitInput(2, &current));
  EXPECT_EQ(current.m_Kind, InputEvent::NoInput);
  EXPECT_TRUE(current.m_Current);
}

// Events are posted to the part directly, without the detector. Byte i holds i*7, so byte 3 is 21;
// overwriting the buffer with 'x' after posting shows that each event holds its own copy. The
// second chunk has size 0 and m_Last set, so it arrives empty with the flag true.
TEST_F(RecogBindingTest, SpeechChunksAreCopiesHandedOverInOrder) {
  std::string audio(320, '\0');
  for (size_t i = 0; i < audio.size(); i++) audio[i] = static_cast<char>(i * 7);
  OXA_NS::InputEvent chunk;
  chunk.m_Kind = InputEvent::Speech;
  chunk.m_pChunk = OXA_NS::DataChunk::Make(audio.data(), audio.size());
  m_pChannel->GetInput().Post(std::move(chunk));
  OXA_NS::InputEvent last;
  last.m_Kind = InputEvent::Speech;
  last.m_pChunk = OXA_NS::DataChunk::Make(audio.data(), 0);
  last.m_Last = true;
  m_pChannel->GetInput().Post(std::move(last));
  audio.assign(audio.size(), 'x');  // the events own their copies
  Input first, end;
  ASSERT_TRUE(m_pChannel->WaitInput(1, &first));
  ASSERT_TRUE(m_pChannel->WaitInput(2, &end));
  EXPECT_EQ(first.m_Kind, InputEvent::Speech);
  ASSERT_EQ(first.m_Data.size(), 320u);
  EXPECT_EQ(first.m_Data[3], static_cast<char>(21));
  EXPECT_FALSE(first.m_Flag);
  EXPECT_EQ(end.m_Kind, InputEvent::Speech);
  EXPECT_TRUE(end.m_Data.empty());
  EXPECT_TRUE(end.m_Flag);
}

// Closing the channel destroys the detector; the 20 silent frames would pass the no-input
// time-out, yet no event comes.
TEST_F(RecogBindingTest, FramesAfterTheCloseFindNoDetector) {
  Start(MPF_SDI_MODE_BOTH, true);
  ASSERT_TRUE(m_pHost->CloseChannel(m_pRecord));
  EXPECT_EQ(m_pChannel->GetDetector(), nullptr);
  WriteSilence(20);
  EXPECT_EQ(m_pChannel->InputCount(), 0u);
}

}  // namespace
