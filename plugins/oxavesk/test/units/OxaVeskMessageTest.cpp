/*
 * Tests composing the client messages (speech.config, audio chunks, end of stream, telemetry) byte
 * for byte, the microsecond timestamps they carry, the tables between method numbers and path
 * names, and the reading of service messages: first the header block into a WebSocketSrMessage,
 * then the body into a SpeechServiceEvent. It also checks that hostile bodies stay bounded and
 * that ShiftServiceOffsets moves only certain Offset fields while copying everything else as
 * written. The fixture sets the process time zone to UTC before each composing or timestamp test,
 * because the golden texts are UTC wall-clock times. The service tests need no fixture because
 * they format no time.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "OxaVeskMessage.h"

using namespace VESK;

namespace {

// 2023-11-14T22:13:20.123456 in UTC.
const apr_time_t kTime = apr_time_from_sec(1700000000) + 123456;
const char kStamp[] = "2023-11-14T22:13:20.123456";

// Only the tests that format times use this fixture. TEST() cases below do not reset the time zone
// and must not compare timestamp text.
class MessageTest : public ::testing::Test {
 protected:
  // Timestamps are local time: the golden bytes are written for UTC.
  void SetUp() override {
    // The last argument 1 overwrites any TZ the test runner inherited.
    setenv("TZ", "UTC", 1);
    // tzset is needed so the C library rereads TZ. Setting the variable alone may leave an earlier
    // zone cached, and every golden X-Timestamp would then be off by the zone's offset.
    tzset();
  }
};

// Builds a byte string from numbers so that NUL and values above 127 can be written. A string
// literal would stop at the first zero byte.
std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int value : values) bytes += static_cast<char>(value);
  return bytes;
}

TEST_F(MessageTest, SpeechConfigGolden) {
  // The output starts non-empty to show that composing replaces the content instead of appending
  // to it.
  std::string out = "old content";
  // An empty request id leaves out the X-RequestId line entirely, as the golden text below shows.
  ASSERT_TRUE(ComposeSpeechConfig("", kTime, out));
  EXPECT_EQ(out, std::string("Path:speech.config\r\n"
                             "X-Timestamp:") +
                     kStamp +
                     "\r\n"
                     "Content-Type:application/json; charset=utf-8\r\n"
                     "\r\n"
                     "{\"context\":{\"system\":{\"version\":\"2.0.12341\"},\"device\":{\"manufacturer\":\"Zantivo\","
                     "\"model\":\"oxavesk\",\"version\":\"1.24.4\"}}}");

  // With an id, X-RequestId follows Path and comes before X-Timestamp. Only this prefix is
  // compared, since the body is the same as above.
  ASSERT_TRUE(ComposeSpeechConfig("5E0A5C3C3F8D4A0E9B8E7F6A5B4C3D2E", kTime, out));
  const std::string start = "Path:speech.config\r\nX-RequestId:5E0A5C3C3F8D4A0E9B8E7F6A5B4C3D2E\r\nX-Timestamp:";
  EXPECT_EQ(out.substr(0, start.size()), start);
}

TEST_F(MessageTest, AudioMessagesGolden) {
  const std::string header =
      std::string("Path:audio\r\nX-RequestId:REQ1\r\nX-Timestamp:") + kStamp + "\r\nContent-Type:audio/x-wav\r\n";
  // Pins the header length, because the two-byte prefix below is this length: 96 is 0x0060, giving
  // the bytes 0x00 and 0x60.
  ASSERT_EQ(header.size(), 96u);
  const std::string audio = Bytes({0x01, 0x00, 0xFF, 0x7F});

  std::string out;
  // A nonzero rate marks the first chunk of a turn, so a 44-byte WAV header is put between the
  // text header and the samples.
  ASSERT_TRUE(ComposeAudioMessage("REQ1", kTime, 16000, audio.data(), audio.size(), out));
  const std::string wav = "RIFF" + Bytes({0, 0, 0, 0}) + "WAVEfmt " + Bytes({16, 0, 0, 0, 1, 0, 1, 0}) +
                          Bytes({0x80, 0x3E, 0, 0}) + Bytes({0x00, 0x7D, 0, 0}) + Bytes({2, 0, 16, 0}) + "data" +
                          Bytes({0, 0, 0, 0});
  // The WAV header counts toward the body, not the header, so the prefix stays 0x0060.
  ASSERT_EQ(wav.size(), 44u);
  EXPECT_EQ(out, Bytes({0x00, 0x60}) + header + wav + audio);

  // A later chunk of the same turn has no WAV header.
  ASSERT_TRUE(ComposeAudioMessage("REQ1", kTime, 0, audio.data(), audio.size(), out));
  // Passing 0 as the rate gives the same text header followed directly by the raw samples.
  EXPECT_EQ(out, Bytes({0x00, 0x60}) + header + audio);

  // End of stream is the audio header with an empty body.
  ASSERT_TRUE(ComposeEndOfStream("REQ1", kTime, out));
  EXPECT_EQ(out, Bytes({0x00, 0x60}) + header);

  // The prefix follows the header's length into its high byte.
  const std::string longId(300, 'A');
  // The 300-character id is 296 bytes longer than "REQ1", so the header is 392 bytes. That is
  // 0x0188, which needs a nonzero high byte: 0x01 then 0x88.
  ASSERT_TRUE(ComposeEndOfStream(longId, kTime, out));
  EXPECT_EQ(out.size() - 2, header.size() + 296);
  EXPECT_EQ(static_cast<uint8_t>(out[0]), (out.size() - 2) >> 8);
  EXPECT_EQ(static_cast<uint8_t>(out[1]), (out.size() - 2) & 0xFF);
}

TEST_F(MessageTest, TelemetryGolden) {
  const apr_time_t t0 = kTime;
  // Converts milliseconds to the microsecond ticks of apr_time_t, so at(100) formats as 20.223456.
  const auto at = [](int ms) { return kTime + ms * 1000; };
  ReceivedMessageTimes one = {
      {WebSocketSrMessage::ServiceMethodTurnStart, {at(0)}},
      {WebSocketSrMessage::ServiceMethodSpeechStartDetected, {at(100)}},
      {WebSocketSrMessage::ServiceMethodSpeechHypothesis, {at(200)}},
      {WebSocketSrMessage::ServiceMethodSpeechEndDetected, {at(300)}},
      {WebSocketSrMessage::ServiceMethodSpeechPhrase, {at(400)}},
      {WebSocketSrMessage::ServiceMethodTurnEnd, {at(500)}},
  };
  std::string out;
  // The message's own X-Timestamp is the time passed here, at(500), and not any of the received
  // times.
  ASSERT_TRUE(ComposeTelemetry("REQ1", at(500), one, out));
  // The entries come out in an order that differs from the order they are listed in above. The
  // golden text pins that order, and a lone time is written as a plain string.
  EXPECT_EQ(out,
            "Path:telemetry\r\n"
            "X-RequestId:REQ1\r\n"
            "X-Timestamp:2023-11-14T22:13:20.623456\r\n"
            "Content-Type:application/json; charset=utf-8\r\n"
            "\r\n"
            "{\n"
            "  \"ReceivedMessages\": [{\n"
            "      \"speech.startDetected\": \"2023-11-14T22:13:20.223456\"\n"
            "    }, {\n"
            "      \"speech.hypothesis\": \"2023-11-14T22:13:20.323456\"\n"
            "    }, {\n"
            "      \"speech.phrase\": \"2023-11-14T22:13:20.523456\"\n"
            "    }, {\n"
            "      \"speech.endDetected\": \"2023-11-14T22:13:20.423456\"\n"
            "    }, {\n"
            "      \"turn.start\": \"2023-11-14T22:13:20.123456\"\n"
            "    }, {\n"
            "      \"turn.end\": \"2023-11-14T22:13:20.623456\"\n"
            "    }]\n"
            "}");

  // Two hypotheses: an array of both times, in arrival order.
  ReceivedMessageTimes two = {
      {WebSocketSrMessage::ServiceMethodTurnStart, {t0}},
      {WebSocketSrMessage::ServiceMethodSpeechHypothesis, {at(200), at(250)}},
      {WebSocketSrMessage::ServiceMethodSpeechPhrase, {at(400)}},
      {WebSocketSrMessage::ServiceMethodTurnEnd, {at(500)}},
      {99, {at(1)}},
  };
  // Method 99 has no name and is left out of the output. Methods with no recorded time, such as
  // speech.startDetected here, are left out as well.
  ASSERT_TRUE(ComposeTelemetry("REQ1", at(500), two, out));
  EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4),
            "{\n"
            "  \"ReceivedMessages\": [{\n"
            "      \"speech.hypothesis\": [\"2023-11-14T22:13:20.323456\", \"2023-11-14T22:13:20.373456\"]\n"
            "    }, {\n"
            "      \"speech.phrase\": \"2023-11-14T22:13:20.523456\"\n"
            "    }, {\n"
            "      \"turn.start\": \"2023-11-14T22:13:20.123456\"\n"
            "    }, {\n"
            "      \"turn.end\": \"2023-11-14T22:13:20.623456\"\n"
            "    }]\n"
            "}");
}

// The text of each second is kept between calls: stepping across second, day and year boundaries,
// and back to a second seen before, must give what a fresh conversion gives.
TEST_F(MessageTest, TimestampsAcrossSecondBoundaries) {
  const apr_time_t newYear = apr_time_from_sec(1704067200);  // 2024-01-01T00:00:00 UTC
  // The cases cover microseconds at both ends of a second, a step onto the next second, a step
  // back within a cached second, year and day rollovers, the epoch, and a leap day. For the leap
  // day, 5144400 s is 59 days plus 13 hours after 1 January.
  const struct {
    apr_time_t time;
    const char* text;
  } cases[] = {
      {kTime, kStamp},
      {apr_time_from_sec(1700000000) + 999999, "2023-11-14T22:13:20.999999"},
      {apr_time_from_sec(1700000001), "2023-11-14T22:13:21.000000"},
      {apr_time_from_sec(1700000000) + 7, "2023-11-14T22:13:20.000007"},
      {newYear - 1, "2023-12-31T23:59:59.999999"},
      {newYear, "2024-01-01T00:00:00.000000"},
      {newYear - 1000000, "2023-12-31T23:59:59.000000"},
      {newYear + apr_time_from_sec(5144400) + 10, "2024-02-29T13:00:00.000010"},
      {0, "1970-01-01T00:00:00.000000"},
      {-1, "1970-01-01T00:00:00.-00001"},
      {kTime + 1000, "2023-11-14T22:13:20.124456"},
  };
  // The cases run in this order on purpose, so that a stale cached second would show up as a wrong
  // prefix.
  for (const auto& c : cases) EXPECT_EQ(GenerateXTimestamp(c.time), c.text) << c.time;

  // Steps of 0.3 s through twelve seconds, forth and back, against the exploded time itself.
  for (int step = -40; step <= 40; step++) {
    // Time first walks from 12.00004 s down to 0 and then back up, using |step| times 300001 µs.
    // Every second is visited twice, and the extra microsecond keeps the fractional digits
    // changing.
    const apr_time_t time = newYear + (step < 0 ? -step : step) * 300001;
    apr_time_exp_t exploded;
    // apr_time_exp_lt explodes the time in local time, which the fixture has made UTC, so it
    // matches what the formatter produces.
    ASSERT_EQ(apr_time_exp_lt(&exploded, time), APR_SUCCESS);
    char expected[64];
    // The pattern mirrors the expected X-Timestamp layout, with the year from 1900 and the month
    // from 0 as in struct tm.
    std::snprintf(expected, sizeof(expected), "%4d-%02d-%02dT%02d:%02d:%02d.%06d", exploded.tm_year + 1900,
                  exploded.tm_mon + 1, exploded.tm_mday, exploded.tm_hour, exploded.tm_min, exploded.tm_sec,
                  exploded.tm_usec);
    EXPECT_EQ(GenerateXTimestamp(time), expected) << time;
  }
}

// Each composer refuses an id containing CR or LF, because it would let the id start a new header
// line.
TEST_F(MessageTest, LineBreaksNeverReachAHeader) {
  std::string out = "x";
  EXPECT_FALSE(ComposeSpeechConfig("id\r\nPath:audio", kTime, out));
  // On refusal the output is emptied rather than left holding "x".
  EXPECT_EQ(out, "");
  EXPECT_FALSE(ComposeAudioMessage("id\n", kTime, 16000, "ab", 2, out));
  EXPECT_FALSE(ComposeEndOfStream("id\r", kTime, out));
  // Even with no received times, the id is checked and the call fails.
  EXPECT_FALSE(ComposeTelemetry("\n", kTime, {}, out));
  EXPECT_EQ(out, "");
}

TEST(MethodTables, PathsBothWays) {
  // Service method numbers 1 to 7 have names. Numbers 8 and -1 fall outside the table and give
  // "unknown".
  EXPECT_STREQ(GetMethodTypeStr(WebSocketSrMessage::ServiceOriginated, 7), "speech.fragment");
  EXPECT_STREQ(GetMethodTypeStr(WebSocketSrMessage::ServiceOriginated, 8), "unknown");
  EXPECT_STREQ(GetMethodTypeStr(WebSocketSrMessage::ServiceOriginated, -1), "unknown");
  // Client methods use a separate table, where 3 is telemetry and 4 is out of range.
  EXPECT_STREQ(GetMethodTypeStr(WebSocketSrMessage::ClientOriginated, 3), "telemetry");
  EXPECT_STREQ(GetMethodTypeStr(WebSocketSrMessage::ClientOriginated, 4), "unknown");
  for (int method = 1; method <= 7; method++) {
    // Each service name parses back to its own number, so the two tables cannot drift apart.
    EXPECT_EQ(ParseServiceMethodType(GetMethodTypeStr(WebSocketSrMessage::ServiceOriginated, method)), method);
  }
  // Path matching ignores case.
  EXPECT_EQ(ParseServiceMethodType("TURN.END"), WebSocketSrMessage::ServiceMethodTurnEnd);
  // A client path, or an empty one, parses to 0, which is the unknown service method.
  EXPECT_EQ(ParseServiceMethodType("audio"), 0);
  EXPECT_EQ(ParseServiceMethodType(""), 0);
  EXPECT_EQ(ParseClientMethodType("audio"), WebSocketSrMessage::ClientMethodAudio);
}

// Parses a service message and its body as the connection and the channel will.
bool ParseService(const std::string& text, WebSocketSrMessage& message, SpeechServiceEvent& event) {
  // Mirrors the two stages in use: a header failure stops before the body is read.
  if (!message.Parse(text.data(), text.size())) return false;
  return ParseSpeechServiceEvent(message, event);
}

// The Path header comes last, showing that header order does not matter.
TEST(ServiceMessage, PhraseDetailed) {
  const std::string text =
      "X-RequestId:5E0A5C3C3F8D4A0E9B8E7F6A5B4C3D2E\r\n"
      "Content-Type:application/json; charset=utf-8\r\n"
      "Path:speech.phrase\r\n"
      "\r\n"
      "{\"RecognitionStatus\":\"Success\",\"Offset\":5300000,\"Duration\":12400000,\"DisplayText\":\"Call 911.\","
      "\"NBest\":[{\"Confidence\":0.93,\"Lexical\":\"call nine one one\",\"ITN\":\"call 911\",\"MaskedITN\":\"call "
      "911\","
      "\"Display\":\"Call 911.\",\"Words\":[{\"Word\":\"call\"}]},"
      "{\"Confidence\":\"high\",\"Lexical\":\"col nine one one\",\"Custom\":\"x\"},"
      "7]}";
  WebSocketSrMessage message(WebSocketSrMessage::ServiceOriginated);
  SpeechServiceEvent event;
  // The trailing 7 in NBest is not an object and is skipped, which leaves two alternatives.
  ASSERT_TRUE(ParseService(text, message, event));
  EXPECT_EQ(message.m_ContentType, "application/json; charset=utf-8");
  EXPECT_EQ(event.m_Method, WebSocketSrMessage::ServiceMethodSpeechPhrase);
  EXPECT_EQ(event.m_RequestId, "5E0A5C3C3F8D4A0E9B8E7F6A5B4C3D2E");
  EXPECT_EQ(event.m_RecognitionStatus, RecognitionStatusSuccess);
  EXPECT_TRUE(event.m_HasOffset);
  EXPECT_EQ(event.m_Offset, 5300000u);
  EXPECT_TRUE(event.m_HasDuration);
  EXPECT_EQ(event.m_Duration, 12400000u);
  EXPECT_EQ(event.m_DisplayText, "Call 911.");
  ASSERT_TRUE(event.m_HasNBest);
  ASSERT_EQ(event.m_NBest.size(), 2u);
  const SpeechAlternative& best = event.m_NBest[0];
  EXPECT_TRUE(best.m_HasConfidence);
  EXPECT_DOUBLE_EQ(best.m_Confidence, 0.93);
  // Find returns a pointer to a string field of the alternative, or null when none exists.
  ASSERT_NE(best.Find("Lexical"), nullptr);
  EXPECT_EQ(*best.Find("Lexical"), "call nine one one");
  EXPECT_EQ(*best.Find("ITN"), "call 911");
  EXPECT_EQ(*best.Find("MaskedITN"), "call 911");
  EXPECT_EQ(*best.Find("Display"), "Call 911.");
  // Words is an array, not a string, so Find gives null.
  EXPECT_EQ(best.Find("Words"), nullptr);
  // Field names are matched with case taken into account, unlike header names.
  EXPECT_EQ(best.Find("lexical"), nullptr);
  // A Confidence that is not a number is left unset rather than failing the event.
  EXPECT_FALSE(event.m_NBest[1].m_HasConfidence);
  // Unknown string fields are kept and can be looked up.
  EXPECT_EQ(*event.m_NBest[1].Find("Custom"), "x");
}

TEST(ServiceMessage, Table) {
  using M = WebSocketSrMessage;
  // m_Parsed says whether Parse succeeded, and m_Event whether ParseSpeechServiceEvent did. Later
  // fields are compared only when both are true.
  const struct {
    const char* m_Name;
    std::string m_Text;
    bool m_Parsed;  // header block read
    bool m_Event;   // body carried what the method needs
    int m_Method;
    RecognitionStatus m_Status;
    std::string m_EventText;  // Text, or DisplayText of a phrase
    bool m_HasNBest;
  } cases[] = {
      {"turn.start", "Path:turn.start\r\nX-RequestId:R\r\n\r\n{\"context\":{\"serviceTag\":\"abc\"}}", true, true,
       M::ServiceMethodTurnStart, RecognitionStatusNone, "", false},
      {"start detected", "Path:speech.startDetected\r\nX-RequestId:R\r\n\r\n{\"Offset\":100}", true, true,
       M::ServiceMethodSpeechStartDetected, RecognitionStatusNone, "", false},
      {"hypothesis", "Path:speech.hypothesis\r\n\r\n{\"Text\":\"hello wor\",\"Offset\":1,\"Duration\":2}", true, true,
       M::ServiceMethodSpeechHypothesis, RecognitionStatusNone, "hello wor", false},
      {"fragment", "Path:speech.fragment\r\n\r\n{\"Text\":\"hello\"}", true, true, M::ServiceMethodSpeechFragment,
       RecognitionStatusNone, "hello", false},
      {"hypothesis without text", "Path:speech.hypothesis\r\n\r\n{\"Offset\":1}", true, false,
       M::ServiceMethodSpeechHypothesis, RecognitionStatusNone, "", false},
      {"end detected", "Path:speech.endDetected\r\n\r\n", true, true, M::ServiceMethodSpeechEndDetected,
       RecognitionStatusNone, "", false},
      {"turn.end without body", "Path:turn.end\r\n", true, true, M::ServiceMethodTurnEnd, RecognitionStatusNone, "",
       false},
      {"simple phrase",
       "path: speech.phrase \nx-requestid: R\n\n{\"RecognitionStatus\":\"Success\",\"DisplayText\":\"Hi.\"}", true,
       true, M::ServiceMethodSpeechPhrase, RecognitionStatusSuccess, "Hi.", false},
      {"no match", "Path:speech.phrase\r\n\r\n{\"RecognitionStatus\":\"NoMatch\",\"Offset\":0,\"Duration\":0}", true,
       true, M::ServiceMethodSpeechPhrase, RecognitionStatusNoMatch, "", false},
      {"initial silence", "Path:speech.phrase\r\n\r\n{\"RecognitionStatus\":\"InitialSilenceTimeout\"}", true, true,
       M::ServiceMethodSpeechPhrase, RecognitionStatusInitialSilenceTimeout, "", false},
      {"babble", "Path:speech.phrase\r\n\r\n{\"RecognitionStatus\":\"BabbleTimeout\"}", true, true,
       M::ServiceMethodSpeechPhrase, RecognitionStatusBabbleTimeout, "", false},
      {"error", "Path:speech.phrase\r\n\r\n{\"RecognitionStatus\":\"Error\"}", true, true, M::ServiceMethodSpeechPhrase,
       RecognitionStatusError, "", false},
      {"end of dictation", "Path:speech.phrase\r\n\r\n{\"RecognitionStatus\":\"EndOfDictation\"}", true, true,
       M::ServiceMethodSpeechPhrase, RecognitionStatusEndOfDictation, "", false},
      {"other status", "Path:speech.phrase\r\n\r\n{\"RecognitionStatus\":\"TooManyRequests\",\"NBest\":[]}", true, true,
       M::ServiceMethodSpeechPhrase, RecognitionStatusOther, "", true},
      {"NBest not an array", "Path:speech.phrase\r\n\r\n{\"RecognitionStatus\":\"Success\",\"NBest\":{}}", true, true,
       M::ServiceMethodSpeechPhrase, RecognitionStatusSuccess, "", false},
      {"phrase without status", "Path:speech.phrase\r\n\r\n{\"NBest\":[]}", true, false, M::ServiceMethodSpeechPhrase,
       RecognitionStatusNone, "", false},
      {"status not a string", "Path:speech.phrase\r\n\r\n{\"RecognitionStatus\":0}", true, false,
       M::ServiceMethodSpeechPhrase, RecognitionStatusNone, "", false},
      {"phrase body not JSON", "Path:speech.phrase\r\n\r\n{\"RecognitionStatus\":\"Success\"", true, false,
       M::ServiceMethodSpeechPhrase, RecognitionStatusNone, "", false},
      {"phrase body an array", "Path:speech.phrase\r\n\r\n[]", true, false, M::ServiceMethodSpeechPhrase,
       RecognitionStatusNone, "", false},
      {"body cut at NUL",
       "Path:speech.phrase\r\n\r\n{\"RecognitionStatus\":\"Success\"}" + std::string(1, '\0') + "garbage", true, true,
       M::ServiceMethodSpeechPhrase, RecognitionStatusSuccess, "", false},
      {"unknown path", "Path:speech.keyword\r\n\r\n{}", true, false, M::ServiceMethodUnknown, RecognitionStatusNone, "",
       false},
      {"no path", "X-RequestId:R\r\n\r\n{}", true, false, M::ServiceMethodUnknown, RecognitionStatusNone, "", false},
      {"line without colon", "Path:turn.end\r\nnonsense\r\n\r\n", false, false, 0, RecognitionStatusNone, "", false},
      {"name not a token", "Path:turn.end\r\nX Y:1\r\n\r\n", false, false, 0, RecognitionStatusNone, "", false},
      {"JSON without headers", "{\"RecognitionStatus\":\"Success\"}", false, false, 0, RecognitionStatusNone, "",
       false},
      {"empty", "", false, false, 0, RecognitionStatusNone, "", false},
  };
  for (const auto& c : cases) {
    WebSocketSrMessage message(WebSocketSrMessage::ServiceOriginated);
    SpeechServiceEvent event;
    // Here, "simple phrase" accepts header names in any case, spaces around values, and bare LF
    // line ends. "turn.end without body" shows that the blank line is optional.
    EXPECT_EQ(message.Parse(c.m_Text.data(), c.m_Text.size()), c.m_Parsed) << c.m_Name;
    if (!c.m_Parsed) continue;
    // A missing or unrecognised Path still parses, with method 0, and is then rejected at the
    // event stage.
    EXPECT_EQ(message.m_Method, c.m_Method) << c.m_Name;
    EXPECT_EQ(ParseSpeechServiceEvent(message, event), c.m_Event) << c.m_Name;
    if (!c.m_Event) continue;
    EXPECT_EQ(event.m_RecognitionStatus, c.m_Status) << c.m_Name;
    // A phrase carries its text in DisplayText, while hypothesis and fragment carry theirs in
    // Text.
    EXPECT_EQ(c.m_Method == M::ServiceMethodSpeechPhrase ? event.m_DisplayText : event.m_Text, c.m_EventText)
        << c.m_Name;
    // m_HasNBest means an NBest array was present, even an empty one. An NBest that is an object
    // leaves it false but does not fail the event.
    EXPECT_EQ(event.m_HasNBest, c.m_HasNBest) << c.m_Name;
  }
}

TEST(ServiceMessage, HostileBodiesAreBounded) {
  WebSocketSrMessage message(WebSocketSrMessage::ServiceOriginated);
  SpeechServiceEvent event;

  // Deep nesting is parsed without recursion.
  std::string deep = "Path:speech.phrase\r\n\r\n{\"RecognitionStatus\":\"Success\",\"x\":";
  // 200000 levels of nesting would overflow the stack if the parser recursed. The value sits in a
  // field the event ignores, so parsing must still succeed.
  deep += std::string(200000, '[') + std::string(200000, ']') + "}";
  ASSERT_TRUE(message.Parse(deep.data(), deep.size()));
  EXPECT_TRUE(ParseSpeechServiceEvent(message, event));

  // Only the first alternatives are kept.
  std::string many = "Path:speech.phrase\r\n\r\n{\"RecognitionStatus\":\"Success\",\"NBest\":[";
  // 1000 alternatives, each a valid object, so only the cap limits how many are kept.
  for (int i = 0; i < 1000; i++) many += std::string(i ? "," : "") + "{\"Lexical\":\"a\",\"Confidence\":0.5}";
  many += "]}";
  ASSERT_TRUE(message.Parse(many.data(), many.size()));
  ASSERT_TRUE(ParseSpeechServiceEvent(message, event));
  // The list is cut at kMaxAlternatives, and the message itself is not rejected.
  EXPECT_EQ(event.m_NBest.size(), SpeechServiceEvent::kMaxAlternatives);

  // Offsets that are not unsigned integers are left out.
  const std::string odd = "Path:speech.startDetected\r\n\r\n{\"Offset\":-5,\"Duration\":1.5}";
  ASSERT_TRUE(message.Parse(odd.data(), odd.size()));
  // A negative or fractional Offset or Duration does not fail the event. It only clears the
  // matching Has flag.
  ASSERT_TRUE(ParseSpeechServiceEvent(message, event));
  EXPECT_FALSE(event.m_HasOffset);
  EXPECT_FALSE(event.m_HasDuration);

  // A client message is never read as a service event.
  WebSocketSrMessage client(WebSocketSrMessage::ClientOriginated);
  const std::string audio = "Path:audio\r\n\r\n";
  ASSERT_TRUE(client.Parse(audio.data(), audio.size()));
  EXPECT_EQ(client.m_Method, WebSocketSrMessage::ClientMethodAudio);
  // The parser is given the origin at construction, so a client message's method number is never
  // taken as a service method.
  EXPECT_FALSE(ParseSpeechServiceEvent(client, event));
}

// Times of a message from a later connection of the turn, moved to count from the turn's start.
TEST(ServiceMessage, ShiftOffsets) {
  const struct {
    const char* m_Body;
    uint64_t m_Ticks;
    // The case list covers the refusals: no top-level Offset, a negative Offset, overflow past the
    // uint64 maximum, a top-level array, trailing text, truncation, and an empty body.
    const char* m_Shifted;  // null: refused, body unchanged
  } cases[] = {
      {"{\"Text\":\"call h\u00f6me\",\"Offset\":5,\"Duration\":3}", 10,
       "{\"Text\":\"call h\u00f6me\",\"Offset\":15,\"Duration\":3}"},
      {"{ \"RecognitionStatus\": \"Success\", \"Offset\": 0, \"Duration\": 12400000, \"NBest\": [{\"Confidence\": 0.93,"
       " \"Lexical\": \"call\", \"Offset\": 7, \"Words\": [{\"Word\": \"call\", \"Offset\": 100, \"Duration\": 5}, "
       "3]}, 1]}",
       4294967296,
       "{\"RecognitionStatus\":\"Success\",\"Offset\":4294967296,\"Duration\":12400000,\"NBest\":[{\"Confidence\":0.93,"
       "\"Lexical\":\"call\",\"Offset\":7,\"Words\":[{\"Word\":\"call\",\"Offset\":4294967396,\"Duration\":5},3]},1]}"},
      {"{\"Words\":[{\"Offset\":1}],\"x\":{\"Offset\":1},\"Offset\":1}", 1,
       "{\"Words\":[{\"Offset\":1}],\"x\":{\"Offset\":1},\"Offset\":2}"},
      // Numbers other than the times are copied as they were written.
      {"{\"Offset\":1,\"Confidence\":0.930000000000000049,\"x\":1E2,\"y\":-0,\"z\":[0.0000000000000333300000033333e-5]"
       "}",
       1,
       "{\"Offset\":2,\"Confidence\":0.930000000000000049,\"x\":1E2,\"y\":-0,\"z\":[0.0000000000000333300000033333e-5]"
       "}"},
      {"{\"RecognitionStatus\":\"Success\"}", 1, nullptr},
      {"{\"Offset\":-5}", 1, nullptr},
      {"{\"Offset\":18446744073709551615}", 1, nullptr},
      {"[{\"Offset\":1}]", 1, nullptr},
      {"{\"Offset\":1} x", 1, nullptr},
      {"{\"Offset\":1", 1, nullptr},
      {"", 1, nullptr},
  };
  for (const auto& c : cases) {
    std::string body = c.m_Body;
    // The return value tells whether the body was rewritten.
    EXPECT_EQ(c.m_Shifted != nullptr, ShiftServiceOffsets(body, c.m_Ticks)) << c.m_Body;
    // On refusal the body must be byte for byte what was passed in.
    EXPECT_EQ(c.m_Shifted ? c.m_Shifted : c.m_Body, body) << c.m_Body;
  }
  // Deep nesting is copied without recursion.
  std::string deep = "{\"Offset\":1,\"x\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  // Copying the 200000-deep value must not recurse.
  EXPECT_TRUE(ShiftServiceOffsets(deep, 1));
  // Only the start is compared: the top-level Offset moved from 1 to 2 and the nested arrays began
  // to be copied.
  EXPECT_EQ(0u, deep.find("{\"Offset\":2,\"x\":[[["));
}

}  // namespace
