#include "OxaVeskResampler.h"

#include <soxr.h>

namespace VESK {

namespace {

// Room beyond the converted input for the bursts in which the filter's blocks come out; what does
// not fit stays inside the converter for the next call.
const size_t kOutputBurstRoom = 4096;

}  // namespace

Resampler::~Resampler() { Destroy(); }

void Resampler::Destroy() {
  if (m_pConverter) soxr_delete(m_pConverter);
  m_pConverter = nullptr;
}

bool Resampler::Create(unsigned inputRate, unsigned outputRate, size_t maxInputSamples) {
  Destroy();
  if (inputRate == 0 || outputRate == 0 || maxInputSamples == 0) return false;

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
  if (m_pConverter) soxr_clear(m_pConverter);
  m_Flushed = false;
}

bool Resampler::Process(const int16_t* input, size_t count, const int16_t*& output, size_t& outputCount) {
  output = m_Output.data();
  outputCount = 0;
  if (!m_pConverter || count > m_MaxInputSamples) return false;
  if (m_Flushed) Clear();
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
  if (!m_pConverter) return 0;
  m_Flushed = true;
  size_t done = 0;
  if (soxr_process(m_pConverter, nullptr, 0, nullptr, m_Output.data(), m_Output.size(), &done)) return 0;
  return done;
}

}  // namespace VESK
