// Access-token profiles against a loopback token service, directly and through a CONNECT proxy,
// with the service's certificate checked.
#include "AzureTestServer.h"
#include "AzureTestSupport.h"

#include "azure/OxaAzureAuthClient.h"

#include <gtest/gtest.h>

#include <event2/dns.h>
#include <event2/util.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using OxaAzureTest::RunOnLoop;
using OxaAzureTest::TestCertificates;
using OxaAzureTest::TestNameServer;
using OxaAzureTest::TestProxy;
using OxaAzureTest::TokenServer;
using VESK::AuthProfile;
using VESK::TlsSettings;
using VESK::WebSocketClient;

class Waiter : public AuthProfile::Handler {
 public:
  void OnAccessToken(bool success, const std::string& token) override {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Calls++;
    m_Success = success;
    m_Token = token;
    m_Cond.notify_all();
  }
  bool Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(m_Mutex);
    return m_Cond.wait_for(lock, timeout, [&]() { return m_Calls > 0; });
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Calls;
  }
  bool Success() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Success;
  }
  std::string Token() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Token;
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Calls = 0;
    m_Success = false;
    m_Token.clear();
  }

 private:
  std::mutex m_Mutex;
  std::condition_variable m_Cond;
  int m_Calls = 0;
  bool m_Success = false;
  std::string m_Token;
};

TestCertificates* g_pCerts = nullptr;

class AuthProfileTest : public OxaAzureTest::LoggingTest, public ::testing::WithParamInterface<bool> {
 protected:
  static void SetUpTestSuite() {
    LoggingTest::SetUpTestSuite();
    if (!g_pCerts) g_pCerts = new TestCertificates();
  }

  void SetUp() override {
    LoggingTest::SetUp();
    ASSERT_TRUE(g_pCerts->IsReady());
  }

  void TearDown() override {
    if (m_pClient) m_pClient->Shutdown(true);
    m_pProfile.reset();
    m_pClient.reset();
  }

  bool ThroughProxy() const { return GetParam(); }

  // A CA-verified server, the loop and a profile whose key file names the server.
  void Start(AuthProfile::Settings settings = AuthProfile::Settings(), const std::string& cert = "",
             const std::string& key = "", TlsSettings tls = TlsSettings(), const std::string& address = "127.0.0.1",
             const std::string& urlHost = "127.0.0.1", bool testCa = true) {
    m_pServer.reset(new TokenServer(cert.empty() ? g_pCerts->ServerCert() : cert,
                                    key.empty() ? g_pCerts->ServerKey() : key, address));
    ASSERT_TRUE(m_pServer->Start());
    if (ThroughProxy()) {
      m_pProxy.reset(new TestProxy());
      ASSERT_TRUE(m_pProxy->Start());
      settings.m_HttpProxy = m_pProxy->Url();
    }
    if (tls.m_VerifyPeer && testCa) tls.m_CaFile = g_pCerts->CaFile();
    m_pClient.reset(new WebSocketClient("WSL", tls, false));
    ASSERT_TRUE(m_pClient->Create());
    ASSERT_TRUE(m_pClient->Start());
    const std::string keyFile = m_Dir.Write(
        "key.json", "{\"auth-endpoint\": \"" + m_pServer->Url(urlHost) +
                        "\", \"auth-key\": \"k-0123456789\", \"service-endpoint\": \"https://127.0.0.1/tts\"}");
    m_pProfile.reset(new AuthProfile("key.json", VESK::SERVICE_SYNTHESIZER, m_pClient.get()));
    ASSERT_TRUE(m_pProfile->Load(keyFile, settings));
    m_Settings = settings;
  }

  // Asks for the token on the loop, as a connection does.
  bool Retrieve(Waiter* waiter) {
    bool result = false;
    EXPECT_TRUE(RunOnLoop(*m_pClient, [&]() { result = m_pProfile->RetrieveToken(waiter); }));
    return result;
  }

  AuthProfile::CompletionCause Cause() {
    AuthProfile::CompletionCause cause = AuthProfile::CAUSE_UNKNOWN;
    RunOnLoop(*m_pClient, [&]() { cause = m_pProfile->GetCompletionCause(); });
    return cause;
  }

  OxaAzureTest::TempDir m_Dir;
  AuthProfile::Settings m_Settings;
  std::unique_ptr<TokenServer> m_pServer;
  std::unique_ptr<TestProxy> m_pProxy;
  std::unique_ptr<WebSocketClient> m_pClient;
  std::unique_ptr<AuthProfile> m_pProfile;
};

TEST_P(AuthProfileTest, TwentyWaitersShareOneRequestAndOneToken) {
  Start();
  m_pServer->SetHold(true);
  std::vector<Waiter> waiters(20);
  std::atomic<int> asked{0};
  std::vector<std::thread> channels;
  for (Waiter& waiter : waiters) {
    channels.emplace_back([&]() {
      EXPECT_TRUE(Retrieve(&waiter));
      asked++;
    });
  }
  for (std::thread& channel : channels) channel.join();
  ASSERT_EQ(asked, 20);
  ASSERT_TRUE(m_pServer->WaitForRequests(1));
  m_pServer->ReleaseHeld();
  for (Waiter& waiter : waiters) {
    ASSERT_TRUE(waiter.Wait());
    EXPECT_TRUE(waiter.Success());
    EXPECT_EQ(waiter.Token(), "token-1");
    EXPECT_EQ(waiter.Calls(), 1);
  }
  EXPECT_EQ(m_pServer->RequestCount(), 1u);

  // The token request as the service expects it: POST, these headers first and in this order.
  const OxaAzureTest::RecordedRequest request = m_pServer->Requests()[0];
  EXPECT_EQ(request.m_Method, "POST");
  EXPECT_EQ(request.m_Uri, "/sts/v1.0/issueToken");
  EXPECT_TRUE(request.m_Body.empty());
  ASSERT_GE(request.m_Headers.size(), 4u);
  EXPECT_EQ(request.m_Headers[0].first, "Host");
  EXPECT_EQ(request.m_Headers[0].second, "127.0.0.1:" + std::to_string(m_pServer->Port()));
  EXPECT_EQ(request.m_Headers[1], std::make_pair(std::string("Connection"), std::string("close")));
  EXPECT_EQ(request.m_Headers[2],
            std::make_pair(std::string("Content-type"), std::string("application/x-www-form-urlencoded")));
  EXPECT_EQ(request.m_Headers[3],
            std::make_pair(std::string("Ocp-Apim-Subscription-Key"), std::string("k-0123456789")));
  if (ThroughProxy()) {
    EXPECT_EQ(m_pProxy->ConnectLines(),
              std::vector<std::string>{"CONNECT 127.0.0.1:" + std::to_string(m_pServer->Port()) + " HTTP/1.1"});
  }
  // The key never reaches the log.
  for (const auto& line : Log().Lines()) EXPECT_EQ(line.m_Text.find("k-0123456789"), std::string::npos) << line.m_Text;
}

TEST_P(AuthProfileTest, UnauthorizedFailsAllWaitersAndIsRetriedOnlyAfterTheReattemptTime) {
  AuthProfile::Settings settings;
  settings.m_ReattemptTimeout = 1;
  Start(settings);
  m_pServer->SetStatus(401);
  m_pServer->SetHold(true);
  std::vector<Waiter> waiters(5);
  for (Waiter& waiter : waiters) ASSERT_TRUE(Retrieve(&waiter));
  ASSERT_TRUE(m_pServer->WaitForRequests(1));
  m_pServer->ReleaseHeld();
  for (Waiter& waiter : waiters) {
    ASSERT_TRUE(waiter.Wait());
    EXPECT_FALSE(waiter.Success());
    EXPECT_EQ(waiter.Token(), "");
  }
  EXPECT_EQ(Cause(), AuthProfile::CAUSE_AUTH_ERROR);
  EXPECT_TRUE(Log().Contains("HTTP auth failure [401] <key.json>"));

  // Until the reattempt a request fails at once, without a round trip.
  Waiter late;
  ASSERT_TRUE(Retrieve(&late));
  EXPECT_EQ(late.Calls(), 1);
  EXPECT_FALSE(late.Success());
  EXPECT_EQ(m_pServer->RequestCount(), 1u);

  m_pServer->SetHold(false);
  m_pServer->SetStatus(200);
  ASSERT_TRUE(m_pServer->WaitForRequests(2));
  const auto requests = m_pServer->Requests();
  EXPECT_GE(requests[1].m_Time - requests[0].m_Time, std::chrono::milliseconds(900));
  ASSERT_TRUE(Log().WaitFor("Access token retrieved"));
  Waiter after;
  ASSERT_TRUE(Retrieve(&after));
  EXPECT_TRUE(after.Success());
  EXPECT_EQ(after.Token(), "token-2");
}

TEST_P(AuthProfileTest, TheTokenIsRenewedAtTheValidationPeriod) {
  AuthProfile::Settings settings;
  settings.m_ValidationPeriod = 1;
  Start(settings);
  Waiter first;
  ASSERT_TRUE(Retrieve(&first));
  ASSERT_TRUE(first.Wait());
  EXPECT_EQ(first.Token(), "token-1");
  ASSERT_TRUE(m_pServer->WaitForRequests(2));
  const auto requests = m_pServer->Requests();
  EXPECT_GE(requests[1].m_Time - requests[0].m_Time, std::chrono::milliseconds(900));
  ASSERT_TRUE(Log().WaitFor("Access token retrieved", 2));
  Waiter second;
  ASSERT_TRUE(Retrieve(&second));
  EXPECT_EQ(second.Token(), "token-2");
}

TEST_P(AuthProfileTest, OnlyAnOkAnswerWithABodyIsAToken) {
  struct Case {
    int m_Status;
    const char* m_Body;
    bool m_Success;
    const char* m_Token;
  };
  const Case cases[] = {
      {304, "", false, ""},          {200, "", false, ""},
      {200, " \r\n\t", false, ""},   {200, "\r\n eyJ0eXAi.abc-DEF_1 \n", true, "eyJ0eXAi.abc-DEF_1"},
      {200, "two words", false, ""}, {500, "token", false, ""},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.m_Status) + " [" + c.m_Body + "]");
    m_pServer->SetStatus(c.m_Status);
    m_pServer->SetBody(c.m_Body);
    Waiter waiter;
    // A profile of its own for each answer.
    AuthProfile profile("case", VESK::SERVICE_SYNTHESIZER, m_pClient.get());
    ASSERT_TRUE(profile.Load(m_Dir.Path() + "/key.json", m_Settings));
    ASSERT_TRUE(RunOnLoop(*m_pClient, [&]() { EXPECT_TRUE(profile.RetrieveToken(&waiter)); }));
    ASSERT_TRUE(waiter.Wait());
    EXPECT_EQ(waiter.Success(), c.m_Success);
    EXPECT_EQ(waiter.Token(), c.m_Token);
    ASSERT_TRUE(RunOnLoop(*m_pClient, [&]() { profile.ReleaseLoopResources(); }));
  }
}

TEST_P(AuthProfileTest, AnOversizedTokenIsRefused) {
  Start();
  m_pServer->SetBody(std::string(AuthProfile::kMaxTokenSize + 1, 'a'));
  Waiter waiter;
  ASSERT_TRUE(Retrieve(&waiter));
  ASSERT_TRUE(waiter.Wait());
  EXPECT_FALSE(waiter.Success());
}

TEST_P(AuthProfileTest, ASilentServiceEndsTheRequestAtItsTimeout) {
  AuthProfile::Settings settings;
  settings.m_RequestTimeout = 1;
  Start(settings);
  m_pServer->SetStall(true);
  Waiter waiter;
  ASSERT_TRUE(Retrieve(&waiter));
  ASSERT_TRUE(waiter.Wait());
  EXPECT_FALSE(waiter.Success());
  EXPECT_EQ(Cause(), AuthProfile::CAUSE_TIMEDOUT);
}

TEST_P(AuthProfileTest, AWaiterIsToldWhenTheLoopShutsDown) {
  Start();
  m_pServer->SetHold(true);
  Waiter waiter;
  ASSERT_TRUE(Retrieve(&waiter));
  ASSERT_TRUE(m_pServer->WaitForRequests(1));
  m_pClient->Shutdown(true);
  EXPECT_EQ(waiter.Calls(), 1);
  EXPECT_FALSE(waiter.Success());
  EXPECT_TRUE(Log().Contains("Cancel HTTP auth key.json"));
}

TEST_P(AuthProfileTest, ASelfSignedServerIsRefused) {
  Start(AuthProfile::Settings(), g_pCerts->SelfSignedCert(), g_pCerts->SelfSignedKey());
  Waiter waiter;
  ASSERT_TRUE(Retrieve(&waiter));
  ASSERT_TRUE(waiter.Wait());
  EXPECT_FALSE(waiter.Success());
  EXPECT_TRUE(Log().Contains("TLS peer verification failed"));
  EXPECT_EQ(Cause(), AuthProfile::CAUSE_CONNECTION_ERROR);
}

TEST_P(AuthProfileTest, ASelfSignedServerIsRefusedWithTheSystemStoreToo) {
  Start(AuthProfile::Settings(), g_pCerts->SelfSignedCert(), g_pCerts->SelfSignedKey(), TlsSettings(), "127.0.0.1",
        "127.0.0.1", false);
  Waiter waiter;
  ASSERT_TRUE(Retrieve(&waiter));
  ASSERT_TRUE(waiter.Wait());
  EXPECT_FALSE(waiter.Success());
}

TEST_P(AuthProfileTest, ACertificateForAnotherAddressIsRefused) {
  // The certificate names 127.0.0.1 and localhost, the server answers on 127.0.0.2.
  Start(AuthProfile::Settings(), "", "", TlsSettings(), "127.0.0.2", "127.0.0.2");
  Waiter waiter;
  ASSERT_TRUE(Retrieve(&waiter));
  ASSERT_TRUE(waiter.Wait());
  EXPECT_FALSE(waiter.Success());
  EXPECT_TRUE(Log().Contains("TLS peer verification failed"));
}

TEST_P(AuthProfileTest, AHostNameInTheCertificateIsAccepted) {
  Start(AuthProfile::Settings(), "", "", TlsSettings(), "127.0.0.1", "localhost");
  Waiter waiter;
  ASSERT_TRUE(Retrieve(&waiter));
  ASSERT_TRUE(waiter.Wait());
  EXPECT_TRUE(waiter.Success());
}

TEST_P(AuthProfileTest, VerificationSwitchedOffAcceptsAnyServer) {
  TlsSettings off;
  off.m_VerifyPeer = false;
  Start(AuthProfile::Settings(), g_pCerts->SelfSignedCert(), g_pCerts->SelfSignedKey(), off);
  Waiter waiter;
  ASSERT_TRUE(Retrieve(&waiter));
  ASSERT_TRUE(waiter.Wait());
  EXPECT_TRUE(waiter.Success());
}

INSTANTIATE_TEST_SUITE_P(Transport, AuthProfileTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Proxy" : "Direct"; });

class ProxyTunnelTest : public AuthProfileTest {};

TEST_P(ProxyTunnelTest, ARefusingProxyFailsTheRequest) {
  Start();
  m_pProxy->SetRefuse(407);
  Waiter waiter;
  ASSERT_TRUE(Retrieve(&waiter));
  ASSERT_TRUE(waiter.Wait());
  EXPECT_FALSE(waiter.Success());
  EXPECT_TRUE(Log().Contains("Proxy refused tunnel [407]"));
  EXPECT_EQ(m_pServer->RequestCount(), 0u);
}

TEST_P(ProxyTunnelTest, AReplyInPiecesOpensTheTunnel) {
  Start();
  m_pProxy->SetSplitReply(true);
  Waiter waiter;
  ASSERT_TRUE(Retrieve(&waiter));
  ASSERT_TRUE(waiter.Wait());
  EXPECT_TRUE(waiter.Success());
}

TEST_P(ProxyTunnelTest, CredentialsInTheProxyAddressAreSent) {
  AuthProfile::Settings settings;
  Start(settings);
  // Load again with credentials in the proxy address.
  std::unique_ptr<AuthProfile> profile(new AuthProfile("creds", VESK::SERVICE_SYNTHESIZER, m_pClient.get()));
  settings.m_HttpProxy = "http://user:secret@127.0.0.1:" + std::to_string(m_pProxy->Port());
  ASSERT_TRUE(profile->Load(m_Dir.Path() + "/key.json", settings));
  Waiter waiter;
  ASSERT_TRUE(RunOnLoop(*m_pClient, [&]() { profile->RetrieveToken(&waiter); }));
  ASSERT_TRUE(waiter.Wait());
  EXPECT_TRUE(waiter.Success());
  EXPECT_EQ(m_pProxy->Authorizations(), std::vector<std::string>{"Basic dXNlcjpzZWNyZXQ="});
  ASSERT_TRUE(RunOnLoop(*m_pClient, [&]() { profile->ReleaseLoopResources(); }));
}

TEST_P(ProxyTunnelTest, AProxyNamedByHostIsLookedUpThroughTheLoop) {
  struct Case {
    const char* host;
    bool known;
  };
  const Case cases[] = {{"proxy.test", true}, {"unknown-proxy.test", false}};
  Start();
  TestNameServer names;
  bool serving = false;
  ASSERT_TRUE(RunOnLoop(*m_pClient, [&]() {
    serving = OxaAzureTest::ServeNames(*m_pClient, names);
    names.Set("proxy.test", TestNameServer::ReplyAddress, "127.0.0.1");
  }));
  ASSERT_TRUE(serving);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    Log().Clear();
    AuthProfile::Settings settings;
    settings.m_HttpProxy = std::string("http://") + c.host + ":" + std::to_string(m_pProxy->Port());
    std::unique_ptr<AuthProfile> profile(new AuthProfile(c.host, VESK::SERVICE_SYNTHESIZER, m_pClient.get()));
    ASSERT_TRUE(profile->Load(m_Dir.Path() + "/key.json", settings));
    Waiter waiter;
    ASSERT_TRUE(RunOnLoop(*m_pClient, [&]() { profile->RetrieveToken(&waiter); }));
    ASSERT_TRUE(waiter.Wait());
    EXPECT_EQ(waiter.Success(), c.known);
    EXPECT_EQ(Log().Contains(std::string("Failed to resolve proxy: ") + evutil_gai_strerror(EVUTIL_EAI_NONAME)),
              !c.known);
    EXPECT_EQ(Log().Contains("Proxy disconnected"), !c.known);
    ASSERT_TRUE(RunOnLoop(*m_pClient, [&]() { profile->ReleaseLoopResources(); }));
  }
  int questions = 0;
  ASSERT_TRUE(RunOnLoop(*m_pClient, [&]() {
    questions = names.Questions("proxy.test", EVDNS_TYPE_A);
    names.Stop();
  }));
  EXPECT_EQ(questions, 1);
  EXPECT_EQ(m_pServer->RequestCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Transport, ProxyTunnelTest, ::testing::Values(true),
                         [](const ::testing::TestParamInfo<bool>&) { return "Proxy"; });

}  // namespace
