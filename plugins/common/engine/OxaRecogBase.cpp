/*
 * Bridges the media thread's speech and DTMF detector to the recognizer's event thread. Each
 * detector callback refreshes the shared statistics under a mutex, wraps what it saw in an
 * InputEvent and posts it, stamped with the current detection number, to the link's processor.
 * There InputDetectorEvent hands the event to the handler unless the link has been reset. Create
 * must run before frames arrive, since it sets the link the callbacks post through before it
 * publishes the detector. Start bumps the detection number before enabling modes, and Stop makes
 * sure one StopComplete follows either way.
 */
#include "OxaRecogBase.h"

#include "OxaLog.h"

#include <cstring>
#include <new>

namespace OXA_NS {

namespace {

// One report of the detector on its way to the event thread.
class InputDetectorEvent : public Trelka::AsyncEvent {
 public:
  // Stamps the event with the detection it was posted for, so the handler can drop it through
  // IsCurrent once a later Start has bumped the counter.
  InputDetectorEvent(const std::shared_ptr<InputDetector::Link>& link, uint64_t detection, InputEvent&& event)
      : m_pLink(link), m_Event(std::move(event)) {
    m_Event.m_Detection = detection;
  }
  // Runs on the event thread; a link whose owner called Reset yields null, so events still queued
  // after the handler's end are discarded.
  void Process() override {
    InputDetector::Handler* handler = m_pLink->Get();
    if (handler) handler->ProcessInputEvent(m_Event);
  }

 private:
  std::shared_ptr<InputDetector::Link> m_pLink;
  InputEvent m_Event;
};

// Recovers the InputDetector that Create passed as the detector's object.
InputDetector* DetectorOf(mpf_sdi_detector_t* detector) {
  return static_cast<InputDetector*>(mpf_sdi_obj_get(detector));
}

InputEvent MakeEvent(InputEvent::Kind kind) {
  InputEvent event;
  event.m_Kind = kind;
  return event;
}

// ---------- detector callbacks (media thread) ----------

void OnNoinput(mpf_sdi_detector_t* detector) { DetectorOf(detector)->Post(MakeEvent(InputEvent::NoInput)); }

// Statistics are stored before posting, so the event thread reading GetStats on StopComplete sees
// this detection's values.
void OnStopComplete(mpf_sdi_detector_t* detector, const mpf_sdi_stats_t* stats) {
  InputDetector* input = DetectorOf(detector);
  input->SetStats(stats);
  input->Post(MakeEvent(InputEvent::StopComplete));
}

void OnStartOfInput(mpf_sdi_detector_t* detector, mpf_sdi_mode_e mode) {
  InputEvent event = MakeEvent(InputEvent::StartOfInput);
  event.m_Mode = mode;
  DetectorOf(detector)->Post(std::move(event));
}

// Every chunk is posted; m_Last marks the one that ends the input.
void OnSpeechInput(mpf_sdi_detector_t* detector, const void* data, apr_size_t size, mpf_sdi_state_e state,
                   const mpf_sdi_stats_t* stats) {
  InputDetector* input = DetectorOf(detector);
  input->SetStats(stats);
  InputEvent event = MakeEvent(InputEvent::Speech);
  event.m_pChunk = DataChunk::Make(data, size);
  event.m_Last = state == MPF_SDI_STATE_COMPLETE;
  input->Post(std::move(event));
}

// Statistics are updated for every report, but only a completed DTMF input is posted; a null digit
// string becomes empty.
void OnDtmfInput(mpf_sdi_detector_t* detector, const char* digits, apr_size_t, apt_bool_t matched,
                 mpf_sdi_state_e state, const mpf_sdi_stats_t* stats) {
  InputDetector* input = DetectorOf(detector);
  input->SetStats(stats);
  if (state != MPF_SDI_STATE_COMPLETE) return;
  InputEvent event = MakeEvent(InputEvent::Dtmf);
  event.m_Digits = digits ? digits : "";
  event.m_Match = matched == TRUE;
  input->Post(std::move(event));
}

// The order follows the fields of mpf_sdi_event_handlers_t; the final entry is left unset.
const mpf_sdi_event_handlers_t g_DetectorHandlers = {OnNoinput,     OnStopComplete, OnStartOfInput,
                                                     OnSpeechInput, OnDtmfInput,    nullptr};

}  // namespace

// Allocates header and payload together: for 320 bytes it asks for sizeof(DataChunk) + 320 and
// copies the bytes just past the header, where GetData looks. A null data pointer yields an empty
// chunk whatever size says, and the class's operator delete releases the raw block.
std::unique_ptr<DataChunk> DataChunk::Make(const void* data, size_t size) {
  if (!data) size = 0;
  void* memory = ::operator new(sizeof(DataChunk) + size);
  if (size) memcpy(static_cast<char*>(memory) + sizeof(DataChunk), data, size);
  return std::unique_ptr<DataChunk>(new (memory) DataChunk(size));
}

// ---------- engine ----------

RecogEngineBase::RecogEngineBase(const PluginTraits& traits) : EngineBase(traits) {
  // Defaults come first, so the loader only overrides the attributes the element gives.
  mpf_sdi_params_init(&m_SdiParams);
  AddElementLoader("speech-dtmf-input-detector", [this](const apr_xml_elem* elem, apr_pool_t* pool) {
    return mpf_sdi_params_load(&m_SdiParams, elem, pool) ? true : false;
  });
  // Read by the recognition units that own their content.
  AddElementLoader("speech-contexts", AcceptElement);
  AddElementLoader("utterance-manager", AcceptElement);
  AddElementLoader("rdr-manager", AcceptElement);
  AddElementLoader("webhook", AcceptElement);
}

void RecogEngineBase::ResetSettings() { mpf_sdi_params_init(&m_SdiParams); }

// ---------- input detector ----------

InputDetector::InputDetector() : m_pDetector(nullptr), m_Detection(0) {}

InputDetector::~InputDetector() { Destroy(); }

bool InputDetector::Create(const char* name, const mpf_sdi_params_t& params, const std::shared_ptr<Link>& link,
                           apr_pool_t* pool) {
  TRELKA_DCHECK_RUN_ON(link ? link->GetProcessor() : nullptr);
  // Destroy runs first, so calling Create again replaces the previous detector.
  Destroy();
  m_pLink = link;
  {
    std::lock_guard<std::mutex> lock(m_StatsMutex);
    m_Stats = InputStats();
  }
  // The detector is published only after the link and statistics are set, and the release store
  // pairs with the acquire load in Write, so the media thread never reports through an unset link.
  mpf_sdi_detector_t* detector = mpf_sdi_detector_create(name, &g_DetectorHandlers, this, &params, pool);
  if (!detector) return false;
  m_pDetector.store(detector, std::memory_order_release);
  return true;
}

void InputDetector::Destroy() {
  // The exchange makes destruction happen at most once, even when Destroy runs again from the
  // destructor or races a Write.
  mpf_sdi_detector_t* detector = m_pDetector.exchange(nullptr, std::memory_order_acq_rel);
  if (detector) mpf_sdi_destroy(detector);
}

void InputDetector::Start(int modes, uint32_t rate, uint16_t frameMs, bool startTimers, bool interimResults) {
  TRELKA_DCHECK_RUN_ON(m_pLink ? m_pLink->GetProcessor() : nullptr);
  mpf_sdi_detector_t* detector = Get();
  if (!detector) return;
  // The counter moves before the statistics reset and before mpf_sdi_init, so reports of the
  // previous detection that are still queued fail IsCurrent. Without a detector nothing is
  // counted.
  m_Detection.fetch_add(1, std::memory_order_release);
  {
    std::lock_guard<std::mutex> lock(m_StatsMutex);
    m_Stats = InputStats();
  }
  // Sets the active modes last: from here on the media thread reports this detection.
  mpf_sdi_init(detector, modes, static_cast<apr_uint16_t>(rate), frameMs, startTimers ? TRUE : FALSE,
               interimResults ? TRUE : FALSE);
}

bool InputDetector::Stop() {
  TRELKA_DCHECK_RUN_ON(m_pLink ? m_pLink->GetProcessor() : nullptr);
  mpf_sdi_detector_t* detector = Get();
  if (detector && mpf_sdi_stop(detector)) return true;
  // The detection ended already (its report is queued) or never ran: a report of our own keeps the
  // stop from waiting for nothing. It queues behind that report, as the detector's own reports do.
  Trelka::PostBulk<InputDetectorEvent>(m_pLink ? m_pLink->GetProcessor() : nullptr, m_pLink,
                                       m_Detection.load(std::memory_order_relaxed),
                                       MakeEvent(InputEvent::StopComplete));
  return false;
}

InputStats InputDetector::GetStats() const {
  std::lock_guard<std::mutex> lock(m_StatsMutex);
  return m_Stats;
}

void InputDetector::Write(const mpf_frame_t* frame) {
  mpf_sdi_detector_t* detector = m_pDetector.load(std::memory_order_acquire);
  if (detector && frame) mpf_sdi_process(detector, frame);
}

// A null statistics pointer leaves the stored values unchanged.
void InputDetector::SetStats(const mpf_sdi_stats_t* stats) {
  if (!stats) return;
  std::lock_guard<std::mutex> lock(m_StatsMutex);
  m_Stats.m_Cause = stats->completion_cause;
  m_Stats.m_Duration = stats->input_duration;
  m_Stats.m_Size = stats->output_size;
}

// Audio and the detector's reports wait behind requests and service results, which are few and
// which a caller waits for.
void InputDetector::Post(InputEvent&& event) {
  // The acquire load pairs with the release increment in Start, so the stamp matches the detection
  // whose modes mpf_sdi_init enabled.
  Trelka::PostBulk<InputDetectorEvent>(m_pLink->GetProcessor(), m_pLink, m_Detection.load(std::memory_order_acquire),
                                       std::move(event));
}

}  // namespace OXA_NS
