// The client loop: posted events, wake-ups, idleness, and the release of loop objects before the
// base goes.
#include "AzureTestSupport.h"

#include "azure/OxaAzureClient.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <event2/dns.h>
#include <event2/event.h>

#include <errno.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Every epoll change libevent makes passes here: one on a descriptor that is already closed means a
// socket was closed while still registered, and its number may belong to another thread by then.
std::atomic<int> g_EpollChanges{0};
std::atomic<int> g_EpollChangesOnClosed{0};

extern "C" int epoll_ctl(int epfd, int op, int fd, struct epoll_event* event) {
  using EpollCtl = int (*)(int, int, int, struct epoll_event*);
  static const EpollCtl next = reinterpret_cast<EpollCtl>(dlsym(RTLD_NEXT, "epoll_ctl"));
  const int result = next(epfd, op, fd, event);
  g_EpollChanges++;
  if (result != 0 && errno == EBADF) g_EpollChangesOnClosed++;
  return result;
}

namespace {

using VESK::Event;
using VESK::LoopResource;
using VESK::LoopTimer;
using VESK::TlsSettings;
using VESK::WebSocketClient;

// Counts and orders what ran, and wakes the test thread.
struct Journal {
  std::mutex m_Mutex;
  std::condition_variable m_Cond;
  std::vector<int> m_Order;
  bool m_OnLoopThread = true;

  void Add(int value, bool onLoop) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Order.push_back(value);
    m_OnLoopThread = m_OnLoopThread && onLoop;
    m_Cond.notify_all();
  }
  bool WaitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(m_Mutex);
    return m_Cond.wait_for(lock, timeout, [&]() { return m_Order.size() >= count; });
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Order.size();
  }
};

class RecordEvent : public Event {
 public:
  RecordEvent(WebSocketClient* client, Journal* journal, int value)
      : m_pClient(client), m_pJournal(journal), m_Value(value) {}
  void Process() override { m_pJournal->Add(m_Value, m_pClient->IsCurrentThread()); }

 private:
  WebSocketClient* m_pClient;
  Journal* m_pJournal;
  int m_Value;
};

// Runs a function on the loop.
class CallEvent : public Event {
 public:
  explicit CallEvent(std::function<void()> function) : m_Function(std::move(function)) {}
  void Process() override { m_Function(); }

 private:
  std::function<void()> m_Function;
};

void RunOnLoop(WebSocketClient& client, std::function<void()> f) {
  ASSERT_TRUE(OxaAzureTest::RunOnLoop(client, std::move(f)));
}

class Observer : public WebSocketClient::Observer {
 public:
  bool OnStart(WebSocketClient* client) override {
    m_StartedOnLoop = client->IsCurrentThread();
    m_Starts++;
    return true;
  }
  void OnShutdown(WebSocketClient* client) override {
    m_ShutdownOnLoop = client->IsCurrentThread();
    m_Shutdowns++;
  }
  std::atomic<int> m_Starts{0};
  std::atomic<int> m_Shutdowns{0};
  std::atomic<bool> m_StartedOnLoop{false};
  std::atomic<bool> m_ShutdownOnLoop{false};
};

// Holds a timer on the loop until the loop tells it to let go.
class TimerHolder : public LoopResource {
 public:
  explicit TimerHolder(WebSocketClient* client) : m_pClient(client) {}
  void Arm(int64_t ms) {
    m_pClient->AddLoopResource(this);
    m_Timer.Start(m_pClient, ms, [this]() { m_Fired = true; });
  }
  void ReleaseLoopResources() override {
    m_ReleasedOnLoop = m_pClient->IsCurrentThread();
    m_Timer.Reset();
    m_pClient->RemoveLoopResource(this);
  }
  WebSocketClient* m_pClient;
  LoopTimer m_Timer;
  std::atomic<bool> m_Fired{false};
  std::atomic<bool> m_ReleasedOnLoop{false};
};

// Two threads post perThread events each to the loop, in bursts whose sizes burst() picks, each
// thread waiting (spinning) for the last event of its burst before the next; the first thread's
// events carry 0.., the second's 100000... Returns false when an event waited over 10 s.
bool PostFromTwoThreads(WebSocketClient& client, Journal& journal, int perThread, int (*burst)(unsigned& seed)) {
  std::atomic<bool> late{false};
  auto poster = [&](int base) {
    unsigned seed = static_cast<unsigned>(base) + 7;
    for (int i = 0; i < perThread && !late;) {
      const int size = std::min(burst(seed), perThread - i);
      auto done = std::make_shared<std::atomic<bool>>(false);
      for (int k = 0; k < size; k++, i++) {
        const bool last = k == size - 1;
        EXPECT_TRUE(client.Post<CallEvent>([&journal, &client, done, base, i, last]() {
          journal.Add(base + i, client.IsCurrentThread());
          if (last) done->store(true);
        }));
      }
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      for (int spins = 0; !done->load(); spins++) {
        if (spins % 1000 == 999) std::this_thread::yield();
        if (std::chrono::steady_clock::now() > deadline) {
          late = true;
          break;
        }
      }
    }
  };
  std::thread first(poster, 0);
  std::thread second(poster, 100000);
  first.join();
  second.join();
  return !late;
}

// Every event of PostFromTwoThreads ran on the loop, each thread's in the order it posted them.
void ExpectAllRanOnTheLoopInOrder(Journal& journal, int perThread) {
  EXPECT_EQ(journal.Count(), 2u * perThread);
  EXPECT_TRUE(journal.m_OnLoopThread);
  int lastFirst = -1, lastSecond = 99999;
  for (int value : journal.m_Order) {
    int& last = value < 100000 ? lastFirst : lastSecond;
    EXPECT_EQ(value, last + 1);
    last = value;
  }
}

class ClientLoopTest : public OxaAzureTest::LoggingTest {};

TEST_F(ClientLoopTest, PostsFromTwoThreadsRunPromptlyWhileOnlyALongTimerIsPending) {
  WebSocketClient client("WSL", TlsSettings(), false);
  Observer observer;
  client.SetObserver(&observer);
  ASSERT_TRUE(client.Create());
  ASSERT_TRUE(client.Start());
  TimerHolder holder(&client);
  RunOnLoop(client, [&]() { holder.Arm(60000); });

  // Each thread waits for its event before posting the next, spinning so that it posts again the
  // moment the loop has run it, while the loop is on its way back to the dispatcher: a wake-up
  // lost there leaves the event waiting for the 60 s timer. The way is short, hence the many
  // rounds.
  Journal journal;
  const int kPerThread = 20000;
  const bool inTime = PostFromTwoThreads(client, journal, kPerThread, [](unsigned&) { return 1; });
  EXPECT_TRUE(inTime) << "an event waited for an unrelated timer";
  ExpectAllRanOnTheLoopInOrder(journal, kPerThread);
  EXPECT_FALSE(holder.m_Fired);
  EXPECT_TRUE(client.Shutdown(true));
  EXPECT_TRUE(holder.m_ReleasedOnLoop);
  EXPECT_EQ(observer.m_Starts, 1);
  EXPECT_EQ(observer.m_Shutdowns, 1);
  EXPECT_TRUE(observer.m_StartedOnLoop);
  EXPECT_TRUE(observer.m_ShutdownOnLoop);
}

TEST_F(ClientLoopTest, BurstsFromTwoThreadsRacingTheDrainAllRun) {
  WebSocketClient client("WSL", TlsSettings(), false);
  ASSERT_TRUE(client.Create());
  ASSERT_TRUE(client.Start());
  TimerHolder holder(&client);
  RunOnLoop(client, [&]() { holder.Arm(60000); });

  // Bursts of 1 to 150 events, some longer than a batch, each thread waiting for the last of its
  // burst: posts land while the loop drains, at the moment it finds the queue empty, and while it
  // has yielded between two batches. Any of them lost waits for the 60 s timer.
  Journal journal;
  const int kPerThread = 30000;
  const bool inTime = PostFromTwoThreads(client, journal, kPerThread, [](unsigned& seed) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<int>(1 + (seed >> 16) % 150);
  });
  EXPECT_TRUE(inTime) << "an event waited for an unrelated timer";
  ExpectAllRanOnTheLoopInOrder(journal, kPerThread);
  EXPECT_FALSE(holder.m_Fired);
  EXPECT_TRUE(client.Shutdown(true));
}

TEST_F(ClientLoopTest, InputIsReadSoonEvenBehindALongQueueOfPostedEvents) {
  WebSocketClient client("WSL", TlsSettings(), false);
  ASSERT_TRUE(client.Create());
  ASSERT_TRUE(client.Start());
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);

  // A service's answer arrives while 500 audio messages wait to go out: it is read after a few of
  // them, not after the queue (each send costs tens of microseconds under load).
  Journal journal;
  std::atomic<size_t> readAfter{0};
  struct Reader {
    Journal* m_pJournal;
    std::atomic<size_t>* m_pReadAfter;
  } reader{&journal, &readAfter};
  event* input = nullptr;
  RunOnLoop(client, [&]() {
    input = event_new(
        client.GetEventBase(), pair[0], EV_READ,
        [](evutil_socket_t, short, void* arg) {
          Reader* r = static_cast<Reader*>(arg);
          r->m_pReadAfter->store(r->m_pJournal->Count() + 1);
        },
        &reader);
    event_add(input, nullptr);
  });
  // The loop holds in the first event until every other is queued.
  std::mutex gate;
  std::unique_lock<std::mutex> closed(gate);
  ASSERT_TRUE(client.Post<CallEvent>([&]() { std::lock_guard<std::mutex> wait(gate); }));
  ASSERT_TRUE(client.Post<CallEvent>([&]() { ASSERT_EQ(write(pair[1], "x", 1), 1); }));
  const int kQueued = 500;
  for (int i = 0; i < kQueued; i++) ASSERT_TRUE(client.Post<RecordEvent>(&client, &journal, i));
  closed.unlock();
  ASSERT_TRUE(journal.WaitFor(kQueued));
  EXPECT_GT(readAfter.load(), 0u) << "never read";
  EXPECT_LE(readAfter.load(), 16u) << "the input waited behind the posted events";
  RunOnLoop(client, [&]() { event_free(input); });
  EXPECT_TRUE(client.Shutdown(true));
  close(pair[0]);
  close(pair[1]);
}

TEST_F(ClientLoopTest, EventsPostedBeforeTheStartRunAfterOnStartInOrder) {
  WebSocketClient client("WSL", TlsSettings(), false);
  Journal journal;
  EXPECT_FALSE(client.Post<RecordEvent>(&client, &journal, 0)) << "no loop exists yet";
  ASSERT_TRUE(client.Create());
  for (int i = 1; i <= 5; i++) EXPECT_TRUE(client.Post<RecordEvent>(&client, &journal, i));
  ASSERT_TRUE(client.Start());
  ASSERT_TRUE(journal.WaitFor(5));
  EXPECT_EQ(journal.m_Order, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST_F(ClientLoopTest, EventsBehindTheShutdownAreDeletedUnprocessed) {
  std::atomic<int> deleted{0};
  struct CountingEvent : Event {
    explicit CountingEvent(std::atomic<int>* deleted) : m_pDeleted(deleted) {}
    ~CountingEvent() override { (*m_pDeleted)++; }
    void Process() override { ADD_FAILURE() << "processed after the shutdown"; }
    std::atomic<int>* m_pDeleted;
  };
  {
    WebSocketClient client("WSL", TlsSettings(), false);
    ASSERT_TRUE(client.Create());
    ASSERT_TRUE(client.Start());
    // Keep the loop busy so that the shutdown and the events behind it queue up together.
    std::mutex gate;
    gate.lock();
    client.Post<CallEvent>([&]() { std::lock_guard<std::mutex> wait(gate); });
    client.Shutdown(false);
    EXPECT_TRUE(client.Post<CountingEvent>(&deleted));
    gate.unlock();
    client.WaitForShutdown();
    EXPECT_FALSE(client.Post<CountingEvent>(&deleted)) << "the loop has ended";
  }
  EXPECT_EQ(deleted, 2);
}

// CPU time of the loop thread, read on that thread.
double LoopCpuMs(WebSocketClient& client) {
  double ms = 0;
  RunOnLoop(client, [&]() {
    struct timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    ms = now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
  });
  return ms;
}

TEST_F(ClientLoopTest, AnIdleLoopUsesNoCpu) {
  WebSocketClient client("WSL", TlsSettings(), false);
  ASSERT_TRUE(client.Create());
  ASSERT_TRUE(client.Start());
  const double before = LoopCpuMs(client);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double after = LoopCpuMs(client);
  // A loop that spins while idle burns most of the period even on a loaded machine.
  EXPECT_LT(after - before, 50.0);
}

TEST_F(ClientLoopTest, TimersFireOnTheLoopAndCanBeRestarted) {
  WebSocketClient client("WSL", TlsSettings(), false);
  ASSERT_TRUE(client.Create());
  ASSERT_TRUE(client.Start());
  Journal journal;
  LoopTimer timer;
  int fired = 0;
  RunOnLoop(client, [&]() {
    timer.Start(&client, 10, [&]() {
      journal.Add(++fired, client.IsCurrentThread());
      if (fired < 3) timer.Start(&client, 1, [&]() { journal.Add(++fired, client.IsCurrentThread()); });
    });
  });
  ASSERT_TRUE(journal.WaitFor(2));
  RunOnLoop(client, [&]() { timer.Reset(); });
  EXPECT_TRUE(journal.m_OnLoopThread);
  client.Shutdown(true);
}

TEST_F(ClientLoopTest, ACreatedClientThatNeverStartedIsTornDownByItsOwner) {
  WebSocketClient client("WSL", TlsSettings(), false);
  ASSERT_TRUE(client.Create());
  Journal journal;
  EXPECT_TRUE(client.Post<RecordEvent>(&client, &journal, 1));
  EXPECT_FALSE(client.Shutdown(true));
  EXPECT_EQ(journal.Count(), 0u);
  EXPECT_FALSE(client.Post<RecordEvent>(&client, &journal, 2));
}

TEST_F(ClientLoopTest, TeardownTakesEverySocketOffTheLoopBeforeClosingIt) {
  const int changes = g_EpollChanges.load();
  const int onClosed = g_EpollChangesOnClosed.load();
  {
    WebSocketClient client("WSL", TlsSettings(), false);
    ASSERT_TRUE(client.Create());
    ASSERT_TRUE(client.Start());
    // A lookup still out when the loop ends: its name server socket is registered.
    RunOnLoop(client, [&]() {
      evdns_base_resolve_ipv4(
          client.GetDnsBase(), "teardown.invalid", 0, [](int, char, int, int, void*, void*) {}, nullptr);
    });
    client.Shutdown(true);
  }
  {
    WebSocketClient client("WSL", TlsSettings(), false);
    ASSERT_TRUE(client.Create());
    EXPECT_FALSE(client.Shutdown(true));
  }
  EXPECT_GT(g_EpollChanges.load(), changes) << "the loop's epoll changes did not pass through the test";
  EXPECT_EQ(g_EpollChangesOnClosed.load(), onClosed);
}

TEST_F(ClientLoopTest, AMissingCaFileFailsTheCreation) {
  TlsSettings tls;
  tls.m_CaFile = "/nonexistent/ca.pem";
  WebSocketClient client("WSL", tls, false);
  EXPECT_FALSE(client.Create());
  EXPECT_TRUE(Log().Contains("Failed to Load SSL Roots File /nonexistent/ca.pem"));
  EXPECT_FALSE(client.Start());
}

}  // namespace
