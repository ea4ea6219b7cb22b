// Synthesis detail records: one small JSON document per SPEAK (when it started, its language and
// voice, how much audio it produced, when the audio began and ended, how it completed), kept
// under the file manager's age and count limits.
#ifndef OXA_SDR_MANAGER_H
#define OXA_SDR_MANAGER_H

#include <apr_time.h>
#include <apr_xml.h>
#include <mrcphost/host_mrcp_message.h>

#include <cstdint>
#include <string>

#include "OxaFileManager.h"
#include "OxaNamespace.h"
#include "recog/OxaRecogFiles.h"

namespace OXA_NS {

class SdrManager : private detail::FacilityHolder, public Trelka::FileManager {
 public:
  // Configuration element sdr-manager.
  struct Settings : ManagedFolderSettings {
    Settings() : ManagedFolderSettings("oxalumo-", ".json") {}
    // Always true; unknown attributes and bad values are logged and skipped.
    bool Load(const apr_xml_elem* elem);

    bool m_SaveRecords = false;
  };

  // One per channel, reset at every SPEAK.
  class SynthesisDetails {
   public:
    SynthesisDetails() { Reset(); }
    void Reset();

    // Local time "%4d-%02d-%02d %02d:%02d:%02d"; a time of 0 leaves out empty.
    static void GetTimestampStr(apr_time_t time, std::string& out);

    // The record as written to the file: every value a JSON string, escaped.
    std::string ComposeRecord() const;
    bool Save(const std::string& path) const;

    bool m_Enabled;
    std::string m_Name;  // of the record file
    mrcp_version_e m_MrcpVersion;
    unsigned m_SamplingRate;  // of the source stream
    std::string m_CodecName;
    std::string m_Language;
    std::string m_VoiceName;
    int m_VoiceGender;
    // Microseconds; 0 until the moment occurs.
    apr_time_t m_StartTime;
    apr_time_t m_FirstAudioTime;
    apr_time_t m_EndTime;
    uint64_t m_DataLength;  // audio bytes given to the chunk buffer, from any source
    mrcp_synth_completion_cause_e m_CompletionCause;
    std::string m_LoggingTag;
    std::string m_Guid;
  };

  explicit SdrManager(const Settings& settings);

  bool GetSaveRecords() const { return m_SaveRecords; }
  bool GetUseLoggingTag() const { return m_UseLoggingTag; }

  // prefix + channel + "-" + request id [+ "-" + tag] + extension; the channel and the tag keep
  // only the characters of SafeFileNamePart.
  std::string ComposeName(const char* channelId, mrcp_request_id requestId, const std::string& loggingTag) const;
  // The folder joined with name; false (WARNING) for a name that would not stay directly inside.
  bool ComposePath(const std::string& name, std::string& path) const;
  // When the speech is done: writes the record under its name and registers the file with the
  // end time.
  bool SaveRecord(const SynthesisDetails& details);

 private:
  bool m_SaveRecords;
  bool m_UseLoggingTag;
};

}  // namespace OXA_NS

#endif  // OXA_SDR_MANAGER_H
