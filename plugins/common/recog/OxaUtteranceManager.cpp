/*
 * Writes recognized audio to WAV files and composes their names, paths and URIs. Settings::Load
 * reads the configuration attributes and the constructor takes them over. A recording then calls
 * OpenWavefile, any number of WriteWavefile calls, and CloseWavefile, in that order. The header is
 * written with zero sizes on open, and the WaveFile counts the data length as bytes are written.
 * On close the two size fields are patched in place, then the file is registered with the file
 * manager under its name and time.
 */
#include "OxaUtteranceManager.h"

#include <apr_time.h>

#include <cctype>
#include <cstring>

#include "OxaLog.h"
#include "engine/OxaConfigUtils.h"

namespace OXA_NS {

namespace {

// Little-endian byte order, as the RIFF format requires, whatever the byte order of the host.
void PutLe32(unsigned char* p, uint32_t value) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

void PutLe16(unsigned char* p, uint16_t value) {
  p[0] = static_cast<unsigned char>(value);
  p[1] = static_cast<unsigned char>(value >> 8);
}

// Seeks to an absolute offset and overwrites four bytes there; the file position is left just
// after them.
bool WriteLe32At(apr_file_t* file, apr_off_t offset, uint32_t value) {
  if (apr_file_seek(file, APR_SET, &offset) != APR_SUCCESS) return false;
  unsigned char bytes[4];
  PutLe32(bytes, value);
  return apr_file_write_full(file, bytes, sizeof(bytes), nullptr) == APR_SUCCESS;
}

}  // namespace

bool UtteranceManager::Settings::Load(const apr_xml_elem* element) {
  for (const apr_xml_attr* attr = element->attr; attr; attr = attr->next) {
    apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Load Utterance Manager Attribute: %s = %s", attr->name, attr->value);
    // Attributes that the base loader recognizes are handled first; only the rest are checked
    // here.
    if (LoadAttribute(attr, true)) continue;
    if (NameIs(attr->name, "save-waveforms"))
      LoadFolderBoolean(attr, true, m_SaveWaveforms);
    else if (NameIs(attr->name, "waveform-folder"))
      m_Folder = attr->value;
    else if (NameIs(attr->name, "waveform-base-uri"))
      m_BaseUri = attr->value;
    else
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Unknown Utterance Manager Attribute <%s>", attr->name);
  }
  return true;
}

UtteranceManager::UtteranceManager(const Settings& settings)
    : detail::UtteranceLogFacilityHolder(settings.m_LogLevel),
      Trelka::FileManager(m_LogFacility),
      m_SaveWaveforms(settings.m_SaveWaveforms),
      m_BaseUri(settings.m_BaseUri),
      m_UseLoggingTag(settings.m_UseLoggingTag) {
  settings.Apply(*this);
}

bool UtteranceManager::ComposeName(std::string& name, const char* channelId, mrcp_request_id requestId,
                                   const std::string& loggingTag, apr_pool_t* /*pool*/) const {
  name = ComposeRecogFileName(m_FilePrefix, channelId, requestId, loggingTag, m_UseLoggingTag, 0, m_FileExtension);
  return true;
}

bool UtteranceManager::ComposeName(std::string& name, const char* channelId, mrcp_request_id requestId,
                                   const std::string& loggingTag, uint32_t samplingRate, apr_pool_t* /*pool*/) const {
  name = ComposeRecogFileName(m_FilePrefix, channelId, requestId, loggingTag, m_UseLoggingTag, samplingRate,
                              m_FileExtension);
  return true;
}

bool UtteranceManager::ComposePath(std::string& path, const std::string& name, apr_pool_t* pool) const {
  if (MergePath(m_Directory, name, APR_FILEPATH_NATIVE, path, pool)) return true;
  TRELKA_FLOG(m_LogFacility, Trelka::LOG_LEVEL_WARNING, "Failed to Compose Waveform File Path for [%s]", name.c_str());
  return false;
}

bool UtteranceManager::ComposeUri(std::string& uri, const std::string& name, apr_pool_t* pool) const {
  std::string base = m_BaseUri;
  if (base.empty() || base.back() != '/') base += '/';
  // The name is one path segment: what RFC 3986 does not leave unreserved is percent-encoded.
  static const char kHex[] = "0123456789ABCDEF";
  std::string segment;
  for (unsigned char c : name) {
    // The name "a b.wav" becomes "a%20b.wav": the space, 0x20, gives '%' followed by kHex[2] and
    // kHex[0].
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      segment += static_cast<char>(c);
    } else {
      segment += '%';
      segment += kHex[c >> 4];
      segment += kHex[c & 15];
    }
  }
  if (MergePath(base, segment, 0, uri, pool)) return true;
  TRELKA_FLOG(m_LogFacility, Trelka::LOG_LEVEL_WARNING, "Failed to Compose Waveform URI for [%s]", name.c_str());
  return false;
}

// Fills a canonical header for 16-bit mono PCM; the buffer must hold the 44 bytes written. The
// RIFF and data sizes at offsets 4 and 40 stay 0 until FinalizeWaveHeader. At 8000 Hz the byte
// rate at offset 28 is 16000 and the block align at 32 is 2.
void UtteranceManager::PrepareWaveHeader(uint32_t samplingRate, unsigned char* buffer, size_t& size) {
  memcpy(buffer, "RIFF", 4);
  PutLe32(buffer + 4, 0);
  memcpy(buffer + 8, "WAVEfmt ", 8);
  PutLe32(buffer + 16, 16);
  PutLe16(buffer + 20, 1);  // PCM
  PutLe16(buffer + 22, 1);  // mono
  PutLe32(buffer + 24, samplingRate);
  PutLe32(buffer + 28, samplingRate * 2);
  PutLe16(buffer + 32, 2);
  PutLe16(buffer + 34, 16);
  memcpy(buffer + 36, "data", 4);
  PutLe32(buffer + 40, 0);
  size = WAVE_HEADER_SIZE;
}

bool UtteranceManager::PrepareWaveHeader(apr_file_t* file, uint32_t samplingRate) {
  unsigned char header[WAVE_HEADER_SIZE];
  size_t size = 0;
  PrepareWaveHeader(samplingRate, header, size);
  return apr_file_write_full(file, header, size, nullptr) == APR_SUCCESS;
}

bool UtteranceManager::FinalizeWaveHeader(apr_file_t* file, uint32_t dataLength) {
  // The data size goes at offset 40 and the RIFF size (the file length minus 8) at offset 4, so
  // 1000 data bytes give 1036.
  return WriteLe32At(file, 40, dataLength) && WriteLe32At(file, 4, dataLength + 36);
}

bool UtteranceManager::OpenWavefile(WaveFile& waveFile, uint32_t samplingRate, apr_pool_t* pool) {
  std::string path;
  if (!ComposePath(path, waveFile.m_Name, pool)) return false;
  TRELKA_FLOG(m_LogFacility, Trelka::LOG_LEVEL_INFO, "Open Waveform File for Writing %s, sampling-rate [%d]",
              path.c_str(), static_cast<int>(samplingRate));
  apr_file_t* file = nullptr;
  // An existing file with the same name is truncated, so a reused name starts over.
  if (apr_file_open(&file, path.c_str(), APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_TRUNCATE | APR_FOPEN_BINARY,
                    APR_FPROT_OS_DEFAULT, pool) != APR_SUCCESS) {
    TRELKA_FLOG(m_LogFacility, Trelka::LOG_LEVEL_WARNING, "Cannot Open Waveform File for Writing %s", path.c_str());
    return false;
  }
  if (!PrepareWaveHeader(file, samplingRate)) {
    TRELKA_FLOG(m_LogFacility, Trelka::LOG_LEVEL_WARNING, "Cannot Open Waveform File for Writing %s", path.c_str());
    apr_file_close(file);
    return false;
  }
  // The handle is stored only after the header is written, so WriteWavefile and CloseWavefile see
  // nullptr for a file that failed to open.
  waveFile.m_pFile = file;
  waveFile.m_DataLength = 0;
  return true;
}

bool UtteranceManager::WriteWavefile(WaveFile& waveFile, const void* data, apr_size_t size) {
  if (!waveFile.m_pFile) return false;
  if (apr_file_write_full(waveFile.m_pFile, data, size, nullptr) != APR_SUCCESS) return false;
  // The count grows by the bytes written; this is the value the header gets on close.
  waveFile.m_DataLength += static_cast<uint32_t>(size);
  return true;
}

void UtteranceManager::CloseWavefile(WaveFile& waveFile, apr_time_t time) {
  // Does nothing for a file that was never opened or is already closed, because the handle is
  // cleared below.
  if (!waveFile.m_pFile) return;
  TRELKA_FLOG(m_LogFacility, Trelka::LOG_LEVEL_DEBUG, "Close Waveform File %s, content-length [%d]",
              waveFile.m_Name.c_str(), static_cast<int>(waveFile.m_DataLength));
  // A failed patch is only logged; the file is still closed and registered.
  if (!FinalizeWaveHeader(waveFile.m_pFile, waveFile.m_DataLength))
    TRELKA_FLOG(m_LogFacility, Trelka::LOG_LEVEL_WARNING, "Failed to Finalize Waveform Header %s",
                waveFile.m_Name.c_str());
  apr_file_close(waveFile.m_pFile);
  waveFile.m_pFile = nullptr;
  // A time of zero means now.
  AddFileEntry(waveFile.m_Name, static_cast<long>(time ? time : apr_time_now()));
}

}  // namespace OXA_NS
