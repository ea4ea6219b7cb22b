// The waveform folder and its cache: ranking by use, the in-memory index, lookups under
// Cache-Control, restart, and files that are broken or named from outside.
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "OxaUnitTestSupport.h"
#include "OxaWaveformManager.h"

using namespace LUMO;
using OxaUnitTest::LogCapture;
using OxaUnitTest::ReadFile;
using OxaUnitTest::WriteFile;

namespace {

// A fixed 'now' for lookups and completion times, so the max-age arithmetic in the tests is exact.
const apr_time_t kNow = apr_time_from_sec(1700000000);

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The prosody is set to the fast label, so keys carry non-empty prosody. The output format follows
// the rate, so a 16 kHz key differs in two fields.
CacheKey Key(const std::string& text, unsigned rate = 8000) {
  CacheKey key;
  key.m_Content = text;
  key.m_Language = "en-US";
  key.m_VoiceName = "jenny";
  key.m_ServiceVoice = "en-US-JennyNeural";
  key.m_SamplingRate = rate;
  key.m_OutputFormat = rate == 8000 ? "raw-8khz-8bit-mono-mulaw" : "raw-16khz-16bit-mono-pcm";
  key.m_Prosody.m_Rate.type = PROSODY_RATE_TYPE_LABEL;
  key.m_Prosody.m_Rate.value.label = PROSODY_RATE_FAST;
  return key;
}

// The audio bytes are derived from the text, so a hit can be checked to return exactly what was
// written for that key.
std::string Audio(const std::string& text) { return "audio of " + text; }

// Base classes are constructed in the order listed. FacilityHolder therefore exists before
// FileManager receives its m_LogFacility.
class TestFileManager : private detail::FacilityHolder, public FileManager {
 public:
  TestFileManager() : detail::FacilityHolder("TEST", Trelka::LOG_LEVEL_NOTICE), FileManager(m_LogFacility) {}
};

class WaveformCacheTest : public OxaUnitTest::PoolTest {
 protected:
  // Every manager started here reads and writes only this test's temporary folder.
  void SetUp() override {
    PoolTest::SetUp();
    m_Settings.m_Folder = TempFolder();
    m_Settings.m_MaxFileAge = 0;
  }

  std::unique_ptr<WaveformManager> Start(bool caching = true) {
    std::unique_ptr<WaveformManager> manager(new WaveformManager(m_Settings, caching));
    // Checking the folder scan inside Start means every start or restart in these tests also
    // asserts that the scan succeeded.
    EXPECT_TRUE(manager->LoadFileEntries());
    return manager;
  }

  std::string Path(const std::string& name) { return TempFolder() + "/" + name; }

  // A waveform as the channel writes it: opened, written in two chunks, completed.
  bool Write(WaveformManager& manager, const std::string& name, const CacheKey& key, int format,
             const std::string& audio, apr_time_t time) {
    WaveFile file;
    file.m_Name = name;
    if (!manager.OpenWaveform(file, key.m_SamplingRate, format)) return false;
    // Writing one byte and then the rest checks that chunked writes join up. The key passed on
    // completion is what makes a record appear next to the waveform.
    WriteWavefile(file, audio.data(), 1);
    WriteWavefile(file, audio.data() + 1, audio.size() - 1);
    return manager.CompleteWaveform(file, &key, time);
  }
  // The audio the service would send for key.
  bool Synthesize(WaveformManager& manager, const std::string& name, const CacheKey& key, apr_time_t time) {
    // Mu-law at 8 kHz and PCM otherwise, matching the output format that Key sets for the rate.
    const int format = key.m_SamplingRate == 8000 ? WAVE_FORMAT_MULAW : WAVE_FORMAT_PCM;
    return Write(manager, name, key, format, Audio(key.m_Content), time);
  }

  bool Find(WaveformManager& manager, const CacheKey& key, WaveformManager::CachedWaveform& found,
            const std::string& cacheControl = "", apr_time_t now = kNow) {
    // An empty header parses to a control that allows a cached answer. The codec is PCMU for 8 kHz
    // keys, matching the mu-law files Synthesize writes, and LPCM otherwise.
    CacheControl control;
    control.Parse(cacheControl);
    return manager.FindCachedWaveform(key, control, key.m_SamplingRate == 8000 ? "PCMU" : "LPCM", now, "ch1", "lumo",
                                      found);
  }

  WaveformManagerSettings m_Settings;
};

TEST_F(WaveformCacheTest, EvictionByUseThenAge) {
  // Ranking puts fewer uses first and, among equal uses, the older time first. In 'several at
  // once' with a limit of 3 and uses a1 b9 c0 d5 e0 f2, adding d drops c, adding e drops e, and
  // adding f drops a, leaving b, d and f.
  struct File {
    const char* name;
    int64_t time;
    uint64_t uses;
  };
  const struct {
    const char* title;
    unsigned maxCount;
    std::vector<File> files;  // added in this order
    std::set<std::string> kept;
  } cases[] = {
      {"never reused: the oldest goes", 2, {{"a", 1, 0}, {"b", 2, 0}, {"c", 3, 0}}, {"b", "c"}},
      {"the least used goes, however new", 2, {{"a", 1, 3}, {"b", 2, 0}, {"c", 3, 0}}, {"a", "c"}},
      {"among equally used the oldest", 2, {{"a", 5, 2}, {"b", 1, 2}, {"c", 9, 7}}, {"a", "c"}},
      {"a new file may go at once when all are used more", 1, {{"a", 1, 4}, {"b", 2, 0}}, {"b"}},
      {"several at once",
       3,
       {{"a", 1, 1}, {"b", 2, 9}, {"c", 3, 0}, {"d", 4, 5}, {"e", 5, 0}, {"f", 6, 2}},
       {"b", "d", "f"}},
      {"no limit", 0, {{"a", 1, 0}, {"b", 2, 0}, {"c", 3, 0}}, {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    TestFileManager manager;
    manager.SetDirectory(TempFolder());
    manager.SetMaxFileCount(c.maxCount);
    for (const File& file : c.files) {
      WriteFile(Path(file.name), "x");
      manager.AddFileEntry(new FileManager::FileEntry(file.name, file.time, file.uses));
    }
    std::set<std::string> kept;
    for (const auto& item : manager.GetFileEntries()) kept.insert(item.second->m_Name);
    EXPECT_EQ(c.kept, kept);
    // The usage order must hold exactly the surviving entries, so removing an entry updates both
    // containers.
    EXPECT_EQ(kept.size(), manager.GetUsageOrder().size());
    // Eviction deletes the file on disk as well as the entry.
    for (const File& file : c.files) EXPECT_EQ(kept.count(file.name) == 1, Exists(Path(file.name))) << file.name;
    // Entries are destroyed and files removed, so the next case starts from an empty folder.
    manager.DestroyFileEntries();
    for (const File& file : c.files) remove(Path(file.name).c_str());
  }
}

TEST_F(WaveformCacheTest, UseReranks) {
  TestFileManager manager;
  manager.SetDirectory(TempFolder());
  manager.SetMaxFileCount(2);
  auto* older = new FileManager::FileEntry("older", 1);
  auto* newer = new FileManager::FileEntry("newer", 2);
  for (auto* entry : {older, newer}) {
    WriteFile(Path(entry->m_Name), "x");
    manager.AddFileEntry(entry);
  }
  // Giving older one use leaves the never-used newer first in the usage order. Newer is therefore
  // the one evicted when third pushes the count above two.
  ASSERT_TRUE(manager.UpdateFileEntryUsage(older, 1));
  EXPECT_EQ(newer, manager.GetUsageOrder().begin()->second);
  WriteFile(Path("third"), "x");
  manager.AddFileEntry("third", 3);
  EXPECT_FALSE(Exists(Path("newer")));
  EXPECT_TRUE(Exists(Path("older")));

  // An entry the manager does not hold is refused by both the usage update and removal.
  FileManager::FileEntry stranger("stranger", 4);
  EXPECT_FALSE(manager.UpdateFileEntryUsage(&stranger, 5));
  EXPECT_FALSE(manager.RemoveEntry(&stranger));
}

TEST_F(WaveformCacheTest, SecondLookupIsAHitWithTheSameAudio) {
  auto manager = Start();
  const CacheKey key = Key("Hello there");
  WaveformManager::CachedWaveform found;
  // The first lookup misses on an empty cache. Completing the waveform then writes a .cache record
  // beside it and adds one index entry.
  EXPECT_FALSE(Find(*manager, key, found));
  ASSERT_TRUE(Synthesize(*manager, "oxalumo-ch1-1.wav", key, kNow));
  EXPECT_TRUE(Exists(Path("oxalumo-ch1-1.cache")));
  ASSERT_EQ(1u, manager->GetCacheIndex().size());

  ASSERT_TRUE(Find(*manager, key, found));
  EXPECT_EQ("oxalumo-ch1-1.wav", found.m_Name);
  EXPECT_EQ(Audio("Hello there"), found.m_Audio);
  EXPECT_EQ(1u, found.m_UseCount);
  ASSERT_TRUE(Find(*manager, key, found));
  EXPECT_EQ(2u, found.m_UseCount);
  CacheRecord record;
  // Each hit raises the use count and writes it through to the record, as reloading the record
  // shows.
  ASSERT_TRUE(LoadCacheFile(Path("oxalumo-ch1-1.cache"), record));
  EXPECT_EQ(2u, record.m_UseCount);

  // Every field of the key counts: another rate, voice or text misses.
  CacheKey other = key;
  other.m_VoiceName = "guy";
  EXPECT_FALSE(Find(*manager, other, found));
  EXPECT_FALSE(Find(*manager, Key("Hello there", 16000), found));
  EXPECT_FALSE(Find(*manager, Key("there Hello"), found));
}

TEST_F(WaveformCacheTest, CacheControlBypassesAndTheFreshAudioReplacesTheOld) {
  auto manager = Start();
  const CacheKey key = Key("Welcome");
  // The waveform completes 100 seconds before kNow. no-cache, max-age=0 and max-age=99 therefore
  // miss, while max-age=101 hits. Misses leave the use count alone, so this third hit reads 3.
  ASSERT_TRUE(Synthesize(*manager, "oxalumo-ch1-1.wav", key, kNow - apr_time_from_sec(100)));
  WaveformManager::CachedWaveform found;
  ASSERT_TRUE(Find(*manager, key, found));
  ASSERT_TRUE(Find(*manager, key, found));
  EXPECT_FALSE(Find(*manager, key, found, "no-cache"));
  EXPECT_FALSE(Find(*manager, key, found, "max-age=0"));
  EXPECT_FALSE(Find(*manager, key, found, "max-age=99"));
  EXPECT_TRUE(Find(*manager, key, found, "max-age=101"));
  EXPECT_EQ(3u, found.m_UseCount);

  // Synthesized again: the new file takes the key and its use count, the old one goes.
  ASSERT_TRUE(Synthesize(*manager, "oxalumo-ch2-1.wav", key, kNow));
  EXPECT_EQ(1u, manager->GetCacheIndex().size());
  EXPECT_EQ(1u, manager->GetFileEntryCount());
  EXPECT_FALSE(Exists(Path("oxalumo-ch1-1.wav")));
  EXPECT_FALSE(Exists(Path("oxalumo-ch1-1.cache")));
  ASSERT_TRUE(Find(*manager, key, found, "max-age=0, max-age=1"));
  EXPECT_EQ("oxalumo-ch2-1.wav", found.m_Name);
  // Three uses inherited from the replaced file, plus this hit.
  EXPECT_EQ(4u, found.m_UseCount);
}

TEST_F(WaveformCacheTest, RestartRepopulatesTheIndexAndUseCounts) {
  // Before the restart, one is used 3 times, two twice and three once. Afterwards the index and
  // counts come from the records, and a file without a usable record enters unused. Names without
  // the prefix are left alone.
  m_Settings.m_MaxFileCount = 3;
  {
    auto manager = Start();
    ASSERT_TRUE(Synthesize(*manager, "oxalumo-ch1-1.wav", Key("one"), kNow));
    ASSERT_TRUE(Synthesize(*manager, "oxalumo-ch1-2.wav", Key("two"), kNow));
    ASSERT_TRUE(Synthesize(*manager, "oxalumo-ch1-3.wav", Key("three"), kNow));
    WaveformManager::CachedWaveform found;
    for (int i = 0; i < 3; i++) ASSERT_TRUE(Find(*manager, Key("one"), found));
    for (int i = 0; i < 2; i++) ASSERT_TRUE(Find(*manager, Key("two"), found));
    ASSERT_TRUE(Find(*manager, Key("three"), found));
  }
  // Files that are not the cache's own: a record that does not parse, a waveform without a
  // record, and files of other names.
  WriteFile(Path("oxalumo-x-1.wav"), ReadFile(Path("oxalumo-ch1-2.wav")));
  // A sixteen-byte record that fails to load with the length warning checked below.
  WriteFile(Path("oxalumo-x-1.cache"), std::string("\x08\0\0\0checksum\xff\xff\xff\x7f", 16));
  WriteFile(Path("oxalumo-x-2.wav"), ReadFile(Path("oxalumo-ch1-2.wav")));
  WriteFile(Path("other.wav"), "not ours");

  auto manager = Start();
  EXPECT_TRUE(LogCapture::Contains("Invalid Cache File " + Path("oxalumo-x-1.cache") +
                                   ": length beyond the end of the record"));
  EXPECT_TRUE(LogCapture::Contains("Cannot Open Cache File for Reading " + Path("oxalumo-x-2.cache")));
  // Five files against a limit of three: the two without a usable record (never used) went.
  EXPECT_EQ(3u, manager->GetFileEntryCount());
  EXPECT_EQ(3u, manager->GetCacheIndex().size());
  EXPECT_FALSE(Exists(Path("oxalumo-x-1.wav")));
  EXPECT_FALSE(Exists(Path("oxalumo-x-2.wav")));
  EXPECT_TRUE(Exists(Path("other.wav")));
  std::vector<std::pair<std::string, uint64_t>> order;
  // The usage order lists the fewest uses first.
  for (const auto& item : manager->GetUsageOrder()) order.emplace_back(item.second->m_Name, item.second->m_UseCount);
  EXPECT_EQ((std::vector<std::pair<std::string, uint64_t>>{
                {"oxalumo-ch1-3.wav", 1}, {"oxalumo-ch1-2.wav", 2}, {"oxalumo-ch1-1.wav", 3}}),
            order);

  WaveformManager::CachedWaveform found;
  ASSERT_TRUE(Find(*manager, Key("one"), found));
  // The hit count continues from the restored 3.
  EXPECT_EQ(4u, found.m_UseCount);
  EXPECT_EQ(Audio("one"), found.m_Audio);
  // The next new file pushes out the least used.
  ASSERT_TRUE(Synthesize(*manager, "oxalumo-ch2-1.wav", Key("four"), kNow));
  EXPECT_FALSE(Exists(Path("oxalumo-ch1-3.wav")));
  EXPECT_FALSE(Exists(Path("oxalumo-ch1-3.cache")));
  EXPECT_TRUE(Exists(Path("oxalumo-ch1-2.wav")));
}

TEST_F(WaveformCacheTest, PurgeAndCachingOff) {
  {
    auto manager = Start();
    // Leaves one waveform with its record for the next two starts to find.
    ASSERT_TRUE(Synthesize(*manager, "oxalumo-ch1-1.wav", Key("one"), kNow));
  }
  {
    // Saved waveforms without caching: managed as plain files, no record written or read.
    auto manager = Start(false);
    EXPECT_EQ(1u, manager->GetFileEntryCount());
    EXPECT_TRUE(manager->GetCacheIndex().empty());
    ASSERT_TRUE(Synthesize(*manager, "oxalumo-ch1-2.wav", Key("two"), kNow));
    EXPECT_FALSE(Exists(Path("oxalumo-ch1-2.cache")));
    WaveformManager::CachedWaveform found;
    // The waveform was cached while caching was on. With caching off no index is built, so it
    // misses.
    EXPECT_FALSE(Find(*manager, Key("one"), found));
  }
  // Purge removes existing waveforms and their records at start, leaving no entries.
  m_Settings.m_PurgeExisting = true;
  auto manager = Start();
  EXPECT_EQ(0u, manager->GetFileEntryCount());
  EXPECT_FALSE(Exists(Path("oxalumo-ch1-1.wav")));
  EXPECT_FALSE(Exists(Path("oxalumo-ch1-1.cache")));
}

TEST_F(WaveformCacheTest, BrokenCachedFilesAreDroppedAndMissed) {
  // One manager serves every case. Each case damages a freshly cached pair, expects a miss with a
  // warning naming the damage, and expects the entry, its index slot and both files to be gone.
  // That leaves the manager empty for the next case.
  auto manager = Start();
  const struct {
    const char* title;
    std::string key;
    std::function<void(const std::string& wave, const std::string& record)> damage;
    const char* warning;
  } cases[] = {
      {"truncated waveform", "a",
       [](const std::string& wave, const std::string&) { WriteFile(wave, ReadFile(wave).substr(0, 50)); },
       "data size beyond the end of the file"},
      {"waveform declaring 4 GiB", "b",
       [](const std::string& wave, const std::string&) {
         std::string bytes = ReadFile(wave);
         // Overwrites four bytes at offset 40 of the written file. This yields the same warning as
         // truncation.
         bytes.replace(40, 4, "\xf0\xff\xff\xff");
         WriteFile(wave, bytes);
       },
       "data size beyond the end of the file"},
      {"waveform gone", "c", [](const std::string& wave, const std::string&) { remove(wave.c_str()); },
       "Cannot Open Waveform File for Reading"},
      {"record tampered", "d",
       [](const std::string&, const std::string& record) {
         std::string bytes = ReadFile(record);
         // Flipping the lowest bit of the last byte is enough for the checksum check to catch it.
         bytes.back() ^= 1;
         WriteFile(record, bytes);
       },
       "checksum mismatch"},
      {"record gone", "e", [](const std::string&, const std::string& record) { remove(record.c_str()); },
       "Cannot Open Cache File for Reading"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string name = std::string("oxalumo-ch1-") + c.key + ".wav";
    ASSERT_TRUE(Synthesize(*manager, name, Key(c.key), kNow));
    c.damage(Path(name), Path(CacheRecordName(name)));
    LogCapture::Clear();
    WaveformManager::CachedWaveform found;
    EXPECT_FALSE(Find(*manager, Key(c.key), found));
    bool warned = false;
    for (const auto& line : LogCapture::Lines())
      warned |= line.first == APT_PRIO_WARNING && line.second.find(c.warning) != std::string::npos;
    EXPECT_TRUE(warned);
    EXPECT_TRUE(manager->GetCacheIndex().empty());
    EXPECT_EQ(0u, manager->GetFileEntryCount());
    EXPECT_FALSE(Exists(Path(name)));
    EXPECT_FALSE(Exists(Path(CacheRecordName(name))));
  }
}

TEST_F(WaveformCacheTest, AudioOfAnotherCodecIsKeptForItsOwnStreams) {
  auto manager = Start();
  const CacheKey key = Key("A-law");
  // A-law audio stored under a key whose rate is 8 kHz. A PCMU stream misses without dropping the
  // entry, and a PCMA stream then hits with the A-law bytes.
  ASSERT_TRUE(Write(*manager, "oxalumo-ch1-1.wav", key, WAVE_FORMAT_ALAW, "alaw", kNow));
  WaveformManager::CachedWaveform found;
  CacheControl control;
  EXPECT_FALSE(manager->FindCachedWaveform(key, control, "PCMU", kNow, "ch1", "lumo", found));
  EXPECT_EQ(1u, manager->GetFileEntryCount());
  ASSERT_TRUE(manager->FindCachedWaveform(key, control, "PCMA", kNow, "ch1", "lumo", found));
  EXPECT_EQ("alaw", found.m_Audio);
}

TEST_F(WaveformCacheTest, IncompleteWaveformsAreNotKept) {
  auto manager = Start();
  const CacheKey key = Key("stopped");
  WaveFile empty;
  empty.m_Name = "oxalumo-ch1-1.wav";
  ASSERT_TRUE(manager->OpenWaveform(empty, 8000, WAVE_FORMAT_MULAW));
  // Completing with no audio written fails and leaves no file behind.
  EXPECT_FALSE(manager->CompleteWaveform(empty, &key, kNow));
  EXPECT_FALSE(Exists(Path("oxalumo-ch1-1.wav")));

  WaveFile stopped;
  stopped.m_Name = "oxalumo-ch1-2.wav";
  ASSERT_TRUE(manager->OpenWaveform(stopped, 8000, WAVE_FORMAT_MULAW));
  WriteWavefile(stopped, "abc", 3);
  // Discarding after a partial write deletes the file and registers no entry.
  manager->DiscardWaveform(stopped);
  EXPECT_FALSE(Exists(Path("oxalumo-ch1-2.wav")));
  EXPECT_EQ(0u, manager->GetFileEntryCount());

  // A name already managed is written anew: the old entry goes with its record.
  ASSERT_TRUE(Synthesize(*manager, "oxalumo-ch1-3.wav", Key("old"), kNow));
  ASSERT_TRUE(Synthesize(*manager, "oxalumo-ch1-3.wav", Key("new"), kNow));
  EXPECT_EQ(1u, manager->GetFileEntryCount());
  EXPECT_EQ(1u, manager->GetCacheIndex().size());
  WaveformManager::CachedWaveform found;
  EXPECT_FALSE(Find(*manager, Key("old"), found));
  ASSERT_TRUE(Find(*manager, Key("new"), found));
  EXPECT_EQ(Audio("new"), found.m_Audio);
}

TEST_F(WaveformCacheTest, NamesStayInsideTheFolder) {
  m_Settings.m_UseLoggingTag = true;
  auto manager = Start();
  // The name joins prefix, channel and number, then the second number only when it is not 1, then
  // the tag. The hostile case shows slashes, backslashes and quotes becoming underscores while
  // dots stay, so the result is one flat name inside the folder.
  EXPECT_EQ("oxalumo-ch1-7.wav", manager->ComposeName("ch1", 7, 1, ""));
  EXPECT_EQ("oxalumo-ch1-7-2-t1.wav", manager->ComposeName("ch1", 7, 2, "t1"));
  const std::string hostile = manager->ComposeName("../ch", 7, 1, "a\"b\\c/../../etc/passwd");
  EXPECT_EQ("oxalumo-.._ch-7-a_b_c_.._.._etc_passwd.wav", hostile);
  std::string path;
  ASSERT_TRUE(manager->ComposePath(hostile, path));
  EXPECT_EQ(TempFolder() + "/" + hostile, path);
  // ComposePath refuses names containing a slash, the dot names and the empty name. OpenWaveform
  // refuses a climbing name too.
  for (const char* bad : {"../x.wav", "/etc/passwd", "a/b.wav", "..", ".", ""})
    EXPECT_FALSE(manager->ComposePath(bad, path)) << bad;
  WaveFile file;
  file.m_Name = "../escape.wav";
  EXPECT_FALSE(manager->OpenWaveform(file, 8000, WAVE_FORMAT_MULAW));

  m_Settings.m_FilePrefix = "";
  // With an empty prefix the name starts directly with the channel, with no leading dash.
  EXPECT_EQ("ch1-7-t1.wav", Start()->ComposeName("ch1", 7, 1, "t1"));
}

}  // namespace
