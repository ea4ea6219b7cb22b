// Arbitrary files through the WAV reader: what it accepts lies inside the file,
// and writing the same audio back gives a file it reads the same way.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "OxaWaveformManager.h"

extern "C" {
apt_log_source_t* LUMO_PLUGIN = nullptr;
}

using namespace LUMO;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WaveInfo info;
  const char* reason = nullptr;
  if (!ParseWaveFile(data, size, 1 << 16, info, &reason)) {
    if (!reason) abort();
    return 0;
  }
  if (info.m_DataSize == 0 || info.m_DataOffset > size || info.m_DataSize > size - info.m_DataOffset) abort();

  unsigned char header[kWaveHeaderSize];
  PrepareWaveHeader(header, info.m_Format, info.m_SamplingRate, static_cast<uint32_t>(info.m_DataSize));
  std::basic_string<unsigned char> rewritten(header, sizeof(header));
  rewritten.append(data + info.m_DataOffset, info.m_DataSize);
  WaveInfo again;
  if (!ParseWaveFile(rewritten.data(), rewritten.size(), 1 << 16, again, &reason) || again.m_Format != info.m_Format ||
      again.m_SamplingRate != info.m_SamplingRate || again.m_DataSize != info.m_DataSize ||
      again.m_DataOffset != kWaveHeaderSize) {
    fprintf(stderr, "rewritten file reads differently\n");
    abort();
  }
  return 0;
}
