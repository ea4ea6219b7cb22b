#include "OxaVeskSettings.h"

#include "OxaConfigUtils.h"
#include "OxaLog.h"

#include <strings.h>
#include <cstdlib>
#include <cstring>

namespace VESK {

namespace {

void WarnUnexpectedValue(const apr_xml_attr* attr, const char* value) {
  apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Unexpected Value <%s> for Attribute <%s>", value, attr->name);
}

template <class T>
struct Field {
  const char* m_Name;
  T StreamingRecogSettings::*m_pValue;
};

const Field<bool> kBooleans[] = {
    {"interim-results", &StreamingRecogSettings::m_InterimResults},
    {"alternatives-below-threshold", &StreamingRecogSettings::m_AlternativesBelowThreshold},
    {"sort-alternatives", &StreamingRecogSettings::m_SortAlternatives},
    {"auto-reconnect", &StreamingRecogSettings::m_AutoReconnect},
    {"graceful-ws-close", &StreamingRecogSettings::m_GracefulWsClose},
};

const Field<int64_t> kIntegers[] = {
    {"max-alternatives", &StreamingRecogSettings::m_MaxAlternatives},
    {"inter-result-timeout", &StreamingRecogSettings::m_InterResultTimeout},
    {"results-indent", &StreamingRecogSettings::m_ResultsIndent},
    {"confidence-precision", &StreamingRecogSettings::m_ConfidencePrecision},
};

const Field<uint16_t> kShorts[] = {
    {"speech-phrase-timeout", &StreamingRecogSettings::m_SpeechPhraseTimeout},
    {"turn-end-timeout", &StreamingRecogSettings::m_TurnEndTimeout},
    {"connect-timeout", &StreamingRecogSettings::m_ConnectTimeout},
    {"ws-close-timeout", &StreamingRecogSettings::m_WsCloseTimeout},
    {"max-audio-data-chunks", &StreamingRecogSettings::m_MaxAudioDataChunks},
    {"max-connection-duration", &StreamingRecogSettings::m_MaxConnectionDuration},
};

const Field<std::string> kTexts[] = {
    {"language", &StreamingRecogSettings::m_Language},
    {"input-token", &StreamingRecogSettings::m_InputToken},
    {"instance-token", &StreamingRecogSettings::m_InstanceToken},
};

template <class T, size_t N>
const Field<T>* FindField(const Field<T> (&fields)[N], const char* name) {
  for (const Field<T>& field : fields) {
    if (NameIs(name, field.m_Name)) return &field;
  }
  return nullptr;
}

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
  if (const Field<bool>* field = FindField(kBooleans, attr->name)) {
    LoadBooleanAttribute(attr, this->*field->m_pValue);
  } else if (const Field<int64_t>* field = FindField(kIntegers, attr->name)) {
    this->*field->m_pValue = strtoll(value, nullptr, 10);
  } else if (const Field<uint16_t>* field = FindField(kShorts, attr->name)) {
    this->*field->m_pValue = static_cast<uint16_t>(ParseBoundedInteger(value, UINT16_MAX, attr->name));
  } else if (const Field<std::string>* field = FindField(kTexts, attr->name)) {
    this->*field->m_pValue = value;
  } else if (NameIs(attr->name, "confidence-format")) {
    if (strcasecmp(value, "auto") == 0)
      m_ConfidenceFormat = ConfidenceFormatAuto;
    else if (strcasecmp(value, "mrcpv1") == 0)
      m_ConfidenceFormat = ConfidenceFormatMrcpv1;
    else if (strcasecmp(value, "mrcpv2") == 0)
      m_ConfidenceFormat = ConfidenceFormatMrcpv2;
    else
      WarnUnexpectedValue(attr, value);
  } else if (NameIs(attr->name, "results-format")) {
    if (!ParseChoice(value, "standard", "transparent", m_ResultsFormat)) WarnUnexpectedValue(attr, value);
  } else if (NameIs(attr->name, "start-of-input")) {
    if (!ParseChoice(value, "service-originated", "internal", m_StartOfInput)) WarnUnexpectedValue(attr, value);
  } else if (NameIs(attr->name, "tag-format") || NameIs(attr->name, "input-format")) {
    // Other words are ignored without a message.
    int extended = 0;
    if (ParseChoice(value, "default", "extended", extended))
      (NameIs(attr->name, "tag-format") ? m_ExtendedTagFormat : m_ExtendedInputFormat) = extended == 1;
  } else if (NameIs(attr->name, "single-utterance")) {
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

bool StreamingRecogSettings::SetParameter(const std::string& name, const std::string& value) {
  // Which settings a request may change; the others (the loop's, the grammar's, the formats of
  // the document) stay as configured.
  static const char* const kBooleanParams[] = {"alternatives-below-threshold", "sort-alternatives", "auto-reconnect",
                                               "graceful-ws-close"};
  static const char* const kIntegerParams[] = {"inter-result-timeout", "confidence-precision"};
  static const char* const kTextParams[] = {"language", "input-token", "instance-token"};
  for (const char* param : kBooleanParams) {
    if (name != param) continue;
    bool flag = false;
    if (ParseBooleanString(value, flag)) this->*FindField(kBooleans, param)->m_pValue = flag;
    return true;
  }
  for (const char* param : kIntegerParams) {
    if (name != param) continue;
    this->*FindField(kIntegers, param)->m_pValue = strtoll(value.c_str(), nullptr, 10);
    return true;
  }
  for (const char* param : kTextParams) {
    if (name != param) continue;
    this->*FindField(kTexts, param)->m_pValue = value;
    return true;
  }
  for (const Field<uint16_t>& field : kShorts) {
    if (name != field.m_Name) continue;
    this->*field.m_pValue = static_cast<uint16_t>(ParseBoundedInteger(value.c_str(), UINT16_MAX, field.m_Name));
    return true;
  }
  int choice = 0;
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

bool StreamingRecogSettings::Load(const apr_xml_elem* element) {
  LoadAttributes(element, "Streaming Recognition",
                 [this](const apr_xml_attr* attr, const char* value) { return LoadAttribute(attr, value); });
  return true;
}

// Seconds; a day is as good as forever and keeps the timer's arithmetic from overflowing.
const int64_t WebhookSettings::kMaxWebhookDeadline = 24 * 3600;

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
