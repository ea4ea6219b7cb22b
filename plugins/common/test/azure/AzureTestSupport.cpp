#include "AzureTestSupport.h"

#include "AzureTestServer.h"
#include "OxaLog.h"

#include <event2/dns.h>

#include <apr_general.h>

#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>

// The plugin log source of the units under test.
extern "C" {
apt_log_source_t* VESK_PLUGIN = nullptr;
}

namespace OxaAzureTest {

OxaTest::LogCapture* LoggingTest::sm_pLog = nullptr;

void LoggingTest::SetUpTestSuite() {
  if (!sm_pLog) {
    apr_initialize();
    sm_pLog = new OxaTest::LogCapture();
  }
}

void LoggingTest::SetUp() { sm_pLog->Clear(); }

TempDir::TempDir() {
  char pattern[] = "/tmp/oxa-azure-XXXXXX";
  const char* path = mkdtemp(pattern);
  m_Path = path ? path : "/tmp";
}

TempDir::~TempDir() {
  if (m_Path != "/tmp") std::system(("rm -rf " + m_Path).c_str());
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  const std::string path = m_Path + "/" + name;
  const size_t slash = name.find_last_of('/');
  if (slash != std::string::npos) std::system(("mkdir -p " + m_Path + "/" + name.substr(0, slash)).c_str());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
  return path;
}

namespace {
class CallEvent : public VESK::Event {
 public:
  explicit CallEvent(std::function<void()> function) : m_Function(std::move(function)) {}
  void Process() override { m_Function(); }

 private:
  std::function<void()> m_Function;
};
}  // namespace

bool RunOnLoop(VESK::WebSocketClient& client, std::function<void()> f) {
  std::mutex mutex;
  std::condition_variable cond;
  bool done = false;
  if (!client.Post<CallEvent>([&]() {
        f();
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        cond.notify_all();
      }))
    return false;
  std::unique_lock<std::mutex> lock(mutex);
  return cond.wait_for(lock, std::chrono::seconds(10), [&]() { return done; });
}

bool ServeNames(VESK::WebSocketClient& client, TestNameServer& server) {
  evdns_base* dns = client.GetDnsBase();
  if (!server.Start(client.GetEventBase())) return false;
  evdns_base_clear_nameservers_and_suspend(dns);
  evdns_base_search_clear(dns);
  return evdns_base_nameserver_ip_add(dns, server.GetAddress().c_str()) == 0 && evdns_base_resume(dns) == 0;
}

}  // namespace OxaAzureTest
