// The loop's shared name lookups against a name server on loopback: one query for many waiters,
// answers kept for their lifetime on a fake clock, failures asked again, waiters cancelled at any
// point, and a shutdown with a query in flight.
#include "AzureTestSupport.h"

#include "azure/OxaAzureClient.h"
#include "azure/OxaAzureResolver.h"

#include <gtest/gtest.h>

#include <event2/dns.h>
#include <event2/dns_struct.h>
#include <event2/event.h>
#include <event2/util.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using VESK::HostLookup;
using VESK::HostResolver;
using VESK::TlsSettings;
using VESK::WebSocketClient;

const char* const kAddress = "127.0.0.7";
const uint16_t kPort = 443;

// A name server on the loop: answers each name as told, counts the questions it got by name and
// type, and can hold its answers back until released. Loop thread only.
class TestNameServer {
 public:
  enum Reply { ReplyAddress, ReplyNoName, ReplyNoAddress, ReplyHold };

  bool Start(event_base* base) {
    const evutil_socket_t fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        evutil_make_socket_nonblocking(fd) != 0) {
      if (fd >= 0) close(fd);
      return false;
    }
    m_Port = ntohs(address.sin_port);
    m_pPort = evdns_add_server_port_with_base(base, fd, 0, &TestNameServer::OnRequest, this);
    return m_pPort != nullptr;
  }

  // Held questions are dropped unanswered. libevent closes the server's socket before it takes its
  // event off the loop; nothing on this test's loop opens a descriptor in between.
  void Stop() {
    for (evdns_server_request* request : m_Held) evdns_server_request_drop(request);
    m_Held.clear();
    if (m_pPort) evdns_close_server_port(m_pPort);
    m_pPort = nullptr;
  }

  void Set(const std::string& name, Reply reply) { m_Replies[name] = reply; }

  // Answers what was held as the names are set now.
  void Release() {
    std::vector<evdns_server_request*> held;
    held.swap(m_Held);
    for (evdns_server_request* request : held) Answer(request);
  }

  int Questions(const std::string& name, int type) const {
    auto it = m_Questions.find(name + "/" + std::to_string(type));
    return it == m_Questions.end() ? 0 : it->second;
  }
  int AllQuestions() const {
    int count = 0;
    for (const auto& entry : m_Questions) count += entry.second;
    return count;
  }
  uint16_t GetPort() const { return m_Port; }

 private:
  // evdns mixes the case of the names it asks for.
  static std::string Lower(const char* name) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower;
  }

  Reply ReplyFor(evdns_server_request* request) const {
    if (request->nquestions < 1) return ReplyNoName;
    auto it = m_Replies.find(Lower(request->questions[0]->name));
    return it == m_Replies.end() ? ReplyNoName : it->second;
  }

  static void OnRequest(evdns_server_request* request, void* arg) {
    TestNameServer* server = static_cast<TestNameServer*>(arg);
    for (int i = 0; i < request->nquestions; i++)
      server->m_Questions[Lower(request->questions[i]->name) + "/" + std::to_string(request->questions[i]->type)]++;
    if (server->ReplyFor(request) == ReplyHold)
      server->m_Held.push_back(request);
    else
      server->Answer(request);
  }

  void Answer(evdns_server_request* request) {
    const Reply reply = ReplyFor(request);
    if (reply == ReplyNoName) {
      evdns_server_request_respond(request, DNS_ERR_NOTEXIST);
      return;
    }
    if (reply != ReplyNoAddress) {
      in_addr address;
      inet_pton(AF_INET, kAddress, &address);
      for (int i = 0; i < request->nquestions; i++) {
        if (request->questions[i]->type == EVDNS_TYPE_A)
          evdns_server_request_add_a_reply(request, request->questions[i]->name, 1, &address, 60);
      }
    }
    evdns_server_request_respond(request, 0);
  }

  evdns_server_port* m_pPort = nullptr;
  uint16_t m_Port = 0;
  std::map<std::string, Reply> m_Replies;
  std::map<std::string, int> m_Questions;
  std::vector<evdns_server_request*> m_Held;
};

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
      evdns_base* dns = m_Client.GetDnsBase();
      ready = m_Server.Start(m_Client.GetEventBase());
      const std::string server = "127.0.0.1:" + std::to_string(m_Server.GetPort());
      evdns_base_clear_nameservers_and_suspend(dns);
      evdns_base_search_clear(dns);
      ready = ready && evdns_base_nameserver_ip_add(dns, server.c_str()) == 0 && evdns_base_resume(dns) == 0;
      m_pResolver.reset(new HostResolver(&m_Client, dns, [this]() { return m_NowMs; }));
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
    Run([&]() {
      EXPECT_EQ(m_Server.Questions(host, EVDNS_TYPE_A), 1);
      EXPECT_EQ(m_Server.Questions(host, EVDNS_TYPE_AAAA), c.aaaaQuestions);
      m_Server.Set(host, TestNameServer::ReplyAddress);
      m_Server.Release();
    });
    heard += c.waiters;
    ASSERT_TRUE(m_Hearing.WaitFor(heard));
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
    Run([&]() { m_Server.Set(host, TestNameServer::ReplyAddress); });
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
    Run([&]() { m_Server.Set(host, TestNameServer::ReplyAddress); });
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
      m_Server.Set(host, TestNameServer::ReplyAddress);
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
    m_Server.Set(witness, TestNameServer::ReplyAddress);
  });
  std::unique_ptr<HostLookup> gone(new HostLookup());
  EXPECT_FALSE(Resolve(host, AF_INET, *gone, 0));
  Run([&]() { gone.reset(); });
  Run([&]() {
    m_Server.Set(host, TestNameServer::ReplyAddress);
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
