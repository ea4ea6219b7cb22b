#ifndef TRELKA_EVENT_PROCESSOR_H
#define TRELKA_EVENT_PROCESSOR_H

#include <apr_pools.h>
#include <apr_thread_cond.h>
#include <apr_thread_mutex.h>
#include <apr_thread_proc.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <thread>
#include <utility>

namespace Trelka {

class Timer;
class TimerQueue;
class SoftEventProcessor;

// Reference-counted unit of work. The creator takes one reference before
// posting; that reference passes to the processor, which drops it after
// Process() returned. The event deletes itself when the count reaches zero.
class AsyncEvent {
 public:
  AsyncEvent() : m_RefCount(0) {}
  virtual ~AsyncEvent() {}

  void Ref() { m_RefCount.fetch_add(1, std::memory_order_relaxed); }
  void Unref();
  uint32_t GetRefCount() const { return m_RefCount.load(std::memory_order_acquire); }

  // Runs on the processor's thread.
  virtual void Process() = 0;

 private:
  AsyncEvent(const AsyncEvent&) = delete;
  AsyncEvent& operator=(const AsyncEvent&) = delete;

  std::atomic<uint32_t> m_RefCount;
};

class AsyncEventProcessor {
 public:
  virtual ~AsyncEventProcessor() {}

  // Any thread. The processor takes over the caller's reference.
  virtual bool PostEvent(AsyncEvent* event) = 0;
  // Any thread. For the steady stream of media input: such events keep their order among
  // themselves but wait while events posted with PostEvent are queued, so that requests and
  // results do not queue behind audio; a processor may also hold them back briefly to run them
  // together (SoftEventProcessor::SetBulkLinger). A processor without a second queue runs them in
  // order.
  virtual bool PostBulkEvent(AsyncEvent* event) { return PostEvent(event); }
  // Processor thread: Process() then Unref().
  virtual void ProcessEvent(AsyncEvent* event);
  // True on the thread that runs this processor's events and timers.
  virtual bool IsCurrentThread() const = 0;
};

// Creates an event of type E from args and posts it through post with the one
// reference the processor takes over; an event that cannot be posted is released
// here.
template <typename E, typename... Args>
bool PostThrough(AsyncEventProcessor* processor, bool (AsyncEventProcessor::*post)(AsyncEvent*), Args&&... args) {
  if (!processor) return false;
  AsyncEvent* event = new E(std::forward<Args>(args)...);
  event->Ref();
  if ((processor->*post)(event)) return true;
  event->Unref();
  return false;
}

template <typename E, typename... Args>
bool Post(AsyncEventProcessor* processor, Args&&... args) {
  return PostThrough<E>(processor, &AsyncEventProcessor::PostEvent, std::forward<Args>(args)...);
}

// As Post, through the processor's bulk queue.
template <typename E, typename... Args>
bool PostBulk(AsyncEventProcessor* processor, Args&&... args) {
  return PostThrough<E>(processor, &AsyncEventProcessor::PostBulkEvent, std::forward<Args>(args)...);
}

// Aborts when called off the processor's thread. Used through
// TRELKA_DCHECK_RUN_ON, which is active in debug and sanitizer builds only.
void CheckRunOn(const AsyncEventProcessor* processor, const char* file, int line);

#ifdef TRELKA_DCHECKS
#define TRELKA_DCHECK_RUN_ON(processor) ::Trelka::CheckRunOn((processor), __FILE__, __LINE__)
#else
#define TRELKA_DCHECK_RUN_ON(processor) static_cast<void>(0)
#endif

// Processor that also runs a timer queue on its thread.
class AsyncEventTimerProcessor : public AsyncEventProcessor {
 public:
  AsyncEventTimerProcessor();
  // Deletes every timer still queued, without calling its handler.
  ~AsyncEventTimerProcessor() override;

  virtual void ProcessStartTimer(Timer* timer);
  virtual void ProcessStopTimer(Timer* timer);

  TimerQueue* GetTimerQueue() const { return m_pTimerQueue; }

 protected:
  TimerQueue* m_pTimerQueue;

 private:
  AsyncEventTimerProcessor(const AsyncEventTimerProcessor&) = delete;
  AsyncEventTimerProcessor& operator=(const AsyncEventTimerProcessor&) = delete;
};

// Posted by Shutdown(): ends the loop of its processor.
class ExitEvent : public AsyncEvent {
 public:
  explicit ExitEvent(SoftEventProcessor* processor) : m_pProcessor(processor) {}
  void Process() override;

 private:
  SoftEventProcessor* m_pProcessor;
};

// One dedicated thread running posted events in FIFO order, bulk events when no
// other event is queued, interleaved with the timers of its queue. Events, timer
// callbacks and observer notifications all run on that thread and never overlap.
class SoftEventProcessor : public AsyncEventTimerProcessor {
 public:
  class Observer {
   public:
    virtual ~Observer() {}
    // First thing on the new thread; false ends the thread at once.
    virtual bool OnStart(SoftEventProcessor* processor);
    // Last thing on the thread, after the exit event.
    virtual void OnShutdown(SoftEventProcessor* processor);
  };

  SoftEventProcessor();
  // Neither stops nor joins the thread: call Shutdown(true) first.
  ~SoftEventProcessor() override;

  // Never blocks and never fails while the processor exists.
  bool PostEvent(AsyncEvent* event) override;
  bool PostBulkEvent(AsyncEvent* event) override;
  // True on the loop thread from its start until it has been joined.
  bool IsCurrentThread() const override;

  bool Start();
  bool Shutdown(bool wait);
  void WaitForShutdown();
  // Loop thread only (from ExitEvent).
  virtual void ProcessShutdown();
  virtual bool OnStart();
  virtual void OnShutdown();

  // Before Start(). How long bulk events wait for company once the loop could run them: while they
  // linger, further bulk posts do not wake the loop, so a stream of media input wakes it about
  // once per linger instead of once per event. Other events still wake it at once. Zero: no wait.
  void SetBulkLinger(std::chrono::microseconds linger) { m_BulkLinger = linger; }

  // Observers are appended by the owner before Start(); not owned.
  void AddObserver(Observer* observer) { m_Observers.push_back(observer); }

  // Thread body; returns when the exit event was processed or an observer
  // refused to start.
  void RunEventLoop();

  bool IsRunning() const { return m_Running.load(std::memory_order_acquire); }

 private:
  void Cleanup();

  apr_pool_t* m_pPool;
  apr_thread_t* m_pThread;
  apr_thread_cond_t* m_pCond;
  apr_thread_mutex_t* m_pMutex;
  bool Enqueue(std::deque<AsyncEvent*>& queue, AsyncEvent* event);
  // Under m_pMutex, with m_EventQueue empty: what is left of the bulk events' linger (zero when they
  // may run now or none is queued).
  std::chrono::microseconds BulkLingerLeft();
  // The exit event's own step: the bulk events queued by then run before the loop ends.
  void ProcessQueuedBulkEvents();

  std::deque<AsyncEvent*> m_EventQueue;               // guarded by m_pMutex
  std::deque<AsyncEvent*> m_BulkQueue;                // guarded by m_pMutex; runs when m_EventQueue is empty
  bool m_Waiting;                                     // guarded by m_pMutex
  bool m_Lingering;                                   // guarded by m_pMutex: waiting with bulk events queued
  std::chrono::steady_clock::time_point m_BulkSince;  // guarded by m_pMutex: m_BulkQueue's first post
  bool m_BulkDue;                                     // guarded by m_pMutex: m_BulkQueue's linger has passed
  std::chrono::microseconds m_BulkLinger;
  std::atomic<bool> m_Running;  // written by the loop thread only
  std::atomic<std::thread::id> m_LoopThread;
  std::list<Observer*> m_Observers;
};

// Thread body of a SoftEventProcessor.
void* EventProcessorTask(SoftEventProcessor* processor);

// Process-wide start and stop steps; each engine runs GlobalInit then InitSsl
// in its constructor, CleanupSsl then GlobalDeinit in its destructor.
bool GlobalInit();
bool GlobalDeinit();
void InitSsl();
void CleanupSsl();

}  // namespace Trelka

#endif  // TRELKA_EVENT_PROCESSOR_H
