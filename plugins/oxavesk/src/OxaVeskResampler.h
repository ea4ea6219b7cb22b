// Sample-rate conversion of the caller's 16-bit mono audio to the rate the speech service takes,
// streamed chunk by chunk (a 10 ms frame or a detector chunk at a time). Doubling the rate (8 to
// 16 kHz, the common case) takes a half-band filter of our own whose coefficients every channel
// shares, so that a channel's state is a few hundred bytes: with thousands of channels libsoxr's
// 120 kB per converter no longer stays in the caches and each conversion costs several times as
// much. Other ratios go through libsoxr.
#ifndef OXA_VESK_RESAMPLER_H
#define OXA_VESK_RESAMPLER_H

#include <cstddef>
#include <cstdint>
#include <vector>

struct soxr;

namespace VESK {

class Resampler {
 public:
  Resampler() = default;
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  // Sets up conversion from inputRate to outputRate for calls of at most maxInputSamples and
  // allocates everything the stream needs, so that Process and Flush never allocate. The filter
  // is linear-phase. Doubling: flat (within 1.1e-7) up to 91% of the input's Nyquist frequency,
  // images from 109% on attenuated by at least 139 dB. Other ratios: libsoxr with 28-bit precision
  // (a stop band attenuated by about 170 dB) and a pass band up to 91% of the lower of the two
  // Nyquist frequencies. Returns false when a rate or the maximum is 0 or the converter cannot be
  // made; may be called again to remake it.
  bool Create(unsigned inputRate, unsigned outputRate, size_t maxInputSamples);
  bool IsCreated() const { return m_pConverter != nullptr || m_Doubling; }
  unsigned GetInputRate() const { return m_InputRate; }
  unsigned GetOutputRate() const { return m_OutputRate; }
  size_t GetMaxInputSamples() const { return m_MaxInputSamples; }

  // Drops the stream's history: the next input starts a new stream.
  void Clear();

  // Converts count samples (at most the maximum given to Create) and points output at the
  // converted samples, which stay valid until the next call. The filter's delay stays inside: a
  // stream's first calls yield less (doubling: 52 input samples less), libsoxr's blocks come out
  // in bursts; on average a call yields count times the rate ratio. Values beyond the 16-bit range are clamped, never
  // wrapped. Input after a Flush starts a new stream. Returns false when not created or count is over the maximum.
  bool Process(const int16_t* input, size_t count, const int16_t*& output, size_t& outputCount);

  // Ends the stream: yields the samples still inside the filter, a piece per call, until a call
  // yields 0. After that the output of the whole stream holds exactly the input count times the
  // rate ratio.
  size_t Flush(const int16_t*& output);

  // Doubling runs on the widest vectors the processor has; tests also run it on vectors of 4 (the
  // baseline), 8 (AVX2) or 16 (AVX-512) floats, and 0 goes back to the widest. False, and nothing
  // changes, when the processor lacks them.
  static bool UseVectorLanes(unsigned lanes);

 private:
  void Destroy();
  void RestartDoubling();
  size_t DoublePending(size_t out);

  struct soxr* m_pConverter = nullptr;
  // Doubling: the input as floats, from the oldest sample the next output still needs;
  // m_Next indexes the input sample whose two outputs come next.
  bool m_Doubling = false;
  std::vector<float> m_History;
  size_t m_Next = 0;
  unsigned m_InputRate = 0;
  unsigned m_OutputRate = 0;
  size_t m_MaxInputSamples = 0;
  bool m_Flushed = false;
  std::vector<int16_t> m_Output;
};

}  // namespace VESK

#endif  // OXA_VESK_RESAMPLER_H
