/*
 * Runs asynchronous events on one dedicated APR thread. Posting from any thread appends to an
 * ordinary or a bulk deque under a mutex, and the loop thread pops one event at a time, always
 * taking ordinary events before bulk ones. Bulk events may linger up to m_BulkLinger so that
 * several are handled in one wake-up. The same loop drives the processor's timer queue: it waits
 * on the condition no longer than the next deadline and advances the queue after each wait and
 * after a long run of events. Start creates the thread; Shutdown posts an exit event, and
 * WaitForShutdown joins, destroys the pool and releases whatever was never processed.
 */
#include <trelka/TrelkaEventProcessor.h>
#include <trelka/TrelkaTimer.h>

#include <apr_general.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>

namespace Trelka {

// A null processor passes, so code not yet bound to a processor is not checked; any other thread
// aborts the process after printing the call site.
void CheckRunOn(const AsyncEventProcessor* processor, const char* file, int line) {
  if (!processor || processor->IsCurrentThread()) return;
  fprintf(stderr, "%s:%d: called off the thread of its event processor\n", file, line);
  fflush(stderr);
  abort();
}

// Lock-free decrement: a failed compare-exchange reloads count and retries, and only the caller
// that moves the count from 1 to 0 deletes the event, with acq_rel ordering so other owners'
// writes are visible before the delete.
void AsyncEvent::Unref() {
  uint32_t count = m_RefCount.load(std::memory_order_relaxed);
  // A count of 0 means nobody owns the event: leave it alone.
  while (count != 0) {
    if (m_RefCount.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
      if (count == 1) delete this;
      return;
    }
  }
}

// One reference is dropped after Process, so the event is freed here unless Unref finds other
// owners still counted.
void AsyncEventProcessor::ProcessEvent(AsyncEvent* event) {
  TRELKA_DCHECK_RUN_ON(this);
  event->Process();
  event->Unref();
}

// The processor owns its timer queue; deleting the queue deletes every timer still queued, Static
// or Dynamic.
AsyncEventTimerProcessor::AsyncEventTimerProcessor() : m_pTimerQueue(new TimerQueue()) {}

AsyncEventTimerProcessor::~AsyncEventTimerProcessor() { delete m_pTimerQueue; }

void AsyncEventTimerProcessor::ProcessStartTimer(Timer* timer) {
  TRELKA_DCHECK_RUN_ON(this);
  m_pTimerQueue->AddTimer(timer);
}

void AsyncEventTimerProcessor::ProcessStopTimer(Timer* timer) {
  TRELKA_DCHECK_RUN_ON(this);
  m_pTimerQueue->RemoveTimer(timer);
}

void ExitEvent::Process() { m_pProcessor->ProcessShutdown(); }

bool SoftEventProcessor::Observer::OnStart(SoftEventProcessor* /*processor*/) { return true; }

void SoftEventProcessor::Observer::OnShutdown(SoftEventProcessor* /*processor*/) {}

SoftEventProcessor::SoftEventProcessor()
    : m_pPool(nullptr),
      m_pThread(nullptr),
      m_pCond(nullptr),
      m_pMutex(nullptr),
      m_Waiting(false),
      m_Lingering(false),
      m_BulkDue(false),
      m_BulkLinger(std::chrono::milliseconds(1)),
      m_Running(false),
      m_LoopThread(std::thread::id()) {}

SoftEventProcessor::~SoftEventProcessor() {
  // Normally empty: WaitForShutdown released what was left. Events posted to a
  // processor that never started go here.
  for (AsyncEvent* event : m_EventQueue) event->Unref();
  m_EventQueue.clear();
  for (AsyncEvent* event : m_BulkQueue) event->Unref();
  m_BulkQueue.clear();
  // A pool still set means WaitForShutdown never ran; destroying it also frees the mutex,
  // condition and thread objects allocated from it.
  if (m_pPool) apr_pool_destroy(m_pPool);
}

// apr_thread_exit records the status that apr_thread_join reads in WaitForShutdown.
static void* APR_THREAD_FUNC ThreadEntry(apr_thread_t* thread, void* data) {
  EventProcessorTask(static_cast<SoftEventProcessor*>(data));
  apr_thread_exit(thread, APR_SUCCESS);
  return nullptr;
}

void* EventProcessorTask(SoftEventProcessor* processor) {
  processor->RunEventLoop();
  return nullptr;
}

// The pool, mutex, condition and thread are created in that order. A failure after the pool goes
// through Cleanup, which clears the mutex so later posts take the not-started path in Enqueue.
bool SoftEventProcessor::Start() {
  if (apr_pool_create_ex(&m_pPool, nullptr, nullptr, nullptr) != APR_SUCCESS) {
    m_pPool = nullptr;
    return false;
  }
  if (apr_thread_mutex_create(&m_pMutex, APR_THREAD_MUTEX_DEFAULT, m_pPool) != APR_SUCCESS ||
      apr_thread_cond_create(&m_pCond, m_pPool) != APR_SUCCESS ||
      apr_thread_create(&m_pThread, nullptr, ThreadEntry, this, m_pPool) != APR_SUCCESS) {
    m_pThread = nullptr;
    Cleanup();
    return false;
  }
  return true;
}

bool SoftEventProcessor::PostEvent(AsyncEvent* event) { return Enqueue(m_EventQueue, event); }

bool SoftEventProcessor::PostBulkEvent(AsyncEvent* event) { return Enqueue(m_BulkQueue, event); }

bool SoftEventProcessor::Enqueue(std::deque<AsyncEvent*>& queue, AsyncEvent* event) {
  if (!m_pMutex) {
    // Not started yet (or cleaned up): nothing runs concurrently, keep the
    // event until the destructor releases it.
    queue.push_back(event);
    return true;
  }
  // The target deque is told apart by address, since both post paths share this method.
  const bool bulk = &queue == &m_BulkQueue;
  apr_thread_mutex_lock(m_pMutex);
  // The linger clock starts only when a bulk event lands in an empty bulk queue; a linger of 0 or
  // less makes the batch due at once. Example: with 1 ms linger, events posted at 0 and 0.4 ms are
  // both taken at about 1 ms.
  if (bulk && queue.empty()) {
    m_BulkDue = m_BulkLinger.count() <= 0;
    if (!m_BulkDue) m_BulkSince = std::chrono::steady_clock::now();
  }
  queue.push_back(event);
  // A lingering loop wakes on its own for the bulk events.
  if (m_Waiting && !(bulk && m_Lingering)) apr_thread_cond_signal(m_pCond);
  apr_thread_mutex_unlock(m_pMutex);
  return true;
}

// Runs with the mutex held. Example: linger 1000 µs, first bulk event posted 300 µs ago, returns
// 700 µs; once 1000 µs have passed it returns 0 and marks the batch due.
std::chrono::microseconds SoftEventProcessor::BulkLingerLeft() {
  // Once due, the batch stays due until the queue runs empty: no clock read per bulk event.
  if (m_BulkQueue.empty() || m_BulkDue) return std::chrono::microseconds(0);
  const auto waited =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - m_BulkSince);
  if (waited < m_BulkLinger) return m_BulkLinger - waited;
  m_BulkDue = true;
  return std::chrono::microseconds(0);
}

// m_LoopThread is set by RunEventLoop and reset after the join, so before the start and after the
// shutdown no thread matches.
bool SoftEventProcessor::IsCurrentThread() const {
  return m_LoopThread.load(std::memory_order_acquire) == std::this_thread::get_id();
}

// False without a thread. The exit event queues behind ordinary events already posted, so those
// run first.
bool SoftEventProcessor::Shutdown(bool wait) {
  if (!m_pThread) return false;
  Post<ExitEvent>(this, this);
  if (wait) WaitForShutdown();
  return true;
}

void SoftEventProcessor::WaitForShutdown() {
  if (m_pThread) {
    apr_status_t status;
    apr_thread_join(&status, m_pThread);
    m_pThread = nullptr;
    m_LoopThread.store(std::thread::id(), std::memory_order_release);
  }
  Cleanup();
}

void SoftEventProcessor::Cleanup() {
  if (m_pPool) {
    apr_pool_destroy(m_pPool);
    m_pPool = nullptr;
  }
  m_pMutex = nullptr;
  m_pCond = nullptr;
  m_pThread = nullptr;
  // What was posted after the exit event is released unprocessed.
  for (std::deque<AsyncEvent*>* queue : {&m_EventQueue, &m_BulkQueue}) {
    while (!queue->empty()) {
      AsyncEvent* event = queue->front();
      queue->pop_front();
      event->Unref();
    }
  }
}

// Ends the loop after this event and runs the queued bulk events at once, linger or not; ordinary
// events posted after the exit are only released by Cleanup.
void SoftEventProcessor::ProcessShutdown() {
  TRELKA_DCHECK_RUN_ON(this);
  m_Running.store(false, std::memory_order_release);
  ProcessQueuedBulkEvents();
}

// Swapping under the lock lets the events run without the mutex, so they may post; bulk events
// posted meanwhile stay in m_BulkQueue.
void SoftEventProcessor::ProcessQueuedBulkEvents() {
  std::deque<AsyncEvent*> queued;
  if (m_pMutex) apr_thread_mutex_lock(m_pMutex);
  queued.swap(m_BulkQueue);
  if (m_pMutex) apr_thread_mutex_unlock(m_pMutex);
  for (AsyncEvent* event : queued) ProcessEvent(event);
}

// The first observer that returns false stops the rest, and the loop then never runs, so no
// observer gets OnShutdown.
bool SoftEventProcessor::OnStart() {
  for (Observer* observer : m_Observers) {
    if (!observer->OnStart(this)) return false;
  }
  return true;
}

void SoftEventProcessor::OnShutdown() {
  for (Observer* observer : m_Observers) observer->OnShutdown(this);
}

void SoftEventProcessor::RunEventLoop() {
  // Stored before OnStart so observers already pass the run-on checks.
  m_LoopThread.store(std::this_thread::get_id(), std::memory_order_release);
  if (!OnStart()) return;
  m_Running.store(true, std::memory_order_release);
  TimerQueue* timers = m_pTimerQueue;
  int batch = 0;
  while (m_Running.load(std::memory_order_relaxed)) {
    ++batch;
    apr_thread_mutex_lock(m_pMutex);
    // Linger only matters when no ordinary event waits; an ordinary event makes the loop take work
    // at once.
    const std::chrono::microseconds linger = m_EventQueue.empty() ? BulkLingerLeft() : std::chrono::microseconds(0);
    if (m_EventQueue.empty() && (m_BulkQueue.empty() || linger.count() > 0)) {
      m_Waiting = true;
      m_Lingering = linger.count() > 0;
      apr_interval_time_t timeout = -1;  // none
      if (!timers->IsEmpty()) {
        long ms = timers->GetTimeout();
        // A due or overdue timer gives a zero wait, so the queue is advanced without sleeping; 5
        // ms left gives 5000 µs.
        timeout = ms > 0 ? apr_time_from_msec(ms) : 0;
      }
      // The wait ends at the sooner of the next timer and the end of the linger.
      if (m_Lingering && (timeout < 0 || linger.count() < timeout)) timeout = linger.count();
      apr_status_t status =
          timeout < 0 ? apr_thread_cond_wait(m_pCond, m_pMutex) : apr_thread_cond_timedwait(m_pCond, m_pMutex, timeout);
      m_Waiting = false;
      m_Lingering = false;
      apr_thread_mutex_unlock(m_pMutex);
      // Timers advance after a signal or a timeout; any other wait status skips the advance for
      // this round.
      if (status == APR_SUCCESS || APR_STATUS_IS_TIMEUP(status)) {
        if (!timers->IsEmpty()) timers->Advance();
      }
      batch = 0;
      continue;
    }
    // Reached with the ordinary queue non-empty, or with due bulk events only.
    std::deque<AsyncEvent*>& queue = m_EventQueue.empty() ? m_BulkQueue : m_EventQueue;
    AsyncEvent* event = queue.front();
    queue.pop_front();
    // Unlocked before processing so that the event can post without deadlocking on the mutex.
    apr_thread_mutex_unlock(m_pMutex);
    ProcessEvent(event);
    // A flood of events that never lets the queue run empty must not starve
    // the timers.
    if (batch > 10 && !timers->IsEmpty()) {
      timers->Advance();
      batch = 0;
    }
  }
  OnShutdown();
}

// A failed apr_initialize is still balanced by apr_terminate.
bool GlobalInit() {
  if (apr_initialize() != APR_SUCCESS) {
    apr_terminate();
    return false;
  }
  return true;
}

bool GlobalDeinit() {
  apr_terminate();
  return true;
}

// Legacy OpenSSL library setup; CleanupSsl undoes only the EVP part.
void InitSsl() {
  SSL_library_init();
  OPENSSL_add_all_algorithms_noconf();
  SSL_load_error_strings();
  ERR_load_crypto_strings();
  OpenSSL_add_all_ciphers();
}

void CleanupSsl() { EVP_cleanup(); }

}  // namespace Trelka
