// One plugin run by the host's server side, as the MRCP server runs it: task and media threads,
// wire messages, the directory layout. Built once per plugin (OXA_TEST_PLUGIN_NAME,
// OXA_TEST_PLUGIN_PATH); one engine per process, so the tests share it and open it in turn.
#include "OxaTestHost.h"

#include <mrcphost/host_server.h>

#include <gtest/gtest.h>

#include <apr_general.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using mrcphost::HostResult;
using OxaTest::LogCapture;
using OxaTest::ReadFile;

// What the server tests expect of one plugin, picked by OXA_TEST_PLUGIN_NAME like the entry test's
// table.
struct PluginExpectation {
  const char* m_Plugin;
  const char* m_Failure;
  const char* m_UsageWord;
  std::vector<mrcp_method_id> m_AnsweredMethods;  // served as 200 COMPLETE without effect
  // Not carried out yet: refused with 401 and this completion cause.
  std::vector<mrcp_method_id> m_RefusedMethods;
  const char* m_ErrorCause;
};

const PluginExpectation g_Plugins[] = {
    {"oxazorv",
     "Failed to Load OXA ZORV Config",
     "ZORV Usage",
     {RECOGNIZER_SET_PARAMS, RECOGNIZER_GET_PARAMS, RECOGNIZER_INTERPRET, RECOGNIZER_GET_RESULT},
     {},
     ""},
    {"oxavesk",
     "Failed to Load OXA Vesk Config",
     "Vesk Usage",
     {RECOGNIZER_SET_PARAMS, RECOGNIZER_GET_PARAMS, RECOGNIZER_INTERPRET, RECOGNIZER_GET_RESULT},
     {},
     ""},
    {"oxalumo",
     "Failed to Load OXA Lumo Config",
     "Lumo Usage",
     {SYNTHESIZER_SET_PARAMS, SYNTHESIZER_GET_PARAMS, SYNTHESIZER_CONTROL, SYNTHESIZER_DEFINE_LEXICON, SYNTHESIZER_STOP,
      SYNTHESIZER_PAUSE, SYNTHESIZER_RESUME, SYNTHESIZER_BARGE_IN_OCCURRED},
     {},
     ""},
};

// Same lookup as in the entry test: an unknown plugin name aborts.
const PluginExpectation& Expected() {
  for (const PluginExpectation& plugin : g_Plugins)
    if (strcmp(plugin.m_Plugin, OXA_TEST_PLUGIN_NAME) == 0) return plugin;
  abort();
}

// Ten seconds for every open, close, load and message wait in this file.
const mrcphost::Millis kTimeout(10000);
// Channels the engine is loaded with, seen as "total channels: 6" and the 6 in "1/2/6".
const apr_size_t kMaxChannels = 6;

// One server and one engine serve the whole suite; each test writes its own config and opens the
// engine, and TearDown closes it so the next test starts closed.
class PluginServerTest : public ::testing::Test {
 protected:
  // The server is started with the temporary layout as its root before the plugin is loaded; the
  // engine is created here but not opened.
  static void SetUpTestSuite() {
    apr_initialize();
    sm_pLog = new LogCapture();
    apr_pool_create(&sm_pPool, nullptr);
    sm_pLayout = new OxaTest::TempLayout(sm_pPool);
    sm_pLayout->WriteFile("data/google-credentials.json", "{}");
    mrcphost::ServerConfig config;
    config.root_dir = sm_pLayout->Root();
    sm_pServer = new mrcphost::Server(config);
    std::string error;
    ASSERT_TRUE(sm_pServer->Start(&error)) << error;
    sm_pEngine = sm_pServer->LoadPlugin(OXA_TEST_PLUGIN_PATH, OXA_TEST_PLUGIN_NAME, {}, kMaxChannels, kTimeout, &error);
    ASSERT_NE(sm_pEngine, nullptr) << error;
  }

  static void TearDownTestSuite() {
    if (sm_pServer) {
      // Shutdown is checked because it can fail to finish within kTimeout.
      EXPECT_TRUE(sm_pServer->Shutdown(kTimeout));
    }
    delete sm_pServer;
    delete sm_pLayout;
    apr_pool_destroy(sm_pPool);
    delete sm_pLog;
  }

  // Closes only an engine left open, such as after an assertion returned early; the bad-document
  // test never leaves it open.
  void TearDown() override {
    if (sm_pEngine && sm_pEngine->IsOpen()) {
      std::string error;
      EXPECT_EQ(sm_pEngine->Close(kTimeout, &error), HostResult::kOk) << error;
    }
  }

  // The root element and the file name both come from the plugin name, so the body lands under
  // <oxazorv> in conf/oxazorv.xml for that build.
  static void WriteConfig(const std::string& body) {
    const std::string root = OXA_TEST_PLUGIN_NAME;
    sm_pLayout->WriteFile("conf/" + root + ".xml", OxaTest::UsableDocument(root, body));
  }

  // Failures are recorded but not fatal: the result may be null or a channel that did not open, so
  // callers assert on it.
  static std::shared_ptr<mrcphost::Channel> OpenChannel(const std::string& id) {
    mrcphost::ChannelConfig config;
    config.id = id;
    std::string error;
    std::shared_ptr<mrcphost::Channel> channel = sm_pEngine->CreateChannel(config, kTimeout, &error);
    EXPECT_NE(channel, nullptr) << error;
    if (channel) {
      EXPECT_EQ(channel->Open(kTimeout, &error), HostResult::kOk) << error;
    }
    return channel;
  }

  static std::string StatusFile(const std::string& name) { return ReadFile(sm_pLayout->Path("var/status/" + name)); }

  // Sends a request of the method and waits for its response; false when there is none.
  static bool Ask(mrcphost::Channel& channel, mrcp_method_id method, mrcphost::WireMessage* sent,
                  mrcphost::WireMessage* response) {
    std::string error;
    // SendRequest fills *sent, including the request id the response is matched on.
    if (!channel.SendRequest(channel.CreateRequest(method), sent, &error)) return false;
    // Skips events and any other response until one answers this request id; false if none arrives
    // within kTimeout.
    return channel.WaitMessage(
        [&](const mrcphost::WireMessage& m) {
          return m.type == MRCP_MESSAGE_TYPE_RESPONSE && m.request_id == sent->request_id;
        },
        mrcphost::SteadyClock::now() + kTimeout, response);
  }

  static LogCapture* sm_pLog;
  static apr_pool_t* sm_pPool;
  static OxaTest::TempLayout* sm_pLayout;
  static mrcphost::Server* sm_pServer;
  static mrcphost::Engine* sm_pEngine;
};

LogCapture* PluginServerTest::sm_pLog = nullptr;
apr_pool_t* PluginServerTest::sm_pPool = nullptr;
OxaTest::TempLayout* PluginServerTest::sm_pLayout = nullptr;
mrcphost::Server* PluginServerTest::sm_pServer = nullptr;
mrcphost::Engine* PluginServerTest::sm_pEngine = nullptr;

TEST_F(PluginServerTest, SecondLoadInOneProcessYieldsNoEngine) {
  std::string error;
  // The library has already created its engine, so a second load under another name yields none.
  EXPECT_EQ(sm_pServer->LoadPlugin(OXA_TEST_PLUGIN_PATH, "second", {}, kMaxChannels, kTimeout, &error), nullptr);
}

TEST_F(PluginServerTest, BadDocumentsFailTheOpenWithThePluginMessage) {
  const std::string root = OXA_TEST_PLUGIN_NAME;
  std::string upper = root;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  struct Case {
    const char* m_Name;
    std::string m_Content;  // empty: no file
    const char* m_Message;
  };
  // The malformed case leaves its end tag mismatched, for example
  // "<oxazorv><monitoring-agent></oxazorv>".
  const Case cases[] = {
      {"missing", "", "Failed to Open Config File ["},
      {"malformed", "<" + root + "><monitoring-agent></" + root + ">", "Failed to Parse Config File ["},
      {"root case", "<" + upper + "/>", "Unknown Document"},
  };
  for (const Case& c : cases) {
    // Removed before each case so "missing" really has no file; removing an absent file just
    // returns an error that is ignored.
    std::remove(sm_pLayout->Path("conf/" + root + ".xml").c_str());
    if (!c.m_Content.empty()) sm_pLayout->WriteFile("conf/" + root + ".xml", c.m_Content);
    sm_pLog->Clear();
    std::string error;
    EXPECT_NE(sm_pEngine->Open(kTimeout, &error), HostResult::kOk) << c.m_Name;
    EXPECT_FALSE(sm_pEngine->IsOpen()) << c.m_Name;
    EXPECT_TRUE(sm_pLog->Contains(c.m_Message)) << c.m_Name;
    EXPECT_TRUE(sm_pLog->Contains(Expected().m_Failure)) << c.m_Name;
  }
}

TEST_F(PluginServerTest, UsageAndChannelFilesFollowTheOpenChannels) {
  // Mixed-case element names are used here and must still be read, unlike the root's case.
  WriteConfig(
      "<Monitoring-Agent><Usage-Change-Handler>"
      "<log-usage enable=\"true\"/>"
      "<update-usage enable=\"true\" status-file=\"usage.txt\"/>"
      "<dump-channels enable=\"true\" status-file=\"channels.txt\"/>"
      "</Usage-Change-Handler></Monitoring-Agent>");
  std::string error;
  ASSERT_EQ(sm_pEngine->Open(kTimeout, &error), HostResult::kOk) << error;
  // The channels file exists and is empty as soon as the engine opens.
  EXPECT_EQ(StatusFile("channels.txt"), "");

  std::shared_ptr<mrcphost::Channel> first = OpenChannel("3f6a1c90");
  std::shared_ptr<mrcphost::Channel> second = OpenChannel("b72e44d1");
  ASSERT_TRUE(first && second);
  // One channel id per line, in the order the channels opened.
  EXPECT_EQ(StatusFile("channels.txt"), "3f6a1c90\nb72e44d1\n");
  ASSERT_EQ(first->Close(kTimeout, &error), HostResult::kOk) << error;
  // With the first closed: 1 in use, a maximum of 2, and 6 in all.
  EXPECT_EQ(StatusFile("usage.txt"), "in-use channels: 1\nmax used channels: 2\ntotal channels: 6\n");
  EXPECT_EQ(StatusFile("channels.txt"), "b72e44d1\n");
  EXPECT_TRUE(sm_pLog->Contains(std::string(Expected().m_UsageWord) + ": 1/2/6"));
  ASSERT_EQ(second->Close(kTimeout, &error), HostResult::kOk) << error;
  EXPECT_EQ(StatusFile("channels.txt"), "");
}

TEST_F(PluginServerTest, EveryRequestIsAnsweredAndAnIdleCloseToo) {
  WriteConfig("");
  std::string error;
  ASSERT_EQ(sm_pEngine->Open(kTimeout, &error), HostResult::kOk) << error;
  std::shared_ptr<mrcphost::Channel> channel = OpenChannel("5d0e7a22");
  ASSERT_NE(channel, nullptr);
  // Input flows meanwhile: a recognizer's detector takes the frames, idle.
  if (channel->Resource() == MRCP_RECOGNIZER_RESOURCE) {
    // Only recognizers take input; silence and the digits "12#" are queued while the requests
    // below are answered.
    ASSERT_TRUE(channel->QueueSilence(mrcphost::Millis(200), &error)) << error;
    ASSERT_TRUE(channel->QueueDtmf("12#", mrcphost::Millis(60), mrcphost::Millis(40), &error)) << error;
  }
  for (mrcp_method_id method : Expected().m_AnsweredMethods) {
    mrcphost::WireMessage sent, response;
    ASSERT_TRUE(Ask(*channel, method, &sent, &response)) << method;
    EXPECT_EQ(response.status_code, 200) << sent.name;
    EXPECT_EQ(response.request_state, MRCP_REQUEST_STATE_COMPLETE) << sent.name;
  }
  if (channel->Resource() == MRCP_RECOGNIZER_RESOURCE) {
    EXPECT_TRUE(channel->WaitInputDrained(mrcphost::SteadyClock::now() + kTimeout));
    // At the 10 ms frame size the 200 ms of silence alone makes 20 frames, so more than 20 shows
    // the digits went through as well.
    EXPECT_GT(channel->GetStats().frames_written, 20u);
  }
  EXPECT_EQ(channel->Close(kTimeout, &error), HostResult::kOk) << error;
}

// Work the plugin does not do yet is refused, never answered with a success that nothing follows.
TEST_F(PluginServerTest, MethodsNotCarriedOutAreRefusedWith401) {
  WriteConfig("");
  std::string error;
  ASSERT_EQ(sm_pEngine->Open(kTimeout, &error), HostResult::kOk) << error;
  std::shared_ptr<mrcphost::Channel> channel = OpenChannel("9a4b2c11");
  ASSERT_NE(channel, nullptr);
  // Two rounds, so the log-count check on the second asks proves the message is not repeated.
  for (int round = 0; round < 2; ++round) {
    for (mrcp_method_id method : Expected().m_RefusedMethods) {
      mrcphost::WireMessage sent, response;
      ASSERT_TRUE(Ask(*channel, method, &sent, &response)) << method;
      EXPECT_EQ(response.status_code, 401) << sent.name;
      EXPECT_EQ(response.request_state, MRCP_REQUEST_STATE_COMPLETE) << sent.name;
      const std::string* cause = response.Header("Completion-Cause");
      ASSERT_NE(cause, nullptr) << sent.name;
      // Only the first three characters of Completion-Cause, its numeric code, are compared.
      EXPECT_EQ(cause->substr(0, 3), Expected().m_ErrorCause) << sent.name;
      // Once per channel, however often it is asked.
      EXPECT_EQ(sm_pLog->Count("Method Not Supported Yet [" + sent.name + "] <9a4b2c11@"), 1u) << sent.name;
    }
  }
  EXPECT_EQ(channel->Close(kTimeout, &error), HostResult::kOk) << error;
}

}  // namespace
