// Subscription key files: both forms, the derived service addresses, the refusals, and how the
// engine's registry finds, confines and bounds the profiles of the files requests name.
#include "AzureTestSupport.h"

#include "azure/OxaAzureAuthProfiles.h"
#include "azure/OxaAzureKeyFile.h"

#include <gtest/gtest.h>

#include <apr_pools.h>

#include <unistd.h>

#include <string>

namespace {

using namespace VESK;

const std::string kBom = "\xef\xbb\xbf";

struct KeyCase {
  const char* m_Name;
  std::string m_Content;
  ServiceKind m_Kind;
  KeyFileResult m_Result;
  const char* m_Key;
  const char* m_AuthEndpoint;
  const char* m_ServiceEndpoint;
};

TEST(KeyFileTest, Table) {
  const std::string longPadding(4000, ' ');
  const KeyCase cases[] = {
      {"plain with newline", "0123456789abcdef\n", SERVICE_SYNTHESIZER, KEY_FILE_OK, "0123456789abcdef",
       AZURE_TOKEN_ENDPOINT, AZURE_TTS_LEGACY_ENDPOINT},
      {"plain with CR LF and blanks", " \t0123456789abcdef \r\nsecond line", SERVICE_RECOGNIZER, KEY_FILE_OK,
       "0123456789abcdef", AZURE_TOKEN_ENDPOINT, AZURE_STT_LEGACY_ENDPOINT},
      {"plain without line end", kBom + "abc", SERVICE_SYNTHESIZER, KEY_FILE_OK, "abc", AZURE_TOKEN_ENDPOINT,
       AZURE_TTS_LEGACY_ENDPOINT},
      {"empty", " \r\n\t\n", SERVICE_SYNTHESIZER, KEY_FILE_EMPTY, "", "", ""},
      {"key with a space inside", "abc def\n", SERVICE_SYNTHESIZER, KEY_FILE_BAD_VALUE, "", "", ""},
      {"BOM JSON with region",
       kBom + "{\"auth-endpoint\": \"https://westus.api.cognitive.microsoft.com/sts/v1.0/issueToken\", \"auth-key\": "
              "\"k1\"}",
       SERVICE_SYNTHESIZER, KEY_FILE_OK, "k1", "https://westus.api.cognitive.microsoft.com/sts/v1.0/issueToken",
       "https://westus.tts.speech.microsoft.com/cognitiveservices/v1"},
      {"JSON with region, recognizer",
       "{\"auth-endpoint\": \"https://westus.api.cognitive.microsoft.com/sts/v1.0/issueToken\", \"auth-key\": \"k1\"}",
       SERVICE_RECOGNIZER, KEY_FILE_OK, "k1", "https://westus.api.cognitive.microsoft.com/sts/v1.0/issueToken",
       "https://westus.stt.speech.microsoft.com/speech/recognition/interactive/cognitiveservices/v1"},
      {"JSON without region",
       "{\"auth-endpoint\": \"https://api.cognitive.microsoft.com/sts/v1.0/issueToken\", \"auth-key\": \"k1\"}",
       SERVICE_SYNTHESIZER, KEY_FILE_OK, "k1", AZURE_TOKEN_ENDPOINT, AZURE_TTS_LEGACY_ENDPOINT},
      {"JSON with another token host", "{\"auth-endpoint\": \"https://127.0.0.1:9/token\", \"auth-key\": \"k1\"}",
       SERVICE_SYNTHESIZER, KEY_FILE_OK, "k1", "https://127.0.0.1:9/token", ""},
      {"long JSON is read whole", "{" + longPadding + "\"auth-key\": \"k2\", \"service-endpoint\": \"https://x/tts\"}",
       SERVICE_SYNTHESIZER, KEY_FILE_OK, "k2", AZURE_TOKEN_ENDPOINT, "https://x/tts"},
      {"wss service endpoint for the recognizer", "{\"auth-key\": \"k3\", \"service-endpoint\": \"wss://x/stt\"}",
       SERVICE_RECOGNIZER, KEY_FILE_OK, "k3", AZURE_TOKEN_ENDPOINT, "https://x/stt"},
      {"ws service endpoint for the recognizer", "{\"auth-key\": \"k3\", \"service-endpoint\": \"WS://x/stt\"}",
       SERVICE_RECOGNIZER, KEY_FILE_OK, "k3", AZURE_TOKEN_ENDPOINT, "http://x/stt"},
      {"wss kept for the synthesizer", "{\"auth-key\": \"k3\", \"service-endpoint\": \"wss://x/tts\"}",
       SERVICE_SYNTHESIZER, KEY_FILE_OK, "k3", AZURE_TOKEN_ENDPOINT, "wss://x/tts"},
      {"endpoint only", "{\"service-endpoint\": \"https://x/tts\"}", SERVICE_SYNTHESIZER, KEY_FILE_NO_KEY, "", "", ""},
      {"no endpoints", "{\"auth-key\": \"k\"}", SERVICE_SYNTHESIZER, KEY_FILE_NO_AUTH_ENDPOINT, "", "", ""},
      {"members of another type", "{\"auth-endpoint\": 5, \"auth-key\": [\"k\"], \"service-endpoint\": \"https://x\"}",
       SERVICE_SYNTHESIZER, KEY_FILE_NO_KEY, "", "", ""},
      {"broken JSON is no key", "{\"auth-key\": \"k\",\n", SERVICE_SYNTHESIZER, KEY_FILE_MALFORMED_JSON, "", "", ""},
      {"header injection in the key", "{\"auth-key\": \"k\\r\\nX: y\", \"service-endpoint\": \"https://x\"}",
       SERVICE_SYNTHESIZER, KEY_FILE_BAD_VALUE, "", "", ""},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.m_Name);
    SubscriptionKey key;
    ASSERT_EQ(ParseKeyFile(c.m_Content.data(), c.m_Content.size(), c.m_Kind, key), c.m_Result);
    if (c.m_Result != KEY_FILE_OK) continue;
    EXPECT_EQ(key.m_Key, c.m_Key);
    EXPECT_EQ(key.m_AuthEndpoint, c.m_AuthEndpoint);
    EXPECT_EQ(key.m_ServiceEndpoint, c.m_ServiceEndpoint);
  }
}

class KeyFileRegistryTest : public OxaAzureTest::LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
    apr_pool_create(&m_pPool, nullptr);
    AuthProfileRegistry::Config config;
    config.m_DataDir = m_Data.Path();
    config.m_PermittedDirs = {m_Data.Path(), m_Keys.Path()};
    config.m_MaxRequestProfiles = 2;
    // No loop: the profiles' first retrieval is not started.
    m_Registry.Configure(nullptr, config);
  }
  void TearDown() override {
    m_Registry.Clear();
    apr_pool_destroy(m_pPool);
  }

  static std::string Key(const std::string& key) {
    return "{\"auth-key\": \"" + key + "\", \"service-endpoint\": \"https://x\"}";
  }

  apr_pool_t* m_pPool = nullptr;
  OxaAzureTest::TempDir m_Data;
  OxaAzureTest::TempDir m_Keys;
  OxaAzureTest::TempDir m_Elsewhere;
  AuthProfileRegistry m_Registry;
};

TEST_F(KeyFileRegistryTest, ANameIsResolvedInTheDataFolderAndSharedByItsUsers) {
  m_Data.Write("key.json", Key("k1"));
  AuthProfile* first = m_Registry.Acquire("key.json", true, m_pPool);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetSubscriptionKey(), "k1");
  EXPECT_EQ(m_Registry.Acquire("key.json", true, m_pPool), first);
  // Another spelling of the same file is another profile.
  EXPECT_NE(m_Registry.Acquire("./key.json", true, m_pPool), first);
}

TEST_F(KeyFileRegistryTest, AWildcardPicksTheNewestMatch) {
  m_Keys.Write("tenant-a.json", Key("old"));
  const std::string newer = m_Keys.Write("tenant-b.json", Key("new"));
  const std::string touch = "touch -d '+1 minute' " + newer;
  ASSERT_EQ(std::system(touch.c_str()), 0);
  AuthProfile* profile = m_Registry.Acquire(m_Keys.Path() + "/tenant-*.json", false, m_pPool);
  ASSERT_NE(profile, nullptr);
  EXPECT_EQ(profile->GetSubscriptionKey(), "new");
  EXPECT_TRUE(Log().Contains("Determined Subscription Key File " + newer));
}

TEST_F(KeyFileRegistryTest, ARequestCannotNameAFileOutsideThePermittedFolders) {
  const std::string outside = m_Elsewhere.Write("key.json", Key("k"));
  m_Data.Write("inside.json", Key("k"));
  ASSERT_EQ(symlink(outside.c_str(), (m_Data.Path() + "/link.json").c_str()), 0);
  const char* refused[] = {"/etc/passwd", "../../etc/passwd", "link.json"};
  for (const char* name : refused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(m_Registry.Acquire(name, true, m_pPool), nullptr);
  }
  EXPECT_EQ(m_Registry.Acquire(outside, true, m_pPool), nullptr);
  EXPECT_TRUE(Log().Contains("Is Outside the Permitted Folders"));
  // The configuration may name any file; folders of the configuration are open to requests.
  EXPECT_NE(m_Registry.Acquire(outside, false, m_pPool), nullptr);
  EXPECT_NE(m_Registry.Acquire(m_Keys.Write("k.json", Key("k")), true, m_pPool), nullptr);
  EXPECT_NE(m_Registry.Acquire("inside.json", true, m_pPool), nullptr);
}

TEST_F(KeyFileRegistryTest, AFileWithoutAKeyIsRefusedAndNotRemembered) {
  m_Data.Write("endpoint-only.json", "{\"service-endpoint\": \"https://x/tts\"}");
  EXPECT_EQ(m_Registry.Acquire("endpoint-only.json", true, m_pPool), nullptr);
  EXPECT_TRUE(Log().Contains("Failed to Read Auth Key from File"));
  EXPECT_EQ(m_Registry.GetCount(), 0u);
  EXPECT_EQ(m_Registry.Acquire("missing.json", true, m_pPool), nullptr);
  EXPECT_TRUE(Log().Contains("Failed to Find Subscription Key File"));
}

TEST_F(KeyFileRegistryTest, RequestProfilesAreBoundedOldestUnusedFirst) {
  for (const char* name : {"a.json", "b.json", "c.json", "d.json"}) m_Data.Write(name, Key(name));
  AuthProfile* configured = m_Registry.Acquire("a.json", false, m_pPool);
  AuthProfile* b = m_Registry.Acquire("b.json", true, m_pPool);
  AuthProfile* c = m_Registry.Acquire("c.json", true, m_pPool);
  ASSERT_TRUE(configured && b && c);
  m_Registry.Release(b);
  m_Registry.Release(c);
  // Used again: now c is the oldest unused one.
  m_Registry.Release(m_Registry.Acquire("b.json", true, m_pPool));
  ASSERT_NE(m_Registry.Acquire("d.json", true, m_pPool), nullptr);
  EXPECT_EQ(m_Registry.Find("c.json"), nullptr);
  EXPECT_NE(m_Registry.Find("b.json"), nullptr);
  EXPECT_NE(m_Registry.Find("a.json"), nullptr) << "the configuration's profile is never released";
  EXPECT_EQ(m_Registry.GetCount(), 3u);
}

}  // namespace
