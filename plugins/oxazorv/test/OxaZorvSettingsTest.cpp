// The Google recognizer's document settings: the attribute rules that differ from one another
// (case of names and values, lists, bad values keeping the default).
#include "OxaDocumentTest.h"
#include "OxaZorvEngine.h"
#include "OxaZorvSettings.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using OxaTest::LogCapture;

// Fixture that adds a helper for loading streaming settings from attribute text alone; it reads
// warnings through the shared log capture sm_pLog.
class SettingsTest : public OxaTest::DocumentTest {
 protected:
  // Wraps the attributes in a self-closing element, so Load("a=\"1\"") parses
  // "<streaming-recognition a=\"1\"/>".
  ZORV::StreamingRecogSettings Load(const std::string& attributes) {
    return LoadSettings<ZORV::StreamingRecogSettings>("<streaming-recognition " + attributes + "/>");
  }
};

TEST_F(SettingsTest, AlternateLanguagesDropBlanksAndEmptyItems) {
  // The doubled comma and the trailing comma give empty items, and the spaces before de-DE and
  // it-IT must be trimmed, so exactly three entries are expected.
  ZORV::StreamingRecogSettings settings = Load("alternate-languages=\"fr-FR, de-DE,, it-IT,\"");
  EXPECT_EQ(settings.m_AlternateLanguages, (std::vector<std::string>{"fr-FR", "de-DE", "it-IT"}));
  // A per-request value replaces the list, it does not add to it.
  ZORV::ParseAlternateLanguages("es-ES", settings.m_AlternateLanguages);
  // The three-entry list from the attribute is expected to end up as the single entry es-ES.
  EXPECT_EQ(settings.m_AlternateLanguages, std::vector<std::string>{"es-ES"});
}

TEST_F(SettingsTest, ValueRulesPerAttribute) {
  // Each case pairs attribute text with the warning it should log and a predicate over the loaded
  // settings.
  struct Case {
    const char* m_Attributes;
    const char* m_Warning;  // empty: none
    bool (*m_Check)(const ZORV::StreamingRecogSettings&);
  };
  // In the warning cases, the predicate checks that the field still holds the value it has without
  // the attribute. For example, single-utterance="yes" must leave m_SingleUtterance true.
  const Case cases[] = {
      // Names ignore case, tag-format values do not.
      {"Tag-Format=\"SEMANTICS/XML\"", "Unexpected Value <SEMANTICS/XML> for Attribute <Tag-Format>",
       [](const ZORV::StreamingRecogSettings& s) { return s.m_TagFormat == ZORV::TagFormatDefault; }},
      {"tag-format=\"semantics/json\"", "",
       [](const ZORV::StreamingRecogSettings& s) { return s.m_TagFormat == ZORV::TagFormatSemanticsJson; }},
      // confidence-format and start-of-input values ignore case.
      {"confidence-format=\"MrcpV1\"", "",
       [](const ZORV::StreamingRecogSettings& s) { return s.m_ConfidenceFormat == ZORV::ConfidenceFormatMrcpv1; }},
      {"confidence-format=\"percent\"", "Unexpected Value <percent> for Attribute <confidence-format>",
       [](const ZORV::StreamingRecogSettings& s) { return s.m_ConfidenceFormat == ZORV::ConfidenceFormatAuto; }},
      {"START-OF-INPUT=\"Internal\"", "",
       [](const ZORV::StreamingRecogSettings& s) { return s.m_StartOfInput == ZORV::StartOfInputInternal; }},
      // Booleans are exactly true or false.
      {"single-utterance=\"yes\"", "Unexpected Value <yes> for Boolean Attribute <single-utterance>",
       [](const ZORV::StreamingRecogSettings& s) { return s.m_SingleUtterance; }},
      {"secure-transport=\"False\"", "Unexpected Value <False> for Boolean Attribute <secure-transport>",
       [](const ZORV::StreamingRecogSettings& s) { return s.m_SecureTransport; }},
      {"match-srgs=\"false\" grammar-param-separator=\"|;\"", "",
       [](const ZORV::StreamingRecogSettings& s) {
         // The separator value has two characters, but only the first one, '|', is expected to be
         // kept.
         return !s.m_Grammar.m_MatchSrgs && s.m_Grammar.m_ParamSeparator == '|';
       }},
      {"max-alternatives=\"3\" stream-creation-timeout=\"250\"", "",
       [](const ZORV::StreamingRecogSettings& s) {
         // Both numeric attributes in one element must be applied, so neither may overwrite the
         // other.
         return s.m_MaxAlternatives == 3 && s.m_StreamCreationTimeout == 250;
       }},
      {"no-such-thing=\"1\"", "Unknown Streaming Recognition Attribute <no-such-thing>",
       [](const ZORV::StreamingRecogSettings& s) { return s.m_Language == "en-US"; }},
  };
  for (const Case& c : cases) {
    // Clearing before each load keeps messages from an earlier case from matching, or failing,
    // this one.
    sm_pLog->Clear();
    ZORV::StreamingRecogSettings settings = Load(c.m_Attributes);
    EXPECT_TRUE(c.m_Check(settings)) << c.m_Attributes;
    // A case with a non-empty warning only needs that text somewhere in the captured log.
    if (*c.m_Warning) {
      EXPECT_TRUE(sm_pLog->Contains(c.m_Warning)) << c.m_Attributes;
      // The expected warning itself would fail the check below, so it is skipped for these cases.
      continue;
    }
    for (const LogCapture::Line& line : sm_pLog->Lines()) {
      // Every line must have a priority number above APT_PRIO_WARNING, which on the APT scale
      // means less severe than a warning.
      EXPECT_GT(line.m_Priority, APT_PRIO_WARNING) << c.m_Attributes << ": " << line.m_Text;
    }
  }
}

TEST_F(SettingsTest, WebhookAttributes) {
  ZORV::WebhookSettings settings;
  // The capitalised Enable checks that webhook names ignore case, and other is an attribute the
  // loader does not know.
  const apr_xml_elem* element = Parse(
      "<webhook Enable=\"true\" service-uri=\"hooks:50051\" auth-token=\"t0k\" deadline=\"1500\" other=\"1\" "
      "allow-insecure-token=\"true\"/>");
  ASSERT_NE(element, nullptr);
  // The attributes after the unknown one, such as allow-insecure-token, are still expected to
  // load.
  settings.Load(element);
  EXPECT_TRUE(settings.m_Enable);
  EXPECT_EQ(settings.m_ServiceUri, "hooks:50051");
  // No attribute sets the secure connection, and the test expects it to be false.
  EXPECT_FALSE(settings.m_SecureConnection);
  EXPECT_EQ(settings.m_AuthToken, "t0k");
  EXPECT_TRUE(settings.m_AllowInsecureToken);
  EXPECT_EQ(settings.m_Deadline, 1500);
  EXPECT_TRUE(sm_pLog->Contains("Unknown Webhook Attribute <other>"));
  // The token's value never reaches the log.
  EXPECT_TRUE(sm_pLog->Contains("Load Webhook Attribute: auth-token = <hidden, 3 bytes>"));
  // The whole log is searched for the raw token, so any line that prints it fails. Only its
  // length, 3 bytes for t0k, may appear.
  EXPECT_FALSE(sm_pLog->Contains("t0k"));
}

TEST(EngineTest, RegionalAudience) {
  // An empty region gives an empty audience, while eu becomes the hyphenated host prefix
  // eu-speech.
  EXPECT_EQ(ZORV::Engine::ComposeAudience(""), "");
  EXPECT_EQ(ZORV::Engine::ComposeAudience("eu"), "https://eu-speech.googleapis.com/");
}

}  // namespace
