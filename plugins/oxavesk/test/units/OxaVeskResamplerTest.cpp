#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "OxaVeskResampler.h"

using namespace VESK;

namespace {

const double kPi = 3.14159265358979323846;

// Runs the input through a fresh 8 kHz to 16 kHz resampler in chunks, flush included.
std::vector<int16_t> Convert(Resampler& resampler, const std::vector<int16_t>& input, size_t chunk) {
  std::vector<int16_t> output;
  const int16_t* out = nullptr;
  size_t count = 0;
  for (size_t pos = 0; pos < input.size(); pos += chunk) {
    const size_t size = std::min(chunk, input.size() - pos);
    EXPECT_TRUE(resampler.Process(input.data() + pos, size, out, count));
    output.insert(output.end(), out, out + count);
  }
  while ((count = resampler.Flush(out)) > 0) output.insert(output.end(), out, out + count);
  return output;
}

std::vector<int16_t> Convert(const std::vector<int16_t>& input, size_t chunk) {
  Resampler resampler;
  EXPECT_TRUE(resampler.Create(8000, 16000, std::max<size_t>(chunk, 1)));
  return Convert(resampler, input, chunk);
}

std::vector<int16_t> Sine(double frequency, double amplitude, size_t count, double rate) {
  std::vector<int16_t> samples(count);
  for (size_t i = 0; i < count; i++) {
    samples[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * kPi * frequency * i / rate)));
  }
  return samples;
}

// Amplitude of the component at frequency over samples [begin, end) (a whole number of periods).
double Amplitude(const std::vector<int16_t>& samples, size_t begin, size_t end, double frequency, double rate) {
  std::complex<double> sum = 0;
  for (size_t i = begin; i < end; i++)
    sum += static_cast<double>(samples[i]) * std::polar(1.0, -2 * kPi * frequency * i / rate);
  return 2 * std::abs(sum) / static_cast<double>(end - begin);
}

TEST(Resampler, SineKeepsFrequencyAmplitudeAndTime) {
  const std::vector<int16_t> input = Sine(1000, 10000, 8000, 8000);
  const std::vector<int16_t> output = Convert(input, 80);
  ASSERT_EQ(output.size(), 16000u);

  // The converter takes out its own delay: output sample 2k is input sample k, so it matches the
  // same tone drawn at 16 kHz (the first and last milliseconds hold the edges of the tone).
  const std::vector<int16_t> ideal = Sine(1000, 10000, 16000, 16000);
  int worst = 0;
  for (size_t i = 400; i < 15600; i++) worst = std::max(worst, std::abs(output[i] - ideal[i]));
  EXPECT_LE(worst, 3);

  EXPECT_NEAR(Amplitude(output, 2000, 14000, 1000, 16000), 10000, 5);

  // Positive-going zero crossings, interpolated, give the frequency.
  std::vector<double> crossings;
  for (size_t i = 2001; i < 14000; i++) {
    if (output[i - 1] < 0 && output[i] >= 0) {
      crossings.push_back(static_cast<double>(i - 1) + output[i - 1] / static_cast<double>(output[i - 1] - output[i]));
    }
  }
  ASSERT_GT(crossings.size(), 100u);
  const double frequency = 16000.0 * static_cast<double>(crossings.size() - 1) / (crossings.back() - crossings.front());
  EXPECT_NEAR(frequency, 1000.0, 0.1);
}

TEST(Resampler, EachRatioKeepsToneAndLength) {
  // Doubling has a filter of its own, other ratios go through libsoxr: a second of a tone keeps its
  // amplitude and comes out as a second at the new rate.
  struct Case {
    unsigned m_Rate;
    size_t m_Chunk;
  };
  const Case cases[] = {{8000, 80}, {8000, 37}, {12000, 120}, {12000, 1}};
  for (const Case& c : cases) {
    Resampler resampler;
    ASSERT_TRUE(resampler.Create(c.m_Rate, 16000, c.m_Chunk));
    const std::vector<int16_t> output = Convert(resampler, Sine(1000, 10000, c.m_Rate, c.m_Rate), c.m_Chunk);
    ASSERT_EQ(output.size(), 16000u) << c.m_Rate << " Hz";
    EXPECT_NEAR(Amplitude(output, 2000, 14000, 1000, 16000), 10000, 5) << c.m_Rate << " Hz";
  }
}

TEST(Resampler, ImageIsFilteredOut) {
  // Doubling the rate leaves an image of a tone at f at 8000 - f Hz unless the filter removes it.
  // The tone is off the 16 kHz grid so that rounding spreads as noise instead of piling up on
  // harmonics, and a Hann window keeps the tone's own leakage away from the image.
  const double tone = 1234.5;
  const std::vector<int16_t> output = Convert(Sine(tone, 10000, 16000, 8000), 80);
  ASSERT_EQ(output.size(), 32000u);
  const auto windowed = [&](double frequency) {
    std::complex<double> sum = 0;
    const size_t begin = 4000;
    const size_t size = 24000;
    for (size_t i = 0; i < size; i++) {
      const double window = 0.5 - 0.5 * std::cos(2 * kPi * i / size);
      sum += window * output[begin + i] * std::polar(1.0, -2 * kPi * frequency * (begin + i) / 16000);
    }
    return 4 * std::abs(sum) / size;
  };
  EXPECT_NEAR(windowed(tone), 10000, 10);
  EXPECT_LT(windowed(8000 - tone), 10000 * std::pow(10.0, -110 / 20.0)) << windowed(8000 - tone);
}

TEST(Resampler, BaselineAndWideVectorsAgree) {
  // Noise at full scale, in chunks that leave the vector blocks a remainder to do sample by sample.
  std::vector<int16_t> input(4003);
  uint32_t seed = 12345;
  for (int16_t& sample : input) {
    seed = seed * 1664525u + 1013904223u;
    sample = static_cast<int16_t>(seed >> 16);
  }
  for (unsigned lanes : {8u, 16u}) {
    if (!Resampler::UseVectorLanes(lanes)) continue;  // not on this processor
    for (size_t chunk : {1u, 7u, 80u, 641u}) {
      ASSERT_TRUE(Resampler::UseVectorLanes(lanes));
      const std::vector<int16_t> wide = Convert(input, chunk);
      ASSERT_TRUE(Resampler::UseVectorLanes(4));
      const std::vector<int16_t> baseline = Convert(input, chunk);
      ASSERT_TRUE(Resampler::UseVectorLanes(0));
      ASSERT_EQ(wide.size(), 2 * input.size());
      ASSERT_EQ(baseline.size(), wide.size());
      for (size_t i = 0; i < wide.size(); i++) {
        // The sums differ only in their rounding.
        ASSERT_LE(std::abs(wide[i] - baseline[i]), 1) << lanes << " lanes, chunk " << chunk << " sample " << i;
        if (i % 2 == 0) {
          ASSERT_EQ(wide[i], input[i / 2]);
        }
      }
    }
  }
  Resampler::UseVectorLanes(0);
}

TEST(Resampler, FullScaleSquareIsClampedNotWrapped) {
  // 200 Hz square waves at full and at half scale. The filter is linear: the full-scale output is
  // twice the half-scale one wherever that fits 16 bits, and the limit where the overshoot at
  // each edge does not.
  std::vector<int16_t> full(4000);
  std::vector<int16_t> half(4000);
  for (size_t i = 0; i < full.size(); i++) {
    const bool high = (i / 20) % 2 == 0;
    full[i] = high ? 32767 : -32768;
    half[i] = high ? 16383 : -16384;
  }
  const std::vector<int16_t> fullOut = Convert(full, 80);
  const std::vector<int16_t> halfOut = Convert(half, 80);
  ASSERT_EQ(fullOut.size(), 8000u);
  ASSERT_EQ(halfOut.size(), 8000u);
  int clamped = 0;
  for (size_t i = 0; i < fullOut.size(); i++) {
    const int doubled = 2 * halfOut[i];
    if (doubled > 32767 || doubled < -32768) clamped++;
    const int expected = std::min(32767, std::max(-32768, doubled));
    ASSERT_LE(std::abs(fullOut[i] - expected), 3) << "sample " << i << " half " << halfOut[i];
  }
  EXPECT_GT(clamped, 100);
}

TEST(Resampler, OutputAfterFlushIsTwiceTheInput) {
  const size_t chunks[] = {1, 37, 80, 640, 1920};
  const size_t totals[] = {0, 1, 80, 1001, 12345};
  const std::vector<int16_t> tone = Sine(440, 8000, 12345, 8000);
  for (size_t chunk : chunks) {
    for (size_t total : totals) {
      const std::vector<int16_t> input(tone.begin(), tone.begin() + static_cast<long>(total));
      EXPECT_EQ(Convert(input, chunk).size(), 2 * total) << "chunk " << chunk << " total " << total;
    }
  }
}

TEST(Resampler, ClearAndFlushStartNewStreams) {
  const std::vector<int16_t> first = Sine(300, 12000, 2000, 8000);
  const std::vector<int16_t> second = Sine(1700, 9000, 3000, 8000);
  const std::vector<int16_t> expected = Convert(second, 80);

  // A stream flushed: the next input starts afresh.
  Resampler resampler;
  ASSERT_TRUE(resampler.Create(8000, 16000, 80));
  Convert(resampler, first, 80);
  EXPECT_EQ(Convert(resampler, second, 80), expected);

  // A stream cut short and cleared: nothing of it comes out later.
  const int16_t* out = nullptr;
  size_t count = 0;
  ASSERT_TRUE(resampler.Process(first.data(), 80, out, count));
  resampler.Clear();
  EXPECT_EQ(Convert(resampler, second, 80), expected);
}

TEST(Resampler, RefusesWhatItWasNotMadeFor) {
  Resampler resampler;
  const int16_t samples[4] = {};
  const int16_t* out = nullptr;
  size_t count = 7;
  EXPECT_FALSE(resampler.Process(samples, 4, out, count));
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(resampler.Flush(out), 0u);
  EXPECT_FALSE(resampler.Create(0, 16000, 80));
  EXPECT_FALSE(resampler.Create(8000, 16000, 0));
  ASSERT_TRUE(resampler.Create(8000, 16000, 3));
  EXPECT_FALSE(resampler.Process(samples, 4, out, count));
  EXPECT_TRUE(resampler.Process(samples, 3, out, count));
  EXPECT_TRUE(resampler.Process(samples, 0, out, count));
}

}  // namespace
