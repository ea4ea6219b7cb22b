// What both recognizer plugins add to the skeleton: the engine's detector parameters, and the
// channel's speech and DTMF input detector, a part the recognizer channel owns. The detector's
// callbacks run on the media thread and only post input events to the event thread.
#ifndef OXA_RECOG_BASE_H
#define OXA_RECOG_BASE_H

#include "OxaEngineBase.h"
#include "OxaNamespace.h"

#include "mpf_sdi_detector.h"

#include <trelka/TrelkaEventProcessor.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace OXA_NS {

// Audio handed from the detector to the event thread. The bytes follow the chunk in its one
// allocation: the media thread makes one of these per 80 ms chunk of every call.
class DataChunk {
 public:
  // Copies size bytes of data (none without data).
  static std::unique_ptr<DataChunk> Make(const void* data, size_t size);
  static void operator delete(void* chunk) { ::operator delete(chunk); }

  const char* GetData() const { return reinterpret_cast<const char*>(this + 1); }
  size_t GetSize() const { return m_Size; }

 private:
  explicit DataChunk(size_t size) : m_Size(size) {}
  DataChunk(const DataChunk&) = delete;
  DataChunk& operator=(const DataChunk&) = delete;

  size_t m_Size;
};

class RecogEngineBase : public EngineBase {
 public:
  explicit RecogEngineBase(const PluginTraits& traits);

  const mpf_sdi_params_t& GetSdiParams() const { return m_SdiParams; }

 protected:
  // A missing speech-dtmf-input-detector element or attribute means the defaults.
  void ResetSettings() override;

 private:
  mpf_sdi_params_t m_SdiParams;
};

// How code on other threads, and events queued behind an object's end, reach an object that lives
// on the event thread: they hold the link, and find the object through it only while its owner has
// not let go (Reset). Get and Reset belong to the event thread; Post to any thread.
template <class T>
class EventLink {
 public:
  EventLink(T* target, Trelka::AsyncEventProcessor* processor) : m_pTarget(target), m_pProcessor(processor) {}
  EventLink(const EventLink&) = delete;
  EventLink& operator=(const EventLink&) = delete;

  T* Get() const { return m_pTarget; }
  void Reset() { m_pTarget = nullptr; }
  Trelka::AsyncEventProcessor* GetProcessor() const { return m_pProcessor; }

 private:
  T* m_pTarget;
  Trelka::AsyncEventProcessor* const m_pProcessor;  // outlives every poster
};

// Statistics of the detected input, as the detector reports them.
struct InputStats {
  int m_Cause = 0;
  uint64_t m_Duration = 0;  // ms
  uint64_t m_Size = 0;      // bytes
};

// One thing the detector reported, as the event thread receives it.
struct InputEvent {
  enum Kind { StartOfInput, Speech, Dtmf, NoInput, StopComplete };

  Kind m_Kind = NoInput;
  uint64_t m_Detection = 0;             // the detection it belongs to (InputDetector::IsCurrent)
  int m_Mode = 0;                       // StartOfInput: MPF_SDI_MODE_SPEECH or MPF_SDI_MODE_DTMF
  std::unique_ptr<DataChunk> m_pChunk;  // Speech
  bool m_Last = false;                  // Speech: the last chunk of the input
  std::string m_Digits;                 // Dtmf
  bool m_Match = false;                 // Dtmf
};

// The channel's speech and DTMF input detector. Frames come in on the media thread; what the
// detector reports reaches the handler on the event thread, one detection at a time: reports of an
// earlier detection that are still queued when the next one starts are dropped.
class InputDetector {
 public:
  class Handler {
   public:
    virtual ~Handler() {}
    // Event thread. The handler may take the event's chunk.
    virtual void ProcessInputEvent(InputEvent& event) = 0;
  };
  typedef EventLink<Handler> Link;

  InputDetector();
  // Destroys the detector; the owner resets its link first.
  ~InputDetector();

  // Event thread (of the link's processor). Null name or a detector the parameters cannot make:
  // false, with a warning.
  bool Create(const char* name, const mpf_sdi_params_t& params, const std::shared_ptr<Link>& link, apr_pool_t* pool);
  void Destroy();
  // Null while there is no detector. The setters of the detector are called through it between
  // detections, before Start.
  mpf_sdi_detector_t* Get() const { return m_pDetector.load(std::memory_order_relaxed); }
  // Starts a detection; from here on the media thread reports input.
  void Start(int modes, uint32_t rate, uint16_t frameMs, bool startTimers, bool interimResults);
  // Asks the detector to stop. False when it had nothing left to stop: then this posts the stop
  // report itself, so that exactly one report follows either way.
  bool Stop();
  // Written on the media thread right before the event that reports them is posted.
  InputStats GetStats() const;
  // The detection this report belongs to is the current one.
  bool IsCurrent(uint64_t detection) const { return detection == m_Detection.load(std::memory_order_relaxed); }

  // Media thread.
  void Write(const mpf_frame_t* frame);

  // Media thread, from the detector's callbacks.
  void SetStats(const mpf_sdi_stats_t* stats);
  void Post(InputEvent&& event);

 private:
  InputDetector(const InputDetector&) = delete;
  InputDetector& operator=(const InputDetector&) = delete;

  // Set and cleared on the event thread, read by the media thread. The detector serialises a frame
  // with its own destruction and then stays idle until the channel's pool goes, so a frame that
  // raced with the close finds it harmless.
  std::atomic<mpf_sdi_detector_t*> m_pDetector;
  // Counts detections; stored before mpf_sdi_init publishes the active modes, so the media thread
  // reads the value of the detection it reports on.
  std::atomic<uint64_t> m_Detection;
  std::shared_ptr<Link> m_pLink;  // set at Create, before the media thread can report
  mutable std::mutex m_StatsMutex;
  InputStats m_Stats;  // guarded by m_StatsMutex
};

}  // namespace OXA_NS

#endif  // OXA_RECOG_BASE_H
