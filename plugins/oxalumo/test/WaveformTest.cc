// Waveform files, cache records, cache keys and Cache-Control directives.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "OxaUnitTestSupport.h"
#include "OxaWaveformManager.h"

using namespace LUMO;

namespace {

// Fixture on the pool test base that adds a helper for writing raw bytes into the test's temporary
// folder.
class WaveformTest : public OxaUnitTest::PoolTest {
 protected:
  // Writes the bytes unchanged in binary mode. A failed open is recorded as a test failure, but
  // the path is still returned, so the caller's next step meets a missing file instead of
  // crashing.
  std::string WriteFile(const std::string& name, const std::string& bytes) {
    const std::string path = TempFolder() + "/" + name;
    FILE* file = fopen(path.c_str(), "wb");
    EXPECT_TRUE(file);
    if (file) {
      fwrite(bytes.data(), 1, bytes.size(), file);
      fclose(file);
    }
    return path;
  }
};

// Returns the header that PrepareWaveHeader fills, as a string, so that tests can compare it with
// a written file or splice it in front of chosen audio.
std::string Header(int format, unsigned rate, uint32_t dataSize) {
  unsigned char header[kWaveHeaderSize];
  PrepareWaveHeader(header, format, rate, dataSize);
  return std::string(reinterpret_cast<const char*>(header), sizeof(header));
}

// Reads a little-endian 32-bit value. p[3] is widened to uint32_t before the shift by 24, so a top
// byte of 0x80 or more does not shift into the sign bit of int. For example, bytes 24 04 00 00
// read as 1060.
uint32_t Le32(const std::string& bytes, size_t offset) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data()) + offset;
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

unsigned Le16(const std::string& bytes, size_t offset) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data()) + offset;
  return p[0] | (p[1] << 8);
}

// For every codec the header must carry byteRate = rate × blockAlign, for example 16000 × 2 =
// 32000 for 16-bit LPCM and 8000 × 1 = 8000 for the 8-bit mu-law and A-law formats.
TEST_F(WaveformTest, WaveFilePerFormat) {
  const struct {
    const char* codec;
    unsigned rate;
    int format;
    unsigned byteRate;
    unsigned blockAlign;
    unsigned bits;
  } cases[] = {
      {"LPCM", 16000, WAVE_FORMAT_PCM, 32000, 2, 16},
      {"LPCM", 8000, WAVE_FORMAT_PCM, 16000, 2, 16},
      {"PCMU", 8000, WAVE_FORMAT_MULAW, 8000, 1, 8},
      {"PCMA", 8000, WAVE_FORMAT_ALAW, 8000, 1, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec);
    ASSERT_EQ(c.format, WaveFormatForCodec(c.codec));
    const std::string path = TempFolder() + "/" + c.codec + std::to_string(c.rate) + ".wav";
    // The audio is 1000 bytes. Its head holds NUL, 0xff and 0x7f bytes, and the explicit length 6
    // keeps the bytes after the embedded NUL.
    const std::string audio = std::string("\x01\x02\x03\xff\x00\x7f", 6) + std::string(994, 'a');
    WaveFile file;
    file.m_Name = path;
    ASSERT_TRUE(OpenWavefile(file, path, c.rate, c.format));
    // The audio goes in two writes of 600 and 400 bytes, so the sizes written at close must count
    // both writes.
    ASSERT_TRUE(WriteWavefile(file, audio.data(), 600));
    ASSERT_TRUE(WriteWavefile(file, audio.data() + 600, audio.size() - 600));
    ASSERT_TRUE(CloseWavefile(file));

    FILE* written = fopen(path.c_str(), "rb");
    ASSERT_TRUE(written);
    // The buffer is one byte longer than the expected file, so a file with trailing bytes shows as
    // a size mismatch instead of being cut off silently.
    std::string bytes(kWaveHeaderSize + audio.size() + 1, '\0');
    bytes.resize(fread(&bytes[0], 1, bytes.size(), written));
    fclose(written);
    ASSERT_EQ(kWaveHeaderSize + audio.size(), bytes.size());
    EXPECT_EQ("RIFF", bytes.substr(0, 4));
    // The RIFF size counts everything after its own 8 bytes: the 36 remaining header bytes plus
    // 1000 audio bytes give 1036.
    EXPECT_EQ(audio.size() + 36, Le32(bytes, 4));
    EXPECT_EQ("WAVEfmt ", bytes.substr(8, 8));
    EXPECT_EQ(16u, Le32(bytes, 16));
    EXPECT_EQ(static_cast<unsigned>(c.format), Le16(bytes, 20));
    EXPECT_EQ(1u, Le16(bytes, 22));
    EXPECT_EQ(c.rate, Le32(bytes, 24));
    EXPECT_EQ(c.byteRate, Le32(bytes, 28));
    EXPECT_EQ(c.blockAlign, Le16(bytes, 32));
    EXPECT_EQ(c.bits, Le16(bytes, 34));
    EXPECT_EQ("data", bytes.substr(36, 4));
    EXPECT_EQ(audio.size(), Le32(bytes, 40));
    // Beyond the single fields, the whole written header must match byte for byte what
    // PrepareWaveHeader makes for the final data size.
    EXPECT_EQ(Header(c.format, c.rate, audio.size()), bytes.substr(0, kWaveHeaderSize));

    std::string loaded;
    WaveInfo info;
    ASSERT_TRUE(LoadWaveFile(path, kMaxWaveDataSize, loaded, info));
    EXPECT_EQ(audio, loaded);
    EXPECT_EQ(c.format, info.m_Format);
    EXPECT_EQ(c.rate, info.m_SamplingRate);
    // A file plays only at the rate it was written with, so doubling the rate must refuse it.
    EXPECT_TRUE(IsWavePlayable(info, c.codec, c.rate));
    EXPECT_FALSE(IsWavePlayable(info, c.codec, c.rate * 2));
  }
}

// Each case must be refused with a reason. Most cases alter one byte of a valid 8 kHz mu-law file:
// offset 22 is the channel count, 20 the format tag, 34 the bits per sample, 12 the fmt chunk id
// and 16 the fmt chunk size.
TEST_F(WaveformTest, WaveParserRefusesWhatItCannotPlay) {
  const std::string audio(100, 'x');
  const std::string good = Header(WAVE_FORMAT_MULAW, 8000, audio.size()) + audio;
  std::string stereo = good;
  stereo[22] = 2;
  std::string floats = good;
  // Format tag 3 is the WAVE float format, which the parser does not play.
  floats[20] = 3;
  std::string bits = good;
  // 16 bits per sample does not fit mu-law, which the case table above pairs with 8 bits.
  bits[34] = 16;
  std::string noFmt = good;
  // Renaming the fmt chunk leaves a file whose data chunk has no format before it.
  memcpy(&noFmt[12], "junk", 4);
  std::string shortFmt = good;
  // An fmt size of 8 is shorter than the 16 bytes of fields the parser needs.
  shortFmt[16] = 8;
  const struct {
    const char* name;
    std::string bytes;
    size_t cap;
  } cases[] = {
      {"empty", "", kMaxWaveDataSize},
      {"header only, sizes never written", Header(WAVE_FORMAT_PCM, 16000, 0) + audio, kMaxWaveDataSize},
      {"data size beyond the end", Header(WAVE_FORMAT_PCM, 16000, 101) + audio, kMaxWaveDataSize},
      {"data size of 4 GiB", Header(WAVE_FORMAT_PCM, 16000, 0xFFFFFFF0u) + audio, kMaxWaveDataSize},
      {"data above the cap", good, 99},
      {"truncated header", good.substr(0, 40), kMaxWaveDataSize},
      {"not RIFF", "RIFX" + good.substr(4), kMaxWaveDataSize},
      {"stereo", stereo, kMaxWaveDataSize},
      {"float format", floats, kMaxWaveDataSize},
      {"bits do not fit the format", bits, kMaxWaveDataSize},
      {"data before fmt", noFmt, kMaxWaveDataSize},
      {"short fmt chunk", shortFmt, kMaxWaveDataSize},
  };
  for (const auto& c : cases) {
    WaveInfo info;
    const char* reason = nullptr;
    EXPECT_FALSE(
        ParseWaveFile(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size(), c.cap, info, &reason))
        << c.name;
    // Every refusal must give a reason, since callers log it.
    EXPECT_TRUE(reason) << c.name;
  }
  WaveInfo info;
  // A cap of 100 with exactly 100 data bytes is accepted, while the cap of 99 above is refused, so
  // the cap is inclusive.
  EXPECT_TRUE(ParseWaveFile(reinterpret_cast<const unsigned char*>(good.data()), good.size(), 100, info, nullptr));
  EXPECT_EQ(kWaveHeaderSize, info.m_DataOffset);
  EXPECT_EQ(audio.size(), info.m_DataSize);
}

TEST_F(WaveformTest, WaveParserSkipsOtherChunks) {
  // As other tools write them: a longer fmt chunk, an odd-sized LIST chunk with
  // its pad byte.
  std::string bytes = "RIFF" + std::string(4, '\0') + "WAVE";
  // The fmt chunk declares 0x12 = 18 bytes: the 16 standard fields, cut from a generated header at
  // offset 20, plus 2 extra bytes that the parser must step over. The RIFF size is left zero, and
  // the parser still accepts the file.
  bytes += std::string("fmt \x12\0\0\0", 8) + Header(WAVE_FORMAT_ALAW, 8000, 0).substr(20, 16) + std::string(2, '\0');
  // The LIST chunk declares 3 bytes, but takes 12: an 8-byte chunk header, "abc" and a pad byte
  // that brings it to an even length.
  bytes += std::string("LIST\x03\0\0\0abc\0", 12);
  bytes += std::string("data\x05\0\0\0hello", 13);
  WaveInfo info;
  const char* reason = nullptr;
  ASSERT_TRUE(ParseWaveFile(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 100, info, &reason))
      << reason;
  EXPECT_EQ(WAVE_FORMAT_ALAW, info.m_Format);
  // If the pad byte were not skipped, the data offset would be one byte off and this would not
  // read "hello".
  EXPECT_EQ("hello", bytes.substr(info.m_DataOffset, info.m_DataSize));
}

// A 5000-byte data chunk under a 1000-byte cap must fail and leave the output string empty.
TEST_F(WaveformTest, LoadWaveFileBoundsMemory) {
  const std::string audio(5000, 'a');
  const std::string path = WriteFile("big.wav", Header(WAVE_FORMAT_PCM, 16000, audio.size()) + audio);
  std::string loaded;
  WaveInfo info;
  EXPECT_FALSE(LoadWaveFile(path, 1000, loaded, info));
  EXPECT_TRUE(loaded.empty());
  // The header claims 0x7FFFFFFF data bytes while the file holds 5000; the size check must refuse
  // it.
  const std::string lying = WriteFile("lying.wav", Header(WAVE_FORMAT_PCM, 16000, 0x7FFFFFFF) + audio);
  EXPECT_FALSE(LoadWaveFile(lying, kMaxWaveDataSize, loaded, info));
  // A missing file fails, and the failure is logged with its path.
  EXPECT_FALSE(LoadWaveFile(TempFolder() + "/missing.wav", kMaxWaveDataSize, loaded, info));
  EXPECT_TRUE(
      OxaUnitTest::LogCapture::Contains("Cannot Open Waveform File for Reading " + TempFolder() + "/missing.wav"));
  // A folder path is not a readable wave file and must fail.
  EXPECT_FALSE(LoadWaveFile(TempFolder(), kMaxWaveDataSize, loaded, info));
}

// Sets every key field away from its default. The content length 23 keeps the embedded NUL and the
// two UTF-8 bytes at the end. The use count is above 2^32, so a 32-bit store would lose it. A
// non-round float checks that the rate survives exactly.
CacheRecord SampleRecord() {
  CacheRecord record;
  CacheKey& key = record.m_Key;
  key.m_ContentKind = SYNTH_SEGMENT_SSML;
  key.m_Content = std::string("Hello <break/> w\0rld \xc3\xa9", 23);
  key.m_Language = "en-US";
  key.m_VoiceName = "jenny";
  key.m_VoiceGender = VOICE_GENDER_FEMALE;
  key.m_ServiceVoice = "en-US-JennyNeural";
  key.m_SamplingRate = 8000;
  key.m_OutputFormat = "raw-8khz-8bit-mono-mulaw";
  key.m_Prosody.m_Rate.type = PROSODY_RATE_TYPE_RELATIVE_CHANGE;
  key.m_Prosody.m_Rate.value.relative = 1.2345678f;
  key.m_Prosody.m_Volume.type = PROSODY_VOLUME_TYPE_LABEL;
  key.m_Prosody.m_Volume.value.label = PROSODY_VOLUME_LOUD;
  key.m_Prosody.m_Pitch = "+5st";
  key.m_Prosody.m_Contour = "(0%,+20Hz)";
  key.m_Prosody.m_Range = "x-high";
  key.m_Prosody.m_Duration = "2s";
  record.m_UseCount = 12345678901ull;
  return record;
}

TEST_F(WaveformTest, CacheRecordRoundTrip) {
  const CacheRecord record = SampleRecord();
  std::string bytes;
  WriteCacheRecord(record, bytes);
  CacheRecord read;
  const char* reason = nullptr;
  ASSERT_TRUE(ReadCacheRecord(bytes.data(), bytes.size(), read, &reason)) << reason;
  EXPECT_TRUE(read.m_Key.Matches(record.m_Key));
  // Content is compared as a whole string, because the embedded NUL must survive the round trip.
  EXPECT_EQ(record.m_Key.m_Content, read.m_Key.m_Content);
  EXPECT_EQ(record.m_UseCount, read.m_UseCount);
  EXPECT_EQ(record.m_Key.Hash(), read.m_Key.Hash());

  // A record of defaults and the file functions.
  CacheRecord plain;
  plain.m_Key.m_Content = "hi";
  // The record file is named from the wave name, as CacheRecordName gives it.
  const std::string path = TempFolder() + "/" + CacheRecordName("oxalumo-ch1-7.wav");
  ASSERT_TRUE(SaveCacheFile(path, plain));
  ASSERT_TRUE(LoadCacheFile(path, read));
  EXPECT_TRUE(read.m_Key.Matches(plain.m_Key));
  EXPECT_FALSE(read.m_Key.m_Prosody.IsSet());
  EXPECT_EQ(0u, read.m_UseCount);
  // Saving over an existing record file must replace it entirely.
  ASSERT_TRUE(SaveCacheFile(path, record));
  ASSERT_TRUE(LoadCacheFile(path, read));
  EXPECT_TRUE(read.m_Key.Matches(record.m_Key));
}

// Each token is a 4-byte little-endian length and a name, followed by a 4-byte length and a value.
// The test collects the names in order: the checksum comes first, and empty voice fields are not
// written at all.
TEST_F(WaveformTest, CacheRecordTokensInOrder) {
  CacheRecord record;
  record.m_Key.m_Content = "hi";
  record.m_Key.m_Language = "en-US";
  record.m_UseCount = 2;
  std::string bytes;
  WriteCacheRecord(record, bytes);
  std::vector<std::string> tokens;
  for (size_t pos = 0; pos + 4 <= bytes.size();) {
    const uint32_t tokenSize = Le32(bytes, pos);
    tokens.push_back(bytes.substr(pos + 4, tokenSize));
    pos += 4 + tokenSize;
    // Skips the value, using its own length prefix.
    pos += 4 + Le32(bytes, pos);
  }
  EXPECT_EQ((std::vector<std::string>{"checksum", "language", "content-kind", "use-count", "content"}), tokens);
}

TEST_F(WaveformTest, CorruptCacheRecordsAreRefused) {
  std::string bytes;
  WriteCacheRecord(SampleRecord(), bytes);
  CacheRecord read;
  // Every truncation.
  for (size_t size = 0; size < bytes.size(); size++)
    EXPECT_FALSE(ReadCacheRecord(bytes.data(), size, read, nullptr)) << size;

  std::string flipped = bytes;
  // The last three bytes lie inside the content value, which is the last token, so flipping bit
  // 0x20 there changes the content but not the stored checksum.
  flipped[flipped.size() - 3] ^= 0x20;
  std::string hugeLength = bytes;
  // Byte 3 is the high byte of the first token's length; 0x7f there claims roughly 2 GiB, far
  // beyond the buffer.
  hugeLength[3] = '\x7f';
  std::string tamperedGender = bytes;
  // The value of voice-gender starts right after its 4-byte length, so this overwrites the first
  // byte of the gender value.
  const size_t gender = tamperedGender.find("voice-gender") + strlen("voice-gender") + 4;
  tamperedGender[gender] = '9';
  const char* reason = nullptr;
  EXPECT_FALSE(ReadCacheRecord(flipped.data(), flipped.size(), read, &reason));
  EXPECT_STREQ("checksum mismatch", reason);
  EXPECT_FALSE(ReadCacheRecord(hugeLength.data(), hugeLength.size(), read, &reason));
  EXPECT_FALSE(ReadCacheRecord(tamperedGender.data(), tamperedGender.size(), read, &reason));
  EXPECT_STREQ("bad value", reason);

  // A valid layout holding only a content token: 4 + 7 + 4 + 2 = 17 bytes, without the checksum
  // token.
  const std::string noChecksum = std::string("\x07\0\0\0content\x02\0\0\0hi", 17);
  EXPECT_FALSE(ReadCacheRecord(noChecksum.data(), noChecksum.size(), read, &reason));
  EXPECT_STREQ("no checksum", reason);
  // A token name of length 0x100 = 256, followed by an empty value, must be refused.
  const std::string longToken = std::string("\x00\x01\0\0", 4) + std::string(256, 't') + std::string(4, '\0');
  EXPECT_FALSE(ReadCacheRecord(longToken.data(), longToken.size(), read, &reason));
  const std::string tooLarge(kMaxCacheRecordSize + 1, '\0');
  EXPECT_FALSE(ReadCacheRecord(tooLarge.data(), tooLarge.size(), read, &reason));

  // Tokens of a later version are skipped.
  std::string extended = bytes + std::string("\x06\0\0\0future\x03\0\0\0abc", 17);
  EXPECT_TRUE(ReadCacheRecord(extended.data(), extended.size(), read, &reason)) << reason;

  const std::string path = TempFolder() + "/bad.cache";
  FILE* file = fopen(path.c_str(), "wb");
  ASSERT_TRUE(file);
  fwrite(flipped.data(), 1, flipped.size(), file);
  fclose(file);
  EXPECT_FALSE(LoadCacheFile(path, read));
  // The file loader logs the path together with the reader's reason.
  EXPECT_TRUE(OxaUnitTest::LogCapture::Contains("Invalid Cache File " + path + ": checksum mismatch"));
}

// Each of the 11 variants changes one field that alters the synthesized audio. Each must fail
// Matches in both directions and must change the hash.
TEST(CacheKeyTest, EveryFieldThatChangesTheAudioCounts) {
  const CacheKey base = SampleRecord().m_Key;
  std::vector<CacheKey> variants(11, base);
  variants[0].m_ContentKind = SYNTH_SEGMENT_TEXT;
  variants[1].m_Content += " ";
  variants[2].m_Language = "en-GB";
  variants[3].m_VoiceName = "guy";
  variants[4].m_VoiceGender = VOICE_GENDER_MALE;
  variants[5].m_ServiceVoice = "en-US-GuyNeural";
  variants[6].m_Prosody.m_Rate.type = PROSODY_RATE_TYPE_UNKNOWN;
  variants[7].m_Prosody.m_Volume.value.label = PROSODY_VOLUME_SOFT;
  variants[8].m_Prosody.m_Duration.clear();
  variants[9].m_SamplingRate = 16000;
  variants[10].m_OutputFormat = "raw-16khz-16bit-mono-pcm";
  for (size_t i = 0; i < variants.size(); i++) {
    EXPECT_FALSE(base.Matches(variants[i])) << i;
    EXPECT_FALSE(variants[i].Matches(base)) << i;
    EXPECT_NE(base.Hash(), variants[i].Hash()) << i;
  }
  EXPECT_TRUE(base.Matches(SampleRecord().m_Key));
  EXPECT_EQ(base.Hash(), SampleRecord().m_Key.Hash());

  // Texts with the same bytes in another order, which a sum of bytes cannot
  // tell apart.
  CacheKey ab, ba;
  ab.m_Content = "ab";
  ba.m_Content = "ba";
  EXPECT_NE(ab.Hash(), ba.Hash());
  // The same bytes split differently between fields.
  CacheKey split1, split2;
  split1.m_Language = "en";
  split1.m_VoiceName = "-US";
  split2.m_Language = "en-";
  split2.m_VoiceName = "US";
  EXPECT_NE(split1.Hash(), split2.Hash());
}

// The empty input returns the starting value unchanged, since no byte is folded in.
TEST(CacheKeyTest, Fnv1aReferenceValues) {
  EXPECT_EQ(0xcbf29ce484222325ull, Fnv1a64("", 0));
  EXPECT_EQ(0xaf63dc4c8601ec8cull, Fnv1a64("a", 1));
  EXPECT_EQ(0x85944171f73967e8ull, Fnv1a64("foobar", 6));
}

// Only the last dot and what follows are replaced, and a name without a dot gets ".cache"
// appended.
TEST(CacheRecordNameTest, LastDotIsReplaced) {
  EXPECT_EQ("oxalumo-ch1-7.cache", CacheRecordName("oxalumo-ch1-7.wav"));
  EXPECT_EQ("oxa.lumo-ch1-7.raw.cache", CacheRecordName("oxa.lumo-ch1-7.raw.wav"));
  EXPECT_EQ("plain.cache", CacheRecordName("plain"));
}

// -1 marks an absent directive. Names ignore case, and spaces around '=' and ',' are allowed.
// Negative, non-numeric or missing values stay -1. An overflowing value clamps to 2147483647.
// Unknown and empty directives are ignored.
TEST(CacheControlTest, Parse) {
  const struct {
    const char* value;
    int maxAge, maxStale, minFresh;
    bool noCache;
  } cases[] = {
      {"max-age=10", 10, -1, -1, false},
      {" Max-Age = 0 , min-fresh=30,max-stale=5", 0, 5, 30, false},
      {"no-cache", -1, -1, -1, true},
      {"max-age=-5, min-fresh=abc, max-stale", -1, -1, -1, false},
      {"max-age=99999999999", 2147483647, -1, -1, false},
      {"private=1, , =3", -1, -1, -1, false},
      {"", -1, -1, -1, false},
  };
  for (const auto& c : cases) {
    CacheControl control;
    control.Parse(c.value);
    EXPECT_EQ(c.maxAge, control.m_MaxAge) << c.value;
    EXPECT_EQ(c.maxStale, control.m_MaxStale) << c.value;
    EXPECT_EQ(c.minFresh, control.m_MinFresh) << c.value;
    EXPECT_EQ(c.noCache, control.m_NoCache) << c.value;
  }
}

// The record was created 60 s ago and expires in 120 s. max-age=61 accepts the age of 60 and
// max-age=59 refuses it. min-fresh=100 accepts the 120 s left and min-fresh=121 refuses. An expiry
// of 0 makes even min-fresh=100000 accept.
TEST(CacheControlTest, Accepts) {
  const apr_time_t now = apr_time_from_sec(1000000);
  const apr_time_t created = now - apr_time_from_sec(60);
  const apr_time_t expires = now + apr_time_from_sec(120);
  const struct {
    const char* value;
    apr_time_t expires;
    bool accepted;
  } cases[] = {
      {"", expires, true},
      {"max-age=61", expires, true},
      {"max-age=59", expires, false},
      {"max-age=0", expires, false},
      {"no-cache", expires, false},
      {"min-fresh=100", expires, true},
      {"min-fresh=121", expires, false},
      {"min-fresh=100000", 0, true},
      {"max-stale=0", expires, true},
  };
  for (const auto& c : cases) {
    CacheControl control;
    control.Parse(c.value);
    EXPECT_EQ(c.accepted, control.Accepts(created, c.expires, now, "w.wav", "ch1", "lumo")) << c.value;
  }
  CacheControl fresh;
  fresh.Parse("max-age=0");
  // max-age=0 refuses even a record created at this very instant that has no expiry.
  EXPECT_FALSE(fresh.Accepts(now, 0, now, "w.wav", "ch1", "lumo"));
}

}  // namespace
