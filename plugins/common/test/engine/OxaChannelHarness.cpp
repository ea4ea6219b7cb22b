#include "OxaChannelHarness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <regex>

namespace OxaTest {

std::string DescribeRecogMessage(const mrcp_message_t* message, bool speechInput) {
  std::string text;
  const mrcp_start_line_t& line = message->start_line;
  const bool hasCause = mrcp_resource_header_property_check(message, RECOGNIZER_HEADER_COMPLETION_CAUSE) == TRUE;
  char cause[8];
  snprintf(cause, sizeof(cause), "%03d", static_cast<int>(message->recog_header.completion_cause));
  if (line.message_type == MRCP_MESSAGE_TYPE_RESPONSE) {
    const char* method = mrcp_method_name_get(MRCP_RECOGNIZER_RESOURCE, line.method_id);
    text = std::string(method ? method : "?") + " " + std::to_string(static_cast<int>(line.status_code)) + " " +
           mrcp_request_state_name_get(line.request_state);
    if (hasCause) text += std::string(" cause=") + cause;
  } else {
    const char* event = mrcp_event_name_get(MRCP_RECOGNIZER_RESOURCE, line.method_id);
    text = event ? event : "?";
    if (hasCause) text += std::string(" ") + cause;
    const std::string body(message->body.buf ? message->body.buf : "", message->body.length);
    std::smatch match;
    if (!speechInput) {
      if (!body.empty()) text += " <" + body + ">";
    } else if (std::regex_search(body, match, std::regex("<input mode=\"speech\">([^<]*)</input>"))) {
      text += " <" + match[1].str() + ">";
    }
  }
  if (mrcp_generic_header_property_check(message, GENERIC_HEADER_ACTIVE_REQUEST_ID_LIST) == TRUE) {
    const apt_str_t& list = message->generic_header.active_request_id_list;
    text += " [" + std::string(list.buf ? list.buf : "", list.length) + "]";
  }
  return text;
}

apr_pool_t* ChannelHarness::CreatePool(apr_pool_t* parent) {
  apr_pool_t* pool = nullptr;
  apr_pool_create(&pool, parent);
  return pool;
}

ChannelHarness::ChannelHarness(apr_pool_t* parent, mrcp_resource_id resource, Describer describe)
    : m_pPool(CreatePool(parent)), m_pLayout(new TempLayout(m_pPool)), m_Resource(resource), m_Describe(describe) {
  apt_log_instance_create(APT_LOG_OUTPUT_NONE, APT_PRIO_DEBUG, nullptr);
  apt_log_ext_handler_set(&ChannelHarness::OnLogLine, this);
}

ChannelHarness::~ChannelHarness() {
  Shutdown();
  apt_log_ext_handler_set(nullptr, nullptr);
  for (apr_pool_t* pool : m_RequestPools) apr_pool_destroy(pool);
  m_pLayout.reset();
  apr_pool_destroy(m_pPool);
}

bool ChannelHarness::CreateEngine(void* object, const mrcp_engine_method_vtable_t* vtable) {
  m_pEngine = mrcp_engine_create(m_Resource, object, vtable, m_pPool);
  if (!m_pEngine) return false;
  static const mrcp_engine_event_vtable_t events = {&ChannelHarness::OnEngineOpen, &ChannelHarness::OnEngineClose};
  m_pEngine->id = "channel-test";
  m_pEngine->event_vtable = &events;
  m_pEngine->event_obj = this;
  m_pEngine->dir_layout = m_pLayout->Layout();
  return true;
}

bool ChannelHarness::OpenCreatedEngine() {
  if (!m_pEngine->method_vtable->open(m_pEngine) || !WaitFor([&] { return m_EngineOpenAnswered; })) return false;
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_EngineOpened;
}

void ChannelHarness::UseFakeClock() {
  RunOnEventThread([&] { m_Clock.Install(m_pProcessor->GetTimerQueue()); });
}

bool ChannelHarness::OpenChannel(const char* codec, uint32_t rate, bool audioIn) {
  apr_pool_t* channelPool = nullptr;
  apr_pool_create(&channelPool, m_pPool);
  m_pChannel = m_pEngine->method_vtable->create_channel(m_pEngine, channelPool);
  if (!m_pChannel) return false;
  static const mrcp_engine_channel_event_vtable_t channelEvents = {
      &ChannelHarness::OnChannelOpen, &ChannelHarness::OnChannelClose, &ChannelHarness::OnChannelMessage};
  m_pChannel->event_vtable = &channelEvents;
  m_pChannel->event_obj = this;
  apt_string_assign(&m_pChannel->id, "ch1", channelPool);
  apt_string_assign(&m_Codec.name, codec, channelPool);
  m_Codec.sampling_rate = static_cast<apr_uint16_t>(rate);
  m_Codec.channel_count = 1;
  m_Codec.frame_duration = 10;
  m_FrameSamples = rate / 100;
  m_pStream = mrcp_engine_channel_audio_stream_get(m_pChannel);
  (audioIn ? m_pStream->tx_descriptor : m_pStream->rx_descriptor) = &m_Codec;
  return m_pChannel->method_vtable->open(m_pChannel) && WaitFor([&] { return m_ChannelOpened; });
}

mrcp_request_id ChannelHarness::Send(mrcp_method_id method, const Fill& fill) {
  apr_pool_t* pool = nullptr;
  apr_pool_create(&pool, nullptr);
  mrcp_message_t* request = mrcp_request_create(m_Resource, MRCP_VERSION_2, method, pool);
  const mrcp_request_id id = ++m_NextRequestId;
  request->start_line.request_id = id;
  if (m_Resource == MRCP_RECOGNIZER_RESOURCE && method == RECOGNIZER_RECOGNIZE) {
    // Plain transcription unless fill changes it.
    mrcp_generic_header_t* generic = mrcp_generic_header_prepare(request);
    apt_string_assign(&generic->content_type, "text/uri-list", pool);
    mrcp_generic_header_property_add(request, GENERIC_HEADER_CONTENT_TYPE);
    const std::string grammar = "builtin:speech/transcribe";
    mrcp_message_body_set(request, grammar.data(), grammar.size());
  }
  if (fill) fill(request);
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_RequestPools.push_back(pool);
  }
  m_pChannel->method_vtable->process_request(m_pChannel, request);
  return id;
}

void ChannelHarness::CloseChannel() {
  if (!m_CloseSent.exchange(true)) m_pChannel->method_vtable->close(m_pChannel);
}

void ChannelHarness::DestroyChannel() {
  StopMedia();
  if (m_pChannel) {
    m_pChannel->method_vtable->destroy(m_pChannel);
    m_pChannel = nullptr;
  }
}

bool ChannelHarness::CloseEngine() {
  if (!m_EngineCloseSent.exchange(true)) m_pEngine->method_vtable->close(m_pEngine);
  return WaitFor([&] { return m_EngineClosed; });
}

void ChannelHarness::Shutdown() {
  if (m_ShutDown) return;
  m_ShutDown = true;
  DestroyChannel();
  // What the plugin logged tells why a case failed.
  if (::testing::Test::HasFailure()) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (const std::string& line : m_LogLines)
      if (line.find("Detector") == std::string::npos) printf("  | %s\n", line.c_str());
  }
  if (m_pEngine) {
    bool opened = false;
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      opened = m_EngineOpened;
    }
    if (opened) {
      EXPECT_TRUE(CloseEngine()) << "engine close not answered";
    }
    m_pEngine->method_vtable->destroy(m_pEngine);
    m_pEngine = nullptr;
  }
}

void ChannelHarness::Audio(bool voice, int frames) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  for (int i = 0; i < frames; i++) m_Frames.push_back(voice);
}

void ChannelHarness::TrimAudio(size_t frames) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (m_Frames.size() > frames) m_Frames.resize(frames);
}

void ChannelHarness::StartMedia() {
  m_Media = std::thread([this] { RunMedia(); });
}

void ChannelHarness::StopMedia() {
  m_MediaStop = true;
  if (m_Media.joinable()) m_Media.join();
}

// The media clock, fast: one frame each 2 ms, so that the detector's time runs ahead of nothing
// the service does.
void ChannelHarness::RunMedia() {
  std::vector<short> samples(m_FrameSamples, 0);
  while (!m_MediaStop) {
    bool voice = false;
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      if (!m_Frames.empty()) {
        voice = m_Frames.front();
        m_Frames.pop_front();
      }
    }
    // The scripted VAD reads its decision from the second sample.
    samples[1] = voice ? 1000 : 0;
    mpf_frame_t frame{};
    frame.type = MEDIA_FRAME_TYPE_AUDIO;
    frame.codec_frame.buffer = samples.data();
    frame.codec_frame.size = samples.size() * sizeof(short);
    m_pStream->vtable->write_frame(m_pStream, &frame);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void ChannelHarness::OnLog(const std::string& text, Action action) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_LogTriggers.push_back(Trigger{text, std::move(action)});
}

void ChannelHarness::OnMessage(const std::string& text, Action action) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_MessageTriggers.push_back(Trigger{text, std::move(action)});
}

void ChannelHarness::Advance(int64_t ms) {
  RunOnEventThread(nullptr);
  m_Clock.AdvanceMs(ms);
  RunOnEventThread(nullptr);
}

void ChannelHarness::RunOnEventThread(const Action& action) {
  std::promise<void> done;
  TrelkaTest::Post(m_pProcessor, [&] {
    if (action) action();
    done.set_value();
  });
  done.get_future().wait_for(kChannelWait);
}

bool ChannelHarness::WaitMessages(size_t count) {
  return WaitFor([&] { return m_Messages.size() >= count; });
}

bool ChannelHarness::WaitLog(const std::string& text) {
  return WaitFor([&] { return IndexOf(text, 0) >= 0; });
}

bool ChannelHarness::WaitClosed() {
  return WaitFor([&] { return m_ChannelClosed; });
}

std::vector<std::string> ChannelHarness::Messages() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_Messages;
}

std::string ChannelHarness::LastBody() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_LastBody;
}

long ChannelHarness::FindLog(const std::string& text, long from) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return IndexOf(text, from);
}

long ChannelHarness::IndexOf(const std::string& text, long from) const {
  for (size_t i = static_cast<size_t>(from); i < m_LogLines.size(); i++)
    if (m_LogLines[i].find(text) != std::string::npos) return static_cast<long>(i);
  return -1;
}

bool ChannelHarness::WaitFor(const std::function<bool()>& done) {
  std::unique_lock<std::mutex> lock(m_Mutex);
  return m_Cond.wait_for(lock, kChannelWait, done);
}

void ChannelHarness::Note(const std::function<void()>& change) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  change();
  m_Cond.notify_all();
}

std::vector<ChannelHarness::Action> ChannelHarness::Fire(std::vector<Trigger>& triggers, const std::string& text,
                                                         bool prefix) {
  std::vector<Action> due;
  for (auto it = triggers.begin(); it != triggers.end();) {
    const bool hit =
        prefix ? text.compare(0, it->m_Text.size(), it->m_Text) == 0 : text.find(it->m_Text) != std::string::npos;
    if (hit) {
      due.push_back(std::move(it->m_Action));
      it = triggers.erase(it);
    } else {
      ++it;
    }
  }
  return due;
}

void ChannelHarness::OnLogLine(const char*, const char*, int, apt_log_priority_e, const char* text, void* obj) {
  ChannelHarness* harness = static_cast<ChannelHarness*>(obj);
  std::vector<Action> due;
  harness->Note([&] {
    harness->m_LogLines.push_back(text ? text : "");
    due = Fire(harness->m_LogTriggers, harness->m_LogLines.back(), false);
  });
  for (Action& action : due) action();
}

apt_bool_t ChannelHarness::OnEngineOpen(mrcp_engine_t* engine, apt_bool_t status) {
  ChannelHarness* harness = static_cast<ChannelHarness*>(engine->event_obj);
  harness->Note([&] {
    harness->m_EngineOpenAnswered = true;
    harness->m_EngineOpened = status == TRUE;
  });
  return TRUE;
}

apt_bool_t ChannelHarness::OnEngineClose(mrcp_engine_t* engine) {
  ChannelHarness* harness = static_cast<ChannelHarness*>(engine->event_obj);
  harness->Note([&] { harness->m_EngineClosed = true; });
  return TRUE;
}

apt_bool_t ChannelHarness::OnChannelOpen(mrcp_engine_channel_t* channel, apt_bool_t status) {
  ChannelHarness* harness = static_cast<ChannelHarness*>(channel->event_obj);
  harness->Note([&] { harness->m_ChannelOpened = status == TRUE; });
  return TRUE;
}

apt_bool_t ChannelHarness::OnChannelClose(mrcp_engine_channel_t* channel) {
  ChannelHarness* harness = static_cast<ChannelHarness*>(channel->event_obj);
  harness->Note([&] { harness->m_ChannelClosed = true; });
  return TRUE;
}

apt_bool_t ChannelHarness::OnChannelMessage(mrcp_engine_channel_t* channel, mrcp_message_t* message) {
  ChannelHarness* harness = static_cast<ChannelHarness*>(channel->event_obj);
  std::vector<Action> due;
  harness->Note([&] {
    harness->m_Messages.push_back(harness->m_Describe(message));
    if (message->body.length) harness->m_LastBody.assign(message->body.buf, message->body.length);
    due = Fire(harness->m_MessageTriggers, harness->m_Messages.back(), true);
  });
  for (Action& action : due) action();
  return TRUE;
}

}  // namespace OxaTest
