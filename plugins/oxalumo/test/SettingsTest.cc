// The synth-settings element, the voices document and voice selection, and the
// waveform-manager element's naming rules.
#include <string>
#include <vector>

#include "OxaLumoSettings.h"
#include "OxaUnitTestSupport.h"
#include "OxaWaveformManager.h"

using namespace LUMO;

namespace {

// Fixture shared by the settings tests. It adds one helper that turns inline XML into an element,
// using the pool and parser of the inherited base.
class SettingsTest : public OxaUnitTest::PoolTest {
 protected:
  // Returns null instead of dereferencing when ParseXml gives no document. That is why every
  // caller asserts the element before passing it to Load.
  const apr_xml_elem* Element(const std::string& text) {
    apr_xml_doc* doc = ParseXml(text);
    return doc ? doc->root : nullptr;
  }
};

// These are the values a SynthSettings holds before any Load. The refused-value test below depends
// on the gender, prosody, caching and request-timeout defaults staying as they are here.
TEST_F(SettingsTest, SynthSettingsDefaults) {
  SynthSettings settings;
  EXPECT_EQ("en-US", settings.m_Language);
  EXPECT_EQ(VOICE_GENDER_UNDEFINED, settings.m_VoiceGender);
  EXPECT_FALSE(settings.m_Prosody.IsSet());
  EXPECT_EQ(480, settings.m_AuthValidationPeriod);
  EXPECT_EQ(30, settings.m_RequestTimeout);
  EXPECT_FALSE(settings.m_Caching);
}

TEST_F(SettingsTest, SynthSettingsLoad) {
  // Sets one attribute of every kind the loader accepts. The mixed-case Bypass-SSML spelling is
  // still applied, and the empty prosody-contour adds nothing to the generated prosody.
  const apr_xml_elem* elem = Element(
      "<synth-settings language='de-DE' Bypass-SSML='true' "
      "voice-name='anna' voice-gender='female'"
      " prosody-pitch='+5st' prosody-contour='' prosody-rate='+20' "
      "prosody-volume='-6' prosody-duration='2s'"
      " debug-logging='true' auth-validation-period='300' "
      "auth-reattempt-timeout='10' auth-request-timeout='5'"
      " request-timeout='12' http-proxy='http://proxy:3128' "
      "caching='true' persistent-connection='true'/>");
  ASSERT_TRUE(elem);
  SynthSettings settings;
  EXPECT_TRUE(settings.Load(elem));
  EXPECT_EQ("de-DE", settings.m_Language);
  EXPECT_TRUE(settings.m_BypassSsml);
  EXPECT_EQ("anna", settings.m_VoiceName);
  EXPECT_EQ(VOICE_GENDER_FEMALE, settings.m_VoiceGender);
  std::string attributes;
  settings.m_Prosody.Generate(attributes);
  // Generate writes the attributes in the order rate, volume, pitch, duration, not in the
  // element's order. The relative rate +20 becomes the multiplier 1.2, and volume -6 gains a
  // percent sign.
  EXPECT_EQ(" rate=\"1.2\" volume=\"-6%\" pitch=\"+5st\" duration=\"2s\"", attributes);
  EXPECT_TRUE(settings.m_DebugLogging);
  EXPECT_EQ(300, settings.m_AuthValidationPeriod);
  EXPECT_EQ(10, settings.m_AuthReattemptTimeout);
  EXPECT_EQ(5, settings.m_AuthRequestTimeout);
  EXPECT_EQ(12, settings.m_RequestTimeout);
  EXPECT_EQ("http://proxy:3128", settings.m_HttpProxy);
  EXPECT_TRUE(settings.m_Caching);
  EXPECT_TRUE(settings.m_PersistentConnection);
  // Each accepted attribute is logged with its name and value. Only the first one's message is
  // checked.
  EXPECT_TRUE(OxaUnitTest::LogCapture::Contains("Load Synth Attribute: language = de-DE"));
}

// Each case loads an element with a single bad attribute into fresh settings. It checks the
// warning text and that the watched fields still hold their defaults, so a refused value changes
// none of them.
TEST_F(SettingsTest, SynthSettingsRefusedValuesKeepTheDefault) {
  // 'Male' and 'TRUE' are refused, although the lower-case 'female' and 'true' load in the test
  // above. request-timeout must be a positive integer with nothing after the digits, so 0, -5, ten
  // and 30s all fail. An attribute the loader does not know gets a warning of its own.
  const struct {
    const char* attribute;
    const char* value;
    const char* warning;
  } cases[] = {
      {"voice-gender", "Male", "Unexpected Value <Male> for Attribute <voice-gender>"},
      {"prosody-rate", "quick", "Unexpected Value <quick> for Attribute <prosody-rate>"},
      {"prosody-volume", "shout", "Unexpected Value <shout> for Attribute <prosody-volume>"},
      {"caching", "TRUE", "Unexpected Value <TRUE> for Boolean Attribute <caching>"},
      {"request-timeout", "0", "Unexpected Value <0> for Attribute <request-timeout>"},
      {"request-timeout", "-5", "Unexpected Value <-5> for Attribute <request-timeout>"},
      {"request-timeout", "ten", "Unexpected Value <ten> for Attribute <request-timeout>"},
      {"request-timeout", "30s", "Unexpected Value <30s> for Attribute <request-timeout>"},
      {"colour", "blue", "Unknown Synth Attribute <colour>"},
  };
  for (const auto& c : cases) {
    // Clears the capture before each case, so Contains can only match the warning this element
    // produced and not one left from the previous case.
    OxaUnitTest::LogCapture::Clear();
    const apr_xml_elem* elem = Element(std::string("<synth-settings ") + c.attribute + "='" + c.value + "'/>");
    ASSERT_TRUE(elem);
    SynthSettings settings;
    settings.Load(elem);
    EXPECT_TRUE(OxaUnitTest::LogCapture::Contains(c.warning)) << c.warning;
    EXPECT_EQ(VOICE_GENDER_UNDEFINED, settings.m_VoiceGender);
    EXPECT_FALSE(settings.m_Prosody.IsSet()) << c.attribute;
    EXPECT_FALSE(settings.m_Caching);
    EXPECT_EQ(30, settings.m_RequestTimeout);
  }
}

// Voice catalog with deliberate oddities. katja uses mixed-case attribute names plus an extra age
// attribute, sam has an empty gender, a second jenny repeats a loaded name, and a stray voices
// element sits inside the root. The three en-US voices are not in name order.
const char kVoices[] =
    "<oxaazurevoices>"
    "<voice name='jenny' gender='Female' language='en-US' "
    "service-name='en-US-JennyNeural'/>"
    "<voice name='guy' gender='Male' language='en-US' "
    "service-name='en-US-GuyNeural'/>"
    "<voice name='aria' gender='Female' language='en-US' "
    "service-name='en-US-AriaNeural'/>"
    "<voice NAME='katja' Gender='Female' LANGUAGE='de-DE' "
    "Service-Name='de-DE-KatjaNeural' age='30'/>"
    "<voice name='conrad' gender='Male' language='de-DE' "
    "service-name='de-DE-ConradNeural'/>"
    "<voice name='sam' gender='' language='en-GB' "
    "service-name='en-GB-SamNeural'/>"
    "<voice name='jenny' gender='Male' language='fr-FR' "
    "service-name='duplicate'/>"
    "<voices/>"
    "</oxaazurevoices>";

// Seven voice elements yield six entries. The repeated jenny is refused with a warning and the
// first definition stays, as its service name shows. The stray voices child is reported and
// skipped, and the load still succeeds.
TEST_F(SettingsTest, VoicesDocument) {
  apr_xml_doc* doc = ParseXml(kVoices);
  ASSERT_TRUE(doc);
  VoiceCatalog catalog;
  ASSERT_TRUE(catalog.LoadDocument(doc));
  EXPECT_EQ(6u, catalog.GetCount());
  EXPECT_TRUE(OxaUnitTest::LogCapture::Contains("Failed to Add Voice <jenny>"));
  EXPECT_TRUE(OxaUnitTest::LogCapture::Contains("Unknown Element <voices>"));
  const VoiceFont* jenny = catalog.FindByName("jenny");
  ASSERT_TRUE(jenny);
  EXPECT_EQ("en-US-JennyNeural", jenny->m_ServiceName);
  // katja loads even though its attribute names are written in mixed case and it carries an age
  // attribute the loader does not use.
  const VoiceFont* katja = catalog.FindByName("katja");
  ASSERT_TRUE(katja);
  EXPECT_EQ("Female", katja->m_Gender);
  EXPECT_EQ("de-DE", katja->m_Language);
  // Names are matched with their case as stored, so 'Jenny' finds nothing where 'jenny' does.
  EXPECT_FALSE(catalog.FindByName("Jenny"));

  // Languages, unlike names, match without regard to case. The three matches come back in name
  // order (aria, guy, jenny), not in document order (jenny, guy, aria).
  const std::vector<const VoiceFont*> english = catalog.FindByLanguage("EN-us");
  ASSERT_EQ(3u, english.size());
  EXPECT_EQ("aria", english[0]->m_Name);
  EXPECT_EQ("guy", english[1]->m_Name);
  EXPECT_EQ("jenny", english[2]->m_Name);
}

// The root must be oxaazurevoices as spelt here. A differently cased root or another element name
// is refused as an unknown document, and so is a null document. A root with no children loads
// successfully with zero voices.
TEST_F(SettingsTest, VoicesDocumentRoot) {
  for (const char* text : {"<OxaAzureVoices/>", "<voices/>"}) {
    apr_xml_doc* doc = ParseXml(text);
    ASSERT_TRUE(doc);
    VoiceCatalog catalog;
    // Clearing per root keeps the Unknown Document check from being satisfied by the previous
    // iteration's log.
    OxaUnitTest::LogCapture::Clear();
    EXPECT_FALSE(catalog.LoadDocument(doc)) << text;
    EXPECT_TRUE(OxaUnitTest::LogCapture::Contains("Unknown Document")) << text;
  }
  VoiceCatalog catalog;
  EXPECT_FALSE(catalog.LoadDocument(nullptr));
  apr_xml_doc* empty = ParseXml("<oxaazurevoices/>");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(catalog.LoadDocument(empty));
  EXPECT_EQ(0u, catalog.GetCount());
}

TEST_F(SettingsTest, SelectVoice) {
  apr_xml_doc* doc = ParseXml(kVoices);
  ASSERT_TRUE(doc);
  VoiceCatalog catalog;
  ASSERT_TRUE(catalog.LoadDocument(doc));
  // Within a language, a name found there wins whatever gender is asked, for example guy requested
  // as female. A name absent from that language, or a gender none of its voices has, falls back to
  // aria, the first en-US voice by name. A language without voices gives nothing, even for a name
  // known elsewhere. With no language, the name is matched with its case as stored and gender is
  // ignored. Gender alone picks conrad for male and blank-gendered sam for neutral. Nothing at all
  // selects no voice.
  const struct {
    const char* language;
    const char* name;
    int gender;
    const char* expected;  // service name, null: no voice
  } cases[] = {
      {"en-US", "guy", VOICE_GENDER_UNDEFINED, "en-US-GuyNeural"},
      {"EN-US", "guy", VOICE_GENDER_FEMALE, "en-US-GuyNeural"},
      {"en-us", "Guy", VOICE_GENDER_MALE, "en-US-GuyNeural"},
      {"en-US", "", VOICE_GENDER_FEMALE, "en-US-AriaNeural"},
      {"en-US", "katja", VOICE_GENDER_UNDEFINED, "en-US-AriaNeural"},
      {"en-US", "", VOICE_GENDER_NEUTRAL, "en-US-AriaNeural"},
      {"en-GB", "", VOICE_GENDER_NEUTRAL, "en-GB-SamNeural"},
      {"de-DE", "", VOICE_GENDER_MALE, "de-DE-ConradNeural"},
      {"it-IT", "jenny", VOICE_GENDER_FEMALE, nullptr},
      {"", "katja", VOICE_GENDER_MALE, "de-DE-KatjaNeural"},
      {"", "Katja", VOICE_GENDER_UNDEFINED, nullptr},
      {"", "", VOICE_GENDER_MALE, "de-DE-ConradNeural"},
      {"", "", VOICE_GENDER_NEUTRAL, "en-GB-SamNeural"},
      {"", "", VOICE_GENDER_UNDEFINED, nullptr},
  };
  for (const auto& c : cases) {
    // The last two arguments appear in the log line checked after the loop as the <ch1@lumo>
    // suffix.
    const VoiceFont* voice = catalog.SelectVoice(c.language, c.name, c.gender, "ch1", "lumo");
    // The table has no label column, so this string names the case in failure output.
    const std::string trace = std::string(c.language) + "/" + c.name + "/" + std::to_string(c.gender);
    if (!c.expected) {
      EXPECT_FALSE(voice) << trace;
      continue;
    }
    ASSERT_TRUE(voice) << trace;
    EXPECT_EQ(c.expected, voice->m_ServiceName) << trace;
  }
  EXPECT_TRUE(
      OxaUnitTest::LogCapture::Contains("Found voice [en-US-GuyNeural] by language [en-US] and name [guy] "
                                        "<ch1@lumo>"));
}

// Loads the sample voices file named by OXA_TEST_SAMPLE_VOICES. It must load with no warning-level
// log line and must serve an en-US request that gives neither name nor gender.
TEST_F(SettingsTest, SampleVoicesDocumentLoads) {
  apr_file_t* file = nullptr;
  ASSERT_EQ(APR_SUCCESS, apr_file_open(&file, OXA_TEST_SAMPLE_VOICES, APR_READ, 0, m_pPool));
  apr_xml_parser* parser = nullptr;
  apr_xml_doc* doc = nullptr;
  // 2000 is the buffer length apr_xml_parse_file reads with; a larger file is read in several
  // passes.
  ASSERT_EQ(APR_SUCCESS, apr_xml_parse_file(m_pPool, &parser, &doc, file, 2000));
  VoiceCatalog catalog;
  ASSERT_TRUE(catalog.LoadDocument(doc));
  EXPECT_GT(catalog.GetCount(), 0u);
  // A warning here, such as an unknown attribute or a duplicate voice name, means the sample and
  // the loader disagree.
  for (const auto& line : OxaUnitTest::LogCapture::Lines()) EXPECT_NE(APT_PRIO_WARNING, line.first) << line.second;
  EXPECT_TRUE(catalog.SelectVoice("en-US", "", VOICE_GENDER_UNDEFINED, "ch1", "lumo"));
}

// A prefix may be empty or contain dots, but no slash. The extension must start with a dot,
// contain no slash, and not end in .cache in any letter case. '.cache.wav' passes because it ends
// in .wav, while 'x.cache' fails on both counts.
TEST_F(SettingsTest, WaveformFileNaming) {
  const struct {
    const char* prefix;
    const char* ext;
    bool accepted;
  } cases[] = {
      {"oxalumo-", ".wav", true},       {"", ".wav", true},
      {"oxa.lumo-", ".wav", true},      {"oxa.lumo-", "", false},
      {"oxalumo-", "wav", false},       {"oxalumo-", ".cache", false},
      {"oxalumo-", ".CACHE", false},    {"oxalumo-", "x.cache", false},
      {"oxalumo-", ".cache.wav", true}, {"../", ".wav", false},
      {"a/b-", ".wav", false},          {"oxalumo-", ".wav/x", false},
  };
  for (const auto& c : cases) {
    std::string reason;
    EXPECT_EQ(c.accepted, WaveformManagerSettings::CheckFileNaming(c.prefix, c.ext, reason))
        << c.prefix << " " << c.ext;
    // reason is filled exactly when the naming is refused, so the returned flag and an empty
    // reason always agree.
    EXPECT_EQ(c.accepted, reason.empty()) << c.prefix << " " << c.ext;
  }
}

TEST_F(SettingsTest, WaveformManagerLoad) {
  // max-file-age and max-file-count load as unsigned counts, and the cache record extension may be
  // set apart from the waveform extension.
  const apr_xml_elem* elem = Element(
      "<waveform-manager save-waveforms='true' "
      "waveform-base-uri='http://tts.local/prompts' waveform-folder='wav'"
      " purge-existing='true' max-file-age='5' max-file-count='7' "
      "file-prefix='cache-' file-ext='.raw.wav'"
      " cache-file-ext='.x' log-level='DEBUG' use-logging-tag='true' "
      "play-folders=' /srv/a ; ; b '/>");
  ASSERT_TRUE(elem);
  WaveformManagerSettings settings;
  EXPECT_TRUE(settings.Load(elem));
  EXPECT_TRUE(settings.m_SaveWaveforms);
  EXPECT_EQ("http://tts.local/prompts", settings.m_BaseUri);
  EXPECT_EQ("wav", settings.m_Folder);
  EXPECT_TRUE(settings.m_PurgeExisting);
  EXPECT_EQ(5u, settings.m_MaxFileAge);
  EXPECT_EQ(7u, settings.m_MaxFileCount);
  EXPECT_EQ("cache-", settings.m_FilePrefix);
  EXPECT_EQ(".raw.wav", settings.m_FileExt);
  EXPECT_EQ(".x", settings.m_CacheFileExt);
  EXPECT_TRUE(settings.m_UseLoggingTag);
  // The waveform folder comes first in the playback folders. play-folders is split on semicolons,
  // each part is trimmed and empty parts are dropped, so ' /srv/a ; ; b ' adds /srv/a and b.
  EXPECT_EQ((std::vector<std::string>{"wav", "/srv/a", "b"}), settings.GetPlaybackFolders());

  OxaUnitTest::LogCapture::Clear();
  WaveformManagerSettings refused;
  const apr_xml_elem* collide = Element("<waveform-manager file-prefix='p-' file-ext='.cache' unknown='1'/>");
  ASSERT_TRUE(collide);
  // A refused naming leaves prefix and extension both at their defaults, rather than taking the
  // acceptable prefix alone, and makes Load report failure. The unknown attribute is still
  // reported alongside.
  EXPECT_FALSE(refused.Load(collide));
  EXPECT_EQ("oxalumo-", refused.m_FilePrefix);
  EXPECT_EQ(".wav", refused.m_FileExt);
  EXPECT_TRUE(OxaUnitTest::LogCapture::Contains("Unknown Waveform Manager Attribute <unknown>"));
  // The refusal warning must start its line, which is why find must return 0 rather than a plain
  // Contains being used.
  bool warned = false;
  for (const auto& line : OxaUnitTest::LogCapture::Lines())
    warned |= line.first == APT_PRIO_WARNING && line.second.find("Refused Waveform File Naming") == 0;
  EXPECT_TRUE(warned);
}

}  // namespace
