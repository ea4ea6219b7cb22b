/*
 * Runs MRCP recognitions on a channel, one at a time. RECOGNIZE checks the phase, detector, codec
 * and grammars, applies the session's headers and then the request's own, opens the waveform and
 * record names, and starts a service method and the input detector. Detector events, method
 * reports and webhook outcomes all arrive on the event thread through shared links that carry an
 * id, and are dropped once the id is stale or the link has been reset. A phase value decides what
 * each event does. Conclude composes the result, possibly through a webhook, and
 * CompleteRecognition answers, saves the record and moves to Finishing or Idle. Close waits while
 * the phase is not Idle or operations are counted, and an IdleEvent then runs the pending close or
 * a held-back RECOGNIZE.
 */
#include "OxaRecogChannel.h"

#include "OxaConfigUtils.h"
#include "OxaLog.h"
#include "recog/OxaRecogEngine.h"

#include <apr_strings.h>

#include <strings.h>
#include <cinttypes>
#include <cstring>

namespace OXA_NS {

namespace {

// A null buffer gives an empty string; otherwise exactly length bytes are copied, so the text need
// not end in a NUL.
std::string ToString(const apt_str_t& text) { return text.buf ? std::string(text.buf, text.length) : std::string(); }

// True only when the header property is marked present in the message, whatever value its field
// holds.
bool RecogHeaderPresent(const mrcp_message_t* message, apr_size_t id) {
  return mrcp_resource_header_property_check(message, id) == TRUE;
}

// The utterance files are WAV: a Media-Type asking for anything else cannot be met.
bool IsWaveMediaType(const std::string& type) {
  // Compares the whole string without regard to case, so "AUDIO/WAV" matches but a type followed
  // by parameters does not.
  return strcasecmp(type.c_str(), "audio/wav") == 0 || strcasecmp(type.c_str(), "audio/wave") == 0 ||
         strcasecmp(type.c_str(), "audio/x-wav") == 0;
}

// Whether the callback's timer is the handle's; the fired timer is then let go of.
bool Elapsed(Trelka::TimerHandle& handle, const Trelka::Timer* timer) {
  // OnTimeoutElapsed tries its three handles in turn; only the one holding this timer returns
  // true, and after the reset its IsSet is false.
  if (!handle.Holds(timer)) return false;
  handle.Reset();
  return true;
}

// A report of a method or a webhook call on its way to the event thread, where the channel, if
// still there, processes it; id tells which operation of the channel reported.
template <class Report, void (RecogChannel::*ProcessReport)(uint64_t, Report&)>
class ReportEvent : public Trelka::AsyncEvent {
 public:
  // The report is moved in, so a result's alternatives travel to the event thread without a copy.
  ReportEvent(const std::shared_ptr<ChannelReporter::Link>& link, uint64_t id, Report&& report)
      : m_pLink(link), m_Id(id), m_Report(std::move(report)) {}
  void Process() override {
    // A null channel means the link was reset by Detach or the destructor; the report is then
    // dropped.
    RecogChannel* channel = m_pLink->Get();
    if (channel) (channel->*ProcessReport)(m_Id, m_Report);
  }

 private:
  // Shared ownership keeps the link alive for queued events even after the channel is gone.
  std::shared_ptr<ChannelReporter::Link> m_pLink;
  uint64_t m_Id;
  Report m_Report;
};

// Method reports go to ProcessMethodReport, which checks the id against m_MethodId.
typedef ReportEvent<MethodReport, &RecogChannel::ProcessMethodReport> MethodReportEvent;
// Webhook outcomes go to ProcessWebhookReport, which checks the id against m_WebhookId.
typedef ReportEvent<WebhookOutcome, &RecogChannel::ProcessWebhookReport> WebhookReportEvent;

}  // namespace

// Gives log text for a status; a value outside the four enumerators logs as "unknown".
const char* GetWebhookStatusName(WebhookStatus status) {
  switch (status) {
    case WebhookStatus::Ok:
      return "ok";
    case WebhookStatus::Failed:
      return "failed";
    case WebhookStatus::TimedOut:
      return "timed out";
    case WebhookStatus::Cancelled:
      return "cancelled";
  }
  return "unknown";
}

// ---------- reporters ----------

void ChannelReporter::BeginOperation() const {
  // After Detach the link holds no channel, so the operation count is no longer touched.
  if (RecogChannel* channel = m_pLink->Get()) channel->BeginOperation();
}

void ChannelReporter::EndOperation() const {
  if (RecogChannel* channel = m_pLink->Get()) channel->EndOperation();
}

// Posts to the link's processor with the method id given at CreateMethod; a report of an older
// method fails the id check later.
void MethodReporter::Post(MethodReport&& report) const {
  Trelka::Post<MethodReportEvent>(m_pLink->GetProcessor(), m_pLink, m_Id, std::move(report));
}

void MethodReporter::Ready() const {
  MethodReport report;
  report.m_Kind = MethodReport::Ready;
  Post(std::move(report));
}

// A final result is stored by ProcessResult; an interim one only raises the detector's result
// flag.
void MethodReporter::Result(RecogResult&& result, bool final) const {
  MethodReport report;
  report.m_Kind = MethodReport::Result;
  report.m_Result = std::move(result);
  report.m_Final = final;
  Post(std::move(report));
}

void MethodReporter::EndOfUtterance() const {
  MethodReport report;
  report.m_Kind = MethodReport::EndOfUtterance;
  Post(std::move(report));
}

void MethodReporter::NoMoreResults() const {
  MethodReport report;
  report.m_Kind = MethodReport::NoMoreResults;
  Post(std::move(report));
}

// The status is kept in m_MethodStatus, which lets Conclude choose between no-match and error when
// nothing else decided the cause.
void MethodReporter::Finished(MethodStatus status) const {
  MethodReport report;
  report.m_Kind = MethodReport::Finished;
  report.m_Status = status;
  Post(std::move(report));
}

// The call's id comes from StartWebhook, so an outcome of an earlier call is dropped by
// ProcessWebhookReport.
void WebhookReporter::Complete(WebhookOutcome&& outcome) const {
  Trelka::Post<WebhookReportEvent>(m_pLink->GetProcessor(), m_pLink, m_Id, std::move(outcome));
}

// ---------- channel events ----------

// The channel became free: what waited for that goes on behind the events already queued, never
// from inside the code that freed it.
class RecogChannel::IdleEvent : public Trelka::AsyncEvent {
 public:
  // Holds the same link as the reports, so an idle event posted before Detach finds no channel.
  explicit IdleEvent(const std::shared_ptr<Link>& link) : m_pLink(link) {}
  void Process() override {
    // ProcessIdle itself checks the phase again, since a new recognition may start before the
    // event runs.
    if (RecogChannel* channel = m_pLink->Get()) channel->ProcessIdle();
  }

 private:
  std::shared_ptr<Link> m_pLink;
};

// ---------- channel ----------

const char* RecogChannel::GetPhaseName(Phase phase) {
  // Names used only in the phase log lines.
  switch (phase) {
    case Phase::Idle:
      return "Idle";
    case Phase::Starting:
      return "Starting";
    case Phase::Streaming:
      return "Streaming";
    case Phase::Restarting:
      return "Restarting";
    case Phase::Stopping:
      return "Stopping";
    case Phase::InputComplete:
      return "InputComplete";
    case Phase::Completing:
      return "Completing";
    case Phase::Webhook:
      return "Webhook";
    case Phase::Finishing:
      return "Finishing";
  }
  return "Unknown";
}

// Both links use the engine's event processor; the input link carries the channel as detector
// handler, the other carries method and webhook reports and idle events. The grammar table is made
// in OnOpen, and both ids start at 0 and are pre-incremented, so the first method and call get id
// 1.
RecogChannel::RecogChannel(RecogEngine* engine, const GrammarTable::Settings& grammarSettings)
    : ChannelBase(engine),
      m_GrammarSettings(grammarSettings),
      m_pGrammars(nullptr),
      m_pInputLink(std::make_shared<InputDetector::Link>(static_cast<InputDetector::Handler*>(this),
                                                         engine->GetEventProcessor())),
      m_pLink(std::make_shared<Link>(this, engine->GetEventProcessor())),
      m_Phase(Phase::Idle),
      m_pActiveRequest(nullptr),
      m_pHeldRequest(nullptr),
      m_pHeldResponse(nullptr),
      m_pStopResponse(nullptr),
      m_ConfidenceThreshold(0.0f),
      m_SpeechStarted(false),
      m_StartOfInputSent(false),
      m_MethodId(0),
      m_UtteranceResults(0),
      m_MethodStatus(MethodStatus::Ok),
      m_Operations(0),
      m_WebhookId(0) {}

RecogChannel::~RecogChannel() {
  // Released on the event thread before, unless it never opened (nothing armed, no method) or no
  // event thread runs any more. Only a link still set is written: the event thread may be reading
  // one that it reset itself.
  if (m_pLink->Get()) m_pLink->Reset();
  if (m_pInputLink->Get()) m_pInputLink->Reset();
  // The detector goes before the grammar table and the waveform file.
  m_Input.Destroy();
  // After OnClose the table is already null, and deleting null does nothing.
  delete m_pGrammars;
  // Closed directly, without the utterance manager, since the channel is going away.
  if (m_WaveFile.m_pFile) apr_file_close(m_WaveFile.m_pFile);
}

void RecogChannel::ProcessRelease() {
  // Runs on the event thread; a link already reset means Detach has run, so it is not run twice.
  TRELKA_DCHECK_RUN_ON(GetEngine()->GetEventProcessor());
  if (m_pLink->Get()) Detach();
}

void RecogChannel::Detach() {
  // The links are reset first, so any event already queued for this channel finds no channel;
  // timers stop so no callback fires; the method and webhook are cancelled and released, and
  // anything they still report is dropped.
  m_pLink->Reset();
  m_pInputLink->Reset();
  m_InterResultTimer.Reset();
  m_StartTimer.Reset();
  m_FinalResultTimer.Reset();
  if (m_pMethod) m_pMethod->Cancel();
  m_pMethod.reset();
  if (m_pWebhook) m_pWebhook->Cancel();
  m_pWebhook.reset();
}

// Only a positive timeout is logged; StartTimer cancels the handle when it is 0.
void RecogChannel::StartServiceTimer() {
  if (m_Options.m_StartTimeout > 0)
    apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Start %s Timer [%d ms] %s", m_Options.m_StartTimerName,
            static_cast<int>(m_Options.m_StartTimeout), LogId());
  StartTimer(m_StartTimer, m_Options.m_StartTimeout);
}

// A timeout of 0 or less disables the timer and cancels one still running, e.g. m_StartTimeout 0
// leaves m_StartTimer unset.
void RecogChannel::StartTimer(Trelka::TimerHandle& timer, int64_t timeout) {
  if (timeout > 0)
    timer.Start(GetEngine()->GetEventProcessor(), this, timeout);
  else
    timer.Reset();
}

RecogEngine* RecogChannel::GetRecogEngine() const { return static_cast<RecogEngine*>(GetEngine()); }

// Every transition is logged with the old and new phase names.
void RecogChannel::SetPhase(Phase phase) {
  apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Recognition Phase [%s -> %s] %s", GetPhaseName(m_Phase), GetPhaseName(phase),
          LogId());
  m_Phase = phase;
}

// Phases where the detector is still taking input; Completing counts because the stop asked of it
// has not yet been reported. Input events in any other phase are dropped.
bool RecogChannel::IsInputRunning() const {
  switch (m_Phase) {
    case Phase::Starting:
    case Phase::Streaming:
    case Phase::Restarting:
    case Phase::Stopping:
    case Phase::Completing:
      return true;
    default:
      return false;
  }
}

// The log id reads "<id@tag>". A failed detector creation is only logged; a later RECOGNIZE is
// then refused for lack of a detector.
void RecogChannel::OnOpen() {
  m_LogId = "<" + GetId() + "@" + GetTag() + ">";
  mrcp_engine_channel_t* handle = GetMrcpChannel();
  if (!m_Input.Create(apr_pstrdup(handle->pool, GetId().c_str()), GetRecogEngine()->GetSdiParams(), m_pInputLink,
                      handle->pool))
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Create Input Detector %s", LogId());
  // Any earlier table is deleted before the new one replaces it.
  delete m_pGrammars;
  m_pGrammars = new GrammarTable(GetId(), GetTag(), m_GrammarSettings, &GetRecogEngine()->GetSpeechContexts(), nullptr);
}

void RecogChannel::OnClose() {
  // No more input events come once the detector is destroyed.
  m_Input.Destroy();
  // Results composed after this have no grammar to name, and none is sent.
  delete m_pGrammars;
  m_pGrammars = nullptr;
  // A held-back RECOGNIZE goes with the channel unanswered, as the session does.
  m_pHeldRequest = nullptr;
  m_pHeldResponse = nullptr;
  if (m_pActiveRequest) {
    // The recognition ends as by STOP, without a response; the service's calls are cancelled and
    // the close is answered once none is outstanding.
    if (!IsCauseKnown()) SetCause(RECOGNIZER_COMPLETION_CAUSE_CANCELLED);
    // Clearing the stop response and passing send as false means neither a STOP response nor
    // RECOGNITION-COMPLETE goes out; the phase then becomes Finishing while the method is
    // cancelled, or Idle.
    m_pStopResponse = nullptr;
    CompleteRecognition(m_Details.m_CompletionCause, std::string(), std::string(), false);
  }
  // With the phase Idle and no operation outstanding the channel detaches now; otherwise
  // ProcessIdle detaches and runs the pending close later.
  if (!IsCloseDeferred()) Detach();
}

// Operations are counted through BeginOperation and EndOperation; any count above 0 keeps the
// close waiting.
bool RecogChannel::IsCloseDeferred() const { return m_Phase != Phase::Idle || m_Operations > 0; }

void RecogChannel::BeginOperation() {
  TRELKA_DCHECK_RUN_ON(GetEngine()->GetEventProcessor());
  // Runs on the event thread only, so the count needs no locking.
  ++m_Operations;
}

void RecogChannel::EndOperation() {
  TRELKA_DCHECK_RUN_ON(GetEngine()->GetEventProcessor());
  // An EndOperation without a matching BeginOperation leaves the count at 0 rather than wrapping.
  if (m_Operations > 0) --m_Operations;
  // The last operation ending while idle with a close pending lets the close go on, from the
  // queue.
  if (m_Operations == 0 && m_Phase == Phase::Idle && IsPendingClose()) PostIdle();
}

// Posted rather than called, so ProcessIdle runs after the current handler has returned.
void RecogChannel::PostIdle() { Trelka::Post<IdleEvent>(m_pLink->GetProcessor(), m_pLink); }

void RecogChannel::ProcessIdle() {
  TRELKA_DCHECK_RUN_ON(GetEngine()->GetEventProcessor());
  // A recognition started after the post keeps its phase; the idle work waits for its end.
  if (m_Phase != Phase::Idle) return;
  if (IsPendingClose()) {
    // An operation begun since the post will post again when it ends.
    if (m_Operations > 0) return;
    Detach();
    // Detach comes first, so nothing of the channel's still reports during the close.
    ProcessPendingClose();
    return;
  }
  // The RECOGNIZE held during Finishing runs now; when Recognize returns false its response has
  // not been sent and is sent here, since no dispatcher is waiting for it.
  if (m_pHeldRequest) {
    mrcp_message_t* request = m_pHeldRequest;
    mrcp_message_t* response = m_pHeldResponse;
    m_pHeldRequest = nullptr;
    m_pHeldResponse = nullptr;
    if (!Recognize(request, response)) SendMessage(response);
  }
}

// Frames always reach the detector, whatever the phase; the result is always true.
bool RecogChannel::Write(const mpf_frame_t* frame) {
  m_Input.Write(frame);
  return true;
}

// From the handlers: true means the channel has sent the response or keeps it for later; false
// leaves the response, with whatever status was set in it, to the caller.
bool RecogChannel::DispatchRequest(mrcp_message_t* request, mrcp_message_t* response) {
  switch (request->start_line.method_id) {
    case RECOGNIZER_DEFINE_GRAMMAR:
      // No grammar table after close: the request is left to the caller.
      if (!m_pGrammars) return false;
      if (m_pActiveRequest) {
        // The grammars of the recognition under way stay as they are (RFC 6787).
        apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Define Grammar During Recognition %s", LogId());
        response->start_line.status_code = MRCP_STATUS_CODE_METHOD_NOT_VALID;
        return false;
      }
      // Outside a recognition the grammar table handles the request and fills the response.
      return m_pGrammars->DefineGrammar(request, response);
    case RECOGNIZER_RECOGNIZE:
      return Recognize(request, response);
    case RECOGNIZER_START_INPUT_TIMERS:
      return StartTimers(request, response);
    case RECOGNIZER_SET_PARAMS:
      return SetParams(request, response);
    case RECOGNIZER_GET_PARAMS:
      return GetParams(request, response);
    case RECOGNIZER_STOP:
      return Stop(request, response);
    default:
      return false;
  }
}

// Sets the status and a Completion-Cause header; it returns false so a handler can return it and
// leave the sending to its caller.
bool RecogChannel::Refuse(mrcp_message_t* response, mrcp_status_code_e status, mrcp_recog_completion_cause_e cause) {
  response->start_line.status_code = status;
  mrcp_recog_header_t* header = static_cast<mrcp_recog_header_t*>(mrcp_resource_header_prepare(response));
  if (header) {
    header->completion_cause = cause;
    mrcp_resource_header_property_add(response, RECOGNIZER_HEADER_COMPLETION_CAUSE);
  }
  return false;
}

void RecogChannel::ResetRecognition() {
  // Reset makes the completion cause unknown, so SetCause and IsCauseKnown start afresh.
  m_Details.Reset();
  // The file of an earlier recognition is closed before its name and URI are cleared.
  CloseWaveform();
  m_WaveFile.m_Name.clear();
  m_WaveFile.m_Uri.clear();
  m_WaveFile.m_DataLength = 0;
  m_RdrName.clear();
  m_LoggingTag.clear();
  m_WebhookParams.clear();
  m_ConfidenceThreshold = 0.0f;
  m_Options = RecognitionOptions();
  m_SpeechStarted = false;
  m_StartOfInputSent = false;
  m_UtteranceResults = 0;
  m_MethodStatus = MethodStatus::Ok;
}

bool RecogChannel::Recognize(mrcp_message_t* request, mrcp_message_t* response) {
  // While the previous method is being cancelled, one RECOGNIZE is held and run from ProcessIdle;
  // a second one while one is held falls to the next check and is refused.
  if (m_Phase == Phase::Finishing && !m_pHeldRequest) {
    apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Wait for Finish to Complete %s", LogId());
    m_pHeldRequest = request;
    m_pHeldResponse = response;
    return true;
  }
  if (m_Phase != Phase::Idle) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Previous Recog Context Not Released %s", LogId());
    return Refuse(response, MRCP_STATUS_CODE_METHOD_NOT_ALLOWED, RECOGNIZER_COMPLETION_CAUSE_ERROR);
  }
  mpf_sdi_detector_t* detector = m_Input.Get();
  if (!detector) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "No Detector Available %s", LogId());
    return Refuse(response, MRCP_STATUS_CODE_METHOD_NOT_ALLOWED, RECOGNIZER_COMPLETION_CAUSE_ERROR);
  }
  const mpf_codec_descriptor_t* codec = mrcp_engine_sink_stream_codec_get(GetMrcpChannel());
  if (!codec) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "No Codec Descriptor Available %s", LogId());
    return Refuse(response, MRCP_STATUS_CODE_METHOD_NOT_ALLOWED, RECOGNIZER_COMPLETION_CAUSE_ERROR);
  }

  // Timeouts and lengths of an earlier request do not carry over to this one.
  mpf_sdi_params_set(detector, &GetRecogEngine()->GetSdiParams());
  // The active grammars of the last request are cleared before this request's are set.
  m_pGrammars->ClearActiveGrammars();
  // A grammar the request names but that cannot be set refuses the request with gram-load-failure.
  mrcp_status_code_e status = m_pGrammars->SetActiveGrammar(request);
  if (status != MRCP_STATUS_CODE_SUCCESS)
    return Refuse(response, status, RECOGNIZER_COMPLETION_CAUSE_GRAM_LOAD_FAILURE);
  // Bit flags: a speech grammar asks for speech, a DTMF grammar for DTMF, and a DTMF context also
  // sets the digit lengths the detector waits for.
  int modes = 0;
  if (GetActiveSpeechGrammar()) modes |= MPF_SDI_MODE_SPEECH;
  if (GrammarRef* dtmf = GetActiveDtmfGrammar()) {
    modes |= MPF_SDI_MODE_DTMF;
    if (const DtmfContext* context = dtmf->m_pDtmfContext)
      mpf_sdi_dtmf_length_set(detector, static_cast<apr_size_t>(context->m_Length),
                              static_cast<apr_size_t>(context->m_MinLength),
                              static_cast<apr_size_t>(context->m_MaxLength));
  }
  // Neither kind of grammar active: refused with missing-param.
  if (!modes) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "No Grammar Specified %s", LogId());
    return Refuse(response, MRCP_STATUS_CODE_MISSING_PARAM, RECOGNIZER_COMPLETION_CAUSE_GRAM_LOAD_FAILURE);
  }

  // The state is reset only once all the checks before it have passed.
  ResetRecognition();
  RecogEngine* engine = GetRecogEngine();
  // Saving needs a manager with saving configured; the "save-rdr" parameter can still turn it off
  // or on for this request.
  m_Details.m_Save = engine->GetRdrManager() && engine->GetRdrManager()->GetSaveRecords();
  // The configured default; the Save-Waveform header or the "save-waveform" parameter can override
  // it.
  m_WaveFile.m_Record = engine->GetUtteranceManager() && engine->GetUtteranceManager()->GetSaveWaveforms();
  m_Details.m_SamplingRate = codec->sampling_rate;
  m_Details.m_MrcpVersion = request->start_line.version;

  InitRequestSettings();

  // The session's parameters first, then the request's own.
  bool startTimers = true;
  // The header counts as asked for when present in the request or the session, whatever its value;
  // only then is a URI composed.
  bool uriRequested = RecogHeaderPresent(request, RECOGNIZER_HEADER_SAVE_WAVEFORM);
  if (const mrcp_message_t* params = m_SessionParams.Get()) {
    ApplyGenericHeaders(params);
    // The session's Media-Type was checked by SetParams, and the result of this call is not used:
    // only the request's own headers can refuse here.
    ApplyHeaders(params, response, startTimers);
    uriRequested = uriRequested || RecogHeaderPresent(params, RECOGNIZER_HEADER_SAVE_WAVEFORM);
  }
  ApplyGenericHeaders(request);
  // Refuse has already filled the response, which the caller then sends.
  if (!ApplyHeaders(request, response, startTimers)) return false;

  // Grammar parameters come after the headers, so they win over values the headers set, such as
  // the logging tag.
  if (GrammarRef* grammar = GetActiveSpeechGrammar()) {
    for (const auto& parameter : grammar->m_Parameters) SetGrammarParameter(parameter.first, parameter.second);
  }

  FinalizeRequestSettings(request->start_line.version, m_Options);

  // A waveform is opened only when recording was asked for; failing to name or open it refuses the
  // request.
  if (m_WaveFile.m_Record && !OpenWaveform(request, uriRequested))
    return Refuse(response, MRCP_STATUS_CODE_METHOD_FAILED, RECOGNIZER_COMPLETION_CAUSE_ERROR);

  // The record name is composed now; the request start time is noted only when it succeeds, and
  // otherwise no record is saved this time.
  if (m_Details.m_Save) {
    if (engine->GetRdrManager()->ComposeName(m_RdrName, GetId().c_str(), request->start_line.request_id, m_LoggingTag,
                                             request->pool))
      m_Details.m_RequestStartTime = apr_time_now();
    else
      m_Details.m_Save = false;
  }

  // The active request marks the recognition as under way. The new method gets the next id, so
  // reports of an earlier method still queued fail the id check.
  m_pActiveRequest = request;
  m_pMethod.reset();
  if (GetActiveSpeechGrammar()) {
    m_pMethod = CreateMethod(MethodReporter(m_pLink, ++m_MethodId));
    // A method that cannot be made or started undoes the request: no active request, the waveform
    // closed, and the request refused.
    if (!m_pMethod || !m_pMethod->Start()) {
      m_pMethod.reset();
      m_pActiveRequest = nullptr;
      CloseWaveform();
      return Refuse(response, MRCP_STATUS_CODE_METHOD_FAILED, RECOGNIZER_COMPLETION_CAUSE_ERROR);
    }
    // Starting lasts until the method reports Ready; the service start timer bounds the wait.
    SetPhase(Phase::Starting);
    StartServiceTimer();
  } else {
    // DTMF only: nothing goes to the service.
    SetPhase(Phase::Streaming);
  }

  // The detector confirms speech itself whoever sends START-OF-INPUT: waiting for the service's
  // first result would leave the no-input timer running over the caller's speech.
  mpf_sdi_speech_start_mode_set(detector, 0);
  // Frame length from the codec, or 10 when it reports 0.
  const apr_uint16_t frameMs = static_cast<apr_uint16_t>(codec->frame_duration ? codec->frame_duration : 10);
  // startTimers is false when START-INPUT-TIMERS was false; the detector's timers then wait for a
  // START-INPUT-TIMERS request.
  m_Input.Start(modes, codec->sampling_rate, frameMs, startTimers, m_Options.m_InterimResults);

  // The IN-PROGRESS response goes out here, and true tells the caller not to send it again.
  response->start_line.request_state = MRCP_REQUEST_STATE_INPROGRESS;
  SendMessage(response);
  return true;
}

void RecogChannel::ApplyGenericHeaders(const mrcp_message_t* message) {
  // No generic header: neither vendor parameters nor a logging tag apply.
  const mrcp_generic_header_t* generic = mrcp_generic_header_get(message);
  if (!generic) return;
  if (mrcp_generic_header_property_check(message, GENERIC_HEADER_VENDOR_SPECIFIC_PARAMS) &&
      generic->vendor_specific_params) {
    const int count = apt_pair_array_size_get(generic->vendor_specific_params);
    for (int i = 0; i < count; i++) {
      const apt_pair_t* pair = apt_pair_array_get(generic->vendor_specific_params, i);
      if (!pair) continue;
      std::string value = ToString(pair->value);
      // One pair of surrounding double quotes is stripped, e.g. "\"true\"" becomes "true"; a lone
      // quote character stays as it is.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      // Each pair goes through the same names as grammar parameters.
      SetGrammarParameter(ToString(pair->name), value);
    }
  }
  if (mrcp_generic_header_property_check(message, GENERIC_HEADER_LOGGING_TAG))
    m_LoggingTag = ToString(generic->logging_tag);
}

bool RecogChannel::ApplyHeaders(const mrcp_message_t* request, mrcp_message_t* response, bool& startTimers) {
  const mrcp_recog_header_t* header = static_cast<const mrcp_recog_header_t*>(mrcp_resource_header_get(request));
  // A message without recognizer headers applies nothing and never refuses.
  if (!header) return true;
  mpf_sdi_detector_t* detector = m_Input.Get();
  if (RecogHeaderPresent(request, RECOGNIZER_HEADER_SPEECH_LANGUAGE)) SetLanguage(ToString(header->speech_language));
  if (RecogHeaderPresent(request, RECOGNIZER_HEADER_N_BEST_LIST_LENGTH))
    SetMaxAlternatives(static_cast<int64_t>(header->n_best_list_length));
  // Only a false value clears the flag; a later true does not set it back, so a session's false
  // holds even when the request says true.
  if (RecogHeaderPresent(request, RECOGNIZER_HEADER_START_INPUT_TIMERS) && !header->start_input_timers)
    startTimers = false;
  // Each entry pairs a header id with its field and the detector setter; only the headers present
  // are applied.
  struct TimeoutHeader {
    apr_size_t m_Id;
    apr_size_t mrcp_recog_header_t::*m_pValue;
    void (*m_Set)(mpf_sdi_detector_t*, apr_size_t);
  };
  static const TimeoutHeader timeouts[] = {
      {RECOGNIZER_HEADER_NO_INPUT_TIMEOUT, &mrcp_recog_header_t::no_input_timeout, mpf_sdi_noinput_timeout_set},
      {RECOGNIZER_HEADER_RECOGNITION_TIMEOUT, &mrcp_recog_header_t::recognition_timeout, mpf_sdi_input_timeout_set},
      {RECOGNIZER_HEADER_SPEECH_COMPLETE_TIMEOUT, &mrcp_recog_header_t::speech_complete_timeout,
       mpf_sdi_speech_complete_timeout_set},
      {RECOGNIZER_HEADER_SPEECH_INCOMPLETE_TIMEOUT, &mrcp_recog_header_t::speech_incomplete_timeout,
       mpf_sdi_speech_incomplete_timeout_set},
      {RECOGNIZER_HEADER_DTMF_INTERDIGIT_TIMEOUT, &mrcp_recog_header_t::dtmf_interdigit_timeout,
       mpf_sdi_dtmf_interdigit_timeout_set},
      {RECOGNIZER_HEADER_DTMF_TERM_TIMEOUT, &mrcp_recog_header_t::dtmf_term_timeout, mpf_sdi_dtmf_term_timeout_set},
  };
  for (const TimeoutHeader& timeout : timeouts) {
    // The member pointer reads that header's own field from this message.
    if (RecogHeaderPresent(request, timeout.m_Id)) timeout.m_Set(detector, header->*timeout.m_pValue);
  }
  if (RecogHeaderPresent(request, RECOGNIZER_HEADER_DTMF_TERM_CHAR))
    mpf_sdi_dtmf_term_char_set(detector, header->dtmf_term_char);
  if (RecogHeaderPresent(request, RECOGNIZER_HEADER_SENSITIVITY_LEVEL)) {
    // The 0 to 1 sensitivity is scaled by 4 and cut to a VAD mode from 0 to 3: 0.5 gives 2, 0.74
    // gives 2.96 and so 2, 0.8 gives 3.2 and so 3, and 0 or less gives 0.
    const float level = header->sensitivity_level * 4.0f;
    const int mode = level >= 3.0f ? 3 : level > 0.0f ? static_cast<int>(level) : 0;
    mpf_sdi_vad_mode_set(detector, static_cast<apr_size_t>(mode));
  }
  // The header overrides the configured flag either way.
  if (RecogHeaderPresent(request, RECOGNIZER_HEADER_SAVE_WAVEFORM)) m_WaveFile.m_Record = header->save_waveform == TRUE;
  if (RecogHeaderPresent(request, RECOGNIZER_HEADER_CONFIDENCE_THRESHOLD))
    m_ConfidenceThreshold = header->confidence_threshold;
  if (RecogHeaderPresent(request, RECOGNIZER_HEADER_RECOGNITION_MODE))
    SetRecognitionMode(ToString(header->recognition_mode));
  // An empty Media-Type matches none of the WAV types either, so it is refused as well.
  if (RecogHeaderPresent(request, RECOGNIZER_HEADER_MEDIA_TYPE)) {
    const std::string type = ToString(header->media_type);
    if (!IsWaveMediaType(type)) {
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Not Supported Media-Type [%s] %s", type.c_str(), LogId());
      Refuse(response, MRCP_STATUS_CODE_UNSUPPORTED_PARAM_VALUE, RECOGNIZER_COMPLETION_CAUSE_ERROR);
      return false;
    }
  }
  return true;
}

// Known names: speech-start-timeout, logging-tag, save-waveform, save-rdr and "webhook.params."
// followed by a key; the rest go to SetRequestParameter, and whatever it does not take is logged.
void RecogChannel::SetGrammarParameter(const std::string& name, const std::string& value) {
  static const std::string webhookPrefix = "webhook.params.";
  bool flag = false;
  if (name == "speech-start-timeout") {
    // Parsed with strtoll, so text without leading digits gives 0.
    mpf_sdi_speech_start_timeout_set(m_Input.Get(), static_cast<apr_size_t>(strtoll(value.c_str(), nullptr, 10)));
  } else if (name == "logging-tag") {
    m_LoggingTag = value;
  } else if (name == "save-waveform") {
    // A value that does not parse as a boolean leaves the flag as it was.
    if (ParseBooleanString(value, flag)) m_WaveFile.m_Record = flag;
  } else if (name == "save-rdr") {
    // Without a manager no record can be written.
    if (ParseBooleanString(value, flag)) m_Details.m_Save = flag && GetRecogEngine()->GetRdrManager();
  } else if (name.compare(0, webhookPrefix.size(), webhookPrefix) == 0 && name.size() > webhookPrefix.size()) {
    const std::string key = name.substr(webhookPrefix.size());
    // Insert never overwrites: the first value for a key wins and a duplicate is logged. Session
    // parameters are applied first, so a session's value beats the request's for the same key.
    if (!m_WebhookParams.insert(std::make_pair(key, value)).second)
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Add Webhook Param [%s, %s] %s", key.c_str(), value.c_str(),
              LogId());
  } else if (!SetRequestParameter(name, value)) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Unknown Parameter [%s] %s", name.c_str(), LogId());
  }
}

// The file name holds the sampling rate only when the option asks for it; failure to name or open
// returns false, which refuses the request.
bool RecogChannel::OpenWaveform(mrcp_message_t* request, bool uriRequested) {
  UtteranceManager* manager = GetRecogEngine()->GetUtteranceManager();
  if (!manager) return false;
  const bool named = m_Options.m_WaveformRateInName
                         ? manager->ComposeName(m_WaveFile.m_Name, GetId().c_str(), request->start_line.request_id,
                                                m_LoggingTag, m_Details.m_SamplingRate, request->pool)
                         : manager->ComposeName(m_WaveFile.m_Name, GetId().c_str(), request->start_line.request_id,
                                                m_LoggingTag, request->pool);
  if (!named || !manager->OpenWavefile(m_WaveFile, m_Details.m_SamplingRate, request->pool)) return false;
  // A URI that cannot be composed is not fatal: it is cleared and no Waveform-URI header is added.
  if (uriRequested && !manager->ComposeUri(m_WaveFile.m_Uri, m_WaveFile.m_Name, request->pool))
    m_WaveFile.m_Uri.clear();
  return true;
}

void RecogChannel::WriteWaveform(const DataChunk& chunk) {
  // Nothing is written without an open file or for an empty chunk.
  if (!m_WaveFile.m_pFile || !chunk.GetSize()) return;
  apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Write [%d bytes] %s", static_cast<int>(chunk.GetSize()), LogId());
  UtteranceManager* manager = GetRecogEngine()->GetUtteranceManager();
  if (manager) manager->WriteWavefile(m_WaveFile, chunk.GetData(), chunk.GetSize());
}

void RecogChannel::CloseWaveform() {
  if (!m_WaveFile.m_pFile) return;
  UtteranceManager* manager = GetRecogEngine()->GetUtteranceManager();
  if (manager) {
    manager->CloseWavefile(m_WaveFile);
  } else {
    // Without a manager the file is closed directly and cleared, so later calls skip it.
    apr_file_close(m_WaveFile.m_pFile);
    m_WaveFile.m_pFile = nullptr;
  }
}

bool RecogChannel::CheckParams(const mrcp_message_t* request, mrcp_message_t* response) {
  // Every unsupported header is logged before the response is refused with unsupported-param.
  const std::vector<std::string> unsupported = SessionParams::FindUnsupported(request);
  for (const std::string& name : unsupported)
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Unsupported Header [%s] %s", name.c_str(), LogId());
  if (!unsupported.empty()) {
    response->start_line.status_code = MRCP_STATUS_CODE_UNSUPPORTED_PARAM;
    return false;
  }
  if (RecogHeaderPresent(request, RECOGNIZER_HEADER_MEDIA_TYPE)) {
    const std::string type = ToString(request->recog_header.media_type);
    // An empty Media-Type is let through here; any other type must be a WAV one.
    if (!type.empty() && !IsWaveMediaType(type)) {
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Not Supported Media-Type [%s] %s", type.c_str(), LogId());
      response->start_line.status_code = MRCP_STATUS_CODE_UNSUPPORTED_PARAM_VALUE;
      return false;
    }
  }
  return true;
}

bool RecogChannel::SetParams(mrcp_message_t* request, mrcp_message_t* response) {
  // The parameters are stored only when the check passes; false leaves the response, with its
  // status, to the caller.
  if (CheckParams(request, response)) m_SessionParams.Set(request);
  return false;
}

bool RecogChannel::GetParams(mrcp_message_t* request, mrcp_message_t* response) {
  if (!CheckParams(request, response)) return false;
  // A scratch message gets the engine's defaults, then any stored session values over them, and
  // the combined values go into the response.
  mrcp_message_t* values = mrcp_message_create(MRCP_RECOGNIZER_RESOURCE, response->start_line.version, response->pool);
  if (!values) return false;
  FillDefaultParams(values);
  if (const mrcp_message_t* params = m_SessionParams.Get()) SessionParams::Copy(params, values);
  SessionParams::Copy(values, response, request);
  return false;
}

void RecogChannel::FillDefaultParams(mrcp_message_t* message) const {
  const mpf_sdi_params_t& sdi = GetRecogEngine()->GetSdiParams();
  mrcp_recog_header_t& header = message->recog_header;
  std::string language;
  // Starting values in case GetDefaultParams leaves them as they are.
  int64_t maxAlternatives = 1;
  bool singleUtterance = true;
  GetDefaultParams(language, maxAlternatives, singleUtterance);
  header.confidence_threshold = 0.0f;
  // The inverse of the mapping in ApplyHeaders: VAD mode 2 gives 0.5, which maps back to 2.
  header.sensitivity_level = static_cast<float>(sdi.vad_mode) / 4.0f;
  header.n_best_list_length = static_cast<apr_size_t>(maxAlternatives);
  header.no_input_timeout = sdi.noinput_timeout;
  header.recognition_timeout = sdi.input_timeout;
  header.speech_complete_timeout = sdi.speech_complete_timeout;
  header.speech_incomplete_timeout = sdi.speech_incomplete_timeout;
  header.dtmf_interdigit_timeout = sdi.dtmf_interdigit_timeout;
  header.dtmf_term_timeout = sdi.dtmf_term_timeout;
  header.dtmf_term_char = sdi.dtmf_term_char;
  UtteranceManager* utterances = GetRecogEngine()->GetUtteranceManager();
  header.save_waveform = utterances && utterances->GetSaveWaveforms() ? TRUE : FALSE;
  apt_string_assign(&header.speech_language, language.c_str(), message->pool);
  apt_string_assign(&header.media_type, "audio/wav", message->pool);
  // Single-utterance gives "normal", otherwise "continuous".
  apt_string_assign(&header.recognition_mode, singleUtterance ? "normal" : "continuous", message->pool);
  // Each filled header is marked present so the copies into the response see it.
  for (apr_size_t id :
       {RECOGNIZER_HEADER_CONFIDENCE_THRESHOLD, RECOGNIZER_HEADER_SENSITIVITY_LEVEL,
        RECOGNIZER_HEADER_N_BEST_LIST_LENGTH, RECOGNIZER_HEADER_NO_INPUT_TIMEOUT, RECOGNIZER_HEADER_RECOGNITION_TIMEOUT,
        RECOGNIZER_HEADER_SPEECH_COMPLETE_TIMEOUT, RECOGNIZER_HEADER_SPEECH_INCOMPLETE_TIMEOUT,
        RECOGNIZER_HEADER_DTMF_INTERDIGIT_TIMEOUT, RECOGNIZER_HEADER_DTMF_TERM_TIMEOUT,
        RECOGNIZER_HEADER_DTMF_TERM_CHAR, RECOGNIZER_HEADER_SAVE_WAVEFORM, RECOGNIZER_HEADER_SPEECH_LANGUAGE,
        RECOGNIZER_HEADER_MEDIA_TYPE, RECOGNIZER_HEADER_RECOGNITION_MODE})
    mrcp_resource_header_property_add(message, id);
  // The default logging tag is empty.
  apt_string_assign(&message->generic_header.logging_tag, "", message->pool);
  mrcp_generic_header_property_add(message, GENERIC_HEADER_LOGGING_TAG);
}

bool RecogChannel::StartTimers(mrcp_message_t*, mrcp_message_t*) {
  mpf_sdi_detector_t* detector = m_Input.Get();
  // Once START-OF-INPUT has gone out the request has no effect; the caller answers it either way.
  if (detector && !m_StartOfInputSent) mpf_sdi_start_timers(detector);
  return false;
}

bool RecogChannel::Stop(mrcp_message_t*, mrcp_message_t* response) {
  // What a STOP does depends on the phase; true means its response is kept and sent when the
  // recognition ends.
  switch (m_Phase) {
    case Phase::Idle:
      // No recognition: the caller answers at once.
      return false;
    case Phase::Finishing:
      if (m_pHeldRequest) {
        // The held-back RECOGNIZE never starts: it ends, cancelled, and the STOP names it.
        apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Stop Held-back Recognize %s", LogId());
        m_pHeldResponse->start_line.request_state = MRCP_REQUEST_STATE_COMPLETE;
        Refuse(m_pHeldResponse, MRCP_STATUS_CODE_SUCCESS, RECOGNIZER_COMPLETION_CAUSE_CANCELLED);
        SendMessage(m_pHeldResponse);
        // The STOP response names the request it cancelled by id.
        SetActiveRequestIdList(response, m_pHeldRequest->start_line.request_id);
        m_pHeldRequest = nullptr;
        m_pHeldResponse = nullptr;
      }
      // Without a held request the previous recognition is already complete, and the STOP is
      // answered now.
      return false;
    case Phase::Completing:
      // An earlier STOP is answered when the recognition ends; this one has nothing left to stop.
      if (m_pStopResponse) return false;
      m_pStopResponse = response;
      SetCause(RECOGNIZER_COMPLETION_CAUSE_CANCELLED);
      return true;
    case Phase::InputComplete:
      // Conclude sees the stop response, gives the cause cancelled, and CompleteRecognition
      // answers the STOP.
      m_pStopResponse = response;
      SetCause(RECOGNIZER_COMPLETION_CAUSE_CANCELLED);
      Conclude();
      return true;
    case Phase::Webhook:
      // The call is cancelled; what it still answers is dropped.
      m_pStopResponse = response;
      CompleteRecognition(RECOGNIZER_COMPLETION_CAUSE_CANCELLED, std::string(), std::string(), true);
      return true;
    case Phase::Starting:
    case Phase::Streaming:
    case Phase::Restarting:
    case Phase::Stopping:
      // The detector is told to stop; its StopComplete or last chunk leads to Conclude, which
      // answers the STOP.
      m_pStopResponse = response;
      SetCause(RECOGNIZER_COMPLETION_CAUSE_CANCELLED);
      SetPhase(Phase::Completing);
      StopInput();
      return true;
  }
  return false;
}

void RecogChannel::StopInput() {
  apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Stop Input %s", LogId());
  // The detector reports the end later, as StopComplete or a last speech chunk.
  m_Input.Stop();
}

// ---------- input ----------

void RecogChannel::ProcessInputEvent(InputEvent& event) {
  TRELKA_DCHECK_RUN_ON(GetEngine()->GetEventProcessor());
  // Events of an earlier detection, or arriving when input has ended, are dropped.
  if (!m_Input.IsCurrent(event.m_Detection) || !IsInputRunning()) return;
  switch (event.m_Kind) {
    case InputEvent::StartOfInput:
      ProcessStartOfInput(event.m_Mode);
      break;
    case InputEvent::Speech:
      ProcessSpeechInput(std::move(event.m_pChunk), event.m_Last);
      break;
    case InputEvent::Dtmf:
      ProcessDtmfInput(event.m_Digits, event.m_Match);
      break;
    case InputEvent::NoInput:
      ProcessNoInput();
      break;
    case InputEvent::StopComplete:
      // The detector's stats are recorded before the outcome is decided.
      CompleteInput();
      OnInputEnded();
      break;
  }
}

void RecogChannel::ProcessStartOfInput(int mode) {
  // Only the first start of input is timed.
  if (!m_Details.m_StartOfInputTime) NoteTime(m_Details.m_StartOfInputTime);
  if (mode == MPF_SDI_MODE_SPEECH) {
    apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Speech Input Started %s", LogId());
    // Speech already started by a chunk is not started twice.
    if (m_SpeechStarted) return;
    StartSpeech();
    // START-OF-INPUT goes out now unless the option leaves it to the service's first result; DTMF
    // always sends it now.
    if (!m_Options.m_StartOfInputFromService) SendStartOfInput(MPF_SDI_MODE_SPEECH);
  } else if (mode == MPF_SDI_MODE_DTMF) {
    apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "DTMF Input Started %s", LogId());
    SendStartOfInput(MPF_SDI_MODE_DTMF);
  }
}

void RecogChannel::StartSpeech() {
  m_SpeechStarted = true;
  // The service hears of speech only while a method exists and the outcome is not settled.
  if (!m_pMethod || m_Phase == Phase::Completing) return;
  // In Starting the stream is not ready yet; the Ready report notes the streaming start then.
  if (m_Phase == Phase::Streaming) NoteTime(m_Details.m_StreamingStartTime);
  m_pMethod->StartSpeech();
}

void RecogChannel::ProcessSpeechInput(std::unique_ptr<DataChunk> chunk, bool last) {
  // Chunks are dropped while completing, but a last chunk still ends the input below.
  if (m_Phase == Phase::Completing) {
    // The outcome is settled; the stop asked of the detector ends the recognition.
    apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Skip Speech %s", LogId());
  } else {
    // A chunk arriving before any start-of-input event counts as the start.
    if (!m_SpeechStarted) {
      NoteTime(m_Details.m_StartOfInputTime);
      StartSpeech();
    }
    // Chunks are written to the waveform and counted only when a method exists, so a DTMF-only
    // recognition saves no audio.
    if (chunk && chunk->GetSize() && m_pMethod) {
      WriteWaveform(*chunk);
      m_Details.m_BytesSent += chunk->GetSize();
      m_pMethod->Write(std::move(chunk));
    }
  }
  // A last chunk ends the input as StopComplete does.
  if (!last) return;
  CompleteInput();
  OnInputEnded();
}

void RecogChannel::ProcessDtmfInput(const std::string& digits, bool match) {
  // MAXTIME causes only for MRCPv2 and a detector that timed out: a match then gives
  // success-maxtime, while under MRCPv1 it gives success.
  const bool timedOut =
      m_Input.GetStats().m_Cause == MPF_SDI_CAUSE_TIMEDOUT && m_Details.m_MrcpVersion == MRCP_VERSION_2;
  if (match)
    SetCause(timedOut ? RECOGNIZER_COMPLETION_CAUSE_SUCCESS_MAXTIME : RECOGNIZER_COMPLETION_CAUSE_SUCCESS);
  else
    SetCause(timedOut ? RECOGNIZER_COMPLETION_CAUSE_NO_MATCH_MAXTIME : RECOGNIZER_COMPLETION_CAUSE_NO_MATCH);
  // A pending STOP turns the cause into cancelled.
  if (m_pStopResponse) SetCause(RECOGNIZER_COMPLETION_CAUSE_CANCELLED);
  apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Store DTMF Input [%s] %s", digits.c_str(), LogId());
  m_Details.m_DtmfDigits = digits;
  // A speech input type noted earlier stays.
  if (m_Details.m_InputType == MPF_SDI_MODE_NONE) m_Details.m_InputType = MPF_SDI_MODE_DTMF;
  CompleteInput();
  // DTMF concludes at once, without waiting for the service.
  Conclude();
}

void RecogChannel::ProcessNoInput() {
  // In Completing the cause was already set by the STOP or the failure that led there.
  if (m_Phase != Phase::Completing) SetCause(RECOGNIZER_COMPLETION_CAUSE_NO_INPUT_TIMEOUT);
  CompleteInput();
  OnInputEnded();
}

void RecogChannel::CompleteInput() {
  // The end time and the detector's stats go into the details for the record.
  NoteTime(m_Details.m_EndOfInputTime);
  const InputStats stats = m_Input.GetStats();
  m_Details.m_InputStats.completion_cause = static_cast<mpf_sdi_completion_cause_e>(stats.m_Cause);
  m_Details.m_InputStats.input_duration = stats.m_Duration;
  m_Details.m_InputStats.output_size = stats.m_Size;
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Input Complete [%s] size=%d bytes, dur=%d ms %s",
          mpf_sdi_completion_cause_str(stats.m_Cause), static_cast<int>(stats.m_Size),
          static_cast<int>(stats.m_Duration), LogId());
}

void RecogChannel::OnInputEnded() {
  // Conclude at once when the outcome is settled, there is no method (DTMF only), or no speech was
  // ever sent.
  if (m_Phase == Phase::Completing || !m_pMethod || !m_SpeechStarted) {
    Conclude();
    return;
  }
  // The service has the speech: its last results settle the outcome.
  EndServiceInput();
  // InputComplete waits for the final results, NoMoreResults, Finished or the final-result timer.
  SetPhase(Phase::InputComplete);
}

void RecogChannel::EndServiceInput() {
  // The waveform ends with the audio sent to the service.
  CloseWaveform();
  if (m_InterResultTimer.IsSet()) {
    apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Stop Inter-result Timer %s", LogId());
    m_InterResultTimer.Reset();
  }
  NoteTime(m_Details.m_StreamingEndTime);
  m_pMethod->EndInput();
  // The final-result timer bounds the wait for the service's last results.
  StartTimer(m_FinalResultTimer, m_Options.m_FinalResultTimeout);
}

mrcp_message_t* RecogChannel::CreateStartOfInput(mpf_sdi_mode_e mode) {
  // The event belongs to the active request; MRCPv2 adds Input-Type "dtmf" or "speech".
  mrcp_message_t* message = mrcp_event_create(m_pActiveRequest, RECOGNIZER_START_OF_INPUT, m_pActiveRequest->pool);
  if (!message) return nullptr;
  if (message->start_line.version == MRCP_VERSION_2) {
    mrcp_recog_header_t* header = static_cast<mrcp_recog_header_t*>(mrcp_resource_header_prepare(message));
    if (header) {
      apt_string_assign(&header->input_type, mode == MPF_SDI_MODE_DTMF ? "dtmf" : "speech", message->pool);
      mrcp_resource_header_property_add(message, RECOGNIZER_HEADER_INPUT_TYPE);
    }
  }
  message->start_line.request_state = MRCP_REQUEST_STATE_INPROGRESS;
  return message;
}

void RecogChannel::SendStartOfInput(mpf_sdi_mode_e mode) {
  // Sent at most once per recognition, and only while one is active.
  if (!m_pActiveRequest || m_StartOfInputSent) return;
  // The first input type wins.
  if (m_Details.m_InputType == MPF_SDI_MODE_NONE) m_Details.m_InputType = mode;
  mrcp_message_t* message = CreateStartOfInput(mode);
  if (!message) return;
  // Set only once the message exists, so a failed creation lets a later attempt try again.
  m_StartOfInputSent = true;
  SendMessage(message);
}

// ---------- the service ----------

void RecogChannel::ProcessMethodReport(uint64_t method, MethodReport& report) {
  TRELKA_DCHECK_RUN_ON(GetEngine()->GetEventProcessor());
  // Reports of an earlier method, or after the method was released, are dropped.
  if (method != m_MethodId || !m_pMethod) return;
  switch (report.m_Kind) {
    case MethodReport::Ready:
      // Ready ends the start wait; if speech has already begun, streaming starts from now.
      if (m_StartTimer.IsSet()) {
        apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Stop %s Timer %s", m_Options.m_StartTimerName, LogId());
        m_StartTimer.Reset();
      }
      NoteTime(m_Details.m_StreamCreationTime);
      if (m_SpeechStarted) NoteTime(m_Details.m_StreamingStartTime);
      // A Ready in another phase, such as Completing, leaves the phase as it is.
      if (m_Phase == Phase::Starting) SetPhase(Phase::Streaming);
      break;
    case MethodReport::Result:
      ProcessResult(report.m_Result, report.m_Final);
      break;
    case MethodReport::EndOfUtterance:
      ProcessEndOfUtterance();
      break;
    case MethodReport::NoMoreResults:
      ProcessNoMoreResults();
      break;
    case MethodReport::Finished:
      ProcessMethodFinished(report.m_Status);
      break;
  }
}

void RecogChannel::ProcessResult(RecogResult& result, bool final) {
  // Results count only while a stream is active or its final results are awaited; in any other
  // phase they are dropped.
  switch (m_Phase) {
    case Phase::Streaming:
    case Phase::Restarting:
    case Phase::Stopping:
    case Phase::InputComplete:
      break;
    default:
      return;
  }
  // The count lets an end of utterance tell an empty utterance from one with results.
  ++m_UtteranceResults;
  if (m_InterResultTimer.IsSet()) {
    apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Stop Inter-result Timer %s", LogId());
    m_InterResultTimer.Reset();
  }
  if (m_Options.m_StartOfInputFromService) SendStartOfInput(MPF_SDI_MODE_SPEECH);
  // The inter-result timer restarts with each result while input runs; when it elapses the input
  // is stopped.
  if (m_Options.m_InterResultTimeout > 0 && IsInputRunning()) {
    apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Start Inter-result Timer [%d ms] %s",
            static_cast<int>(m_Options.m_InterResultTimeout), LogId());
    StartTimer(m_InterResultTimer, m_Options.m_InterResultTimeout);
  }

  const GrammarRef* grammar = GetActiveSpeechGrammar();
  const SpeechContext* context = grammar ? grammar->m_pSpeechContext : nullptr;
  // Each alternative is matched against the speech context's phrases: a partial match is only
  // logged, a complete one stops the input in Streaming or Restarting.
  if (context && context->m_SpeechComplete) {
    for (const RecogAlternative& alternative : result.m_Alternatives) {
      bool complete = false;
      if (!context->FindPhrase(alternative.m_Transcript, complete)) continue;
      if (!complete) {
        apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Phrase Matched [%s...] %s", alternative.m_Transcript.c_str(), LogId());
        continue;
      }
      apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Phrase Matched [%s] %s", alternative.m_Transcript.c_str(), LogId());
      if (m_Phase == Phase::Streaming || m_Phase == Phase::Restarting) {
        SetPhase(Phase::Stopping);
        StopInput();
      }
    }
  }

  // A final result is kept: single-utterance keeps only the latest, otherwise results add up, e.g.
  // three finals in continuous mode give three entries.
  if (final) {
    RecogResultList& results = m_Details.m_Results;
    if (m_Options.m_SingleUtterance) results.clear();
    results.push_back(std::move(result));
  } else if (IsInputRunning()) {
    // An interim result while input runs only raises the detector's result flag.
    mpf_sdi_result_flag_set(m_Input.Get());
  }
}

void RecogChannel::ProcessEndOfUtterance() {
  // Noted for the record in any phase; only Streaming acts on it.
  m_Details.m_EndOfUtterance = true;
  if (m_Phase != Phase::Streaming) return;
  // With the skip option an empty utterance ends its stream and waits in Restarting for Finished,
  // which starts a new stream.
  if (m_UtteranceResults == 0 && m_Options.m_SkipEmptyResults) {
    // Nothing heard in this utterance: its stream ends, and a new one takes the speech.
    m_pMethod->EndUtterance();
    StartTimer(m_FinalResultTimer, m_Options.m_FinalResultTimeout);
    SetPhase(Phase::Restarting);
    return;
  }
  // Otherwise the input stops, and the detector's stop report completes the recognition.
  SetPhase(Phase::Stopping);
  StopInput();
}

void RecogChannel::ProcessNoMoreResults() {
  // Only an outcome without results or a cause needs the status (no-match or error); the rest
  // need not wait for the status to be collected.
  if (m_Phase != Phase::InputComplete) return;
  // Concludes now on a pending STOP, a DTMF input, stored results or a known cause; otherwise
  // Finished brings the status that chooses no-match or error.
  if (m_pStopResponse || m_Details.m_InputType == MPF_SDI_MODE_DTMF || !m_Details.m_Results.empty() || IsCauseKnown())
    Conclude();
}

void RecogChannel::RestartDetails() {
  // The stream's times and bytes start again; the request and its input are the recognition's,
  // still under way.
  const apr_time_t requestStart = m_Details.m_RequestStartTime;
  const apr_time_t startOfInput = m_Details.m_StartOfInputTime;
  const mpf_sdi_mode_e inputType = m_Details.m_InputType;
  // PartialReset clears all times, the byte count, the input type and the flags, so the three
  // values kept above are put back.
  m_Details.PartialReset();
  m_Details.m_RequestStartTime = requestStart;
  m_Details.m_StartOfInputTime = startOfInput;
  m_Details.m_InputType = inputType;
}

void RecogChannel::Fail() {
  // A cause already known, such as no-input, is not overwritten.
  if (!IsCauseKnown()) SetCause(RECOGNIZER_COMPLETION_CAUSE_ERROR);
}

void RecogChannel::ProcessMethodFinished(MethodStatus status) {
  // Kept for Conclude; the start and final-result timers stop since the method has ended.
  m_MethodStatus = status;
  m_StartTimer.Reset();
  m_FinalResultTimer.Reset();
  switch (m_Phase) {
    case Phase::Starting:
    case Phase::Streaming:
      // The service ended before the input did and without a reason to.
      SetCause(RECOGNIZER_COMPLETION_CAUSE_ERROR);
      SetPhase(Phase::Completing);
      StopInput();
      break;
    case Phase::Restarting:
      // A restart only follows an empty utterance with the skip option; otherwise the recognition
      // completes with what it has.
      if (m_UtteranceResults > 0 || !m_Options.m_SkipEmptyResults) {
        SetPhase(Phase::Completing);
        StopInput();
        break;
      }
      apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Skip Empty Result %s", LogId());
      RestartDetails();
      m_UtteranceResults = 0;
      // The same method is started again with a fresh utterance count; a failure ends the
      // recognition in error.
      if (!m_pMethod->Start()) {
        Fail();
        SetPhase(Phase::Completing);
        StopInput();
        break;
      }
      SetPhase(Phase::Starting);
      StartServiceTimer();
      break;
    case Phase::Stopping:
      // The detector's stop report completes the recognition.
      SetPhase(Phase::Completing);
      break;
    case Phase::InputComplete:
      // Finished is the service's last report, so the outcome is decided now.
      Conclude();
      break;
    case Phase::Finishing:
      // The cancelled method has ended after completion: the channel is free, and the idle event
      // runs a held request or a pending close.
      SetPhase(Phase::Idle);
      PostIdle();
      break;
    // Completing waits for the detector, Webhook for the call's outcome.
    case Phase::Completing:
    case Phase::Webhook:
    case Phase::Idle:
      break;
  }
}

void RecogChannel::OnTimeoutElapsed(Trelka::Timer* timer) {
  TRELKA_DCHECK_RUN_ON(GetEngine()->GetEventProcessor());
  // Elapsed resets only the handle that held the timer.
  if (Elapsed(m_InterResultTimer, timer)) {
    apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Inter-result Timeout Elapsed %s", LogId());
    // Zeroed so ProcessResult starts no new inter-result timer for the rest of this recognition;
    // ResetRecognition restores the options.
    m_Options.m_InterResultTimeout = 0;
    if (m_Phase == Phase::Streaming || m_Phase == Phase::Restarting) {
      SetPhase(Phase::Stopping);
      StopInput();
    }
  } else if (Elapsed(m_StartTimer, timer)) {
    // The service never became ready: an error, unless a cause is known; running input stops, and
    // in InputComplete the outcome is decided.
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "%s %s", m_Options.m_StartTimeoutText, LogId());
    Fail();
    if (IsInputRunning() && m_Phase != Phase::Completing) {
      SetPhase(Phase::Completing);
      StopInput();
    } else if (m_Phase == Phase::InputComplete) {
      Conclude();
    }
  } else if (Elapsed(m_FinalResultTimer, timer)) {
    // The service went silent after the end of the audio: what came is all there is.
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Final Result Timed out %s", LogId());
    // An error only when no final result came; otherwise the results stand.
    if (m_Details.m_Results.empty()) Fail();
    if (m_Phase == Phase::Restarting) {
      SetPhase(Phase::Completing);
      StopInput();
    } else if (m_Phase == Phase::InputComplete) {
      Conclude();
    }
  }
}

// ---------- completion ----------

bool RecogChannel::ComposeSpeechResult(mrcp_recog_completion_cause_e& cause, std::string& contentType,
                                       std::string& body) {
  // Built from the stored final results with the confidence threshold, the NLSML option and the
  // speech grammar; it sets the cause.
  return OXA_NS::ComposeSpeechResult(m_Details.m_Results, m_ConfidenceThreshold, m_Options.m_Nlsml,
                                     GetActiveSpeechGrammar(), cause, contentType, body);
}

void RecogChannel::Conclude() {
  // Starts from the cause already set, such as no-input.
  mrcp_recog_completion_cause_e cause = m_Details.m_CompletionCause;
  std::string contentType;
  std::string body;
  // A pending STOP gives cancelled with no body.
  if (m_pStopResponse) {
    cause = RECOGNIZER_COMPLETION_CAUSE_CANCELLED;
  } else if (m_Details.m_InputType == MPF_SDI_MODE_DTMF) {
    // No digits leaves the cause as set; digits that cannot be composed give an error.
    if (!m_Details.m_DtmfDigits.empty() &&
        !ComposeDtmfResult(m_Details.m_DtmfDigits, m_Options.m_Nlsml, GetActiveDtmfGrammar(), cause, contentType, body))
      cause = RECOGNIZER_COMPLETION_CAUSE_ERROR;
  } else if (!m_Details.m_Results.empty()) {
    // Only a success goes to the webhook: a no-match stays one, whatever the webhook would say.
    if (!ComposeSpeechResult(cause, contentType, body))
      cause = RECOGNIZER_COMPLETION_CAUSE_ERROR;
    else if (cause == RECOGNIZER_COMPLETION_CAUSE_SUCCESS && StartWebhook())
      return;
  } else if (!IsCauseKnown()) {
    // No results and no cause: a method that ended Ok gives no-match, any other status an error.
    cause =
        m_MethodStatus == MethodStatus::Ok ? RECOGNIZER_COMPLETION_CAUSE_NO_MATCH : RECOGNIZER_COMPLETION_CAUSE_ERROR;
  }
  // A started webhook returns above; every other path completes here.
  CompleteRecognition(cause, contentType, body, true);
}

// Returns no webhook, so StartWebhook returns false and the channel's own result is sent.
std::shared_ptr<Webhook> RecogChannel::CreateWebhook(const WebhookReporter&) { return nullptr; }

bool RecogChannel::StartWebhook() {
  // A new id each time, so an outcome of an earlier call fails the id check.
  std::shared_ptr<Webhook> webhook = CreateWebhook(WebhookReporter(m_pLink, ++m_WebhookId));
  if (!webhook) return false;
  m_WebhookRequest = WebhookRequest();
  m_WebhookRequest.m_ConversationId = GetId();
  m_WebhookRequest.m_RequestId = m_pActiveRequest->start_line.request_id;
  // The call carries the channel id, the MRCP request id, one alternative picked from the results,
  // and the webhook parameters.
  m_WebhookRequest.m_Alternative = GetRecogAlternative(m_Details.m_Results);
  m_WebhookRequest.m_Params = m_WebhookParams;
  if (!webhook->Trigger(m_WebhookRequest)) {
    // The channel's own result answers instead.
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Invoke Webhook Method %s", LogId());
    return false;
  }
  // Kept so that STOP, close or completion can cancel the call.
  m_pWebhook = webhook;
  // The webhook's own deadline bounds this wait; what the service still sends no longer counts.
  m_InterResultTimer.Reset();
  m_StartTimer.Reset();
  m_FinalResultTimer.Reset();
  // In the Webhook phase results are dropped, and ProcessWebhookReport or a STOP ends the
  // recognition.
  SetPhase(Phase::Webhook);
  return true;
}

void RecogChannel::ProcessWebhookReport(uint64_t call, WebhookOutcome& outcome) {
  TRELKA_DCHECK_RUN_ON(GetEngine()->GetEventProcessor());
  // Outcomes of an earlier call, or after the call was released, are dropped.
  if (call != m_WebhookId || !m_pWebhook) return;
  m_pWebhook.reset();
  // A STOP or close has already completed the recognition, so the late outcome is only released.
  if (m_Phase != Phase::Webhook) return;
  // Error unless an Ok outcome sets another cause; a failed call sends no body.
  mrcp_recog_completion_cause_e cause = RECOGNIZER_COMPLETION_CAUSE_ERROR;
  std::string contentType;
  std::string body;
  if (outcome.m_Status == WebhookStatus::Ok) {
    OXA_NS::ComposeWebhookResult(m_WebhookRequest.m_Alternative, outcome.m_Content, m_Options.m_Nlsml,
                                 GetActiveSpeechGrammar(), m_Options.m_WebhookResultForm, cause, contentType, body);
  } else {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Webhook Error [%s] %s %s", GetWebhookStatusName(outcome.m_Status),
            outcome.m_Error.c_str(), LogId());
  }
  CompleteRecognition(cause, contentType, body, true);
}

void RecogChannel::SaveRecord() {
  RdrManager* manager = GetRecogEngine()->GetRdrManager();
  // No record without a manager or a composed name.
  if (!manager || m_RdrName.empty()) return;
  m_Details.m_CompletionTime = apr_time_now();
  if (m_pMethod) m_Details.m_StreamsSent = m_pMethod->GetStreamsSent();
  // Uses the active request's pool, so it must run before the active request is cleared.
  manager->SaveRecord(m_Details, m_RdrName, m_pActiveRequest->pool);
}

void RecogChannel::CompleteRecognition(mrcp_recog_completion_cause_e cause, const std::string& contentType,
                                       const std::string& body, bool send) {
  // A recognition already completed is not completed twice.
  if (!m_pActiveRequest) return;
  SetCause(cause);
  m_InterResultTimer.Reset();
  m_StartTimer.Reset();
  m_FinalResultTimer.Reset();
  CloseWaveform();
  // The record is saved before any message goes out.
  if (m_Details.m_Save) SaveRecord();

  mrcp_message_t* request = m_pActiveRequest;
  // With a STOP pending, its response carries the request id and the Waveform-URI, and no
  // RECOGNITION-COMPLETE is sent.
  if (m_pStopResponse) {
    SetActiveRequestIdList(m_pStopResponse, request->start_line.request_id);
    SetWaveformUri(m_pStopResponse);
    if (send) SendMessage(m_pStopResponse);
    m_pStopResponse = nullptr;
  } else if (send) {
    // When the service was to bring START-OF-INPUT and never did, it goes out before completion
    // for causes showing input was heard: success, no-match, hotword-maxtime and success-maxtime.
    if (!m_StartOfInputSent && m_Options.m_StartOfInputFromService &&
        (cause == RECOGNIZER_COMPLETION_CAUSE_SUCCESS || cause == RECOGNIZER_COMPLETION_CAUSE_NO_MATCH ||
         cause == RECOGNIZER_COMPLETION_CAUSE_HOTWORD_MAXTIME || cause == RECOGNIZER_COMPLETION_CAUSE_SUCCESS_MAXTIME))
      SendStartOfInput(MPF_SDI_MODE_SPEECH);
    mrcp_message_t* message = mrcp_event_create(request, RECOGNIZER_RECOGNITION_COMPLETE, request->pool);
    if (message) {
      mrcp_recog_header_t* header = static_cast<mrcp_recog_header_t*>(mrcp_resource_header_prepare(message));
      if (header) {
        header->completion_cause = cause;
        mrcp_resource_header_property_add(message, RECOGNIZER_HEADER_COMPLETION_CAUSE);
      }
      SetWaveformUri(message);
      // A body goes in only when both its type and its text are non-empty.
      if (!contentType.empty() && !body.empty()) {
        mrcp_generic_header_t* generic = mrcp_generic_header_prepare(message);
        if (generic) {
          apt_string_assign(&generic->content_type, contentType.c_str(), message->pool);
          mrcp_generic_header_property_add(message, GENERIC_HEADER_CONTENT_TYPE);
        }
        mrcp_message_body_set(message, body.data(), body.size());
      }
      message->start_line.request_state = MRCP_REQUEST_STATE_COMPLETE;
      m_pActiveRequest = nullptr;
      SendMessage(message);
    }
  }
  // Cleared on every path, including a failed event creation.
  m_pActiveRequest = nullptr;
  if (m_pWebhook) {
    m_pWebhook->Cancel();
    m_pWebhook.reset();
  }
  // With a method the channel stays in Finishing until its Finished report; without one it is free
  // at once.
  if (m_pMethod) {
    // Whatever the service still has outstanding ends now; its Finished frees the channel.
    SetPhase(Phase::Finishing);
    m_pMethod->Cancel();
  } else {
    SetPhase(Phase::Idle);
    PostIdle();
  }
}

void RecogChannel::SetActiveRequestIdList(mrcp_message_t* message, mrcp_request_id id) {
  mrcp_generic_header_t* generic = mrcp_generic_header_prepare(message);
  if (!generic) return;
  // One request id, written in decimal.
  apt_string_assign(&generic->active_request_id_list, std::to_string(id).c_str(), message->pool);
  mrcp_generic_header_property_add(message, GENERIC_HEADER_ACTIVE_REQUEST_ID_LIST);
}

void RecogChannel::SetWaveformUri(mrcp_message_t* message) {
  // No header without a composed URI.
  if (m_WaveFile.m_Uri.empty() || !message) return;
  mrcp_recog_header_t* header = static_cast<mrcp_recog_header_t*>(mrcp_resource_header_prepare(message));
  if (!header) return;
  const InputStats stats = m_Input.GetStats();
  if (stats.m_Size > 0) {
    if (message->start_line.version == MRCP_VERSION_2) {
      // MRCPv2 adds size and duration, e.g. size 32000 and duration 2000 give
      // "<uri>;size=32000;duration=2000"; MRCPv1 gets the bare URI.
      char* value = apr_psprintf(message->pool, "<%s>;size=%" PRIu64 ";duration=%" PRIu64, m_WaveFile.m_Uri.c_str(),
                                 stats.m_Size, stats.m_Duration);
      apt_string_set(&header->waveform_uri, value);
    } else {
      apt_string_assign(&header->waveform_uri, m_WaveFile.m_Uri.c_str(), message->pool);
    }
  } else {
    // No audio taken: the header is still added, with an empty value.
    apt_string_assign(&header->waveform_uri, "", message->pool);
  }
  mrcp_resource_header_property_add(message, RECOGNIZER_HEADER_WAVEFORM_URI);
}

}  // namespace OXA_NS
