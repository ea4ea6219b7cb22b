// What the Azure unit tests share: the captured plugin log, files in a temporary folder, a way
// to run code on a client loop and wait for it, and a client loop asking a test's name server.
#ifndef OXA_AZURE_TEST_SUPPORT_H
#define OXA_AZURE_TEST_SUPPORT_H

#include "OxaTestHost.h"

#include "azure/OxaAzureClient.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace OxaAzureTest {

class TestNameServer;

class LoggingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
  static OxaTest::LogCapture& Log() { return *sm_pLog; }

 private:
  static OxaTest::LogCapture* sm_pLog;
};

// A folder removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return m_Path; }
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string m_Path;
};

// Runs f on the client's loop and waits for it (10 s at most).
bool RunOnLoop(VESK::WebSocketClient& client, std::function<void()> f);

// Loop thread. Starts server on the client's loop and makes the client's DNS base ask only it,
// with no search domains. The server is to be stopped on the loop before the client shuts down.
bool ServeNames(VESK::WebSocketClient& client, TestNameServer& server);

}  // namespace OxaAzureTest

#endif  // OXA_AZURE_TEST_SUPPORT_H
