// StreamingRecognize for one RECOGNIZE, apart from the fields of the API version: the streams it
// opens one after the other, the speech written one chunk at a time behind the configuration, the
// half-close, the reads until the service ends a stream, and the finish that collects its status.
// Every operation completes through the gRPC task and comes back as an event; what the channel
// needs to know goes out through the reporter.
//
// A continuous recognition outlives the service's limit on a stream's duration: before the limit
// (at a final result once the stream is near it, else at the limit) or when the service ends a
// stream as too long, the next stream takes over. It is sent again the audio that no final result
// acknowledged yet (result_end_time), so that nothing is lost nor recognized twice; the channel
// sees one utterance whose results keep coming.
#ifndef OXA_ZORV_STREAMING_METHOD_H
#define OXA_ZORV_STREAMING_METHOD_H

#include "OxaZorvCall.h"
#include "OxaZorvStub.h"
#include "OxaZorvTask.h"
#include "recog/OxaRecogMethod.h"

#include <grpcpp/support/status.h>
#include <trelka/TrelkaEventProcessor.h>
#include <trelka/TrelkaTimer.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace ZORV {

class StreamingRecognizeMethod : public RecogMethod,
                                 public Tag::Handler,
                                 public Task::Call,
                                 private Trelka::TimerHandler,
                                 public std::enable_shared_from_this<StreamingRecognizeMethod> {
 public:
  // Audio kept for the next stream at most, whatever no final result acknowledged.
  static const int64_t kMaxCarryOverMs = 60000;

  StreamingRecognizeMethod(const MethodReporter& reporter, const StreamingParams& params);
  ~StreamingRecognizeMethod() override;

  // RecogMethod, event thread.
  const char* GetName() const override { return "StreamingRecognize"; }
  bool Start() override;
  void StartSpeech() override;
  void Write(std::unique_ptr<DataChunk> chunk) override;
  void EndUtterance() override;
  void EndInput() override;
  void Cancel() override;
  std::vector<uint64_t> GetStreamsSent() const override;

  // Task thread: posts the completion to the event thread.
  void SignalGrpcEvent(Tag* tag, bool ok) override;
  // Event thread, at engine shutdown.
  void CancelCall() override;
  // Event thread: one completed operation.
  void ProcessGrpcEvent(Tag* tag, bool ok);

 protected:
  // The stream of the API version, one at a time. Each operation names the tag it completes on.
  // False when no stream object results.
  virtual bool CreateStream(grpc::CompletionQueue* queue, Tag* tag) = 0;
  virtual void WriteConfig(Tag* tag) = 0;
  virtual void WriteAudio(const DataChunk& chunk, Tag* tag) = 0;
  virtual void WritesDone(Tag* tag) = 0;
  virtual void Read(Tag* tag) = 0;
  virtual void Finish(Tag* tag) = 0;
  virtual void TryCancel() = 0;
  // The response the last read delivered: logged and reported.
  virtual void ProcessResponse() = 0;
  // After the finish: the stream goes, its status stays.
  virtual grpc::Status ReleaseStream() = 0;

  // From ProcessResponse, after the result was reported: the service is final on the audio up to
  // end (from the stream's start). Near the stream limit this is the moment to renew it.
  void OnFinalResult(int64_t endSeconds, int32_t endNanos);

  const MethodReporter m_Reporter;
  const std::string m_LogId;

 private:
  // Where the current stream stands. Only one operation per tag is ever outstanding.
  enum class StreamState {
    Idle,        // no stream
    Creating,    // the call is being created
    Created,     // created; the configuration waits for speech
    Streaming,   // configured; audio goes out one write at a time, responses are
                 // read
    HalfClosed,  // the half-close went out; responses are read until the service
                 // ends
    Ending,      // over (ended, failed or cancelled): the finish waits for what is
                 // outstanding
    Finishing    // the finish is outstanding
  };
  // How the streams of a continuous recognition follow one another; every stream is the last
  // (Off) otherwise. Only the timer's meaning depends on it: the quiet window's start (Running),
  // the limit (Due), the wait for the ended stream (Draining) or for its successor (Opening).
  enum class Renewal {
    Off,       // no stream follows: single utterance, no limit, or the input is over
    Running,   // the stream runs; near its limit it becomes Due
    Due,       // the stream is renewed at its next final result, at the latest at the limit
    Draining,  // half-closed (or cancelled) for its successor: its last results come in,
               // the audio waits
    Opening    // the successor is being created: the audio waits for it
  };
  // Audio waiting for the stream; an empty chunk stands for the half-close.
  typedef std::deque<std::unique_ptr<DataChunk>> WriteQueue;

  void SetState(StreamState state) { m_State = state; }
  // The first operation registers the method; it leaves once the last completion has been
  // processed.
  void StartOperation(Tag& tag);
  void LeaveWhenIdle();
  bool IsAnyTagPending() const;
  void SendConfig();
  void SendNext();
  void End();
  void FinishWhenIdle();

  void OnCreateStream(bool ok);
  void OnWrite(bool ok);
  void OnWritesDone();
  void OnRead(bool ok);
  void OnFinishStream();

  // Continuous recognition.
  void SetRenewal(Renewal renewal, int64_t timeout);
  void OnTimeoutElapsed(Trelka::Timer* timer) override;
  // Ends the stream for its successor.
  void Renew(const char* reason);
  // Whether a stream that ended with status is followed by another.
  bool IsRenewed(const grpc::Status& status) const;
  // The audio the ended stream got and no final result acknowledged goes first to the next one;
  // false when nothing is left for it (the input ended, all of it acknowledged).
  bool CarryOver();
  // Keeps a chunk just sent to the stream until a final result acknowledges it.
  void KeepSent(std::unique_ptr<DataChunk> chunk);
  // The stream opens anew, nothing of the previous one kept.
  void ResetStreamAudio();

  bool Open();

  Task* const m_pTask;
  Trelka::AsyncEventProcessor* const m_pProcessor;
  Trelka::AsyncEventTimerProcessor* const m_pTimerProcessor;
  StreamState m_State;
  bool m_SpeechStarted;  // every stream of the recognition is configured at once
                         // from now on
  CallRegistration m_Registration;
  WriteQueue m_Queue;

  Tag m_CreateTag;
  Tag m_WriteTag;
  Tag m_WritesDoneTag;
  Tag m_ReadTag;
  Tag m_FinishTag;

  Renewal m_Renewal;
  const int64_t m_MaxStreamDuration;  // ms, 0: continuous recognition off
  const int64_t m_QuietWindow;        // ms before the limit from which a final result renews
  const int64_t m_DrainTimeout;       // ms allowed for an ended stream's last results
  const int64_t m_CreationTimeout;    // ms allowed for creating a successor
  const uint64_t m_BytesPerSecond;    // of the audio (16-bit linear)
  Trelka::TimerHandle m_Timer;
  WriteQueue m_Sent;                    // sent to the stream, not acknowledged (continuous)
  uint64_t m_SentFrom;                  // stream offset of the first byte of m_Sent
  uint64_t m_Acknowledged;              // stream offset up to which results are final
  uint64_t m_StreamBytes;               // audio bytes written to the stream
  uint64_t m_CarriedIn;                 // of them, carried over from the stream before
  std::vector<uint64_t> m_StreamsSent;  // audio bytes written to each stream that ended
};

}  // namespace ZORV

#endif  // OXA_ZORV_STREAMING_METHOD_H
