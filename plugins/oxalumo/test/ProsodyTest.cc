// Prosody words and numbers, their SSML form, their cache-record form and their
// comparison.
#include <gtest/gtest.h>

#include <string>

#include "OxaSynthContent.h"

using namespace LUMO;

namespace {

// Parses a rate that the case expects to be accepted. A refusal fails the test but still returns
// the unset ProsodyParams.
ProsodyParams Rate(const char* text) {
  ProsodyParams prosody;
  EXPECT_TRUE(prosody.ParseProsodyRate(text)) << text;
  return prosody;
}

// Works like Rate, for volume words and numbers.
ProsodyParams Volume(const char* text) {
  ProsodyParams prosody;
  EXPECT_TRUE(prosody.ParseProsodyVolume(text)) << text;
  return prosody;
}

// Labels must be lower case ("Fast" is refused) and are generated back as written. A signed number
// is a percent change turned into a multiplier: "+20" and "+20%" give 1.2, and "-20" gives 0.8. An
// unsigned number is kept as it is. Zero, "-100" (which would make the multiplier zero, as "0"
// does), non-finite values, hex and garbage are refused.
TEST(ProsodyTest, RateSettings) {
  const struct {
    const char* text;
    const char* generated;  // null: refused, the rate stays unset
  } cases[] = {
      {"x-slow", "x-slow"}, {"fast", "fast"},   {"default", "default"}, {"+20", "1.2"},
      {"-20", "0.8"},       {"+20%", "1.2"},    {"1.5", "1.5"},         {"2", "2"},
      {"Fast", nullptr},    {"quick", nullptr}, {"", nullptr},          {"-100", nullptr},
      {"+abc", nullptr},    {"+inf", nullptr},  {"0x10", nullptr},      {"0", nullptr},
      {"nan", nullptr},
  };
  for (const auto& c : cases) {
    ProsodyParams prosody;
    EXPECT_EQ(c.generated != nullptr, prosody.ParseProsodyRate(c.text)) << c.text;
    std::string value;
    // Generating from the resulting rate succeeds exactly when parsing did. A refused text leaves
    // the rate unset, and an unset rate generates nothing.
    EXPECT_EQ(c.generated != nullptr, ProsodyParams::GenerateProsodyRate(prosody.m_Rate, value)) << c.text;
    if (c.generated) {
      EXPECT_EQ(c.generated, value) << c.text;
    }
    // IsSet follows the rate here because nothing else in the fresh ProsodyParams was touched.
    EXPECT_EQ(c.generated != nullptr, prosody.IsSet()) << c.text;
  }
}

// Unlike rate, a signed volume keeps its percent form: "+6" gives "+6%". Zero loses its sign, so
// "+0" gives "0%". Unsigned numbers such as "80" and "2.5" stay plain.
TEST(ProsodyTest, VolumeSettings) {
  const struct {
    const char* text;
    const char* generated;
  } cases[] = {
      {"silent", "silent"}, {"x-loud", "x-loud"}, {"+6", "+6%"},     {"-6", "-6%"}, {"+0", "0%"},    {"80", "80"},
      {"2.5", "2.5"},       {"shout", nullptr},   {"Loud", nullptr}, {"", nullptr}, {"-x", nullptr},
  };
  for (const auto& c : cases) {
    ProsodyParams prosody;
    EXPECT_EQ(c.generated != nullptr, prosody.ParseProsodyVolume(c.text)) << c.text;
    std::string value;
    EXPECT_EQ(c.generated != nullptr, ProsodyParams::GenerateProsodyVolume(prosody.m_Volume, value)) << c.text;
    if (c.generated) {
      EXPECT_EQ(c.generated, value) << c.text;
    }
  }
}

// A label outside the known lists is dropped from the SSML attributes rather than written out, so
// the attribute string stays empty.
TEST(ProsodyTest, HeaderLabelsOutsideTheListsWriteNothing) {
  ProsodyParams prosody;
  prosody.m_Rate.type = PROSODY_RATE_TYPE_LABEL;
  prosody.m_Rate.value.label = PROSODY_RATE_UNKNOWN;
  prosody.m_Volume.type = PROSODY_VOLUME_TYPE_LABEL;
  prosody.m_Volume.value.label = PROSODY_VOLUME_UNKNOWN;
  std::string attributes;
  prosody.Generate(attributes);
  EXPECT_EQ("", attributes);
}

TEST(ProsodyTest, CompareIsSymmetric) {
  ProsodyParams pitched;
  pitched.m_Pitch = "+5st";
  const struct {
    const char* name;
    ProsodyParams a;
    ProsodyParams b;
    bool equal;
  } cases[] = {
      {"both unset", ProsodyParams(), ProsodyParams(), true},
      {"unset rate vs fast", ProsodyParams(), Rate("fast"), false},
      {"fast vs fast", Rate("fast"), Rate("fast"), true},
      {"fast vs slow", Rate("fast"), Rate("slow"), false},
      {"label vs relative", Rate("medium"), Rate("1"), false},
      {"relative values", Rate("+20"), Rate("+21"), false},
      {"unset volume vs loud", ProsodyParams(), Volume("loud"), false},
      {"numeric vs relative", Volume("6"), Volume("+6"), false},
      {"pitch differs", ProsodyParams(), pitched, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.equal, c.a.Compare(c.b)) << c.name;
    EXPECT_EQ(c.equal, c.b.Compare(c.a)) << c.name;
  }
}

// The record form must carry float values exactly: 1.2345678f and -6.1f, written and read back,
// compare equal to the originals.
TEST(ProsodyTest, RecordFormRoundTripsExactly) {
  ProsodyParams prosody;
  prosody.m_Rate.type = PROSODY_RATE_TYPE_RELATIVE_CHANGE;
  prosody.m_Rate.value.relative = 1.2345678f;
  prosody.m_Volume.type = PROSODY_VOLUME_TYPE_RELATIVE_CHANGE;
  prosody.m_Volume.value.relative = -6.1f;
  ProsodyParams read;
  ASSERT_TRUE(ProsodyParams::ParseRateRecord(ProsodyParams::FormatRate(prosody.m_Rate), read.m_Rate));
  ASSERT_TRUE(ProsodyParams::ParseVolumeRecord(ProsodyParams::FormatVolume(prosody.m_Volume), read.m_Volume));
  EXPECT_TRUE(read.Compare(prosody));

  // A record is the type number, a space and the value. An unset rate gives the empty string.
  EXPECT_EQ("0 3", ProsodyParams::FormatRate(Rate("fast").m_Rate));
  EXPECT_EQ("1 80", ProsodyParams::FormatVolume(Volume("80").m_Volume));
  EXPECT_EQ("", ProsodyParams::FormatRate(ProsodyParams().m_Rate));

  // All of these are refused: a missing or non-numeric part, infinity, an unknown type, a label
  // value out of range, and even a trailing space.
  mrcp_prosody_rate_t rate;
  for (const char* bad : {"", "0", "0 9", "0 -1", "1 x", "1 inf", "2 1", "0 3 ", "x 3"})
    EXPECT_FALSE(ProsodyParams::ParseRateRecord(bad, rate)) << bad;
}

}  // namespace
