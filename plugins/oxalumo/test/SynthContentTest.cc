// SPEAK bodies into segments and segments into the SSML sent to the service.
#include <string>
#include <vector>

#include "OxaLumoSettings.h"
#include "OxaSynthContent.h"
#include "OxaUnitTestSupport.h"

using namespace LUMO;

namespace {

// The catalog voice used for every rendered document in this file. The expected SSML therefore
// names en-US-JennyNeural with gender Female.
VoiceFont Jenny() { return VoiceFont{"jenny", "Female", "en-US", "en-US-JennyNeural"}; }

class SynthContentTest : public OxaUnitTest::PoolTest {
 protected:
  // Composes body as content type type; false when no segment came out.
  bool Compose(const std::string& type, const std::string& body, bool bypass = false) {
    // Resetting first keeps the language, prosody and content type of the previous case from
    // leaking in. The request voice and male gender give segments a known voice to inherit when
    // the body names none.
    m_Params.Reset();
    m_Params.m_VoiceName = "request-voice";
    m_Params.m_VoiceGender = VOICE_GENDER_MALE;
    m_Params.DetermineContentType(type);
    m_Params.m_Content = body;
    // Emptied before each Compose, so the check after each case sees only what this body produced.
    m_VendorParams.clear();
    return m_Content.Compose(m_Params, bypass, m_VendorParams, m_pPool);
  }

  // at() throws on a bad index, which turns a missing segment into a test failure instead of
  // undefined behaviour. The same catalog voice is used for every segment.
  std::string Document(size_t index) {
    const SynthSegment& segment = m_Content.GetSegments().at(index);
    std::string ssml;
    SynthContent::ComposeSsml(m_Params, segment, Jenny(), segment.m_Kind == SYNTH_SEGMENT_TEXT, ssml);
    return ssml;
  }

  SpeakParams m_Params;
  SynthContent m_Content;
  std::string m_VendorParams;
};

// The media type is matched exactly: case matters and no leading space is allowed, while
// parameters after a semicolon are ignored. Both SSML types map to one kind, and the empty string
// is unsupported. The kind is returned and also stored in m_ContentType.
TEST(SpeakParamsTest, ContentTypes) {
  const struct {
    const char* type;
    int expected;
  } cases[] = {
      {"text/plain", SYNTH_CONTENT_PLAIN_TEXT},
      {"text/plain;charset=UTF-8", SYNTH_CONTENT_PLAIN_TEXT},
      {"Text/Plain", SYNTH_CONTENT_UNSUPPORTED},
      {"application/ssml+xml", SYNTH_CONTENT_SSML},
      {"application/synthesis+ssml", SYNTH_CONTENT_SSML},
      {"text/uri-list", SYNTH_CONTENT_URI_LIST},
      {" text/plain", SYNTH_CONTENT_UNSUPPORTED},
      {"application/json", SYNTH_CONTENT_UNSUPPORTED},
      {"", SYNTH_CONTENT_UNSUPPORTED},
  };
  for (const auto& c : cases) {
    SpeakParams params;
    EXPECT_EQ(c.expected, params.DetermineContentType(c.type)) << c.type;
    EXPECT_EQ(c.expected, params.m_ContentType) << c.type;
  }
}

// The body's < and & are escaped in the output. The document takes xml:lang, gender and name from
// the catalog voice, while the request's voice name and male gender stay on the segment.
TEST_F(SynthContentTest, PlainTextIsOneEscapedSegment) {
  ASSERT_TRUE(Compose("text/plain", "a < b & c"));
  ASSERT_EQ(1u, m_Content.GetCount());
  const SynthSegment& segment = m_Content.Front();
  EXPECT_EQ(SYNTH_SEGMENT_TEXT, segment.m_Kind);
  EXPECT_EQ("request-voice", segment.m_VoiceName);
  EXPECT_EQ(VOICE_GENDER_MALE, segment.m_VoiceGender);
  EXPECT_EQ(
      "<speak version='1.0' xml:lang='en-US'><voice xml:lang='en-US' "
      "gender='Female' name='en-US-JennyNeural'>"
      "a &lt; b &amp; c</voice></speak>",
      Document(0));
}

// With bypass on, an SSML body with two voice elements stays one segment holding the body
// unchanged. Without bypass it would be split per voice, as the next test shows.
TEST_F(SynthContentTest, BypassedSsmlIsSentAsItCame) {
  const std::string body = "<speak><voice name='x'>hi</voice><voice name='y'>yo</voice></speak>";
  ASSERT_TRUE(Compose("application/ssml+xml", body, true));
  ASSERT_EQ(1u, m_Content.GetCount());
  EXPECT_EQ(SYNTH_SEGMENT_SSML, m_Content.Front().m_Kind);
  EXPECT_EQ(body, m_Content.Front().m_Content);
}

// Each segment row holds the gender as the decimal value of the segment's voice-gender field,
// since it is compared with std::to_string of that field.
struct SsmlCase {
  const char* name;
  const char* body;
  // Per segment: voice name, gender, content.
  std::vector<std::vector<std::string>> segments;
  const char* language;  // after composition
  const char* vendorParams;
};

TEST_F(SynthContentTest, SsmlBodiesBecomeSegments) {
  // Single-quoted attributes come back double-quoted, and text between voice elements is dropped.
  // The root's xml:lang becomes the request language, and the query after '?' in its xml:base
  // comes back as vendor parameters. Entities stay escaped, CDATA is escaped, and namespace
  // prefixes leave element and attribute names. 'female' is recognised, but 'Female' leaves the
  // segment on the request's gender.
  const SsmlCase cases[] = {
      {"two voices; text between them is not spoken",
       "<speak version='1.0' xml:lang='de-DE' "
       "xmlns='http://www.w3.org/2001/10/synthesis'>"
       "<voice name='anna' gender='female'>Hallo</voice> between <voice "
       "name='ben'>Welt</voice></speak>",
       {{"anna", "1", "Hallo"}, {"ben", "0", "Welt"}},
       "de-DE",
       ""},
      {"no voice child: the root's content is one segment",
       "<speak>Hello <break time='500ms'/>world</speak>",
       {{"request-voice", "0", "Hello <break time=\"500ms\"/>world"}},
       "",
       ""},
      {"vendor parameters from the query of xml:base",
       "<speak xml:base='http://x/y?voice-name=x;logging-tag=y'>hi</speak>",
       {{"request-voice", "0", "hi"}},
       "",
       "voice-name=x;logging-tag=y"},
      {"escaped text and attribute values stay escaped",
       "<speak><voice name='a'>a &lt; b &amp; c<say-as "
       "interpret-as=\"x&quot;y\">1&gt;0</say-as></voice></speak>",
       {{"a", "0", "a &lt; b &amp; c<say-as interpret-as=\"x&quot;y\">1&gt;0</say-as>"}},
       "",
       ""},
      {"CDATA is written as escaped text",
       "<speak><![CDATA[<b> & </b>]]></speak>",
       {{"request-voice", "0", "&lt;b&gt; &amp; &lt;/b&gt;"}},
       "",
       ""},
      {"namespace prefixes are dropped, attributes keep document order",
       "<speak xmlns:m='http://m'><m:express-as style='cheerful' "
       "m:degree='2'>yay</m:express-as></speak>",
       {{"request-voice", "0", "<express-as style=\"cheerful\" degree=\"2\">yay</express-as>"}},
       "",
       ""},
      {"a nested language change keeps its xml:lang",
       "<speak xml:lang='en-US'><voice name='a'>Say <lang "
       "xml:lang='fr-FR'>bonjour</lang> now</voice></speak>",
       {{"a", "0", "Say <lang xml:lang=\"fr-FR\">bonjour</lang> now"}},
       "en-US",
       ""},
      {"an unknown gender word keeps the request's gender",
       "<speak><voice name='a' gender='Female'>x</voice></speak>",
       {{"a", "0", "x"}},
       "",
       ""},
  };
  for (const SsmlCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Compose resets the params. The language checked after the segments is therefore the one this
    // body set, or empty when its root has no xml:lang.
    ASSERT_TRUE(Compose("application/ssml+xml", c.body));
    ASSERT_EQ(c.segments.size(), m_Content.GetCount());
    for (size_t i = 0; i < c.segments.size(); i++) {
      const SynthSegment& segment = m_Content.GetSegments()[i];
      EXPECT_EQ(SYNTH_SEGMENT_SSML, segment.m_Kind);
      EXPECT_EQ(c.segments[i][0], segment.m_VoiceName);
      EXPECT_EQ(c.segments[i][1], std::to_string(segment.m_VoiceGender));
      EXPECT_EQ(c.segments[i][2], segment.m_Content);
      EXPECT_TRUE(OxaUnitTest::IsWellFormedXml(Document(i), m_pPool)) << Document(i);
    }
    EXPECT_EQ(c.language, m_Params.m_Language);
    EXPECT_EQ(c.vendorParams, m_VendorParams);
  }
}

TEST_F(SynthContentTest, EscapingSurvivesARoundTrip) {
  // What the service receives parses back to the caller's text.
  ASSERT_TRUE(Compose("application/ssml+xml",
                      "<speak><voice name='a'>&lt;tag&gt; &amp;amp; "
                      "&quot;q&quot; &apos;s&apos;</voice></speak>"));
  // Parses the outgoing document back with the APR parser. The body's &amp;amp; must decode once
  // to the literal &amp;, so one decoding of what is sent gives the caller's text exactly, quotes
  // and apostrophes included.
  apr_xml_doc* doc = ParseXml(Document(0));
  ASSERT_TRUE(doc);
  const apr_xml_elem* voice = doc->root->first_child;
  ASSERT_TRUE(voice);
  std::string text;
  // Joins every text piece of the voice element, because the parser may deliver its text split
  // over several pieces.
  for (const apr_text* piece = voice->first_cdata.first; piece; piece = piece->next) text += piece->text;
  EXPECT_EQ("<tag> &amp; \"q\" 's'", text);
}

// Three failing bodies: an empty one, one ill-formed partway through, and one cut off so that only
// ending the parse notices. Each makes Compose return false and logs its own warning, matched as
// written.
TEST_F(SynthContentTest, MalformedSsmlGivesNoSegment) {
  const struct {
    const char* body;
    const char* warning;
  } cases[] = {
      {"", "XML Content Emtpy"},
      {"<speak><voice>unclosed</speak>", "Failed to Feed XML Content to Parser"},
      {"<speak>", "Failed to Terminate XML parsing"},
  };
  for (const auto& c : cases) {
    OxaUnitTest::LogCapture::Clear();
    EXPECT_FALSE(Compose("application/ssml+xml", c.body)) << c.body;
    EXPECT_TRUE(OxaUnitTest::LogCapture::Contains(c.warning)) << c.body;
  }
}

TEST_F(SynthContentTest, DeepNesting) {
  // The XML parser refuses nesting beyond 256 elements; up to there the content
  // is written back whole, beyond it the body composes to nothing.
  for (size_t depth : {250, 100000}) {
    std::string body = "<speak>";
    for (size_t i = 0; i < depth; i++) body += "<s>";
    body += "x";
    for (size_t i = 0; i < depth; i++) body += "</s>";
    body += "</speak>";
    const bool composed = Compose("application/ssml+xml", body);
    // 250 inner elements plus speak stay below the parser's limit, while 100000 is far beyond it.
    EXPECT_EQ(depth < 256, composed) << depth;
    if (composed) {
      ASSERT_EQ(1u, m_Content.GetCount());
      // The expected content is the body without its speak tags. It starts after '<speak>' and
      // spans everything except both tags.
      EXPECT_EQ(body.substr(strlen("<speak>"), body.size() - strlen("<speak></speak>")), m_Content.Front().m_Content);
    }
  }
}

TEST_F(SynthContentTest, UriListLines) {
  const std::string body =
      "file:///var/wav/a.wav\r\n"
      "  FILE://  b.wav\t\n"
      "http://localhost/utterances/c.wav\r"
      "https://localhost/utterances/d.wav\n"
      "ftp://elsewhere/e.wav\n"
      "\n"
      "# a comment\n"
      "file://   \n"
      "Http://localhost/f.wav";
  ASSERT_TRUE(Compose("text/uri-list", body));
  const std::vector<std::pair<int, std::string>> expected = {
      {SYNTH_SEGMENT_FILE, "/var/wav/a.wav"},
      {SYNTH_SEGMENT_FILE, "b.wav"},
      {SYNTH_SEGMENT_HTTP_URI, "http://localhost/utterances/c.wav"},
      {SYNTH_SEGMENT_HTTPS_URI, "https://localhost/utterances/d.wav"},
  };
  ASSERT_EQ(expected.size(), m_Content.GetCount());
  for (size_t i = 0; i < expected.size(); i++) {
    EXPECT_EQ(expected[i].first, m_Content.GetSegments()[i].m_Kind);
    EXPECT_EQ(expected[i].second, m_Content.GetSegments()[i].m_Content);
    EXPECT_EQ("request-voice", m_Content.GetSegments()[i].m_VoiceName);
  }
  // ftp and the capitalised scheme; blank and comment lines pass silently.
  size_t warnings = 0;
  // Counts only lines exactly equal to the message, so the warning must not carry the URI. This
  // keeps caller content out of the log.
  for (const auto& line : OxaUnitTest::LogCapture::Lines()) warnings += line.second == "Unsupported URI Form";
  EXPECT_EQ(2u, warnings);
}

TEST_F(SynthContentTest, LongUriListIsReadLineByLine) {
  std::string body;
  const size_t lines = 100000;
  // All hundred thousand lines must become segments in order, and the last line is kept even
  // though the body ends with a newline.
  for (size_t i = 0; i < lines; i++) body += "file://p" + std::to_string(i) + ".wav\n";
  ASSERT_TRUE(Compose("text/uri-list", body));
  ASSERT_EQ(lines, m_Content.GetCount());
  EXPECT_EQ("p99999.wav", m_Content.GetSegments().back().m_Content);
}

// The rate label passes through, '+20' becomes 1.2, and a signed volume gains a percent sign while
// 80 and loud stay bare. Pitch is set directly without parsing, so the hostile value shows
// attribute escaping. With nothing set, no prosody element wraps the text.
TEST_F(SynthContentTest, ProsodyElement) {
  const struct {
    const char* rate;
    const char* volume;
    const char* pitch;
    const char* expected;  // between the voice tags
  } cases[] = {
      {"", "", "", "hi"},
      {"fast", "-6", "", "<prosody rate=\"fast\" volume=\"-6%\">hi</prosody>"},
      {"+20", "+6", "", "<prosody rate=\"1.2\" volume=\"+6%\">hi</prosody>"},
      {"", "loud", "x\"><evil/>",
       "<prosody volume=\"loud\" "
       "pitch=\"x&quot;&gt;&lt;evil/&gt;\">hi</prosody>"},
      {"0.5", "80", "+5st", "<prosody rate=\"0.5\" volume=\"80\" pitch=\"+5st\">hi</prosody>"},
  };
  for (const auto& c : cases) {
    // Prosody is applied after Compose yet still appears in the document. This shows it is read
    // when the document is rendered, and Compose's reset keeps each case's values from the next.
    ASSERT_TRUE(Compose("text/plain", "hi"));
    if (*c.rate) {
      ASSERT_TRUE(m_Params.m_Prosody.ParseProsodyRate(c.rate));
    }
    if (*c.volume) {
      ASSERT_TRUE(m_Params.m_Prosody.ParseProsodyVolume(c.volume));
    }
    m_Params.m_Prosody.m_Pitch = c.pitch;
    const std::string ssml = Document(0);
    const std::string open = "name='en-US-JennyNeural'>";
    // Slices out what lies between the voice start tag and the closing '</voice></speak>'.
    const size_t begin = ssml.find(open) + open.size();
    EXPECT_EQ(c.expected, ssml.substr(begin, ssml.size() - begin - strlen("</voice></speak>"))) << ssml;
    EXPECT_TRUE(OxaUnitTest::IsWellFormedXml(ssml, m_pPool)) << ssml;
  }
}

TEST_F(SynthContentTest, CallerTextIsNeverLoggedAboveDebug) {
  // Drives every path that could log caller text with this marker: plain text, SSML carrying it in
  // an xml:base query and in voice content, an unterminated SSML body, and a URI list with an
  // unsupported line and a file line. The return values are ignored because only the log is
  // judged.
  const std::string secret = "card 4111-1111";
  Compose("text/plain", secret);
  Compose("application/ssml+xml",
          "<speak xml:base='http://x?" + secret + "'><voice name='a'>" + secret + "</voice></speak>");
  Compose("application/ssml+xml", "<speak>" + secret);
  Compose("text/uri-list", "ftp://" + secret + "\nfile://" + secret);
  EXPECT_FALSE(OxaUnitTest::LogCapture::AppearsAboveDebug(secret));
}

// Names are resolved against each folder after '.' and '..' are collapsed. A relative name may
// climb from one folder into another, so '../../srv/prompts/x.wav' from /var/wav lands in
// /srv/prompts. An absolute name must fall inside a folder. Refused: a folder itself, a sibling
// sharing only a prefix (/var/wavx), anything outside, an empty folder list, a relative folder,
// and a name containing NUL.
TEST(ConfinePathTest, NamesStayInsideTheFolders) {
  const std::vector<std::string> folders = {"/var/wav", "/srv/prompts/"};
  const struct {
    const char* name;
    const char* expected;  // null: refused
  } cases[] = {
      {"a.wav", "/var/wav/a.wav"},
      {"sub/./b.wav", "/var/wav/sub/b.wav"},
      {"sub/../a.wav", "/var/wav/a.wav"},
      {"/var/wav/../wav/a.wav", "/var/wav/a.wav"},
      {"/srv/prompts/x.wav", "/srv/prompts/x.wav"},
      {"../../srv/prompts/x.wav", "/srv/prompts/x.wav"},
      {"../etc/passwd", nullptr},
      {"../../../../etc/passwd", nullptr},
      {"/etc/passwd", nullptr},
      {"/var/wavx/a.wav", nullptr},
      {"/var/wav", nullptr},
      {"/var/wav/", nullptr},
      {".", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    std::string path;
    const bool accepted = ConfinePath(folders, c.name, path);
    EXPECT_EQ(c.expected != nullptr, accepted) << c.name;
    if (c.expected && accepted) {
      EXPECT_EQ(c.expected, path) << c.name;
    }
  }
  std::string path;
  EXPECT_FALSE(ConfinePath({}, "a.wav", path));
  EXPECT_FALSE(ConfinePath({"relative"}, "a.wav", path));
  // The constructor with a length keeps the NUL inside the name; built from a C string, the name
  // would stop at it.
  EXPECT_FALSE(ConfinePath(folders, std::string("a\0b", 3), path));
}

// HTTP URIs under the base are mapped by their remainder into the folders. https, another host,
// the base itself or the base with only a slash, a double slash forming an absolute path, and '..'
// escapes are refused. File segments go through folder confinement, and a text segment does not
// resolve.
TEST(ConfinePathTest, SegmentFiles) {
  const std::vector<std::string> folders = {"/var/wav"};
  const std::string base = "http://localhost/utterances";
  const struct {
    int kind;
    const char* content;
    const char* expected;
  } cases[] = {
      {SYNTH_SEGMENT_HTTP_URI, "http://localhost/utterances/a.wav", "/var/wav/a.wav"},
      {SYNTH_SEGMENT_HTTP_URI, "http://localhost/utterances/../../etc/passwd", nullptr},
      {SYNTH_SEGMENT_HTTP_URI, "http://localhost/utterances//etc/passwd", nullptr},
      {SYNTH_SEGMENT_HTTP_URI, "http://localhost/utterances", nullptr},
      {SYNTH_SEGMENT_HTTP_URI, "http://localhost/utterances/", nullptr},
      {SYNTH_SEGMENT_HTTPS_URI, "https://localhost/utterances/a.wav", nullptr},
      {SYNTH_SEGMENT_HTTP_URI, "http://elsewhere/utterances/a.wav", nullptr},
      {SYNTH_SEGMENT_FILE, "/var/wav/b.wav", "/var/wav/b.wav"},
      {SYNTH_SEGMENT_FILE, "/etc/shadow", nullptr},
      {SYNTH_SEGMENT_TEXT, "a.wav", nullptr},
  };
  for (const auto& c : cases) {
    SynthSegment segment;
    segment.m_Kind = c.kind;
    segment.m_Content = c.content;
    std::string path;
    const bool accepted = ResolveSegmentFile(segment, base, folders, path);
    EXPECT_EQ(c.expected != nullptr, accepted) << c.content;
    if (c.expected && accepted) {
      EXPECT_EQ(c.expected, path) << c.content;
    }
  }
}

}  // namespace
