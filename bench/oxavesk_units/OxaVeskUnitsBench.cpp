// Resampling telephony audio to the speech service's 16 kHz, as the channel does it: per 10 ms
// frame, per detector chunk, and per whole utterance with the flush at its end. "RealTime" is
// seconds of audio converted per second of the thread's CPU time: how many real-time streams one
// core carries.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "OxaVeskResampler.h"

using namespace VESK;

namespace {

// Two tones and a little deterministic noise: a busy signal, not a silent one.
std::vector<int16_t> Telephony(size_t count) {
  std::vector<int16_t> samples(count);
  uint32_t noise = 12345;
  for (size_t i = 0; i < count; i++) {
    noise = noise * 1103515245u + 12345u;
    const double value = 6000 * std::sin(0.2 * i) + 3000 * std::sin(1.3 * i) + static_cast<int>(noise >> 20) - 2048;
    samples[i] = static_cast<int16_t>(value);
  }
  return samples;
}

void BM_ResampleChunks(benchmark::State& state) {
  const size_t chunk = static_cast<size_t>(state.range(0));
  const std::vector<int16_t> input = Telephony(8000);
  Resampler resampler;
  resampler.Create(8000, 16000, chunk);
  const int16_t* out = nullptr;
  size_t count = 0;
  size_t pos = 0;
  size_t produced = 0;
  for (auto _ : state) {
    if (pos + chunk > input.size()) pos = 0;
    resampler.Process(input.data() + pos, chunk, out, count);
    benchmark::DoNotOptimize(out);
    produced += count;
    pos += chunk;
  }
  state.counters["RealTime"] =
      benchmark::Counter(static_cast<double>(state.iterations() * chunk) / 8000.0, benchmark::Counter::kIsRate);
  state.counters["OutPerIn"] = static_cast<double>(produced) / static_cast<double>(state.iterations() * chunk);
}
BENCHMARK(BM_ResampleChunks)->Arg(80)->Arg(640);

// A 2-second utterance in 10 ms frames, flushed, then the resampler cleared for the next one.
void BM_ResampleUtterance(benchmark::State& state) {
  const std::vector<int16_t> input = Telephony(16000);
  Resampler resampler;
  resampler.Create(8000, 16000, 80);
  const int16_t* out = nullptr;
  size_t count = 0;
  for (auto _ : state) {
    for (size_t pos = 0; pos < input.size(); pos += 80) resampler.Process(input.data() + pos, 80, out, count);
    while (resampler.Flush(out) > 0) benchmark::DoNotOptimize(out);
    resampler.Clear();
  }
  state.counters["RealTime"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 2.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ResampleUtterance);

// An 80 ms detector chunk for each of N channels in turn, as the event thread converts them when N
// calls speak at once: what does not stay in the caches shows here.
void BM_ResampleManyChannels(benchmark::State& state) {
  const size_t channels = static_cast<size_t>(state.range(0));
  const size_t chunk = 640;
  const std::vector<int16_t> input = Telephony(8000);
  std::vector<Resampler> resamplers(channels);
  for (Resampler& resampler : resamplers) resampler.Create(8000, 16000, chunk);
  const int16_t* out = nullptr;
  size_t count = 0;
  size_t pos = 0;
  size_t next = 0;
  for (auto _ : state) {
    if (pos + chunk > input.size()) pos = 0;
    resamplers[next].Process(input.data() + pos, chunk, out, count);
    benchmark::DoNotOptimize(out);
    if (++next == channels) {
      next = 0;
      pos += chunk;
    }
  }
  state.counters["RealTime"] =
      benchmark::Counter(static_cast<double>(state.iterations() * chunk) / 8000.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ResampleManyChannels)->Arg(1)->Arg(3000);

// Creating a converter: done once per channel.
void BM_ResamplerCreate(benchmark::State& state) {
  for (auto _ : state) {
    Resampler resampler;
    benchmark::DoNotOptimize(resampler.Create(8000, 16000, 1920));
  }
}
BENCHMARK(BM_ResamplerCreate);

}  // namespace

BENCHMARK_MAIN();
