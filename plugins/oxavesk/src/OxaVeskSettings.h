// Settings of the Azure recognizer read from its document: the streaming recognition settings
// every recognition starts from, and the HTTP webhook settings.
#ifndef OXA_VESK_SETTINGS_H
#define OXA_VESK_SETTINGS_H

#include "azure/OxaAzureEngine.h"
#include "recog/OxaGrammar.h"
#include "recog/OxaNlsml.h"

#include <apr_xml.h>

#include <cstdint>
#include <string>

namespace VESK {

enum StartOfInput { StartOfInputServiceOriginated = 0, StartOfInputInternal = 1 };

enum ResultsFormat {
  ResultsFormatStandard = 0,
  ResultsFormatTransparent = 1  // the service's JSON as the result body
};

// "single-utterance" is a tri-state: unset leaves the mode to the endpoint address.
enum SingleUtterance { SingleUtteranceUnset = -1, SingleUtteranceFalse = 0, SingleUtteranceTrue = 1 };

// Attributes of "ws-streaming-recognition" (those of the client loop and the token profiles
// included). Each RECOGNIZE works on a copy.
struct StreamingRecogSettings : AzureServiceSettings {
  bool m_InterimResults = false;
  int64_t m_MaxAlternatives = 1;
  int64_t m_InterResultTimeout = 0;  // ms, 0: off
  bool m_AlternativesBelowThreshold = false;
  bool m_SortAlternatives = false;
  int m_ConfidenceFormat = ConfidenceFormatAuto;
  std::string m_Language = "en-US";
  int64_t m_ResultsIndent = 2;
  std::string m_InputToken = "Lexical";
  std::string m_InstanceToken = "ITN";
  int m_ResultsFormat = ResultsFormatStandard;
  bool m_ExtendedTagFormat = false;
  bool m_ExtendedInputFormat = false;
  int m_StartOfInput = StartOfInputServiceOriginated;
  GrammarTable::Settings m_Grammar;  // transcription-grammar .. skip-unsupported-grammars
  int m_SingleUtterance = SingleUtteranceUnset;
  // Carried to the connection as 16-bit values.
  uint16_t m_SpeechPhraseTimeout = 5000;  // ms, 0: none
  uint16_t m_TurnEndTimeout = 5000;       // ms
  uint16_t m_ConnectTimeout = 0;          // ms, 0: none
  uint16_t m_WsCloseTimeout = 1000;       // ms
  int64_t m_ConfidencePrecision = 2;
  uint16_t m_MaxAudioDataChunks = 0;
  uint16_t m_MaxConnectionDuration = 0;  // s, 0: not sent
  bool m_AutoReconnect = false;
  bool m_GracefulWsClose = false;

  // Always true; unknown attributes and bad values are logged and skipped.
  bool Load(const apr_xml_elem* element);
  bool LoadAttribute(const apr_xml_attr* attr, const char* value);

  // A request parameter that sets one of these settings (names compared exactly; a value that
  // does not fit leaves the setting). False for a name that is not one of them.
  bool SetParameter(const std::string& name, const std::string& value);
};

// Attributes of "webhook".
struct WebhookSettings {
  static const int64_t kMaxWebhookDeadline;  // s

  bool m_Enable = false;
  std::string m_ServiceUri;  // http or https
  std::string m_AuthToken;   // sent as a bearer token when not empty
  int64_t m_Deadline = 0;    // s for a whole request; 0: none

  bool Load(const apr_xml_elem* element);
};

}  // namespace VESK

#endif  // OXA_VESK_SETTINGS_H
