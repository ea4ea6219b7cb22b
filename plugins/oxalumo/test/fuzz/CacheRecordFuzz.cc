// Arbitrary cache records: what the reader accepts writes back into a record
// that reads the same, with the same key hash. The same bytes also go through
// the Cache-Control parser.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "OxaWaveformManager.h"

extern "C" {
apt_log_source_t* LUMO_PLUGIN = nullptr;
}

using namespace LUMO;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  CacheControl control;
  control.Parse(std::string(text, size));
  if (control.m_MaxAge < -1 || control.m_MinFresh < -1 || control.m_MaxStale < -1) abort();

  CacheRecord record;
  const char* reason = nullptr;
  if (!ReadCacheRecord(text, size, record, &reason)) {
    if (!reason) abort();
    return 0;
  }
  std::string written;
  WriteCacheRecord(record, written);
  CacheRecord again;
  if (!ReadCacheRecord(written.data(), written.size(), again, &reason) || !again.m_Key.Matches(record.m_Key) ||
      again.m_Key.Hash() != record.m_Key.Hash() || again.m_UseCount != record.m_UseCount) {
    fprintf(stderr, "record does not read back the same\n");
    abort();
  }
  return 0;
}
