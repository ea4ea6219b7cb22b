/*
 * Builds the NLSML bodies of RECOGNITION-COMPLETE for speech, DTMF and webhook results. A private
 * writer streams the text in a fixed order: the declaration opening "<result>", then for each
 * interpretation InterpretationStart, one instance and Input, which closes the interpretation, and
 * finally "</result>" written by the caller. Speech results are sorted first when asked, and
 * several results of continuous recognition are merged into one alternative. A grammar's speech
 * context can map a transcript or digits to a phrase value that becomes the instance, or, under
 * strict scope, mark the result as no match.
 */
#include "OxaNlsml.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <sstream>

#include <strings.h>

#include "OxaRecogText.h"

namespace OXA_NS {

const char* const NLSML_CONTENT_TYPE = "application/x-nlsml";

// stable_sort keeps the service's order among alternatives that ResultComparator ranks equal.
void SortAlternatives(RecogResultList& results) {
  for (RecogResult& result : results)
    std::stable_sort(result.m_Alternatives.begin(), result.m_Alternatives.end(), ResultComparator());
}

namespace {

// Holds a reference to the settings, so they must outlive the writer. A negative indent is clamped
// to 0, which means no spaces and no line breaks at all.
class NlsmlWriter {
 public:
  // outer: the level of the interpretations.
  explicit NlsmlWriter(const NlsmlSettings& settings, int outer = 1)
      : m_Settings(settings), m_Indent(std::max(settings.m_Indent, 0)), m_Outer(outer) {}

  // With indent 2, level 3 gives 6 spaces; with indent 0 it gives nothing.
  void Indent(int levels) { m_Stream << std::string(static_cast<size_t>(levels * m_Indent), ' '); }
  void LineBreak() {
    if (m_Indent) m_Stream << '\n';
  }

  // "<result>" is left open; every composer closes it after its interpretations.
  void Declaration() {
    m_Stream << "<?xml version=\"1.0\"?>";
    LineBreak();
    m_Stream << "<result>";
  }

  void InterpretationStart(const GrammarRef& grammar, float confidence) {
    Indent(m_Outer);
    m_Stream << "<interpretation grammar=\"" << EscapeXmlText(grammar.GetReference()) << "\" confidence=\""
             << FormatConfidence(confidence, m_Settings) << "\">";
    LineBreak();
  }

  // An instance element of plain text.
  void Instance(const std::string& instance) {
    Indent(m_Outer + 1);
    m_Stream << "<instance>" << instance << "</instance>";
    LineBreak();
  }

  // Also closes the interpretation that InterpretationStart opened, so the two always come in
  // pairs with the instance between them. Callers must escape the input themselves.
  void Input(const char* mode, const std::string& input) {
    Indent(m_Outer + 1);
    m_Stream << "<input mode=\"" << mode << "\">" << input << "</input>";
    LineBreak();
    Indent(m_Outer);
    m_Stream << "</interpretation>";
  }

  // The instance element of a speech interpretation, by tag format.
  void SpeechInstance(const std::string& instance, const ServiceResult* service) {
    Indent(m_Outer + 1);
    m_Stream << "<instance>";
    // Semantic tag formats write an optional tag, then the service's result as nested XML three
    // levels below the interpretation or as escaped JSON on one line. The instance suffix is not
    // used in this branch.
    if (m_Settings.m_TagFormat == TagFormatSemanticsXml || m_Settings.m_TagFormat == TagFormatSemanticsJson) {
      LineBreak();
      Indent(m_Outer + 2);
      if (!instance.empty()) {
        m_Stream << "<tag>" << instance << "</tag>";
        LineBreak();
        Indent(m_Outer + 2);
      }
      m_Stream << "<StreamingRecognitionResult>";
      if (m_Settings.m_TagFormat == TagFormatSemanticsXml) {
        LineBreak();
        if (service) service->ComposeXml(m_Stream, m_Outer + 3, m_Indent);
        Indent(m_Outer + 2);
      } else {
        std::string json;
        if (service && service->ComposeJson(json)) m_Stream << EscapeXmlText(json);
      }
      m_Stream << "</StreamingRecognitionResult>";
      LineBreak();
      Indent(m_Outer + 1);
    } else {
      // For instance "yes" and suffix "|7" this gives "<instance>yes|7</instance>"; the instance
      // arrives already escaped.
      m_Stream << instance << EscapeXmlText(m_Settings.m_InstanceSuffix);
    }
    m_Stream << "</instance>";
    LineBreak();
  }

  // One speech interpretation; matched turns false when a strict grammar has no such phrase.
  void SpeechInterpretation(const GrammarRef& grammar, const RecogAlternative& alternative,
                            const ServiceResult* service, bool& matched) {
    // The instance is chosen in this order: a phrase value found in the context, then the
    // alternative's own instance, then the transcript. If a strict context has no phrase, the
    // instance stays empty, but the interpretation is still written.
    const std::string input = EscapeXmlText(alternative.m_Transcript);
    std::string instance;
    matched = true;
    if (const SpeechContext* context = grammar.m_pSpeechContext) {
      std::string value;
      if (context->FindPhrase(alternative.m_Transcript, value))
        instance = EscapeXmlText(value);
      else if (context->m_Scope == SpeechContext::ScopeStrict)
        matched = false;
    }
    if (matched && instance.empty())
      instance = alternative.m_Instance.empty() ? input : EscapeXmlText(alternative.m_Instance);
    InterpretationStart(grammar, alternative.m_Confidence);
    SpeechInstance(instance, service);
    Input("speech", input + EscapeXmlText(m_Settings.m_InputSuffix));
  }

  std::string Text() const { return m_Stream.str(); }
  std::ostringstream& Stream() { return m_Stream; }

 private:
  const NlsmlSettings& m_Settings;
  const int m_Indent;
  const int m_Outer;
  std::ostringstream m_Stream;
};

// Joins continuous-recognition pieces with one space, unless the piece brings its own.
void AppendPiece(std::string& text, const std::string& piece) {
  // "hello" followed by "world" gives "hello world", while " world" is appended as it is. An empty
  // piece is skipped, so it adds no stray space.
  if (piece.empty()) return;
  if (!text.empty() && piece[0] != ' ') text += ' ';
  text += piece;
}

// The pieces of continuous recognition as one alternative.
RecogAlternative CombineResults(const RecogResultList& results) {
  // Only the first alternative of each piece counts, and a piece whose first transcript is empty
  // is skipped, instance included. With confidences 0.9 and 0.7 the result is 0.7.
  RecogAlternative combined;
  combined.m_Confidence = 1.0f;
  for (const RecogResult& piece : results) {
    if (piece.m_Alternatives.empty() || piece.m_Alternatives.front().m_Transcript.empty()) continue;
    const RecogAlternative& first = piece.m_Alternatives.front();
    AppendPiece(combined.m_Transcript, first.m_Transcript);
    AppendPiece(combined.m_Instance, first.m_Instance);
    combined.m_Confidence = std::min(combined.m_Confidence, first.m_Confidence);
  }
  return combined;
}

}  // namespace

RecogAlternative GetRecogAlternative(const RecogResultList& results) {
  if (results.size() > 1) return CombineResults(results);
  if (results.empty() || results.front().m_Alternatives.empty()) return RecogAlternative();
  return results.front().m_Alternatives.front();
}

void ComposeWebhookResult(const RecogAlternative& alternative, const std::string& answer, const NlsmlSettings& settings,
                          const GrammarRef* grammar, WebhookResultForm form, mrcp_recog_completion_cause_e& cause,
                          std::string& contentType, std::string& body) {
  // These defaults are set first so that the return without a grammar leaves no-match and empty
  // outputs.
  cause = RECOGNIZER_COMPLETION_CAUSE_NO_MATCH;
  contentType.clear();
  body.clear();
  if (!grammar) return;
  NlsmlSettings fixed = settings;
  // This fixes only the fractional form; with m_Mrcpv1Confidence set, an integer percent is still
  // written.
  fixed.m_ConfidencePrecision = 2;
  // The gRPC form uses outer level 0, which leaves the interpretation unindented. It also gets no
  // break after the declaration, so the interpretation follows "<result>" on the same line.
  NlsmlWriter writer(fixed, form == WebhookResultForm::Grpc ? 0 : 1);
  writer.Declaration();
  if (form == WebhookResultForm::Nested) writer.LineBreak();
  writer.InterpretationStart(*grammar, alternative.m_Confidence);
  // Otherwise a semantic tag format under the gRPC form writes an empty instance.
  const bool answered = form == WebhookResultForm::Nested || settings.m_TagFormat == TagFormatDefault;
  writer.Instance(answered ? EscapeXmlText(answer) : std::string());
  writer.Input("speech", EscapeXmlText(alternative.m_Transcript));
  writer.LineBreak();
  writer.Stream() << "</result>";
  cause = RECOGNIZER_COMPLETION_CAUSE_SUCCESS;
  contentType = NLSML_CONTENT_TYPE;
  body = writer.Text();
}

bool ParseConfidenceFormat(const char* text, int& format) {
  // On an unknown text, format keeps its previous value.
  if (strcasecmp(text, "auto") == 0)
    format = ConfidenceFormatAuto;
  else if (strcasecmp(text, "mrcpv1") == 0)
    format = ConfidenceFormatMrcpv1;
  else if (strcasecmp(text, "mrcpv2") == 0)
    format = ConfidenceFormatMrcpv2;
  else
    return false;
  return true;
}

bool IsMrcpv1Confidence(int format, mrcp_version_e version) {
  return format == ConfidenceFormatMrcpv1 || (format == ConfidenceFormatAuto && version == MRCP_VERSION_1);
}

std::string FormatConfidence(float confidence, const NlsmlSettings& settings) {
  char text[64];
  // The percent is truncated toward zero and clamped to the long range, so 0.876 gives 87. NaN or
  // infinity give 0.
  if (settings.m_Mrcpv1Confidence) {
    const float percent = confidence * 100.0f;
    long value = 0;
    if (std::isfinite(percent))
      value = percent >= static_cast<float>(LONG_MAX)   ? LONG_MAX
              : percent <= static_cast<float>(LONG_MIN) ? LONG_MIN
                                                        : static_cast<long>(percent);
    snprintf(text, sizeof(text), "%ld", value);
  } else {
    // Precision is clamped to 0..17, and %g treats 0 as 1. For example, 0.8765 at precision 2
    // gives "0.88" and 1.0 gives "1".
    const int precision = std::min(std::max(settings.m_ConfidencePrecision, 0), 17);
    snprintf(text, sizeof(text), "%.*g", precision, static_cast<double>(confidence));
  }
  return text;
}

bool ComposeSpeechResult(RecogResultList& results, float threshold, const NlsmlSettings& settings,
                         const GrammarRef* grammar, mrcp_recog_completion_cause_e& cause, std::string& contentType,
                         std::string& body) {
  NlsmlWriter writer(settings);
  writer.Declaration();
  mrcp_recog_completion_cause_e result = RECOGNIZER_COMPLETION_CAUSE_NO_MATCH;
  if (settings.m_SortAlternatives) SortAlternatives(results);

  bool written = false;
  // Writes one interpretation unless it falls below the threshold and those are dropped.
  auto interpret = [&](const RecogAlternative& alternative, const ServiceResult* service) {
    // An alternative below the threshold is skipped unless the settings keep such alternatives. It
    // is still reported as handled, so composition goes on.
    const bool reached = alternative.m_Confidence >= threshold;
    if (!reached && !settings.m_AlternativesBelowThreshold) return true;
    // False here aborts the whole composition and leaves cause, contentType and body untouched.
    if (!grammar) return false;
    bool matched = true;
    writer.LineBreak();
    writer.SpeechInterpretation(*grammar, alternative, service, matched);
    written = true;
    // Any qualifying interpretation makes the recognition a success, whatever follows it.
    if (reached && matched && !alternative.m_Transcript.empty()) result = RECOGNIZER_COMPLETION_CAUSE_SUCCESS;
    return true;
  };

  // A single result yields one interpretation per alternative. Several results yield one combined
  // interpretation carrying the first result's service result. An empty list writes nothing, which
  // gives no-match with an empty body.
  if (results.size() == 1) {
    const RecogResult& single = results.front();
    for (const RecogAlternative& alternative : single.m_Alternatives) {
      if (!interpret(alternative, single.m_pServiceResult.get())) return false;
    }
  } else if (results.size() > 1) {
    if (!interpret(CombineResults(results), results.front().m_pServiceResult.get())) return false;
  }
  writer.LineBreak();
  writer.Stream() << "</result>";

  // cause is set even when nothing was written, so a fully skipped list reports no-match.
  cause = result;
  if (written) {
    contentType = NLSML_CONTENT_TYPE;
    body = writer.Text();
  } else {
    contentType.clear();
    body.clear();
  }
  return true;
}

bool ComposeDtmfResult(const std::string& digits, const NlsmlSettings& settings, const GrammarRef* grammar,
                       mrcp_recog_completion_cause_e& cause, std::string& contentType, std::string& body) {
  if (!grammar) return false;
  std::string input;
  std::string instance;
  bool matched = true;
  // With a context, the digits are used as they are. Without one, "123" gives input "1 2 3" and
  // instance "123".
  if (const SpeechContext* context = grammar->m_pSpeechContext) {
    input = EscapeXmlText(digits);
    std::string value;
    if (context->FindPhrase(digits, value))
      instance = EscapeXmlText(value);
    else if (context->m_Scope == SpeechContext::ScopeStrict)
      matched = false;
  } else {
    for (char digit : digits) {
      if (!input.empty()) input += ' ';
      input += digit;
    }
    input = EscapeXmlText(input);
    instance = EscapeXmlText(digits);
  }
  // A strict no-match only changes cause, and the body is still composed with an empty instance.
  // In every other case the detector's cause stays as it was, and an empty instance falls back to
  // the input.
  if (!matched)
    cause = RECOGNIZER_COMPLETION_CAUSE_NO_MATCH;
  else if (instance.empty())
    instance = input;

  NlsmlWriter writer(settings);
  writer.Declaration();
  writer.LineBreak();
  // A DTMF interpretation always carries confidence 1.0.
  writer.InterpretationStart(*grammar, 1.0f);
  writer.Instance(instance);
  writer.Input("dtmf", input);
  writer.LineBreak();
  writer.Stream() << "</result>";
  contentType = NLSML_CONTENT_TYPE;
  body = writer.Text();
  return true;
}

}  // namespace OXA_NS
