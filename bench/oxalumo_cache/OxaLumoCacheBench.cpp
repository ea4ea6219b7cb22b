// The waveform cache as a SPEAK meets it, with a folder of 10 000 cached prompts (2 s of 8 kHz
// mu-law each, as IVR prompts are): a hit from the lookup to the first 10 ms frame the media thread
// reads (index, record check, waveform read, use count saved, audio into the chunk buffer), a
// miss, and the start-up that refills the index from the folder, with the memory the index takes.
// The folder sits in the system's temporary directory and is removed at the end.
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "OxaWaveformManager.h"
#include "mpf_media_chunk_buffer.h"

extern "C" {
apt_log_source_t* LUMO_PLUGIN = nullptr;
}

using namespace LUMO;

namespace {

const int kEntries = 10000;
const size_t kAudioBytes = 16000;

CacheKey Key(int i) {
  CacheKey key;
  key.m_Content = "Prompt " + std::to_string(i) + ": thank you for calling, please hold while we connect you.";
  key.m_Language = "en-US";
  key.m_ServiceVoice = "en-US-JennyNeural";
  key.m_SamplingRate = 8000;
  key.m_OutputFormat = "raw-8khz-8bit-mono-mulaw";
  return key;
}

long ResidentKilobytes() {
  long pages = 0, resident = 0;
  FILE* statm = fopen("/proc/self/statm", "r");
  if (!statm) return 0;
  if (fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
  fclose(statm);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// The folder of cached prompts, made once for all benchmarks.
class Folder {
 public:
  Folder() {
    char pattern[] = "/tmp/oxalumo-cache-bench-XXXXXX";
    m_Path = mkdtemp(pattern);
    m_Settings.m_Folder = m_Path;
    m_Settings.m_MaxFileAge = 0;
    m_Settings.m_MaxFileCount = 0;
    WaveformManager writer(m_Settings, true);
    writer.LoadFileEntries();
    const std::string audio(kAudioBytes, '\x7f');
    for (int i = 0; i < kEntries; i++) {
      WaveFile file;
      file.m_Name = writer.ComposeName("bench", i + 1, 1, "");
      writer.OpenWaveform(file, 8000, WAVE_FORMAT_MULAW);
      WriteWavefile(file, audio.data(), audio.size());
      const CacheKey key = Key(i);
      writer.CompleteWaveform(file, &key, apr_time_now());
    }
  }
  ~Folder() { nftw(m_Path.c_str(), RemoveEntry, 8, FTW_DEPTH | FTW_PHYS); }

  const WaveformManagerSettings& Settings() const { return m_Settings; }

 private:
  std::string m_Path;
  WaveformManagerSettings m_Settings;
};

Folder& SharedFolder() {
  static Folder folder;
  return folder;
}

// A started manager over the shared folder, as the engine has it after its start.
struct Cache {
  Cache() : m_Manager(SharedFolder().Settings(), true) {
    m_Manager.LoadFileEntries();
    apr_pool_create(&m_pPool, nullptr);
    m_pBuffer = mpf_media_chunk_buffer_create(m_pPool);
    mpf_media_chunk_buffer_silence_set(m_pBuffer, 0xFF);
  }
  ~Cache() {
    mpf_media_chunk_buffer_destroy(m_pBuffer);
    apr_pool_destroy(m_pPool);
  }

  WaveformManager m_Manager;
  apr_pool_t* m_pPool = nullptr;
  mpf_media_chunk_buffer_t* m_pBuffer = nullptr;
};

// From the lookup to the first frame: what a cache hit adds before SPEAK's IN-PROGRESS goes out and
// the media thread has audio.
void BM_HitToFirstFrame(benchmark::State& state) {
  Cache cache;
  std::mt19937 random(7);
  std::uniform_int_distribution<int> pick(0, kEntries - 1);
  CacheControl control;
  WaveformManager::CachedWaveform found;
  unsigned char frameBytes[80];
  mpf_frame_t frame;
  size_t misses = 0;
  for (auto _ : state) {
    if (!cache.m_Manager.FindCachedWaveform(Key(pick(random)), control, "PCMU", apr_time_now(), "bench", "lumo",
                                            found)) {
      misses++;
      continue;
    }
    mpf_media_chunk_buffer_audio_write(cache.m_pBuffer, found.m_Audio.data(), found.m_Audio.size());
    mpf_media_chunk_buffer_event_write(cache.m_pBuffer, MEDIA_FRAME_TYPE_EVENT);
    frame.type = MEDIA_FRAME_TYPE_NONE;
    frame.codec_frame.buffer = frameBytes;
    frame.codec_frame.size = sizeof(frameBytes);
    mpf_media_chunk_buffer_frame_read(cache.m_pBuffer, &frame);
    benchmark::DoNotOptimize(frameBytes[0]);
    state.PauseTiming();
    mpf_media_chunk_buffer_restart(cache.m_pBuffer);
    state.ResumeTiming();
  }
  if (misses) state.SkipWithError("a cached prompt was missed");
}
BENCHMARK(BM_HitToFirstFrame)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A key that is not cached: the index lookup alone, no file touched.
void BM_Miss(benchmark::State& state) {
  Cache cache;
  CacheControl control;
  WaveformManager::CachedWaveform found;
  int i = kEntries;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        cache.m_Manager.FindCachedWaveform(Key(i++), control, "PCMU", apr_time_now(), "bench", "lumo", found));
  }
}
BENCHMARK(BM_Miss)->Unit(benchmark::kMicrosecond);

// Engine start: the folder listed and every record read back into the index. Reports the heap the
// 10 000 entries take and the resident size of the process with them loaded.
void BM_PopulateAtStart(benchmark::State& state) {
  SharedFolder();
  size_t heap = 0;
  long resident = 0;
  size_t entries = 0;
  for (auto _ : state) {
    const size_t before = mallinfo2().uordblks;
    std::unique_ptr<WaveformManager> manager(new WaveformManager(SharedFolder().Settings(), true));
    manager->LoadFileEntries();
    heap = mallinfo2().uordblks - before;
    resident = ResidentKilobytes();
    entries = manager->GetCacheIndex().size();
    state.PauseTiming();
    manager.reset();
    state.ResumeTiming();
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["heap_kB"] = static_cast<double>(heap) / 1024.0;
  state.counters["heap_B_per_entry"] = entries ? static_cast<double>(heap) / static_cast<double>(entries) : 0;
  state.counters["process_RSS_kB"] = static_cast<double>(resident);
}
BENCHMARK(BM_PopulateAtStart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  apr_initialize();
  apr_pool_t* pool = nullptr;
  apr_pool_create(&pool, nullptr);
  // Warnings only, as a production log would be set.
  apt_log_instance_create(APT_LOG_OUTPUT_NONE, APT_PRIO_WARNING, pool);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  apt_log_instance_destroy();
  apr_pool_destroy(pool);
  apr_terminate();
  return 0;
}
