// StreamingRecognize for one RECOGNIZE, apart from the fields of the API version: the streams it
// opens one after the other, the speech written one chunk at a time behind the configuration, the
// half-close, the reads until the service ends a stream, and the finish that collects its status.
// Every operation completes through the gRPC task and comes back as an event; what the channel
// needs to know goes out through the reporter.
#ifndef OXA_ZORV_STREAMING_METHOD_H
#define OXA_ZORV_STREAMING_METHOD_H

#include "OxaZorvCall.h"
#include "OxaZorvTask.h"
#include "recog/OxaRecogMethod.h"

#include <grpcpp/support/status.h>
#include <trelka/TrelkaEventProcessor.h>

#include <deque>
#include <memory>
#include <string>

namespace ZORV {

class StreamingRecognizeMethod : public RecogMethod,
                                 public Tag::Handler,
                                 public Task::Call,
                                 public std::enable_shared_from_this<StreamingRecognizeMethod> {
 public:
  // logId: "<channel@zorv>" for log lines.
  StreamingRecognizeMethod(const MethodReporter& reporter, Task* task, const std::string& logId);
  ~StreamingRecognizeMethod() override;

  // RecogMethod, event thread.
  const char* GetName() const override { return "StreamingRecognize"; }
  bool Start() override;
  void StartSpeech() override;
  void Write(std::unique_ptr<DataChunk> chunk) override;
  void EndUtterance() override;
  void EndInput() override;
  void Cancel() override;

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

  Task* const m_pTask;
  Trelka::AsyncEventProcessor* const m_pProcessor;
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
};

}  // namespace ZORV

#endif  // OXA_ZORV_STREAMING_METHOD_H
