/*
 * Tests SpeechContext, whose phrases are stored in a map keyed by the phrase in lower case and
 * looked up regardless of case. The tests cover lookup, including whether a found phrase can still
 * be extended, and reading element text. They also cover loading a speech-context's attributes and
 * phrases, loading a map of configured contexts, and reducing SRGS grammars to phrase lists. Each
 * test builds its XML with ParseRoot and checks m_Phrases, its fields, or log lines captured by
 * LogCapture.
 */
#include "RecogTestSupport.h"
#include "recog/OxaSpeechContext.h"

using namespace OXA_NS;
using RecogTest::LogCapture;

namespace {

class SpeechContextTest : public RecogTest::PoolTest {};

TEST_F(SpeechContextTest, PhrasesDifferingOnlyInCaseKeepTheFirst) {
  SpeechContext context;
  EXPECT_TRUE(context.AddPhrase("Yes", "first", -1.0f));
  // A phrase whose lower-case key already exists is refused, and the first phrase's text and tag
  // are kept.
  EXPECT_FALSE(context.AddPhrase("YES", "second", 2.0f));
  ASSERT_EQ(1u, context.m_Phrases.size());
  EXPECT_EQ("Yes", context.m_Phrases.at("yes").m_Phrase);
  EXPECT_EQ("first", context.m_Phrases.at("yes").m_Tag);
}

// "YES" is found but not complete, because "yes please" extends it. "yes pl" and the empty string
// are not found.
TEST_F(SpeechContextTest, FindPhraseIsCompleteUnlessALongerPhraseExtendsIt) {
  SpeechContext context;
  context.AddPhrase("yes", "", -1.0f);
  context.AddPhrase("yes please", "", -1.0f);
  context.AddPhrase("no", "", -1.0f);
  struct Case {
    const char* text;
    bool found;
    bool complete;
  } cases[] = {{"YES", true, false},
               {"yes please", true, true},
               {"No", true, true},
               {"yes pl", false, false},
               {"", false, false}};
  for (const Case& c : cases) {
    // The flag starts as the opposite of the expected value, so a FindPhrase that never sets it
    // fails the check.
    bool complete = !c.complete;
    EXPECT_EQ(c.found, context.FindPhrase(c.text, complete)) << c.text;
    if (c.found) {
      EXPECT_EQ(c.complete, complete) << c.text;
    }
  }
}

TEST_F(SpeechContextTest, FindPhraseGivesTheTagOrThePhraseAsWritten) {
  SpeechContext context;
  context.AddPhrase("Call Home", "", -1.0f);
  context.AddPhrase("yes", "true", -1.0f);
  std::string value;
  // The string lookup gives the tag when it is not empty, and otherwise the phrase with the case
  // it was added in.
  EXPECT_TRUE(context.FindPhrase("call home", value));
  EXPECT_EQ("Call Home", value);
  EXPECT_TRUE(context.FindPhrase("YES", value));
  EXPECT_EQ("true", value);
  EXPECT_FALSE(context.FindPhrase("maybe", value));
}

// Only the text pieces before the first child element count, each stripped of its leading blanks
// and joined, while trailing blanks are kept. For example, "a &amp; b" arrives as "a ", "&" and "
// b", which gives "a &b". There is no text at all for an empty element or one that opens with a
// child, and GetElementText returns false.
TEST_F(SpeechContextTest, GetElementTextTakesTheLeadingPiecesWithoutTheirLeadingBlanks) {
  struct Case {
    const char* xml;
    bool result;
    const char* text;
  } cases[] = {
      {"<p>\n   hello world  </p>", true, "hello world  "},
      {"<p>  \t </p>", true, ""},
      {"<p/>", false, ""},
      {"<p><b>inside</b>after</p>", false, ""},
      {"<p>before<b>inside</b>after</p>", true, "before"},
      // The parser hands over a line break and an entity as pieces of their own.
      {"<p>yes\n  please</p>", true, "yesplease"},
      {"<p>a &amp; b</p>", true, "a &b"},
  };
  for (const Case& c : cases) {
    const apr_xml_elem* root = ParseRoot(c.xml);
    ASSERT_TRUE(root);
    std::string text = "unchanged";
    EXPECT_EQ(c.result, SpeechContext::GetElementText(root, text)) << c.xml;
    if (c.result) {
      EXPECT_EQ(c.text, text) << c.xml;
    }
  }
}

TEST_F(SpeechContextTest, DocumentAttributesAndPhrases) {
  const apr_xml_elem* root = ParseRoot(
      "<speech-context ID='yesno' Scope='STRICT' language='en-GB' color='red'>\n"
      "  <phrase tag='true' boost='10'>yes</phrase>\n"
      "  <Phrase weight='2.5' tag='false'>\n    no  </Phrase>\n"
      "  <phrase>   </phrase>\n"
      "  <phrase/>\n"
      "  <phrase size='1'>maybe</phrase>\n"
      "  <word>x</word>\n"
      "</speech-context>");
  ASSERT_TRUE(root);
  SpeechContext context;
  // Attribute names (ID, Scope) and the Phrase element name are matched regardless of case, and so
  // is the scope value STRICT. Either boost or weight sets a phrase's weight.
  context.LoadAttribs(root);
  EXPECT_TRUE(context.LoadPhrases(root));
  EXPECT_EQ("yesno", context.m_Id);
  EXPECT_EQ("en-GB", context.m_Language);
  EXPECT_EQ(SpeechContext::ScopeStrict, context.m_Scope);
  EXPECT_TRUE(context.m_SpeechComplete);
  EXPECT_FALSE(context.m_Configured);
  // The whitespace-only phrase and the empty one both reduce to the key "", so the second one is
  // refused. The text "\n    no  " keeps its trailing blanks and is stored under "no  ".
  ASSERT_EQ(4u, context.m_Phrases.size());  // yes, no, the empty phrase, maybe
  EXPECT_FLOAT_EQ(10.0f, context.m_Phrases.at("yes").m_Weight);
  EXPECT_EQ("no  ", context.m_Phrases.at("no  ").m_Phrase);
  EXPECT_FLOAT_EQ(2.5f, context.m_Phrases.at("no  ").m_Weight);
  EXPECT_EQ("false", context.m_Phrases.at("no  ").m_Tag);
  EXPECT_EQ(1u, context.m_Phrases.count(""));
  // A phrase given no boost or weight holds -1, and its log line carries no weight.
  EXPECT_FLOAT_EQ(-1.0f, context.m_Phrases.at("maybe").m_Weight);
  EXPECT_TRUE(LogCapture::Contains("Unknown Speech Context Attribute <color>"));
  EXPECT_TRUE(LogCapture::Contains("Unknown Phrase Attribute <size>"));
  EXPECT_TRUE(LogCapture::Contains("Unknown Element <word> in Speech Context <yesno>"));
  EXPECT_TRUE(LogCapture::Contains("Add Phrase [yes] with Weight [10.00] to Speech Context [yesno]"));
  EXPECT_TRUE(LogCapture::Contains("Add Phrase [maybe] to Speech Context [yesno]"));
}

// speech-complete defaults to true under the strict scope and to false under hint, and an explicit
// value overrides that default. An unknown scope value or a boolean not in lower case logs a
// warning and keeps the default. The enable attribute is read as a boolean as well.
TEST_F(SpeechContextTest, SpeechCompleteFollowsTheScopeUnlessGiven) {
  struct Case {
    const char* attributes;
    SpeechContext::Scope scope;
    bool speechComplete;
    const char* warning;
  } cases[] = {
      {"scope='strict'", SpeechContext::ScopeStrict, true, nullptr},
      {"scope='strict' speech-complete='false'", SpeechContext::ScopeStrict, false, nullptr},
      {"scope='hint'", SpeechContext::ScopeHint, false, nullptr},
      {"speech-complete='true'", SpeechContext::ScopeHint, true, nullptr},
      {"scope='builtin'", SpeechContext::ScopeHint, false, "Unexpected Value <builtin> for Attribute <scope>"},
      {"scope='strict' speech-complete='True'", SpeechContext::ScopeStrict, true,
       "Unexpected Value <True> for Boolean Attribute <speech-complete>"},
      {"enable='no'", SpeechContext::ScopeHint, false, "Unexpected Value <no> for Boolean Attribute <enable>"},
  };
  for (const Case& c : cases) {
    LogCapture::Clear();
    const apr_xml_elem* root = ParseRoot(std::string("<speech-context ") + c.attributes + "/>");
    ASSERT_TRUE(root);
    SpeechContext context;
    context.LoadAttribs(root);
    EXPECT_EQ(c.scope, context.m_Scope) << c.attributes;
    EXPECT_EQ(c.speechComplete, context.m_SpeechComplete) << c.attributes;
    if (c.warning) {
      EXPECT_TRUE(LogCapture::Contains(c.warning)) << c.attributes;
    }
  }
}

TEST_F(SpeechContextTest, ConfiguredContextsLoadByIdAndTheFirstOfAnIdStays) {
  const apr_xml_elem* root = ParseRoot(
      "<speech-contexts>"
      "<speech-context id='a'><phrase>one</phrase></speech-context>"
      "<speech-context id='a'><phrase>two</phrase></speech-context>"
      "<speech-context id='off' enable='false'><phrase>x</phrase></speech-context>"
      "<speech-context><phrase>y</phrase></speech-context>"
      "<SPEECH-CONTEXT id='b'/>"
      "<context id='c'/>"
      "</speech-contexts>");
  ASSERT_TRUE(root);
  SpeechContextMap contexts;
  // A second context with id 'a' is dropped and the first stays. Disabled contexts and contexts
  // without an id are skipped, and the element name matches regardless of case. An unknown element
  // is logged, but the load still succeeds.
  EXPECT_TRUE(LoadSpeechContexts(root, contexts));
  ASSERT_EQ(2u, contexts.size());
  EXPECT_EQ(1u, contexts.at("a")->m_Phrases.count("one"));
  EXPECT_TRUE(contexts.at("a")->m_Configured);
  EXPECT_TRUE(contexts.at("b")->m_Phrases.empty());
  EXPECT_TRUE(LogCapture::Contains("Skip Disabled Speech Context <off>"));
  EXPECT_TRUE(LogCapture::Contains("Missing Speech Context Id"));
  EXPECT_TRUE(LogCapture::Contains("Unknown Element <context> in Speech Contexts"));
  // DestroySpeechContexts releases the contexts the map points to and empties the map.
  DestroySpeechContexts(contexts);
  EXPECT_TRUE(contexts.empty());
}

TEST_F(SpeechContextTest, SrgsReductionFollowsSequencesNestedRulesAndLocalReferences) {
  const apr_xml_elem* root = ParseRoot(
      "<grammar root='main'>"
      "<rule id='name'><one-of><item>john</item><item>mary<tag>M</tag></item></one-of></rule>"
      "<rule id='main'>"
      "  <one-of>"
      "    <item>red</item>"
      "    <item weight='0.5'>green<tag>out.color='g'</tag><tag>GREEN</tag></item>"
      "    <item>light  <one-of><item>blue</item><item>grey</item></one-of></item>"
      "    <item>call <ruleref uri='#name'/> <item repeat='0-1'>please</item></item>"
      "    <item><ruleref special='VOID'/>never</item>"
      "  </one-of>"
      "</rule>"
      "</grammar>");
  ASSERT_TRUE(root);
  SpeechContext context;
  // Alternatives fan out, sequences are joined with single spaces (so "light  blue" becomes "light
  // blue"), local rule references are expanded, and repeat='0-1' gives the phrase both with and
  // without the item. The item holding the VOID reference yields nothing. The expected list is in
  // key order, the order in which the map iterates.
  EXPECT_TRUE(context.LoadSrgsRules(root, "main"));
  std::vector<std::string> phrases;
  for (const auto& entry : context.m_Phrases) phrases.push_back(entry.second.m_Phrase);
  EXPECT_EQ(phrases, (std::vector<std::string>{"call john", "call john please", "call mary", "call mary please",
                                               "green", "light blue", "light grey", "red"}));
  // Of two tags on one item the later one is kept, and the item weight carries into the phrase.
  EXPECT_EQ("GREEN", context.m_Phrases.at("green").m_Tag);
  EXPECT_FLOAT_EQ(0.5f, context.m_Phrases.at("green").m_Weight);
  // A tag from a referenced rule stays on every phrase built through it, including the variant
  // with "please".
  EXPECT_EQ("M", context.m_Phrases.at("call mary please").m_Tag);
  EXPECT_EQ("", context.m_Phrases.at("red").m_Tag);
}

TEST_F(SpeechContextTest, SrgsReductionRefusesWhatItCannotFollow) {
  struct Case {
    const char* grammar;
    const char* log;
  } cases[] = {
      {"<grammar root='a'><rule id='a'><ruleref uri='#b'/></rule><rule id='b'><item>x<ruleref uri='#a'/></item>"
       "</rule></grammar>",
       "SRGS Rule Reference Cycle [a]"},
      {"<grammar root='a'><rule id='a'><ruleref uri='#missing'/></rule></grammar>", "No Such SRGS Rule [missing]"},
      {"<grammar root='main'><rule id='other'><one-of><item>x</item></one-of></rule></grammar>",
       "No Such SRGS Rule [main]"},
  };
  for (const Case& c : cases) {
    const apr_xml_elem* root = ParseRoot(c.grammar);
    ASSERT_TRUE(root) << c.grammar;
    LogCapture::Clear();
    SpeechContext context;
    // Each grammar's only attribute is root, so root->attr gives the root rule's name. The case
    // lists cover a reference cycle, a reference to a missing rule and a missing root rule, each
    // refused with its own log line.
    EXPECT_FALSE(context.LoadSrgsRules(root, root->attr ? root->attr->value : "")) << c.grammar;
    EXPECT_TRUE(LogCapture::Contains(c.log)) << c.log;
  }
  // Ten rules of ten alternatives in sequence would say ten billion phrases.
  std::string grammar = "<grammar root='r0'>";
  // Each rule has ten words and then refers to the next rule, so the counts multiply to ten to the
  // tenth. The reduction stops at the limit of 1000 phrases and refuses the grammar.
  for (int i = 0; i < 10; i++) {
    grammar += "<rule id='r" + std::to_string(i) + "'><one-of>";
    for (int j = 0; j < 10; j++) grammar += "<item>w" + std::to_string(j) + "</item>";
    grammar += "</one-of>";
    if (i < 9) grammar += "<ruleref uri='#r" + std::to_string(i + 1) + "'/>";
    grammar += "</rule>";
  }
  grammar += "</grammar>";
  const apr_xml_elem* root = ParseRoot(grammar);
  ASSERT_TRUE(root);
  SpeechContext context;
  EXPECT_FALSE(context.LoadSrgsRules(root, "r0"));
  EXPECT_TRUE(LogCapture::Contains("SRGS Grammar Has More Than 1000 Phrases"));
}

TEST_F(SpeechContextTest, SrgsRuleWithoutIdIsTheRootOfAGrammarWithoutRoot) {
  const apr_xml_elem* root = ParseRoot("<grammar><rule><one-of><item>a</item><item>b</item></one-of></rule></grammar>");
  ASSERT_TRUE(root);
  SpeechContext context;
  // With no root name given, the rule without an id is taken as the root.
  EXPECT_TRUE(context.LoadSrgsRules(root, ""));
  EXPECT_EQ(2u, context.m_Phrases.size());
  SpeechContext named;
  // Naming a root that no rule carries fails and leaves the phrase map empty.
  EXPECT_FALSE(named.LoadSrgsRules(root, "main"));
  EXPECT_TRUE(named.m_Phrases.empty());
}

}  // namespace
