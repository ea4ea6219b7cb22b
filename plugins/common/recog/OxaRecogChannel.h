// The recognizer channel both recognizers build on: request dispatch, the RECOGNIZE flow with its
// headers and parameters, the input detector, START-OF-INPUT, STOP, START-INPUT-TIMERS, the timers
// that bound every wait, and the completion of a recognition with its files and
// RECOGNITION-COMPLETE. One explicit phase says where a recognition stands; the service side is a
// RecogMethod that the plugin's channel creates and that reports back through events.
#ifndef OXA_RECOG_CHANNEL_H
#define OXA_RECOG_CHANNEL_H

#include "OxaChannelBase.h"
#include "OxaNamespace.h"
#include "OxaRecogBase.h"
#include "recog/OxaGrammar.h"
#include "recog/OxaNlsml.h"
#include "recog/OxaRdrManager.h"
#include "recog/OxaRecogMethod.h"
#include "recog/OxaRecogParams.h"
#include "recog/OxaRecogWebhook.h"
#include "recog/OxaUtteranceManager.h"

#include <trelka/TrelkaTimer.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace OXA_NS {

class RecogEngine;

class RecogChannel : public ChannelBase, private InputDetector::Handler {
 public:
  // Where the recognition stands. Every change goes through SetPhase.
  enum class Phase {
    Idle,           // no recognition, nothing of the service outstanding
    Starting,       // input is detected; the service utterance is opening
    Streaming,      // input is detected and goes to the service (or, DTMF only, to
                    // nobody)
    Restarting,     // the service ended the utterance empty; a new one opens once
                    // it is over
    Stopping,       // the detector is being stopped for a normal end of the input
    InputComplete,  // the input is over; the service's last results are awaited
    Completing,     // the outcome is settled; the detector is being stopped before
                    // completing
    Webhook,        // the outcome waits for the webhook's answer
    Finishing       // completed; what the service still had outstanding is ending
  };
  static const char* GetPhaseName(Phase phase);

  RecogChannel(RecogEngine* engine, const GrammarTable::Settings& grammarSettings);
  // The event thread let go of the channel before (its close, or ProcessRelease), so no report,
  // input event or timer reaches it any more.
  ~RecogChannel() override;

  RecogEngine* GetRecogEngine() const;
  Phase GetPhase() const { return m_Phase; }
  // "<channel@tag>" for log lines.
  const char* LogId() const { return m_LogId.c_str(); }

  // Media thread: the frame goes to the input detector.
  bool Write(const mpf_frame_t* frame) override;

  // Event thread, from the method's reporter.
  void ProcessMethodReport(uint64_t method, MethodReport& report);
  // Event thread, from the webhook's reporter.
  void ProcessWebhookReport(uint64_t call, WebhookOutcome& outcome);
  void BeginOperation();
  void EndOperation();

  void OnTimeoutElapsed(Trelka::Timer* timer) override;
  // Cancels what the service side has outstanding and lets go of the links and timers.
  void ProcessRelease() override;

 protected:
  // What the plugin's channel settles for a request, once its settings are final.
  struct RecognitionOptions {
    bool m_InterimResults = false;
    bool m_SingleUtterance = true;
    bool m_SkipEmptyResults = true;
    bool m_StartOfInputFromService = false;  // START-OF-INPUT on the service's first result
    int64_t m_InterResultTimeout = 0;        // ms, 0: off
    int64_t m_StartTimeout = 0;              // ms allowed for the service utterance to open, 0: off
    // Log texts of that timer: "Start <name> Timer [n ms]", "Stop <name> Timer", and its expiry.
    const char* m_StartTimerName = "Service";
    const char* m_StartTimeoutText = "Service Start Timed out";
    // ms allowed for the service's last results once it has the end of the audio; never off.
    int64_t m_FinalResultTimeout = 5000;
    NlsmlSettings m_Nlsml;
    WebhookResultForm m_WebhookResultForm = WebhookResultForm::Nested;
    // Utterance file names carry the sampling rate ("-8-kHz"), for a service that gets the audio
    // at another rate and records that too.
    bool m_WaveformRateInName = false;
  };

  // ---- hooks of the plugin's channel (event thread) ----
  // RECOGNIZE: the engine's settings become this request's.
  virtual void InitRequestSettings() = 0;
  // A service parameter of SetGrammarParameter; false for a name it does not know.
  virtual bool SetRequestParameter(const std::string& name, const std::string& value) = 0;
  // Headers that change the request settings.
  virtual void SetLanguage(const std::string& language) = 0;
  virtual void SetMaxAlternatives(int64_t count) = 0;
  virtual void SetRecognitionMode(const std::string& mode) = 0;
  // After every header and parameter: settles the request settings, fills the detail record's
  // language and maximum alternatives, and the options of this recognition.
  virtual void FinalizeRequestSettings(mrcp_version_e version, RecognitionOptions& options) = 0;
  // The method of the active request, reporting through reporter; null answers 407.
  virtual std::shared_ptr<RecogMethod> CreateMethod(const MethodReporter& reporter) = 0;
  // The webhook call of the active request, reporting through reporter, when the request's
  // webhook is enabled; null otherwise (the channel then answers with its own result).
  virtual std::shared_ptr<Webhook> CreateWebhook(const WebhookReporter& reporter);
  // The engine's values of the headers whose defaults come from the request settings (for
  // GET-PARAMS of a header no SET-PARAMS gave).
  virtual void GetDefaultParams(std::string& language, int64_t& maxAlternatives, bool& singleUtterance) const = 0;
  // The NLSML of the stored results; false gives recognizer-error.
  virtual bool ComposeSpeechResult(mrcp_recog_completion_cause_e& cause, std::string& contentType, std::string& body);

  // ---- for the plugin's channel ----
  mrcp_message_t* GetActiveRequest() const { return m_pActiveRequest; }
  RdrManager::RecognitionDetails& GetDetails() { return m_Details; }
  const RecognitionOptions& GetOptions() const { return m_Options; }
  GrammarRef* GetActiveSpeechGrammar() const { return m_pGrammars ? m_pGrammars->GetActiveSpeechGrammar() : nullptr; }
  GrammarRef* GetActiveDtmfGrammar() const { return m_pGrammars ? m_pGrammars->GetActiveDtmfGrammar() : nullptr; }
  float GetConfidenceThreshold() const { return m_ConfidenceThreshold; }
  // This recognition's speech is recorded (its file is open from CreateMethod on).
  bool IsRecordingWaveform() const { return m_WaveFile.m_Record; }
  const std::string& GetLoggingTag() const { return m_LoggingTag; }
  const std::map<std::string, std::string>& GetWebhookParams() const { return m_WebhookParams; }
  // Vendor-specific and grammar parameters; the channel's own names first, then the service's.
  void SetGrammarParameter(const std::string& name, const std::string& value);

  void OnOpen() override;
  void OnClose() override;
  bool IsCloseDeferred() const override;
  bool DispatchRequest(mrcp_message_t* request, mrcp_message_t* response) override;

 private:
  typedef EventLink<RecogChannel> Link;
  class IdleEvent;

  void SetPhase(Phase phase);
  // A timeout that is not positive leaves the timer unset.
  void StartTimer(Trelka::TimerHandle& timer, int64_t timeout);
  // The bound on the opening of a service utterance.
  void StartServiceTimer();
  bool IsInputRunning() const;

  // Requests.
  bool Recognize(mrcp_message_t* request, mrcp_message_t* response);
  bool StartTimers(mrcp_message_t* request, mrcp_message_t* response);
  bool Stop(mrcp_message_t* request, mrcp_message_t* response);
  bool SetParams(mrcp_message_t* request, mrcp_message_t* response);
  bool GetParams(mrcp_message_t* request, mrcp_message_t* response);
  // 403 for a header that is no session parameter, 409 for a Media-Type that is no WAV.
  bool CheckParams(const mrcp_message_t* request, mrcp_message_t* response);
  void FillDefaultParams(mrcp_message_t* message) const;
  // Vendor-specific parameters and Logging-Tag of a request or of the session parameters.
  void ApplyGenericHeaders(const mrcp_message_t* message);
  // Answers with the status and Completion-Cause; false so that the caller sends it.
  bool Refuse(mrcp_message_t* response, mrcp_status_code_e status, mrcp_recog_completion_cause_e cause);
  bool ApplyHeaders(const mrcp_message_t* request, mrcp_message_t* response, bool& startTimers);
  void ResetRecognition();

  // Input.
  void ProcessInputEvent(InputEvent& event) override;
  void ProcessStartOfInput(int mode);
  void ProcessSpeechInput(std::unique_ptr<DataChunk> chunk, bool last);
  void ProcessDtmfInput(const std::string& digits, bool match);
  void ProcessNoInput();
  void StartSpeech();
  // The detection is over; once per recognition.
  void CompleteInput();
  void OnInputEnded();
  void StopInput();
  void EndServiceInput();
  void SendStartOfInput(mpf_sdi_mode_e mode);
  mrcp_message_t* CreateStartOfInput(mpf_sdi_mode_e mode);

  // The service.
  void ProcessResult(RecogResult& result, bool final);
  void ProcessEndOfUtterance();
  void ProcessNoMoreResults();
  void ProcessMethodFinished(MethodStatus status);
  // Hands a successful speech result to the webhook; false when there is none to call.
  bool StartWebhook();
  // The outcome went wrong: recognizer-error, unless a cause is known already.
  void Fail();
  // The detail record for the stream that follows an empty one.
  void RestartDetails();

  // Completion.
  void Conclude();
  void CompleteRecognition(mrcp_recog_completion_cause_e cause, const std::string& contentType, const std::string& body,
                           bool send);
  // The STOP response names the RECOGNIZE it ended (RFC 6787).
  void SetActiveRequestIdList(mrcp_message_t* message, mrcp_request_id id);
  void SetWaveformUri(mrcp_message_t* message);
  bool OpenWaveform(mrcp_message_t* request, bool uriRequested);
  void WriteWaveform(const DataChunk& chunk);
  void CloseWaveform();
  void SaveRecord();
  void NoteTime(apr_time_t& time) {
    if (m_Details.m_Save) time = apr_time_now();
  }
  void SetCause(mrcp_recog_completion_cause_e cause) { m_Details.m_CompletionCause = cause; }
  bool IsCauseKnown() const { return m_Details.m_CompletionCause != RECOGNIZER_COMPLETION_CAUSE_UNKNOWN; }

  // A held-back RECOGNIZE or a close that waited goes on, from an event of its own.
  void PostIdle();
  void ProcessIdle();
  // Lets go of the links and of everything armed; the channel takes no event any more.
  void Detach();

  GrammarTable::Settings m_GrammarSettings;
  GrammarTable* m_pGrammars;  // created at open, with the channel identifier
  std::string m_LogId;

  InputDetector m_Input;
  std::shared_ptr<InputDetector::Link> m_pInputLink;
  std::shared_ptr<Link> m_pLink;  // what the method's operations reach the channel through

  Phase m_Phase;
  mrcp_message_t* m_pActiveRequest;
  mrcp_message_t* m_pHeldRequest;  // a RECOGNIZE that waits for Finishing to end
  mrcp_message_t* m_pHeldResponse;
  mrcp_message_t* m_pStopResponse;  // sent in place of RECOGNITION-COMPLETE

  RdrManager::RecognitionDetails m_Details;
  std::string m_RdrName;
  RecognitionOptions m_Options;
  float m_ConfidenceThreshold;
  bool m_SpeechStarted;     // speech input started in this recognition
  bool m_StartOfInputSent;  // START-OF-INPUT went out for this recognition
  SessionParams m_SessionParams;
  UtteranceManager::WaveFile m_WaveFile;
  std::string m_LoggingTag;
  std::map<std::string, std::string> m_WebhookParams;

  std::shared_ptr<RecogMethod> m_pMethod;
  uint64_t m_MethodId;          // of m_pMethod; earlier methods' reports are dropped
  uint64_t m_UtteranceResults;  // results of the service utterance under way
  MethodStatus m_MethodStatus;  // how the last service utterance ended
  unsigned m_Operations;        // outstanding operations of the service side

  std::shared_ptr<Webhook> m_pWebhook;  // the call the Webhook phase waits for
  uint64_t m_WebhookId;                 // of m_pWebhook; earlier calls' reports are dropped
  WebhookRequest m_WebhookRequest;

  Trelka::TimerHandle m_InterResultTimer;
  Trelka::TimerHandle m_StartTimer;
  Trelka::TimerHandle m_FinalResultTimer;
};

}  // namespace OXA_NS

#endif  // OXA_RECOG_CHANNEL_H
