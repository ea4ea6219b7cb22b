// The Azure recognizer's channel and its WebSocket recognition method on the engine's real event
// processor, with a stand-in for the speech connection: frames go in on a media thread of the test,
// through the detector (with the scripted VAD) to the event thread; what the channel posts to its
// connection goes to a service thread of the test, which answers as the connection's handler
// contract says, from its own thread. The processor's timers run on a clock the test moves, so a
// recognition that would hang shows as a missing message, never as a slow test. Each case lists
// what the client must see, in order; the channel is then closed, and the close must be answered.
#include "OxaChannelHarness.h"
#include "OxaPluginEntry.h"
#include "OxaVeskEngine.h"
#include "sdi_vad_script.h"

#include <apr_general.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using OxaTest::kChannelWait;

// The engine's method table given to OpenRecognizer: destroy, open, close and channel creation go
// to the plugin's entry points, while the engine object itself is the test's TestEngine.
const mrcp_engine_method_vtable_t g_EngineVtable = {VESK::DestroyEngine, VESK::OpenEngine, VESK::CloseEngine,
                                                    VESK::CreateChannel};

// A service message of a turn, sent once the turn's audio reaches m_AfterBytes (m_OnEos: once its
// end of stream came). An empty m_Path is the connection's stand-in phrase of a lost turn.
struct Step {
  // When true, m_AfterBytes is not looked at: the step waits for the turn's end of stream instead.
  bool m_OnEos = false;
  // Compared with the turn's running byte total, not with one post: At(Frames(5)) fires on the
  // first post that brings the total to 1600 bytes or more.
  size_t m_AfterBytes = 0;
  // When not empty, this is parsed into the message's method and the message carries m_Body as
  // JSON; when empty, ProcessAudio sends a speech phrase with no body and no content type.
  std::string m_Path;
  std::string m_Body;
};

// The default body "{}" gives a message whose JSON is an empty object.
Step At(size_t bytes, const std::string& path, const std::string& body = "{}") {
  return Step{false, bytes, path, body};
}
Step AtEos(const std::string& path, const std::string& body = "{}") { return Step{true, 0, path, body}; }
// Both path and body are empty, so the message is the bodiless speech phrase that the struct
// comment calls a lost turn.
Step LostAt(size_t bytes) { return Step{false, bytes, "", ""}; }

// Builds a detailed-format phrase. std::to_string prints six decimals, so 0.912 becomes 0.912000,
// and each ITN is the lexical text plus " itn", which is why the expected instance reads "call
// home itn".
std::string Phrase(const std::string& status, const std::vector<std::pair<std::string, double>>& alternatives = {}) {
  std::string body = "{\"RecognitionStatus\":\"" + status + "\",\"Offset\":0,\"Duration\":100";
  if (!alternatives.empty()) {
    body += ",\"NBest\":[";
    for (size_t i = 0; i < alternatives.size(); i++) {
      // A comma goes before every entry but the first.
      if (i) body += ",";
      body += "{\"Confidence\":" + std::to_string(alternatives[i].second) + ",\"Lexical\":\"" + alternatives[i].first +
              "\",\"ITN\":\"" + alternatives[i].first + " itn\"}";
    }
    body += "]";
  }
  // Phrase("NoMatch") has no NBest member:
  // {"RecognitionStatus":"NoMatch","Offset":0,"Duration":100}.
  return body + "}";
}

// The speech service as the channel's connections see it: one thread, scripted per turn (request
// id), recording what the channel asked for.
class FakeService {
 public:
  // Get returns a copy taken under the mutex, so a case's check reads a snapshot that the service
  // thread no longer changes.
  struct Record {
    std::vector<std::string> m_Connects;  // the address of each Connect
    std::vector<std::string> m_ProxyUris;
    std::vector<std::string> m_Turns;  // request ids in order
    // One entry per turn, rewritten on every audio post of that turn.
    std::vector<size_t> m_TurnBytes;
    std::vector<bool> m_TurnEos;
    // Counts every ProcessCancel, whether or not a turn was open.
    int m_Cancels = 0;
    int m_Closes = 0;
    // Raised in Connection's constructor, so it counts connection objects made, not Connect calls.
    int m_Connections = 0;
    // The webhook connection's.
    std::vector<std::string> m_HookBodies;  // of each request
    std::vector<std::string> m_HookTokens;
    int m_HookConnections = 0;
    // Counted only when the handler cancelled is the pending one; a cancel that comes after the
    // answer does nothing and is not counted.
    int m_HookCancels = 0;  // of a request in progress
    int m_HookCloses = 0;
  };

  // How the webhook answers a request: with this cause and body; CauseUnknown never answers (only
  // a cancel or the close ends the request).
  struct HookAnswer {
    VESK::WebhookSender::CompletionCause m_Cause;
    std::string m_Body;
  };

  // The thread starts in the initializer list; m_Thread is declared last, so every member Run
  // reads is already built.
  FakeService() : m_Thread([this] { Run(); }) {}
  ~FakeService() {
    // The stop flag is set by posted work, so Run ends only after everything posted before the
    // destructor has run; join then waits for that.
    Post([this] { m_Stop = true; });
    m_Thread.join();
  }

  // Turns are taken by the order of their request ids (the first new id gets turns[0]); connect
  // answers are taken from the front.
  void SetScript(std::vector<std::vector<Step>> turns, std::vector<bool> connects) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Script = std::move(turns);
    m_ConnectResults = std::move(connects);
  }
  // Answers in order; then success with the transcript "ok". postFails: TriggerWebhook is refused.
  void SetWebhookScript(std::vector<HookAnswer> answers, bool postFails = false) {
    // Answers are taken one per request, in the order the requests arrive.
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_HookAnswers = std::move(answers);
    m_HookPostFails = postFails;
  }
  // A copy, so the caller may read it while the service thread goes on.
  Record Get() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Record;
  }
  // Everything posted so far has run.
  void Sync() {
    // Returns once the marker work has run or kChannelWait has passed, whichever comes first.
    std::promise<void> done;
    Post([&] { done.set_value(); });
    done.get_future().wait_for(kChannelWait);
  }
  // m_Open is connections made minus closes answered, so true means every Connection and Webhook
  // made has had its close answered.
  bool WaitIdle() {
    std::unique_lock<std::mutex> lock(m_Mutex);
    return m_Cond.wait_for(lock, kChannelWait, [&] { return m_Open == 0; });
  }

  // One connection of a channel. Its calls only post; its handler hears the answers from the
  // service's thread.
  class Connection : public VESK::SpeechConnection {
   public:
    // Counting starts in the constructor: a connection the channel makes but never closes keeps
    // WaitIdle false.
    Connection(FakeService* service, VESK::ConnectionHandler* handler) : m_pService(service), m_pHandler(handler) {
      std::lock_guard<std::mutex> lock(service->m_Mutex);
      service->m_Open++;
      service->m_Record.m_Connections++;
    }
    // params is copied into the work, so the channel's object need not outlive the post.
    bool Connect(const VESK::ConnectionParams& params) override {
      return m_pService->Post([this, params] { m_pService->ProcessConnect(m_pHandler, params); });
    }
    // Only the size is kept; the audio bytes are never read.
    bool PostAudioData(const std::string& id, const void*, size_t size) override {
      return m_pService->Post([this, id, size] { m_pService->ProcessAudio(m_pHandler, id, size, false); });
    }
    bool PostEos(const std::string& id) override {
      return m_pService->Post([this, id] { m_pService->ProcessAudio(m_pHandler, id, 0, true); });
    }
    // The request id is not looked at: ProcessCancel forgets whatever turn is open.
    bool Cancel(const std::string&) override {
      return m_pService->Post([this] { m_pService->ProcessCancel(m_pHandler); });
    }
    bool Close() override {
      // The handler may free this connection from inside OnClose: nothing of it is used after.
      VESK::ConnectionHandler* handler = m_pHandler;
      FakeService* service = m_pService;
      // The work captures only the copies, so it never reaches through this.
      return service->Post([service, handler] { service->ProcessClose(handler); });
    }

   private:
    FakeService* m_pService;
    VESK::ConnectionHandler* m_pHandler;
  };

  // The channel's webhook connection, answering from the service's thread as its contract says.
  class Webhook : public VESK::WebhookSender {
   public:
    // Counted in m_Open like a speech connection, so WaitIdle also waits for the webhook
    // connection's close.
    Webhook(FakeService* service, Observer* observer) : m_pService(service), m_pObserver(observer) {
      std::lock_guard<std::mutex> lock(service->m_Mutex);
      service->m_Open++;
      service->m_Record.m_HookConnections++;
    }
    bool TriggerWebhook(const std::shared_ptr<Handler>& handler, const std::string& token,
                        const std::string& body) override {
      {
        std::lock_guard<std::mutex> lock(m_pService->m_Mutex);
        // Checked on the caller's thread, so a refused trigger is never posted and records no body
        // or token.
        if (m_pService->m_HookPostFails) return false;
      }
      return m_pService->Post([this, handler, token, body] { ProcessTrigger(handler, token, body); });
    }
    bool CancelWebhook(const std::shared_ptr<Handler>& handler) override {
      return m_pService->Post([this, handler] {
        // Per the contract, only the handler of the request in progress is answered; a cancel for
        // a request already answered is dropped.
        if (m_pPending != handler) return;
        m_pService->Count(&Record::m_HookCancels);
        Answer(VESK::WebhookSender::CauseCancelled, "");
      });
    }
    bool Close() override {
      return m_pService->Post([this] {
        // The pending request is answered before the close, so OnWebhookComplete comes before
        // OnWebhookClose, the order the contract asks for.
        if (m_pPending) Answer(VESK::WebhookSender::CauseCancelled, "");
        m_pService->Count(&Record::m_HookCloses);
        // Kept in a local, since OnWebhookClose may free this.
        FakeService* service = m_pService;
        // The owner frees this connection here: nothing of it is used after.
        m_pObserver->OnWebhookClose();
        // After the observer's call only the local service pointer is used.
        std::lock_guard<std::mutex> lock(service->m_Mutex);
        service->m_Open--;
        service->m_Cond.notify_all();
      });
    }

   private:
    void ProcessTrigger(const std::shared_ptr<Handler>& handler, const std::string& token, const std::string& body) {
      // With the answer list used up, a request is answered with success and the body "ok".
      HookAnswer answer{VESK::WebhookSender::CauseSuccess, "ok"};
      {
        std::lock_guard<std::mutex> lock(m_pService->m_Mutex);
        m_pService->m_Record.m_HookBodies.push_back(body);
        m_pService->m_Record.m_HookTokens.push_back(token);
        if (!m_pService->m_HookAnswers.empty()) {
          // Answers are taken from the front, one per request.
          answer = m_pService->m_HookAnswers.front();
          m_pService->m_HookAnswers.erase(m_pService->m_HookAnswers.begin());
        }
      }
      // Stored before any answer so Answer can take it; with CauseUnknown the request stays
      // pending until a cancel or the close.
      m_pPending = handler;
      if (answer.m_Cause != VESK::WebhookSender::CauseUnknown) Answer(answer.m_Cause, answer.m_Body);
    }
    void Answer(VESK::WebhookSender::CompletionCause cause, const std::string& body) {
      // The handler is held in a local, so it stays alive through its callback even though the
      // pending slot is now empty.
      std::shared_ptr<Handler> handler = std::move(m_pPending);
      m_pPending.reset();
      // The fake passes a body only on success; every other cause gives null and length zero.
      const bool success = cause == VESK::WebhookSender::CauseSuccess;
      handler->OnWebhookComplete(cause, success ? body.data() : nullptr, success ? body.size() : 0);
    }

    FakeService* m_pService;
    Observer* m_pObserver;
    std::shared_ptr<Handler> m_pPending;  // service thread
  };

 private:
  // A pointer to member lets this one helper raise any int counter of Record under the mutex.
  void Count(int Record::*counter) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    ++(m_Record.*counter);
  }

  // The service thread's view of the one turn now receiving audio.
  struct Turn {
    std::string m_Id;
    size_t m_Bytes = 0;
    bool m_Eos = false;
    std::vector<Step> m_Pending;
  };

  // Never refuses work, so a refused post reaches the channel only through m_HookPostFails.
  bool Post(std::function<void()> work) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Queue.push_back(std::move(work));
    m_Cond.notify_all();
    return true;
  }

  // Waits without a timeout; the destructor's posted stop work is what wakes the last turn of the
  // loop.
  void Run() {
    while (!m_Stop) {
      std::function<void()> work;
      {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Cond.wait(lock, [&] { return !m_Queue.empty(); });
        work = std::move(m_Queue.front());
        m_Queue.pop_front();
      }
      // Runs outside the lock, so handlers may call Post or Get from inside it without deadlock.
      work();
    }
  }

  void ProcessConnect(VESK::ConnectionHandler* handler, const VESK::ConnectionParams& params) {
    bool ok = true;
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      m_Record.m_Connects.push_back(params.m_Uri);
      m_Record.m_ProxyUris.push_back(params.m_ProxyUri);
      // With no scripted answer left, Connect succeeds.
      if (!m_ConnectResults.empty()) {
        ok = m_ConnectResults.front();
        m_ConnectResults.erase(m_ConnectResults.begin());
      }
    }
    VESK::ConnectionStats stats;
    // A refusal is reported as a refused upgrade: with {false, true, true} only the first Connect
    // fails.
    if (!ok) stats.m_Failure = VESK::ConnectFailureUpgradeRefused;
    handler->OnConnect(ok, stats);
  }

  void ProcessAudio(VESK::ConnectionHandler* handler, const std::string& id, size_t size, bool eos) {
    std::vector<Step> due;
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      // A new request id starts a new turn. Its steps are script entry number (turns seen so far),
      // so the second distinct id gets m_Script[1]; a turn beyond the script gets no steps.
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
      // The chained assignment marks the end of stream both in the turn and in the record.
      if (eos) m_Turn.m_Eos = m_Record.m_TurnEos.back() = true;
      // Steps go strictly in order.
      while (!m_Turn.m_Pending.empty()) {
        const Step& step = m_Turn.m_Pending.front();
        // Stops at the first step not yet due, so a later step waits even when its own byte count
        // has passed: with steps at 1600 and 3200 bytes, one post bringing 4000 bytes sends both,
        // in order.
        if (step.m_OnEos ? !m_Turn.m_Eos : m_Turn.m_Bytes < step.m_AfterBytes) break;
        due.push_back(step);
        m_Turn.m_Pending.erase(m_Turn.m_Pending.begin());
      }
    }
    // Messages go out after the lock is released, since the handler may post back into the
    // service.
    for (const Step& step : due) {
      VESK::WebSocketSrMessage message(VESK::WebSocketSrMessage::ServiceOriginated);
      // An empty path becomes a speech phrase without a body, the lost-turn message.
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
      // The turn is forgotten, so later audio with the same id would start a new turn and be
      // recorded as another entry.
      m_Turn = Turn();
    }
    handler->OnCancel();
  }

  void ProcessClose(VESK::ConnectionHandler* handler) {
    // Called without the lock and before m_Open falls, so WaitIdle cannot see zero while OnClose
    // is still running.
    handler->OnClose();
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Record.m_Closes++;
    m_Open--;
    m_Cond.notify_all();
  }

  std::mutex m_Mutex;
  std::condition_variable m_Cond;
  // Work posted by any thread, run in order by Run.
  std::deque<std::function<void()>> m_Queue;  // guarded by m_Mutex
  std::vector<std::vector<Step>> m_Script;    // guarded by m_Mutex
  std::vector<bool> m_ConnectResults;         // guarded by m_Mutex
  std::vector<HookAnswer> m_HookAnswers;      // guarded by m_Mutex
  bool m_HookPostFails = false;               // guarded by m_Mutex
  Record m_Record;                            // guarded by m_Mutex
  int m_Open = 0;                             // guarded by m_Mutex
  // Read and written only by work on the service thread.
  Turn m_Turn;                                // service thread
  // Set only by the destructor's posted work and read by Run on the same thread.
  bool m_Stop = false;                        // service thread
  std::thread m_Thread;
};

// Hands the channel fake connections instead of network ones, all fed by one FakeService.
class TestEngine : public VESK::Engine {
 public:
  explicit TestEngine(FakeService* service) : m_pService(service) {}
  // The auth profile is not looked at; every connection goes to the same service.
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

// Messages end in " <body>" when they carry one.
std::string Describe(const mrcp_message_t* message) { return OxaTest::DescribeRecogMessage(message, false); }

class Harness : public OxaTest::ChannelHarness {
 public:
  // Messages are described with their bodies, as the expected strings of the cases show.
  explicit Harness(apr_pool_t* pool) : ChannelHarness(pool, MRCP_RECOGNIZER_RESOURCE, Describe) {}
  // Shutdown runs in the body, before m_Service is destroyed, so connections still open can be
  // closed through the running service thread.
  ~Harness() override { Shutdown(); }

  // settings: further ws-streaming-recognition attributes; endpoints: service-endpoints content.
  // elements: further elements of the document.
  bool Start(const std::string& settings, const std::string& endpoints, uint32_t rate = 16000,
             const std::string& elements = "") {
    // The layout gets its key file and configuration before OpenRecognizer reads them.
    Layout().WriteFile("data/key.txt", "test-key\n");
    // speech-phrase-timeout 1000 is the wait the bounded case checks. With no endpoints given, one
    // endpoint at Address("a") is written, and the ">" closing the opening tag comes from here; a
    // case's endpoints text must supply its attributes, that ">" and its entries itself.
    Layout().WriteFile(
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
    // Fails the start when the channel does not open; the VAD check runs only after a successful
    // open.
    if (!OpenRecognizer(new TestEngine(&m_Service), &g_EngineVtable, rate)) return false;
    // The scripted VAD must have been created, so frames really pass through the detector.
    EXPECT_GT(sdi_vad_script_get(SDI_VAD_CREATED), 0);
    return true;
  }

  static std::string Address(const std::string& host) {
    // Address("b") gives the interactive address on host b.test; the same form is used in
    // configured endpoints and in expected Connect addresses.
    return "http://" + host + ".test/speech/recognition/interactive/cognitiveservices/v1";
  }

  // A RECOGNIZE of plain transcription with these Vendor-Specific-Parameters ("a=b;c=d").
  mrcp_request_id Send(mrcp_method_id method, const std::string& params = "", const Fill& fill = nullptr) {
    return ChannelHarness::Send(method, [&](mrcp_message_t* request) {
      // Other methods, and a RECOGNIZE without params, get no vendor-specific header.
      if (method == RECOGNIZER_RECOGNIZE && !params.empty()) {
        apr_pool_t* pool = request->pool;
        mrcp_generic_header_t* generic = mrcp_generic_header_prepare(request);
        generic->vendor_specific_params = apt_pair_array_create(4, pool);
        size_t start = 0;
        while (start < params.size()) {
          // min turns the npos of the last pair (no trailing ';') into the string's end. "a=b;c=d"
          // yields a=b, then c=d.
          const size_t end = std::min(params.find(';', start), params.size());
          const std::string pair = params.substr(start, end - start);
          // A pair without '=' gets its whole text as both name and value, since npos + 1 wraps to
          // 0.
          const size_t equals = pair.find('=');
          apt_pair_array_append(generic->vendor_specific_params, pair.substr(0, equals).c_str(),
                                pair.substr(equals + 1).c_str(), pool);
          // After the last pair start passes the size and the loop ends.
          start = end + 1;
        }
        // Marks the header as present so it goes out with the request.
        mrcp_generic_header_property_add(request, GENERIC_HEADER_VENDOR_SPECIFIC_PARAMS);
      }
      // fill runs after the params, so a case can add further headers such as the recognition
      // mode.
      if (fill) fill(request);
    });
  }

  FakeService& Service() { return m_Service; }

 private:
  FakeService m_Service;
};

// Bytes of speech at 16 kHz in n frames of 10 ms.
constexpr size_t Frames(size_t n) { return n * 320; }

// The instance is the ITN text, the input the lexical text; without a confidence-precision setting
// the 0.912 of the phrase appears as 0.91.
const std::string kNlsmlCallHome =
    "<?xml version=\"1.0\"?>\n<result>\n  <interpretation grammar=\"builtin:speech/transcribe\" "
    "confidence=\"0.91\">\n    <instance>call home itn</instance>\n    <input mode=\"speech\">call home</input>\n"
    "  </interpretation>\n</result>";

// A turn whose speech start and phrase come from the service.
const std::vector<Step> kHeardCallHome = {At(Frames(5), "speech.startDetected"),
                                          AtEos("speech.phrase", Phrase("Success", {{"call home", 0.912}}))};

// Enables the webhook with an http address and the token the requests must carry.
const std::string kWebhookElement =
    "  <webhook enable=\"true\" service-uri=\"http://hook.test/recognized\" auth-token=\"s3cret\"/>\n";

// The result of the webhook's answer (instance, escaped) for "call home" at 0.912.
std::string WebhookNlsml(const std::string& instance) {
  // Only the instance differs from kNlsmlCallHome; the input stays the lexical text.
  return "<?xml version=\"1.0\"?>\n<result>\n  <interpretation grammar=\"builtin:speech/transcribe\" "
         "confidence=\"0.91\">\n    <instance>" +
         instance + "</instance>\n    <input mode=\"speech\">call home</input>\n  </interpretation>\n</result>";
}

// One RECOGNIZE, a short utterance, and its three messages.
void Say(Harness& h) {
  // Waits for IN-PROGRESS, START-OF-INPUT and RECOGNITION-COMPLETE.
  h.Send(RECOGNIZER_RECOGNIZE);
  h.Audio(true, 40);
  ASSERT_TRUE(h.WaitMessages(3));
}

// One RECOGNIZE whose webhook call never answers; returns once the channel waits for it.
void SayToSilentWebhook(Harness& h) {
  // One answer of CauseUnknown: the fake never answers this request, so only STOP, a close or a
  // destroy ends it.
  h.Service().SetWebhookScript({{VESK::WebhookSender::CauseUnknown, ""}});
  h.Send(RECOGNIZER_RECOGNIZE);
  h.Audio(true, 40);
  // Waits on the log, since no RECOGNITION-COMPLETE comes while the webhook call is open.
  ASSERT_TRUE(h.WaitLog("-> Webhook]"));
}

// An expected message of "*" is counted but not compared; the case's check may look at it instead.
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

// Lets gtest print a case by its name.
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
       // One configured endpoint, so a single Connect to a.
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
       // Long input keeps the turn open, so only the phrase timeout can end it.
       h.Audio(true, 3000);  // the caller goes on and on
       ASSERT_TRUE(h.WaitLog("Wait for Speech Phrase [1000 ms]"));
       // 999 ms leaves the timeout unfired; the next 1 ms reaches the 1000 ms and ends the
       // recognition with 006.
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
       // The lost turn ends the recognition while audio is still flowing.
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
       // Request parameters naming another host and proxy must be ignored: the Connect stays on a
       // with no proxy, and both are logged as not configured.
       h.Send(RECOGNIZER_RECOGNIZE, "service-uri=" + Harness::Address("evil") + ";http-proxy=http://evil.test:3128");
       h.Audio(true, 40);
       ASSERT_TRUE(h.WaitMessages(3));
       // A key-file parameter is refused before any audio: 407 COMPLETE, cause 006.
       h.Send(RECOGNIZER_RECOGNIZE, "subscription-key-file=/etc/passwd");
       ASSERT_TRUE(h.WaitMessages(4));
     },
     {"RECOGNIZE 200 IN-PROGRESS", "START-OF-INPUT", "RECOGNITION-COMPLETE 000 <" + kNlsmlCallHome + ">",
      "RECOGNIZE 407 COMPLETE cause=006"},
     [](Harness& h, const FakeService::Record& r) {
       EXPECT_EQ(r.m_Connects, std::vector<std::string>{Harness::Address("a")});
       // One entry, empty: the single Connect had no proxy.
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
       // With {false, true, true}, a is refused and fail-over moves to b, which answers.
       h.Send(RECOGNIZER_RECOGNIZE);
       h.Audio(true, 40);
       ASSERT_TRUE(h.WaitMessages(3));
       h.Send(RECOGNIZER_RECOGNIZE, "", [](mrcp_message_t* request) {
         // Continuous: the mode goes into the address, so this one connects again.
         apt_string_assign(&request->recog_header.recognition_mode, "continuous", request->pool);
         // Marks the mode header so the request carries it.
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
       // Closes the channel the moment the cancel is logged, so the close arrives while the turn's
       // cancel is still in flight.
       h.OnLog("Cancel WS Request", [&h] { h.CloseChannel(); });
       h.Send(RECOGNIZER_RECOGNIZE);
       h.Audio(true, 3000);
       ASSERT_TRUE(h.WaitMessages(2));
       // The STOP answer lists the stopped RECOGNIZE, [1].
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
       // A body with XML-special characters, to check that the instance is escaped.
       h.Service().SetWebhookScript({{VESK::WebhookSender::CauseSuccess, "<go> & \"home\""}});
       // Params are given b first; the request body must list them in key order, a then b, with
       // the quote of x"y JSON-escaped.
       h.Send(RECOGNIZER_RECOGNIZE, "webhook.params.b=2;webhook.params.a=x\"y");
       h.Audio(true, 40);
       ASSERT_TRUE(h.WaitMessages(3));
     },
     {"RECOGNIZE 200 IN-PROGRESS", "START-OF-INPUT",
      "RECOGNITION-COMPLETE 000 <" + WebhookNlsml("&lt;go&gt; &amp; &quot;home&quot;") + ">"},
     [](Harness&, const FakeService::Record& r) {
       // 0.912 held as a float and widened to double reads 0.9120000004768372; request-id is a
       // number, conversation-id the channel's id.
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
       // Four answers taken by four recognitions in order; each ends in 006 and logs its own
       // cause.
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
       // The channel keeps one webhook connection across all four recognitions.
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
       // postFails with no answers: TriggerWebhook is refused, so the call reports failure at
       // once.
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
       // The element has no service-uri, so TestEngine returns null and no connection is made.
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
       // The webhook call stays open, so STOP must end it, and the STOP answer takes the place of
       // RECOGNITION-COMPLETE.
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
       // The channel is closed while the webhook call is pending.
       SayToSilentWebhook(h);
       h.CloseChannel();
       ASSERT_TRUE(h.WaitClosed());
     },
     {"RECOGNIZE 200 IN-PROGRESS", "START-OF-INPUT"},
     [](Harness&, const FakeService::Record& r) {
       // The fake's Close also answers a pending call, but without counting a cancel, so this
       // count shows the channel cancelled before closing.
       EXPECT_EQ(r.m_HookCancels, 1) << "the call was not cancelled before the close";
       EXPECT_EQ(r.m_HookCloses, 1);
     },
     kWebhookElement},
};

class ChannelTest : public ::testing::TestWithParam<Case> {
 protected:
  // APR is set up once per suite; each case then gets its own pool.
  static void SetUpTestSuite() { apr_initialize(); }
  void SetUp() override { apr_pool_create(&m_pPool, nullptr); }
  // The harness is a local of the test body, so it is gone before its pool is destroyed.
  void TearDown() override { apr_pool_destroy(m_pPool); }

  apr_pool_t* m_pPool = nullptr;
};

TEST_P(ChannelTest, Case) {
  const Case& c = GetParam();
  Harness harness(m_pPool);
  // The script is set before Start, so the first Connect takes its answer.
  harness.Service().SetScript(c.m_Turns, c.m_Connects);
  ASSERT_TRUE(harness.Start(c.m_Settings, c.m_Endpoints, 16000, c.m_Elements));
  c.m_Run(harness);
  // Every case ends with a close, even when its run already closed the channel; WaitClosed checks
  // it was answered.
  harness.CloseChannel();
  ASSERT_TRUE(harness.WaitClosed()) << "the close was not answered";
  // Every connection made, speech and webhook, must have had its close answered.
  EXPECT_TRUE(harness.Service().WaitIdle()) << "a connection is still open after the close";
  std::vector<std::string> messages = harness.Messages();
  // Counts must match before messages are compared one by one.
  ASSERT_EQ(messages.size(), c.m_Expected.size());
  for (size_t i = 0; i < messages.size(); i++) {
    if (c.m_Expected[i] != "*") {
      EXPECT_EQ(messages[i], c.m_Expected[i]) << i;
    }
  }
  // The snapshot is taken after the close, so close and cancel counts are final.
  if (c.m_Check) c.m_Check(harness, harness.Service().Get());
}

// gtest names each instance after m_Name, so case names must be letters, digits and underscores.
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
  // The channel is destroyed with no close first; the engine must still end the turn and close the
  // connection.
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
  // An ASSERT inside the helper returns only from the helper, so the test checks for it and stops
  // here.
  if (HasFatalFailure()) return;
  harness.DestroyChannel();
  EXPECT_TRUE(harness.Service().WaitIdle()) << "the webhook connection was not closed";
  const FakeService::Record record = harness.Service().Get();
  // The destroy must cancel the open call and close the webhook connection, each once.
  EXPECT_EQ(record.m_HookCancels, 1);
  EXPECT_EQ(record.m_HookCloses, 1);
}

}  // namespace
