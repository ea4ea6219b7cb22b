/*
 * Exercises timers, their queue and the owning TimerHandle, first on a processor whose posted
 * events and clock the tests drive by hand, then on a real threaded processor. Start and Stop post
 * events, and RunPending drains them. Run moves the fake clock and calls Advance so that due
 * timers reach their handler. RecordingHandler logs every callback as text, and NamedTimer logs
 * its own destruction, so each test compares one call list and one deletion list with the expected
 * order. Threaded tests wait on Journal or Gate for callbacks made on the loop thread.
 */
#include "TrelkaTestSupport.h"

#include <trelka/TrelkaTimer.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <thread>

using namespace Trelka;
using namespace TrelkaTest;

namespace {

// Timer that appends its name to the given list when destroyed, so tests see which timers were
// deleted and in what order; the list has to outlive the timer.
class NamedTimer : public Timer {
 public:
  NamedTimer(const std::string& name, TimerHandler* handler, int64_t timeout, Type type, LifeTime lifeTime,
             std::vector<std::string>* deleted)
      : Timer(handler, timeout, type, lifeTime), m_Name(name), m_pDeleted(deleted) {}
  ~NamedTimer() override { m_pDeleted->push_back(m_Name); }
  std::string m_Name;

 private:
  std::vector<std::string>* m_pDeleted;
};

// Logs each callback as "kind:name", and firings also with "@" and the ms read from m_pClockMs, or
// 0 while that is unset. With m_DeleteOnElapse set it deletes a fired one-shot, which is how most
// tests below end their one-shot timers; periodic ones are left for Stop.
class RecordingHandler : public TimerHandler {
 public:
  void OnTimerStarted(Timer* timer) override { m_Calls.push_back("started:" + Name(timer)); }
  void OnTimerStopped(Timer* timer) override { m_Calls.push_back("stopped:" + Name(timer)); }
  void OnTimeoutElapsed(Timer* timer) override {
    m_Calls.push_back("elapsed:" + Name(timer) + "@" + std::to_string(m_pClockMs ? *m_pClockMs : 0));
    if (m_DeleteOnElapse && timer->GetType() == Timer::OneShot) delete timer;
  }
  // The cast is unchecked, so every timer given to this handler has to be a NamedTimer.
  static std::string Name(Timer* timer) { return static_cast<NamedTimer*>(timer)->m_Name; }

  std::vector<std::string> m_Calls;
  bool m_DeleteOnElapse = true;
  const int64_t* m_pClockMs = nullptr;
};

// A processor whose events the test runs by hand, on a clock it moves by hand.
class TimerFixture : public ::testing::Test {
 protected:
  // The fake clock goes on the queue before any timer starts, so Advance and GetTimeout read it.
  // m_NowMs moves only inside Run, so a firing brought about by AdvanceMs plus a direct Advance is
  // logged as @0.
  void SetUp() override {
    m_Clock.Install(m_Processor.GetTimerQueue());
    m_Handler.m_pClockMs = &m_NowMs;
  }
  // Heap timer, a Dynamic one-shot by default, left for the handler, a Stop or the queue's
  // destruction to delete.
  NamedTimer* Make(const std::string& name, int64_t timeout, Timer::Type type = Timer::OneShot,
                   Timer::LifeTime lifeTime = Timer::Dynamic) {
    return new NamedTimer(name, &m_Handler, timeout, type, lifeTime, &m_Deleted);
  }
  TimerQueue* Queue() { return m_Processor.GetTimerQueue(); }
  // Moves the clock in steps, advancing the queue after each.
  void Run(int64_t ms, int64_t step = 1) {
    // Steps until done reaches ms, so a length that is not a multiple of step overshoots: Run(10,
    // 3) moves the clock 12 ms in four steps, each followed by one Advance.
    for (int64_t done = 0; done < ms; done += step) {
      m_Clock.AdvanceMs(step);
      m_NowMs += step;
      ASSERT_TRUE(Queue()->Advance());
      ASSERT_LE(Queue()->GetElapsed(), 0xFFFE);
    }
  }

  ManualProcessor m_Processor;
  FakeClock m_Clock;
  int64_t m_NowMs = 0;
  RecordingHandler m_Handler;
  std::vector<std::string> m_Deleted;
};

// Deadlines are 20, 50, 50, 50 and 80. early fires first although it was started fourth, and a, b
// and c, all due at 50, fire in the order they were started, even with late and early started
// between them. Once all have fired, the queue is empty and its elapsed count is back at 0.
TEST_F(TimerFixture, EqualDeadlinesFireInArmingOrder) {
  Make("a", 50)->Start(&m_Processor);
  Make("b", 50)->Start(&m_Processor);
  Make("late", 80)->Start(&m_Processor);
  Make("early", 20)->Start(&m_Processor);
  Make("c", 50)->Start(&m_Processor);
  m_Processor.RunPending();
  Run(100);
  std::vector<std::string> expected = {"started:a",    "started:b",        "started:late", "started:early",
                                       "started:c",    "elapsed:early@20", "elapsed:a@50", "elapsed:b@50",
                                       "elapsed:c@50", "elapsed:late@80"};
  EXPECT_EQ(m_Handler.m_Calls, expected);
  EXPECT_TRUE(Queue()->IsEmpty());
  EXPECT_EQ(Queue()->GetElapsed(), 0);
}

// While the start event is pending, a second Start is refused and only one event stays posted. A
// Stop before that event ran still yields started then stopped, and the Dynamic timer is deleted
// once both events run.
TEST_F(TimerFixture, SecondStartIsRefusedAndStopBeforeStartRanReportsBothInOrder) {
  NamedTimer* timer = Make("t", 100);
  EXPECT_TRUE(timer->Start(&m_Processor));
  EXPECT_FALSE(timer->Start(&m_Processor));
  EXPECT_EQ(m_Processor.PendingCount(), 1u);
  EXPECT_TRUE(timer->Stop());
  EXPECT_FALSE(timer->Stop());
  m_Processor.RunPending();
  EXPECT_EQ(m_Handler.m_Calls, (std::vector<std::string>{"started:t", "stopped:t"}));
  EXPECT_EQ(m_Deleted, (std::vector<std::string>{"t"}));
  EXPECT_TRUE(Queue()->IsEmpty());
}

TEST_F(TimerFixture, MisuseIsRefusedWithoutPosting) {
  NamedTimer* timer = Make("t", 100);
  EXPECT_FALSE(timer->Start(nullptr));
  EXPECT_FALSE(timer->Stop());  // never started
  EXPECT_EQ(m_Processor.PendingCount(), 0u);
  delete timer;
}

// Deletion on firing is off, so the fired one-shot survives and is no longer started; Stop still
// returns true, reports stopped and deletes it.
TEST_F(TimerFixture, StopAfterOneShotFiredStillReportsStoppedAndDeletes) {
  m_Handler.m_DeleteOnElapse = false;
  NamedTimer* timer = Make("t", 10);
  timer->Start(&m_Processor);
  m_Processor.RunPending();
  Run(10);
  EXPECT_FALSE(timer->IsStarted());
  EXPECT_TRUE(timer->Stop());
  m_Processor.RunPending();
  EXPECT_EQ(m_Handler.m_Calls, (std::vector<std::string>{"started:t", "elapsed:t@10", "stopped:t"}));
  EXPECT_EQ(m_Deleted, (std::vector<std::string>{"t"}));
}

// Stop is posted at 9 ms but runs only at 14, four ms past the 10 ms deadline, and no firing is
// logged: the pending stop keeps the due timer from firing.
TEST_F(TimerFixture, PendingStopSuppressesDueTimer) {
  NamedTimer* timer = Make("t", 10);
  timer->Start(&m_Processor);
  m_Processor.RunPending();
  Run(9);
  timer->Stop();  // posted, not yet run
  Run(5);
  m_Processor.RunPending();
  EXPECT_EQ(m_Handler.m_Calls, (std::vector<std::string>{"started:t", "stopped:t"}));
  EXPECT_EQ(m_Deleted, (std::vector<std::string>{"t"}));
}

TEST_F(TimerFixture, StaticTimerIsNotDeletedByStop) {
  NamedTimer* timer = Make("s", 10, Timer::OneShot, Timer::Static);
  timer->Start(&m_Processor);
  timer->Stop();
  m_Processor.RunPending();
  EXPECT_TRUE(m_Deleted.empty());
  // Stopped: it can be started again.
  EXPECT_TRUE(timer->Start(&m_Processor));
  m_Processor.RunPending();
  Run(10);
  EXPECT_EQ(m_Deleted, (std::vector<std::string>{"s"}));  // the handler deleted it on expiry
}

TEST_F(TimerFixture, OneShotRestartedFromItsCallback) {
  // Restarts the timer from inside its own firing callback twice, and lets the base handler delete
  // it on the third firing.
  struct Restarter : RecordingHandler {
    ManualProcessor* m_pProcessor = nullptr;
    int m_Restarts = 2;
    void OnTimeoutElapsed(Timer* timer) override {
      // Set before the base call so deletion happens only when no restart follows: with m_Restarts
      // at 2 and 1 the timer restarts, and at 0 it is deleted and the post-decrement skips Start.
      m_DeleteOnElapse = m_Restarts == 0;
      RecordingHandler::OnTimeoutElapsed(timer);
      if (m_Restarts-- > 0) {
        EXPECT_TRUE(timer->Start(m_pProcessor));
      }
    }
  } handler;
  handler.m_pProcessor = &m_Processor;
  handler.m_pClockMs = &m_NowMs;
  (new NamedTimer("r", &handler, 30, Timer::OneShot, Timer::Dynamic, &m_Deleted))->Start(&m_Processor);
  // Pending events run before each 1 ms step, so a restart posted from the callback takes effect
  // within that millisecond and each deadline counts from the previous firing: 30, 60, 90.
  for (int i = 0; i < 100; ++i) {
    m_Processor.RunPending();
    Run(1);
  }
  EXPECT_EQ(handler.m_Calls, (std::vector<std::string>{"started:r", "elapsed:r@30", "started:r", "elapsed:r@60",
                                                       "started:r", "elapsed:r@90"}));
  EXPECT_EQ(m_Deleted, (std::vector<std::string>{"r"}));
}

// Run(250, 250) is a single step from 200 to 450. It fires once, not once each for 300 and 400.
// The next period counts from 450, which gives the firing at 550, and the step to 600 adds none.
TEST_F(TimerFixture, PeriodicCountsFromEachFiringWithoutCatchingUp) {
  NamedTimer* timer = Make("p", 100, Timer::Periodic);
  timer->Start(&m_Processor);
  m_Processor.RunPending();
  Run(200, 100);  // fires at 100 and 200
  Run(250, 250);  // one late firing at 450, none caught up
  Run(100, 100);  // next period counts from 450: nothing at 550
  Run(50, 50);    // 600
  timer->Stop();
  m_Processor.RunPending();
  EXPECT_EQ(m_Handler.m_Calls, (std::vector<std::string>{"started:p", "elapsed:p@100", "elapsed:p@200", "elapsed:p@450",
                                                         "elapsed:p@550", "stopped:p"}));
  EXPECT_EQ(m_Deleted, (std::vector<std::string>{"p"}));
}

// 70s is due at 70000, p every 30000, and 100s, started at 50000, at 150000. At 150000 both 100s
// and p are due, and 100s is logged first because it was armed at 50000 while p was rearmed at
// 120000.
TEST_F(TimerFixture, DeadlinesStayCorrectAcrossRebasing) {
  // Armed at different points so their deadlines straddle several rebases.
  Make("70s", 70000)->Start(&m_Processor);
  NamedTimer* periodic = Make("p", 30000, Timer::Periodic);
  periodic->Start(&m_Processor);
  m_Processor.RunPending();
  Run(50000, 250);
  Make("100s", 100000)->Start(&m_Processor);  // due at 150 s
  m_Processor.RunPending();
  Run(150000, 250);
  periodic->Stop();
  m_Processor.RunPending();
  EXPECT_EQ(m_Handler.m_Calls,
            (std::vector<std::string>{"started:70s", "started:p", "elapsed:p@30000", "started:100s", "elapsed:p@60000",
                                      "elapsed:70s@70000", "elapsed:p@90000", "elapsed:p@120000", "elapsed:100s@150000",
                                      "elapsed:p@150000", "elapsed:p@180000", "stopped:p"}));
}

// GetTimeout reads the clock itself: 40 ms without an Advance turn 100 into 60, and 110 ms make it
// zero or below.
TEST_F(TimerFixture, GetTimeoutCountsTimeSinceLastAdvance) {
  Make("t", 100)->Start(&m_Processor);
  m_Processor.RunPending();
  EXPECT_EQ(Queue()->GetTimeout(), 100);
  m_Clock.AdvanceMs(40);  // the loop was busy, no Advance yet
  EXPECT_EQ(Queue()->GetTimeout(), 60);
  m_Clock.AdvanceMs(70);
  EXPECT_LE(Queue()->GetTimeout(), 0);
  ASSERT_TRUE(Queue()->Advance());
  EXPECT_EQ(m_Handler.m_Calls.back(), "elapsed:t@0");
}

// After 50 ms the clock steps back 1000 ms, and Advance returns false with nothing fired. Stepping
// forward 1049 ms leaves the clock 99 ms after arming, so only started:t is logged; one more ms
// fires the timer, so the backward step did not move its deadline.
TEST_F(TimerFixture, ClockSteppingBackDelaysButLosesNothing) {
  Make("t", 100)->Start(&m_Processor);
  m_Processor.RunPending();
  Run(50);
  m_Clock.AdvanceMs(-1000);
  EXPECT_FALSE(Queue()->Advance());
  m_Clock.AdvanceMs(1000 + 49);
  ASSERT_TRUE(Queue()->Advance());
  EXPECT_EQ(m_Handler.m_Calls.size(), 1u);
  m_Clock.AdvanceMs(1);
  ASSERT_TRUE(Queue()->Advance());
  EXPECT_EQ(m_Handler.m_Calls.size(), 2u);
}

// AddTimer refuses a zero or negative timeout and a timer without a handler, with no callback.
// Through Start, zero still counts as started, yet neither zero nor negative gets a started
// callback or fires. Stop reports stopped and deletes both Dynamic timers; the orphan is Static,
// so the test deletes it.
TEST_F(TimerFixture, UnusableTimersAreRefusedWithoutCallbacksAndEndedByStop) {
  NamedTimer* zero = Make("zero", 0);
  NamedTimer* negative = Make("negative", -5);
  NamedTimer* orphan = new NamedTimer("orphan", nullptr, 10, Timer::OneShot, Timer::Static, &m_Deleted);
  for (Timer* timer : {static_cast<Timer*>(zero), static_cast<Timer*>(negative), static_cast<Timer*>(orphan)}) {
    EXPECT_FALSE(Queue()->AddTimer(timer));
  }
  EXPECT_TRUE(m_Handler.m_Calls.empty());
  EXPECT_TRUE(Queue()->IsEmpty());
  zero->Start(&m_Processor);
  negative->Start(&m_Processor);
  m_Processor.RunPending();
  EXPECT_TRUE(zero->IsStarted());
  zero->Stop();
  negative->Stop();
  m_Processor.RunPending();
  EXPECT_EQ(m_Handler.m_Calls, (std::vector<std::string>{"stopped:zero", "stopped:negative"}));
  delete orphan;
  EXPECT_EQ(m_Deleted, (std::vector<std::string>{"zero", "negative", "orphan"}));
}

// Start is accepted for a Dynamic timer with no handler, but the queue stays empty after the start
// event, and only Stop deletes the timer.
TEST_F(TimerFixture, TimerWithoutHandlerIsEndedByStop) {
  NamedTimer* orphan = new NamedTimer("orphan", nullptr, 10, Timer::OneShot, Timer::Dynamic, &m_Deleted);
  ASSERT_TRUE(orphan->Start(&m_Processor));
  m_Processor.RunPending();
  EXPECT_TRUE(Queue()->IsEmpty());
  EXPECT_TRUE(orphan->Stop());
  m_Processor.RunPending();
  EXPECT_EQ(m_Deleted, (std::vector<std::string>{"orphan"}));
}

// The clock moves in steps below, at or above one millisecond, as it does when the loop wakes for
// events more often than once a millisecond. Timers are armed at random moments between the steps,
// some while no Advance has run for a while; each must fire no earlier than its timeout and no later
// than the millisecond resolution plus one step.
class SubMillisecondTest : public ::testing::TestWithParam<int64_t> {};

TEST_P(SubMillisecondTest, TimersFireOnTimeWhateverTheStep) {
  const int64_t stepUs = GetParam();
  // Runs of skipped Advance calls: the loop was busy with events.
  const int kSkipped = 3;
  // Carries its position in armed, so each firing can be matched with its arming time and timeout.
  struct IndexedTimer : Timer {
    IndexedTimer(TimerHandler* handler, int64_t timeout, size_t index)
        : Timer(handler, timeout, Timer::OneShot, Timer::Dynamic), m_Index(index) {}
    size_t m_Index;
  };
  // Records the fake clock in microseconds at each firing, keyed by index, then deletes the
  // one-shot.
  struct Fired : TimerHandler {
    FakeClock* m_pClock = nullptr;
    std::map<size_t, apr_time_t> m_At;
    void OnTimeoutElapsed(Timer* timer) override {
      m_At[static_cast<IndexedTimer*>(timer)->m_Index] = FakeClock::Read(m_pClock);
      delete timer;
    }
  } handler;
  FakeClock clock;
  handler.m_pClock = &clock;
  ManualProcessor processor;
  clock.Install(processor.GetTimerQueue());
  TimerQueue* queue = processor.GetTimerQueue();
  std::mt19937 random(static_cast<unsigned>(stepUs));
  struct Armed {
    apr_time_t m_At;
    int64_t m_Timeout;
  };
  std::vector<Armed> armed;
  const apr_time_t start = FakeClock::Read(&clock);
  for (int step = 0; FakeClock::Read(&clock) - start < 3000000; ++step) {
    // About one step in eight arms a timer with a timeout of 1 to 60 ms, up to 200 timers. The
    // start event runs at once, so the arming time is read right after it.
    if (random() % 8 == 0 && armed.size() < 200) {
      const int64_t timeout = 1 + random() % 60;
      (new IndexedTimer(&handler, timeout, armed.size()))->Start(&processor);
      processor.RunPending();
      armed.push_back(Armed{FakeClock::Read(&clock), timeout});
    }
    clock.AdvanceUs(stepUs);
    // Steps 0 to 2 of every 37 skip Advance, giving runs of kSkipped steps in which time passes
    // without the queue looking.
    if (step % 37 >= kSkipped) {
      ASSERT_TRUE(queue->Advance());
    }
  }
  for (int i = 0; i < 100; ++i) {
    clock.AdvanceUs(stepUs);
    ASSERT_TRUE(queue->Advance());
  }
  ASSERT_FALSE(armed.empty());
  for (size_t i = 0; i < armed.size(); ++i) {
    ASSERT_EQ(handler.m_At.count(i), 1u) << "timeout " << armed[i].m_Timeout;
    // Lateness in microseconds. With stepUs 300, a 7 ms timer armed at 1,000,150 us and fired at
    // 1,007,500 is 350 late, within the bound 1000 + 4 * 300 = 2200.
    const apr_time_t late = handler.m_At[i] - armed[i].m_At - armed[i].m_Timeout * 1000;
    EXPECT_GE(late, 0) << "timeout " << armed[i].m_Timeout << " ms, step " << stepUs << " us";
    // Arming at a fraction of a millisecond and a run of skipped Advance calls cost at most these.
    EXPECT_LE(late, 1000 + (kSkipped + 1) * stepUs) << "timeout " << armed[i].m_Timeout << " ms, step " << stepUs;
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, SubMillisecondTest, ::testing::Values(50, 300, 999, 1000, 1700));

// early keeps an older deadline in the queue while t is armed after 40.5 ms without an Advance. At
// 99.9 ms after arming only the two started entries exist, and one more ms fires t. Run(400) then
// carries the clock past early's 500 ms deadline, which empties the queue.
TEST_F(TimerFixture, TimerArmedAfterABusySpellCountsFromItsArming) {
  Make("early", 500)->Start(&m_Processor);
  m_Processor.RunPending();
  // 40.5 ms of events without an Advance, then a timer is armed.
  m_Clock.AdvanceUs(40500);
  Make("t", 100)->Start(&m_Processor);
  m_Processor.RunPending();
  // 100 ms from now, in whole milliseconds rounded up.
  EXPECT_EQ(Queue()->GetTimeout(), 101);
  m_Clock.AdvanceUs(99900);
  ASSERT_TRUE(Queue()->Advance());
  EXPECT_EQ(m_Handler.m_Calls.size(), 2u);
  m_Clock.AdvanceUs(1000);
  ASSERT_TRUE(Queue()->Advance());
  EXPECT_EQ(m_Handler.m_Calls.back(), "elapsed:t@0");
  Run(400);
  EXPECT_TRUE(Queue()->IsEmpty());
}

// ---------- the owning handle ----------

class CountingHandler : public TimerHandler {
 public:
  void OnTimerStarted(Timer*) override { ++m_Started; }
  void OnTimerStopped(Timer*) override { ++m_Stopped; }
  // When given a handle, checks that the handle holds the firing timer and resets it from inside
  // the callback.
  void OnTimeoutElapsed(Timer* timer) override {
    ++m_Elapsed;
    if (m_pHandle) {
      EXPECT_TRUE(m_pHandle->Holds(timer));
      m_pHandle->Reset();
    }
  }
  int m_Started = 0;
  int m_Stopped = 0;
  int m_Elapsed = 0;
  TimerHandle* m_pHandle = nullptr;
};

// Destroying the handle ends its armed timer: 20 ms later, with pending events run, the owner has
// seen neither a firing nor a stop, and the queue is empty.
TEST_F(TimerFixture, HandleEndsAnArmedTimerWithoutCallingItsOwner) {
  CountingHandler owner;
  {
    TimerHandle handle;
    ASSERT_TRUE(handle.Start(&m_Processor, &owner, 10));
    m_Processor.RunPending();
    EXPECT_EQ(owner.m_Started, 1);
  }
  // The stop is still pending when the owner is gone.
  Run(20);
  m_Processor.RunPending();
  EXPECT_EQ(owner.m_Elapsed + owner.m_Stopped, 0);
  EXPECT_TRUE(Queue()->IsEmpty());
}

// A Reset from inside the firing callback leaves the handle empty with no event posted.
TEST_F(TimerFixture, HandleDeletesAFiredTimerAtOnce) {
  CountingHandler owner;
  TimerHandle handle;
  owner.m_pHandle = &handle;
  ASSERT_TRUE(handle.Start(&m_Processor, &owner, 10));
  m_Processor.RunPending();
  Run(10);
  EXPECT_EQ(owner.m_Elapsed, 1);
  EXPECT_FALSE(handle.IsSet());
  EXPECT_EQ(m_Processor.PendingCount(), 0u);
}

// The 10 ms periodic fires at 10 and 20 within 25 ms. A second Start replaces it with a 30 ms
// one-shot, and the owner gets no stop callback. A Start with no processor fails and still leaves
// the handle empty, dropping the fired one-shot it held.
TEST_F(TimerFixture, HandleStartReplacesTheTimerItHeld) {
  CountingHandler owner;
  TimerHandle handle;
  ASSERT_TRUE(handle.Start(&m_Processor, &owner, 10, Timer::Periodic));
  m_Processor.RunPending();
  Run(25);
  EXPECT_EQ(owner.m_Elapsed, 2);
  ASSERT_TRUE(handle.Start(&m_Processor, &owner, 30));
  m_Processor.RunPending();
  Run(100);
  EXPECT_EQ(owner.m_Elapsed, 3);
  EXPECT_EQ(owner.m_Stopped, 0);
  EXPECT_FALSE(handle.Start(nullptr, &owner, 10));
  EXPECT_FALSE(handle.IsSet());
}

// Destroying the processor deletes the queued Dynamic and Static timers in arming order. The call
// log is cleared after the start events, so any callback made during destruction would show.
TEST(TimerQueue, DestructionDeletesQueuedTimersWithoutCallbacks) {
  std::vector<std::string> deleted;
  RecordingHandler handler;
  {
    ManualProcessor processor;
    (new NamedTimer("dyn", &handler, 1000, Timer::OneShot, Timer::Dynamic, &deleted))->Start(&processor);
    (new NamedTimer("stat", &handler, 2000, Timer::Periodic, Timer::Static, &deleted))->Start(&processor);
    processor.RunPending();
    handler.m_Calls.clear();
  }
  EXPECT_TRUE(handler.m_Calls.empty());
  EXPECT_EQ(deleted, (std::vector<std::string>{"dyn", "stat"}));
}

// Threaded: the real loop runs timers and events on one thread, one at a time.
class LoopHandler : public TimerHandler {
 public:
  void OnTimerStarted(Timer*) override { m_Journal.Add("started"); }
  void OnTimerStopped(Timer*) override { m_Journal.Add("stopped"); }
  // m_Busy is shared with the events posted in the threaded test, so finding it already set means
  // two callbacks ran at once.
  void OnTimeoutElapsed(Timer*) override {
    if (m_Busy.exchange(true)) m_Overlaps++;
    m_Thread = std::this_thread::get_id();
    m_Journal.Add("elapsed");
    m_Busy = false;
  }
  Journal m_Journal;
  std::atomic<bool> m_Busy{false};
  std::atomic<int> m_Overlaps{0};
  std::thread::id m_Thread;
};

TEST(TimerOnProcessor, PeriodicFiresOnLoopThreadNeverOverlappingEvents) {
  LoopHandler handler;
  ScopedProcessor processor;
  ASSERT_TRUE(processor.Start());
  Timer* timer = new Timer(&handler, 2, Timer::Periodic, Timer::Dynamic);
  ASSERT_TRUE(timer->Start(&processor));
  std::thread::id eventThread;
  std::atomic<bool> stop(false);
  std::thread poster([&] {
    while (!stop) {
      Post(&processor, [&] {
        if (handler.m_Busy.exchange(true)) handler.m_Overlaps++;
        eventThread = std::this_thread::get_id();
        handler.m_Busy = false;
      });
      std::this_thread::yield();
    }
  });
  // One started entry plus five firings.
  ASSERT_TRUE(handler.m_Journal.WaitForSize(1 + 5));
  stop = true;
  poster.join();
  // Stopped from the loop thread, as the owners do.
  Post(&processor, [timer] { timer->Stop(); });
  ASSERT_TRUE(handler.m_Journal.WaitFor("stopped"));
  processor.Shutdown(true);
  EXPECT_EQ(handler.m_Overlaps.load(), 0);
  EXPECT_EQ(handler.m_Thread, eventThread);
  EXPECT_NE(handler.m_Thread, std::this_thread::get_id());
}

// Events posted from another thread keep the loop busy, each one 50 us of the clock, so the loop
// looks at its timers many times a millisecond. A due timer still fires: no later than the
// millisecond resolution plus the eleven events between two looks at the timers.
TEST(TimerOnProcessor, DueTimerFiresWhileEventsFloodTheLoop) {
  // Only the events move the fake clock, 50 us each, so the 10 ms timeout needs 200 of them.
  const int64_t kEventUs = 50;
  FakeClock clock;
  struct Elapsed : TimerHandler {
    FakeClock* m_pClock = nullptr;
    std::atomic<apr_time_t> m_Armed{0};
    std::atomic<apr_time_t> m_At{0};
    Gate m_Fired;
    // The timeout counts from here, when the start event ran behind the queued flood.
    void OnTimerStarted(Timer*) override { m_Armed = FakeClock::Read(m_pClock); }
    void OnTimeoutElapsed(Timer*) override {
      m_At = FakeClock::Read(m_pClock);
      m_Fired.Open();
    }
  } handler;
  handler.m_pClock = &clock;
  ScopedProcessor processor;
  clock.Install(processor.GetTimerQueue());
  ASSERT_TRUE(processor.Start());
  std::atomic<int> outstanding(0);
  std::atomic<bool> stop(false);
  std::thread poster([&] {
    while (!stop) {
      // Enough queued that the loop rarely waits, few enough that memory stays small.
      if (outstanding.load() > 200) {
        std::this_thread::yield();
        continue;
      }
      outstanding++;
      Post(&processor, [&] {
        clock.AdvanceUs(kEventUs);
        outstanding--;
      });
    }
  });
  TimerHandle handle;
  Post(&processor, [&] { handle.Start(&processor, &handler, 10); });
  const bool fired = handler.m_Fired.Wait();
  stop = true;
  poster.join();
  Post(&processor, [&] { handle.Reset(); });
  processor.Shutdown(true);
  ASSERT_TRUE(fired);
  // Lateness in microseconds, bounded by 1000 + 11 * 50 = 1550.
  const apr_time_t late = handler.m_At.load() - handler.m_Armed.load() - 10000;
  EXPECT_GE(late, 0);
  EXPECT_LE(late, 1000 + 11 * kEventUs);
}

TEST(TimerOnProcessor, DestroyingProcessorDeletesArmedTimersSilently) {
  std::vector<std::string> deleted;  // written by the main thread only (at destruction)
  LoopHandler handler;
  {
    ScopedProcessor processor;
    ASSERT_TRUE(processor.Start());
    (new NamedTimer("a", &handler, 600000, Timer::OneShot, Timer::Dynamic, &deleted))->Start(&processor);
    (new NamedTimer("b", &handler, 600000, Timer::Periodic, Timer::Dynamic, &deleted))->Start(&processor);
    ASSERT_TRUE(handler.m_Journal.WaitForSize(2));
    processor.Shutdown(true);
  }
  EXPECT_EQ(handler.m_Journal.Items(), (std::vector<std::string>{"started", "started"}));
  EXPECT_EQ(deleted.size(), 2u);
}

// LoopHandler does not delete fired timers, so the one-shot is still held after it fires. The Stop
// after Shutdown posts an event that never runs, yet the timer is deleted when the processor goes.
TEST(TimerOnProcessor, StopPostedAfterExitStillReleasesFiredTimer) {
  std::vector<std::string> deleted;
  LoopHandler handler;
  Timer* timer = new NamedTimer("t", &handler, 1, Timer::OneShot, Timer::Dynamic, &deleted);
  {
    ScopedProcessor processor;
    ASSERT_TRUE(processor.Start());
    timer->Start(&processor);
    ASSERT_TRUE(handler.m_Journal.WaitFor("elapsed"));
    processor.Shutdown(true);
    timer->Stop();  // never runs: released with the processor
  }
  EXPECT_EQ(deleted, (std::vector<std::string>{"t"}));
}

}  // namespace
