/*
 * Tests SoftEventProcessor from the outside: the order in which normal, nested and bulk events
 * run, how shutdown drains the queue and notifies observers, and how refused or late events are
 * released. Most tests park the loop thread inside a Blocker event so that everything posted
 * afterwards is queued before any of it runs. Journal and Gate carry results and signals from the
 * loop thread back to the test thread. Further tests cover event reference counting, a due timer
 * under an event flood, the Post helper's argument forwarding, thread checks and global init.
 */
#include "TrelkaTestSupport.h"

#include <trelka/TrelkaEventProcessor.h>
#include <trelka/TrelkaTimer.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

using namespace Trelka;
using namespace TrelkaTest;

namespace {

// Records its start and shutdown calls in the journal under its own name, along with the threads
// they ran on; m_StartResult is what OnStart returns, which lets a test make the processor's start
// fail.
class RecordingObserver : public SoftEventProcessor::Observer {
 public:
  RecordingObserver(Journal* journal, const std::string& name, bool startResult = true)
      : m_pJournal(journal), m_Name(name), m_StartResult(startResult) {}
  bool OnStart(SoftEventProcessor*) override {
    m_StartThread = std::this_thread::get_id();
    m_pJournal->Add(m_Name + ".start");
    return m_StartResult;
  }
  void OnShutdown(SoftEventProcessor*) override {
    m_ShutdownThread = std::this_thread::get_id();
    m_pJournal->Add(m_Name + ".shutdown");
  }
  std::thread::id m_StartThread;
  std::thread::id m_ShutdownThread;

 private:
  Journal* m_pJournal;
  std::string m_Name;
  bool m_StartResult;
};

// Blocks the loop thread until released, so the test can queue events behind it.
struct Blocker {
  Gate m_Entered;
  Gate m_Release;
  // A failed assertion must not leave the loop blocked.
  ~Blocker() { m_Release.Open(); }
  // Returns only after the loop thread has entered the event, so anything posted afterwards queues
  // behind it until m_Release opens. On a failed wait, ASSERT_TRUE returns early from this void
  // method.
  void PostTo(SoftEventProcessor* processor) {
    Post(processor, [this] {
      m_Entered.Open();
      m_Release.Wait();
    });
    ASSERT_TRUE(m_Entered.Wait());
  }
};

// A is running when it posts C, and B was queued before that, so the expected order is A, B, C
// rather than A, C, B.
TEST(SoftEventProcessor, PostFromProcessRunsAfterEverythingQueued) {
  ScopedProcessor processor;
  Journal journal;
  ASSERT_TRUE(processor.Start());
  Blocker blocker;
  blocker.PostTo(&processor);
  Post(&processor, [&] {
    journal.Add("A");
    Post(&processor, [&] { journal.Add("C"); });
  });
  Post(&processor, [&] { journal.Add("B"); });
  blocker.m_Release.Open();
  ASSERT_TRUE(journal.WaitForSize(3));
  EXPECT_EQ(journal.Items(), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_TRUE(processor.Shutdown(true));
}

TEST(SoftEventProcessor, ShutdownRunsQueuedEventsBeforeObserversStopOnLoopThread) {
  SoftEventProcessor processor;
  Journal journal;
  RecordingObserver first(&journal, "first"), second(&journal, "second");
  processor.AddObserver(&first);
  processor.AddObserver(&second);
  std::thread::id loopThread;
  ASSERT_TRUE(processor.Start());
  Blocker blocker;
  blocker.PostTo(&processor);
  for (int i = 0; i < 5; ++i) {
    Post(&processor, [&journal, &loopThread, i] {
      loopThread = std::this_thread::get_id();
      journal.Add("e" + std::to_string(i));
    });
  }
  std::thread releaser([&] {
    // Shutdown(true) below blocks in the join; the loop is released meanwhile.
    blocker.m_Release.Open();
  });
  EXPECT_TRUE(processor.Shutdown(true));
  releaser.join();
  // Observers start in the order they were added and are told of shutdown in that same order, only
  // after every queued event has run.
  EXPECT_EQ(journal.Items(), (std::vector<std::string>{"first.start", "second.start", "e0", "e1", "e2", "e3", "e4",
                                                       "first.shutdown", "second.shutdown"}));
  EXPECT_NE(loopThread, std::this_thread::get_id());
  EXPECT_EQ(first.m_StartThread, loopThread);
  EXPECT_EQ(second.m_ShutdownThread, loopThread);
  EXPECT_FALSE(processor.IsRunning());
}

TEST(SoftEventProcessor, BulkEventsWaitWhileOtherEventsAreQueued) {
  ScopedProcessor processor;
  Journal journal;
  ASSERT_TRUE(processor.Start());
  // The optional then runs after the name is journaled, so a bulk event can post further events
  // while it is being processed.
  const auto bulk = [&](const std::string& name, std::function<void()> then = nullptr) {
    Trelka::PostBulk<FuncEvent>(&processor, [&journal, name, then] {
      journal.Add(name);
      if (then) then();
    });
  };
  Blocker blocker;
  blocker.PostTo(&processor);
  // b0 posts n2 while it runs, and n2 is expected before b1: a normal event posted during bulk
  // processing goes ahead of the bulk events still waiting.
  bulk("b0", [&] { Post(&processor, [&] { journal.Add("n2"); }); });
  Post(&processor, [&] { journal.Add("n0"); });
  bulk("b1");
  Post(&processor, [&] { journal.Add("n1"); });
  bulk("b2");
  blocker.m_Release.Open();
  ASSERT_TRUE(journal.WaitForSize(6));
  // An event posted while bulk events wait goes ahead of them; each kind keeps its own order.
  EXPECT_EQ(journal.Items(), (std::vector<std::string>{"n0", "n1", "b0", "n2", "b1", "b2"}));
}

TEST(SoftEventProcessor, BulkEventsLingerButOtherEventsDoNot) {
  ScopedProcessor processor;
  Journal journal;
  const auto linger = std::chrono::milliseconds(500);
  processor.SetBulkLinger(linger);
  ASSERT_TRUE(processor.Start());
  const auto posted = std::chrono::steady_clock::now();
  Trelka::PostBulk<FuncEvent>(&processor, [&journal] { journal.Add("b0"); });
  Trelka::PostBulk<FuncEvent>(&processor, [&journal] { journal.Add("b1"); });
  Post(&processor, [&] { journal.Add("n0"); });
  // n0 was posted after b0 and b1 but is expected first, while the two bulk events are still held
  // back by the linger.
  ASSERT_TRUE(journal.WaitForSize(1));
  EXPECT_EQ(journal.Items(), (std::vector<std::string>{"n0"}));
  // With nothing else posted the loop wakes on its own for them, after the linger.
  ASSERT_TRUE(journal.WaitForSize(3));
  EXPECT_GE(std::chrono::steady_clock::now() - posted, linger);
  EXPECT_EQ(journal.Items(), (std::vector<std::string>{"n0", "b0", "b1"}));
}

TEST(SoftEventProcessor, ShutdownRunsTheBulkEventsQueuedBeforeIt) {
  SoftEventProcessor processor;
  Journal journal;
  RecordingObserver observer(&journal, "observer");
  processor.AddObserver(&observer);
  ASSERT_TRUE(processor.Start());
  Blocker blocker;
  blocker.PostTo(&processor);
  for (int i = 0; i < 3; ++i)
    Trelka::PostBulk<FuncEvent>(&processor, [&journal, i] { journal.Add("b" + std::to_string(i)); });
  Post(&processor, [&] { journal.Add("n"); });
  // Shutdown(false) returns while the loop is still blocked. The expected order still has n first,
  // then every bulk event, then the observer's shutdown notice.
  EXPECT_TRUE(processor.Shutdown(false));
  blocker.m_Release.Open();
  processor.WaitForShutdown();
  EXPECT_EQ(journal.Items(), (std::vector<std::string>{"observer.start", "n", "b0", "b1", "b2", "observer.shutdown"}));
}

TEST(SoftEventProcessor, EventsPostedAfterExitAreReleasedUnprocessed) {
  SoftEventProcessor processor;
  std::atomic<int> processed(0), destroyed(0);
  ASSERT_TRUE(processor.Start());
  Blocker blocker;
  blocker.PostTo(&processor);
  Post(
      &processor, [&] { processed++; }, &destroyed);
  // Only the event queued before this call is expected to run; everything posted afterwards is
  // released without being processed.
  EXPECT_TRUE(processor.Shutdown(false));  // returns at once: the loop is blocked
  Post(
      &processor, [&] { processed += 100; }, &destroyed);
  // A second holder keeps its event alive past the cleanup.
  AsyncEvent* held = new FuncEvent([&] { processed += 1000; }, &destroyed);
  held->Ref();
  held->Ref();
  processor.PostEvent(held);
  blocker.m_Release.Open();
  processor.WaitForShutdown();
  EXPECT_EQ(processed.load(), 1);
  EXPECT_EQ(destroyed.load(), 2);
  EXPECT_EQ(held->GetRefCount(), 1u);
  held->Unref();
  EXPECT_EQ(destroyed.load(), 3);
}

// The first observer refuses, and the expected journal shows that later never gets OnStart and
// that no observer gets a shutdown notice. All three events are destroyed without running.
TEST(SoftEventProcessor, RefusedStartProcessesNothingAndSkipsShutdownNotice) {
  SoftEventProcessor processor;
  Journal journal;
  RecordingObserver refusing(&journal, "refusing", false), later(&journal, "later");
  processor.AddObserver(&refusing);
  processor.AddObserver(&later);
  std::atomic<int> processed(0), destroyed(0);
  ASSERT_TRUE(processor.Start());
  for (int i = 0; i < 3; ++i)
    Post(
        &processor, [&] { processed++; }, &destroyed);
  EXPECT_TRUE(processor.Shutdown(true));
  EXPECT_EQ(journal.Items(), (std::vector<std::string>{"refusing.start"}));
  EXPECT_EQ(processed.load(), 0);
  EXPECT_EQ(destroyed.load(), 3);
}

TEST(SoftEventProcessor, NeverStartedProcessorRefusesShutdownAndReleasesPostedEvents) {
  std::atomic<int> destroyed(0);
  {
    SoftEventProcessor processor;
    // Shutdown on a processor that never started returns false; the posted event is counted as
    // destroyed only once the processor goes out of scope.
    EXPECT_FALSE(processor.Shutdown(true));
    Post(
        &processor, [] {}, &destroyed);
    EXPECT_EQ(destroyed.load(), 0);
  }
  EXPECT_EQ(destroyed.load(), 1);
}

// A fresh event holds no reference, so Unref at zero leaves it alive; it is deleted only when a
// Ref is matched by the last Unref.
TEST(AsyncEvent, UnrefAtZeroDoesNothing) {
  std::atomic<int> destroyed(0);
  AsyncEvent* event = new FuncEvent([] {}, &destroyed);
  event->Unref();
  EXPECT_EQ(destroyed.load(), 0);
  event->Ref();
  event->Ref();
  event->Unref();
  EXPECT_EQ(destroyed.load(), 0);
  event->Unref();
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(SoftEventProcessor, ConcurrentPostersKeepEachPostersOrder) {
  ScopedProcessor processor;
  ASSERT_TRUE(processor.Start());
  // 4 posters of 5000 events each: total must reach 20000, and outOfOrder counts any event that
  // runs before the event its own poster posted just before it.
  const int kThreads = 4, kEvents = 5000;
  std::vector<int> next(kThreads, 0);  // touched on the loop thread only
  std::atomic<int> outOfOrder(0), total(0);
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEvents; ++i) {
        Post(&processor, [&, t, i] {
          if (next[t] != i) outOfOrder++;
          next[t] = i + 1;
          total++;
        });
      }
    });
  }
  for (auto& poster : posters) poster.join();
  EXPECT_TRUE(processor.Shutdown(true));
  EXPECT_EQ(total.load(), kThreads * kEvents);
  EXPECT_EQ(outOfOrder.load(), 0);
}

class FloodTimerHandler : public TimerHandler {
 public:
  explicit FloodTimerHandler(Journal* journal) : m_pJournal(journal) {}
  void OnTimerStarted(Timer*) override { m_pJournal->Add("started"); }
  // The timer is Dynamic and one-shot, so the handler deletes it here when it fires.
  void OnTimeoutElapsed(Timer* timer) override {
    m_pJournal->Add("T");
    delete timer;
  }

 private:
  Journal* m_pJournal;
};

// While events keep the queue from running empty, a due timer still fires
// within the next eleven events.
TEST(SoftEventProcessor, DueTimerFiresWithinElevenEventsOfAFlood) {
  ScopedProcessor processor;
  FakeClock clock;
  clock.Install(processor.GetTimerQueue());
  Journal journal;
  FloodTimerHandler handler(&journal);
  ASSERT_TRUE(processor.Start());
  // Start posts a start event; waiting for "started" ensures the loop has queued the timer before
  // the clock moves.
  Timer* timer = new Timer(&handler, 60000, Timer::OneShot, Timer::Dynamic);
  ASSERT_TRUE(timer->Start(&processor));
  ASSERT_TRUE(journal.WaitFor("started"));

  Blocker blocker;
  blocker.PostTo(&processor);
  // The clock moves while the loop is blocked, so the timer is already due when the flood begins.
  clock.AdvanceMs(60000);  // due from now on
  const int kFlood = 40;
  for (int i = 1; i <= kFlood; ++i) Post(&processor, [&journal, i] { journal.Add(std::to_string(i)); });
  blocker.m_Release.Open();
  // 42 entries: "started", "T" and the 40 numbered events.
  ASSERT_TRUE(journal.WaitForSize(2 + kFlood));
  EXPECT_TRUE(processor.Shutdown(true));

  std::vector<std::string> items = journal.Items();
  int eventsBeforeTimer = -1;
  // Starting at 1 skips "started"; if "T" is at index 5, then 4 numbered events ran before it,
  // plus the Blocker event makes 5, which is within 11.
  for (size_t i = 1; i < items.size(); ++i) {
    if (items[i] == "T") {
      eventsBeforeTimer = static_cast<int>(i) - 1;
      break;
    }
  }
  // The blocking event counts as the first of the flood.
  ASSERT_GE(eventsBeforeTimer, 0);
  EXPECT_LE(eventsBeforeTimer + 1, 11);
}

// A processor that refuses every post, as a processor that is going away may.
class RefusingProcessor : public ManualProcessor {
 public:
  bool PostEvent(AsyncEvent*) override { return false; }
};

struct ArgsEvent : public FuncEvent {
  // The unique_ptr argument is move-only; its value is captured by copy in the lambda, so the
  // event does not keep the pointer.
  ArgsEvent(std::string* out, std::string text, std::unique_ptr<int> number, std::atomic<int>* destroyed)
      : FuncEvent([out, text, n = *number] { *out = text + std::to_string(n); }, destroyed) {}
};

TEST(Post, BuildsTheEventFromItsArgumentsAndHandsOverOneReference) {
  std::atomic<int> destroyed(0);
  std::string out;
  ManualProcessor processor;
  // Destroyed reaching 1 right after RunPending shows that Post handed over exactly one reference,
  // which processing released.
  EXPECT_TRUE(Trelka::Post<ArgsEvent>(&processor, &out, "seven-", std::unique_ptr<int>(new int(7)), &destroyed));
  processor.RunPending();
  EXPECT_EQ(out, "seven-7");
  EXPECT_EQ(destroyed.load(), 1);

  RefusingProcessor refusing;
  EXPECT_FALSE(Trelka::Post<ArgsEvent>(&refusing, &out, "x", std::unique_ptr<int>(new int(0)), &destroyed));
  // With no processor no event is made, so destroyed rises only by the one event that refusing
  // turned down.
  EXPECT_FALSE(Trelka::Post<ArgsEvent>(nullptr, &out, "x", std::unique_ptr<int>(new int(0)), &destroyed));
  // The refused event is released; without a processor none is made.
  EXPECT_EQ(destroyed.load(), 2);
  EXPECT_EQ(out, "seven-7");
}

TEST(SoftEventProcessor, IsCurrentThreadOnlyOnTheLoopThreadWhileItRuns) {
  SoftEventProcessor processor;
  // False before Start and after Shutdown; true only in an event running on the loop thread.
  EXPECT_FALSE(processor.IsCurrentThread());
  ASSERT_TRUE(processor.Start());
  std::atomic<int> onLoop(-1);
  Gate done;
  Post(&processor, [&] {
    onLoop = processor.IsCurrentThread() ? 1 : 0;
    done.Open();
  });
  ASSERT_TRUE(done.Wait());
  EXPECT_EQ(onLoop.load(), 1);
  EXPECT_FALSE(processor.IsCurrentThread());
  EXPECT_TRUE(processor.Shutdown(true));
  EXPECT_FALSE(processor.IsCurrentThread());
}

TEST(SoftEventProcessorDeathTest, LoopOnlyCallFromAnotherThreadAborts) {
  // The threadsafe style is used because the processor's loop thread is already running when the
  // death test forks.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScopedProcessor processor;
  ASSERT_TRUE(processor.Start());
  EXPECT_DEATH(CheckRunOn(&processor, "caller.cpp", 12), "caller.cpp:12: called off the thread of its event processor");
  // On the loop thread the check passes.
  Gate done;
  Post(&processor, [&] {
    CheckRunOn(&processor, __FILE__, __LINE__);
    done.Open();
  });
  EXPECT_TRUE(done.Wait());
}

TEST(GlobalInit, InitAndCleanupSteps) {
  // Nested with the test environment's own initialisation.
  EXPECT_TRUE(GlobalInit());
  // SSL init and cleanup run as a pair between GlobalInit and GlobalDeinit.
  InitSsl();
  CleanupSsl();
  EXPECT_TRUE(GlobalDeinit());
}

}  // namespace
