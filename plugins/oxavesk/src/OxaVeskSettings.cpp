/*
 * Reads the streaming recognition and webhook settings from a configuration element's XML
 * attributes, and the streaming ones also from a request's parameters by name. Four tables, one
 * per value type, map a name to a member pointer; LoadAttribute and SetParameter both look names
 * up in them, passing false and true respectively to FindSettingField. A few settings that take
 * one of a fixed set of words are handled by name after the tables, and anything left over goes to
 * the grammar.
 */
#include "OxaVeskSettings.h"

#include "OxaConfigUtils.h"
#include "OxaLog.h"

#include <strings.h>
#include <cstdlib>
#include <cstring>

namespace VESK {

namespace {

// A row is a name, the member it writes, and a flag; the comment below says the flag marks what a
// request may change.
template <class T>
using Field = SettingField<StreamingRecogSettings, T>;

// Which settings a request may change: not the loop's, the grammar's or the formats of the
// document.
const Field<bool> kBooleans[] = {
    {"interim-results", &StreamingRecogSettings::m_InterimResults, false},
    {"alternatives-below-threshold", &StreamingRecogSettings::m_AlternativesBelowThreshold, true},
    {"sort-alternatives", &StreamingRecogSettings::m_SortAlternatives, true},
    {"auto-reconnect", &StreamingRecogSettings::m_AutoReconnect, true},
    {"graceful-ws-close", &StreamingRecogSettings::m_GracefulWsClose, true},
};

const Field<int64_t> kIntegers[] = {
    {"max-alternatives", &StreamingRecogSettings::m_MaxAlternatives, false},
    {"inter-result-timeout", &StreamingRecogSettings::m_InterResultTimeout, true},
    {"results-indent", &StreamingRecogSettings::m_ResultsIndent, false},
    {"confidence-precision", &StreamingRecogSettings::m_ConfidencePrecision, true},
};

const Field<uint16_t> kShorts[] = {
    {"speech-phrase-timeout", &StreamingRecogSettings::m_SpeechPhraseTimeout, true},
    {"turn-end-timeout", &StreamingRecogSettings::m_TurnEndTimeout, true},
    {"connect-timeout", &StreamingRecogSettings::m_ConnectTimeout, true},
    {"ws-close-timeout", &StreamingRecogSettings::m_WsCloseTimeout, true},
    {"max-audio-data-chunks", &StreamingRecogSettings::m_MaxAudioDataChunks, true},
    {"max-connection-duration", &StreamingRecogSettings::m_MaxConnectionDuration, true},
};

const Field<std::string> kTexts[] = {
    {"language", &StreamingRecogSettings::m_Language, true},
    {"input-token", &StreamingRecogSettings::m_InputToken, true},
    {"instance-token", &StreamingRecogSettings::m_InstanceToken, true},
};

// One of two words, without regard to case; anything else leaves the value.
bool ParseChoice(const char* value, const char* first, const char* second, int& choice) {
  if (strcasecmp(value, first) == 0)
    choice = 0;
  else if (strcasecmp(value, second) == 0)
    choice = 1;
  else
    return false;
  return true;
}

}  // namespace

bool StreamingRecogSettings::LoadAttribute(const apr_xml_attr* attr, const char* value) {
  // The client loop's and the token profiles' settings first.
  if (AzureServiceSettings::LoadAttribute(attr, value)) return true;
  if (const Field<bool>* field = FindSettingField(kBooleans, attr->name, false)) {
    LoadBooleanAttribute(attr, this->*field->m_pValue);
  } else if (const Field<int64_t>* field = FindSettingField(kIntegers, attr->name, false)) {
    // strtoll without an end pointer takes a leading number and ignores the rest: "12ms" gives 12,
    // and "abc" gives 0 with no warning.
    this->*field->m_pValue = strtoll(value, nullptr, 10);
  } else if (const Field<uint16_t>* field = FindSettingField(kShorts, attr->name, false)) {
    // The bound of UINT16_MAX is what lets the 16-bit cast keep the parsed value.
    this->*field->m_pValue = static_cast<uint16_t>(ParseBoundedInteger(value, UINT16_MAX, attr->name));
  } else if (const Field<std::string>* field = FindSettingField(kTexts, attr->name, false)) {
    this->*field->m_pValue = value;
  } else if (NameIs(attr->name, "confidence-format")) {
    if (!ParseConfidenceFormat(value, m_ConfidenceFormat)) WarnUnexpectedValue(attr, value);
  } else if (NameIs(attr->name, "results-format")) {
    if (!ParseChoice(value, "standard", "transparent", m_ResultsFormat)) WarnUnexpectedValue(attr, value);
  } else if (NameIs(attr->name, "start-of-input")) {
    if (!ParseChoice(value, "service-originated", "internal", m_StartOfInput)) WarnUnexpectedValue(attr, value);
  } else if (NameIs(attr->name, "tag-format") || NameIs(attr->name, "input-format")) {
    // Other words are ignored without a message.
    int extended = 0;
    // The two names share one parse: "extended" (choice 1) sets the matching flag to true, and
    // "default" sets it to false.
    if (ParseChoice(value, "default", "extended", extended))
      (NameIs(attr->name, "tag-format") ? m_ExtendedTagFormat : m_ExtendedInputFormat) = extended == 1;
  } else if (NameIs(attr->name, "single-utterance")) {
    // The setting has three states, so a parsed boolean becomes SingleUtteranceTrue or
    // SingleUtteranceFalse; a value that does not parse leaves m_SingleUtterance as it was.
    bool single = false;
    if (ParseBooleanString(value, single))
      m_SingleUtterance = single ? SingleUtteranceTrue : SingleUtteranceFalse;
    else
      LoadBooleanAttribute(attr, single);  // the warning
  } else {
    // The grammar's attributes, or one this element does not know.
    return m_Grammar.LoadAttribute(attr, value);
  }
  return true;
}

// Returns true for any name it recognizes, even when the value is not understood; such a value is
// dropped without a warning. Returns false only for a name that is unknown.
bool StreamingRecogSettings::SetParameter(const std::string& name, const std::string& value) {
  const char* key = name.c_str();
  if (const Field<bool>* field = FindSettingField(kBooleans, key, true)) {
    ParseBooleanString(value, this->*field->m_pValue);
    return true;
  }
  if (const Field<int64_t>* field = FindSettingField(kIntegers, key, true)) {
    this->*field->m_pValue = strtoll(value.c_str(), nullptr, 10);
    return true;
  }
  if (const Field<std::string>* field = FindSettingField(kTexts, key, true)) {
    this->*field->m_pValue = value;
    return true;
  }
  if (const Field<uint16_t>* field = FindSettingField(kShorts, key, true)) {
    // Logged under the table's name, which FindSettingField matched against key.
    this->*field->m_pValue = static_cast<uint16_t>(ParseBoundedInteger(value.c_str(), UINT16_MAX, field->m_Name));
    return true;
  }
  int choice = 0;
  // Only these two word-valued settings can be set by a request; confidence-format, the tag and
  // input formats and single-utterance are read only from the configuration.
  if (name == "start-of-input") {
    if (ParseChoice(value.c_str(), "service-originated", "internal", choice)) m_StartOfInput = choice;
    return true;
  }
  if (name == "results-format") {
    if (ParseChoice(value.c_str(), "standard", "transparent", choice)) m_ResultsFormat = choice;
    return true;
  }
  return false;
}

// Always returns true: a bad attribute only leads to a warning and never fails the element.
bool StreamingRecogSettings::Load(const apr_xml_elem* element) {
  LoadAttributes(element, "Streaming Recognition",
                 [this](const apr_xml_attr* attr, const char* value) { return LoadAttribute(attr, value); });
  return true;
}

// Seconds; a day is as good as forever and keeps the timer's arithmetic from overflowing.
const int64_t WebhookSettings::kMaxWebhookDeadline = 24 * 3600;

// The deadline is capped at kMaxWebhookDeadline. An unknown attribute makes the lambda return
// false, which LoadAttributes receives.
bool WebhookSettings::Load(const apr_xml_elem* element) {
  LoadAttributes(element, "Webhook", [this](const apr_xml_attr* attr, const char* value) {
    if (NameIs(attr->name, "enable"))
      LoadBooleanAttribute(attr, m_Enable);
    else if (NameIs(attr->name, "service-uri"))
      m_ServiceUri = value;
    else if (NameIs(attr->name, "auth-token"))
      m_AuthToken = value;
    else if (NameIs(attr->name, "deadline"))
      m_Deadline = ParseBoundedInteger(value, kMaxWebhookDeadline, attr->name);
    else
      return false;
    return true;
  });
  return true;
}

}  // namespace VESK
