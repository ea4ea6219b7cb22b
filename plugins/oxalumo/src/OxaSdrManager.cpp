/*
 * Writes one JSON record per SPEAK into a managed folder. Settings::Load reads the configuration
 * element, and SynthesisDetails holds the values of one SPEAK, turns them into JSON text and
 * writes that text to a file. SdrManager builds the file name with ComposeName, which the caller
 * keeps in m_Name. SaveRecord then keeps the path inside the folder, writes the file and registers
 * it with the FileManager base. The file is registered only after it was written completely.
 */
#include "OxaSdrManager.h"

#include <cstdio>

#include "OxaFileName.h"
#include "OxaLog.h"
#include "OxaLumoSettings.h"
#include "engine/OxaConfigUtils.h"
#include "recog/OxaRecogText.h"

namespace OXA_NS {

namespace {

// One member line: three spaces, the quoted key, a colon, a space and the value as a JSON string.
void AppendMember(std::string& out, const char* key, const std::string& value) {
  out += "   \"";
  out += key;
  out += "\": ";
  AppendJsonString(out, value);
}

// Microsecond difference divided by 1000 and truncated toward zero, e.g. from 1,000,000 to
// 1,250,700 gives "250 ms".
std::string Millis(apr_time_t from, apr_time_t to) {
  return std::to_string(static_cast<long long>((to - from) / 1000)) + " ms";
}

}  // namespace

bool SdrManager::Settings::Load(const apr_xml_elem* elem) {
  // Names other than save-records and record-folder are passed to LoadAttribute with false, and
  // its result becomes the lambda's result.
  LoadAttributes(elem, "SDR Manager", [this](const apr_xml_attr* attr, const char* value) {
    if (NameIs(attr->name, "save-records"))
      LoadBooleanAttribute(attr, m_SaveRecords);
    else if (NameIs(attr->name, "record-folder"))
      m_Folder = value;
    else
      return LoadAttribute(attr, false);
    return true;
  });
  // The result does not depend on the attributes, so a bad element never fails loading.
  return true;
}

void SdrManager::SynthesisDetails::Reset() {
  m_Enabled = false;
  m_Name.clear();
  // Gives the cause lookup in ComposeRecord a version even when the request never set one.
  m_MrcpVersion = MRCP_VERSION_2;
  m_SamplingRate = 0;
  m_CodecName.clear();
  m_Language.clear();
  m_VoiceName.clear();
  m_VoiceGender = VOICE_GENDER_UNDEFINED;
  m_StartTime = 0;
  m_FirstAudioTime = 0;
  m_EndTime = 0;
  m_DataLength = 0;
  m_CompletionCause = SYNTHESIZER_COMPLETION_CAUSE_UNKNOWN;
  m_LoggingTag.clear();
  m_Guid.clear();
}

void SdrManager::SynthesisDetails::GetTimestampStr(apr_time_t time, std::string& out) {
  out.clear();
  FormatRecordTimestamp(time, out);
}

std::string SdrManager::SynthesisDetails::ComposeRecord() const {
  std::string datetime;
  GetTimestampStr(m_StartTime, datetime);
  const apt_str_t* cause = mrcp_synth_completion_cause_get(m_CompletionCause, m_MrcpVersion);

  std::string record = "{\"synth-details-record\": {\n";
  AppendMember(record, "datetime", datetime);
  record += ",\n";
  AppendMember(record, "guid", m_Guid);
  record += ",\n";
  AppendMember(record, "language", m_Language);
  record += ",\n";
  AppendMember(record, "voice-name", m_VoiceName);
  record += ",\n";
  AppendMember(record, "voice-gender", SynthSettings::GetVoiceGenderName(m_VoiceGender));
  record += ",\n";
  AppendMember(record, "sampling-rate", std::to_string(m_SamplingRate) + " Hz");
  record += ",\n";
  AppendMember(record, "codec", m_CodecName);
  record += ",\n";
  AppendMember(record, "data-length", std::to_string(static_cast<unsigned long long>(m_DataLength)) + " bytes");
  record += ",\n";
  // A moment that never came (no audio at all) is left out rather than written as an offset from 1970.
  if (m_FirstAudioTime >= m_StartTime && m_FirstAudioTime) {
    AppendMember(record, "start-of-streaming-ts", Millis(m_StartTime, m_FirstAudioTime));
    record += ",\n";
  }
  // Same rule as for the first audio, e.g. a start of 5,000,000 and an end of 7,300,000 writes
  // "2300 ms"; a zero end is omitted.
  if (m_EndTime >= m_StartTime && m_EndTime) {
    AppendMember(record, "completion-ts", Millis(m_StartTime, m_EndTime));
    record += ",\n";
  }
  // The last member has no trailing comma, so it must stay last for the JSON to remain valid.
  AppendMember(record, "completion-cause",
               cause && cause->buf ? std::string(cause->buf, cause->length) : std::string());
  record += "\n}}\n";
  return record;
}

bool SdrManager::SynthesisDetails::Save(const std::string& path) const {
  apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Save SDR %s", path.c_str());
  // Mode "w" truncates an existing file of the same name.
  FILE* file = fopen(path.c_str(), "w");
  if (!file) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Open SDR File %s", path.c_str());
    return false;
  }
  const std::string record = ComposeRecord();
  // A short write and a failing fclose are both treated as failure, since buffered data may only
  // reach the disk on close.
  const bool written = fwrite(record.data(), 1, record.size(), file) == record.size();
  if (fclose(file) == 0 && written) return true;
  apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Write SDR File %s", path.c_str());
  // The partial file is deleted; because this returns false, SaveRecord does not register it
  // either.
  remove(path.c_str());
  return false;
}

// FacilityHolder is the first listed base, so it is constructed before FileManager, which receives
// its m_LogFacility.
SdrManager::SdrManager(const Settings& settings)
    : detail::FacilityHolder("SDRM", settings.m_LogLevel),
      Trelka::FileManager(m_LogFacility),
      m_SaveRecords(settings.m_SaveRecords),
      m_UseLoggingTag(settings.m_UseLoggingTag) {
  // Runs only after all bases and members are built, so Apply works on a complete object.
  settings.Apply(*this);
}

std::string SdrManager::ComposeName(const char* channelId, mrcp_request_id requestId,
                                    const std::string& loggingTag) const {
  return ComposeRecogFileName(m_FilePrefix, channelId, requestId, loggingTag, m_UseLoggingTag, 0, m_FileExtension);
}

bool SdrManager::ComposePath(const std::string& name, std::string& path) const {
  // Names that are not plain file names are refused here, so the joined path cannot leave
  // m_Directory.
  if (!IsPlainFileName(name)) {
    TRELKA_FLOG(m_LogFacility, Trelka::LOG_LEVEL_WARNING, "Failed to Compose SDR File Path for [%s]", name.c_str());
    return false;
  }
  path = m_Directory + name;
  return true;
}

bool SdrManager::SaveRecord(const SynthesisDetails& details) {
  // Must be called on the timer processor's thread, which the file manager's bookkeeping relies
  // on.
  TRELKA_DCHECK_RUN_ON(m_pTimerProcessor);
  std::string path;
  // Short-circuits: nothing is written when the path is refused.
  if (!ComposePath(details.m_Name, path) || !details.Save(path)) return false;
  // The file is registered at the end time, or at the current time when the speech never reached
  // its end.
  return AddFileEntry(details.m_Name, static_cast<long>(details.m_EndTime ? details.m_EndTime : apr_time_now()));
}

}  // namespace OXA_NS
