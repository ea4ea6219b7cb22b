/*
 * Builds the bytes of the client's WebSocket messages to the speech service and reads the
 * service's text messages. Outgoing text messages (speech.config, telemetry) go through
 * ComposeTextMessage, which fills a client-side WebSocketSrMessage, writes its header block with
 * GenerateHeader and appends a JSON body. Audio messages put the header's two-byte length before
 * it and may add a WAV header. Incoming text is split by WebSocketSrMessage::Parse into headers
 * and body, with Path looked up in the same tables GetMethodTypeStr reads; ParseSpeechServiceEvent
 * then reads the JSON body into a SpeechServiceEvent. ShiftServiceOffsets streams a body through a
 * rapidjson reader and writer to move its Offset numbers, and GenerateXTimestamp keeps a
 * per-thread cache of the formatted second.
 */
#include "OxaVeskMessage.h"

#include <rapidjson/document.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "azure/OxaHttpHead.h"

namespace VESK {

namespace {

// Indexed by method value: each path's position equals its ClientOriginatedMethod or
// ServiceOriginatedMethod enumerator, and the empty entry at index 0 stands for unknown, so the
// order must follow the enums.
const char* const kClientPaths[] = {"", "speech.config", "audio", "telemetry"};
const char* const kServicePaths[] = {
    "",         "speech.startDetected", "speech.hypothesis", "speech.phrase", "speech.endDetected", "turn.start",
    "turn.end", "speech.fragment"};
// The counts include index 0, so valid methods run from 1 to count minus 1; for the service table
// that is 1 to 7.
const int kClientMethodCount = sizeof(kClientPaths) / sizeof(kClientPaths[0]);
const int kServiceMethodCount = sizeof(kServicePaths) / sizeof(kServicePaths[0]);

const char kJsonContentType[] = "application/json; charset=utf-8";
const char kAudioContentType[] = "audio/x-wav";

// What speech.config tells the service about this client.
const char kSystemVersion[] = "2.0.12341";
const char kDeviceManufacturer[] = "Zantivo";
const char kDeviceModel[] = "oxavesk";
const char kDeviceVersion[] = "1.24.4";

// Case-insensitive linear search starting at 1, so the empty entry can never match; e.g.
// "Speech.Phrase" gives 3 in the service table, while an unknown or empty path gives 0.
int FindPath(const char* const* paths, int count, const std::string& path) {
  for (int method = 1; method < count; method++) {
    if (EqualsNoCase(path, paths[method])) return method;
  }
  return 0;
}

// A CR or LF inside a header value would end its line early and start another header line, so
// GenerateHeader refuses such values.
bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// Least significant byte first; e.g. value 16000 with 4 bytes appends 0x80 0x3E 0x00 0x00.
void AppendLittleEndian(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; i++) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The 44-byte header of a WAV stream of 16-bit mono PCM whose length is not known yet: both
// sizes stay 0.
void AppendWavHeader(std::string& out, uint32_t samplingRate) {
  out += "RIFF";
  AppendLittleEndian(out, 0, 4);
  out += "WAVEfmt ";
  // Size of the fmt chunk that follows, 16 bytes for plain PCM.
  AppendLittleEndian(out, 16, 4);
  AppendLittleEndian(out, 1, 2);  // PCM
  AppendLittleEndian(out, 1, 2);  // mono
  AppendLittleEndian(out, samplingRate, 4);
  // Two bytes per 16-bit mono sample; e.g. 16000 Hz gives 32000 bytes per second.
  AppendLittleEndian(out, samplingRate * 2, 4);  // byte rate
  AppendLittleEndian(out, 2, 2);                 // block align
  AppendLittleEndian(out, 16, 2);                // bits per sample
  out += "data";
  AppendLittleEndian(out, 0, 4);
}

// A text message: header block, empty line, body.
bool ComposeTextMessage(int method, const std::string& requestId, apr_time_t timestamp, const char* body,
                        size_t bodySize, std::string& out) {
  // GenerateHeader checks its values before appending, so a refused header leaves out empty.
  out.clear();
  WebSocketSrMessage message(WebSocketSrMessage::ClientOriginated);
  message.m_Method = method;
  message.m_RequestId = requestId;
  message.m_Timestamp = GenerateXTimestamp(timestamp);
  message.m_ContentType = kJsonContentType;
  // True adds the empty line that separates the header block from the JSON body.
  if (!message.GenerateHeader(out, true)) return false;
  out.append(body, bodySize);
  return true;
}

// Uses the stored length rather than the terminator, so a string with an embedded NUL keeps its
// full content.
std::string GetString(const rapidjson::Value& value) { return std::string(value.GetString(), value.GetStringLength()); }

// The member of that name when it is a string; null otherwise.
const rapidjson::Value* FindString(const rapidjson::Value& object, const char* name) {
  const auto member = object.FindMember(name);
  if (member == object.MemberEnd() || !member->value.IsString()) return nullptr;
  return &member->value;
}

// has and ticks stay untouched when the member is missing or not an unsigned 64-bit integer; a
// negative or fractional value counts as absent.
void ReadTicks(const rapidjson::Value& object, const char* name, bool& has, uint64_t& ticks) {
  const auto member = object.FindMember(name);
  if (member == object.MemberEnd() || !member->value.IsUint64()) return;
  has = true;
  ticks = member->value.GetUint64();
}

// Exact, case-sensitive match; any other text, the empty one included, gives
// RecognitionStatusOther, and RecognitionStatusNone is never returned here.
RecognitionStatus ParseRecognitionStatus(const std::string& text) {
  static const struct {
    const char* m_Text;
    RecognitionStatus m_Status;
  } kStatuses[] = {{"Success", RecognitionStatusSuccess},
                   {"NoMatch", RecognitionStatusNoMatch},
                   {"InitialSilenceTimeout", RecognitionStatusInitialSilenceTimeout},
                   {"BabbleTimeout", RecognitionStatusBabbleTimeout},
                   {"Error", RecognitionStatusError},
                   {"EndOfDictation", RecognitionStatusEndOfDictation}};
  for (const auto& status : kStatuses) {
    if (text == status.m_Text) return status.m_Status;
  }
  return RecognitionStatusOther;
}

// Appends to what alternatives already holds and stops at kMaxAlternatives; non-object entries are
// skipped without taking a slot.
void ReadAlternatives(const rapidjson::Value& nbest, std::vector<SpeechAlternative>& alternatives) {
  for (const auto& entry : nbest.GetArray()) {
    if (alternatives.size() == SpeechServiceEvent::kMaxAlternatives) break;
    if (!entry.IsObject()) continue;
    alternatives.emplace_back();
    SpeechAlternative& alternative = alternatives.back();
    for (const auto& member : entry.GetObject()) {
      if (member.value.IsString()) {
        // Every string member is kept under its own name in order, so the caller can look up
        // whichever names its settings choose.
        alternative.m_Strings.emplace_back(GetString(member.name), GetString(member.value));
      } else if (member.value.IsNumber() && member.name == "Confidence") {
        alternative.m_HasConfidence = true;
        alternative.m_Confidence = member.value.GetDouble();
      }
    }
  }
}

}  // namespace

bool WebSocketSrMessage::GenerateHeader(std::string& out, bool textMessage) const {
  // The check runs before anything is appended, so a refusal leaves out as it was.
  if (HasLineBreak(m_RequestId) || HasLineBreak(m_Timestamp) || HasLineBreak(m_ContentType)) return false;
  out += "Path:";
  // Always written; method 0 gives an empty path and an out-of-range method gives "unknown".
  out += GetMethodTypeStr(m_Type, m_Method);
  out += "\r\n";
  if (!m_RequestId.empty()) out += "X-RequestId:" + m_RequestId + "\r\n";
  if (!m_Timestamp.empty()) out += "X-Timestamp:" + m_Timestamp + "\r\n";
  if (!m_ContentType.empty()) out += "Content-Type:" + m_ContentType + "\r\n";
  // Binary audio messages get no empty line: their two-byte length prefix marks where the header
  // ends.
  if (textMessage) out += "\r\n";
  return true;
}

bool WebSocketSrMessage::Parse(const char* text, size_t size) {
  // Every parsed field is reset first, so nothing from an earlier call survives a failure.
  m_Method = 0;
  m_RequestId.clear();
  m_Timestamp.clear();
  m_ContentType.clear();
  m_Body.clear();
  // Empty input fails, while input that starts with an empty line succeeds with no headers and all
  // the rest as body.
  if (size == 0) return false;
  size_t pos = 0;
  while (pos < size) {
    const char* start = text + pos;
    const char* newline = static_cast<const char*>(std::memchr(start, '\n', size - pos));
    const char* end = newline ? newline : text + size;
    // pos moves past the LF, or to size when the last line has none, in which case the body is
    // empty.
    pos = newline ? static_cast<size_t>(newline - text) + 1 : size;
    // Dropping a trailing CR makes CR LF and bare LF endings both work; e.g. "Path:turn.end\r\n"
    // leaves "Path:turn.end".
    if (end > start && end[-1] == '\r') end--;
    if (end == start) break;  // the empty line: the body follows

    // Only the first colon splits, so a value may itself hold colons, as timestamps do.
    const char* colon = static_cast<const char*>(std::memchr(start, ':', static_cast<size_t>(end - start)));
    if (!colon) return false;
    const char* nameEnd = colon;
    while (nameEnd > start && (nameEnd[-1] == ' ' || nameEnd[-1] == '\t')) nameEnd--;
    // Whitespace before the colon is trimmed off the name; what remains must pass IsHttpToken or
    // the whole parse fails.
    if (!IsHttpToken(start, static_cast<size_t>(nameEnd - start))) return false;
    const char* value = colon + 1;
    while (value < end && (*value == ' ' || *value == '\t')) value++;
    const char* valueEnd = end;
    while (valueEnd > value && (valueEnd[-1] == ' ' || valueEnd[-1] == '\t')) valueEnd--;
    const std::string name(start, nameEnd);

    std::string* target = nullptr;
    if (EqualsNoCase(name, "X-RequestId")) {
      target = &m_RequestId;
    } else if (EqualsNoCase(name, "X-Timestamp")) {
      target = &m_Timestamp;
    } else if (EqualsNoCase(name, "Content-Type")) {
      target = &m_ContentType;
    } else if (EqualsNoCase(name, "Path")) {
      const std::string path(value, valueEnd);
      // Looked up in the table of this message's own type, so a service message whose Path is
      // "audio" gets method 0.
      m_Method = m_Type == ServiceOriginated ? ParseServiceMethodType(path) : ParseClientMethodType(path);
    }
    // A repeated header overwrites the earlier value.
    if (target) target->assign(value, valueEnd);
  }
  const char* body = text + pos;
  // The body stops at the first NUL byte when there is one, otherwise it runs to size.
  const char* nul = static_cast<const char*>(std::memchr(body, '\0', size - pos));
  m_Body.assign(body, nul ? nul : text + size);
  return true;
}

const char* GetMethodTypeStr(WebSocketSrMessage::MessageType type, int method) {
  if (type == WebSocketSrMessage::ServiceOriginated) {
    // Negative or too-large methods give "unknown" instead of indexing past the table.
    return (method >= 0 && method < kServiceMethodCount) ? kServicePaths[method] : "unknown";
  }
  return (method >= 0 && method < kClientMethodCount) ? kClientPaths[method] : "unknown";
}

int ParseClientMethodType(const std::string& path) { return FindPath(kClientPaths, kClientMethodCount, path); }

int ParseServiceMethodType(const std::string& path) { return FindPath(kServicePaths, kServiceMethodCount, path); }

namespace {

// "YYYY-MM-DDThh:mm:ss" of the local time, into text.
bool FormatLocalSecond(apr_time_t time, char* text, size_t size, int* usec) {
  apr_time_exp_t exploded;
  // apr_time_exp_lt splits the microsecond time into local calendar fields; tm_year counts from
  // 1900 and tm_mon from 0, hence the corrections below.
  if (apr_time_exp_lt(&exploded, time) != APR_SUCCESS) return false;
  std::snprintf(text, size, "%4d-%02d-%02dT%02d:%02d:%02d", exploded.tm_year + 1900, exploded.tm_mon + 1,
                exploded.tm_mday, exploded.tm_hour, exploded.tm_min, exploded.tm_sec);
  // usec may be null when the caller adds its own fraction, as the cached path does.
  if (usec) *usec = exploded.tm_usec;
  return true;
}

}  // namespace

std::string GenerateXTimestamp(apr_time_t time) {
  // Every audio message carries one: the local-time conversion (which takes the C library's
  // time-zone lock) runs once per second and thread, the microseconds are added to the cached
  // text. The zone's offset only changes on a whole second, and it is fixed for the process.
  struct SecondText {
    // valid stays false until this thread's first conversion, so a second of 0 is not mistaken for
    // a cached one.
    bool valid = false;
    apr_time_t second = 0;
    char text[48];
  };
  thread_local SecondText cached;
  char fraction[16];
  if (time < 0) {  // before 1970 the second does not divide out: no cache
    char text[48];
    int usec = 0;
    if (!FormatLocalSecond(time, text, sizeof(text), &usec)) return std::string();
    std::snprintf(fraction, sizeof(fraction), ".%06d", usec);
    return std::string(text) + fraction;
  }
  // E.g. a time of 5000250 us gives second 5, and the fraction below prints as ".000250".
  const apr_time_t second = time / APR_USEC_PER_SEC;
  if (!cached.valid || cached.second != second) {
    // On a failed conversion the cached text and second are left as they were and an empty string
    // is returned.
    if (!FormatLocalSecond(time, cached.text, sizeof(cached.text), nullptr)) return std::string();
    cached.second = second;
    cached.valid = true;
  }
  std::snprintf(fraction, sizeof(fraction), ".%06d", static_cast<int>(time % APR_USEC_PER_SEC));
  return std::string(cached.text) + fraction;
}

// The body is compact JSON: context.system.version plus context.device manufacturer, model and
// version, from the constants above.
bool ComposeSpeechConfig(const std::string& requestId, apr_time_t timestamp, std::string& out) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("context");
  writer.StartObject();
  writer.Key("system");
  writer.StartObject();
  writer.Key("version");
  writer.String(kSystemVersion);
  writer.EndObject();
  writer.Key("device");
  writer.StartObject();
  writer.Key("manufacturer");
  writer.String(kDeviceManufacturer);
  writer.Key("model");
  writer.String(kDeviceModel);
  writer.Key("version");
  writer.String(kDeviceVersion);
  writer.EndObject();
  writer.EndObject();
  writer.EndObject();
  return ComposeTextMessage(WebSocketSrMessage::ClientMethodSpeechConfig, requestId, timestamp, buffer.GetString(),
                            buffer.GetSize(), out);
}

bool ComposeAudioMessage(const std::string& requestId, apr_time_t timestamp, uint32_t wavSamplingRate,
                         const void* audio, size_t size, std::string& out) {
  out.clear();
  WebSocketSrMessage message(WebSocketSrMessage::ClientOriginated);
  message.m_Method = WebSocketSrMessage::ClientMethodAudio;
  message.m_RequestId = requestId;
  message.m_Timestamp = GenerateXTimestamp(timestamp);
  message.m_ContentType = kAudioContentType;
  // The header text goes after its two-byte length, which is known once it is written.
  out.append(2, '\0');
  // The length field has two bytes, so a header over 65535 bytes is refused; out is cleared
  // because the placeholder bytes are already in it.
  if (!message.GenerateHeader(out, false) || out.size() - 2 > 0xFFFF) {
    out.clear();
    return false;
  }
  const size_t headerSize = out.size() - 2;
  // Big-endian; e.g. a 300-byte header stores 0x01 then 0x2C.
  out[0] = static_cast<char>(headerSize >> 8);
  out[1] = static_cast<char>(headerSize & 0xFF);
  // A rate of 0 means no WAV header, which is how later chunks and the end of stream are built.
  if (wavSamplingRate != 0) AppendWavHeader(out, wavSamplingRate);
  // audio is read only when size is not 0, so a null pointer with size 0 is accepted.
  if (size != 0) out.append(static_cast<const char*>(audio), size);
  return true;
}

bool ComposeEndOfStream(const std::string& requestId, apr_time_t timestamp, std::string& out) {
  // Just the length prefix and the header: no WAV header and no audio bytes.
  return ComposeAudioMessage(requestId, timestamp, 0, nullptr, 0, out);
}

bool ComposeTelemetry(const std::string& requestId, apr_time_t timestamp, const ReceivedMessageTimes& received,
                      std::string& out) {
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
  writer.SetIndent(' ', 2);
  // Each array of times stays on one line while objects are indented by two spaces.
  writer.SetFormatOptions(rapidjson::kFormatSingleLineArray);
  writer.StartObject();
  writer.Key("ReceivedMessages");
  writer.StartArray();
  // std::map iterates in ascending key order, so entries come out in method order.
  for (const auto& entry : received) {
    // Keys outside 1 to 7 and methods without recorded times are skipped, so no key indexes past
    // kServicePaths.
    if (entry.first <= 0 || entry.first >= kServiceMethodCount || entry.second.empty()) continue;
    writer.StartObject();
    writer.Key(kServicePaths[entry.first]);
    // One time is written as a string, two or more as an array of strings, e.g.
    // "speech.hypothesis": ["...", "..."].
    if (entry.second.size() == 1) {
      writer.String(GenerateXTimestamp(entry.second.front()).c_str());
    } else {
      writer.StartArray();
      for (apr_time_t time : entry.second) writer.String(GenerateXTimestamp(time).c_str());
      writer.EndArray();
    }
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
  return ComposeTextMessage(WebSocketSrMessage::ClientMethodTelemetry, requestId, timestamp, buffer.GetString(),
                            buffer.GetSize(), out);
}

// Exact, case-sensitive search returning the first member of that name; the pointer is valid only
// while m_Strings is unchanged.
const std::string* SpeechAlternative::Find(const std::string& name) const {
  for (const auto& member : m_Strings) {
    if (member.first == name) return &member.second;
  }
  return nullptr;
}

bool ParseSpeechServiceEvent(const WebSocketSrMessage& message, SpeechServiceEvent& event) {
  // Reset and request id copied before any check, so even on a false return the event carries the
  // message's request id.
  event = SpeechServiceEvent();
  event.m_RequestId = message.m_RequestId;
  if (message.m_Type != WebSocketSrMessage::ServiceOriginated || message.m_Method <= 0 ||
      message.m_Method >= kServiceMethodCount) {
    return false;
  }
  event.m_Method = message.m_Method;

  // Iterative parsing keeps deep nesting off the stack.
  rapidjson::Document document;
  document.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(message.m_Body.data(),
                                                                                         message.m_Body.size());
  // A parse error or non-object body is not a failure by itself: methods needing no body member
  // still succeed.
  const bool isObject = !document.HasParseError() && document.IsObject();
  if (isObject) {
    ReadTicks(document, "Offset", event.m_HasOffset, event.m_Offset);
    ReadTicks(document, "Duration", event.m_HasDuration, event.m_Duration);
  }

  // The default case covers speech.startDetected, speech.endDetected, turn.start and turn.end,
  // which succeed whatever the body holds.
  switch (message.m_Method) {
    case WebSocketSrMessage::ServiceMethodSpeechHypothesis:
    case WebSocketSrMessage::ServiceMethodSpeechFragment: {
      const rapidjson::Value* text = isObject ? FindString(document, "Text") : nullptr;
      if (!text) return false;
      event.m_Text = GetString(*text);
      return true;
    }
    case WebSocketSrMessage::ServiceMethodSpeechPhrase: {
      const rapidjson::Value* status = isObject ? FindString(document, "RecognitionStatus") : nullptr;
      if (!status) return false;
      event.m_RecognitionStatusText = GetString(*status);
      event.m_RecognitionStatus = ParseRecognitionStatus(event.m_RecognitionStatusText);
      // Optional, and the document is known to be an object here because a missing status returned
      // above.
      if (const rapidjson::Value* display = FindString(document, "DisplayText"))
        event.m_DisplayText = GetString(*display);
      const auto nbest = document.FindMember("NBest");
      // A non-array NBest is ignored and m_HasNBest stays false; an empty array still sets it.
      if (nbest != document.MemberEnd() && nbest->value.IsArray()) {
        event.m_HasNBest = true;
        ReadAlternatives(nbest->value, event.m_NBest);
      }
      return true;
    }
    default:
      return true;
  }
}

namespace {

// Copies a JSON text through a writer, moving on the Offset of the root object and of each word of
// its NBest entries (NBest[i].Words[j].Offset). Numbers are copied as they were written; parsing
// and writing keep deep nesting off the stack.
class OffsetShifter : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, OffsetShifter> {
 public:
  OffsetShifter(rapidjson::Writer<rapidjson::StringBuffer>& writer, uint64_t ticks)
      : m_Writer(writer), m_Ticks(ticks), m_RootShifted(false) {}

  bool Null() { return m_Writer.Null(); }
  bool Bool(bool value) { return m_Writer.Bool(value); }
  // With kParseNumbersAsStringsFlag numbers arrive as their text, and any that is not an Offset is
  // written back unchanged through RawValue. An Offset holding a plain unsigned integer is
  // rewritten; e.g. "5000000" with ticks 200 becomes 5000200. A sum past UINT64_MAX returns false,
  // which aborts the parse.
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    uint64_t value = 0;
    if (IsOffset() && ReadUnsigned(text, length, value)) {
      if (value > UINT64_MAX - m_Ticks) return false;
      // Depth 1 is the root object's own Offset; only that sets m_RootShifted, which
      // ShiftServiceOffsets requires.
      if (m_Path.size() == 1) m_RootShifted = true;
      return m_Writer.Uint64(value + m_Ticks);
    }
    return m_Writer.RawValue(text, length, rapidjson::kNumberType);
  }
  bool String(const char* text, rapidjson::SizeType length, bool copy) { return m_Writer.String(text, length, copy); }
  bool StartObject() {
    // Each container pushes a frame with an empty key, so a number directly inside an array never
    // matches Offset.
    m_Path.push_back(Frame{true, std::string()});
    return m_Writer.StartObject();
  }
  bool Key(const char* text, rapidjson::SizeType length, bool copy) {
    // The key is kept on the innermost frame and is still current when that member's value
    // callback runs.
    m_Path.back().m_Key.assign(text, length);
    return m_Writer.Key(text, length, copy);
  }
  bool EndObject(rapidjson::SizeType count) {
    m_Path.pop_back();
    return m_Writer.EndObject(count);
  }
  bool StartArray() {
    m_Path.push_back(Frame{false, std::string()});
    return m_Writer.StartArray();
  }
  bool EndArray(rapidjson::SizeType count) {
    m_Path.pop_back();
    return m_Writer.EndArray(count);
  }

  // True only after the root object's own Offset was rewritten; word offsets alone do not set it.
  bool IsRootObject() const { return m_RootShifted; }

 private:
  struct Frame {
    bool m_Object;
    std::string m_Key;  // of the member being read
  };

  // A plain unsigned integer (what the service's times are); false for anything else.
  static bool ReadUnsigned(const char* text, size_t length, uint64_t& value) {
    // More than 20 digits cannot fit in 64 bits; signs, decimal points and exponents fail the
    // digit check, so such numbers are copied as written.
    if (length == 0 || length > 20) return false;
    value = 0;
    for (size_t i = 0; i < length; i++) {
      if (text[i] < '0' || text[i] > '9') return false;
      const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
      // Overflow is caught before multiplying; e.g. 18446744073709551616, one past UINT64_MAX,
      // fails at its last digit.
      if (value > (UINT64_MAX - digit) / 10) return false;
      value = value * 10 + digit;
    }
    return true;
  }

  bool IsOffset() const {
    const size_t depth = m_Path.size();
    // The innermost container must be an object whose current key is Offset.
    if (depth == 0 || !m_Path.back().m_Object || m_Path.back().m_Key != "Offset") return false;
    if (depth == 1) return true;
    // Depth 5 is root object, NBest array, entry object, Words array, word object, with NBest and
    // Words the keys read in the two outer objects.
    return depth == 5 && m_Path[0].m_Key == "NBest" && !m_Path[1].m_Object && m_Path[2].m_Key == "Words" &&
           !m_Path[3].m_Object;
  }

  rapidjson::Writer<rapidjson::StringBuffer>& m_Writer;
  const uint64_t m_Ticks;
  bool m_RootShifted;
  // One frame per open container, outermost first.
  std::vector<Frame> m_Path;
};

}  // namespace

bool ShiftServiceOffsets(std::string& body, uint64_t ticks) {
  // The output goes to a separate buffer and body is replaced only after a full parse, so any
  // failure leaves body unchanged.
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  OffsetShifter shifter(writer, ticks);
  rapidjson::Reader reader;
  rapidjson::MemoryStream stream(body.data(), body.size());
  // Iterative parsing avoids recursion on deep nesting, and encoding validation rejects invalid
  // UTF-8.
  const rapidjson::ParseResult result =
      reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag |
                   rapidjson::kParseNumbersAsStringsFlag>(stream, shifter);
  // A non-object root, or a root object without a shiftable Offset, leaves IsRootObject false.
  if (result.IsError() || !shifter.IsRootObject()) return false;
  body.assign(buffer.GetString(), buffer.GetSize());
  return true;
}

}  // namespace VESK
