/*
 * Holds the loading of the synth-settings attributes and the voice catalogue's storage and lookup.
 * Voices are kept in a map keyed by exact name. After a document is read, a multimap keyed by
 * lower-cased language is rebuilt that points into that map. The index therefore has to be rebuilt
 * or cleared whenever the map changes. SelectVoice combines the two lookups to pick one voice for
 * a request's language, voice name and gender.
 */
#include "OxaLumoSettings.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "OxaLog.h"
#include "engine/OxaConfigUtils.h"

namespace OXA_NS {

namespace {

// Whole decimal seconds from 1 to a day. Anything else would leave a wait
// unbounded or make it fire at once, so it is refused and the previous value
// stays.
void LoadSeconds(const apr_xml_attr* attr, const char* value, long& seconds) {
  char* end = nullptr;
  // errno is cleared first so that an ERANGE left here can only come from this strtol call.
  errno = 0;
  const long number = strtol(value, &end, 10);
  // "30" is taken. "30s" fails the end check, "" fails end == value, and "0" or "86401" fall
  // outside 1..86400. In each refused case seconds keeps its earlier value.
  if (end == value || *end != '\0' || errno != 0 || number < 1 || number > 86400) {
    WarnUnexpectedValue(attr, value);
    return;
  }
  seconds = number;
}

std::string ToLower(const std::string& text) {
  std::string lower(text);
  // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values,
  // which it does not accept.
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return lower;
}

}  // namespace

bool SynthSettings::ParseVoiceGender(const std::string& text, int& gender) {
  // The comparison is case-sensitive: "Male" returns false and leaves gender unchanged.
  if (text == "male")
    gender = VOICE_GENDER_MALE;
  else if (text == "female")
    gender = VOICE_GENDER_FEMALE;
  else if (text == "neutral")
    gender = VOICE_GENDER_NEUTRAL;
  else if (text.empty())
    gender = VOICE_GENDER_UNDEFINED;
  else
    return false;
  return true;
}

const char* SynthSettings::GetVoiceGenderName(int gender) {
  switch (gender) {
    case VOICE_GENDER_MALE:
      return "male";
    case VOICE_GENDER_FEMALE:
      return "female";
    case VOICE_GENDER_NEUTRAL:
      return "neutral";
    default:
      return "";
  }
}

bool SynthSettings::Load(const apr_xml_elem* elem) {
  LoadAttributes(elem, "Synth", [this](const apr_xml_attr* attr, const char* value) {
    if (NameIs(attr->name, "language")) {
      m_Language = value;
    } else if (NameIs(attr->name, "bypass-ssml")) {
      LoadBooleanAttribute(attr, m_BypassSsml);
    } else if (NameIs(attr->name, "voice-name")) {
      m_VoiceName = value;
    } else if (NameIs(attr->name, "voice-gender")) {
      // A rejected gender word is logged and the earlier gender stays.
      if (!ParseVoiceGender(value, m_VoiceGender)) WarnUnexpectedValue(attr, value);
    } else if (NameIs(attr->name, "prosody-pitch")) {
      // An empty value is ignored here and for the other prosody attributes, so the earlier
      // setting stays.
      if (*value) m_Prosody.m_Pitch = value;
    } else if (NameIs(attr->name, "prosody-contour")) {
      if (*value) m_Prosody.m_Contour = value;
    } else if (NameIs(attr->name, "prosody-range")) {
      if (*value) m_Prosody.m_Range = value;
    } else if (NameIs(attr->name, "prosody-rate")) {
      if (*value && !m_Prosody.ParseProsodyRate(value)) WarnUnexpectedValue(attr, value);
    } else if (NameIs(attr->name, "prosody-duration")) {
      if (*value) m_Prosody.m_Duration = value;
    } else if (NameIs(attr->name, "prosody-volume")) {
      if (*value && !m_Prosody.ParseProsodyVolume(value)) WarnUnexpectedValue(attr, value);
    } else if (NameIs(attr->name, "debug-logging")) {
      LoadBooleanAttribute(attr, m_DebugLogging);
    } else if (NameIs(attr->name, "auth-validation-period")) {
      LoadSeconds(attr, value, m_AuthValidationPeriod);
    } else if (NameIs(attr->name, "auth-reattempt-timeout")) {
      LoadSeconds(attr, value, m_AuthReattemptTimeout);
    } else if (NameIs(attr->name, "auth-request-timeout")) {
      LoadSeconds(attr, value, m_AuthRequestTimeout);
    } else if (NameIs(attr->name, "request-timeout")) {
      LoadSeconds(attr, value, m_RequestTimeout);
    } else if (NameIs(attr->name, "http-proxy")) {
      m_HttpProxy = value;
    } else if (NameIs(attr->name, "caching")) {
      LoadBooleanAttribute(attr, m_Caching);
    } else if (NameIs(attr->name, "persistent-connection")) {
      LoadBooleanAttribute(attr, m_PersistentConnection);
    } else {
      return false;
    }
    return true;
  });
  return true;
}

const char* const VoiceCatalog::kFileName = "oxaazurevoices.xml";
const char* const VoiceCatalog::kRootName = "oxaazurevoices";

bool VoiceCatalog::LoadDocument(const apr_xml_doc* doc, const char* rootName) {
  const apr_xml_elem* root = doc ? doc->root : nullptr;
  // The root name is compared with exact case, so "OxaAzureVoices" is refused.
  if (!root || !root->name || strcmp(root->name, rootName) != 0) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Unknown Document");
    return false;
  }
  for (const apr_xml_elem* elem = root->first_child; elem; elem = elem->next) {
    if (NameIs(elem->name, "voice"))
      LoadVoiceElement(elem);
    else
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Unknown Element <%s>", elem->name);
  }
  // The index is rebuilt only after all voice elements are added, so it covers the whole map.
  IndexLanguages();
  return true;
}

bool VoiceCatalog::LoadVoiceElement(const apr_xml_elem* elem) {
  VoiceFont voice;
  for (const apr_xml_attr* attr = elem->attr; attr; attr = attr->next) {
    // A missing attribute value is stored as an empty string.
    const char* value = attr->value ? attr->value : "";
    if (NameIs(attr->name, "name"))
      voice.m_Name = value;
    else if (NameIs(attr->name, "gender"))
      voice.m_Gender = value;
    else if (NameIs(attr->name, "language"))
      voice.m_Language = value;
    else if (NameIs(attr->name, "service-name"))
      voice.m_ServiceName = value;
  }
  apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Add Voice name: %s, gender: %s, language: %s, service-name: %s",
          voice.m_Name.c_str(), voice.m_Gender.c_str(), voice.m_Language.c_str(), voice.m_ServiceName.c_str());
  // emplace never replaces an existing entry, so for a duplicate name the first voice stays. A
  // voice with no name is stored under the empty key, and only the first such voice is kept.
  if (!m_Voices.emplace(voice.m_Name, voice).second) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Add Voice <%s>", voice.m_Name.c_str());
    return false;
  }
  return true;
}

void VoiceCatalog::IndexLanguages() {
  // The index holds pointers into m_Voices, so it is rebuilt from nothing rather than added to.
  m_LanguageIndex.clear();
  // Walking the name map keeps the voices of one language in name order.
  for (const auto& entry : m_Voices) m_LanguageIndex.emplace(ToLower(entry.second.m_Language), &entry.second);
}

void VoiceCatalog::Clear() {
  // The index is emptied along with the map, so no pointer into the removed voices remains.
  m_LanguageIndex.clear();
  m_Voices.clear();
}

const VoiceFont* VoiceCatalog::FindByName(const std::string& name) const {
  auto it = m_Voices.find(name);
  return it == m_Voices.end() ? nullptr : &it->second;
}

std::vector<const VoiceFont*> VoiceCatalog::FindByLanguage(const std::string& language) const {
  std::vector<const VoiceFont*> voices;
  // Both sides are lower-cased, so "EN-us" finds voices whose language is written "en-US".
  auto range = m_LanguageIndex.equal_range(ToLower(language));
  for (auto it = range.first; it != range.second; ++it) voices.push_back(it->second);
  return voices;
}

// Example: language "en-US", name "Jenny", gender female. If "Jenny" is not among the en-US
// voices, the first en-US voice in name order marked "Female" is returned. If none is marked
// "Female", the first en-US voice is returned. A neutral gender matches voices whose gender is
// empty.
const VoiceFont* VoiceCatalog::SelectVoice(const std::string& language, const std::string& voiceName, int gender,
                                           const char* channelId, const char* tag) const {
  // The catalogue writes genders as "Male" and "Female"; a neutral voice has
  // none.
  const char* genderWord = gender == VOICE_GENDER_MALE ? "Male" : gender == VOICE_GENDER_FEMALE ? "Female" : "";
  if (!language.empty()) {
    const std::vector<const VoiceFont*> voices = FindByLanguage(language);
    // A language with no voices yields null, even when the name alone would have found a voice.
    if (voices.empty()) return nullptr;
    if (!voiceName.empty()) {
      for (const VoiceFont* voice : voices) {
        if (voice->m_Name == voiceName) {
          apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Found voice [%s] by language [%s] and name [%s] <%s@%s>",
                  voice->m_ServiceName.c_str(), language.c_str(), voiceName.c_str(), channelId, tag);
          return voice;
        }
      }
    }
    if (gender != VOICE_GENDER_UNDEFINED) {
      for (const VoiceFont* voice : voices) {
        if (voice->m_Gender == genderWord) {
          apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Found voice [%s] by language [%s] and gender [%s] <%s@%s>",
                  voice->m_ServiceName.c_str(), language.c_str(), SynthSettings::GetVoiceGenderName(gender), channelId,
                  tag);
          return voice;
        }
      }
    }
    // A name or gender the language does not have still gets a voice of the
    // language.
    apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Found voice [%s] by language [%s] <%s@%s>",
            voices.front()->m_ServiceName.c_str(), language.c_str(), channelId, tag);
    return voices.front();
  }
  // Without a language, a name decides alone: if the name is not found the result is null, and the
  // gender is not tried.
  if (!voiceName.empty()) {
    const VoiceFont* voice = FindByName(voiceName);
    if (voice)
      apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Found voice [%s] by name [%s] <%s@%s>", voice->m_ServiceName.c_str(),
              voiceName.c_str(), channelId, tag);
    return voice;
  }
  if (gender == VOICE_GENDER_UNDEFINED) return nullptr;
  // The map is walked in name order, so the alphabetically first voice of that gender wins.
  for (const auto& entry : m_Voices) {
    if (entry.second.m_Gender == genderWord) {
      apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Found voice [%s] by gender [%s] <%s@%s>",
              entry.second.m_ServiceName.c_str(), SynthSettings::GetVoiceGenderName(gender), channelId, tag);
      return &entry.second;
    }
  }
  return nullptr;
}

}  // namespace OXA_NS
