/*
 * Tests the NLSML composers that turn recognition results, DTMF digits and webhook answers into an
 * "application/x-nlsml" body and a completion cause. They also test the text helpers behind them:
 * XML escaping, confidence formatting and picking one alternative from a result list. The
 * NlsmlTest fixture builds three grammar references in SetUp. Its Compose helper records every
 * output and checks each non-empty body for well-formedness, so a test only has to compare
 * strings. Expected bodies are built with Document and Interpretation, which reproduce the default
 * two-space layout.
 */
#include "RecogTestSupport.h"
#include "recog/OxaNlsml.h"
#include "recog/OxaRecogText.h"

using namespace OXA_NS;

namespace {

const char kDeclaration[] = "<?xml version=\"1.0\"?>";

// Wraps a list of alternatives in a RecogResult so cases can be written inline as brace lists.
RecogResult Result(std::vector<RecogAlternative> alternatives) {
  RecogResult result;
  result.m_Alternatives = std::move(alternatives);
  return result;
}

// Stands for the service's result message.
class FakeServiceResult : public ServiceResult {
 public:
  // Indents by level times indent spaces and ends the line only when indent is non-zero, mirroring
  // how a real result nests inside the composed document; with indent 0 the whole body stays on
  // one line.
  void ComposeXml(std::ostream& stream, int level, int indent) const override {
    stream << std::string(static_cast<size_t>(level * indent), ' ') << "<is_final>true</is_final>";
    if (indent) stream << '\n';
  }
  bool ComposeJson(std::string& json) const override {
    // Contains quotes and a '<' so the JSON tag format can be checked for escaping inside an
    // element.
    json = "{\"isFinal\":true,\"alternatives\":[{\"transcript\":\"a<b\"}]}";
    return true;
  }
};

class NlsmlTest : public RecogTest::PoolTest {
 protected:
  // A builtin reference is written as "builtin:" plus prefix and name, and one with only an id as
  // "session:" plus id. The strict context maps "yes" to the instance "true" and "No" to no
  // semantic value, so later tests can tell a phrase's value from its text.
  void SetUp() override {
    PoolTest::SetUp();
    m_Transcribe.m_RefType = GrammarRef::RefBuiltin;
    m_Transcribe.m_Prefix = "speech/";
    m_Transcribe.m_Name = "transcribe";
    m_Transcribe.m_Id = "transcribe";
    m_Strict.m_Id = "yesno";
    SpeechContext* context = m_Strict.CreateSpeechContext("yesno", "", SpeechContext::ScopeStrict, true);
    context->AddPhrase("yes", "true", -1.0f);
    context->AddPhrase("No", "", -1.0f);
    m_Digits.m_RefType = GrammarRef::RefBuiltin;
    m_Digits.m_Category = GrammarRef::CategoryDtmf;
    m_Digits.m_Prefix = "dtmf/";
    m_Digits.m_Name = "digits";
  }

  // Composes and checks that whatever came out is well-formed.
  bool Compose(RecogResultList results, float threshold = 0.0f, const GrammarRef* grammar = nullptr) {
    // Outputs are preset to "unknown" and "unchanged" so a test can tell which ones the composer
    // really wrote or cleared.
    m_Cause = RECOGNIZER_COMPLETION_CAUSE_UNKNOWN;
    m_ContentType = "unchanged";
    m_Body = "unchanged";
    const bool ok = ComposeSpeechResult(results, threshold, m_Settings, grammar ? grammar : &m_Transcribe, m_Cause,
                                        m_ContentType, m_Body);
    // Keeps the list as the composer left it, because ComposeSpeechResult may reorder it (see
    // SortedAlternativesInPlace).
    m_Results = results;
    // Only a non-empty body from a successful call is parsed; an empty body is the
    // no-match-without-body case.
    if (ok && !m_Body.empty()) {
      EXPECT_TRUE(RecogTest::IsWellFormedXml(m_Body, m_pPool)) << m_Body;
    }
    return ok;
  }

  // The document around interpretations written with indent 2.
  static std::string Document(const std::string& interpretations) {
    // Interpretations are joined with one "\n" and indented by two spaces, matching the default
    // indent setting.
    return std::string(kDeclaration) + "\n<result>\n" + interpretations + "\n</result>";
  }

  static std::string Interpretation(const std::string& grammar, const std::string& confidence,
                                    const std::string& instance, const std::string& input,
                                    const char* mode = "speech") {
    return "  <interpretation grammar=\"" + grammar + "\" confidence=\"" + confidence + "\">\n    <instance>" +
           instance + "</instance>\n    <input mode=\"" + mode + "\">" + input + "</input>\n  </interpretation>";
  }

  // Defaults give indent 2, confidence precision 2, decimal confidence and no suffixes, judging by
  // the expected output of WorkedExample.
  NlsmlSettings m_Settings;
  GrammarRef m_Transcribe;
  GrammarRef m_Strict;
  GrammarRef m_Digits;
  RecogResultList m_Results;
  mrcp_recog_completion_cause_e m_Cause = RECOGNIZER_COMPLETION_CAUSE_UNKNOWN;
  std::string m_ContentType;
  std::string m_Body;
};

TEST_F(NlsmlTest, WorkedExample) {
  // The confidence 0.912 is written as "0.91" at the default precision 2, and the transcript fills
  // both instance and input.
  ASSERT_TRUE(Compose({Result({{"call home", "", 0.912f}})}));
  EXPECT_EQ(RECOGNIZER_COMPLETION_CAUSE_SUCCESS, m_Cause);
  EXPECT_EQ("application/x-nlsml", m_ContentType);
  EXPECT_EQ(
      "<?xml version=\"1.0\"?>\n"
      "<result>\n"
      "  <interpretation grammar=\"builtin:speech/transcribe\" confidence=\"0.91\">\n"
      "    <instance>call home</instance>\n"
      "    <input mode=\"speech\">call home</input>\n"
      "  </interpretation>\n"
      "</result>",
      m_Body);
}

// With indent 0 nothing separates the declaration and elements: no newlines and no leading spaces.
TEST_F(NlsmlTest, IndentZeroWritesOneLine) {
  m_Settings.m_Indent = 0;
  ASSERT_TRUE(Compose({Result({{"call home", "", 0.912f}})}));
  EXPECT_EQ(
      "<?xml version=\"1.0\"?><result><interpretation grammar=\"builtin:speech/transcribe\" confidence=\"0.91\">"
      "<instance>call home</instance><input mode=\"speech\">call home</input></interpretation></result>",
      m_Body);
}

// Indent 4 makes interpretation lines start at 4 spaces and their children at 8; 0.5 is written
// without trailing zeros.
TEST_F(NlsmlTest, IndentFourAndASessionGrammar) {
  m_Settings.m_Indent = 4;
  GrammarRef session;
  session.m_Id = "menu";
  ASSERT_TRUE(Compose({Result({{"one", "", 0.5f}})}, 0.0f, &session));
  EXPECT_EQ(std::string(kDeclaration) +
                "\n<result>\n    <interpretation grammar=\"session:menu\" confidence=\"0.5\">\n"
                "        <instance>one</instance>\n        <input mode=\"speech\">one</input>\n"
                "    </interpretation>\n</result>",
            m_Body);
}

TEST_F(NlsmlTest, TranscriptsAreEscapedInInstanceAndInput) {
  // The embedded newline comes out as a space, and all five XML special characters are replaced,
  // including the apostrophe.
  ASSERT_TRUE(Compose({Result({{"a<b & \"c\" 'd'\ne>", "", 1.0f}})}));
  const std::string escaped = "a&lt;b &amp; &quot;c&quot; &apos;d&apos; e&gt;";
  EXPECT_EQ(Document(Interpretation("builtin:speech/transcribe", "1", escaped, escaped)), m_Body);
}

// QuoteXmlElementText returns true only when it had to change something; otherwise it leaves the
// output string alone.
TEST(RecogTextTest, XmlEscaping) {
  struct Case {
    std::string text;
    bool changed;
    std::string out;
  } cases[] = {
      {"plain text", false, ""},
      {"tab\tand\rcr", false, ""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", false, ""},
      {"a\nb", true, "a b"},
      {"x&y", true, "x&amp;y"},
      // Characters XML cannot carry at all would make the document unreadable.
      {std::string("nul\0bell\x07", 9), true, "nul bell "},
      {"\xEF\xBF\xBE", true, " "},
      {"bad \xC3 end", true, "bad \xEF\xBF\xBD end"},
      {"\xED\xA0\x80", true, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", true, "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  // "untouched" shows that an unchanged text is never copied into the output.
  for (const Case& c : cases) {
    std::string out = "untouched";
    EXPECT_EQ(c.changed, QuoteXmlElementText(c.text, out)) << c.text;
    EXPECT_EQ(c.changed ? c.out : "untouched", out) << c.text;
  }
}

TEST_F(NlsmlTest, ConfidenceFormats) {
  struct Case {
    float confidence;
    bool mrcpv1;
    int precision;
    const char* text;
  } cases[] = {
      {0.946f, false, 2, "0.95"},  {0.946f, true, 2, "94"},   {0.5f, false, 2, "0.5"}, {1.0f, false, 2, "1"},
      {1.0f, true, 2, "100"},      {0.12f, false, 2, "0.12"}, {0.0f, false, 2, "0"},   {0.0f, true, 2, "0"},
      {0.946f, false, 3, "0.946"}, {0.912f, false, 1, "0.9"}, {0.29f, true, 2, "29"},
  };
  for (const Case& c : cases) {
    NlsmlSettings settings;
    settings.m_Mrcpv1Confidence = c.mrcpv1;
    settings.m_ConfidencePrecision = c.precision;
    EXPECT_EQ(c.text, FormatConfidence(c.confidence, settings)) << c.confidence << " v1=" << c.mrcpv1;
  }
}

// At threshold 0.5 only "high" (0.8) is written. With m_AlternativesBelowThreshold both are
// written, in their given order, and the cause is still success.
TEST_F(NlsmlTest, AlternativesBelowTheThreshold) {
  const RecogResultList results = {Result({{"low", "", 0.3f}, {"high", "", 0.8f}})};
  ASSERT_TRUE(Compose(results, 0.5f));
  EXPECT_EQ(RECOGNIZER_COMPLETION_CAUSE_SUCCESS, m_Cause);
  EXPECT_EQ(Document(Interpretation("builtin:speech/transcribe", "0.8", "high", "high")), m_Body);

  m_Settings.m_AlternativesBelowThreshold = true;
  ASSERT_TRUE(Compose(results, 0.5f));
  EXPECT_EQ(Document(Interpretation("builtin:speech/transcribe", "0.3", "low", "low") + "\n" +
                     Interpretation("builtin:speech/transcribe", "0.8", "high", "high")),
            m_Body);
}

// When nothing reaches the threshold, content type and body are cleared as well, not merely left
// unchanged.
TEST_F(NlsmlTest, EverythingBelowTheThresholdIsANoMatchWithoutBody) {
  ASSERT_TRUE(Compose({Result({{"low", "", 0.3f}})}, 0.5f));
  EXPECT_EQ(RECOGNIZER_COMPLETION_CAUSE_NO_MATCH, m_Cause);
  EXPECT_EQ("", m_ContentType);
  EXPECT_EQ("", m_Body);

  // Written below the threshold, it is still no success.
  m_Settings.m_AlternativesBelowThreshold = true;
  ASSERT_TRUE(Compose({Result({{"low", "", 0.3f}})}, 0.5f));
  EXPECT_EQ(RECOGNIZER_COMPLETION_CAUSE_NO_MATCH, m_Cause);
  EXPECT_EQ(Document(Interpretation("builtin:speech/transcribe", "0.3", "low", "low")), m_Body);
}

TEST_F(NlsmlTest, EmptyTranscriptIsNoSuccess) {
  // An empty transcript still gets an interpretation, but recognising nothing counts as no match.
  ASSERT_TRUE(Compose({Result({{"", "", 0.9f}})}));
  EXPECT_EQ(RECOGNIZER_COMPLETION_CAUSE_NO_MATCH, m_Cause);
  EXPECT_EQ(Document(Interpretation("builtin:speech/transcribe", "0.9", "", "")), m_Body);
}

TEST_F(NlsmlTest, SortedAlternativesInPlace) {
  // Sorting is by descending confidence: 0.4, 0.9, 0.7 are written as 0.9, 0.7, 0.4.
  m_Settings.m_SortAlternatives = true;
  ASSERT_TRUE(Compose({Result({{"b", "", 0.4f}, {"a", "", 0.9f}, {"c", "", 0.7f}})}));
  EXPECT_EQ(Document(Interpretation("builtin:speech/transcribe", "0.9", "a", "a") + "\n" +
                     Interpretation("builtin:speech/transcribe", "0.7", "c", "c") + "\n" +
                     Interpretation("builtin:speech/transcribe", "0.4", "b", "b")),
            m_Body);
  // The sort works on the caller's list, so the copy taken after the call already starts with "a".
  ASSERT_EQ(1u, m_Results.size());
  EXPECT_EQ("a", m_Results.front().m_Alternatives[0].m_Transcript);
}

TEST_F(NlsmlTest, ContinuousResultsAreJoinedIntoOneInterpretation) {
  // Each result contributes only its first alternative ("hello", not "yellow" at 0.95). Empty
  // results and empty transcripts (0.1) are skipped. Pieces are joined with single spaces even
  // when a piece starts with one. The confidence is the lowest piece used: min(0.9, 0.7, 0.8) is
  // 0.7.
  ASSERT_TRUE(Compose({Result({{"hello", "", 0.9f}, {"yellow", "", 0.95f}}), Result({}), Result({{"", "", 0.1f}}),
                       Result({{" world", "", 0.7f}}), Result({{"again", "", 0.8f}})}));
  EXPECT_EQ(RECOGNIZER_COMPLETION_CAUSE_SUCCESS, m_Cause);
  EXPECT_EQ(Document(Interpretation("builtin:speech/transcribe", "0.7", "hello world again", "hello world again")),
            m_Body);

  // The joined confidence is min(0.9, 0.4) = 0.4, below the 0.5 threshold, so the whole joined
  // result is dropped and the body is cleared.
  ASSERT_TRUE(Compose({Result({{"hello", "", 0.9f}}), Result({{"world", "", 0.4f}})}, 0.5f));
  EXPECT_EQ(RECOGNIZER_COMPLETION_CAUSE_NO_MATCH, m_Cause);
  EXPECT_EQ("", m_Body);
}

TEST_F(NlsmlTest, PhrasesGiveTheInstanceAndStrictScopeRefusesOthers) {
  // "Yes" matches the phrase "yes" regardless of case, and the phrase's value "true" becomes the
  // instance while input keeps what was heard.
  ASSERT_TRUE(Compose({Result({{"Yes", "", 0.9f}})}, 0.0f, &m_Strict));
  EXPECT_EQ(RECOGNIZER_COMPLETION_CAUSE_SUCCESS, m_Cause);
  EXPECT_EQ(Document(Interpretation("session:yesno", "0.9", "true", "Yes")), m_Body);

  // A phrase without a value gives the phrase's own text, "No", as instance instead of the
  // transcript "no".
  ASSERT_TRUE(Compose({Result({{"no", "", 0.9f}})}, 0.0f, &m_Strict));
  EXPECT_EQ(Document(Interpretation("session:yesno", "0.9", "No", "no")), m_Body);

  // In strict scope an unlisted transcript gets an empty instance and no match, yet the
  // interpretation is still written.
  ASSERT_TRUE(Compose({Result({{"maybe", "", 0.9f}})}, 0.0f, &m_Strict));
  EXPECT_EQ(RECOGNIZER_COMPLETION_CAUSE_NO_MATCH, m_Cause);
  EXPECT_EQ(Document(Interpretation("session:yesno", "0.9", "", "maybe")), m_Body);

  // In hint scope the phrase list is a hint only, so an unlisted transcript becomes the instance
  // and counts as success.
  m_Strict.m_pSpeechContext->m_Scope = SpeechContext::ScopeHint;
  ASSERT_TRUE(Compose({Result({{"maybe", "", 0.9f}})}, 0.0f, &m_Strict));
  EXPECT_EQ(RECOGNIZER_COMPLETION_CAUSE_SUCCESS, m_Cause);
  EXPECT_EQ(Document(Interpretation("session:yesno", "0.9", "maybe", "maybe")), m_Body);
}

// A matching alternative makes the recognition a success even when a weaker, non-matching
// alternative is written after it.
TEST_F(NlsmlTest, StrictScopeSuccessDoesNotDependOnTheOrderOfAlternatives) {
  ASSERT_TRUE(Compose({Result({{"yes", "", 0.9f}, {"yeah", "", 0.4f}})}, 0.0f, &m_Strict));
  EXPECT_EQ(RECOGNIZER_COMPLETION_CAUSE_SUCCESS, m_Cause);
  ASSERT_TRUE(Compose({Result({{"yeah", "", 0.9f}, {"yes", "", 0.4f}})}, 0.0f, &m_Strict));
  EXPECT_EQ(RECOGNIZER_COMPLETION_CAUSE_SUCCESS, m_Cause);
  // With threshold 0.5 the matching "yes" at 0.4 no longer counts, and the non-matching "yeah"
  // alone cannot make a success.
  ASSERT_TRUE(Compose({Result({{"yeah", "", 0.9f}, {"yes", "", 0.4f}})}, 0.5f, &m_Strict));
  EXPECT_EQ(RECOGNIZER_COMPLETION_CAUSE_NO_MATCH, m_Cause);
}

TEST_F(NlsmlTest, NoGrammarFailsOnlyWhenAnInterpretationIsDue) {
  RecogResultList results = {Result({{"x", "", 0.9f}})};
  mrcp_recog_completion_cause_e cause = RECOGNIZER_COMPLETION_CAUSE_UNKNOWN;
  std::string contentType, body;
  // A grammar reference is needed to name the interpretation, so with a null grammar and something
  // to write the call fails and leaves the cause untouched.
  EXPECT_FALSE(ComposeSpeechResult(results, 0.0f, m_Settings, nullptr, cause, contentType, body));
  EXPECT_EQ(RECOGNIZER_COMPLETION_CAUSE_UNKNOWN, cause);
  // At threshold 0.95 nothing is due, so the missing grammar does not matter and the result is a
  // plain no match.
  EXPECT_TRUE(ComposeSpeechResult(results, 0.95f, m_Settings, nullptr, cause, contentType, body));
  EXPECT_EQ(RECOGNIZER_COMPLETION_CAUSE_NO_MATCH, cause);
}

TEST_F(NlsmlTest, ServiceInstanceAndSuffixes) {
  m_Settings.m_InstanceSuffix = "|req1";
  m_Settings.m_InputSuffix = "|req1";
  m_Settings.m_ConfidencePrecision = 3;
  // The second field of an alternative ("21") replaces the transcript as instance. Both suffixes
  // are appended to every interpretation, and precision 3 writes 0.9123 as "0.912".
  ASSERT_TRUE(Compose({Result({{"twenty one", "21", 0.9123f}, {"twenty", "", 0.5f}})}));
  EXPECT_EQ(Document(Interpretation("builtin:speech/transcribe", "0.912", "21|req1", "twenty one|req1") + "\n" +
                     Interpretation("builtin:speech/transcribe", "0.5", "twenty|req1", "twenty|req1")),
            m_Body);

  // Joining also applies to instances: "1" and "2" give "1 2", the suffix is appended once at the
  // end, and the confidence is min(0.9, 0.8).
  ASSERT_TRUE(Compose({Result({{"one", "1", 0.9f}}), Result({{"two", "2", 0.8f}})}));
  EXPECT_EQ(Document(Interpretation("builtin:speech/transcribe", "0.8", "1 2|req1", "one two|req1")), m_Body);
}

TEST_F(NlsmlTest, SemanticsXml) {
  m_Settings.m_TagFormat = TagFormatSemanticsXml;
  RecogResult result = Result({{"yes", "", 0.9f}});
  result.m_pServiceResult = std::make_shared<FakeServiceResult>();
  ASSERT_TRUE(Compose({result}, 0.0f, &m_Strict));
  // The instance holds a tag with the phrase value, then the service result wrapped in
  // StreamingRecognitionResult. The fake indents 8 spaces, which shows it is called with level 4
  // and indent 2.
  EXPECT_EQ(Document("  <interpretation grammar=\"session:yesno\" confidence=\"0.9\">\n"
                     "    <instance>\n"
                     "      <tag>true</tag>\n"
                     "      <StreamingRecognitionResult>\n"
                     "        <is_final>true</is_final>\n"
                     "      </StreamingRecognitionResult>\n"
                     "    </instance>\n"
                     "    <input mode=\"speech\">yes</input>\n"
                     "  </interpretation>"),
            m_Body);

  // No instance text: no tag element.
  ASSERT_TRUE(Compose({Result({{"maybe", "", 0.9f}})}, 0.0f, &m_Strict));
  // Without a service result the wrapper element is still written, just empty.
  EXPECT_EQ(Document("  <interpretation grammar=\"session:yesno\" confidence=\"0.9\">\n"
                     "    <instance>\n"
                     "      <StreamingRecognitionResult>\n"
                     "      </StreamingRecognitionResult>\n"
                     "    </instance>\n"
                     "    <input mode=\"speech\">maybe</input>\n"
                     "  </interpretation>"),
            m_Body);
}

TEST_F(NlsmlTest, SemanticsJson) {
  m_Settings.m_TagFormat = TagFormatSemanticsJson;
  m_Settings.m_Indent = 0;
  RecogResult result = Result({{"hi", "", 0.9f}});
  result.m_pServiceResult = std::make_shared<FakeServiceResult>();
  ASSERT_TRUE(Compose({result}));
  // The JSON text is escaped as element content, so its quotes and '<' become entities inside
  // StreamingRecognitionResult.
  EXPECT_EQ(std::string(kDeclaration) +
                "<result><interpretation grammar=\"builtin:speech/transcribe\" confidence=\"0.9\"><instance>"
                "<tag>hi</tag><StreamingRecognitionResult>{&quot;isFinal&quot;:true,&quot;alternatives&quot;:"
                "[{&quot;transcript&quot;:&quot;a&lt;b&quot;}]}</StreamingRecognitionResult></instance>"
                "<input mode=\"speech\">hi</input></interpretation></result>",
            m_Body);
}

// DTMF input has one space between digits ("1 2 3") while the instance keeps them together.
// Confidence is always full, "1" or "100" in MRCPv1 form. A phrase list maps "12" to "twelve";
// strict scope refuses "99", while hint scope accepts it.
TEST_F(NlsmlTest, DtmfResults) {
  struct Case {
    const char* digits;
    bool mrcpv1;
    bool context;
    SpeechContext::Scope scope;
    mrcp_recog_completion_cause_e cause;
    const char* confidence;
    const char* instance;
    const char* input;
  } cases[] = {
      {"123", false, false, SpeechContext::ScopeStrict, RECOGNIZER_COMPLETION_CAUSE_SUCCESS, "1", "123", "1 2 3"},
      {"1#", true, false, SpeechContext::ScopeStrict, RECOGNIZER_COMPLETION_CAUSE_SUCCESS, "100", "1#", "1 #"},
      {"12", false, true, SpeechContext::ScopeStrict, RECOGNIZER_COMPLETION_CAUSE_SUCCESS, "1", "twelve", "12"},
      {"99", false, true, SpeechContext::ScopeStrict, RECOGNIZER_COMPLETION_CAUSE_NO_MATCH, "1", "", "99"},
      {"99", false, true, SpeechContext::ScopeHint, RECOGNIZER_COMPLETION_CAUSE_SUCCESS, "1", "99", "99"},
  };
  for (const Case& c : cases) {
    GrammarRef grammar;
    grammar.m_RefType = GrammarRef::RefBuiltin;
    grammar.m_Category = GrammarRef::CategoryDtmf;
    grammar.m_Prefix = "dtmf/";
    grammar.m_Name = "digits";
    if (c.context) grammar.CreateSpeechContext("digits", "", c.scope, false)->AddPhrase("12", "twelve", -1.0f);
    NlsmlSettings settings;
    settings.m_Mrcpv1Confidence = c.mrcpv1;
    // The cause starts as success because ComposeDtmfResult keeps an incoming cause rather than
    // setting success itself, as the next test shows.
    mrcp_recog_completion_cause_e cause = RECOGNIZER_COMPLETION_CAUSE_SUCCESS;
    std::string contentType, body;
    ASSERT_TRUE(ComposeDtmfResult(c.digits, settings, &grammar, cause, contentType, body));
    EXPECT_EQ(c.cause, cause) << c.digits;
    EXPECT_EQ("application/x-nlsml", contentType);
    EXPECT_EQ(Document(Interpretation("builtin:dtmf/digits", c.confidence, c.instance, c.input, "dtmf")), body);
  }
}

TEST_F(NlsmlTest, DtmfResultKeepsTheDetectorsCauseAndNeedsAGrammar) {
  // A success cause from the detector, such as max time, is passed through unchanged.
  mrcp_recog_completion_cause_e cause = RECOGNIZER_COMPLETION_CAUSE_SUCCESS_MAXTIME;
  std::string contentType, body;
  ASSERT_TRUE(ComposeDtmfResult("5", m_Settings, &m_Digits, cause, contentType, body));
  EXPECT_EQ(RECOGNIZER_COMPLETION_CAUSE_SUCCESS_MAXTIME, cause);
  m_Settings.m_Indent = 0;
  ASSERT_TRUE(ComposeDtmfResult("5", m_Settings, &m_Digits, cause, contentType, body));
  EXPECT_EQ(std::string(kDeclaration) +
                "<result><interpretation grammar=\"builtin:dtmf/digits\" confidence=\"1\"><instance>5</instance>"
                "<input mode=\"dtmf\">5</input></interpretation></result>",
            body);
  // Unlike speech results, a DTMF result always has an interpretation to write, so a null grammar
  // always fails.
  EXPECT_FALSE(ComposeDtmfResult("5", m_Settings, nullptr, cause, contentType, body));
}

// Content-Id values come from the client; the grammar reference must not break the attribute.
TEST_F(NlsmlTest, GrammarReferenceIsEscaped) {
  GrammarRef session;
  session.m_Id = "a\"b<c";
  // The quote and '<' in the id are replaced in the grammar attribute so the body stays
  // well-formed.
  ASSERT_TRUE(Compose({Result({{"x", "", 0.9f}})}, 0.0f, &session));
  EXPECT_EQ(Document(Interpretation("session:a&quot;b&lt;c", "0.9", "x", "x")), m_Body);
}

// The alternative a webhook is asked about: a single result's first, or the continuous pieces
// joined as in the result itself.
TEST(WebhookAlternativeTest, FirstOrCombined) {
  struct Case {
    RecogResultList m_Results;
    std::string m_Transcript;
    float m_Confidence;
  };
  // An empty list and a single empty result give an empty transcript with confidence 0. A single
  // result gives its first alternative, "call home" at 0.8, even though "call Rome" scores higher.
  // Several results are joined as in ComposeSpeechResult, with the lowest confidence. When every
  // piece is empty, the confidence stays at the starting 1.0.
  const Case cases[] = {
      {{}, "", 0.0f},
      {{Result({})}, "", 0.0f},
      {{Result({{"call home", "", 0.8f}, {"call Rome", "", 0.9f}})}, "call home", 0.8f},
      {{Result({{"hello", "", 0.9f}}), Result({}), Result({{" world", "", 0.7f}}), Result({{"again", "", 0.8f}})},
       "hello world again",
       0.7f},
      {{Result({}), Result({{"", "", 0.2f}})}, "", 1.0f},
  };
  for (const Case& c : cases) {
    const RecogAlternative alternative = GetRecogAlternative(c.m_Results);
    EXPECT_EQ(c.m_Transcript, alternative.m_Transcript);
    EXPECT_EQ(c.m_Confidence, alternative.m_Confidence) << c.m_Transcript;
  }
}

// The webhook's answer, escaped, is the instance; the gRPC form puts the interpretation on the
// line of "<result>" and keeps the answer only with the default tag format.
TEST_F(NlsmlTest, WebhookResults) {
  // This float is 0.87f written out in full; it must still come out as "0.87".
  const RecogAlternative alternative{"call <home>", "", 0.8700000047683716f};
  const std::string answer = "<intent name=\"call\"/> & more\nlines";
  const std::string instance = "&lt;intent name=&quot;call&quot;/&gt; &amp; more lines";
  // Mirrors the fixture's Compose helper for ComposeWebhookResult, whose return value is not
  // checked here.
  auto compose = [&](WebhookResultForm form, const GrammarRef* grammar) {
    m_Cause = RECOGNIZER_COMPLETION_CAUSE_UNKNOWN;
    m_ContentType = m_Body = "unchanged";
    ComposeWebhookResult(alternative, answer, m_Settings, grammar, form, m_Cause, m_ContentType, m_Body);
    if (!m_Body.empty()) {
      EXPECT_TRUE(RecogTest::IsWellFormedXml(m_Body, m_pPool)) << m_Body;
    }
  };

  // In the nested form the escaped answer is the instance, with its newline turned into a space;
  // the heard transcript remains the input.
  compose(WebhookResultForm::Nested, &m_Transcribe);
  EXPECT_EQ(RECOGNIZER_COMPLETION_CAUSE_SUCCESS, m_Cause);
  EXPECT_EQ("application/x-nlsml", m_ContentType);
  EXPECT_EQ(Document(Interpretation("builtin:speech/transcribe", "0.87", instance, "call &lt;home&gt;")), m_Body);

  // The gRPC form starts the interpretation on the "<result>" line, indents its children by two
  // spaces and puts its closing tag at column zero.
  compose(WebhookResultForm::Grpc, &m_Transcribe);
  EXPECT_EQ(RECOGNIZER_COMPLETION_CAUSE_SUCCESS, m_Cause);
  EXPECT_EQ(std::string(kDeclaration) +
                "\n<result><interpretation grammar=\"builtin:speech/transcribe\" confidence=\"0.87\">\n"
                "  <instance>" +
                instance +
                "</instance>\n  <input mode=\"speech\">call &lt;home&gt;</input>\n</interpretation>\n</result>",
            m_Body);

  // Other tag formats: the gRPC form drops the answer, the nested one keeps it. MRCPv1 percent;
  // more digits than two are never written.
  m_Settings.m_TagFormat = TagFormatSemanticsXml;
  // Precision 5 is set to show that confidence stays at two digits for webhook results.
  m_Settings.m_ConfidencePrecision = 5;
  compose(WebhookResultForm::Grpc, &m_Transcribe);
  EXPECT_NE(std::string::npos, m_Body.find("confidence=\"0.87\">\n  <instance></instance>")) << m_Body;
  compose(WebhookResultForm::Nested, &m_Transcribe);
  EXPECT_NE(std::string::npos, m_Body.find("<instance>" + instance + "</instance>")) << m_Body;
  m_Settings.m_Mrcpv1Confidence = true;
  compose(WebhookResultForm::Grpc, &m_Transcribe);
  EXPECT_NE(std::string::npos, m_Body.find("confidence=\"87\"")) << m_Body;

  // Without a grammar there is nothing to name the interpretation after, so the call reports no
  // match and clears content type and body.
  compose(WebhookResultForm::Grpc, nullptr);
  EXPECT_EQ(RECOGNIZER_COMPLETION_CAUSE_NO_MATCH, m_Cause);
  EXPECT_EQ("", m_ContentType);
  EXPECT_EQ("", m_Body);
}

}  // namespace
