// The Azure recognizer's document settings: values the connection carries in 16 bits, the token
// timers, the tri-state single-utterance and the attribute rules that differ.
#include "OxaDocumentTest.h"
#include "OxaVeskSettings.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using OxaTest::LogCapture;
using VESK::StreamingRecogSettings;

// Each test loads settings from one ws-streaming-recognition element, and checks the warnings
// collected in the shared sm_pLog.
class VeskSettingsTest : public OxaTest::DocumentTest {
 protected:
  StreamingRecogSettings Load(const std::string& attributes) {
    // The attributes are pasted into the element as given, so Load("") yields an element with no
    // attributes, which the single-utterance test uses to get the default.
    return LoadSettings<StreamingRecogSettings>("<ws-streaming-recognition " + attributes + "/>");
  }
};

TEST_F(VeskSettingsTest, SixteenBitValuesAreClampedWithAWarningNamingTheAttribute) {
  // Pairs each attribute name with a pointer to the uint16_t field it fills, so one loop checks
  // every 16-bit setting the same way.
  struct Case {
    const char* m_Attribute;
    uint16_t StreamingRecogSettings::*m_pField;
  };
  const Case cases[] = {
      {"speech-phrase-timeout", &StreamingRecogSettings::m_SpeechPhraseTimeout},
      {"turn-end-timeout", &StreamingRecogSettings::m_TurnEndTimeout},
      {"connect-timeout", &StreamingRecogSettings::m_ConnectTimeout},
      {"ws-close-timeout", &StreamingRecogSettings::m_WsCloseTimeout},
      {"max-audio-data-chunks", &StreamingRecogSettings::m_MaxAudioDataChunks},
      {"max-connection-duration", &StreamingRecogSettings::m_MaxConnectionDuration},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m_Attribute);
    const std::string name = c.m_Attribute;
    // 65535 is the top of the range, so it is kept unchanged and must log no "Out of Range"
    // warning.
    EXPECT_EQ(Load(name + "=\"65535\"").*c.m_pField, 65535);
    EXPECT_EQ(sm_pLog->Count("Out of Range"), 0u);
    // 65536 would wrap to 0, which means "no timer".
    EXPECT_EQ(Load(name + "=\"65536\"").*c.m_pField, 65535);
    EXPECT_TRUE(sm_pLog->Contains("Value <65536> of Attribute <" + name + "> Out of Range: Using 65535"));
    // Negative values clamp to the bottom of the range, 0, and log a warning naming the value.
    EXPECT_EQ(Load(name + "=\"-1\"").*c.m_pField, 0);
    EXPECT_TRUE(sm_pLog->Contains("Value <-1> of Attribute <" + name + "> Out of Range: Using 0"));
    // Clearing here makes the "Out of Range" count at the start of the next case cover only that
    // attribute.
    sm_pLog->Clear();
  }
}

TEST_F(VeskSettingsTest, TokenTimersAreNeverNegative) {
  // "Auth-Request-Timeout" is written with capitals and is still applied, so attribute names match
  // regardless of case.
  const StreamingRecogSettings settings =
      Load("auth-validation-period=\"-5\" auth-reattempt-timeout=\"2\" Auth-Request-Timeout=\"99999999999\"");
  EXPECT_EQ(settings.m_AuthValidationPeriod, 0);
  EXPECT_EQ(settings.m_AuthReattemptTimeout, 2);
  // The cap is INT32_MAX / 1000 (2147483), not INT32_MAX. Two warnings are expected: one for -5
  // and one for the oversized value.
  EXPECT_EQ(settings.m_AuthRequestTimeout, INT32_MAX / 1000);
  EXPECT_EQ(sm_pLog->Count("Out of Range"), 2u);
}

TEST_F(VeskSettingsTest, SingleUtteranceIsLeftToTheEndpointUnlessSet) {
  EXPECT_EQ(Load("").m_SingleUtterance, VESK::SingleUtteranceUnset);
  EXPECT_EQ(Load("single-utterance=\"true\"").m_SingleUtterance, VESK::SingleUtteranceTrue);
  EXPECT_EQ(Load("single-utterance=\"false\"").m_SingleUtterance, VESK::SingleUtteranceFalse);
  // Boolean values are case-sensitive: "TRUE" is rejected with a warning and leaves the setting
  // Unset.
  EXPECT_EQ(Load("single-utterance=\"TRUE\"").m_SingleUtterance, VESK::SingleUtteranceUnset);
  EXPECT_TRUE(sm_pLog->Contains("Unexpected Value <TRUE> for Boolean Attribute <single-utterance>"));
}

// Mixed-case names are accepted here too. Unknown words behave differently by attribute:
// confidence-format falls back to Auto with a warning, while input-format becomes false silently.
// An unknown attribute name is logged and does not stop the load.
TEST_F(VeskSettingsTest, WordsAndUnknownNames) {
  const StreamingRecogSettings settings = Load(
      "Results-Format=\"Transparent\" start-of-input=\"INTERNAL\" tag-format=\"extended\" "
      "input-format=\"other\" confidence-format=\"percent\" http-proxy=\"http://proxy:3128\" colour=\"red\"");
  EXPECT_EQ(settings.m_ResultsFormat, VESK::ResultsFormatTransparent);
  EXPECT_EQ(settings.m_StartOfInput, VESK::StartOfInputInternal);
  EXPECT_TRUE(settings.m_ExtendedTagFormat);
  EXPECT_FALSE(settings.m_ExtendedInputFormat);
  EXPECT_EQ(settings.m_ConfidenceFormat, VESK::ConfidenceFormatAuto);
  EXPECT_EQ(settings.m_HttpProxy, "http://proxy:3128");
  EXPECT_TRUE(sm_pLog->Contains("Unexpected Value <percent> for Attribute <confidence-format>"));
  EXPECT_FALSE(sm_pLog->Contains("Unexpected Value <other>")) << "input-format ignores other words silently";
  EXPECT_TRUE(sm_pLog->Contains("Unknown Streaming Recognition Attribute <colour>"));
}

}  // namespace
