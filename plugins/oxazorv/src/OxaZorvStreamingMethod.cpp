#include "OxaZorvStreamingMethod.h"

#include "OxaLog.h"

namespace ZORV {

namespace {

MethodStatus StatusOf(const grpc::Status& status) {
  if (status.ok()) return MethodStatus::Ok;
  return status.error_code() == grpc::StatusCode::CANCELLED ? MethodStatus::Cancelled : MethodStatus::Failed;
}

}  // namespace

StreamingRecognizeMethod::StreamingRecognizeMethod(const MethodReporter& reporter, Task* task, const std::string& logId)
    : m_Reporter(reporter),
      m_LogId(logId),
      m_pTask(task),
      m_pProcessor(reporter.GetProcessor()),
      m_State(StreamState::Idle),
      m_SpeechStarted(false),
      m_Registration(task, reporter),
      m_CreateTag("create stream", this),
      m_WriteTag("writing", this),
      m_WritesDoneTag("writes done", this),
      m_ReadTag("reading", this),
      m_FinishTag("finishing", this) {}

StreamingRecognizeMethod::~StreamingRecognizeMethod() {}

bool StreamingRecognizeMethod::IsAnyTagPending() const {
  return m_CreateTag.IsPending() || m_WriteTag.IsPending() || m_WritesDoneTag.IsPending() || m_ReadTag.IsPending() ||
         m_FinishTag.IsPending();
}

void StreamingRecognizeMethod::StartOperation(Tag& tag) {
  m_Registration.Enter(shared_from_this());
  tag.SetPending(true);
  HandOverTag(&tag);
}

void StreamingRecognizeMethod::LeaveWhenIdle() {
  if (!IsAnyTagPending()) m_Registration.Leave(this);
}

bool StreamingRecognizeMethod::Start() {
  if (m_State != StreamState::Idle) return false;
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "gRPC Streaming Recognize %s", m_LogId.c_str());
  StartOperation(m_CreateTag);
  if (!CreateStream(m_pTask, &m_CreateTag)) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Start Streaming Recognition %s", m_LogId.c_str());
    m_CreateTag.SetPending(false);
    LeaveWhenIdle();
    return false;
  }
  SetState(StreamState::Creating);
  return true;
}

void StreamingRecognizeMethod::StartSpeech() {
  m_SpeechStarted = true;
  if (m_State == StreamState::Created) SendConfig();
}

void StreamingRecognizeMethod::SendConfig() {
  // The configuration is the first write; the audio waits for its completion.
  StartOperation(m_WriteTag);
  WriteConfig(&m_WriteTag);
  StartOperation(m_ReadTag);
  Read(&m_ReadTag);
  SetState(StreamState::Streaming);
}

void StreamingRecognizeMethod::Write(std::unique_ptr<DataChunk> chunk) {
  if (!chunk || !chunk->GetSize()) return;
  m_Queue.push_back(std::move(chunk));
  SendNext();
}

void StreamingRecognizeMethod::EndUtterance() {
  if (m_State != StreamState::Streaming) return;
  // Right after the write that is outstanding; the audio behind it waits for the next stream.
  m_Queue.push_front(std::unique_ptr<DataChunk>());
  SendNext();
}

void StreamingRecognizeMethod::EndInput() {
  switch (m_State) {
    case StreamState::Creating:
    case StreamState::Created:
      // Without speech the stream has nothing to half-close for.
      if (!m_SpeechStarted) {
        Cancel();
        return;
      }
      break;
    case StreamState::Streaming:
      break;
    default:
      // This stream takes no more, and none follows.
      m_Queue.clear();
      return;
  }
  m_Queue.push_back(std::unique_ptr<DataChunk>());
  SendNext();
}

void StreamingRecognizeMethod::SendNext() {
  // gRPC allows one outstanding write per stream: the rest waits for its completion.
  if (m_State != StreamState::Streaming || m_WriteTag.IsPending() || m_Queue.empty()) return;
  std::unique_ptr<DataChunk> chunk = std::move(m_Queue.front());
  m_Queue.pop_front();
  if (!chunk) {
    apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Send Done Message %s", m_LogId.c_str());
    StartOperation(m_WritesDoneTag);
    WritesDone(&m_WritesDoneTag);
    SetState(StreamState::HalfClosed);
    return;
  }
  apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Send [%d bytes] %s", static_cast<int>(chunk->GetSize()), m_LogId.c_str());
  StartOperation(m_WriteTag);
  WriteAudio(*chunk, &m_WriteTag);
}

void StreamingRecognizeMethod::Cancel() {
  m_Queue.clear();
  switch (m_State) {
    case StreamState::Idle:
      m_Reporter.Finished(MethodStatus::Cancelled);
      return;
    case StreamState::Finishing:
      return;
    default:
      apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Cancel Streaming Recognize %s", m_LogId.c_str());
      TryCancel();
      End();
      return;
  }
}

void StreamingRecognizeMethod::End() {
  SetState(StreamState::Ending);
  FinishWhenIdle();
}

void StreamingRecognizeMethod::FinishWhenIdle() {
  if (m_State != StreamState::Ending) return;
  if (m_CreateTag.IsPending() || m_WriteTag.IsPending() || m_WritesDoneTag.IsPending() || m_ReadTag.IsPending()) {
    apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Wait for Writing to Complete %s", m_LogId.c_str());
    return;
  }
  apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Finish Streaming %s", m_LogId.c_str());
  StartOperation(m_FinishTag);
  Finish(&m_FinishTag);
  SetState(StreamState::Finishing);
}

void StreamingRecognizeMethod::SignalGrpcEvent(Tag* tag, bool ok) { SignalCompletion(this, m_pProcessor, tag, ok); }

void StreamingRecognizeMethod::CancelCall() {
  TRELKA_DCHECK_RUN_ON(m_pProcessor);
  TryCancel();
}

void StreamingRecognizeMethod::ProcessGrpcEvent(Tag* tag, bool ok) {
  TRELKA_DCHECK_RUN_ON(m_pProcessor);
  if (!tag) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Invalid gRPC Event %s", m_LogId.c_str());
    return;
  }
  if (!tag->IsPending()) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Unexpected gRPC Event: name [%s] status [%d] %s", tag->GetName().c_str(),
            ok ? 1 : 0, m_LogId.c_str());
    return;
  }
  tag->SetPending(false);
  apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Process gRPC Event: name [%s] status [%d] %s", tag->GetName().c_str(),
          ok ? 1 : 0, m_LogId.c_str());
  if (tag == &m_CreateTag)
    OnCreateStream(ok);
  else if (tag == &m_WriteTag)
    OnWrite(ok);
  else if (tag == &m_WritesDoneTag)
    OnWritesDone();
  else if (tag == &m_ReadTag)
    OnRead(ok);
  else if (tag == &m_FinishTag)
    OnFinishStream();
  LeaveWhenIdle();
}

void StreamingRecognizeMethod::OnCreateStream(bool ok) {
  if (m_State != StreamState::Creating) {
    FinishWhenIdle();
    return;
  }
  if (!ok) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Create gRPC Stream %s", m_LogId.c_str());
    End();
    return;
  }
  SetState(StreamState::Created);
  m_Reporter.Ready();
  if (m_SpeechStarted) SendConfig();
  SendNext();
}

void StreamingRecognizeMethod::OnWrite(bool ok) {
  if (!ok && m_State != StreamState::Ending && m_State != StreamState::Finishing) {
    // A write fails once the stream is over; the read tells how.
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Send Input %s", m_LogId.c_str());
    m_Queue.clear();
    End();
    return;
  }
  FinishWhenIdle();
  SendNext();
}

void StreamingRecognizeMethod::OnWritesDone() { FinishWhenIdle(); }

void StreamingRecognizeMethod::OnRead(bool ok) {
  if (ok) ProcessResponse();
  if (ok && (m_State == StreamState::Streaming || m_State == StreamState::HalfClosed)) {
    StartOperation(m_ReadTag);
    Read(&m_ReadTag);
    return;
  }
  // The service ended the stream (or it was cancelled): nothing more to read.
  if (m_State != StreamState::Ending && m_State != StreamState::Finishing) SetState(StreamState::Ending);
  FinishWhenIdle();
}

void StreamingRecognizeMethod::OnFinishStream() {
  const grpc::Status status = ReleaseStream();
  if (!status.ok())
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "gRPC Status: %s %s", status.error_message().c_str(), m_LogId.c_str());
  SetState(StreamState::Idle);
  m_Reporter.Finished(StatusOf(status));
}

}  // namespace ZORV
