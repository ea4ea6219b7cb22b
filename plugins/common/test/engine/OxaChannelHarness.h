// The server's side of one channel of a plugin's engine, for channel tests on the engine's real
// event processor: it creates and opens the engine and a channel "ch1" with its own event tables,
// sends the client's requests, keeps each message of the channel as a line the cases name, and
// captures the process log. Log lines and messages may trigger the next step, so that orderings
// that matter are forced from the plugin's own threads and no case depends on timing. For a
// recognizer, a media thread of the test feeds frames of voice or silence for the scripted VAD,
// and the processor's timers run on a clock the test moves.
#ifndef OXA_CHANNEL_HARNESS_H
#define OXA_CHANNEL_HARNESS_H

#include "OxaTestHost.h"
#include "TrelkaTestSupport.h"

#include <mrcphost/mrcphost.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace OxaTest {

constexpr std::chrono::seconds kChannelWait(20);  // only a broken build ever waits this long

// A recognizer's message as the cases name it: "RECOGNIZE 200 IN-PROGRESS", "START-OF-INPUT",
// "RECOGNITION-COMPLETE 000 <text>", with " cause=NNN" on a response that carries one and
// " [ids]" for an Active-Request-Id-List. The text of an event is its whole body, or with
// speechInput only the speech input of its NLSML result.
std::string DescribeRecogMessage(const mrcp_message_t* message, bool speechInput);

class ChannelHarness {
 public:
  typedef std::function<void()> Action;
  typedef std::function<void(mrcp_message_t*)> Fill;
  typedef std::string (*Describer)(const mrcp_message_t* message);

  // parent: the pool the harness's own pool comes from (null: a root pool).
  ChannelHarness(apr_pool_t* parent, mrcp_resource_id resource, Describer describe);
  virtual ~ChannelHarness();
  ChannelHarness(const ChannelHarness&) = delete;
  ChannelHarness& operator=(const ChannelHarness&) = delete;

  // ---- set-up ----
  // Creates the engine of the plugin's engine object on the layout's folders and opens it; false
  // when the engine is not created or its open is refused or not answered.
  template <class EngineObject>
  bool OpenEngine(EngineObject* object, const mrcp_engine_method_vtable_t* vtable) {
    if (!CreateEngine(object, vtable)) return false;
    object->SetMrcpEngine(m_pEngine);
    if (!OpenCreatedEngine()) return false;
    m_pProcessor = object->GetEventProcessor();
    return true;
  }
  // The processor's timers run on the fake clock from now on (Advance).
  void UseFakeClock();
  // Creates and opens the channel, with a stream of the codec at the rate whose audio goes into
  // the channel (audioIn, a recognizer) or comes out of it.
  bool OpenChannel(const char* codec, uint32_t rate, bool audioIn);
  // A recognizer: the engine, the fake clock, an LPCM channel and the media thread.
  template <class EngineObject>
  bool OpenRecognizer(EngineObject* object, const mrcp_engine_method_vtable_t* vtable, uint32_t rate) {
    if (!OpenEngine(object, vtable)) return false;
    // The timer queue is idle until the first recognition: the clock may change now.
    UseFakeClock();
    if (!OpenChannel("LPCM", rate, true)) return false;
    StartMedia();
    return true;
  }

  // ---- what the client does; any thread ----
  // A request of the method as fill makes it; returns its request id.
  mrcp_request_id Send(mrcp_method_id method, const Fill& fill = nullptr);
  void CloseChannel();
  // The server's destroy, closed or not.
  void DestroyChannel();
  // The engine's close, whatever channels are left; false when it was not answered.
  bool CloseEngine();
  // Destroys the channel, closes the engine (when it opened) and destroys it: what the engine
  // uses, a subclass's fake service, must outlive this.
  void Shutdown();

  // Frames of voice (true) or silence in the order queued; silence when nothing is queued.
  void Audio(bool voice, int frames);
  // Drops what is queued beyond the next frames: a long input ends at a moment the case picks.
  void TrimAudio(size_t frames);
  void StopMedia();

  // Runs the action once, on the logging thread, when a line containing text is logged.
  void OnLog(const std::string& text, Action action);
  // Runs the action once, on the event thread, when the channel sends a message whose
  // description starts with text.
  void OnMessage(const std::string& text, Action action);

  // ---- the event processor ----
  // Moves the clock once everything posted so far has run (timers armed by it are in the queue)
  // and wakes the processor, which then fires what is due.
  void Advance(int64_t ms);
  // Runs the action (if any) on the event thread, behind what is posted, and waits for it.
  void RunOnEventThread(const Action& action);

  // ---- waits and what the client saw ----
  bool WaitMessages(size_t count);
  bool WaitLog(const std::string& text);
  bool WaitClosed();
  std::vector<std::string> Messages();
  // The body of the last message that had one.
  std::string LastBody();
  // Index of the first log line containing text at or after from; -1 when none.
  long FindLog(const std::string& text, long from = 0);

  const TempLayout& Layout() const { return *m_pLayout; }
  mrcp_engine_channel_t* Channel() const { return m_pChannel; }
  mpf_audio_stream_t* Stream() const { return m_pStream; }

 private:
  struct Trigger {
    std::string m_Text;
    Action m_Action;
  };

  static apr_pool_t* CreatePool(apr_pool_t* parent);
  bool CreateEngine(void* object, const mrcp_engine_method_vtable_t* vtable);
  bool OpenCreatedEngine();
  void StartMedia();
  void RunMedia();
  long IndexOf(const std::string& text, long from) const;  // m_Mutex held
  bool WaitFor(const std::function<bool()>& done);
  void Note(const std::function<void()>& change);
  static std::vector<Action> Fire(std::vector<Trigger>& triggers, const std::string& text, bool prefix);

  static void OnLogLine(const char* source, const char* file, int line, apt_log_priority_e priority, const char* text,
                        void* obj);
  static apt_bool_t OnEngineOpen(mrcp_engine_t* engine, apt_bool_t status);
  static apt_bool_t OnEngineClose(mrcp_engine_t* engine);
  static apt_bool_t OnChannelOpen(mrcp_engine_channel_t* channel, apt_bool_t status);
  static apt_bool_t OnChannelClose(mrcp_engine_channel_t* channel);
  static apt_bool_t OnChannelMessage(mrcp_engine_channel_t* channel, mrcp_message_t* message);

  apr_pool_t* m_pPool;
  std::unique_ptr<TempLayout> m_pLayout;
  const mrcp_resource_id m_Resource;
  const Describer m_Describe;
  TrelkaTest::FakeClock m_Clock;
  mrcp_engine_t* m_pEngine = nullptr;
  Trelka::SoftEventProcessor* m_pProcessor = nullptr;
  mrcp_engine_channel_t* m_pChannel = nullptr;
  mpf_audio_stream_t* m_pStream = nullptr;
  mpf_codec_descriptor_t m_Codec{};
  size_t m_FrameSamples = 80;
  std::thread m_Media;
  std::atomic<bool> m_MediaStop{false};
  std::atomic<bool> m_CloseSent{false};
  std::atomic<bool> m_EngineCloseSent{false};
  std::atomic<mrcp_request_id> m_NextRequestId{0};
  bool m_ShutDown = false;  // test thread

  mutable std::mutex m_Mutex;
  std::condition_variable m_Cond;
  // Guarded by m_Mutex:
  bool m_EngineOpenAnswered = false;
  bool m_EngineOpened = false;
  bool m_EngineClosed = false;
  bool m_ChannelOpened = false;
  bool m_ChannelClosed = false;
  std::vector<std::string> m_Messages;
  std::string m_LastBody;
  std::vector<std::string> m_LogLines;
  std::vector<Trigger> m_LogTriggers;
  std::vector<Trigger> m_MessageTriggers;
  std::deque<bool> m_Frames;
  std::vector<apr_pool_t*> m_RequestPools;
};

}  // namespace OxaTest

#endif  // OXA_CHANNEL_HARNESS_H
