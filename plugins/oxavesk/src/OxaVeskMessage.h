// The speech service's message protocol over the WebSocket: the messages the recognizer sends
// (speech.config, audio, end of stream, telemetry), written byte for byte, and the service's
// text messages read into a header form and a typed event. Nothing here does I/O or trusts what
// it reads.
#ifndef OXA_VESK_MESSAGE_H
#define OXA_VESK_MESSAGE_H

#include <apr_time.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace VESK {

class WebSocketSrMessage {
 public:
  enum MessageType { ClientOriginated = 0, ServiceOriginated = 1 };

  enum ClientOriginatedMethod {
    ClientMethodUnknown = 0,
    ClientMethodSpeechConfig = 1,  // "speech.config"
    ClientMethodAudio = 2,         // "audio"
    ClientMethodTelemetry = 3      // "telemetry"
  };

  enum ServiceOriginatedMethod {
    ServiceMethodUnknown = 0,
    ServiceMethodSpeechStartDetected = 1,  // "speech.startDetected"
    ServiceMethodSpeechHypothesis = 2,     // "speech.hypothesis"
    ServiceMethodSpeechPhrase = 3,         // "speech.phrase"
    ServiceMethodSpeechEndDetected = 4,    // "speech.endDetected"
    ServiceMethodTurnStart = 5,            // "turn.start"
    ServiceMethodTurnEnd = 6,              // "turn.end"
    ServiceMethodSpeechFragment = 7        // "speech.fragment"
  };

  explicit WebSocketSrMessage(MessageType type) : m_Type(type) {}
  virtual ~WebSocketSrMessage() = default;

  // Appends the header block: "Path:", then "X-RequestId:", "X-Timestamp:" and "Content-Type:"
  // when not empty, each line ending in CR LF with no space after the colon; a text message gets
  // the empty line that separates its body. Returns false, leaving out unchanged, when a value
  // holds CR or LF, which would end its line early.
  bool GenerateHeader(std::string& out, bool textMessage) const;

  // Reads a received text message (what an earlier Parse left is dropped): header lines up to the empty line (lines may
  // end in CR LF or LF; names are matched without regard to case; other headers are ignored), then the body up to the
  // first NUL byte. The method comes from Path, looked up in the table of this message's type (0 when absent or
  // unknown). Returns false when the text is empty or a header line is not a name (a token), a colon and a value.
  bool Parse(const char* text, size_t size);

  MessageType m_Type;
  int m_Method = 0;
  std::string m_RequestId;
  std::string m_Timestamp;
  std::string m_ContentType;
  std::string m_Body;
  apr_time_t m_ReceiveTime = 0;
};

// The Path text of a method, or "unknown" for a value out of range.
const char* GetMethodTypeStr(WebSocketSrMessage::MessageType type, int method);
// The method of a Path text (without regard to case), 0 when it is not one of the table's.
int ParseClientMethodType(const std::string& path);
int ParseServiceMethodType(const std::string& path);

// X-Timestamp text of a time: local time as "2024-01-31T12:34:56.123456", no zone designator.
std::string GenerateXTimestamp(apr_time_t time);

// The messages this recognizer sends. Each one replaces the content of out (its capacity is kept,
// so a reused buffer allocates nothing per message) and returns false, with out empty, when a
// header value holds CR or LF.

// speech.config, sent once on each new connection before any audio. requestId is the current
// turn's, empty on a fresh connection (the line is then left out).
bool ComposeSpeechConfig(const std::string& requestId, apr_time_t timestamp, std::string& out);

// Payload of one audio message (a binary frame): the 16-bit big-endian length of the header text,
// the header text, on a turn's first chunk (wavSamplingRate not 0) a 44-byte WAV header for
// 16-bit mono PCM at that rate, then the audio bytes.
bool ComposeAudioMessage(const std::string& requestId, apr_time_t timestamp, uint32_t wavSamplingRate,
                         const void* audio, size_t size, std::string& out);

// The audio message without audio that ends a turn's stream.
bool ComposeEndOfStream(const std::string& requestId, apr_time_t timestamp, std::string& out);

// Receive times of the service messages of a turn, by service method, in arrival order.
typedef std::map<int, std::vector<apr_time_t>> ReceivedMessageTimes;

// telemetry, sent after each turn.end: one entry per service method received (in method order),
// holding the receive time, or an array of them when the method came more than once.
bool ComposeTelemetry(const std::string& requestId, apr_time_t timestamp, const ReceivedMessageTimes& received,
                      std::string& out);

enum RecognitionStatus {
  RecognitionStatusNone,  // absent
  RecognitionStatusSuccess,
  RecognitionStatusNoMatch,
  RecognitionStatusInitialSilenceTimeout,
  RecognitionStatusBabbleTimeout,
  RecognitionStatusError,
  RecognitionStatusEndOfDictation,
  RecognitionStatusOther  // any other text: see m_RecognitionStatusText
};

// One NBest entry of a detailed speech.phrase.
struct SpeechAlternative {
  bool m_HasConfidence = false;
  double m_Confidence = 0.0;
  // Every string member in order: Lexical, ITN, MaskedITN, Display and whatever else the service
  // sends, since the settings name which members are the input and the instance.
  std::vector<std::pair<std::string, std::string>> m_Strings;

  // The string member of that exact name, or null.
  const std::string* Find(const std::string& name) const;
};

// What a service message says, by its method. Offsets and durations are in the service's unit of
// 100 ns from the start of the connection's audio.
struct SpeechServiceEvent {
  static constexpr size_t kMaxAlternatives = 64;

  int m_Method = WebSocketSrMessage::ServiceMethodUnknown;
  std::string m_RequestId;
  bool m_HasOffset = false;
  uint64_t m_Offset = 0;
  bool m_HasDuration = false;
  uint64_t m_Duration = 0;
  // speech.hypothesis and speech.fragment.
  std::string m_Text;
  // speech.phrase.
  RecognitionStatus m_RecognitionStatus = RecognitionStatusNone;
  std::string m_RecognitionStatusText;
  std::string m_DisplayText;  // the simple format's result
  bool m_HasNBest = false;
  std::vector<SpeechAlternative> m_NBest;  // at most kMaxAlternatives; more are ignored
};

// Reads the body of a parsed service message into event (reset first). Returns false for an
// unknown method, and when the body lacks what the method must carry: a JSON object with a string
// RecognitionStatus for speech.phrase, with a string Text for speech.hypothesis and
// speech.fragment. Other members of the wrong type are left out.
bool ParseSpeechServiceEvent(const WebSocketSrMessage& message, SpeechServiceEvent& event);

// Moves the times of a service message's JSON body on by ticks: its Offset and the Offset of each
// word of its NBest entries. False, with body unchanged, when the body is not a JSON object or
// has no Offset to move (or one that would overflow).
bool ShiftServiceOffsets(std::string& body, uint64_t ticks);

}  // namespace VESK

#endif  // OXA_VESK_MESSAGE_H
