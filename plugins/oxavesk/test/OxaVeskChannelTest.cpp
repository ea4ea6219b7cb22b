// The Azure recognizer's channel and its WebSocket recognition method on the engine's real event
// processor, with a stand-in for the speech connection: frames go in on a media thread of the test,
// through the detector (with the scripted VAD) to the event thread; what the channel posts to its
// connection goes to a service thread of the test, which answers as the connection's handler
// contract says, from its own thread. The processor's timers run on a clock the test moves, so a
// recognition that would hang shows as a missing message, never as a slow test. Each case lists
// what the client must see, in order; the channel is then closed, and the close must be answered.
#include "OxaPluginEntry.h"
#include "OxaTestHost.h"
#include "OxaVeskEngine.h"
#include "TrelkaTestSupport.h"
#include "sdi_vad_script.h"

#include <apr_general.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::chrono::seconds kWait(20);  // only a broken build ever waits this long

const mrcp_engine_method_vtable_t g_EngineVtable = {VESK::DestroyEngine, VESK::OpenEngine, VESK::CloseEngine,
                                                    VESK::CreateChannel};

// A service message of a turn, sent once the turn's audio reaches m_AfterBytes (m_OnEos: once its
// end of stream came). An empty m_Path is the connection's stand-in phrase of a lost turn.
struct Step {
  bool m_OnEos = false;
  size_t m_AfterBytes = 0;
  std::string m_Path;
  std::string m_Body;
};

Step At(size_t bytes, const std::string& path, const std::string& body = "{}") {
  return Step{false, bytes, path, body};
}
Step AtEos(const std::string& path, const std::string& body = "{}") { return Step{true, 0, path, body}; }
Step LostAt(size_t bytes) { return Step{false, bytes, "", ""}; }

std::string Phrase(const std::string& status, const std::vector<std::pair<std::string, double>>& alternatives = {}) {
  std::string body = "{\"RecognitionStatus\":\"" + status + "\",\"Offset\":0,\"Duration\":100";
  if (!alternatives.empty()) {
    body += ",\"NBest\":[";
    for (size_t i = 0; i < alternatives.size(); i++) {
      if (i) body += ",";
      body += "{\"Confidence\":" + std::to_string(alternatives[i].second) + ",\"Lexical\":\"" + alternatives[i].first +
              "\",\"ITN\":\"" + alternatives[i].first + " itn\"}";
    }
    body += "]";
  }
  return body + "}";
}

// The speech service as the channel's connections see it: one thread, scripted per turn (request
// id), recording what the channel asked for.
class FakeService {
 public:
  struct Record {
    std::vector<std::string> m_Connects;  // the address of each Connect
    std::vector<std::string> m_ProxyUris;
    std::vector<std::string> m_Turns;  // request ids in order
    std::vector<size_t> m_TurnBytes;
    std::vector<bool> m_TurnEos;
    int m_Cancels = 0;
    int m_Closes = 0;
    int m_Connections = 0;
    // The webhook connection's.
    std::vector<std::string> m_HookBodies;  // of each request
    std::vector<std::string> m_HookTokens;
    int m_HookConnections = 0;
    int m_HookCancels = 0;  // of a request in progress
    int m_HookCloses = 0;
  };

  // How the webhook answers a request: with this cause and body; CauseUnknown never answers (only
  // a cancel or the close ends the request).
  struct HookAnswer {
    VESK::WebhookSender::CompletionCause m_Cause;
    std::string m_Body;
  };

  FakeService() : m_Thread([this] { Run(); }) {}
  ~FakeService() {
    Post([this] { m_Stop = true; });
    m_Thread.join();
  }

  void SetScript(std::vector<std::vector<Step>> turns, std::vector<bool> connects) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Script = std::move(turns);
    m_ConnectResults = std::move(connects);
  }
  // Answers in order; then success with the transcript "ok". postFails: TriggerWebhook is refused.
  void SetWebhookScript(std::vector<HookAnswer> answers, bool postFails = false) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_HookAnswers = std::move(answers);
    m_HookPostFails = postFails;
  }
  Record Get() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Record;
  }
  // Everything posted so far has run.
  void Sync() {
    std::promise<void> done;
    Post([&] { done.set_value(); });
    done.get_future().wait_for(kWait);
  }
  bool WaitIdle() {
    std::unique_lock<std::mutex> lock(m_Mutex);
    return m_Cond.wait_for(lock, kWait, [&] { return m_Open == 0; });
  }

  // One connection of a channel. Its calls only post; its handler hears the answers from the
  // service's thread.
  class Connection : public VESK::SpeechConnection {
   public:
    Connection(FakeService* service, VESK::ConnectionHandler* handler) : m_pService(service), m_pHandler(handler) {
      std::lock_guard<std::mutex> lock(service->m_Mutex);
      service->m_Open++;
      service->m_Record.m_Connections++;
    }
    bool Connect(const VESK::ConnectionParams& params) override {
      return m_pService->Post([this, params] { m_pService->ProcessConnect(m_pHandler, params); });
    }
    bool PostAudioData(const std::string& id, const void*, size_t size) override {
      return m_pService->Post([this, id, size] { m_pService->ProcessAudio(m_pHandler, id, size, false); });
    }
    bool PostEos(const std::string& id) override {
      return m_pService->Post([this, id] { m_pService->ProcessAudio(m_pHandler, id, 0, true); });
    }
    bool Cancel(const std::string&) override {
      return m_pService->Post([this] { m_pService->ProcessCancel(m_pHandler); });
    }
    bool Close() override {
      // The handler may free this connection from inside OnClose: nothing of it is used after.
      VESK::ConnectionHandler* handler = m_pHandler;
      FakeService* service = m_pService;
      return service->Post([service, handler] { service->ProcessClose(handler); });
    }

   private:
    FakeService* m_pService;
    VESK::ConnectionHandler* m_pHandler;
  };

  // The channel's webhook connection, answering from the service's thread as its contract says.
  class Webhook : public VESK::WebhookSender {
   public:
    Webhook(FakeService* service, Observer* observer) : m_pService(service), m_pObserver(observer) {
      std::lock_guard<std::mutex> lock(service->m_Mutex);
      service->m_Open++;
      service->m_Record.m_HookConnections++;
    }
    bool TriggerWebhook(const std::shared_ptr<Handler>& handler, const std::string& token,
                        const std::string& body) override {
      {
        std::lock_guard<std::mutex> lock(m_pService->m_Mutex);
        if (m_pService->m_HookPostFails) return false;
      }
      return m_pService->Post([this, handler, token, body] { ProcessTrigger(handler, token, body); });
    }
    bool CancelWebhook(const std::shared_ptr<Handler>& handler) override {
      return m_pService->Post([this, handler] {
        if (m_pPending != handler) return;
        m_pService->Count(&Record::m_HookCancels);
        Answer(VESK::WebhookSender::CauseCancelled, "");
      });
    }
    bool Close() override {
      return m_pService->Post([this] {
        if (m_pPending) Answer(VESK::WebhookSender::CauseCancelled, "");
        m_pService->Count(&Record::m_HookCloses);
        FakeService* service = m_pService;
        // The owner frees this connection here: nothing of it is used after.
        m_pObserver->OnWebhookClose();
        std::lock_guard<std::mutex> lock(service->m_Mutex);
        service->m_Open--;
        service->m_Cond.notify_all();
      });
    }

   private:
    void ProcessTrigger(const std::shared_ptr<Handler>& handler, const std::string& token, const std::string& body) {
      HookAnswer answer{VESK::WebhookSender::CauseSuccess, "ok"};
      {
        std::lock_guard<std::mutex> lock(m_pService->m_Mutex);
        m_pService->m_Record.m_HookBodies.push_back(body);
        m_pService->m_Record.m_HookTokens.push_back(token);
        if (!m_pService->m_HookAnswers.empty()) {
          answer = m_pService->m_HookAnswers.front();
          m_pService->m_HookAnswers.erase(m_pService->m_HookAnswers.begin());
        }
      }
      m_pPending = handler;
      if (answer.m_Cause != VESK::WebhookSender::CauseUnknown) Answer(answer.m_Cause, answer.m_Body);
    }
    void Answer(VESK::WebhookSender::CompletionCause cause, const std::string& body) {
      std::shared_ptr<Handler> handler = std::move(m_pPending);
      m_pPending.reset();
      const bool success = cause == VESK::WebhookSender::CauseSuccess;
      handler->OnWebhookComplete(cause, success ? body.data() : nullptr, success ? body.size() : 0);
    }

    FakeService* m_pService;
    Observer* m_pObserver;
    std::shared_ptr<Handler> m_pPending;  // service thread
  };

 private:
  void Count(int Record::*counter) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    ++(m_Record.*counter);
  }

  struct Turn {
    std::string m_Id;
    size_t m_Bytes = 0;
    bool m_Eos = false;
    std::vector<Step> m_Pending;
  };

  bool Post(std::function<void()> work) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Queue.push_back(std::move(work));
    m_Cond.notify_all();
    return true;
  }

  void Run() {
    while (!m_Stop) {
      std::function<void()> work;
      {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Cond.wait(lock, [&] { return !m_Queue.empty(); });
        work = std::move(m_Queue.front());
        m_Queue.pop_front();
      }
      work();
    }
  }

  void ProcessConnect(VESK::ConnectionHandler* handler, const VESK::ConnectionParams& params) {
    bool ok = true;
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      m_Record.m_Connects.push_back(params.m_Uri);
      m_Record.m_ProxyUris.push_back(params.m_ProxyUri);
      if (!m_ConnectResults.empty()) {
        ok = m_ConnectResults.front();
        m_ConnectResults.erase(m_ConnectResults.begin());
      }
    }
    VESK::ConnectionStats stats;
    if (!ok) stats.m_Failure = VESK::ConnectFailureUpgradeRefused;
    handler->OnConnect(ok, stats);
  }

  void ProcessAudio(VESK::ConnectionHandler* handler, const std::string& id, size_t size, bool eos) {
    std::vector<Step> due;
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      if (m_Turn.m_Id != id) {
        m_Turn = Turn();
        m_Turn.m_Id = id;
        const size_t index = m_Record.m_Turns.size();
        if (index < m_Script.size()) m_Turn.m_Pending = m_Script[index];
        m_Record.m_Turns.push_back(id);
        m_Record.m_TurnBytes.push_back(0);
        m_Record.m_TurnEos.push_back(false);
      }
      m_Turn.m_Bytes += size;
      m_Record.m_TurnBytes.back() = m_Turn.m_Bytes;
      if (eos) m_Turn.m_Eos = m_Record.m_TurnEos.back() = true;
      // Steps go strictly in order.
      while (!m_Turn.m_Pending.empty()) {
        const Step& step = m_Turn.m_Pending.front();
        if (step.m_OnEos ? !m_Turn.m_Eos : m_Turn.m_Bytes < step.m_AfterBytes) break;
        due.push_back(step);
        m_Turn.m_Pending.erase(m_Turn.m_Pending.begin());
      }
    }
    for (const Step& step : due) {
      VESK::WebSocketSrMessage message(VESK::WebSocketSrMessage::ServiceOriginated);
      message.m_Method = step.m_Path.empty() ? VESK::WebSocketSrMessage::ServiceMethodSpeechPhrase
                                             : VESK::ParseServiceMethodType(step.m_Path);
      message.m_RequestId = id;
      if (!step.m_Path.empty()) {
        message.m_Body = step.m_Body;
        message.m_ContentType = "application/json; charset=utf-8";
      }
      handler->OnMessage(message);
    }
  }

  void ProcessCancel(VESK::ConnectionHandler* handler) {
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      m_Record.m_Cancels++;
      m_Turn = Turn();
    }
    handler->OnCancel();
  }

  void ProcessClose(VESK::ConnectionHandler* handler) {
    handler->OnClose();
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Record.m_Closes++;
    m_Open--;
    m_Cond.notify_all();
  }

  std::mutex m_Mutex;
  std::condition_variable m_Cond;
  std::deque<std::function<void()>> m_Queue;  // guarded by m_Mutex
  std::vector<std::vector<Step>> m_Script;    // guarded by m_Mutex
  std::vector<bool> m_ConnectResults;         // guarded by m_Mutex
  std::vector<HookAnswer> m_HookAnswers;      // guarded by m_Mutex
  bool m_HookPostFails = false;               // guarded by m_Mutex
  Record m_Record;                            // guarded by m_Mutex
  int m_Open = 0;                             // guarded by m_Mutex
  Turn m_Turn;                                // service thread
  bool m_Stop = false;                        // service thread
  std::thread m_Thread;
};

class TestEngine : public VESK::Engine {
 public:
  explicit TestEngine(FakeService* service) : m_pService(service) {}
  VESK::SpeechConnection* CreateConnection(VESK::ConnectionHandler* handler, VESK::AuthProfile*) override {
    return new FakeService::Connection(m_pService, handler);
  }
  VESK::WebhookSender* CreateWebhookSender(const VESK::WebhookConnectionSettings& settings,
                                           VESK::WebhookSender::Observer* observer) override {
    // An address that cannot be used makes no connection.
    if (settings.m_ServiceUri.empty()) return nullptr;
    return new FakeService::Webhook(m_pService, observer);
  }

 private:
  FakeService* m_pService;
};

// "RECOGNIZE 200 IN-PROGRESS", "START-OF-INPUT", "RECOGNITION-COMPLETE 000 <body>", with
// " cause=NNN" on a response that carries one and " [ids]" for an Active-Request-Id-List.
std::string Describe(const mrcp_message_t* message) {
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
    if (message->body.buf && message->body.length)
      text += " <" + std::string(message->body.buf, message->body.length) + ">";
  }
  if (mrcp_generic_header_property_check(message, GENERIC_HEADER_ACTIVE_REQUEST_ID_LIST) == TRUE) {
    const apt_str_t& list = message->generic_header.active_request_id_list;
    text += " [" + std::string(list.buf ? list.buf : "", list.length) + "]";
  }
  return text;
}

class Harness {
 public:
  typedef std::function<void()> Action;

  explicit Harness(apr_pool_t* pool) : m_pPool(pool), m_Layout(pool) {
    apt_log_instance_create(APT_LOG_OUTPUT_NONE, APT_PRIO_DEBUG, nullptr);
    apt_log_ext_handler_set(&Harness::OnLog, this);
  }

  ~Harness() {
    DestroyChannel();
    // What the plugin logged tells why a case failed.
    if (::testing::Test::HasFailure()) {
      std::lock_guard<std::mutex> lock(m_Mutex);
      for (const std::string& line : m_LogLines)
        if (line.find("Detector") == std::string::npos) printf("  | %s\n", line.c_str());
    }
    if (m_pEngine) {
      if (!m_EngineCloseSent.exchange(true)) m_pEngine->method_vtable->close(m_pEngine);
      EXPECT_TRUE(WaitFor([&] { return m_EngineClosed; })) << "engine close not answered";
      m_pEngine->method_vtable->destroy(m_pEngine);
    }
    apt_log_ext_handler_set(nullptr, nullptr);
    for (apr_pool_t* pool : m_RequestPools) apr_pool_destroy(pool);
  }

  // settings: further ws-streaming-recognition attributes; endpoints: service-endpoints content.
  // elements: further elements of the document.
  bool Start(const std::string& settings, const std::string& endpoints, uint32_t rate = 16000,
             const std::string& elements = "") {
    m_Layout.WriteFile("data/key.txt", "test-key\n");
    m_Layout.WriteFile(
        "conf/oxavesk.xml",
        "<oxavesk>\n"
        "  <ws-streaming-recognition speech-phrase-timeout=\"1000\" " +
            settings +
            "/>\n"
            "  <service-endpoints " +
            (endpoints.empty() ? std::string(">\n<service-endpoint service-uri=\"" + Address("a") + "\"/>\n")
                               : endpoints) +
            "</service-endpoints>\n"
            "  <speech-dtmf-input-detector speech-start-timeout=\"50\" speech-complete-timeout=\"200\"\n"
            "    speech-incomplete-timeout=\"200\" noinput-timeout=\"5000\" input-timeout=\"20000\"/>\n" +
            elements + "</oxavesk>\n");
    VESK::EngineBase* engine = new TestEngine(&m_Service);
    m_pEngine = mrcp_engine_create(MRCP_RECOGNIZER_RESOURCE, engine, &g_EngineVtable, m_pPool);
    if (!m_pEngine) return false;
    engine->SetMrcpEngine(m_pEngine);
    static const mrcp_engine_event_vtable_t events = {&Harness::OnEngineOpen, &Harness::OnEngineClose};
    m_pEngine->id = "channel-test";
    m_pEngine->event_vtable = &events;
    m_pEngine->event_obj = this;
    m_pEngine->dir_layout = m_Layout.Layout();
    if (!m_pEngine->method_vtable->open(m_pEngine) || !WaitFor([&] { return m_EngineOpened; })) return false;
    m_pProcessor = engine->GetEventProcessor();
    RunOnEventThread([&] { m_Clock.Install(m_pProcessor->GetTimerQueue()); });

    apr_pool_t* channelPool = nullptr;
    apr_pool_create(&channelPool, m_pPool);
    m_pChannel = m_pEngine->method_vtable->create_channel(m_pEngine, channelPool);
    if (!m_pChannel) return false;
    static const mrcp_engine_channel_event_vtable_t channelEvents = {&Harness::OnChannelOpen, &Harness::OnChannelClose,
                                                                     &Harness::OnChannelMessage};
    m_pChannel->event_vtable = &channelEvents;
    m_pChannel->event_obj = this;
    apt_string_assign(&m_pChannel->id, "ch1", channelPool);
    apt_string_assign(&m_Codec.name, "LPCM", channelPool);
    m_Codec.sampling_rate = rate;
    m_Codec.channel_count = 1;
    m_Codec.frame_duration = 10;
    m_FrameSamples = rate / 100;
    m_pStream = mrcp_engine_channel_audio_stream_get(m_pChannel);
    m_pStream->tx_descriptor = &m_Codec;
    if (!m_pChannel->method_vtable->open(m_pChannel) || !WaitFor([&] { return m_ChannelOpened; })) return false;
    EXPECT_GT(sdi_vad_script_get(SDI_VAD_CREATED), 0);
    m_Media = std::thread([this] { RunMedia(); });
    return true;
  }

  static std::string Address(const std::string& host) {
    return "http://" + host + ".test/speech/recognition/interactive/cognitiveservices/v1";
  }

  // A RECOGNIZE of plain transcription with these Vendor-Specific-Parameters ("a=b;c=d").
  mrcp_request_id Send(mrcp_method_id method, const std::string& params = "",
                       const std::function<void(mrcp_message_t*)>& fill = nullptr) {
    apr_pool_t* pool = nullptr;
    apr_pool_create(&pool, nullptr);
    mrcp_message_t* request = mrcp_request_create(MRCP_RECOGNIZER_RESOURCE, MRCP_VERSION_2, method, pool);
    const mrcp_request_id id = ++m_NextRequestId;
    request->start_line.request_id = id;
    if (method == RECOGNIZER_RECOGNIZE) {
      mrcp_generic_header_t* generic = mrcp_generic_header_prepare(request);
      apt_string_assign(&generic->content_type, "text/uri-list", pool);
      mrcp_generic_header_property_add(request, GENERIC_HEADER_CONTENT_TYPE);
      const std::string grammar = "builtin:speech/transcribe";
      mrcp_message_body_set(request, grammar.data(), grammar.size());
      if (!params.empty()) {
        generic->vendor_specific_params = apt_pair_array_create(4, pool);
        size_t start = 0;
        while (start < params.size()) {
          const size_t end = std::min(params.find(';', start), params.size());
          const std::string pair = params.substr(start, end - start);
          const size_t equals = pair.find('=');
          apt_pair_array_append(generic->vendor_specific_params, pair.substr(0, equals).c_str(),
                                pair.substr(equals + 1).c_str(), pool);
          start = end + 1;
        }
        mrcp_generic_header_property_add(request, GENERIC_HEADER_VENDOR_SPECIFIC_PARAMS);
      }
    }
    if (fill) fill(request);
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      m_RequestPools.push_back(pool);
    }
    m_pChannel->method_vtable->process_request(m_pChannel, request);
    return id;
  }
  void CloseChannel() {
    if (!m_CloseSent.exchange(true)) m_pChannel->method_vtable->close(m_pChannel);
  }
  // The server's destroy, closed or not.
  void DestroyChannel() {
    StopMedia();
    if (m_pChannel) m_pChannel->method_vtable->destroy(m_pChannel);
    m_pChannel = nullptr;
  }

  // Frames of voice (true) or silence in the order queued; silence when nothing is queued.
  void Audio(bool voice, int frames) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (int i = 0; i < frames; i++) m_Frames.push_back(voice);
  }
  // Runs the action once, on the logging thread, when a line containing text is logged.
  void OnLog(const std::string& text, Action action) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_LogTriggers.push_back(Trigger{text, std::move(action)});
  }
  // Moves the processor's clock once everything posted so far has run.
  void Advance(int64_t ms) {
    RunOnEventThread(nullptr);
    m_Clock.AdvanceMs(ms);
    RunOnEventThread(nullptr);
  }

  bool WaitMessages(size_t count) {
    return WaitFor([&] { return m_Messages.size() >= count; });
  }
  bool WaitLog(const std::string& text) {
    return WaitFor([&] { return IndexOf(text) >= 0; });
  }
  bool WaitClosed() {
    return WaitFor([&] { return m_ChannelClosed; });
  }
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Messages;
  }
  long FindLog(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return IndexOf(text);
  }
  FakeService& Service() { return m_Service; }
  void StopMedia() {
    m_MediaStop = true;
    if (m_Media.joinable()) m_Media.join();
  }

 private:
  struct Trigger {
    std::string m_Text;
    Action m_Action;
  };

  long IndexOf(const std::string& text) const {
    for (size_t i = 0; i < m_LogLines.size(); i++)
      if (m_LogLines[i].find(text) != std::string::npos) return static_cast<long>(i);
    return -1;
  }
  bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(m_Mutex);
    return m_Cond.wait_for(lock, kWait, done);
  }
  void RunOnEventThread(const Action& action) {
    std::promise<void> done;
    TrelkaTest::Post(m_pProcessor, [&] {
      if (action) action();
      done.set_value();
    });
    done.get_future().wait_for(kWait);
  }

  // The media clock, fast: one frame each 2 ms.
  void RunMedia() {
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

  static void OnLog(const char*, const char*, int, apt_log_priority_e, const char* text, void* obj) {
    Harness* harness = static_cast<Harness*>(obj);
    std::vector<Action> due;
    {
      std::lock_guard<std::mutex> lock(harness->m_Mutex);
      harness->m_LogLines.push_back(text ? text : "");
      for (auto it = harness->m_LogTriggers.begin(); it != harness->m_LogTriggers.end();) {
        if (harness->m_LogLines.back().find(it->m_Text) != std::string::npos) {
          due.push_back(std::move(it->m_Action));
          it = harness->m_LogTriggers.erase(it);
        } else {
          ++it;
        }
      }
      harness->m_Cond.notify_all();
    }
    for (Action& action : due) action();
  }
  template <bool Harness::*Flag>
  static void SetFlag(void* obj, bool value) {
    Harness* harness = static_cast<Harness*>(obj);
    std::lock_guard<std::mutex> lock(harness->m_Mutex);
    harness->*Flag = value;
    harness->m_Cond.notify_all();
  }
  static apt_bool_t OnEngineOpen(mrcp_engine_t* engine, apt_bool_t status) {
    SetFlag<&Harness::m_EngineOpened>(engine->event_obj, status == TRUE);
    return TRUE;
  }
  static apt_bool_t OnEngineClose(mrcp_engine_t* engine) {
    SetFlag<&Harness::m_EngineClosed>(engine->event_obj, true);
    return TRUE;
  }
  static apt_bool_t OnChannelOpen(mrcp_engine_channel_t* channel, apt_bool_t status) {
    SetFlag<&Harness::m_ChannelOpened>(channel->event_obj, status == TRUE);
    return TRUE;
  }
  static apt_bool_t OnChannelClose(mrcp_engine_channel_t* channel) {
    SetFlag<&Harness::m_ChannelClosed>(channel->event_obj, true);
    return TRUE;
  }
  static apt_bool_t OnChannelMessage(mrcp_engine_channel_t* channel, mrcp_message_t* message) {
    Harness* harness = static_cast<Harness*>(channel->event_obj);
    std::lock_guard<std::mutex> lock(harness->m_Mutex);
    harness->m_Messages.push_back(Describe(message));
    harness->m_Cond.notify_all();
    return TRUE;
  }

  apr_pool_t* m_pPool;
  OxaTest::TempLayout m_Layout;
  FakeService m_Service;
  TrelkaTest::FakeClock m_Clock;
  mrcp_engine_t* m_pEngine = nullptr;
  Trelka::SoftEventProcessor* m_pProcessor = nullptr;
  mrcp_engine_channel_t* m_pChannel = nullptr;
  mpf_audio_stream_t* m_pStream = nullptr;
  mpf_codec_descriptor_t m_Codec{};
  size_t m_FrameSamples = 160;
  std::thread m_Media;
  std::atomic<bool> m_MediaStop{false};
  std::atomic<bool> m_CloseSent{false};
  std::atomic<bool> m_EngineCloseSent{false};
  std::atomic<mrcp_request_id> m_NextRequestId{0};

  std::mutex m_Mutex;
  std::condition_variable m_Cond;
  // Guarded by m_Mutex:
  bool m_EngineOpened = false;
  bool m_EngineClosed = false;
  bool m_ChannelOpened = false;
  bool m_ChannelClosed = false;
  std::vector<std::string> m_Messages;
  std::vector<std::string> m_LogLines;
  std::vector<Trigger> m_LogTriggers;
  std::deque<bool> m_Frames;
  std::vector<apr_pool_t*> m_RequestPools;
};

// Bytes of speech at 16 kHz in n frames of 10 ms.
constexpr size_t Frames(size_t n) { return n * 320; }

const std::string kNlsmlCallHome =
    "<?xml version=\"1.0\"?>\n<result>\n  <interpretation grammar=\"builtin:speech/transcribe\" "
    "confidence=\"0.91\">\n    <instance>call home itn</instance>\n    <input mode=\"speech\">call home</input>\n"
    "  </interpretation>\n</result>";

// A turn whose speech start and phrase come from the service.
const std::vector<Step> kHeardCallHome = {At(Frames(5), "speech.startDetected"),
                                          AtEos("speech.phrase", Phrase("Success", {{"call home", 0.912}}))};

const std::string kWebhookElement =
    "  <webhook enable=\"true\" service-uri=\"http://hook.test/recognized\" auth-token=\"s3cret\"/>\n";

// The result of the webhook's answer (instance, escaped) for "call home" at 0.912.
std::string WebhookNlsml(const std::string& instance) {
  return "<?xml version=\"1.0\"?>\n<result>\n  <interpretation grammar=\"builtin:speech/transcribe\" "
         "confidence=\"0.91\">\n    <instance>" +
         instance + "</instance>\n    <input mode=\"speech\">call home</input>\n  </interpretation>\n</result>";
}

// One RECOGNIZE, a short utterance, and its three messages.
void Say(Harness& h) {
  h.Send(RECOGNIZER_RECOGNIZE);
  h.Audio(true, 40);
  ASSERT_TRUE(h.WaitMessages(3));
}

// One RECOGNIZE whose webhook call never answers; returns once the channel waits for it.
void SayToSilentWebhook(Harness& h) {
  h.Service().SetWebhookScript({{VESK::WebhookSender::CauseUnknown, ""}});
  h.Send(RECOGNIZER_RECOGNIZE);
  h.Audio(true, 40);
  ASSERT_TRUE(h.WaitLog("-> Webhook]"));
}

struct Case {
  const char* m_Name;
  std::vector<std::vector<Step>> m_Turns;
  std::vector<bool> m_Connects;  // answers to the Connects in order; then success
  std::string m_Settings;
  std::string m_Endpoints;
  // Drives the client; returns once the last expected message is due.
  std::function<void(Harness&)> m_Run;
  std::vector<std::string> m_Expected;
  std::function<void(Harness&, const FakeService::Record&)> m_Check;
  std::string m_Elements = "";  // further elements of the document
};

std::ostream& operator<<(std::ostream& stream, const Case& c) { return stream << c.m_Name; }

const Case g_Cases[] = {
    {"Recognizes",
     {{At(Frames(5), "speech.startDetected"), At(Frames(10), "speech.hypothesis", "{\"Text\":\"call\"}"),
       AtEos("speech.phrase", Phrase("Success", {{"call home", 0.912}}))}},
     {},
     "",
     "",
     Say,
     {"RECOGNIZE 200 IN-PROGRESS", "START-OF-INPUT", "RECOGNITION-COMPLETE 000 <" + kNlsmlCallHome + ">"},
     [](Harness&, const FakeService::Record& r) {
       EXPECT_EQ(r.m_Connects, std::vector<std::string>{Harness::Address("a")});
       ASSERT_EQ(r.m_Turns.size(), 1u);
       EXPECT_TRUE(r.m_TurnEos[0]);
       EXPECT_EQ(r.m_Cancels, 0) << "a turn that ended by itself was cancelled";
     }},

    {"EndDetectedWhileInputRunsIsBounded",
     {{At(Frames(5), "speech.startDetected"), At(Frames(10), "speech.endDetected")}},
     {},
     "",
     "",
     [](Harness& h) {
       h.Send(RECOGNIZER_RECOGNIZE);
       h.Audio(true, 3000);  // the caller goes on and on
       ASSERT_TRUE(h.WaitLog("Wait for Speech Phrase [1000 ms]"));
       h.Advance(999);
       EXPECT_LT(h.FindLog("Speech Phrase Timed out"), 0);
       h.Advance(1);
       ASSERT_TRUE(h.WaitMessages(3));
     },
     {"RECOGNIZE 200 IN-PROGRESS", "START-OF-INPUT", "RECOGNITION-COMPLETE 006"},
     [](Harness&, const FakeService::Record& r) { EXPECT_EQ(r.m_Cancels, 1) << "the open turn was not ended"; }},

    {"LostPhraseInDictationEndsWithErrorAtOnce",
     {{At(Frames(5), "speech.phrase", Phrase("Success", {{"call", 0.8}})), LostAt(Frames(15))}},
     {},
     "single-utterance=\"false\"",
     "",
     [](Harness& h) {
       h.Send(RECOGNIZER_RECOGNIZE);
       h.Audio(true, 3000);  // input still running when the connection gives up on the turn
       ASSERT_TRUE(h.WaitMessages(3));
     },
     {"RECOGNIZE 200 IN-PROGRESS", "START-OF-INPUT", "RECOGNITION-COMPLETE 006"},
     nullptr},

    {"NegativeMaxAlternativesIsClamped",
     {{AtEos("speech.phrase", Phrase("Success", {{"call home", 0.912}, {"call Holm", 0.5}, {"cold", 0.1}}))}},
     {},
     "max-alternatives=\"-3\"",
     "",
     Say,
     {"RECOGNIZE 200 IN-PROGRESS", "START-OF-INPUT", "RECOGNITION-COMPLETE 000 <" + kNlsmlCallHome + ">"},
     nullptr},

    {"ExtendedFormatsAndPrecision",
     {{AtEos("speech.phrase", Phrase("Success", {{"call home", 0.912}}))}},
     {},
     "tag-format=\"extended\" input-format=\"extended\" confidence-precision=\"3\" results-indent=\"0\"",
     "",
     Say,
     {"RECOGNIZE 200 IN-PROGRESS", "START-OF-INPUT", "*"},
     [](Harness& h, const FakeService::Record& r) {
       ASSERT_EQ(r.m_Turns.size(), 1u);
       const std::string& id = r.m_Turns[0];
       EXPECT_EQ(h.Messages()[2],
                 "RECOGNITION-COMPLETE 000 <<?xml version=\"1.0\"?><result><interpretation "
                 "grammar=\"builtin:speech/transcribe\" confidence=\"0.912\"><instance>call home itn|" +
                     id + "</instance><input mode=\"speech\">call home|" + id + "</input></interpretation></result>>");
     }},

    {"TransparentInteractiveIsThePhraseAsItCame",
     {{AtEos("speech.phrase", Phrase("Success", {{"call home", 0.9}}))}},
     {},
     "results-format=\"transparent\"",
     "",
     Say,
     {"RECOGNIZE 200 IN-PROGRESS", "START-OF-INPUT",
      "RECOGNITION-COMPLETE 000 <" + Phrase("Success", {{"call home", 0.9}}) + ">"},
     nullptr},

    {"RequestTextPicksNoHostNoProxyNoFile",
     {{AtEos("speech.phrase", Phrase("Success", {{"call home", 0.912}}))}},
     {},
     "",
     "",
     [](Harness& h) {
       h.Send(RECOGNIZER_RECOGNIZE, "service-uri=" + Harness::Address("evil") + ";http-proxy=http://evil.test:3128");
       h.Audio(true, 40);
       ASSERT_TRUE(h.WaitMessages(3));
       h.Send(RECOGNIZER_RECOGNIZE, "subscription-key-file=/etc/passwd");
       ASSERT_TRUE(h.WaitMessages(4));
     },
     {"RECOGNIZE 200 IN-PROGRESS", "START-OF-INPUT", "RECOGNITION-COMPLETE 000 <" + kNlsmlCallHome + ">",
      "RECOGNIZE 407 COMPLETE cause=006"},
     [](Harness& h, const FakeService::Record& r) {
       EXPECT_EQ(r.m_Connects, std::vector<std::string>{Harness::Address("a")});
       EXPECT_EQ(r.m_ProxyUris, std::vector<std::string>{""});
       EXPECT_GE(h.FindLog("Service URI Not Configured"), 0);
       EXPECT_GE(h.FindLog("HTTP Proxy Not Configured"), 0);
     }},

    {"EndpointFollowsTheConnectionUsed",
     {{AtEos("speech.phrase", Phrase("Success", {{"call home", 0.912}}))},
      {AtEos("speech.phrase", Phrase("Success", {{"call home", 0.912}}))}},
     {false, true, true},
     "",
     "load-balancing=\"round-robin\" fail-over=\"true\">\n<service-endpoint service-uri=\"" + Harness::Address("a") +
         "\"/>\n<service-endpoint service-uri=\"" + Harness::Address("b") + "\"/>\n<service-endpoint service-uri=\"" +
         Harness::Address("c") + "\"/>\n",
     [](Harness& h) {
       h.Send(RECOGNIZER_RECOGNIZE);
       h.Audio(true, 40);
       ASSERT_TRUE(h.WaitMessages(3));
       h.Send(RECOGNIZER_RECOGNIZE, "", [](mrcp_message_t* request) {
         // Continuous: the mode goes into the address, so this one connects again.
         apt_string_assign(&request->recog_header.recognition_mode, "continuous", request->pool);
         mrcp_resource_header_property_add(request, RECOGNIZER_HEADER_RECOGNITION_MODE);
       });
       h.Audio(true, 40);
       ASSERT_TRUE(h.WaitMessages(6));
     },
     {"RECOGNIZE 200 IN-PROGRESS", "START-OF-INPUT", "RECOGNITION-COMPLETE 000 <" + kNlsmlCallHome + ">",
      "RECOGNIZE 200 IN-PROGRESS", "START-OF-INPUT", "*"},
     [](Harness&, const FakeService::Record& r) {
       // a refused, b worked; the next recognition stays on b (in the mode it asked for).
       EXPECT_EQ(r.m_Connects,
                 (std::vector<std::string>{Harness::Address("a"), Harness::Address("b"),
                                           "http://b.test/speech/recognition/dictation/cognitiveservices/v1"}));
     }},

    {"StopThenCloseIsAnswered",
     {{At(Frames(5), "speech.startDetected")}},
     {},
     "",
     "",
     [](Harness& h) {
       h.OnLog("Cancel WS Request", [&h] { h.CloseChannel(); });
       h.Send(RECOGNIZER_RECOGNIZE);
       h.Audio(true, 3000);
       ASSERT_TRUE(h.WaitMessages(2));
       h.Send(RECOGNIZER_STOP);
       ASSERT_TRUE(h.WaitClosed());
     },
     {"RECOGNIZE 200 IN-PROGRESS", "START-OF-INPUT", "STOP 200 COMPLETE [1]"},
     [](Harness&, const FakeService::Record& r) { EXPECT_EQ(r.m_Cancels, 1); }},

    // ---- the webhook ----

    {"WebhookAnswerIsTheEscapedInstance",
     {kHeardCallHome},
     {},
     "",
     "",
     [](Harness& h) {
       h.Service().SetWebhookScript({{VESK::WebhookSender::CauseSuccess, "<go> & \"home\""}});
       h.Send(RECOGNIZER_RECOGNIZE, "webhook.params.b=2;webhook.params.a=x\"y");
       h.Audio(true, 40);
       ASSERT_TRUE(h.WaitMessages(3));
     },
     {"RECOGNIZE 200 IN-PROGRESS", "START-OF-INPUT",
      "RECOGNITION-COMPLETE 000 <" + WebhookNlsml("&lt;go&gt; &amp; &quot;home&quot;") + ">"},
     [](Harness&, const FakeService::Record& r) {
       EXPECT_EQ(r.m_HookBodies,
                 std::vector<std::string>{"{\"conversation-id\":\"ch1\",\"request-id\":1,"
                                          "\"transcribed-text\":\"call home\",\"confidence-score\":"
                                          "0.9120000004768372,\"params\":{\"a\":\"x\\\"y\",\"b\":\"2\"}}"});
       EXPECT_EQ(r.m_HookTokens, std::vector<std::string>{"s3cret"});
     },
     kWebhookElement},

    {"WebhookFailuresAreRecognizerErrors",
     {kHeardCallHome, kHeardCallHome, kHeardCallHome, kHeardCallHome},
     {},
     "",
     "",
     [](Harness& h) {
       h.Service().SetWebhookScript({{VESK::WebhookSender::CauseAuthError, ""},
                                     {VESK::WebhookSender::CauseConnectionError, ""},
                                     {VESK::WebhookSender::CauseTimedOut, ""},
                                     {VESK::WebhookSender::CauseInternalError, ""}});
       for (size_t i = 1; i <= 4; i++) {
         h.Send(RECOGNIZER_RECOGNIZE);
         h.Audio(true, 40);
         ASSERT_TRUE(h.WaitMessages(3 * i));
       }
     },
     {"RECOGNIZE 200 IN-PROGRESS", "START-OF-INPUT", "RECOGNITION-COMPLETE 006", "RECOGNIZE 200 IN-PROGRESS",
      "START-OF-INPUT", "RECOGNITION-COMPLETE 006", "RECOGNIZE 200 IN-PROGRESS", "START-OF-INPUT",
      "RECOGNITION-COMPLETE 006", "RECOGNIZE 200 IN-PROGRESS", "START-OF-INPUT", "RECOGNITION-COMPLETE 006"},
     [](Harness& h, const FakeService::Record& r) {
       EXPECT_EQ(r.m_HookBodies.size(), 4u);
       EXPECT_EQ(r.m_HookConnections, 1) << "one webhook connection serves the channel";
       for (const char* line : {"Webhook Error [failed] auth-error", "Webhook Error [failed] connection-error",
                                "Webhook Error [timed out] timedout", "Webhook Error [failed] internal-error"})
         EXPECT_GE(h.FindLog(line), 0) << line;
     },
     kWebhookElement},

    {"NoMatchNeverReachesTheWebhook",
     {{At(Frames(5), "speech.startDetected"), AtEos("speech.phrase", Phrase("NoMatch"))}},
     {},
     "",
     "",
     Say,
     {"RECOGNIZE 200 IN-PROGRESS", "START-OF-INPUT", "RECOGNITION-COMPLETE 001"},
     [](Harness&, const FakeService::Record& r) { EXPECT_TRUE(r.m_HookBodies.empty()); },
     kWebhookElement},

    {"TransparentResultsNeverReachTheWebhook",
     {kHeardCallHome},
     {},
     "results-format=\"transparent\"",
     "",
     Say,
     {"RECOGNIZE 200 IN-PROGRESS", "START-OF-INPUT",
      "RECOGNITION-COMPLETE 000 <" + Phrase("Success", {{"call home", 0.912}}) + ">"},
     [](Harness&, const FakeService::Record& r) { EXPECT_TRUE(r.m_HookBodies.empty()); },
     kWebhookElement},

    {"WebhookThatCannotBePostedFailsAtOnce",
     {kHeardCallHome},
     {},
     "",
     "",
     [](Harness& h) {
       h.Service().SetWebhookScript({}, true);
       Say(h);
     },
     {"RECOGNIZE 200 IN-PROGRESS", "START-OF-INPUT", "RECOGNITION-COMPLETE 006"},
     [](Harness& h, const FakeService::Record&) { EXPECT_GE(h.FindLog("Failed to Trigger Webhook"), 0); },
     kWebhookElement},

    {"WebhookWithoutConnectionFailsAtOnce",
     {kHeardCallHome},
     {},
     "",
     "",
     Say,
     {"RECOGNIZE 200 IN-PROGRESS", "START-OF-INPUT", "RECOGNITION-COMPLETE 006"},
     [](Harness& h, const FakeService::Record& r) {
       EXPECT_EQ(r.m_HookConnections, 0);
       EXPECT_GE(h.FindLog("Webhook Service URI [] Not http:// or https://"), 0);
     },
     "  <webhook enable=\"true\"/>\n"},

    {"StopEndsTheWebhookCall",
     {kHeardCallHome},
     {},
     "",
     "",
     [](Harness& h) {
       SayToSilentWebhook(h);
       h.Send(RECOGNIZER_STOP);
       ASSERT_TRUE(h.WaitMessages(3));
     },
     {"RECOGNIZE 200 IN-PROGRESS", "START-OF-INPUT", "STOP 200 COMPLETE [1]"},
     [](Harness&, const FakeService::Record& r) { EXPECT_EQ(r.m_HookCancels, 1) << "the call went on after STOP"; },
     kWebhookElement},

    {"CloseDuringTheWebhookCallIsAnswered",
     {kHeardCallHome},
     {},
     "",
     "",
     [](Harness& h) {
       SayToSilentWebhook(h);
       h.CloseChannel();
       ASSERT_TRUE(h.WaitClosed());
     },
     {"RECOGNIZE 200 IN-PROGRESS", "START-OF-INPUT"},
     [](Harness&, const FakeService::Record& r) {
       EXPECT_EQ(r.m_HookCancels, 1) << "the call was not cancelled before the close";
       EXPECT_EQ(r.m_HookCloses, 1);
     },
     kWebhookElement},
};

class ChannelTest : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() { apr_initialize(); }
  void SetUp() override { apr_pool_create(&m_pPool, nullptr); }
  void TearDown() override { apr_pool_destroy(m_pPool); }

  apr_pool_t* m_pPool = nullptr;
};

TEST_P(ChannelTest, Case) {
  const Case& c = GetParam();
  Harness harness(m_pPool);
  harness.Service().SetScript(c.m_Turns, c.m_Connects);
  ASSERT_TRUE(harness.Start(c.m_Settings, c.m_Endpoints, 16000, c.m_Elements));
  c.m_Run(harness);
  harness.CloseChannel();
  ASSERT_TRUE(harness.WaitClosed()) << "the close was not answered";
  EXPECT_TRUE(harness.Service().WaitIdle()) << "a connection is still open after the close";
  std::vector<std::string> messages = harness.Messages();
  ASSERT_EQ(messages.size(), c.m_Expected.size());
  for (size_t i = 0; i < messages.size(); i++) {
    if (c.m_Expected[i] != "*") {
      EXPECT_EQ(messages[i], c.m_Expected[i]) << i;
    }
  }
  if (c.m_Check) c.m_Check(harness, harness.Service().Get());
}

INSTANTIATE_TEST_SUITE_P(Cases, ChannelTest, ::testing::ValuesIn(g_Cases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.m_Name; });

// The server lets go of the channel without a close while its turn is open: the connection is
// still closed, and nothing of it reaches the freed channel.
TEST_F(ChannelTest, DestroyedWithoutCloseWhileATurnIsOpen) {
  Harness harness(m_pPool);
  harness.Service().SetScript({{At(Frames(5), "speech.startDetected")}}, {});
  ASSERT_TRUE(harness.Start("", ""));
  harness.Send(RECOGNIZER_RECOGNIZE);
  harness.Audio(true, 3000);
  ASSERT_TRUE(harness.WaitMessages(2));
  harness.DestroyChannel();
  EXPECT_GE(harness.FindLog("Destroy Unclosed Channel <ch1@vesk>"), 0);
  EXPECT_TRUE(harness.Service().WaitIdle()) << "the connection was not closed";
  EXPECT_EQ(harness.Service().Get().m_Cancels, 1) << "the open turn was not ended";
}

// The server lets go of the channel without a close while the webhook call is open: the call is
// cancelled and the webhook connection closed all the same.
TEST_F(ChannelTest, DestroyedWithoutCloseDuringTheWebhookCall) {
  Harness harness(m_pPool);
  harness.Service().SetScript({kHeardCallHome}, {});
  ASSERT_TRUE(harness.Start("", "", 16000, kWebhookElement));
  SayToSilentWebhook(harness);
  if (HasFatalFailure()) return;
  harness.DestroyChannel();
  EXPECT_TRUE(harness.Service().WaitIdle()) << "the webhook connection was not closed";
  const FakeService::Record record = harness.Service().Get();
  EXPECT_EQ(record.m_HookCancels, 1);
  EXPECT_EQ(record.m_HookCloses, 1);
}

}  // namespace
