#include "OxaVeskResampler.h"

#include <soxr.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace VESK {

namespace {

// Room beyond the converted input for the bursts in which the filter's blocks come out; what does
// not fit stays inside the converter for the next call.
const size_t kOutputBurstRoom = 4096;

// Doubling. Every even output is an input sample; every odd one lies halfway between input
// samples n and n + 1 and is sum(g[k] * (x[n - k] + x[n + 1 + k])) over the kTaps pairs around it:
// the odd phase of a half-band low-pass of 4 * kTaps - 1 taps at the doubled rate.
const size_t kTaps = 52;
// Kaiser window: at 8 to 16 kHz flat (within 1.1e-7) to 3640 Hz, images from 4360 Hz down by 139 dB
// or more.
const double kKaiserBeta = 14.47;

double BesselI0(double x) {
  double sum = 1, term = 1;
  for (int k = 1; k < 50; k++) {
    term *= (x / (2 * k)) * (x / (2 * k));
    sum += term;
  }
  return sum;
}

// Made once and shared by every channel: the table is what each conversion reads.
const float* HalfBandTaps() {
  static const std::vector<float> taps = [] {
    const double pi = 3.14159265358979323846;
    const double half = 2.0 * kTaps;  // the window's half-width, in output samples
    std::vector<double> g(kTaps);
    double sum = 0;
    for (size_t k = 0; k < kTaps; k++) {
      const double t = 2.0 * k + 1;  // distance from the centre, in output samples
      const double ideal = (k % 2 ? -2.0 : 2.0) / (pi * t);
      const double window = BesselI0(kKaiserBeta * std::sqrt(1 - (t / half) * (t / half))) / BesselI0(kKaiserBeta);
      g[k] = ideal * window;
      sum += 2 * g[k];
    }
    // A constant input gives the same constant on both phases.
    std::vector<float> out(kTaps);
    for (size_t k = 0; k < kTaps; k++) out[k] = static_cast<float>(g[k] / sum);
    return out;
  }();
  return taps.data();
}

// Rounds half away from zero; inline, where std::lround is a library call per sample.
int16_t Clamp(float value) {
  const float clamped = std::min(32767.0f, std::max(-32768.0f, value));
  return static_cast<int16_t>(clamped < 0 ? static_cast<int>(clamped - 0.5f) : static_cast<int>(clamped + 0.5f));
}

// Neighbouring outputs are computed side by side: for each tap the inputs they read are
// neighbours too, so each step is a few vector operations. Two vectors of outputs per block, two
// sums each, so that the additions do not wait for each other.
typedef float Lanes4 __attribute__((vector_size(16)));
typedef float Lanes8 __attribute__((vector_size(32)));
static_assert(kTaps % 2 == 0, "the taps are taken in pairs");

// The history is not aligned to the vectors; taken by reference so that no vector crosses a call
// compiled for the baseline processor.
template <typename Lanes>
inline __attribute__((always_inline)) void LoadSum(Lanes& sum, const float* a, const float* b) {
  Lanes va, vb;
  memcpy(&va, a, sizeof va);
  memcpy(&vb, b, sizeof vb);
  sum = va + vb;
}

// Writes each input sample and the odd output after it, clamped and rounded as Clamp does, on
// whole vectors: a branch per sample on its sign is mispredicted half the time.
template <typename Lanes>
inline __attribute__((always_inline)) void Interleave(const float* x, Lanes odd, int16_t* y) {
  using Ints = decltype(odd < odd);
  const size_t lanes = sizeof(Lanes) / sizeof(float);
  const Lanes lowest = Lanes{} - 32768.0f, highest = Lanes{} + 32767.0f, half = Lanes{} + 0.5f;
  odd = odd < lowest ? lowest : odd;
  odd = odd > highest ? highest : odd;
  const Ints rounded = __builtin_convertvector(odd < Lanes{} ? odd - half : odd + half, Ints);
  for (size_t i = 0; i < lanes; i++) {
    y[2 * i] = static_cast<int16_t>(x[i]);
    y[2 * i + 1] = static_cast<int16_t>(rounded[i]);
  }
}

// Writes the outputs of the input samples from next on while a whole block of them has its later
// neighbours in x[0, end); returns the next input sample.
template <typename Lanes>
inline __attribute__((always_inline)) size_t DoubleBlocks(const float* g, const float* x, size_t next, size_t end,
                                                          int16_t* y, size_t& out) {
  const size_t lanes = sizeof(Lanes) / sizeof(float);
  for (; next + 2 * lanes - 1 + kTaps < end; next += 2 * lanes) {
    const float* left = x + next;
    const float* right = x + next + 1;
    Lanes low0 = {}, low1 = {}, high0 = {}, high1 = {}, pair;
    for (size_t k = 0; k < kTaps; k += 2) {
      LoadSum(pair, left - k, right + k);
      low0 += g[k] * pair;
      LoadSum(pair, left + lanes - k, right + lanes + k);
      high0 += g[k] * pair;
      LoadSum(pair, left - k - 1, right + k + 1);
      low1 += g[k + 1] * pair;
      LoadSum(pair, left + lanes - k - 1, right + lanes + k + 1);
      high1 += g[k + 1] * pair;
    }
    Interleave<Lanes>(x + next, low0 + low1, y + out);
    Interleave<Lanes>(x + next + lanes, high0 + high1, y + out + 2 * lanes);
    out += 4 * lanes;
  }
  return next;
}

size_t DoubleBlocksBaseline(const float* g, const float* x, size_t next, size_t end, int16_t* y, size_t& out) {
  return DoubleBlocks<Lanes4>(g, x, next, end, y, out);
}

#if defined(__x86_64__)
// Two and four times the lanes where the processor has them; the result differs only in the
// rounding of sums.
__attribute__((target("avx2,fma"))) size_t DoubleBlocksAvx2(const float* g, const float* x, size_t next, size_t end,
                                                            int16_t* y, size_t& out) {
  next = DoubleBlocks<Lanes8>(g, x, next, end, y, out);
  return DoubleBlocks<Lanes4>(g, x, next, end, y, out);
}

// Narrower blocks take what is left, so that a 10 ms frame does not end in many samples one by one.
typedef float Lanes16 __attribute__((vector_size(64)));
__attribute__((target("avx512f"))) size_t DoubleBlocksAvx512(const float* g, const float* x, size_t next, size_t end,
                                                             int16_t* y, size_t& out) {
  next = DoubleBlocks<Lanes16>(g, x, next, end, y, out);
  next = DoubleBlocks<Lanes8>(g, x, next, end, y, out);
  return DoubleBlocks<Lanes4>(g, x, next, end, y, out);
}
#endif

typedef size_t (*DoubleBlocksFunction)(const float*, const float*, size_t, size_t, int16_t*, size_t&);

// The function for vectors of that many lanes, if the processor has them; 0: the widest it has.
DoubleBlocksFunction DoubleBlocksFor(unsigned lanes) {
#if defined(__x86_64__)
  // Not on the first AVX-512 processors (Skylake to Cascade Lake), which slow the whole core's
  // clock while they run 512-bit arithmetic, and the media thread with it: VBMI2 came with Ice Lake
  // (and Zen 4), which do not.
  const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vbmi2");
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  if ((lanes == 0 || lanes == 16) && avx512) return DoubleBlocksAvx512;
  if ((lanes == 0 || lanes == 8) && avx2) return DoubleBlocksAvx2;
#endif
  return lanes == 0 || lanes == 4 ? DoubleBlocksBaseline : nullptr;
}

std::atomic<DoubleBlocksFunction> g_DoubleBlocks{nullptr};

}  // namespace

Resampler::~Resampler() { Destroy(); }

bool Resampler::UseVectorLanes(unsigned lanes) {
  const DoubleBlocksFunction chosen = DoubleBlocksFor(lanes);
  if (chosen) g_DoubleBlocks.store(chosen, std::memory_order_relaxed);
  return chosen != nullptr;
}

void Resampler::Destroy() {
  if (m_pConverter) soxr_delete(m_pConverter);
  m_pConverter = nullptr;
  m_Doubling = false;
}

void Resampler::RestartDoubling() {
  // The samples before the stream are silence.
  m_History.assign(kTaps - 1, 0.0f);
  m_Next = kTaps - 1;
}

// Writes the two outputs of every input sample whose later neighbours are all in, from out on;
// returns where the output ends. Keeps only the history the next outputs need.
size_t Resampler::DoublePending(size_t out) {
  const float* g = HalfBandTaps();
  const float* x = m_History.data();
  int16_t* y = m_Output.data();
  static const DoubleBlocksFunction widest = DoubleBlocksFor(0);
  const DoubleBlocksFunction chosen = g_DoubleBlocks.load(std::memory_order_relaxed);
  const DoubleBlocksFunction doubleBlocks = chosen ? chosen : widest;
  m_Next = doubleBlocks(g, x, m_Next, m_History.size(), y, out);
  for (; m_Next + kTaps < m_History.size(); m_Next++) {
    const float* left = x + m_Next;
    const float* right = x + m_Next + 1;
    // Four sums side by side, so that the additions do not wait for each other.
    float a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    for (size_t k = 0; k < kTaps; k += 4) {
      a0 += g[k] * (left[-static_cast<long>(k)] + right[k]);
      a1 += g[k + 1] * (left[-static_cast<long>(k + 1)] + right[k + 1]);
      a2 += g[k + 2] * (left[-static_cast<long>(k + 2)] + right[k + 2]);
      a3 += g[k + 3] * (left[-static_cast<long>(k + 3)] + right[k + 3]);
    }
    y[out++] = static_cast<int16_t>(x[m_Next]);
    y[out++] = Clamp((a0 + a1) + (a2 + a3));
  }
  const size_t drop = m_Next - (kTaps - 1);
  if (drop) {
    m_History.erase(m_History.begin(), m_History.begin() + static_cast<long>(drop));
    m_Next -= drop;
  }
  return out;
}

bool Resampler::Create(unsigned inputRate, unsigned outputRate, size_t maxInputSamples) {
  Destroy();
  if (inputRate == 0 || outputRate == 0 || maxInputSamples == 0) return false;
  if (outputRate == 2 * inputRate) {
    m_Doubling = true;
    m_InputRate = inputRate;
    m_OutputRate = outputRate;
    m_MaxInputSamples = maxInputSamples;
    m_Flushed = false;
    // Room for the history and a whole call, so that neither ever grows.
    m_History.reserve(3 * kTaps + maxInputSamples);
    RestartDoubling();
    m_Output.assign(2 * (maxInputSamples + kTaps), 0);
    return true;
  }

  soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
  // Dither would make the output differ from run to run; 16-bit in, 16-bit out needs none.
  io.flags |= SOXR_NO_DITHER;
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, SOXR_LINEAR_PHASE);
  // One thread: the conversion runs on the engine's event thread with every other channel's.
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t error = nullptr;
  m_pConverter = soxr_create(inputRate, outputRate, 1, &error, &io, &quality, &runtime);
  if (!m_pConverter || error) {
    Destroy();
    return false;
  }
  m_InputRate = inputRate;
  m_OutputRate = outputRate;
  m_MaxInputSamples = maxInputSamples;
  m_Flushed = false;
  const size_t converted =
      static_cast<size_t>((static_cast<unsigned long long>(maxInputSamples) * outputRate + inputRate - 1) / inputRate);
  m_Output.assign(converted + kOutputBurstRoom, 0);
  return true;
}

void Resampler::Clear() {
  if (m_Doubling) RestartDoubling();
  if (m_pConverter) soxr_clear(m_pConverter);
  m_Flushed = false;
}

bool Resampler::Process(const int16_t* input, size_t count, const int16_t*& output, size_t& outputCount) {
  output = m_Output.data();
  outputCount = 0;
  if (!IsCreated() || count > m_MaxInputSamples) return false;
  if (m_Flushed) Clear();
  if (m_Doubling) {
    const size_t kept = m_History.size();
    m_History.resize(kept + count);
    float* history = m_History.data() + kept;
    for (size_t i = 0; i < count; i++) history[i] = static_cast<float>(input[i]);
    outputCount = DoublePending(0);
    return true;
  }
  // A null input means end of input to the converter, so an empty chunk still passes a pointer.
  static const int16_t kNoInput = 0;
  size_t done = 0;
  if (soxr_process(m_pConverter, count ? input : &kNoInput, count, nullptr, m_Output.data(), m_Output.size(), &done)) {
    return false;
  }
  outputCount = done;
  return true;
}

size_t Resampler::Flush(const int16_t*& output) {
  output = m_Output.data();
  if (m_Doubling) {
    if (m_Flushed) return 0;
    m_Flushed = true;
    // Silence after the stream lets its last samples out.
    m_History.resize(m_History.size() + kTaps, 0.0f);
    const size_t out = DoublePending(0);
    RestartDoubling();
    return out;
  }
  if (!m_pConverter) return 0;
  m_Flushed = true;
  size_t done = 0;
  if (soxr_process(m_pConverter, nullptr, 0, nullptr, m_Output.data(), m_Output.size(), &done)) return 0;
  return done;
}

}  // namespace VESK
