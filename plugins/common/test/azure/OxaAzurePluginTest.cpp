// Both Azure plugins loaded into one process, as one server loads them: each engine opens once,
// answered from its client loop, fetches its default token from a loopback token service over
// verified TLS, and closes while its profile holds an armed renewal timer; libevent's
// process-wide logging stays with a plugin that is still there.
#include "AzureTestServer.h"
#include "OxaTestHost.h"

#include <gtest/gtest.h>

#include <apr_general.h>
#include <dirent.h>
#include <dlfcn.h>
#include <event2/util.h>
#include <rapidjson/document.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using OxaAzureTest::TestCertificates;
using OxaAzureTest::TokenServer;
using OxaTest::LogCapture;
using OxaTest::TempLayout;
using OxaTest::TestHost;

struct Plugin {
  Plugin(const char* name, const char* path, const char* source, const char* settingsElement)
      : m_Name(name), m_Path(path), m_Source(source), m_SettingsElement(settingsElement) {}

  const char* m_Name;
  const char* m_Path;
  const char* m_Source;           // log source name
  const char* m_SettingsElement;  // where the token timers are set
  void* m_pLibrary = nullptr;
  mrcp_engine_t* m_pEngine = nullptr;
  std::unique_ptr<TempLayout> m_pLayout;
  std::unique_ptr<TestHost> m_pHost;
};

class AzurePluginTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    apr_initialize();
    sm_pLog = new LogCapture();
    apr_pool_create(&sm_pPool, nullptr);
    sm_pCerts = new TestCertificates();
    for (Plugin& plugin : sm_Plugins) {
      plugin.m_pLibrary = dlopen(plugin.m_Path, RTLD_NOW | RTLD_LOCAL);
      ASSERT_NE(plugin.m_pLibrary, nullptr) << dlerror();
      auto loggerSet = reinterpret_cast<mrcp_plugin_log_accessor_f>(dlsym(plugin.m_pLibrary, MRCP_PLUGIN_LOGGER_SYM));
      auto sourceSet =
          reinterpret_cast<mrcp_plugin_log_source_accessor_f>(dlsym(plugin.m_pLibrary, MRCP_PLUGIN_LOG_SOURCE_SYM));
      auto create = reinterpret_cast<mrcp_plugin_creator_f>(dlsym(plugin.m_pLibrary, MRCP_PLUGIN_CREATOR_SYM));
      ASSERT_TRUE(loggerSet && sourceSet && create);
      loggerSet(apt_log_instance_get());
      sourceSet(apt_def_log_source_get());
      plugin.m_pEngine = create(sm_pPool);
      ASSERT_NE(plugin.m_pEngine, nullptr);
      plugin.m_pLayout.reset(new TempLayout(sm_pPool));
      plugin.m_pHost.reset(new TestHost(sm_pPool));
      plugin.m_pHost->Attach(plugin.m_pEngine, plugin.m_pLayout->Layout(), 4);
    }
  }

  static void TearDownTestSuite() {
    for (Plugin& plugin : sm_Plugins) {
      if (plugin.m_pHost && plugin.m_pHost->Engine()) plugin.m_pHost->DestroyEngine();
      plugin.m_pHost.reset();
      plugin.m_pLayout.reset();
    }
    delete sm_pCerts;
    apr_pool_destroy(sm_pPool);
    delete sm_pLog;
  }

  void SetUp() override {
    ASSERT_TRUE(sm_pCerts->IsReady());
    m_pServer.reset(new TokenServer(sm_pCerts->ServerCert(), sm_pCerts->ServerKey()));
    ASSERT_TRUE(m_pServer->Start());
    sm_pLog->Clear();
  }

  // A document naming a key file whose token address is the loopback service.
  void Configure(Plugin& plugin, const std::string& rootAttributes, const std::string& settings) {
    plugin.m_pLayout->WriteFile("data/key.json",
                                "{\"auth-endpoint\": \"" + m_pServer->Url() +
                                    "\", \"auth-key\": \"k1\", \"service-endpoint\": \"https://127.0.0.1/x\"}");
    const std::string root = plugin.m_Name;
    plugin.m_pLayout->WriteFile("conf/" + root + ".xml", "<" + root + " subscription-key-file=\"key.json\"" +
                                                             rootAttributes + ">\n  <" + plugin.m_SettingsElement +
                                                             " " + settings + "/>\n</" + root + ">\n");
  }

  size_t CountFrom(const std::string& source, const std::string& text) const {
    size_t count = 0;
    for (const LogCapture::Line& line : sm_pLog->Lines())
      count += line.m_Source == source && line.m_Text.find(text) != std::string::npos ? 1 : 0;
    return count;
  }

  std::string CaAttribute() const { return " ssl-roots-file=\"" + sm_pCerts->CaFile() + "\""; }

  static LogCapture* sm_pLog;
  static apr_pool_t* sm_pPool;
  static TestCertificates* sm_pCerts;
  static Plugin sm_Plugins[2];
  std::unique_ptr<TokenServer> m_pServer;
};

LogCapture* AzurePluginTest::sm_pLog = nullptr;
apr_pool_t* AzurePluginTest::sm_pPool = nullptr;
TestCertificates* AzurePluginTest::sm_pCerts = nullptr;
Plugin AzurePluginTest::sm_Plugins[2] = {
    Plugin("oxavesk", OXA_TEST_VESK_PATH, "VESK-PLUGIN", "ws-streaming-recognition"),
    Plugin("oxalumo", OXA_TEST_LUMO_PATH, "LUMO-PLUGIN", "synth-settings"),
};

TEST_F(AzurePluginTest, EachEngineOpensOnceFetchesItsTokenAndClosesWithTheRenewalArmed) {
  size_t requests = 0;
  for (Plugin& plugin : sm_Plugins) {
    SCOPED_TRACE(plugin.m_Name);
    Configure(plugin, CaAttribute(), "auth-validation-period=\"3600\"");
    const int before = plugin.m_pHost->OpenResponses();
    ASSERT_TRUE(plugin.m_pHost->OpenEngine());
    ASSERT_TRUE(m_pServer->WaitForRequests(++requests));
    ASSERT_TRUE(sm_pLog->WaitFor("Set revalidation timer [3600 sec] for <key.json>", requests));
    EXPECT_EQ(CountFrom(plugin.m_Source, "Access token retrieved"), 1u);
    EXPECT_TRUE(plugin.m_pHost->CloseEngine());
    EXPECT_EQ(plugin.m_pHost->OpenResponses(), before + 1) << "the open is answered exactly once";
    EXPECT_EQ(m_pServer->RequestCount(), requests);
  }
}

TEST_F(AzurePluginTest, AnUnusableCaFileFailsTheOpenOnce) {
  for (Plugin& plugin : sm_Plugins) {
    SCOPED_TRACE(plugin.m_Name);
    plugin.m_pLayout->WriteFile("data/not-a-ca.pem", "not a certificate\n");
    Configure(plugin, " ssl-roots-file=\"not-a-ca.pem\"", "");
    const int before = plugin.m_pHost->OpenResponses();
    EXPECT_FALSE(plugin.m_pHost->OpenEngine());
    EXPECT_EQ(plugin.m_pHost->OpenResponses(), before + 1);
    EXPECT_EQ(CountFrom(plugin.m_Source, "Failed to Load SSL Roots File"), 1u);
    EXPECT_TRUE(plugin.m_pHost->CloseEngine());
  }
  EXPECT_EQ(m_pServer->RequestCount(), 0u);
}

TEST_F(AzurePluginTest, SwitchedOffVerificationIsReportedAtEveryOpen) {
  Plugin& plugin = sm_Plugins[1];
  Configure(plugin, " ssl-verify-peer=\"false\"", "");
  for (int open = 1; open <= 2; open++) {
    ASSERT_TRUE(plugin.m_pHost->OpenEngine());
    EXPECT_TRUE(plugin.m_pHost->CloseEngine());
    EXPECT_EQ(CountFrom(plugin.m_Source, "TLS Peer Verification Disabled"), static_cast<size_t>(open));
  }
}

double ProcessCpuMs() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

TEST_F(AzurePluginTest, AnIdleEngineUsesNoCpu) {
  for (Plugin& plugin : sm_Plugins) {
    SCOPED_TRACE(plugin.m_Name);
    Configure(plugin, CaAttribute(), "");
    ASSERT_TRUE(plugin.m_pHost->OpenEngine());
    // Idle with a token and its renewal timer armed: every thread of the process should sleep.
    ASSERT_TRUE(sm_pLog->WaitFor("Set revalidation timer"));
    const double before = ProcessCpuMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(ProcessCpuMs() - before, 50.0);
    EXPECT_TRUE(plugin.m_pHost->CloseEngine());
    sm_pLog->Clear();
  }
}

// A libevent warning of the test's own making: it goes through libevent's process-wide callback.
void TriggerLibeventWarning() { evutil_make_socket_nonblocking(-1); }

TEST_F(AzurePluginTest, LibeventLoggingStaysWithAPluginThatIsStillOpen) {
  for (Plugin& plugin : sm_Plugins) {
    Configure(plugin, CaAttribute(), "");
    ASSERT_TRUE(plugin.m_pHost->OpenEngine());
  }
  TriggerLibeventWarning();
  // The first plugin keeps the callback; the second did not take it over.
  EXPECT_EQ(CountFrom("VESK-PLUGIN", "fcntl(-1, F_GETFL)"), 1u);
  EXPECT_EQ(CountFrom("LUMO-PLUGIN", "fcntl(-1, F_GETFL)"), 0u);

  EXPECT_TRUE(sm_Plugins[0].m_pHost->CloseEngine());
  TriggerLibeventWarning();
  EXPECT_EQ(CountFrom("VESK-PLUGIN", "fcntl(-1, F_GETFL)"), 1u);
  EXPECT_EQ(CountFrom("LUMO-PLUGIN", "fcntl(-1, F_GETFL)"), 1u);

  EXPECT_TRUE(sm_Plugins[1].m_pHost->CloseEngine());
  // No plugin is open: libevent is back to its own default, which calls into no plugin.
  TriggerLibeventWarning();
  EXPECT_EQ(CountFrom("VESK-PLUGIN", "fcntl(-1, F_GETFL)") + CountFrom("LUMO-PLUGIN", "fcntl(-1, F_GETFL)"), 2u);
}

// The Azure emulator (or its proxy stub) in a process of its own, through its launcher.
class AzureEmulator {
 public:
  AzureEmulator() : m_State(MakeTempDir()), m_Port(0) {}
  ~AzureEmulator() {
    Stop();
    std::system(("rm -rf " + m_State).c_str());
  }
  // Records of connections still open are written first.
  void Stop() {
    if (m_Port) Run("stop " + m_State + "/run");
    m_Port = 0;
  }
  bool Start(const std::string& options) {
    if (Run("start " + m_State + "/run " + options) != 0) return false;
    m_Port = std::atoi(OxaTest::ReadFile(m_State + "/run/port").c_str());
    return m_Port != 0;
  }
  int Port() const { return m_Port; }
  const std::string& Dir() const { return m_State; }
  std::string Counts() const {
    Run("counts " + m_State + "/run", m_State + "/counts.json");
    return OxaTest::ReadFile(m_State + "/counts.json");
  }

 private:
  static std::string MakeTempDir() {
    char pattern[] = "/tmp/oxa-azure-emulator-XXXXXX";
    const char* dir = mkdtemp(pattern);
    return dir ? dir : "/tmp";
  }
  int Run(const std::string& arguments, const std::string& output = "/dev/null") const {
    const std::string command = std::string("bash ") + OXA_TEST_AZURE_EMULATOR + " " + arguments + " >" + output +
                                " 2>" + m_State + "/launcher.log";
    return std::system(command.c_str());
  }

  std::string m_State;
  int m_Port;
};

// The records of one kind the emulator wrote, each with the problems it found in what the client
// sent.
std::vector<std::string> RecordProblems(const std::string& recordDir, const std::string& kind, size_t& records) {
  std::vector<std::string> problems;
  records = 0;
  DIR* dir = opendir(recordDir.c_str());
  for (struct dirent* entry = dir ? readdir(dir) : nullptr; entry; entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    rapidjson::Document record;
    record.Parse(OxaTest::ReadFile(recordDir + "/" + name).c_str());
    if (!record.IsObject() || !record.HasMember("kind") || record["kind"].GetString() != kind) continue;
    records++;
    for (const auto& problem : record["problems"].GetArray()) problems.push_back(problem.GetString());
  }
  if (dir) closedir(dir);
  return problems;
}

TEST_F(AzurePluginTest, BothEnginesFetchTheirTokenFromTheAzureEmulatorDirectlyAndThroughItsProxy) {
  AzureEmulator emulator;
  const std::string records = emulator.Dir() + "/records";
  ASSERT_TRUE(emulator.Start("--tls-cert " + sm_pCerts->ServerCert() + " --tls-key " + sm_pCerts->ServerKey() +
                             " --record-dir " + records))
      << OxaTest::ReadFile(emulator.Dir() + "/launcher.log");
  AzureEmulator proxy;
  const std::string tunnels = proxy.Dir() + "/records";
  ASSERT_TRUE(proxy.Start("--proxy --record-dir " + tunnels)) << OxaTest::ReadFile(proxy.Dir() + "/launcher.log");
  const std::string tokenUrl = "https://localhost:" + std::to_string(emulator.Port()) + "/sts/v1.0/issueToken";
  size_t tokens = 0;
  // The proxy's credentials are a secret: used, never logged.
  for (const char* proxyUrl : {"", "http://oxa:proxy-pw@127.0.0.1:"}) {
    const std::string httpProxy = *proxyUrl ? proxyUrl + std::to_string(proxy.Port()) : "";
    for (Plugin& plugin : sm_Plugins) {
      SCOPED_TRACE(std::string(plugin.m_Name) + " proxy [" + httpProxy + "]");
      plugin.m_pLayout->WriteFile("data/key.json", "{\"auth-endpoint\": \"" + tokenUrl +
                                                       "\", \"auth-key\": \"k1\", \"service-endpoint\": "
                                                       "\"https://localhost/x\"}");
      const std::string root = plugin.m_Name;
      plugin.m_pLayout->WriteFile("conf/" + root + ".xml", "<" + root + " subscription-key-file=\"key.json\"" +
                                                               CaAttribute() + ">\n  <" + plugin.m_SettingsElement +
                                                               " http-proxy=\"" + httpProxy + "\"/>\n</" + root +
                                                               ">\n");
      const int before = plugin.m_pHost->OpenResponses();
      ASSERT_TRUE(plugin.m_pHost->OpenEngine());
      ASSERT_TRUE(sm_pLog->WaitFor("Access token retrieved", ++tokens));
      EXPECT_TRUE(plugin.m_pHost->CloseEngine());
      EXPECT_EQ(plugin.m_pHost->OpenResponses(), before + 1);
    }
  }
  EXPECT_FALSE(sm_pLog->Contains("proxy-pw"));
  EXPECT_TRUE(sm_pLog->Contains("HTTP Proxy [http://<hidden, 12 bytes>@127.0.0.1:"));
  EXPECT_NE(emulator.Counts().find("\"token\": 4"), std::string::npos) << emulator.Counts();
  size_t written = 0;
  EXPECT_EQ(RecordProblems(records, "token", written), std::vector<std::string>());
  EXPECT_EQ(written, 4u);
  proxy.Stop();
  EXPECT_EQ(RecordProblems(tunnels, "proxy", written), std::vector<std::string>());
  EXPECT_EQ(written, 2u);
}

}  // namespace
