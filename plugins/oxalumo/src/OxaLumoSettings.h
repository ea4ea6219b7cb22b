// The synthesizer's settings (element synth-settings) and its voice catalogue
// (oxaazurevoices.xml). Both are read on the host thread while the engine opens
// and are read-only afterwards.
#ifndef OXA_LUMO_SETTINGS_H
#define OXA_LUMO_SETTINGS_H

#include <apr_xml.h>

#include <map>
#include <string>
#include <vector>

#include "OxaNamespace.h"
#include "OxaSynthContent.h"

namespace OXA_NS {

// The defaults every SPEAK starts from.
struct SynthSettings {
  // Always true: bad values are logged and the previous value stays.
  bool Load(const apr_xml_elem* elem);

  // "male" 0, "female" 1, "neutral" 2, "" 3 (unspecified), exact case; false
  // for anything else, leaving gender unchanged.
  static bool ParseVoiceGender(const std::string& text, int& gender);
  // The word of a gender ("male", "female", "neutral"), empty for unspecified.
  static const char* GetVoiceGenderName(int gender);

  std::string m_Language = "en-US";
  bool m_BypassSsml = false;
  std::string m_VoiceName;
  int m_VoiceGender = VOICE_GENDER_UNDEFINED;
  ProsodyParams m_Prosody;
  bool m_DebugLogging = false;
  // Seconds.
  long m_AuthValidationPeriod = 480;
  long m_AuthReattemptTimeout = 60;
  long m_AuthRequestTimeout = 30;
  long m_RequestTimeout = 30;
  std::string m_HttpProxy;
  bool m_Caching = false;
  bool m_PersistentConnection = false;
};

// One voice element.
struct VoiceFont {
  std::string m_Name;         // as requests ask for it (Voice-Name)
  std::string m_Gender;       // "Male", "Female" or empty, as the catalogue writes it
  std::string m_Language;     // "en-US"
  std::string m_ServiceName;  // as the service knows it
};

class VoiceCatalog {
 public:
  static const char* const kFileName;  // "oxaazurevoices.xml"
  static const char* const kRootName;  // "oxaazurevoices"

  // Adds the voices of a parsed voices document. False, with "Unknown
  // Document", when the root is missing or has another name (exact case). An
  // empty catalogue is accepted.
  bool LoadDocument(const apr_xml_doc* doc, const char* rootName = kRootName);
  // One voice element; a name already present keeps the first voice (WARNING).
  bool LoadVoiceElement(const apr_xml_elem* elem);
  void Clear();

  // Exact name.
  const VoiceFont* FindByName(const std::string& name) const;
  // The voices of a language (any letter case), in name order.
  std::vector<const VoiceFont*> FindByLanguage(const std::string& language) const;
  // The voice for a request language and a segment's voice name and gender: by
  // language then name, gender or the first of the language; without a language
  // by name, else by gender. Null when nothing fits. channelId and tag end the
  // log lines.
  const VoiceFont* SelectVoice(const std::string& language, const std::string& voiceName, int gender,
                               const char* channelId, const char* tag) const;

  size_t GetCount() const { return m_Voices.size(); }

 private:
  void IndexLanguages();

  std::map<std::string, VoiceFont> m_Voices;                     // by name, exact case
  std::multimap<std::string, const VoiceFont*> m_LanguageIndex;  // lower-cased language; name order
};

}  // namespace OXA_NS

#endif  // OXA_LUMO_SETTINGS_H
