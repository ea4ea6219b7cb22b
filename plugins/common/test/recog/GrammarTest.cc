/*
 * Tests of the recognizers' grammar handling: parsing of builtin grammar paths with parameters,
 * unquoting of grammar URIs, DTMF parameters, and a GrammarTable driven by DEFINE-GRAMMAR and
 * RECOGNIZE requests. Each table test makes a fresh table for channel "ch1" of "zorv" over one
 * configured strict speech context "yesno", with the fixture as handler receiving DTMF length
 * settings. Cases check the response status, a logged line and which grammar ends up stored or
 * active. With skip on, unsupported content is answered 200 and skipped; with it off, 409.
 */
#include "RecogTestSupport.h"
#include "recog/OxaGrammar.h"

using namespace OXA_NS;
using RecogTest::LogCapture;

namespace {

// The category word and prefix are matched without regard to case ("GRAMMAR/" gives "grammar/")
// and spaces after the slash are skipped. In "a; b=2;;a=3;=x", "a" gets an empty value, " b=2" is
// trimmed, the empty piece and the empty key are dropped, and the later a=3 does not replace the
// first. An empty name, a name with a space before '?', an unknown category and a text without a
// slash fail.
TEST(BuiltinGrammarTest, ReadBuiltinGrammar) {
  typedef GrammarRef::ParamMap P;
  struct Case {
    const char* text;
    char separator;
    bool ok;
    GrammarRef::Category category;
    const char* prefix;
    const char* name;
    P parameters;
  } cases[] = {
      {"speech/transcribe", ';', true, GrammarRef::CategorySpeech, "speech/", "transcribe", {}},
      {"GRAMMAR/  yesno", ';', true, GrammarRef::CategorySpeech, "grammar/", "yesno", {}},
      {"dtmf/digits?length=4", ';', true, GrammarRef::CategoryDtmf, "dtmf/", "digits", {{"length", "4"}}},
      {"Dtmf/digits?minlength=1;maxlength=8",
       ';',
       true,
       GrammarRef::CategoryDtmf,
       "dtmf/",
       "digits",
       {{"minlength", "1"}, {"maxlength", "8"}}},
      {"speech/t?a; b=2;;a=3;=x", ';', true, GrammarRef::CategorySpeech, "speech/", "t", {{"a", ""}, {"b", "2"}}},
      {"speech/t?a=1,b=2", ',', true, GrammarRef::CategorySpeech, "speech/", "t", {{"a", "1"}, {"b", "2"}}},
      {"speech/t?", ';', true, GrammarRef::CategorySpeech, "speech/", "t", {}},
      {"dtmf/", ';', false, GrammarRef::CategoryDtmf, "", "", {}},
      {"speech/ ?a=1", ';', false, GrammarRef::CategorySpeech, "", "", {}},
      {"video/clip", ';', false, GrammarRef::CategorySpeech, "", "", {}},
      {"speech", ';', false, GrammarRef::CategorySpeech, "", "", {}},
  };
  // The outputs are compared only when reading succeeds; a failed case leaves them unchecked.
  for (const Case& c : cases) {
    GrammarRef::Category category = GrammarRef::CategorySpeech;
    std::string prefix, name;
    P parameters;
    ASSERT_EQ(c.ok, GrammarRef::ReadBuiltinGrammar(c.text, category, prefix, name, parameters, c.separator)) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(c.category, category) << c.text;
    EXPECT_EQ(c.prefix, prefix) << c.text;
    EXPECT_EQ(c.name, name) << c.text;
    EXPECT_EQ(c.parameters, parameters) << c.text;
  }
}

// Angle brackets are stripped even when doubled, text after the closing bracket such as
// ";weight=0.8" is dropped, an unbracketed URI passes unchanged, and "<>" gives an empty string.
TEST(BuiltinGrammarTest, UnquoteGrammarUri) {
  EXPECT_EQ("session:g1", GrammarRef::UnquoteGrammarUri("<session:g1>;weight=0.8"));
  EXPECT_EQ("builtin:speech/transcribe", GrammarRef::UnquoteGrammarUri("<<builtin:speech/transcribe>>"));
  EXPECT_EQ("builtin:dtmf/digits", GrammarRef::UnquoteGrammarUri("builtin:dtmf/digits"));
  EXPECT_EQ("", GrammarRef::UnquoteGrammarUri("<>"));
}

// Keys are matched by their beginning and without regard to case: "lengthX" sets the length to 4
// and "MinLength" the minimum to 2. "-1" for the maximum ends as 0, and "digits" sets nothing, yet
// SetParams still succeeds.
TEST(BuiltinGrammarTest, DtmfContextKeysMatchByTheirBeginning) {
  DtmfContext context;
  EXPECT_TRUE(context.SetParams({{"lengthX", "4"}, {"MinLength", "2"}, {"maxlength", "-1"}, {"digits", "9"}}));
  EXPECT_EQ(4u, context.m_Length);
  EXPECT_EQ(2u, context.m_MinLength);
  EXPECT_EQ(0u, context.m_MaxLength);
}

// The fixture is also the table's handler, so DTMF length settings land in m_Lengths.
class GrammarTest : public RecogTest::PoolTest, public GrammarTable::Handler {
 protected:
  // The "yesno" context belongs to m_Contexts; TearDown resets the table before
  // DestroySpeechContexts, because the table points into the map.
  void SetUp() override {
    PoolTest::SetUp();
    SpeechContext* context = new SpeechContext();
    context->m_Id = "yesno";
    context->m_Configured = true;
    context->m_Scope = SpeechContext::ScopeStrict;
    context->AddPhrase("yes", "true", -1.0f);
    m_Contexts[context->m_Id] = context;
  }
  void TearDown() override {
    m_pTable.reset();
    DestroySpeechContexts(m_Contexts);
    PoolTest::TearDown();
  }

  void OnDtmfLength(const DtmfContext& context) override {
    m_Lengths.push_back({context.m_Length, context.m_MinLength, context.m_MaxLength});
  }

  // Each call replaces the previous table; by default unsupported grammars are skipped and SRGS is
  // accepted.
  GrammarTable& Table(bool skipUnsupported = true, bool acceptSrgs = true) {
    GrammarTable::Settings settings;
    settings.m_SkipUnsupportedGrammars = skipUnsupported;
    settings.m_AcceptSrgs = acceptSrgs;
    m_pTable.reset(new GrammarTable("ch1", "zorv", settings, &m_Contexts, this));
    return *m_pTable;
  }

  // DEFINE-GRAMMAR; the response status.
  int Define(const char* contentType, const char* contentId, const std::string& body) {
    mrcp_message_t* request = CreateRequest(RECOGNIZER_DEFINE_GRAMMAR, contentType, contentId, body);
    mrcp_message_t* response = mrcp_response_create(request, m_pPool);
    EXPECT_FALSE(m_pTable->DefineGrammar(request, response));
    return response->start_line.status_code;
  }

  // Active grammars are cleared first, so each call starts with none active; the result is
  // SetActiveGrammar's status.
  int Activate(const char* contentType, const char* contentId, const std::string& body) {
    m_pTable->ClearActiveGrammars();
    return m_pTable->SetActiveGrammar(CreateRequest(RECOGNIZER_RECOGNIZE, contentType, contentId, body));
  }

  // "none" for a null grammar, as the case tables write it.
  std::string Reference(const GrammarRef* grammar) { return grammar ? grammar->GetReference() : "none"; }

  SpeechContextMap m_Contexts;
  std::unique_ptr<GrammarTable> m_pTable;
  std::vector<std::vector<uint64_t>> m_Lengths;
};

// Every case starts from a fresh table. Of the two URI lines only the last is kept, and the
// earlier grammar is logged as removed. A missing Content-Id or Content-Type is 406, as is an
// empty body naming an unknown id. A skipped unsupported URI still lets the DTMF line define g1.
// An empty speech-context, a wrong root, unterminated XML, SRGS with no phrases, a rule cycle and
// an unknown mode are all 409. A rule reference pulls in the referenced rule's phrase.
TEST_F(GrammarTest, DefineGrammarStatusesAndMessages) {
  const std::string srgs = "<grammar root='r'><rule id='r'><one-of><item>a</item></one-of></rule></grammar>";
  struct Case {
    bool skip;
    const char* contentType;
    const char* contentId;
    std::string body;
    int status;
    const char* log;
    const char* defined;  // reference of the grammar stored under g1, or null for none
  } cases[] = {
      {true, "text/uri-list", "g1", "builtin:speech/transcribe\r\n  builtin:speech/yesno\n", 200,
       "Remove Existing Speech Grammar [g1] <ch1@zorv>", "session:g1"},
      {true, "text/uri-list", nullptr, "builtin:speech/transcribe", 406, "Missing Content-Id <ch1@zorv>", nullptr},
      {true, "text/plain", "g1", "x", 200, "Unsupported Content Type [text/plain] <ch1@zorv>", nullptr},
      {false, "text/plain", "g1", "x", 409, "Unsupported Content Type [text/plain] <ch1@zorv>", nullptr},
      {true, nullptr, "g1", "builtin:speech/transcribe", 406, "Missing Content-Type <ch1@zorv>", nullptr},
      {true, nullptr, "g9", "", 406, "Non-Existent Content-Id [g9] <ch1@zorv>", nullptr},
      {true, "text/uri-list", "g1", "http://host/g.grxml\nbuiltin:dtmf/d", 200,
       "Unsupported Grammar Format [http://host/g.grxml] <ch1@zorv>", "session:g1"},
      {false, "text/uri-list", "g1", "http://host/g.grxml\nbuiltin:dtmf/d", 409,
       "Unsupported Grammar Format [http://host/g.grxml] <ch1@zorv>", nullptr},
      {true, "text/uri-list", "g1", "builtin:voice/x", 406, "Unknown Builtin Grammar Type [builtin:voice/x] <ch1@zorv>",
       nullptr},
      {true, "text/uri-list", "g1", "builtin:speech/nothing", 200,
       "No Such Builtin Speech Grammar [nothing] <ch1@zorv>", nullptr},
      {false, "text/uri-list", "g1", "builtin:speech/nothing", 409,
       "No Such Builtin Speech Grammar [nothing] <ch1@zorv>", nullptr},
      {true, "text/grammar-ref-list", "g1", "<builtin:dtmf/digits?length=4>;weight=0.5", 200,
       "Add DTMF Grammar [g1] <ch1@zorv>", "session:g1"},
      {true, "application/xml", "g1", "<speech-context id='other'/>", 409, "Parse Speech Context [g1] <ch1@zorv>",
       nullptr},
      {true, "application/xml", "g1", "<context><phrase>a</phrase></context>", 409,
       "Unexpected XML root element <context> <ch1@zorv>", nullptr},
      {true, "application/xml", "g1", "<speech-context><phrase>a</phrase>", 409, "Failed to Terminate XML parsing",
       nullptr},
      {true, "application/xml", "g1", "", 409, "XML Content Emtpy", nullptr},
      {true, "application/srgs+xml", "g1", srgs, 200, "Add Speech Grammar [g1] <ch1@zorv>", "session:g1"},
      // A media type is compared without its parameters, and without regard to case.
      {true, "application/srgs+xml; charset=UTF-8", "g1", srgs, 200, "Add Speech Grammar [g1] <ch1@zorv>",
       "session:g1"},
      {true, "Text/URI-List ;charset=utf-8", "g1", "builtin:speech/transcribe", 200,
       "Add Speech Grammar [g1] <ch1@zorv>", "session:g1"},
      {true, "text/plain; charset=UTF-8", "g1", "x", 200,
       "Unsupported Content Type [text/plain; charset=UTF-8] <ch1@zorv>", nullptr},
      {true, "application/srgs+xml", "g1",
       "<grammar root='r'><rule id='r'><ruleref uri='#s'/></rule><rule id='s'><one-of><item>a</item></one-of></rule>"
       "</grammar>",
       200, "Add Phrase [a] to Speech Context [g1]", "session:g1"},
      {true, "application/srgs+xml", "g1", "<grammar root='r'><rule id='r'><ruleref special='NULL'/></rule></grammar>",
       409, "SRGS Grammar Without Phrases [g1]", nullptr},
      {true, "application/srgs+xml", "g1", "<grammar root='r'><rule id='r'><ruleref uri='#r'/></rule></grammar>", 409,
       "SRGS Rule Reference Cycle [r]", nullptr},
      {true, "application/grammar+xml", "g1", "<Grammar/>", 409, "Unexpected XML root element <Grammar>", nullptr},
      {true, "application/srgs+xml", "g1", "<grammar mode='voice'><meta name='scope' content='builtin'/></grammar>",
       409, "No Such Builtin Speech Grammar [] ", nullptr},
      {true, "application/srgs+xml", "g1", "<grammar mode='video'/>", 409, "Unexpected SRGS Grammar Mode [video]",
       nullptr},
  };
  for (const Case& c : cases) {
    Table(c.skip);
    // Cleared after the table is made, so only lines of this Define are looked for.
    LogCapture::Clear();
    EXPECT_EQ(c.status, Define(c.contentType, c.contentId, c.body)) << c.body;
    EXPECT_TRUE(LogCapture::Contains(c.log)) << c.log;
    // Looked up whatever the status, so a refused case must leave g1 undefined.
    GrammarRef* grammar = m_pTable->FindGrammar("g1");
    EXPECT_EQ(c.defined ? c.defined : "none", Reference(grammar)) << c.body;
  }
}

// The earlier line is defined and then replaced; the table ends with one grammar, pointing at the
// configured "yesno" context.
TEST_F(GrammarTest, UriListDefinesOnlyTheLastLine) {
  Table();
  ASSERT_EQ(200, Define("text/uri-list", "g1", "builtin:speech/transcribe\nbuiltin:speech/yesno"));
  GrammarRef* grammar = m_pTable->FindGrammar("g1");
  ASSERT_TRUE(grammar);
  EXPECT_EQ("yesno", grammar->m_Name);
  EXPECT_EQ(m_Contexts["yesno"], grammar->m_pSpeechContext);
  EXPECT_EQ(GrammarRef::RefSession, grammar->m_RefType);
  EXPECT_EQ(1u, m_pTable->GetGrammars().size());
}

// The stored id drops the angle brackets, and a session reference uses it without them.
TEST_F(GrammarTest, ContentIdInAngleBracketsIsReferredToWithoutThem) {
  Table();
  ASSERT_EQ(200, Define("text/uri-list", "<request1@form-level.store>", "builtin:speech/yesno"));
  EXPECT_TRUE(m_pTable->FindGrammar("request1@form-level.store"));
  EXPECT_EQ(200, Activate("text/uri-list", nullptr, "session:request1@form-level.store"));
  EXPECT_EQ("session:request1@form-level.store", Reference(m_pTable->GetActiveSpeechGrammar()));
}

// An empty body with no Content-Type removes the existing g1 and still answers 200.
TEST_F(GrammarTest, EmptyDefineRemovesTheGrammar) {
  Table();
  ASSERT_EQ(200, Define("text/uri-list", "g1", "builtin:speech/transcribe"));
  EXPECT_EQ(200, Define(nullptr, "g1", ""));
  EXPECT_TRUE(LogCapture::Contains("Remove Existing Speech Context [g1] <ch1@zorv>"));
  EXPECT_FALSE(m_pTable->FindGrammar("g1"));
}

// The document's own id is ignored: the grammar and its context are both named by the Content-Id.
TEST_F(GrammarTest, SpeechContextDocumentIsStoredUnderTheContentId) {
  Table();
  ASSERT_EQ(200, Define("application/xml", "menu",
                        "<speech-context id='other' scope='strict'><phrase tag='1'>one</phrase></speech-context>"));
  GrammarRef* grammar = m_pTable->FindGrammar("menu");
  ASSERT_TRUE(grammar);
  EXPECT_FALSE(m_pTable->FindGrammar("other"));
  EXPECT_EQ("session:menu", grammar->GetReference());
  ASSERT_TRUE(grammar->m_pSpeechContext);
  EXPECT_EQ("menu", grammar->m_pSpeechContext->m_Id);
  EXPECT_EQ(SpeechContext::ScopeStrict, grammar->m_pSpeechContext->m_Scope);
  EXPECT_TRUE(LogCapture::Contains("Add Speech Context [menu] <ch1@zorv>"));
}

// With builtin scope the root attribute names a configured context; after the table is gone that
// context keeps its phrase, so the table did not destroy it.
TEST_F(GrammarTest, SrgsScopeBuiltinUsesTheConfiguredContext) {
  Table();
  ASSERT_EQ(200, Define("application/srgs+xml", "g1",
                        "<grammar root='yesno'><meta name='scope' content='builtin'/></grammar>"));
  GrammarRef* grammar = m_pTable->FindGrammar("g1");
  ASSERT_TRUE(grammar);
  EXPECT_EQ(m_Contexts["yesno"], grammar->m_pSpeechContext);
  m_pTable.reset();  // a configured context outlives the grammar that used it
  EXPECT_EQ(1u, m_Contexts["yesno"]->m_Phrases.size());
}

// With SRGS not accepted its content type counts as unsupported; skip is on, so the answer is 200
// and nothing is stored.
TEST_F(GrammarTest, SrgsIsRefusedWhenNotAccepted) {
  Table(true, false);
  EXPECT_EQ(200, Define("application/srgs+xml", "g1", "<grammar/>"));
  EXPECT_TRUE(LogCapture::Contains("Unsupported Content Type [application/srgs+xml] <ch1@zorv>"));
  EXPECT_FALSE(m_pTable->FindGrammar("g1"));
}

// matchSrgs decides the defaults: strict with speech-complete on, or hint with it off. A scope
// meta of "hint" applies, "strict" is ignored without matchSrgs, and an unknown value changes
// nothing. speech-complete takes "true" or "false", and "yes" keeps the default. Scope
// "transcribe" gives a builtin context named after the default, with no phrases and no language.
TEST_F(GrammarTest, SrgsMetaTags) {
  struct Case {
    bool matchSrgs;
    const char* metas;
    bool loaded;  // a context with the rule's phrase
    SpeechContext::Scope scope;
    bool speechComplete;
    const char* name;
  } cases[] = {
      {true, "", true, SpeechContext::ScopeStrict, true, "r"},
      {false, "", true, SpeechContext::ScopeHint, false, "r"},
      {true, "<meta name='scope' content='hint'/>", true, SpeechContext::ScopeHint, false, "r"},
      {false, "<meta name='scope' content='strict'/>", true, SpeechContext::ScopeHint, false, "r"},
      {true, "<meta name='scope' content='odd'/>", true, SpeechContext::ScopeStrict, true, "r"},
      {true, "<meta name='speech-complete' content='false'/>", true, SpeechContext::ScopeStrict, false, "r"},
      {false, "<meta name='speech-complete' content='true'/>", true, SpeechContext::ScopeHint, true, "r"},
      {true, "<meta name='speech-complete' content='yes'/>", true, SpeechContext::ScopeStrict, true, "r"},
      {true, "<meta name='scope' content='transcribe'/>", false, SpeechContext::ScopeBuiltin, false, "transcribe"},
  };
  for (const Case& c : cases) {
    // xml:lang becomes the context's language only when the rule's phrases are loaded.
    const apr_xml_elem* root = ParseRoot(std::string("<grammar root='r' xml:lang='de-DE'>") + c.metas +
                                         "<rule id='r'><one-of><item>ja</item></one-of></rule></grammar>");
    ASSERT_TRUE(root);
    GrammarRef grammar;
    grammar.m_Id = "g";
    ASSERT_TRUE(grammar.LoadSrgsGrammar(root, m_Contexts, "transcribe", c.matchSrgs)) << c.metas;
    ASSERT_TRUE(grammar.m_pSpeechContext) << c.metas;
    EXPECT_EQ(c.scope, grammar.m_pSpeechContext->m_Scope) << c.metas;
    EXPECT_EQ(c.speechComplete, grammar.m_pSpeechContext->m_SpeechComplete) << c.metas;
    EXPECT_EQ(c.loaded ? 1u : 0u, grammar.m_pSpeechContext->m_Phrases.size()) << c.metas;
    EXPECT_EQ(c.loaded ? "de-DE" : "", grammar.m_pSpeechContext->m_Language) << c.metas;
    EXPECT_EQ(c.name, grammar.m_Name) << c.metas;
    EXPECT_EQ(GrammarRef::CategorySpeech, grammar.m_Category);
    EXPECT_EQ(GrammarRef::RefSession, grammar.m_RefType);
  }
}

// The first "language" meta is kept and a second one ignored; a meta without a name is dropped.
TEST_F(GrammarTest, SrgsOtherMetaTagsBecomeParameters) {
  const apr_xml_elem* root = ParseRoot(
      "<grammar mode='dtmf'><meta name='language' content='fr-FR'/><meta name='language' content='it-IT'/>"
      "<meta content='orphan'/></grammar>");
  ASSERT_TRUE(root);
  GrammarRef grammar;
  ASSERT_TRUE(grammar.LoadSrgsGrammar(root, m_Contexts, "transcribe", true));
  EXPECT_EQ(GrammarRef::CategoryDtmf, grammar.m_Category);
  EXPECT_EQ((GrammarRef::ParamMap{{"language", "fr-FR"}}), grammar.m_Parameters);
}

// The DTMF grammar has no root attribute, so its name comes from the Content-Id.
TEST_F(GrammarTest, SrgsDtmfGrammarTakesTheIdAsName) {
  Table();
  ASSERT_EQ(200, Define("application/srgs+xml", "pin",
                        "<grammar mode='dtmf'><rule><one-of><item>1 2</item></one-of></rule></grammar>"));
  GrammarRef* grammar = m_pTable->FindGrammar("pin");
  ASSERT_TRUE(grammar);
  EXPECT_EQ("pin", grammar->m_Name);
  EXPECT_EQ(GrammarRef::CategoryDtmf, grammar->m_Category);
  EXPECT_TRUE(LogCapture::Contains("Add DTMF Grammar [pin] <ch1@zorv>"));
}

// One speech and one DTMF line are both active; the handler is called once with length 4, minimum
// 0 and maximum 0, and builtin transcribe carries no context.
TEST_F(GrammarTest, BuiltinSpeechAndDtmfGrammarsAreBothActive) {
  Table();
  EXPECT_EQ(200, Activate("text/uri-list", nullptr, "builtin:speech/transcribe\nbuiltin:dtmf/digits?length=4"));
  EXPECT_EQ("builtin:speech/transcribe", Reference(m_pTable->GetActiveSpeechGrammar()));
  EXPECT_EQ("builtin:dtmf/digits", Reference(m_pTable->GetActiveDtmfGrammar()));
  EXPECT_FALSE(m_pTable->GetActiveSpeechGrammar()->m_pSpeechContext);
  ASSERT_EQ(1u, m_Lengths.size());
  EXPECT_EQ((std::vector<uint64_t>{4, 0, 0}), m_Lengths[0]);
  // Builtin grammars stay in the table under their names.
  EXPECT_TRUE(m_pTable->FindGrammar("transcribe"));
  EXPECT_TRUE(m_pTable->FindGrammar("digits"));
}

// Each case first defines g1 as an inline context. A second speech line is refused, which is 200
// with skip and 409 without, the first staying active. "session: g1" resolves to g1. An unknown
// session grammar (404) or builtin type (406) stops processing, leaving nothing active. Inline XML
// needs a Content-Id; content types match regardless of case and parameters.
TEST_F(GrammarTest, ActiveGrammarStatusesAndMessages) {
  struct Case {
    bool skip;
    const char* contentType;
    const char* contentId;
    std::string body;
    int status;
    const char* log;
    const char* speech;
    const char* dtmf;
  } cases[] = {
      {true, "text/uri-list", nullptr, "builtin:speech/transcribe\nbuiltin:speech/yesno", 200,
       "Speech Grammar Already Specified <ch1@zorv>", "builtin:speech/transcribe", "none"},
      {false, "text/uri-list", nullptr, "builtin:speech/transcribe\nbuiltin:speech/yesno", 409,
       "Speech Grammar Already Specified <ch1@zorv>", "builtin:speech/transcribe", "none"},
      {true, "text/uri-list", nullptr, "builtin:dtmf/a\n\n\tbuiltin:dtmf/b", 200,
       "DTMF Grammar Already Specified <ch1@zorv>", "none", "builtin:dtmf/a"},
      {true, "text/grammar-ref-list", nullptr, "<session:g1>;weight=0.8", 200, "", "session:g1", "none"},
      {true, "text/uri-list; charset=UTF-8", nullptr, "builtin:speech/transcribe", 200, "", "builtin:speech/transcribe",
       "none"},
      {true, "application/XML; charset=\"utf-8\"", "inline", "<speech-context><phrase>a</phrase></speech-context>", 200,
       "Add Speech Context [inline] <ch1@zorv>", "session:inline", "none"},
      {true, "text/uri-list", nullptr, "session: g1\nsession:g1", 200, "Speech Grammar Already Specified <ch1@zorv>",
       "session:g1", "none"},
      {true, "text/uri-list", nullptr, "session:gx\nbuiltin:speech/transcribe", 404,
       "No Such Session Grammar [gx] <ch1@zorv>", "none", "none"},
      {true, "text/uri-list", nullptr, "builtin:speech/\nbuiltin:speech/transcribe", 406,
       "Unknown Builtin Grammar Type [builtin:speech/] <ch1@zorv>", "none", "none"},
      {true, "text/uri-list", nullptr, "http://host/g\nbuiltin:speech/transcribe", 200,
       "Unsupported Grammar Format [http://host/g] <ch1@zorv>", "builtin:speech/transcribe", "none"},
      {false, "text/uri-list", nullptr, "http://host/g\nbuiltin:speech/transcribe", 409,
       "Unsupported Grammar Format [http://host/g] <ch1@zorv>", "none", "none"},
      {true, "text/uri-list", nullptr, "builtin:speech/nothing\nbuiltin:speech/yesno", 200,
       "No Such Builtin Speech Grammar [nothing] <ch1@zorv>", "builtin:speech/yesno", "none"},
      {true, nullptr, nullptr, "builtin:speech/transcribe", 406, "Missing Content-Type <ch1@zorv>", "none", "none"},
      {true, "text/plain", nullptr, "x", 200, "Unsupported Content Type [text/plain] <ch1@zorv>", "none", "none"},
      {false, "text/plain", nullptr, "x", 409, "Unsupported Content Type [text/plain] <ch1@zorv>", "none", "none"},
      {true, "application/xml", nullptr, "<speech-context><phrase>a</phrase></speech-context>", 406,
       "Missing Content-Id <ch1@zorv>", "none", "none"},
      {true, "application/xml", "inline", "<speech-context><phrase>a</phrase></speech-context>", 200,
       "Add Speech Context [inline] <ch1@zorv>", "session:inline", "none"},
      {true, "application/xml", "inline", "<speech-context/>", 409, "Parse Speech Context [inline] <ch1@zorv>", "none",
       "none"},
      {true, "application/srgs+xml", "pin", "<grammar mode='dtmf'/>", 200, "Add DTMF Grammar [pin] <ch1@zorv>", "none",
       "session:pin"},
      {true, "application/srgs+xml", "bad",
       "<grammar mode='voice' root='nothing'><meta name='scope' "
       "content='builtin'/></grammar>",
       409, "No Such Builtin Speech Grammar [nothing] ", "none", "none"},
  };
  for (const Case& c : cases) {
    Table(c.skip);
    ASSERT_EQ(200, Define("application/xml", "g1", "<speech-context><phrase>a</phrase></speech-context>"));
    LogCapture::Clear();
    EXPECT_EQ(c.status, Activate(c.contentType, c.contentId, c.body)) << c.body;
    // An empty log text means the case checks no line.
    if (*c.log) {
      EXPECT_TRUE(LogCapture::Contains(c.log)) << c.log;
    }
    // Active grammars are compared only for cases that succeed.
    if (c.status == 200) {
      EXPECT_EQ(c.speech, Reference(m_pTable->GetActiveSpeechGrammar())) << c.body;
      EXPECT_EQ(c.dtmf, Reference(m_pTable->GetActiveDtmfGrammar())) << c.body;
    }
  }
}

// A builtin DTMF grammar named like the active speech grammar replaces it in the table; the
// replaced grammar must stop being active rather than stay behind as a dangling pointer.
TEST_F(GrammarTest, ReplacingAnActiveGrammarDeactivatesIt) {
  Table();
  // Both builtin grammars are named "transcribe", so the DTMF one replaces the speech one in the
  // table and no speech grammar stays active.
  EXPECT_EQ(200, Activate("text/uri-list", nullptr, "builtin:speech/transcribe\nbuiltin:dtmf/transcribe"));
  EXPECT_FALSE(m_pTable->GetActiveSpeechGrammar());
  EXPECT_EQ("builtin:dtmf/transcribe", Reference(m_pTable->GetActiveDtmfGrammar()));

  ASSERT_EQ(200, Define("application/xml", "g1", "<speech-context><phrase>a</phrase></speech-context>"));
  EXPECT_EQ(200, Activate("text/uri-list", nullptr, "session:g1"));
  // Removing g1 while it is active leaves no active speech grammar.
  EXPECT_EQ(200, Define(nullptr, "g1", ""));  // removed while active
  EXPECT_FALSE(m_pTable->GetActiveSpeechGrammar());
}

}  // namespace
