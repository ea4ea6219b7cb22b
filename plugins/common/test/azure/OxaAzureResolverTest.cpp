// The loop's shared name lookups against a name server on loopback: one query for many waiters,
// answers kept for their lifetime on a fake clock, failures asked again, waiters cancelled at any
// point, and a shutdown with a query in flight.
#include "AzureTestServer.h"
#include "AzureTestSupport.h"

#include "azure/OxaAzureClient.h"
#include "azure/OxaAzureResolver.h"

#include <gtest/gtest.h>

#include <event2/dns.h>
#include <event2/event.h>
#include <event2/util.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using OxaAzureTest::TestNameServer;
using VESK::HostLookup;
using VESK::HostResolver;
using VESK::TlsSettings;
using VESK::WebSocketClient;

const char* const kAddress = "127.0.0.7";
const uint16_t kPort = 443;

// What the waiters heard, by waiter, for the test thread.
class Hearing {
 public:
  struct Heard {
    int m_Calls = 0;
    int m_Error = -1;
    std::string m_Address;  // "address:port" of the first answer
  };

  HostLookup::Callback For(int waiter) {
    return [this, waiter](int error, const evutil_addrinfo* addresses) { Add(waiter, error, addresses); };
  }

  void Add(int waiter, int error, const evutil_addrinfo* addresses) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    Heard& heard = m_Heard[waiter];
    heard.m_Calls++;
    heard.m_Error = error;
    if (addresses) heard.m_Address = Format(addresses->ai_addr);
    m_Total++;
    m_Cond.notify_all();
  }

  bool WaitFor(int total) {
    std::unique_lock<std::mutex> lock(m_Mutex);
    return m_Cond.wait_for(lock, std::chrono::seconds(10), [&]() { return m_Total >= total; });
  }

  Heard Of(int waiter) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Heard[waiter];
  }
  int Total() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Total;
  }

  static std::string Format(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = "";
    if (address->sa_family == AF_INET) {
      const sockaddr_in* v4 = reinterpret_cast<const sockaddr_in*>(address);
      evutil_inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
      return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
    }
    const sockaddr_in6* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    evutil_inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(ntohs(v6->sin6_port));
  }

 private:
  std::mutex m_Mutex;
  std::condition_variable m_Cond;
  std::map<int, Heard> m_Heard;
  int m_Total = 0;
};

const std::string kAnswered = std::string(kAddress) + ":" + std::to_string(kPort);

// A client loop whose DNS base asks only the test's name server, and a resolver of the test's on
// it with a clock the test moves.
class ResolverTest : public OxaAzureTest::LoggingTest {
 protected:
  ResolverTest() : m_Client("DNS", TlsSettings(), false) {}

  void SetUp() override {
    OxaAzureTest::LoggingTest::SetUp();
    ASSERT_TRUE(m_Client.Create());
    ASSERT_TRUE(m_Client.Start());
    bool ready = false;
    Run([&]() {
      ready = OxaAzureTest::ServeNames(m_Client, m_Server);
      m_pResolver.reset(new HostResolver(&m_Client, m_Client.GetDnsBase(), [this]() { return m_NowMs; }));
    });
    ASSERT_TRUE(ready);
  }

  void TearDown() override {
    // A test may have shut the loop down itself (and stopped the name server on it).
    if (m_Client.IsRunning()) {
      Run([&]() {
        m_pResolver.reset();
        m_Server.Stop();
      });
    }
    m_Client.Shutdown(true);
    m_pResolver.reset();
  }

  void Run(std::function<void()> f) { ASSERT_TRUE(OxaAzureTest::RunOnLoop(m_Client, std::move(f))); }

  // Starts a lookup on the loop; true when it was answered before Resolve returned.
  bool Resolve(const std::string& host, int family, HostLookup& lookup, int waiter) {
    bool answeredAtOnce = false;
    Run([&]() {
      const int before = m_Hearing.Total();
      EXPECT_TRUE(m_pResolver->Resolve(host, kPort, family, lookup, m_Hearing.For(waiter)));
      answeredAtOnce = m_Hearing.Total() > before;
    });
    return answeredAtOnce;
  }

  int Questions(const std::string& name, int type) {
    int count = 0;
    Run([&]() { count = m_Server.Questions(name, type); });
    return count;
  }

  WebSocketClient m_Client;
  TestNameServer m_Server;
  std::unique_ptr<HostResolver> m_pResolver;
  int64_t m_NowMs = 1000;  // loop thread
  Hearing m_Hearing;
};

TEST_F(ResolverTest, ManyWaitersForOneHostShareOneQuery) {
  struct Case {
    int family;
    int waiters;
    int aaaaQuestions;
  };
  const Case cases[] = {{AF_INET, 1, 0}, {AF_INET, 40, 0}, {AF_UNSPEC, 40, 1}};
  int waiter = 0;
  int heard = 0;
  for (const Case& c : cases) {
    const std::string host = "speech" + std::to_string(waiter) + ".test";
    SCOPED_TRACE(host);
    std::vector<std::unique_ptr<HostLookup>> lookups;
    Run([&]() { m_Server.Set(host, TestNameServer::ReplyHold); });
    const int first = waiter;
    for (int i = 0; i < c.waiters; i++) {
      lookups.emplace_back(new HostLookup());
      EXPECT_FALSE(Resolve(host, c.family, *lookups.back(), waiter++));
    }
    // Every waiter asked before any answer could come.
    Run([&]() {
      m_Server.Set(host, TestNameServer::ReplyAddress, kAddress);
      m_Server.Release();
    });
    heard += c.waiters;
    ASSERT_TRUE(m_Hearing.WaitFor(heard));
    EXPECT_EQ(Questions(host, EVDNS_TYPE_A), 1);
    EXPECT_EQ(Questions(host, EVDNS_TYPE_AAAA), c.aaaaQuestions);
    for (int i = first; i < waiter; i++) {
      EXPECT_EQ(m_Hearing.Of(i).m_Calls, 1);
      EXPECT_EQ(m_Hearing.Of(i).m_Error, 0);
      EXPECT_EQ(m_Hearing.Of(i).m_Address, kAnswered);
      EXPECT_FALSE(lookups[i - first]->IsPending());
    }
    // The next connection to the host takes the kept answer.
    HostLookup next;
    EXPECT_TRUE(Resolve(host, c.family, next, waiter++));
    heard++;
    EXPECT_EQ(m_Hearing.Of(waiter - 1).m_Address, kAnswered);
    EXPECT_EQ(Questions(host, EVDNS_TYPE_A), 1);
  }
}

TEST_F(ResolverTest, AnAnswerIsKeptForItsLifetimeOnly) {
  struct Case {
    int64_t laterMs;
    bool asksAgain;
  };
  const Case cases[] = {
      {0, false}, {HostResolver::kAnswerLifetimeMs - 1, false}, {HostResolver::kAnswerLifetimeMs, true}};
  int waiter = 0;
  for (const Case& c : cases) {
    const std::string host = "kept" + std::to_string(waiter) + ".test";
    SCOPED_TRACE(host);
    Run([&]() { m_Server.Set(host, TestNameServer::ReplyAddress, kAddress); });
    HostLookup lookup;
    EXPECT_FALSE(Resolve(host, AF_INET, lookup, waiter++));
    ASSERT_TRUE(m_Hearing.WaitFor(waiter));
    Run([&]() { m_NowMs += c.laterMs; });
    const bool atOnce = Resolve(host, AF_INET, lookup, waiter++);
    EXPECT_EQ(atOnce, !c.asksAgain);
    ASSERT_TRUE(m_Hearing.WaitFor(waiter));
    EXPECT_EQ(m_Hearing.Of(waiter - 1).m_Address, kAnswered);
    EXPECT_EQ(Questions(host, EVDNS_TYPE_A), c.asksAgain ? 2 : 1);
  }
}

TEST_F(ResolverTest, FailuresReachEveryWaiterAndAreAskedAgain) {
  struct Case {
    TestNameServer::Reply reply;
    int error;
  };
  const Case cases[] = {{TestNameServer::ReplyNoName, EVUTIL_EAI_NONAME},
                        {TestNameServer::ReplyNoAddress, EVUTIL_EAI_FAIL}};
  int waiter = 0;
  for (const Case& c : cases) {
    const std::string host = "failed" + std::to_string(waiter) + ".test";
    SCOPED_TRACE(host);
    Run([&]() { m_Server.Set(host, TestNameServer::ReplyHold); });
    HostLookup first;
    HostLookup second;
    EXPECT_FALSE(Resolve(host, AF_INET, first, waiter++));
    EXPECT_FALSE(Resolve(host, AF_INET, second, waiter++));
    Run([&]() {
      m_Server.Set(host, c.reply);
      m_Server.Release();
    });
    ASSERT_TRUE(m_Hearing.WaitFor(waiter));
    for (int i = waiter - 2; i < waiter; i++) {
      EXPECT_EQ(m_Hearing.Of(i).m_Calls, 1);
      EXPECT_EQ(m_Hearing.Of(i).m_Error, c.error);
      EXPECT_EQ(m_Hearing.Of(i).m_Address, "");
    }
    // Not kept: the next lookup asks again, and its answer counts.
    Run([&]() { m_Server.Set(host, TestNameServer::ReplyAddress, kAddress); });
    EXPECT_FALSE(Resolve(host, AF_INET, first, waiter++));
    ASSERT_TRUE(m_Hearing.WaitFor(waiter));
    EXPECT_EQ(m_Hearing.Of(waiter - 1).m_Address, kAnswered);
    EXPECT_EQ(Questions(host, EVDNS_TYPE_A), 2);
  }
}

TEST_F(ResolverTest, ACancelledWaiterIsNeverCalled) {
  // Three waiters for one answer; the middle one is let go, before the answer or from inside the
  // first one's callback.
  enum How { Cancel, Destroy, CancelFromFirst, DestroyFromFirst };
  const How cases[] = {Cancel, Destroy, CancelFromFirst, DestroyFromFirst};
  int round = 0;
  for (How how : cases) {
    const std::string host = "cancel" + std::to_string(round) + ".test";
    SCOPED_TRACE(host);
    const int base = 10 * round++;
    Run([&]() { m_Server.Set(host, TestNameServer::ReplyHold); });
    std::unique_ptr<HostLookup> lookups[3];
    Run([&]() {
      for (int i = 0; i < 3; i++) {
        lookups[i].reset(new HostLookup());
        HostLookup::Callback callback = m_Hearing.For(base + i);
        if (i == 0 && (how == CancelFromFirst || how == DestroyFromFirst)) {
          callback = [&, callback, how](int error, const evutil_addrinfo* addresses) {
            if (how == CancelFromFirst)
              lookups[1]->Cancel();
            else
              lookups[1].reset();
            callback(error, addresses);
          };
        }
        EXPECT_TRUE(m_pResolver->Resolve(host, kPort, AF_INET, *lookups[i], callback));
      }
      if (how == Cancel) lookups[1]->Cancel();
      if (how == Destroy) lookups[1].reset();
      m_Server.Set(host, TestNameServer::ReplyAddress, kAddress);
      m_Server.Release();
    });
    ASSERT_TRUE(m_Hearing.WaitFor(2 * round));
    // One more pass of the loop: a call to the cancelled waiter would have come by now.
    Run([]() {});
    EXPECT_EQ(m_Hearing.Of(base).m_Calls, 1);
    EXPECT_EQ(m_Hearing.Of(base + 1).m_Calls, 0);
    EXPECT_EQ(m_Hearing.Of(base + 2).m_Calls, 1);
    EXPECT_EQ(m_Hearing.Of(base + 2).m_Address, kAnswered);
    EXPECT_EQ(m_Hearing.Total(), 2 * round);
    Run([&]() {
      for (auto& lookup : lookups) EXPECT_TRUE(!lookup || !lookup->IsPending());
    });
  }
}

TEST_F(ResolverTest, AnAnswerNobodyWaitsForAnyMoreIsStillKept) {
  const std::string host = "alone.test";
  const std::string witness = "witness.test";
  Run([&]() {
    m_Server.Set(host, TestNameServer::ReplyHold);
    m_Server.Set(witness, TestNameServer::ReplyAddress, kAddress);
  });
  std::unique_ptr<HostLookup> gone(new HostLookup());
  EXPECT_FALSE(Resolve(host, AF_INET, *gone, 0));
  Run([&]() { gone.reset(); });
  Run([&]() {
    m_Server.Set(host, TestNameServer::ReplyAddress, kAddress);
    m_Server.Release();
  });
  // The witness's answer leaves the name server after the held one, on the same socket: once it
  // is heard, the unheard answer has arrived too.
  HostLookup seen;
  EXPECT_FALSE(Resolve(witness, AF_INET, seen, 1));
  ASSERT_TRUE(m_Hearing.WaitFor(1));
  HostLookup later;
  EXPECT_TRUE(Resolve(host, AF_INET, later, 2));
  EXPECT_EQ(m_Hearing.Of(0).m_Calls, 0);
  EXPECT_EQ(m_Hearing.Of(2).m_Address, kAnswered);
  EXPECT_EQ(Questions(host, EVDNS_TYPE_A), 1);
}

TEST_F(ResolverTest, AddressesAreAnsweredAtOnceWithoutAQuery) {
  struct Case {
    const char* host;
    int family;
    const char* answer;
  };
  const Case cases[] = {{"127.0.0.1", AF_UNSPEC, "127.0.0.1:443"},
                        {"::1", AF_UNSPEC, "::1:443"},
                        {"[::1]", AF_INET6, "::1:443"},
                        {"10.1.2.3", AF_INET, "10.1.2.3:443"}};
  int waiter = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    HostLookup lookup;
    EXPECT_TRUE(Resolve(c.host, c.family, lookup, waiter++));
    EXPECT_EQ(m_Hearing.Of(waiter - 1).m_Error, 0);
    EXPECT_EQ(m_Hearing.Of(waiter - 1).m_Address, c.answer);
  }
  Run([&]() { EXPECT_EQ(m_Server.AllQuestions(), 0); });
}

TEST_F(ResolverTest, ALookupThatCannotStartIsRefusedWithoutACall) {
  HostLookup lookup;
  Run([&]() {
    EXPECT_FALSE(m_pResolver->Resolve("speech.test", 0, AF_UNSPEC, lookup, m_Hearing.For(0)));
    EXPECT_FALSE(m_pResolver->Resolve("speech.test", kPort, AF_UNIX, lookup, m_Hearing.For(0)));
    m_pResolver->Shutdown();
    EXPECT_FALSE(m_pResolver->Resolve("127.0.0.1", kPort, AF_UNSPEC, lookup, m_Hearing.For(0)));
    EXPECT_FALSE(lookup.IsPending());
  });
  EXPECT_EQ(m_Hearing.Total(), 0);
}

TEST_F(ResolverTest, TheLoopsShutdownEndsALookupInFlightWithoutCallingItsWaiter) {
  // The client's own resolver, with its query held by the name server until the end.
  const std::string host = "shutdown.test";
  HostLookup lookups[2];
  Run([&]() {
    m_Server.Set(host, TestNameServer::ReplyHold);
    for (int i = 0; i < 2; i++)
      EXPECT_TRUE(m_Client.GetResolver()->Resolve(host, kPort, AF_UNSPEC, lookups[i], m_Hearing.For(i)));
    EXPECT_TRUE(lookups[0].IsPending());
    m_Server.Stop();
  });
  m_Client.Shutdown(true);
  EXPECT_EQ(m_Hearing.Total(), 0);
  EXPECT_FALSE(lookups[0].IsPending());
  EXPECT_FALSE(lookups[1].IsPending());
}

}  // namespace
