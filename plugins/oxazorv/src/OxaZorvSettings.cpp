/*
 * Reads the "streaming-recognition" and "webhook" elements of the document, and a request's
 * parameters, into the settings structs. Three tables tie attribute names to the bool, integer and
 * text members of StreamingRecogSettings through member pointers. LoadAttribute and SetParameter
 * both look a name up in those tables first, then try the few settings that need their own parser.
 * A document attribute that neither finds goes to the grammar settings, while SetParameter answers
 * false for such a name.
 */
#include "OxaZorvSettings.h"

#include "OxaConfigUtils.h"
#include "OxaLog.h"

#include <strings.h>
#include <cstdlib>
#include <cstring>

namespace ZORV {

// strtoll stops at the first character that is not a digit, so "12ms" gives 12 and "abc" gives 0.
// A value out of range is clamped to the int64_t limits.
int64_t ParseInteger(const std::string& value) { return strtoll(value.c_str(), nullptr, 10); }

// The item keeps its trailing white space: " fr-FR, ,de-DE" gives "fr-FR" and "de-DE", but "fr-FR
// ,x" gives "fr-FR " and "x".
void ParseAlternateLanguages(const std::string& value, std::vector<std::string>& languages) {
  languages.clear();
  size_t start = 0;
  // The test uses <= so that the piece after the last comma is also visited, even when it is
  // empty. Step start = size + 1 then ends the loop; an empty value makes one pass and adds
  // nothing.
  while (start <= value.size()) {
    size_t end = value.find(',', start);
    if (end == std::string::npos) end = value.size();
    size_t first = value.find_first_not_of(" \t\r\n", start);
    // A piece of only blanks has its first non-blank at or past its comma, so it is dropped. For "
    // , de", the search from 0 finds the comma at 1, and 1 is not below end 1.
    if (first != std::string::npos && first < end) languages.push_back(value.substr(first, end - first));
    start = end + 1;
  }
}

bool ParseTagFormat(const std::string& value, int& format) {
  if (value == "default")
    format = TagFormatDefault;
  else if (value == "semantics/xml")
    format = TagFormatSemanticsXml;
  else if (value == "semantics/json")
    format = TagFormatSemanticsJson;
  else
    return false;
  return true;
}

bool ParseStartOfInput(const std::string& value, int& startOfInput) {
  if (strcasecmp(value.c_str(), "service-originated") == 0)
    startOfInput = StartOfInputServiceOriginated;
  else if (strcasecmp(value.c_str(), "internal") == 0)
    startOfInput = StartOfInputInternal;
  else
    return false;
  return true;
}

namespace {

// One lookup routine serves every field of a type, because each entry pairs a name with a pointer
// to the member it fills.
template <class T>
using Field = SettingField<StreamingRecogSettings, T>;

const Field<bool> kBooleans[] = {
    {"single-utterance", &StreamingRecogSettings::m_SingleUtterance, true},
    {"interim-results", &StreamingRecogSettings::m_InterimResults, false},
    {"alternatives-below-threshold", &StreamingRecogSettings::m_AlternativesBelowThreshold, true},
    {"sort-alternatives", &StreamingRecogSettings::m_SortAlternatives, true},
    {"skip-empty-results", &StreamingRecogSettings::m_SkipEmptyResults, true},
    {"profanity-filter", &StreamingRecogSettings::m_ProfanityFilter, true},
    {"word-time-offsets", &StreamingRecogSettings::m_WordTimeOffsets, true},
    {"word-confidence", &StreamingRecogSettings::m_WordConfidence, true},
    {"auto-punctuation", &StreamingRecogSettings::m_AutoPunctuation, true},
    {"spoken-punctuation", &StreamingRecogSettings::m_SpokenPunctuation, true},
    {"spoken-emojis", &StreamingRecogSettings::m_SpokenEmojis, true},
    {"use-enhanced", &StreamingRecogSettings::m_UseEnhanced, true},
    {"speaker-diarization", &StreamingRecogSettings::m_SpeakerDiarization, true},
    {"secure-transport", &StreamingRecogSettings::m_SecureTransport, false},
    {"grpc-log-redirection", &StreamingRecogSettings::m_GrpcLogRedirection, false},
};

const Field<int64_t> kIntegers[] = {
    {"max-alternatives", &StreamingRecogSettings::m_MaxAlternatives, false},
    {"inter-result-timeout", &StreamingRecogSettings::m_InterResultTimeout, true},
    {"results-indent", &StreamingRecogSettings::m_ResultsIndent, false},
    {"min-speaker-count", &StreamingRecogSettings::m_MinSpeakerCount, true},
    {"max-speaker-count", &StreamingRecogSettings::m_MaxSpeakerCount, true},
    {"stream-creation-timeout", &StreamingRecogSettings::m_StreamCreationTimeout, false},
    {"final-result-timeout", &StreamingRecogSettings::m_FinalResultTimeout, false},
    {"max-stream-duration", &StreamingRecogSettings::m_MaxStreamDuration, true},
    {"channels-per-connection", &StreamingRecogSettings::m_ChannelsPerConnection, false},
};

const Field<std::string> kTexts[] = {
    {"language", &StreamingRecogSettings::m_Language, true},
    {"http-proxy", &StreamingRecogSettings::m_HttpProxy, false},
    {"model", &StreamingRecogSettings::m_Model, true},
    {"service-uri", &StreamingRecogSettings::m_ServiceUri, true},
    {"gapp-credentials-file", &StreamingRecogSettings::m_CredentialsFile, true},
    {"region", &StreamingRecogSettings::m_Region, true},
    {"grpc-log-verbosity", &StreamingRecogSettings::m_GrpcLogVerbosity, false},
    {"grpc-log-trace", &StreamingRecogSettings::m_GrpcLogTrace, false},
    {"method", &StreamingRecogSettings::m_Method, false},
    {"api", &StreamingRecogSettings::m_Api, true},
    {"adaptation", &StreamingRecogSettings::m_Adaptation, true},
    {"transcript-normalization", &StreamingRecogSettings::m_TranscriptNormalization, true},
};

}  // namespace

bool StreamingRecogSettings::LoadAttribute(const apr_xml_attr* attr, const char* value) {
  if (const Field<bool>* field = FindSettingField(kBooleans, attr->name, false)) {
    LoadBooleanAttribute(attr, this->*field->m_pValue);
  } else if (const Field<int64_t>* field = FindSettingField(kIntegers, attr->name, false)) {
    // The document's integers get no range check. For example, "channels-per-connection" of "0" is
    // stored as 0, which the header treats as the default.
    this->*field->m_pValue = ParseInteger(value);
  } else if (const Field<std::string>* field = FindSettingField(kTexts, attr->name, false)) {
    this->*field->m_pValue = value;
  } else if (NameIs(attr->name, "confidence-format")) {
    if (!ParseConfidenceFormat(value, m_ConfidenceFormat)) WarnUnexpectedValue(attr, value);
  } else if (NameIs(attr->name, "start-of-input")) {
    // Both parsers write only on a match, so a bad value keeps the previous setting after the
    // warning.
    if (!ParseStartOfInput(value, m_StartOfInput)) WarnUnexpectedValue(attr, value);
  } else if (NameIs(attr->name, "tag-format")) {
    if (!ParseTagFormat(value, m_TagFormat)) WarnUnexpectedValue(attr, value);
  } else if (NameIs(attr->name, "alternate-languages")) {
    ParseAlternateLanguages(value, m_AlternateLanguages);
  } else {
    // The grammar's attributes, or one this element does not know.
    return m_Grammar.LoadAttribute(attr, value);
  }
  return true;
}

// Unlike the document path, "confidence-format" cannot be set here. A failed parse is not reported
// either: the setting stays and the call still returns true.
bool StreamingRecogSettings::SetParameter(const std::string& name, const std::string& value) {
  const char* key = name.c_str();
  // The lookups pass true where LoadAttribute passes false.
  if (const Field<bool>* field = FindSettingField(kBooleans, key, true))
    ParseBooleanString(value, this->*field->m_pValue);
  else if (const Field<int64_t>* field = FindSettingField(kIntegers, key, true))
    this->*field->m_pValue = ParseInteger(value);
  else if (const Field<std::string>* field = FindSettingField(kTexts, key, true))
    this->*field->m_pValue = value;
  else if (name == "start-of-input")
    ParseStartOfInput(value, m_StartOfInput);
  else if (name == "alternate-languages")
    ParseAlternateLanguages(value, m_AlternateLanguages);
  else if (name == "tag-format")
    ParseTagFormat(value, m_TagFormat);
  else
    return false;
  return true;
}

bool StreamingRecogSettings::Load(const apr_xml_elem* element) {
  // Each attribute goes through LoadAttribute, so its fallback to the grammar applies here too.
  LoadAttributes(element, "Streaming Recognition",
                 [this](const apr_xml_attr* attr, const char* value) { return LoadAttribute(attr, value); });
  return true;
}

// Only these six names are accepted; any other makes the callback return false, and nothing else
// is tried.
bool WebhookSettings::Load(const apr_xml_elem* element) {
  LoadAttributes(element, "Webhook", [this](const apr_xml_attr* attr, const char* value) {
    if (NameIs(attr->name, "enable"))
      LoadBooleanAttribute(attr, m_Enable);
    else if (NameIs(attr->name, "service-uri"))
      m_ServiceUri = value;
    else if (NameIs(attr->name, "secure-connection"))
      LoadBooleanAttribute(attr, m_SecureConnection);
    else if (NameIs(attr->name, "auth-token"))
      m_AuthToken = value;
    else if (NameIs(attr->name, "allow-insecure-token"))
      LoadBooleanAttribute(attr, m_AllowInsecureToken);
    else if (NameIs(attr->name, "deadline"))
      m_Deadline = ParseInteger(value);
    else
      return false;
    return true;
  });
  return true;
}

}  // namespace ZORV
