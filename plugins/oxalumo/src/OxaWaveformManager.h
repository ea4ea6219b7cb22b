// The waveform cache: WAV files of synthesized audio, the cache record kept
// beside each waveform, the key a cached waveform is found by, the
// Cache-Control directives of a SPEAK, the waveform-manager settings, and the
// manager of the folder with its in-memory index. Parsers work on buffers; the
// file functions read and write whole files with every size checked.
#ifndef OXA_WAVEFORM_MANAGER_H
#define OXA_WAVEFORM_MANAGER_H

#include <apr_time.h>
#include <apr_xml.h>
#include <mrcphost/host_mrcp_message.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "OxaFileManager.h"
#include "OxaNamespace.h"
#include "OxaSynthContent.h"
#include "recog/OxaRecogFiles.h"

namespace OXA_NS {

enum WaveFormat { WAVE_FORMAT_PCM = 1, WAVE_FORMAT_ALAW = 6, WAVE_FORMAT_MULAW = 7 };

const size_t kWaveHeaderSize = 44;
// Bounds what one file can make us allocate: over half an hour of 16 kHz linear
// PCM.
const size_t kMaxWaveDataSize = 64u << 20;
const size_t kMaxCacheRecordSize = 4u << 20;

// WAVE_FORMAT_MULAW for "PCMU", WAVE_FORMAT_ALAW for "PCMA", else
// WAVE_FORMAT_PCM.
int WaveFormatForCodec(const std::string& codecName);

// The 44-byte header of a mono file (little-endian).
void PrepareWaveHeader(unsigned char header[kWaveHeaderSize], int format, unsigned samplingRate, uint32_t dataSize);

struct WaveInfo {
  int m_Format = 0;
  unsigned m_Channels = 0;
  unsigned m_SamplingRate = 0;
  unsigned m_BitsPerSample = 0;
  size_t m_DataOffset = 0;
  size_t m_DataSize = 0;
};

// A whole WAV file held in data: the RIFF/WAVE frame, a fmt chunk of a mono
// PCM, A-law or mu-law format, and a data chunk that lies within size and holds
// 1 to maxDataSize bytes. Other chunks are skipped. False with reason (static
// text) for anything else.
bool ParseWaveFile(const unsigned char* data, size_t size, size_t maxDataSize, WaveInfo& info, const char** reason);

// True when audio of this format can be played as it is on a stream of the
// codec and rate.
bool IsWavePlayable(const WaveInfo& info, const std::string& codecName, unsigned samplingRate);

// A waveform being written: header first with zero sizes, the sizes when it is
// closed.
struct WaveFile {
  bool m_Save = false;
  std::string m_Name;
  FILE* m_pFile = nullptr;
  size_t m_Written = 0;   // audio bytes
  bool m_Failed = false;  // a write failed or the file outgrew the header's sizes
};

bool OpenWavefile(WaveFile& file, const std::string& path, unsigned samplingRate, int format);
bool WriteWavefile(WaveFile& file, const void* data, size_t size);
// Writes the sizes into the header and closes; false (file incomplete) after a
// failed write.
bool CloseWavefile(WaveFile& file);

// The audio of a WAV file; false (WARNING) when it cannot be read, is larger
// than the cap allows, or is not a playable WAV file.
bool LoadWaveFile(const std::string& path, size_t maxDataSize, std::string& audio, WaveInfo& info);

// Everything that changes the audio a synthesis returns.
struct CacheKey {
  int m_ContentKind = SYNTH_SEGMENT_TEXT;  // text or SSML
  std::string m_Content;
  std::string m_Language;
  std::string m_VoiceName;
  int m_VoiceGender = VOICE_GENDER_UNDEFINED;
  std::string m_ServiceVoice;  // the catalogue voice the request was sent with
  ProsodyParams m_Prosody;
  unsigned m_SamplingRate = 0;
  std::string m_OutputFormat;  // the service's output format name

  bool Matches(const CacheKey& other) const;
  // FNV-1a 64 over every field: the index key and the checksum stored in the
  // record.
  uint64_t Hash() const;
};

// The content of a ".cache" file.
struct CacheRecord {
  CacheKey m_Key;
  uint64_t m_UseCount = 0;
};

uint64_t Fnv1a64(const void* data, size_t size, uint64_t hash = 14695981039346656037ull);

// Pairs of a 32-bit little-endian length and that many bytes: token, value,
// token, value... The checksum written is the key's hash.
void WriteCacheRecord(const CacheRecord& record, std::string& out);
// False with reason for a record larger than kMaxCacheRecordSize, a pair that
// runs past the end, a bad number, a missing checksum or one that does not
// match the fields read. Unknown tokens are skipped.
bool ReadCacheRecord(const char* data, size_t size, CacheRecord& record, const char** reason);

// The record file of a waveform: its name with the part from the last '.'
// replaced by ".cache".
std::string CacheRecordName(const std::string& waveName);
// Written to a temporary file and renamed, so a reader never sees half a
// record.
bool SaveCacheFile(const std::string& path, const CacheRecord& record);
bool LoadCacheFile(const std::string& path, CacheRecord& record);

// The Cache-Control directives of a SPEAK; seconds, -1 when absent.
struct CacheControl {
  void Reset() { *this = CacheControl(); }
  // Comma-separated directives; names without regard to case. max-age,
  // max-stale and min-fresh take a non-negative integer; no-cache stands alone.
  // Anything else is ignored.
  void Parse(const std::string& value);
  bool IsSet() const { return m_NoCache || m_MaxAge >= 0 || m_MaxStale >= 0 || m_MinFresh >= 0; }
  // Whether an entry created and expiring at these times (microseconds, expires
  // 0: never) may serve the request now. no-cache and max-age=0 never accept.
  // name, channelId and tag are for the log.
  bool Accepts(apr_time_t created, apr_time_t expires, apr_time_t now, const char* name, const char* channelId,
               const char* tag) const;

  int m_MaxAge = -1;
  int m_MaxStale = -1;
  int m_MinFresh = -1;
  bool m_NoCache = false;
};

// The waveform-manager element.
struct WaveformManagerSettings : public ManagedFolderSettings {
  static const char* const kDefaultFileExt;  // ".wav"

  WaveformManagerSettings() : ManagedFolderSettings("oxalumo-", kDefaultFileExt) {}

  // False when the file prefix or extension was refused (WARNING); the default
  // stays then.
  bool Load(const apr_xml_elem* elem);
  // Whether waveforms of this prefix and extension and their records get names
  // of their own: the extension holds a '.', and its part from the last '.' is
  // not ".cache" (the waveform would be its own record); the prefix names no
  // directory. reason explains a refusal.
  static bool CheckFileNaming(const std::string& prefix, const std::string& ext, std::string& reason);
  // The waveform folder, then the extra playback folders.
  std::vector<std::string> GetPlaybackFolders() const;

  bool m_SaveWaveforms = false;
  std::string m_BaseUri = "http://localhost/utterances";
  std::string m_CacheFileExt = ".wav";  // accepted; records always end in ".cache"
  // play-folders: further folders local playback may read, ';'-separated;
  // resolved like the waveform folder by the engine.
  std::vector<std::string> m_PlayFolders;
};

// The waveform folder: synthesized audio kept as WAV files (save-waveforms) and,
// with caching, a cache record beside each one, so that a later segment of the
// same key plays from disk instead of being synthesized again. The index of
// cached waveforms lives in memory, keyed by the key's hash; it is filled from
// the records when the folder is populated at start, use counts included, and
// a lookup reads files only for a candidate of the same hash. Event thread
// only, timers included.
class WaveformManager : private detail::FacilityHolder, public FileManager {
 public:
  // A waveform with a cache record. Only the hash of its key is held in
  // memory; the key itself is read back from the record when a lookup finds
  // the hash.
  class CacheEntry : public FileEntry {
   public:
    CacheEntry(const std::string& name, apr_time_t time, uint64_t checksum, uint64_t useCount)
        : FileEntry(name, time, useCount), m_Checksum(checksum) {}
    // Also (un)lists the entry in the cache index of its manager.
    void OnRegister(Trelka::FileManager* manager) override;
    void OnUnregister(Trelka::FileManager* manager) override;

    uint64_t m_Checksum;  // CacheKey::Hash of its record
  };
  typedef std::unordered_multimap<uint64_t, CacheEntry*> CacheIndex;

  // What a cache hit plays.
  struct CachedWaveform {
    std::string m_Name;
    std::string m_Audio;
    uint64_t m_UseCount = 0;  // this use included
  };

  // caching: the synthesis setting of that name.
  WaveformManager(const WaveformManagerSettings& settings, bool caching);

  bool GetSaveWaveforms() const { return m_SaveWaveforms; }
  bool GetCaching() const { return m_Caching; }
  // Whether synthesized audio is written to the folder at all.
  bool WritesWaveforms() const { return m_SaveWaveforms || m_Caching; }
  const std::string& GetBaseUri() const { return m_BaseUri; }

  // prefix + channel + "-" + request id, "-" + count for the second and later
  // synthesis of a SPEAK, "-" + tag with use-logging-tag, then the extension.
  // The channel and the tag keep only the characters of SafeFileNamePart.
  std::string ComposeName(const char* channelId, mrcp_request_id requestId, unsigned count,
                          const std::string& loggingTag) const;
  // The folder joined with name; false (WARNING) for a name that would not
  // stay directly inside it.
  bool ComposePath(const std::string& name, std::string& path) const;

  // The newest cached waveform of this key that the directives accept and
  // whose audio fits the codec and the key's rate, with its use count raised
  // and saved. A candidate whose record or waveform turns out unreadable is
  // removed with a WARNING and the next one tried. channelId and tag end the
  // log lines.
  bool FindCachedWaveform(const CacheKey& key, const CacheControl& control, const std::string& codecName,
                          apr_time_t now, const char* channelId, const char* tag, CachedWaveform& found);

  // Opens file.m_Name in the folder for writing; a managed file of that name
  // is removed first, as its content is about to be replaced.
  bool OpenWaveform(WaveFile& file, unsigned samplingRate, int format);
  // Closes a complete waveform and manages it: with caching and a key, its
  // record is saved and the entry joins the index, replacing entries of the
  // same key (whose highest use count it takes over); otherwise, or when its
  // audio is larger than a lookup would load, as a plain file. An incomplete
  // or empty file is deleted instead; false then.
  bool CompleteWaveform(WaveFile& file, const CacheKey* key, apr_time_t time);
  // Closes and deletes a waveform that will not be completed (a stopped or
  // failed synthesis).
  void DiscardWaveform(WaveFile& file);

  const CacheIndex& GetCacheIndex() const { return m_CacheIndex; }

  // With caching, a waveform found at start gets its record read back; one
  // whose record is missing or unreadable stays a plain file that matches
  // nothing.
  Trelka::FileManager::FileEntry* CreateFileEntry(const std::string& name, long time) override;
  // The waveform and its cache record.
  bool RemoveManagedFile(const std::string& name) override;

 private:
  std::string RecordPath(const std::string& name) const;

  bool m_SaveWaveforms;
  std::string m_BaseUri;
  bool m_UseLoggingTag;
  bool m_Caching;
  CacheIndex m_CacheIndex;  // not owning: the entries belong to the file manager
};

}  // namespace OXA_NS

#endif  // OXA_WAVEFORM_MANAGER_H
