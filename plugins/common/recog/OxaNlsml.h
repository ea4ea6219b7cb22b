// NLSML bodies of RECOGNITION-COMPLETE, for speech and DTMF results.
#ifndef OXA_NLSML_H
#define OXA_NLSML_H

#include <mrcphost/host_mrcp_message.h>

#include <string>

#include "OxaGrammar.h"
#include "OxaNamespace.h"
#include "OxaRecogResult.h"

namespace OXA_NS {

extern const char* const NLSML_CONTENT_TYPE;  // "application/x-nlsml"

enum TagFormat {
  TagFormatDefault = 0,
  TagFormatSemanticsXml = 1,  // the service's result message as XML inside the instance
  TagFormatSemanticsJson = 2  // ... as escaped JSON
};

// How a recognizer writes confidence: by the session's MRCP version, or always as one of them.
enum ConfidenceFormat { ConfidenceFormatAuto = 0, ConfidenceFormatMrcpv1 = 1, ConfidenceFormatMrcpv2 = 2 };

// "auto", "mrcpv1" or "mrcpv2" without regard to case; anything else returns false and leaves
// format unchanged.
bool ParseConfidenceFormat(const char* text, int& format);
// Whether a session of this MRCP version gets confidence as an integer percent.
bool IsMrcpv1Confidence(int format, mrcp_version_e version);

// The request settings the composition reads.
struct NlsmlSettings {
  int m_Indent = 2;  // spaces per level; 0 also drops the line breaks
  bool m_SortAlternatives = false;
  bool m_AlternativesBelowThreshold = false;
  bool m_Mrcpv1Confidence = false;  // integer percent instead of a fraction
  int m_ConfidencePrecision = 2;    // significant digits of a fraction
  int m_TagFormat = TagFormatDefault;
  // Appended to every speech instance (default tag format) and input, e.g. "|" + request id.
  std::string m_InstanceSuffix;
  std::string m_InputSuffix;
};

// The confidence as written in an interpretation.
std::string FormatConfidence(float confidence, const NlsmlSettings& settings);

// Composes the speech result of the results (sorted in place when asked) against the active
// speech grammar. cause becomes success when a written interpretation reaches the threshold
// with a non-empty transcript (matching a phrase when the grammar's scope is strict), else
// no-match. contentType and body stay empty when no interpretation was written. False, with
// cause untouched, only when an interpretation is due and there is no grammar. A caller whose
// service's last response carried no result fails the composition without calling this.
bool ComposeSpeechResult(RecogResultList& results, float threshold, const NlsmlSettings& settings,
                         const GrammarRef* grammar, mrcp_recog_completion_cause_e& cause, std::string& contentType,
                         std::string& body);

// The alternative that stands for the results: the first alternative of a single result (none
// when it has none), or, for several results (continuous recognition), their first non-empty
// transcripts joined by single spaces with the smallest of their confidences (1.0 when none has
// a transcript). Empty, confidence 0, without results.
RecogAlternative GetRecogAlternative(const RecogResultList& results);

// How a recognizer lays out the result of its webhook.
enum class WebhookResultForm {
  // As every other speech result; the instance holds the webhook's answer whatever the tag
  // format.
  Nested,
  // The gRPC webhook's: the interpretation follows "<result>" on the same line at the outer
  // level, and the instance holds the answer only with the default tag format.
  Grpc
};

// Composes the result of a webhook's answer: one interpretation of the alternative with the
// answer, escaped, as its instance, whose confidence always has two significant digits under
// MRCPv2. cause becomes success; without a grammar nothing is composed (contentType and body
// empty) and cause becomes no-match.
void ComposeWebhookResult(const RecogAlternative& alternative, const std::string& answer, const NlsmlSettings& settings,
                          const GrammarRef* grammar, WebhookResultForm form, mrcp_recog_completion_cause_e& cause,
                          std::string& contentType, std::string& body);

// Composes the DTMF result of the digits against the active DTMF grammar; cause (the
// detector's) becomes no-match when a strict grammar has no such phrase. False without grammar.
bool ComposeDtmfResult(const std::string& digits, const NlsmlSettings& settings, const GrammarRef* grammar,
                       mrcp_recog_completion_cause_e& cause, std::string& contentType, std::string& body);

}  // namespace OXA_NS

#endif  // OXA_NLSML_H
