/*
 * Writes synthesized audio to mono WAV files, reads them back, and keeps a binary cache record
 * beside each waveform so that audio for the same request can be found again. A CacheKey holds
 * content, voice, prosody, rate and output format, and is hashed with FNV-1a over length-prefixed
 * pairs. The same pair encoding, led by that hash as a checksum, is the record file format.
 * WaveformManager extends Trelka::FileManager: CreateFileEntry turns a waveform with a valid
 * record into a CacheEntry, which enters m_CacheIndex (checksum to entries, several per checksum)
 * on register and leaves it on unregister. A new waveform goes OpenWaveform, then WriteWavefile,
 * then CompleteWaveform or DiscardWaveform; FindCachedWaveform applies Cache-Control directives,
 * rereads record and audio, and bumps the use count.
 */
#include "OxaWaveformManager.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "OxaFileName.h"
#include "OxaLog.h"
#include "engine/OxaConfigUtils.h"

namespace OXA_NS {

namespace {

// RIFF fields are little-endian, so the low byte goes first: 0x1234 is stored as 34 12.
void PutLe16(unsigned char* p, unsigned value) {
  p[0] = static_cast<unsigned char>(value);
  p[1] = static_cast<unsigned char>(value >> 8);
}

// Byte i takes bits 8*i to 8*i+7, so 0x00012345 is stored as 45 23 01 00.
void PutLe32(unsigned char* p, uint32_t value) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

unsigned GetLe16(const unsigned char* p) { return p[0] | (p[1] << 8); }

// Each byte is widened before its shift, so p[3] << 24 cannot overflow a signed int.
uint32_t GetLe32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

bool IsLawFormat(int format) { return format == WAVE_FORMAT_ALAW || format == WAVE_FORMAT_MULAW; }

// Returns false so callers can write "return Fail(...)"; the reason is stored only when the caller
// gave a place for it.
bool Fail(const char** reason, const char* text) {
  if (reason) *reason = text;
  return false;
}

// Reads a whole regular file of at most maxSize bytes.
bool ReadWholeFile(FILE* file, size_t maxSize, std::string& bytes, const char** reason) {
  // The size comes from fstat rather than from reading to the end, so pipes and directories are
  // refused and the limit is checked before any allocation.
  struct stat info;
  if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) return Fail(reason, "not a regular file");
  if (info.st_size < 0 || static_cast<uint64_t>(info.st_size) > maxSize) return Fail(reason, "file too large");
  bytes.resize(static_cast<size_t>(info.st_size));
  // An empty file gives an empty string and true; &bytes[0] is skipped then. A short read, as when
  // the file shrinks after fstat, fails.
  if (!bytes.empty() && fread(&bytes[0], 1, bytes.size(), file) != bytes.size()) return Fail(reason, "read error");
  return true;
}

// Token names of the cache record.
const char kChecksum[] = "checksum";
const char kLanguage[] = "language";
const char kSamplingRate[] = "sampling-rate";
const char kVoiceName[] = "voice-name";
const char kVoiceGender[] = "voice-gender";
const char kProsodyRate[] = "prosody-rate";
const char kProsodyVolume[] = "prosody-volume";
const char kProsodyPitch[] = "prosody-pitch";
const char kProsodyContour[] = "prosody-contour";
const char kProsodyRange[] = "prosody-range";
const char kProsodyDuration[] = "prosody-duration";
const char kServiceVoice[] = "service-voice";
const char kOutputFormat[] = "output-format";
const char kContentKind[] = "content-kind";
const char kUseCount[] = "use-count";
const char kContent[] = "content";
// Only tokens are held to this limit when reading; values are bounded only by the size of the
// whole record.
const size_t kMaxTokenSize = 64;

// Encodes one pair as a 4-byte little-endian token length, the token, a 4-byte length and the
// value: "language" with "en-US" gives 4+8+4+5 = 21 bytes.
void AppendPair(std::string& out, const char* token, const std::string& value) {
  unsigned char length[4];
  const size_t tokenSize = strlen(token);
  PutLe32(length, static_cast<uint32_t>(tokenSize));
  out.append(reinterpret_cast<const char*>(length), 4);
  out.append(token, tokenSize);
  PutLe32(length, static_cast<uint32_t>(value.size()));
  out.append(reinterpret_cast<const char*>(length), 4);
  out += value;
}

// The leading digit check refuses text that strtoull would otherwise take, such as " 5", "+5" or
// "-1". The end check refuses trailing text ("48000x"), and errno catches values past 64 bits.
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t& value) {
  if (text.empty() || !isdigit(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long number = strtoull(text.c_str(), &end, 10);
  if (*end != '\0' || errno != 0 || number > max) return false;
  value = number;
  return true;
}

// Stores one pair; false when a known token has a value it cannot have.
bool StoreRecordPair(const std::string& token, const std::string& value, CacheRecord& record, uint64_t& checksum,
                     bool& hasChecksum) {
  CacheKey& key = record.m_Key;
  uint64_t number = 0;
  // The checksum is kept apart and compared only after every pair is read. A token met twice keeps
  // its last value.
  if (token == kChecksum) {
    hasChecksum = ParseUnsigned(value, UINT64_MAX, checksum);
    return hasChecksum;
  }
  if (token == kLanguage) {
    key.m_Language = value;
  } else if (token == kSamplingRate) {
    // Same upper bound as the sampling rate check in ParseWaveFile.
    if (!ParseUnsigned(value, 384000, number)) return false;
    key.m_SamplingRate = static_cast<unsigned>(number);
  } else if (token == kVoiceName) {
    key.m_VoiceName = value;
  } else if (token == kVoiceGender) {
    if (!ParseUnsigned(value, VOICE_GENDER_UNDEFINED, number)) return false;
    key.m_VoiceGender = static_cast<int>(number);
  } else if (token == kProsodyRate) {
    // Rate and volume use their own parsers, and their result decides whether the pair is
    // accepted.
    return ProsodyParams::ParseRateRecord(value, key.m_Prosody.m_Rate);
  } else if (token == kProsodyVolume) {
    return ProsodyParams::ParseVolumeRecord(value, key.m_Prosody.m_Volume);
  } else if (token == kProsodyPitch) {
    key.m_Prosody.m_Pitch = value;
  } else if (token == kProsodyContour) {
    key.m_Prosody.m_Contour = value;
  } else if (token == kProsodyRange) {
    key.m_Prosody.m_Range = value;
  } else if (token == kProsodyDuration) {
    key.m_Prosody.m_Duration = value;
  } else if (token == kServiceVoice) {
    key.m_ServiceVoice = value;
  } else if (token == kOutputFormat) {
    key.m_OutputFormat = value;
  } else if (token == kContentKind) {
    // The kind must lie from SYNTH_SEGMENT_TEXT to SYNTH_SEGMENT_SSML inclusive.
    if (!ParseUnsigned(value, SYNTH_SEGMENT_SSML, number) || number < SYNTH_SEGMENT_TEXT) return false;
    key.m_ContentKind = static_cast<int>(number);
  } else if (token == kUseCount) {
    // The use count is not part of the key, so it can change without changing the checksum.
    return ParseUnsigned(value, UINT64_MAX, record.m_UseCount);
  } else if (token == kContent) {
    key.m_Content = value;
  }
  // Tokens of later versions are skipped.
  return true;
}

// Only spaces and tabs are stripped; all-blank text becomes empty.
std::string Trim(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) begin++;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) end--;
  return text.substr(begin, end - begin);
}

// Values above INT_MAX are clamped: "99999999999" gives INT_MAX. Text that does not parse returns
// false and leaves seconds untouched.
bool ParseSeconds(const std::string& text, int& seconds) {
  uint64_t number = 0;
  if (!ParseUnsigned(text, UINT64_MAX, number)) return false;
  seconds = number > INT_MAX ? INT_MAX : static_cast<int>(number);
  return true;
}

}  // namespace

// Case-sensitive; any name other than PCMU or PCMA maps to linear PCM.
int WaveFormatForCodec(const std::string& codecName) {
  if (codecName == "PCMU") return WAVE_FORMAT_MULAW;
  if (codecName == "PCMA") return WAVE_FORMAT_ALAW;
  return WAVE_FORMAT_PCM;
}

// Fills a mono header at offsets 0 to 43. 8000 Hz mu-law gives byte rate 8000, block align 1 and 8
// bits; 16000 Hz PCM gives 32000, 2 and 16 bits. A dataSize of 0 also zeroes the RIFF size, which
// CloseWavefile patches later.
void PrepareWaveHeader(unsigned char header[kWaveHeaderSize], int format, unsigned samplingRate, uint32_t dataSize) {
  const bool law = IsLawFormat(format);
  const unsigned bytesPerSample = law ? 1 : 2;
  memcpy(header, "RIFF", 4);
  PutLe32(header + 4, dataSize ? dataSize + 36 : 0);
  memcpy(header + 8, "WAVEfmt ", 8);
  // A 16-byte fmt chunk, with no extension size field.
  PutLe32(header + 16, 16);
  PutLe16(header + 20, static_cast<unsigned>(format));
  PutLe16(header + 22, 1);
  PutLe32(header + 24, samplingRate);
  PutLe32(header + 28, samplingRate * bytesPerSample);
  PutLe16(header + 32, bytesPerSample);
  PutLe16(header + 34, bytesPerSample * 8);
  memcpy(header + 36, "data", 4);
  PutLe32(header + 40, dataSize);
}

// Walks the chunks after the 12-byte RIFF/WAVE preamble, checks the fmt chunk and stops at the
// first data chunk. It returns that chunk's offset and size, so chunks after the audio are never
// read.
bool ParseWaveFile(const unsigned char* data, size_t size, size_t maxDataSize, WaveInfo& info, const char** reason) {
  info = WaveInfo();
  if (size < 12 || memcmp(data, "RIFF", 4) != 0 || memcmp(data + 8, "WAVE", 4) != 0)
    return Fail(reason, "not a RIFF/WAVE file");
  bool hasFormat = false;
  size_t pos = 12;
  // Every step advances by at least the 8 bytes of a chunk header.
  while (size - pos >= 8) {
    const unsigned char* chunk = data + pos;
    const size_t chunkSize = GetLe32(chunk + 4);
    const size_t available = size - pos - 8;
    if (memcmp(chunk, "data", 4) == 0) {
      // An fmt chunk must come before the data chunk; one after it is never reached.
      if (!hasFormat) return Fail(reason, "data before fmt");
      if (chunkSize == 0) return Fail(reason, "no audio data");
      if (chunkSize > available) return Fail(reason, "data size beyond the end of the file");
      if (chunkSize > maxDataSize) return Fail(reason, "data size above the limit");
      info.m_DataOffset = pos + 8;
      info.m_DataSize = chunkSize;
      return true;
    }
    // Non-data chunks must also fit in the file before they are read or skipped.
    if (chunkSize > available) return Fail(reason, "chunk size beyond the end of the file");
    if (memcmp(chunk, "fmt ", 4) == 0) {
      if (chunkSize < 16) return Fail(reason, "short fmt chunk");
      const unsigned char* fmt = chunk + 8;
      info.m_Format = static_cast<int>(GetLe16(fmt));
      info.m_Channels = GetLe16(fmt + 2);
      info.m_SamplingRate = GetLe32(fmt + 4);
      info.m_BitsPerSample = GetLe16(fmt + 14);
      // A-law and mu-law must be 8 bits and PCM 16 bits; any other format code is refused.
      const unsigned bits = IsLawFormat(info.m_Format) ? 8 : info.m_Format == WAVE_FORMAT_PCM ? 16 : 0;
      if (!bits) return Fail(reason, "unsupported format");
      if (info.m_Channels != 1) return Fail(reason, "not mono");
      if (info.m_BitsPerSample != bits) return Fail(reason, "unexpected bits per sample");
      if (info.m_SamplingRate == 0 || info.m_SamplingRate > 384000) return Fail(reason, "bad sampling rate");
      hasFormat = true;
    }
    // Chunks are padded to an even size.
    const size_t step = 8 + chunkSize + (chunkSize & 1);
    // Reached only when the last chunk's pad byte is missing; the walk then ends as "no data
    // chunk".
    if (step > size - pos) break;
    pos += step;
  }
  return Fail(reason, "no data chunk");
}

// Both format and rate must fit the stream: a PCMA stream at 8000 Hz accepts only an A-law file at
// 8000 Hz.
bool IsWavePlayable(const WaveInfo& info, const std::string& codecName, unsigned samplingRate) {
  return info.m_Format == WaveFormatForCodec(codecName) && info.m_SamplingRate == samplingRate;
}

// Writes a header with zero sizes for CloseWavefile to patch. Only a failed fopen returns false; a
// failed header write just sets m_Failed, so later writes and the close report it. m_Name is not
// set here.
bool OpenWavefile(WaveFile& file, const std::string& path, unsigned samplingRate, int format) {
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Open Waveform File for Writing %s, sampling-rate [%d], format [%d]",
          path.c_str(), samplingRate, format);
  file.m_pFile = fopen(path.c_str(), "wb");
  if (!file.m_pFile) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Cannot Open Waveform File for Writing %s", path.c_str());
    return false;
  }
  file.m_Written = 0;
  file.m_Failed = false;
  unsigned char header[kWaveHeaderSize];
  PrepareWaveHeader(header, format, samplingRate, 0);
  if (fwrite(header, 1, sizeof(header), file.m_pFile) != sizeof(header)) file.m_Failed = true;
  return true;
}

bool WriteWavefile(WaveFile& file, const void* data, size_t size) {
  if (!file.m_pFile || file.m_Failed) return false;
  // The header holds the size in 32 bits, 36 of them taken by the rest of the
  // header.
  if (size > UINT32_MAX - 36 - file.m_Written || fwrite(data, 1, size, file.m_pFile) != size) {
    file.m_Failed = true;
    return false;
  }
  file.m_Written += size;
  return true;
}

// Patches the RIFF size at offset 4 and the data size at offset 40, but only when no write failed.
// The file is closed and m_pFile cleared in every case, so a second call returns false.
bool CloseWavefile(WaveFile& file) {
  if (!file.m_pFile) return false;
  apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Close Waveform File %s, content-length [%d]", file.m_Name.c_str(),
          static_cast<int>(file.m_Written));
  bool ok = !file.m_Failed;
  if (ok) {
    unsigned char size[4];
    PutLe32(size, static_cast<uint32_t>(file.m_Written + 36));
    ok = fseek(file.m_pFile, 4, SEEK_SET) == 0 && fwrite(size, 1, 4, file.m_pFile) == 4;
    PutLe32(size, static_cast<uint32_t>(file.m_Written));
    ok = ok && fseek(file.m_pFile, 40, SEEK_SET) == 0 && fwrite(size, 1, 4, file.m_pFile) == 4;
  }
  if (fclose(file.m_pFile) != 0) ok = false;
  file.m_pFile = nullptr;
  return ok;
}

// Reads the whole file into memory, limited to the audio limit plus 64 KiB, and keeps only the
// data chunk. audio is changed only on success.
bool LoadWaveFile(const std::string& path, size_t maxDataSize, std::string& audio, WaveInfo& info) {
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Open Waveform File for Reading %s", path.c_str());
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Cannot Open Waveform File for Reading %s", path.c_str());
    return false;
  }
  std::string bytes;
  const char* reason = nullptr;
  // Room for the header and a few metadata chunks besides the audio.
  bool ok = ReadWholeFile(file, maxDataSize + 65536, bytes, &reason);
  fclose(file);
  ok = ok &&
       ParseWaveFile(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), maxDataSize, info, &reason);
  if (!ok) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Invalid Waveform File %s: %s", path.c_str(), reason);
    return false;
  }
  // Drops the header, then everything after the data chunk: offset 44 and size 1000 in an
  // 1100-byte file keep bytes 44 to 1043.
  bytes.erase(0, info.m_DataOffset);
  bytes.resize(info.m_DataSize);
  audio.swap(bytes);
  return true;
}

// Compares the same fields that Hash encodes, so entries that merely share a hash are told apart.
bool CacheKey::Matches(const CacheKey& other) const {
  return m_ContentKind == other.m_ContentKind && m_Content == other.m_Content && m_Language == other.m_Language &&
         m_VoiceName == other.m_VoiceName && m_VoiceGender == other.m_VoiceGender &&
         m_ServiceVoice == other.m_ServiceVoice && m_Prosody.Compare(other.m_Prosody) &&
         m_SamplingRate == other.m_SamplingRate && m_OutputFormat == other.m_OutputFormat;
}

// The order and token names are fixed. Changing them changes every checksum, and existing records
// then fail with "checksum mismatch". Unlike WriteCacheRecord, empty fields are still encoded
// here.
uint64_t CacheKey::Hash() const {
  // Every field as a length-prefixed pair, so no two keys share an encoding.
  std::string encoded;
  AppendPair(encoded, kContentKind, std::to_string(m_ContentKind));
  AppendPair(encoded, kContent, m_Content);
  AppendPair(encoded, kLanguage, m_Language);
  AppendPair(encoded, kVoiceName, m_VoiceName);
  AppendPair(encoded, kVoiceGender, std::to_string(m_VoiceGender));
  AppendPair(encoded, kServiceVoice, m_ServiceVoice);
  AppendPair(encoded, kProsodyRate, ProsodyParams::FormatRate(m_Prosody.m_Rate));
  AppendPair(encoded, kProsodyVolume, ProsodyParams::FormatVolume(m_Prosody.m_Volume));
  AppendPair(encoded, kProsodyPitch, m_Prosody.m_Pitch);
  AppendPair(encoded, kProsodyContour, m_Prosody.m_Contour);
  AppendPair(encoded, kProsodyRange, m_Prosody.m_Range);
  AppendPair(encoded, kProsodyDuration, m_Prosody.m_Duration);
  AppendPair(encoded, kSamplingRate, std::to_string(m_SamplingRate));
  AppendPair(encoded, kOutputFormat, m_OutputFormat);
  return Fnv1a64(encoded.data(), encoded.size());
}

// FNV-1a: each byte is XORed in before the multiply by the 64-bit FNV prime. Zero bytes return the
// seed unchanged.
uint64_t Fnv1a64(const void* data, size_t size, uint64_t hash) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; i++) {
    hash ^= bytes[i];
    hash *= 1099511628211ull;
  }
  return hash;
}

// The checksum comes first. A field is skipped when it is empty, zero, VOICE_GENDER_UNDEFINED or
// of unknown type. The reader starts from CacheRecord(), so a skipped field keeps its hash only
// while those are the defaults.
void WriteCacheRecord(const CacheRecord& record, std::string& out) {
  const CacheKey& key = record.m_Key;
  const ProsodyParams& prosody = key.m_Prosody;
  out.clear();
  AppendPair(out, kChecksum, std::to_string(key.Hash()));
  if (!key.m_Language.empty()) AppendPair(out, kLanguage, key.m_Language);
  if (key.m_SamplingRate) AppendPair(out, kSamplingRate, std::to_string(key.m_SamplingRate));
  if (!key.m_VoiceName.empty()) AppendPair(out, kVoiceName, key.m_VoiceName);
  if (key.m_VoiceGender != VOICE_GENDER_UNDEFINED) AppendPair(out, kVoiceGender, std::to_string(key.m_VoiceGender));
  if (prosody.m_Rate.type != PROSODY_RATE_TYPE_UNKNOWN)
    AppendPair(out, kProsodyRate, ProsodyParams::FormatRate(prosody.m_Rate));
  if (prosody.m_Volume.type != PROSODY_VOLUME_TYPE_UNKNOWN)
    AppendPair(out, kProsodyVolume, ProsodyParams::FormatVolume(prosody.m_Volume));
  if (!prosody.m_Pitch.empty()) AppendPair(out, kProsodyPitch, prosody.m_Pitch);
  if (!prosody.m_Contour.empty()) AppendPair(out, kProsodyContour, prosody.m_Contour);
  if (!prosody.m_Range.empty()) AppendPair(out, kProsodyRange, prosody.m_Range);
  if (!prosody.m_Duration.empty()) AppendPair(out, kProsodyDuration, prosody.m_Duration);
  if (!key.m_ServiceVoice.empty()) AppendPair(out, kServiceVoice, key.m_ServiceVoice);
  if (!key.m_OutputFormat.empty()) AppendPair(out, kOutputFormat, key.m_OutputFormat);
  // The content kind is always written, even at its default.
  AppendPair(out, kContentKind, std::to_string(key.m_ContentKind));
  if (record.m_UseCount) AppendPair(out, kUseCount, std::to_string(record.m_UseCount));
  if (!key.m_Content.empty()) AppendPair(out, kContent, key.m_Content);
}

// Pairs must fill the input exactly; a partial length or value fails. Unknown tokens are skipped.
// A record passes only when its checksum equals the hash of the key rebuilt from its pairs. Empty
// input fails with "no checksum".
bool ReadCacheRecord(const char* data, size_t size, CacheRecord& record, const char** reason) {
  record = CacheRecord();
  if (size > kMaxCacheRecordSize) return Fail(reason, "record too large");
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
  uint64_t checksum = 0;
  bool hasChecksum = false;
  size_t pos = 0;
  while (pos < size) {
    std::string parts[2];
    // Runs twice: first the token, then its value.
    for (std::string& part : parts) {
      if (size - pos < 4) return Fail(reason, "truncated length");
      const size_t length = GetLe32(bytes + pos);
      pos += 4;
      if (length > size - pos) return Fail(reason, "length beyond the end of the record");
      if (&part == &parts[0] && length > kMaxTokenSize) return Fail(reason, "token too long");
      part.assign(data + pos, length);
      pos += length;
    }
    apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Load Attribute: %s = %s", parts[0].c_str(), parts[1].c_str());
    if (!StoreRecordPair(parts[0], parts[1], record, checksum, hasChecksum)) return Fail(reason, "bad value");
  }
  if (!hasChecksum) return Fail(reason, "no checksum");
  if (checksum != record.m_Key.Hash()) return Fail(reason, "checksum mismatch");
  return true;
}

// Replaces the last extension: "ch1-5.wav" gives "ch1-5.cache". A name with no '.' keeps all of
// it, so "ch1" gives "ch1.cache".
std::string CacheRecordName(const std::string& waveName) { return waveName.substr(0, waveName.rfind('.')) + ".cache"; }

// Writes to path plus ".tmp" and renames it over the record, so the path holds either the old or
// the new complete record. On any failure the temporary file is removed.
bool SaveCacheFile(const std::string& path, const CacheRecord& record) {
  apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Save Cache File %s", path.c_str());
  std::string bytes;
  WriteCacheRecord(record, bytes);
  const std::string temporary = path + ".tmp";
  FILE* file = fopen(temporary.c_str(), "wb");
  if (!file) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Cannot Open Cache File for Writing %s", path.c_str());
    return false;
  }
  bool ok = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fclose is checked as well, because buffered bytes are flushed there.
  ok = (fclose(file) == 0) && ok;
  if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Write Cache File %s", path.c_str());
    remove(temporary.c_str());
    return false;
  }
  return true;
}

// Files larger than kMaxCacheRecordSize are refused before any read. The reason for any failure is
// logged here.
bool LoadCacheFile(const std::string& path, CacheRecord& record) {
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Load Cache File %s", path.c_str());
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Cannot Open Cache File for Reading %s", path.c_str());
    return false;
  }
  std::string bytes;
  const char* reason = nullptr;
  bool ok = ReadWholeFile(file, kMaxCacheRecordSize, bytes, &reason);
  fclose(file);
  ok = ok && ReadCacheRecord(bytes.data(), bytes.size(), record, &reason);
  if (!ok) apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Invalid Cache File %s: %s", path.c_str(), reason);
  return ok;
}

// Splits on commas, and names are case-insensitive. "no-cache, max-age=30" sets m_NoCache and
// m_MaxAge = 30. Unknown directives and values that do not parse leave the fields as they were.
// Because the loop runs while pos <= size, empty input or a trailing comma yields one empty
// directive, which is ignored.
void CacheControl::Parse(const std::string& value) {
  size_t pos = 0;
  while (pos <= value.size()) {
    size_t end = value.find(',', pos);
    if (end == std::string::npos) end = value.size();
    const std::string directive = value.substr(pos, end - pos);
    pos = end + 1;
    const size_t equals = directive.find('=');
    const std::string name = Trim(directive.substr(0, equals));
    if (equals == std::string::npos) {
      if (strcasecmp(name.c_str(), "no-cache") == 0) m_NoCache = true;
      continue;
    }
    const std::string number = Trim(directive.substr(equals + 1));
    if (strcasecmp(name.c_str(), "max-age") == 0)
      ParseSeconds(number, m_MaxAge);
    else if (strcasecmp(name.c_str(), "max-stale") == 0)
      ParseSeconds(number, m_MaxStale);
    else if (strcasecmp(name.c_str(), "min-fresh") == 0)
      ParseSeconds(number, m_MinFresh);
  }
}

// A negative limit counts as unset. max-age=60 refuses an entry created 90 s ago, and max-age=0
// refuses any entry. min-fresh applies only when the entry has an expiry time.
bool CacheControl::Accepts(apr_time_t created, apr_time_t expires, apr_time_t now, const char* name,
                           const char* channelId, const char* tag) const {
  if (m_NoCache) {
    apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Cache Directive Mismatch: no-cache for [%s] <%s@%s>", name, channelId, tag);
    return false;
  }
  // Compared in microseconds: max-age=0 refuses an entry written a moment ago
  // too.
  if (m_MaxAge >= 0 && (m_MaxAge == 0 || now - created > apr_time_from_sec(m_MaxAge))) {
    apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG,
            "Cache Directive Mismatch: max-age [%d sec] < cur-age [%d sec] for "
            "[%s] <%s@%s>",
            m_MaxAge, static_cast<int>(apr_time_sec(now - created)), name, channelId, tag);
    return false;
  }
  // min-fresh=10 with the entry expiring in 5 s refuses it.
  if (m_MinFresh >= 0 && expires != 0 && expires < now + apr_time_from_sec(m_MinFresh)) {
    apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG,
            "Cache Directive Mismatch: min-fresh [%d sec] > cur-fresh [%d sec] "
            "for [%s] <%s@%s>",
            m_MinFresh, static_cast<int>(apr_time_sec(expires - now)), name, channelId, tag);
    return false;
  }
  return true;
}

const char* const WaveformManagerSettings::kDefaultFileExt = ".wav";

// Accepts ".wav" or "-out.WAV": the part from the last dot is checked, case-insensitively, against
// ".cache".
bool WaveformManagerSettings::CheckFileNaming(const std::string& prefix, const std::string& ext, std::string& reason) {
  if (prefix.find_first_of("/\\") != std::string::npos) {
    reason = "the file prefix must not name a directory";
    return false;
  }
  const size_t dot = ext.rfind('.');
  if (dot == std::string::npos) {
    reason =
        "the file extension must hold a '.', or the cache records of all "
        "waveforms share one name";
    return false;
  }
  if (strcasecmp(ext.c_str() + dot, ".cache") == 0) {
    reason =
        "the file extension must not end in \".cache\", the name of the "
        "cache records";
    return false;
  }
  if (ext.find_first_of("/\\") != std::string::npos) {
    reason = "the file extension must not name a directory";
    return false;
  }
  return true;
}

// The prefix and extension are saved first, so a refused pair restores both. Other attributes read
// in the same call keep their new values, and the call returns false.
bool WaveformManagerSettings::Load(const apr_xml_elem* elem) {
  const std::string previousPrefix = m_FilePrefix;
  const std::string previousExt = m_FileExt;
  LoadAttributes(elem, "Waveform Manager", [this](const apr_xml_attr* attr, const char* value) {
    if (NameIs(attr->name, "save-waveforms")) {
      LoadBooleanAttribute(attr, m_SaveWaveforms);
    } else if (NameIs(attr->name, "waveform-base-uri")) {
      m_BaseUri = value;
    } else if (NameIs(attr->name, "waveform-folder")) {
      m_Folder = value;
    } else if (NameIs(attr->name, "cache-file-ext")) {
      m_CacheFileExt = value;
    } else if (NameIs(attr->name, "play-folders")) {
      // Each occurrence replaces the list. Entries are split on ';', trimmed, and empty ones are
      // dropped: " a; ;b" gives {"a", "b"}.
      m_PlayFolders.clear();
      const std::string list = value;
      size_t pos = 0;
      while (pos <= list.size()) {
        size_t end = list.find(';', pos);
        if (end == std::string::npos) end = list.size();
        const std::string folder = Trim(list.substr(pos, end - pos));
        if (!folder.empty()) m_PlayFolders.push_back(folder);
        pos = end + 1;
      }
    } else {
      return LoadAttribute(attr, false);
    }
    return true;
  });
  std::string reason;
  if (!CheckFileNaming(m_FilePrefix, m_FileExt, reason)) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Refused Waveform File Naming prefix <%s> extension <%s>: %s",
            m_FilePrefix.c_str(), m_FileExt.c_str(), reason.c_str());
    m_FilePrefix = previousPrefix;
    m_FileExt = previousExt;
    return false;
  }
  return true;
}

// The waveform folder always comes first, even when empty, followed by the play folders in their
// given order.
std::vector<std::string> WaveformManagerSettings::GetPlaybackFolders() const {
  std::vector<std::string> folders;
  folders.push_back(m_Folder);
  folders.insert(folders.end(), m_PlayFolders.begin(), m_PlayFolders.end());
  return folders;
}

// The base registration runs first. Entries that share a checksum are all kept in the index.
void WaveformManager::CacheEntry::OnRegister(Trelka::FileManager* manager) {
  FileEntry::OnRegister(manager);
  WaveformManager* owner = dynamic_cast<WaveformManager*>(manager);
  if (!owner) return;
  owner->m_CacheIndex.emplace(m_Checksum, this);
  TRELKA_FLOG(owner->m_LogFacility, Trelka::LOG_LEVEL_DEBUG, "Added Cache Record [%s] checksum [%llu] total count [%d]",
              m_Name.c_str(), static_cast<unsigned long long>(m_Checksum),
              static_cast<int>(owner->m_CacheIndex.size()));
}

// Removes only this entry's element, so other entries with the same checksum stay in the index. A
// missing element is logged as a warning.
void WaveformManager::CacheEntry::OnUnregister(Trelka::FileManager* manager) {
  FileEntry::OnUnregister(manager);
  WaveformManager* owner = dynamic_cast<WaveformManager*>(manager);
  if (!owner) return;
  auto range = owner->m_CacheIndex.equal_range(m_Checksum);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second != this) continue;
    owner->m_CacheIndex.erase(it);
    TRELKA_FLOG(owner->m_LogFacility, Trelka::LOG_LEVEL_DEBUG,
                "Removed Cache Record [%s] checksum [%llu] total count [%d]", m_Name.c_str(),
                static_cast<unsigned long long>(m_Checksum), static_cast<int>(owner->m_CacheIndex.size()));
    return;
  }
  TRELKA_FLOG(owner->m_LogFacility, Trelka::LOG_LEVEL_WARNING, "No Cache Record Found checksum [%llu] total count [%d]",
              static_cast<unsigned long long>(m_Checksum), static_cast<int>(owner->m_CacheIndex.size()));
}

// The log facility base is built first, so m_LogFacility exists when FileManager gets it. The
// remaining naming and directory fields come from settings.Apply.
WaveformManager::WaveformManager(const WaveformManagerSettings& settings, bool caching)
    : detail::FacilityHolder("WVFM", settings.m_LogLevel),
      FileManager(m_LogFacility),
      m_SaveWaveforms(settings.m_SaveWaveforms),
      m_BaseUri(settings.m_BaseUri),
      m_UseLoggingTag(settings.m_UseLoggingTag),
      m_Caching(caching) {
  settings.Apply(*this);
}

// Builds the prefix, the sanitized channel id, '-', the request id, "-count" when count is 2 or
// more, and an optional sanitized tag, followed by the extension. A null channel id gives an empty
// part.
std::string WaveformManager::ComposeName(const char* channelId, mrcp_request_id requestId, unsigned count,
                                         const std::string& loggingTag) const {
  std::string name = m_FilePrefix + SafeFileNamePart(channelId ? channelId : "") + "-" +
                     std::to_string(static_cast<unsigned long long>(requestId));
  if (count >= 2) name += "-" + std::to_string(count);
  if (m_UseLoggingTag && !loggingTag.empty()) name += "-" + SafeFileNamePart(loggingTag);
  return name + m_FileExtension;
}

// m_Directory is prepended as it is, so it must end with its separator. Names that IsPlainFileName
// refuses give no path.
bool WaveformManager::ComposePath(const std::string& name, std::string& path) const {
  if (!IsPlainFileName(name)) {
    TRELKA_FLOG(m_LogFacility, Trelka::LOG_LEVEL_WARNING, "Failed to Compose Waveform File Path for [%s]",
                name.c_str());
    return false;
  }
  path = m_Directory + name;
  return true;
}

std::string WaveformManager::RecordPath(const std::string& name) const { return m_Directory + CacheRecordName(name); }

// With caching, a waveform whose record reads back becomes a CacheEntry whose checksum is rebuilt
// from the record's key. Without caching, or with a bad or missing record, it becomes a plain
// entry.
Trelka::FileManager::FileEntry* WaveformManager::CreateFileEntry(const std::string& name, long time) {
  if (!m_Caching) return FileManager::CreateFileEntry(name, time);
  CacheRecord record;
  // The reader logs why a record is refused.
  if (!LoadCacheFile(RecordPath(name), record)) return FileManager::CreateFileEntry(name, time);
  return new CacheEntry(name, time, record.m_Key.Hash(), record.m_UseCount);
}

// Also deletes the waveform's cache record, shredding it first when m_Shred is set. The result
// reflects only the waveform's removal.
bool WaveformManager::RemoveManagedFile(const std::string& name) {
  const bool removed = FileManager::RemoveManagedFile(name);
  const std::string record = RecordPath(name);
  if (Trelka::CheckForFile(record)) {
    if (m_Shred) Trelka::ShredFile(record);
    Trelka::RemoveFile(record);
  }
  return removed;
}

// Tries entries with the key's checksum, newest first. An entry must pass the directives, have a
// matching record and hold audio that fits the stream. Entries whose record or audio cannot be
// read are removed along the way. The first full match returns its audio with its use count raised
// by one.
bool WaveformManager::FindCachedWaveform(const CacheKey& key, const CacheControl& control, const std::string& codecName,
                                         apr_time_t now, const char* channelId, const char* tag,
                                         CachedWaveform& found) {
  TRELKA_DCHECK_RUN_ON(m_pTimerProcessor);
  const uint64_t checksum = key.Hash();
  TRELKA_FLOG(m_LogFacility, Trelka::LOG_LEVEL_DEBUG, "Find Cache Record checksum [%llu] <%s@%s>",
              static_cast<unsigned long long>(checksum), channelId, tag);
  // Copied out first: a candidate found broken leaves the index while we go.
  std::vector<CacheEntry*> candidates;
  auto range = m_CacheIndex.equal_range(checksum);
  for (auto it = range.first; it != range.second; ++it) candidates.push_back(it->second);
  // Sorted by m_Time in descending order, so the newest audio is tried first.
  std::sort(candidates.begin(), candidates.end(),
            [](const CacheEntry* a, const CacheEntry* b) { return a->m_Time > b->m_Time; });
  for (CacheEntry* entry : candidates) {
    const char* name = entry->m_Name.c_str();
    // Directives are applied only when at least one was set.
    if (control.IsSet() && !control.Accepts(entry->m_Time, entry->m_ExpirationTime, now, name, channelId, tag))
      continue;
    CacheRecord record;
    if (!LoadCacheFile(RecordPath(entry->m_Name), record)) {
      RemoveEntry(entry);
      continue;
    }
    // Two keys of one hash: told apart by the record.
    if (!record.m_Key.Matches(key)) continue;
    WaveInfo info;
    std::string audio;
    if (!LoadWaveFile(m_Directory + entry->m_Name, kMaxWaveDataSize, audio, info)) {
      RemoveEntry(entry);
      continue;
    }
    // Audio of another codec of the same rate (A-law beside mu-law): kept for the streams it fits.
    if (!IsWavePlayable(info, codecName, key.m_SamplingRate)) {
      apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Cached Waveform Does Not Fit the Stream [%s] %s/%u <%s@%s>", name,
              codecName.c_str(), key.m_SamplingRate, channelId, tag);
      continue;
    }
    // The new count is the entry's count plus one, kept both in the entry and in the saved record.
    record.m_UseCount = entry->m_UseCount + 1;
    UpdateFileEntryUsage(entry, record.m_UseCount);
    // A count that cannot be saved is only lost at the next start.
    SaveCacheFile(RecordPath(entry->m_Name), record);
    apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Found Matching Cache Record [%s] use-count [%llu] <%s@%s>", name,
            static_cast<unsigned long long>(record.m_UseCount), channelId, tag);
    found.m_Name = entry->m_Name;
    // swap hands over the audio without copying it.
    found.m_Audio.swap(audio);
    found.m_UseCount = record.m_UseCount;
    return true;
  }
  return false;
}

// When a managed file of that name already exists, its entry is removed first. fopen with "wb"
// then truncates or creates the file.
bool WaveformManager::OpenWaveform(WaveFile& file, unsigned samplingRate, int format) {
  TRELKA_DCHECK_RUN_ON(m_pTimerProcessor);
  std::string path;
  if (!ComposePath(file.m_Name, path)) return false;
  if (Trelka::CheckForFile(path)) {
    if (Trelka::FileManager::FileEntry* entry = FindEntryByName(file.m_Name)) {
      TRELKA_FLOG(m_LogFacility, Trelka::LOG_LEVEL_NOTICE, "Remove file %s [replaced]", file.m_Name.c_str());
      RemoveEntry(entry);
    }
  }
  return OpenWavefile(file, path, samplingRate, format);
}

// Closes the file and checks it. An incomplete waveform is deleted. A complete one is kept as a
// plain entry, or, when cached, replaces older entries with the same checksum and gets a record
// saved before its CacheEntry is added.
bool WaveformManager::CompleteWaveform(WaveFile& file, const CacheKey* key, apr_time_t time) {
  TRELKA_DCHECK_RUN_ON(m_pTimerProcessor);
  if (!file.m_pFile) return false;
  // A file with zero audio bytes counts as incomplete.
  const bool complete = CloseWavefile(file) && file.m_Written > 0;
  const std::string path = m_Directory + file.m_Name;
  if (!complete) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Incomplete Waveform File %s Removed", path.c_str());
    Trelka::RemoveFile(path);
    return false;
  }
  // One too large to be loaded again is only kept.
  if (!key || !m_Caching || file.m_Written > kMaxWaveDataSize) return AddFileEntry(new FileEntry(file.m_Name, time));

  CacheRecord record;
  record.m_Key = *key;
  const uint64_t checksum = key->Hash();
  // The newer audio of a key replaces what was cached for it (as after no-cache or max-age=0).
  std::vector<CacheEntry*> replaced;
  auto range = m_CacheIndex.equal_range(checksum);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second->m_Name != file.m_Name) replaced.push_back(it->second);
  }
  for (CacheEntry* entry : replaced) {
    // The new record takes the highest use count of the entries it replaces: counts 3 and 7 give
    // 7.
    if (entry->m_UseCount > record.m_UseCount) record.m_UseCount = entry->m_UseCount;
    TRELKA_FLOG(m_LogFacility, Trelka::LOG_LEVEL_NOTICE, "Remove file %s [replaced]", entry->m_Name.c_str());
    RemoveEntry(entry);
  }
  // Without its record the waveform is deleted, so no cached waveform is left without a record.
  if (!SaveCacheFile(RecordPath(file.m_Name), record)) {
    Trelka::RemoveFile(path);
    return false;
  }
  return AddFileEntry(new CacheEntry(file.m_Name, time, checksum, record.m_UseCount));
}

// Closes and deletes the file whatever the close returns; a file that is not open is left alone.
void WaveformManager::DiscardWaveform(WaveFile& file) {
  if (!file.m_pFile) return;
  CloseWavefile(file);
  Trelka::RemoveFile(m_Directory + file.m_Name);
}

}  // namespace OXA_NS
