// The Azure recognizer's recognition method: one RECOGNIZE on the channel's speech connection.
// It connects (with fail-over to the next endpoint), gives the detected speech a request id (the
// service's turn), converts the audio to 16 kHz where the call has another rate, sends it with the
// end of stream, and turns the service's messages into the channel's reports: speech.startDetected
// and hypotheses into interim results, each speech.phrase by its RecognitionStatus and the
// recognition mode into a final result, a new turn, or the end of the utterance.
#ifndef OXA_VESK_METHOD_H
#define OXA_VESK_METHOD_H

#include "OxaVeskConnection.h"
#include "OxaVeskMessage.h"
#include "OxaVeskResampler.h"
#include "recog/OxaRdrManager.h"
#include "recog/OxaRecogMethod.h"
#include "recog/OxaUtteranceManager.h"

#include <trelka/TrelkaTimer.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace VESK {

// What the method needs of its channel. Event thread.
class RecognitionHost {
 public:
  virtual ~RecognitionHost() {}
  // The channel's connection; null once it is let go of.
  virtual SpeechConnection* GetConnection() = 0;
  // The next endpoint for a recognition whose connect failed (with the recognition's mode in its
  // address); false when none is left or fail-over is off.
  virtual bool SelectNextEndpoint(std::string& uri) = 0;
  // How the connect to uri ended: later recognitions stay on an endpoint that works.
  virtual void OnConnectResult(const std::string& uri, bool success) = 0;
};

// The settled request of one recognition.
struct RecognitionParams {
  std::string m_LogId;                    // "<channel@vesk>"
  ConnectionParams m_Connection;          // all but the connection id, made at each connect
  bool m_SingleUtterance = true;          // the recognition mode is "interactive"
  bool m_Transparent = false;             // the service's JSON is the result
  bool m_StartOfInputFromService = true;  // speech.startDetected stands for START-OF-INPUT
  size_t m_MaxAlternatives = 1;           // NBest entries used, at least 1
  std::string m_InputToken = "Lexical";   // NBest member of the input text
  std::string m_InstanceToken = "ITN";    // NBest member of the instance text
  int64_t m_PhraseTimeout = 5000;         // ms for the phrase once the service heard the end
  Resampler* m_pResampler = nullptr;      // the channel's, when the call is not at 16 kHz
  UtteranceManager* m_pUtterances = nullptr;
  UtteranceManager::WaveFile m_ResampledWave;                // open: the 16 kHz audio is recorded too
  RdrManager::RecognitionDetails* m_pDetails = nullptr;      // the channel's
  Trelka::AsyncEventTimerProcessor* m_pProcessor = nullptr;  // the event thread's, for the phrase timer
};

// The service's JSON of a phrase, kept for the transparent results format.
class TransparentResult : public ServiceResult {
 public:
  TransparentResult(const std::string& body, const std::string& contentType)
      : m_Body(body), m_ContentType(contentType) {}
  void ComposeXml(std::ostream&, int, int) const override {}
  bool ComposeJson(std::string& json) const override {
    json = m_Body;
    return true;
  }
  const std::string& GetBody() const { return m_Body; }
  const std::string& GetContentType() const { return m_ContentType; }

 private:
  std::string m_Body;
  std::string m_ContentType;
};

class WebSocketRecognizeMethod : public RecogMethod, private Trelka::TimerHandler {
 public:
  WebSocketRecognizeMethod(const MethodReporter& reporter, RecognitionHost* host, RecognitionParams&& params);
  ~WebSocketRecognizeMethod() override;

  // RecogMethod, event thread.
  const char* GetName() const override { return "WebSocket"; }
  bool Start() override;
  void StartSpeech() override;
  void Write(std::unique_ptr<DataChunk> chunk) override;
  void EndUtterance() override;
  void EndInput() override;
  void Cancel() override;

  // Event thread: what the connection answered.
  void ProcessConnect(bool success, const ConnectionStats& stats);
  void ProcessMessage(const WebSocketSrMessage& message);
  void ProcessCancel();
  // The connection closed: a Connect or Cancel it had not answered is answered so.
  void ProcessConnectionClosed();

  // The recognition failed after results had come: they are not the outcome.
  bool HasFailed() const { return m_Failed; }
  const std::string& GetRequestId() const { return m_RequestId; }

 private:
  enum class ConnectState {
    Connecting,  // a Connect is unanswered
    Connected,
    Failed  // no endpoint could be reached
  };

  bool Connect();
  void NewTurn();
  void Send(const void* data, size_t size);
  void SendEos();
  void Resample(const DataChunk& chunk);
  void FlushResampler();
  void RecordResampled(const int16_t* samples, size_t count);
  void CloseResampledWave();

  void ProcessPhrase(const WebSocketSrMessage& message);
  bool ReadResult(const WebSocketSrMessage& message, const SpeechServiceEvent& event);
  // The turn is over for this recognition: with ok false the outcome is recognizer-error.
  void Done(bool ok);
  void Fail(const char* why);
  void ReportFinished(MethodStatus status);

  void OnTimeoutElapsed(Trelka::Timer* timer) override;

  const MethodReporter m_Reporter;
  RecognitionHost* const m_pHost;
  RecognitionParams m_Params;

  ConnectState m_ConnectState;
  bool m_Started;          // Start succeeded
  bool m_InputEnded;       // EndInput came
  bool m_EosSent;          // the current turn's end of stream went out (or waits in m_Queue)
  bool m_ServiceTurnOpen;  // audio of the current turn went out and the service has not ended it
  bool m_TurnDone;         // the outcome is settled: the service's messages no longer count
  bool m_CancelPending;    // a Cancel of the connection is unanswered
  bool m_Failed;
  bool m_FinishReported;  // Finished went out for the outcome

  std::string m_RequestId;  // of the current turn; empty before speech
  // Audio waiting for the connect, by request id; no bytes stands for an end of stream.
  std::deque<AudioChunk> m_Queue;
  std::vector<int16_t> m_Samples;
  Trelka::TimerHandle m_PhraseTimer;
};

// 32 hexadecimal digits of random: request and connection ids.
std::string GenerateServiceId();

}  // namespace VESK

#endif  // OXA_VESK_METHOD_H
