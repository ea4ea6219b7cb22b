// Synthesis detail records: the document, its escaping, names and registration.
#include <rapidjson/document.h>

#include <cstdio>
#include <string>

#include "OxaSdrManager.h"
#include "OxaUnitTestSupport.h"

using namespace LUMO;
using OxaUnitTest::LogCapture;
using OxaUnitTest::ReadFile;

namespace {

typedef SdrManager::SynthesisDetails Details;

// 2024-05-06 07:08:09 UTC, in microseconds.
const apr_time_t kStart = APR_TIME_C(1714979289) * APR_USEC_PER_SEC;

// Returns milliseconds after kStart in APR's microsecond time, so At(230) is kStart plus 230000.
apr_time_t At(int64_t ms) { return kStart + ms * 1000; }

// SetUp fills every field the record shows, with first audio at 230 ms and completion at 2450 ms
// after the start.
class SdrManagerTest : public OxaUnitTest::PoolTest {
 protected:
  void SetUp() override {
    PoolTest::SetUp();
    m_Details.m_Enabled = true;
    m_Details.m_MrcpVersion = MRCP_VERSION_2;
    m_Details.m_SamplingRate = 8000;
    m_Details.m_CodecName = "PCMU";
    m_Details.m_Language = "en-US";
    m_Details.m_VoiceName = "jenny";
    m_Details.m_VoiceGender = VOICE_GENDER_FEMALE;
    m_Details.m_StartTime = kStart;
    m_Details.m_FirstAudioTime = At(230);
    m_Details.m_EndTime = At(2450);
    m_Details.m_DataLength = 17600;
    m_Details.m_CompletionCause = SYNTHESIZER_COMPLETION_CAUSE_NORMAL;
    m_Details.m_Guid = "0123456789abcdef0123456789abcdef";
  }

  // The record, checked to be valid JSON (UTF-8 validated) whose one member is the record object.
  rapidjson::Document Parse(const std::string& record) {
    rapidjson::Document document;
    // ClientValuesAreEscaped depends on this check: its codec bytes \xff\xfe pass only if they
    // reach the record as valid UTF-8.
    document.Parse<rapidjson::kParseValidateEncodingFlag>(record.c_str(), record.size());
    EXPECT_FALSE(document.HasParseError()) << record;
    // These are checks rather than assertions, so the caller still gets the document. Callers that
    // index into it check IsObject first.
    EXPECT_TRUE(!document.HasParseError() && document.IsObject() && document.HasMember("synth-details-record"))
        << record;
    return document;
  }

  Details m_Details;
};

// Each member is a string with its unit. The two timestamps are relative to the start, and
// datetime is the start time in UTC to the second. The last member has no trailing comma.
TEST_F(SdrManagerTest, RecordLineByLine) {
  const std::string record = m_Details.ComposeRecord();
  EXPECT_EQ(
      "{\"synth-details-record\": {\n"
      "   \"datetime\": \"2024-05-06 07:08:09\",\n"
      "   \"guid\": \"0123456789abcdef0123456789abcdef\",\n"
      "   \"language\": \"en-US\",\n"
      "   \"voice-name\": \"jenny\",\n"
      "   \"voice-gender\": \"female\",\n"
      "   \"sampling-rate\": \"8000 Hz\",\n"
      "   \"codec\": \"PCMU\",\n"
      "   \"data-length\": \"17600 bytes\",\n"
      "   \"start-of-streaming-ts\": \"230 ms\",\n"
      "   \"completion-ts\": \"2450 ms\",\n"
      "   \"completion-cause\": \"normal\"\n"
      "}}\n",
      record);
  Parse(record);

  // Unspecified gender, another cause, and no audio ever: the streaming moment is left out.
  m_Details.m_VoiceGender = VOICE_GENDER_UNDEFINED;
  m_Details.m_CompletionCause = SYNTHESIZER_COMPLETION_CAUSE_ERROR;
  // A zero first-audio time drops start-of-streaming-ts. The Parse below checks that the record
  // stays valid JSON without it.
  m_Details.m_FirstAudioTime = 0;
  m_Details.m_DataLength = 0;
  const std::string silent = m_Details.ComposeRecord();
  // An undefined gender is written as an empty string rather than left out.
  EXPECT_NE(std::string::npos, silent.find("   \"voice-gender\": \"\",\n"));
  EXPECT_NE(std::string::npos, silent.find("   \"completion-cause\": \"error\"\n"));
  EXPECT_EQ(std::string::npos, silent.find("start-of-streaming-ts"));
  Parse(silent);
}

// Each value holds a character that would break JSON: a quote, a backslash, a newline, a control
// byte, and a guid that tries to close the record and open a member of its own.
TEST_F(SdrManagerTest, ClientValuesAreEscaped) {
  m_Details.m_Language = "en\"-US";
  m_Details.m_VoiceName = "a\\b\nc\x01";
  m_Details.m_Guid = "\"}}, \"evil\": {\"x";
  m_Details.m_CodecName = std::string("\xff\xfe", 2);
  const rapidjson::Document document = Parse(m_Details.ComposeRecord());
  ASSERT_TRUE(document.IsObject());
  const rapidjson::Value& record = document["synth-details-record"];
  EXPECT_STREQ("en\"-US", record["language"].GetString());
  EXPECT_STREQ("a\\b\nc\x01", record["voice-name"].GetString());
  EXPECT_STREQ("\"}}, \"evil\": {\"x", record["guid"].GetString());
  // A single top-level member shows that the guid stayed inside the record object.
  EXPECT_EQ(1u, document.MemberCount());
}

TEST_F(SdrManagerTest, SaveRecordWritesAndRegistersInsideTheFolder) {
  SdrManager::Settings settings;
  settings.m_Folder = TempFolder() + "/sdr";
  settings.m_SaveRecords = true;
  settings.m_UseLoggingTag = true;
  SdrManager manager(settings);
  ASSERT_TRUE(manager.LoadFileEntries());
  EXPECT_TRUE(manager.GetSaveRecords());

  // With an empty tag, the name is the prefix, channel and number. In a tag, quote, backslash and
  // slash become '_' while dots stay, so this tag adds no path separator.
  EXPECT_EQ("oxalumo-ch1-3.json", manager.ComposeName("ch1", 3, ""));
  m_Details.m_Name = manager.ComposeName("ch1", 3, "a\"b\\c/../../x");
  EXPECT_EQ("oxalumo-ch1-3-a_b_c_.._.._x.json", m_Details.m_Name);
  // The record is registered under its end time, At(2450), and the file holds exactly the composed
  // record.
  ASSERT_TRUE(manager.SaveRecord(m_Details));
  EXPECT_EQ(1u, manager.GetFileEntryCount());
  EXPECT_EQ(At(2450), manager.GetFileEntries().begin()->first);
  EXPECT_EQ(m_Details.ComposeRecord(), ReadFile(settings.m_Folder + "/" + m_Details.m_Name));

  // Names that contain a slash, or are "..", are refused and not registered.
  for (const char* bad : {"../x.json", "/tmp/x.json", "a/b.json", ".."}) {
    m_Details.m_Name = bad;
    EXPECT_FALSE(manager.SaveRecord(m_Details)) << bad;
  }
  EXPECT_EQ(1u, manager.GetFileEntryCount());

  // This folder is never created, so opening the file fails, nothing is registered, and the
  // failure is logged with the full path.
  settings.m_Folder = TempFolder() + "/missing";
  SdrManager broken(settings);
  m_Details.m_Name = "oxalumo-ch1-4.json";
  EXPECT_FALSE(broken.SaveRecord(m_Details));
  EXPECT_EQ(0u, broken.GetFileEntryCount());
  EXPECT_TRUE(LogCapture::Contains("Failed to Open SDR File " + settings.m_Folder + "/oxalumo-ch1-4.json"));
}

// A zero time clears the output instead of keeping its old text. At(999) falls in the same second
// as the start, so the part below a second is dropped.
TEST_F(SdrManagerTest, TimestampAndReset) {
  std::string text = "kept?";
  Details::GetTimestampStr(0, text);
  EXPECT_EQ("", text);
  Details::GetTimestampStr(At(999), text);
  EXPECT_EQ("2024-05-06 07:08:09", text);
  // After Reset the details are disabled, with zero times and length, the unknown cause and the
  // undefined gender.
  m_Details.Reset();
  EXPECT_FALSE(m_Details.m_Enabled);
  EXPECT_EQ(0, m_Details.m_StartTime);
  EXPECT_EQ(0u, m_Details.m_DataLength);
  EXPECT_EQ(SYNTHESIZER_COMPLETION_CAUSE_UNKNOWN, m_Details.m_CompletionCause);
  EXPECT_EQ(VOICE_GENDER_UNDEFINED, m_Details.m_VoiceGender);
}

// Attribute names match regardless of case, as 'Record-Folder' shows, but boolean values do not:
// 'True' is logged and purge-existing stays false. Load still returns true despite the bad value
// and the unknown attribute, which are only logged.
TEST_F(SdrManagerTest, SettingsLoad) {
  apr_xml_doc* doc = ParseXml(
      "<sdr-manager save-records='true' Record-Folder='sdr' purge-existing='True' max-file-age='5' "
      "max-file-count='7' file-prefix='p-' file-ext='.js' use-logging-tag='true' log-level='DEBUG' other='1'/>");
  ASSERT_TRUE(doc);
  SdrManager::Settings settings;
  EXPECT_TRUE(settings.Load(doc->root));
  EXPECT_TRUE(settings.m_SaveRecords);
  EXPECT_EQ("sdr", settings.m_Folder);
  EXPECT_FALSE(settings.m_PurgeExisting);
  EXPECT_EQ(5u, settings.m_MaxFileAge);
  EXPECT_EQ(7u, settings.m_MaxFileCount);
  EXPECT_EQ("p-", settings.m_FilePrefix);
  EXPECT_EQ(".js", settings.m_FileExt);
  EXPECT_TRUE(settings.m_UseLoggingTag);
  EXPECT_EQ(Trelka::LOG_LEVEL_DEBUG, settings.m_LogLevel);
  EXPECT_TRUE(LogCapture::Contains("Unexpected Value <True> for Boolean Attribute <purge-existing>"));
  EXPECT_TRUE(LogCapture::Contains("Unknown SDR Manager Attribute <other>"));
}

}  // namespace
