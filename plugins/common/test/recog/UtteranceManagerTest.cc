/*
 * Tests how UtteranceManager composes names, URIs and paths, writes WAVE files, keeps a count
 * limit and loads its settings, each test working in a fresh temporary folder. SetUp creates that
 * folder after the pool fixture is ready, and TearDown removes it before the pool goes.
 * DirSettings points a manager at the folder. Record runs the whole sequence a caller must follow:
 * ComposeName, then OpenWavefile, then WriteWavefile in chunks, then CloseWavefile. The tests then
 * check the manager's entry count and the bytes on disk, using helpers that read a whole file and
 * decode little-endian header fields.
 */
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "RecogTestSupport.h"
#include "recog/OxaUtteranceManager.h"

using namespace OXA_NS;
using RecogTest::LogCapture;

namespace {

class UtteranceManagerTest : public RecogTest::PoolTest {
 protected:
  void SetUp() override {
    PoolTest::SetUp();
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable array
    // rather than a string literal.
    char pattern[] = "/tmp/oxa-uttm-XXXXXX";
    // An assertion in SetUp stops the test when no folder could be made, so no test runs with an
    // empty m_Dir.
    ASSERT_TRUE(mkdtemp(pattern));
    m_Dir = pattern;
  }
  void TearDown() override {
    // Removes the folder and every file a test left in it through the shell, and does so before
    // the pool fixture is torn down.
    std::system(("rm -rf '" + m_Dir + "'").c_str());
    PoolTest::TearDown();
  }

  // Only the prefix and folder are set here; every other field keeps the constructor's default.
  UtteranceManager::Settings DirSettings() {
    UtteranceManager::Settings settings("oxazorv-");
    settings.m_Folder = m_Dir;
    return settings;
  }

  std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Reading through istreambuf_iterator keeps every byte, whitespace included; a file that
    // cannot be opened yields an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Builds the value from the highest byte down, so the bytes 10 00 00 00 at the offset give 16;
  // offset + 3 must lie inside data.
  static uint32_t Le32(const std::string& data, size_t offset) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; i--) value = (value << 8) | static_cast<unsigned char>(data[offset + i]);
    return value;
  }
  // The low byte comes first, so 01 00 gives 1.
  static uint16_t Le16(const std::string& data, size_t offset) {
    return static_cast<uint16_t>(static_cast<unsigned char>(data[offset]) |
                                 (static_cast<unsigned char>(data[offset + 1]) << 8));
  }

  // Records size bytes of audio under the name of request id.
  std::string Record(UtteranceManager& manager, mrcp_request_id id, uint32_t rate, size_t size, apr_time_t time) {
    // Channel "ch1" and no tag, so with the default prefix the name is oxazorv-ch1-<id>.wav.
    UtteranceManager::WaveFile wave;
    EXPECT_TRUE(manager.ComposeName(wave.m_Name, "ch1", id, "", m_pPool));
    EXPECT_TRUE(manager.OpenWavefile(wave, rate, m_pPool));
    // Every audio byte is 0x11, which tells it apart from header bytes when the file is read back.
    const std::string audio(size, '\x11');
    // Writes in 320-byte chunks with a short last one: 1000 bytes go as 320, 320, 320 and 40.
    for (size_t pos = 0; pos < size; pos += 320)
      EXPECT_TRUE(manager.WriteWavefile(wave, audio.data() + pos, std::min<size_t>(320, size - pos)));
    // The time given at close is the one the count limit ranks by; the file handle is expected to
    // be cleared afterwards.
    manager.CloseWavefile(wave, time);
    EXPECT_FALSE(wave.m_pFile);
    return wave.m_Name;
  }

  std::string m_Dir;
};

TEST_F(UtteranceManagerTest, Names) {
  // A rate of zero selects the ComposeName overload without a rate; any other rate selects the
  // overload that adds it in kHz.
  struct Case {
    const char* prefix;
    bool useTag;
    std::string tag;
    uint32_t rate;  // 0: the name without rate
    std::string name;
  } cases[] = {
      {"oxazorv-", false, "", 0, "oxazorv-ch1-3.wav"},
      {"oxazorv-", false, "T7", 0, "oxazorv-ch1-3.wav"},
      {"oxazorv-", true, "T7", 0, "oxazorv-ch1-3-T7.wav"},
      {"oxazorv-", true, "", 0, "oxazorv-ch1-3.wav"},
      {"oxavesk-", true, "T7", 16000, "oxavesk-ch1-3-T7-16-kHz.wav"},
      {"oxavesk-", true, "", 8000, "oxavesk-ch1-3-8-kHz.wav"},
      {"oxavesk-", false, "T7", 44100, "oxavesk-ch1-3-44-kHz.wav"},
      // A tag from the client never leads out of the folder.
      {"oxazorv-", true, "../../etc/x", 0, "oxazorv-ch1-3-.._.._etc_x.wav"},
      {"oxazorv-", true, "a\\b", 0, "oxazorv-ch1-3-a_b.wav"},
      // Nor adds characters a file name or a URI has trouble with, nor makes names of any length.
      {"oxazorv-", true, "a b>;x=%#?", 0, "oxazorv-ch1-3-a_b__x____.wav"},
      {"oxazorv-", true, "caf\xc3\xa9\tT.7", 0, "oxazorv-ch1-3-caf___T.7.wav"},
      {"oxazorv-", true, std::string(100, 't'), 0, "oxazorv-ch1-3-" + std::string(64, 't') + ".wav"},
  };
  // Each case builds its own manager, so the tag setting of one case never carries into the next.
  // The expected names show the tag is used only when m_UseLoggingTag is set and the tag is
  // non-empty, the rate is truncated (44100 gives 44), each unwanted byte becomes one underscore
  // (the two bytes of the accented letter give two), and the tag is cut at 64 characters.
  for (const Case& c : cases) {
    UtteranceManager::Settings settings(c.prefix);
    settings.m_UseLoggingTag = c.useTag;
    UtteranceManager manager(settings);
    std::string name;
    if (c.rate)
      EXPECT_TRUE(manager.ComposeName(name, "ch1", 3, c.tag, c.rate, m_pPool));
    else
      EXPECT_TRUE(manager.ComposeName(name, "ch1", 3, c.tag, m_pPool));
    EXPECT_EQ(c.name, name);
  }
}

TEST_F(UtteranceManagerTest, PathsAndUris) {
  UtteranceManager::Settings settings = DirSettings();
  std::string uri;
  // A base URI with and without a trailing slash must both yield exactly one slash before the
  // name.
  for (const char* base : {"http://host:8080/utterances", "http://host:8080/utterances/"}) {
    settings.m_BaseUri = base;
    UtteranceManager manager(settings);
    EXPECT_TRUE(manager.ComposeUri(uri, "oxazorv-ch1-3.wav", m_pPool));
    EXPECT_EQ("http://host:8080/utterances/oxazorv-ch1-3.wav", uri);
  }
  // The name is percent-encoded in the URI: a prefix of the document may hold anything.
  UtteranceManager manager(settings);
  // The space becomes %20 and the percent sign %25.
  EXPECT_TRUE(manager.ComposeUri(uri, "my utt%-ch1-3.wav", m_pPool));
  EXPECT_EQ("http://host:8080/utterances/my%20utt%25-ch1-3.wav", uri);
  std::string path;
  EXPECT_TRUE(manager.ComposePath(path, "oxazorv-ch1-3.wav", m_pPool));
  EXPECT_EQ(m_Dir + "/oxazorv-ch1-3.wav", path);
  // The base URI a manager gets when nothing sets one.
  EXPECT_EQ("http://localhost/utterances", UtteranceManager::Settings("oxazorv-").m_BaseUri);
}

TEST_F(UtteranceManagerTest, WaveHeaderIsWrittenAtOpenAndFinalisedAtClose) {
  UtteranceManager manager(DirSettings());
  ASSERT_TRUE(manager.LoadFileEntries());
  UtteranceManager::WaveFile wave;
  manager.ComposeName(wave.m_Name, "ch1", 3, "", m_pPool);
  ASSERT_TRUE(manager.OpenWavefile(wave, 8000, m_pPool));
  // Flushes so the header bytes reach the file before ReadFile opens it separately.
  ASSERT_TRUE(apr_file_flush(wave.m_pFile) == APR_SUCCESS);
  const std::string path = m_Dir + "/oxazorv-ch1-3.wav";
  const std::string opened = ReadFile(path);
  // Right after open the file is only the 44-byte header, with the RIFF size and the data size
  // still zero until close fills them in.
  ASSERT_EQ(44u, opened.size());
  EXPECT_EQ(0u, Le32(opened, 4));
  EXPECT_EQ(0u, Le32(opened, 40));

  const std::string audio(16000, '\x22');
  ASSERT_TRUE(manager.WriteWavefile(wave, audio.data(), audio.size()));
  EXPECT_EQ(16000u, wave.m_DataLength);
  manager.CloseWavefile(wave);

  const std::string data = ReadFile(path);
  // 44 header bytes plus 16000 audio bytes; the RIFF size at offset 4 counts everything after its
  // own field, 16044 - 8 = 16036.
  ASSERT_EQ(16044u, data.size());
  EXPECT_EQ("RIFF", data.substr(0, 4));
  EXPECT_EQ(16036u, Le32(data, 4));
  EXPECT_EQ("WAVEfmt ", data.substr(8, 8));
  // The fmt chunk is 16 bytes: format 1 (PCM), 1 channel, 8000 Hz, byte rate 8000 * 2 = 16000,
  // block align 2 and 16 bits per sample.
  EXPECT_EQ(16u, Le32(data, 16));
  EXPECT_EQ(1u, Le16(data, 20));
  EXPECT_EQ(1u, Le16(data, 22));
  EXPECT_EQ(8000u, Le32(data, 24));
  EXPECT_EQ(16000u, Le32(data, 28));
  EXPECT_EQ(2u, Le16(data, 32));
  EXPECT_EQ(16u, Le16(data, 34));
  EXPECT_EQ("data", data.substr(36, 4));
  EXPECT_EQ(16000u, Le32(data, 40));
  EXPECT_EQ(audio, data.substr(44));
  EXPECT_EQ(1u, manager.GetFileEntryCount());

  unsigned char memory[UtteranceManager::WAVE_HEADER_SIZE];
  size_t size = 0;
  // At 16000 Hz the byte rate is 16000 * 2 = 32000. The first 24 bytes stop just before the rate
  // field and so match the header written at 8000 Hz.
  UtteranceManager::PrepareWaveHeader(16000, memory, size);
  ASSERT_EQ(44u, size);
  EXPECT_EQ(32000u, Le32(std::string(reinterpret_cast<char*>(memory), size), 28));
  EXPECT_EQ(opened.substr(0, 24), std::string(reinterpret_cast<char*>(memory), 24));
}

// With a limit of 2, the third close makes three files and the one closed with the earliest time
// (1000000) is deleted. The third file holds 1000 bytes at 16000 Hz, giving 1044 bytes with the
// header.
TEST_F(UtteranceManagerTest, ClosingPastTheCountLimitDeletesTheOldest) {
  UtteranceManager::Settings settings = DirSettings();
  settings.m_MaxFileCount = 2;
  UtteranceManager manager(settings);
  ASSERT_TRUE(manager.LoadFileEntries());
  const std::string first = Record(manager, 1, 8000, 640, 1000000);
  const std::string second = Record(manager, 2, 8000, 640, 2000000);
  const std::string third = Record(manager, 3, 16000, 1000, 3000000);
  EXPECT_EQ(2u, manager.GetFileEntryCount());
  EXPECT_FALSE(Trelka::CheckForFile(m_Dir + "/" + first));
  EXPECT_TRUE(Trelka::CheckForFile(m_Dir + "/" + second));
  EXPECT_EQ(1044u, ReadFile(m_Dir + "/" + third).size());
}

// Two missing folder levels make open fail, leave the handle null and make the following close a
// no-op that adds no entry.
TEST_F(UtteranceManagerTest, OpenFailsWithoutFolder) {
  UtteranceManager::Settings settings = DirSettings();
  settings.m_Folder = m_Dir + "/missing/deeper";
  UtteranceManager manager(settings);
  UtteranceManager::WaveFile wave;
  wave.m_Name = "x.wav";
  EXPECT_FALSE(manager.OpenWavefile(wave, 8000, m_pPool));
  EXPECT_FALSE(wave.m_pFile);
  manager.CloseWavefile(wave);  // nothing to close
  EXPECT_EQ(0u, manager.GetFileEntryCount());
}

// Values are matched regardless of case ('TRUE', 'False'). The preset purge-existing = true is
// overwritten with false. The unrecognised 'yes' leaves use-logging-tag at false, and the unknown
// attribute 'color' is only logged.
TEST_F(UtteranceManagerTest, SettingsLoad) {
  const apr_xml_elem* root = ParseRoot(
      "<utterance-manager Save-Waveforms='TRUE' purge-existing='False' max-file-age='30' max-file-count='5' "
      "waveform-folder='utt' waveform-base-uri='http://h/u' file-prefix='p-' file-ext='.raw' log-level='DEBUG' "
      "use-logging-tag='yes' color='red'/>");
  ASSERT_TRUE(root);
  UtteranceManager::Settings settings("oxazorv-");
  settings.m_PurgeExisting = true;
  EXPECT_TRUE(settings.Load(root));
  EXPECT_TRUE(settings.m_SaveWaveforms);
  EXPECT_FALSE(settings.m_PurgeExisting);
  EXPECT_EQ(30u, settings.m_MaxFileAge);
  EXPECT_EQ(5u, settings.m_MaxFileCount);
  EXPECT_EQ("utt", settings.m_Folder);
  EXPECT_EQ("http://h/u", settings.m_BaseUri);
  EXPECT_EQ("p-", settings.m_FilePrefix);
  EXPECT_EQ(".raw", settings.m_FileExt);
  EXPECT_EQ(Trelka::LOG_LEVEL_DEBUG, settings.m_LogLevel);
  EXPECT_FALSE(settings.m_UseLoggingTag);
  EXPECT_TRUE(LogCapture::Contains("Unexpected Value <yes> for Boolean Attribute <use-logging-tag>"));
  EXPECT_TRUE(LogCapture::Contains("Unknown Utterance Manager Attribute <color>"));
  EXPECT_TRUE(LogCapture::Contains("Load Utterance Manager Attribute: max-file-age = 30"));

  // Defaults of a freshly built Settings, before any Load.
  UtteranceManager::Settings defaults("oxavesk-");
  EXPECT_FALSE(defaults.m_SaveWaveforms);
  EXPECT_EQ(60u, defaults.m_MaxFileAge);
  EXPECT_EQ(100u, defaults.m_MaxFileCount);
  EXPECT_EQ(".wav", defaults.m_FileExt);
  EXPECT_EQ(Trelka::LOG_LEVEL_NOTICE, defaults.m_LogLevel);
}

}  // namespace
