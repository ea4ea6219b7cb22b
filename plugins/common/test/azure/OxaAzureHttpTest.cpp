// Direct HTTP requests of a client loop connect through the loop's shared name lookups: many new
// connections to one host make one DNS query, a name that does not resolve ends the request, and
// a request abandoned while its lookup waits hears nothing more.
#include "AzureTestServer.h"
#include "AzureTestSupport.h"

#include "azure/OxaAzureClient.h"
#include "azure/OxaAzureHttp.h"

#include <gtest/gtest.h>

#include <event2/dns.h>
#include <event2/util.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using OxaAzureTest::RunOnLoop;
using OxaAzureTest::TestCertificates;
using OxaAzureTest::TestNameServer;
using OxaAzureTest::TokenServer;
using VESK::HttpRequest;
using VESK::HttpTransaction;
using VESK::TlsSettings;
using VESK::WebSocketClient;

const char* const kServiceHost = "api.service.test";

// What one transaction's handler heard, for the test thread.
struct Heard {
  int m_Calls = 0;
  HttpTransaction::Result m_Result = HttpTransaction::RESULT_OK;
  int m_Status = 0;
  std::string m_Body;
};

class Recorder : public HttpTransaction::Handler {
 public:
  void OnHttpResponseHead(int status, const std::string&, const VESK::HttpHeaderList&) override {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Heard.m_Status = status;
  }
  void OnHttpBody(const char* data, size_t size) override {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Heard.m_Body.append(data, size);
  }
  void OnHttpComplete(HttpTransaction::Result result) override {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Heard.m_Calls++;
    m_Heard.m_Result = result;
    m_Cond.notify_all();
  }

  bool Wait() {
    std::unique_lock<std::mutex> lock(m_Mutex);
    return m_Cond.wait_for(lock, std::chrono::seconds(10), [&]() { return m_Heard.m_Calls > 0; });
  }
  Heard Get() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Heard;
  }

 private:
  std::mutex m_Mutex;
  std::condition_variable m_Cond;
  Heard m_Heard;
};

TestCertificates* g_pCerts = nullptr;

// A client loop whose DNS base asks only the test's name server, which knows the service host.
class HttpLookupTest : public OxaAzureTest::LoggingTest {
 protected:
  static void SetUpTestSuite() {
    LoggingTest::SetUpTestSuite();
    // The service's certificate names the host the requests are sent to.
    if (!g_pCerts) g_pCerts = new TestCertificates(kServiceHost);
  }

  void SetUp() override {
    LoggingTest::SetUp();
    ASSERT_TRUE(g_pCerts->IsReady());
    TlsSettings tls;
    tls.m_CaFile = g_pCerts->CaFile();
    m_pClient.reset(new WebSocketClient("HTTP", tls, false));
    ASSERT_TRUE(m_pClient->Create());
    ASSERT_TRUE(m_pClient->Start());
    bool ready = false;
    Run([&]() {
      ready = OxaAzureTest::ServeNames(*m_pClient, m_Names);
      m_Names.Set(kServiceHost, TestNameServer::ReplyAddress, "127.0.0.1");
      m_Names.Set("held.test", TestNameServer::ReplyHold);
    });
    ASSERT_TRUE(ready);
  }

  void TearDown() override {
    Run([&]() {
      m_Transactions.clear();
      m_Names.Stop();
    });
    m_pClient->Shutdown(true);
    m_pClient.reset();
  }

  void Run(std::function<void()> f) { ASSERT_TRUE(RunOnLoop(*m_pClient, std::move(f))); }

  static HttpRequest MakeRequest(const std::string& uri, const std::string& hostHeader) {
    HttpRequest request;
    request.m_Uri = uri;
    request.m_Headers = {{"Host", hostHeader}, {"Connection", "close"}};
    request.m_ConnectTimeoutSec = 5;
    request.m_Retries = 0;
    return request;
  }

  // Starts one new transaction per handler on the loop, in one pass; the results of Start.
  std::vector<bool> StartAll(const HttpRequest& request, const std::vector<Recorder*>& recorders) {
    std::vector<bool> started;
    Run([&]() {
      for (Recorder* recorder : recorders) {
        m_Transactions.emplace_back(new HttpTransaction(m_pClient.get(), "http-test"));
        started.push_back(m_Transactions.back()->Start(request, recorder));
      }
    });
    return started;
  }

  // Handlers that outlive every transaction, whichever way a test ends.
  std::vector<Recorder*> NewRecorders(size_t count) {
    std::vector<Recorder*> recorders;
    for (size_t i = 0; i < count; i++) {
      m_Recorders.emplace_back();
      recorders.push_back(&m_Recorders.back());
    }
    return recorders;
  }

  // The name server reads its questions on the loop, after the lookup has sent them.
  bool WaitForQuestions(const std::string& name, int count) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Questions(name, EVDNS_TYPE_A) < count) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  int Questions(const std::string& name, int type) {
    int count = 0;
    Run([&]() { count = m_Names.Questions(name, type); });
    return count;
  }

  std::unique_ptr<WebSocketClient> m_pClient;
  TestNameServer m_Names;
  std::vector<std::unique_ptr<HttpTransaction>> m_Transactions;  // loop thread
  std::list<Recorder> m_Recorders;
};

TEST_F(HttpLookupTest, NewConnectionsToOneHostShareOneQuery) {
  struct Case {
    const char* name;
    bool https;
    const char* serverAddress;
    const char* urlHost;
    int queries;  // of the A record
  };
  const Case cases[] = {
      {"plain", false, "127.0.0.1", kServiceHost, 1},
      {"https", true, "127.0.0.1", kServiceHost, 1},
      // A literal needs no query; libevent's client takes IPv6 without brackets.
      {"ipv6-literal", false, "::1", "[::1]", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service each time: no answer of the previous case is kept for its name and port.
    TokenServer server(c.https ? g_pCerts->ServerCert() : "", c.https ? g_pCerts->ServerKey() : "", c.serverAddress);
    ASSERT_TRUE(server.Start());
    const std::string hostPort = std::string(c.urlHost) + ":" + std::to_string(server.Port());
    const HttpRequest request = MakeRequest(server.Url(c.urlHost), hostPort);
    const int before = Questions(kServiceHost, EVDNS_TYPE_A);
    // Two rounds: four at once wait for one query, then four more take its kept answer.
    for (int round = 0; round < 2; round++) {
      std::vector<Recorder*> recorders = NewRecorders(4);
      for (bool started : StartAll(request, recorders)) EXPECT_TRUE(started);
      for (Recorder* recorder : recorders) {
        ASSERT_TRUE(recorder->Wait());
        const Heard heard = recorder->Get();
        EXPECT_EQ(heard.m_Calls, 1);
        EXPECT_EQ(heard.m_Result, HttpTransaction::RESULT_OK);
        EXPECT_EQ(heard.m_Status, 200);
        EXPECT_EQ(heard.m_Body.rfind("token-", 0), 0u) << heard.m_Body;
      }
    }
    EXPECT_EQ(Questions(kServiceHost, EVDNS_TYPE_A) - before, c.queries);
    ASSERT_EQ(server.RequestCount(), 8u);
    // The Host header is the caller's, not the address connected to.
    for (const auto& recorded : server.Requests()) {
      ASSERT_NE(recorded.Find("Host"), nullptr);
      EXPECT_EQ(*recorded.Find("Host"), hostPort);
    }
    Run([&]() { m_Transactions.clear(); });
  }
}

TEST_F(HttpLookupTest, ANameThatDoesNotResolveEndsTheRequestAsAConnectionError) {
  const HttpRequest request = MakeRequest("http://unknown.test:8080/hook", "unknown.test:8080");
  std::vector<Recorder*> recorders = NewRecorders(2);
  for (bool started : StartAll(request, recorders)) EXPECT_TRUE(started);
  for (Recorder* recorder : recorders) {
    ASSERT_TRUE(recorder->Wait());
    const Heard heard = recorder->Get();
    EXPECT_EQ(heard.m_Result, HttpTransaction::RESULT_CONNECT_ERROR);
    EXPECT_EQ(heard.m_Status, 0);
  }
  // Not sent as a name to libevent's client, which would ask again.
  EXPECT_EQ(Questions("unknown.test", EVDNS_TYPE_A), 1);
  EXPECT_EQ(Log().Count(std::string("Failed to resolve unknown.test: ") + evutil_gai_strerror(EVUTIL_EAI_NONAME)), 2u);
}

TEST_F(HttpLookupTest, TheServiceCertificateIsCheckedAgainstTheNameNotTheAddress) {
  // Both names lead to the same address, which the certificate names too; only one name is in it.
  Run([&]() { m_Names.Set("other.test", TestNameServer::ReplyAddress, "127.0.0.1"); });
  TokenServer server(g_pCerts->ServerCert(), g_pCerts->ServerKey(), "127.0.0.1");
  ASSERT_TRUE(server.Start());
  struct Case {
    const char* host;
    HttpTransaction::Result result;
  };
  const Case cases[] = {{kServiceHost, HttpTransaction::RESULT_OK}, {"other.test", HttpTransaction::RESULT_TLS_ERROR}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    std::vector<Recorder*> recorders = NewRecorders(1);
    for (bool started : StartAll(MakeRequest(server.Url(c.host), c.host), recorders)) EXPECT_TRUE(started);
    ASSERT_TRUE(recorders[0]->Wait());
    EXPECT_EQ(recorders[0]->Get().m_Result, c.result);
  }
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST_F(HttpLookupTest, ARequestAbandonedWhileItsLookupWaitsHearsNothing) {
  TokenServer server("", "", "127.0.0.1");
  ASSERT_TRUE(server.Start());
  const HttpRequest held = MakeRequest("http://held.test:" + std::to_string(server.Port()) + "/hook", "held.test");
  const HttpRequest literal = MakeRequest(server.Url("127.0.0.1"), "127.0.0.1");
  enum Way { Destroyed, Cancelled, StartedAgain };
  const Way ways[] = {Destroyed, Cancelled, StartedAgain};
  std::vector<Recorder*> abandoned = NewRecorders(3);
  Recorder& again = *NewRecorders(1)[0];
  Run([&]() {
    for (Way way : ways) {
      std::unique_ptr<HttpTransaction> transaction(new HttpTransaction(m_pClient.get(), "held"));
      EXPECT_TRUE(transaction->Start(held, abandoned[way]));
      EXPECT_TRUE(transaction->IsActive());
      if (way == Cancelled) {
        transaction->Cancel();
        EXPECT_FALSE(transaction->IsActive());
      } else if (way == StartedAgain) {
        EXPECT_TRUE(transaction->Start(literal, &again));
      }
      if (way != Destroyed) m_Transactions.push_back(std::move(transaction));
    }
  });
  ASSERT_TRUE(WaitForQuestions("held.test", 1));
  // The answer comes after all three let go of it.
  Run([&]() {
    m_Names.Set("held.test", TestNameServer::ReplyAddress, "127.0.0.1");
    m_Names.Release();
  });
  ASSERT_TRUE(again.Wait());
  EXPECT_EQ(again.Get().m_Result, HttpTransaction::RESULT_OK);
  // The answer reached the loop (the next lookup takes it from what is kept) and went nowhere.
  std::vector<Recorder*> followers = NewRecorders(1);
  for (bool started : StartAll(held, followers)) EXPECT_TRUE(started);
  ASSERT_TRUE(followers[0]->Wait());
  EXPECT_EQ(followers[0]->Get().m_Result, HttpTransaction::RESULT_OK);
  EXPECT_EQ(Questions("held.test", EVDNS_TYPE_A), 1);
  for (Recorder* recorder : abandoned) EXPECT_EQ(recorder->Get().m_Calls, 0);
  EXPECT_EQ(server.RequestCount(), 2u);
}

}  // namespace
