#include "OxaZorvStreamingMethod.h"

#include "OxaLog.h"

#include <algorithm>

namespace ZORV {

namespace {

MethodStatus StatusOf(const grpc::Status& status) {
  if (status.ok()) return MethodStatus::Ok;
  return status.error_code() == grpc::StatusCode::CANCELLED ? MethodStatus::Cancelled : MethodStatus::Failed;
}

// A request's parameter may not make streams follow one another faster than this.
const int64_t kMinStreamDuration = 1000;

int64_t MaxStreamDuration(const StreamingRecogSettings& settings) {
  if (settings.m_SingleUtterance || settings.m_MaxStreamDuration <= 0) return 0;
  return std::max(kMinStreamDuration, settings.m_MaxStreamDuration);
}

int64_t FinalResultTimeout(const StreamingRecogSettings& settings) {
  return settings.m_FinalResultTimeout > 0 ? settings.m_FinalResultTimeout : kDefaultFinalResultTimeout;
}

}  // namespace

StreamingRecognizeMethod::StreamingRecognizeMethod(const MethodReporter& reporter, const StreamingParams& params)
    : m_Reporter(reporter),
      m_LogId(params.m_LogId),
      m_pTask(params.m_pTask),
      m_pProcessor(reporter.GetProcessor()),
      m_pTimerProcessor(params.m_pProcessor),
      m_State(StreamState::Idle),
      m_SpeechStarted(false),
      m_Registration(params.m_pTask, reporter),
      m_CreateTag("create stream", this),
      m_WriteTag("writing", this),
      m_WritesDoneTag("writes done", this),
      m_ReadTag("reading", this),
      m_FinishTag("finishing", this),
      m_Renewal(Renewal::Off),
      m_MaxStreamDuration(MaxStreamDuration(*params.m_pSettings)),
      m_QuietWindow(std::min<int64_t>(30000, m_MaxStreamDuration / 4)),
      m_DrainTimeout(FinalResultTimeout(*params.m_pSettings)),
      m_CreationTimeout(params.m_pSettings->m_StreamCreationTimeout > 0 ? params.m_pSettings->m_StreamCreationTimeout
                                                                        : m_DrainTimeout),
      m_BytesPerSecond(static_cast<uint64_t>(params.m_SamplingRate) * 2),
      m_SentFrom(0),
      m_Acknowledged(0),
      m_StreamBytes(0),
      m_CarriedIn(0) {}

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
  // A new utterance; what waits in the queue (behind an empty one) stays for it.
  m_StreamsSent.clear();
  ResetStreamAudio();
  // The limit counts once the stream exists.
  SetRenewal(m_MaxStreamDuration > 0 ? Renewal::Running : Renewal::Off, 0);
  if (Open()) return true;
  SetRenewal(Renewal::Off, 0);
  return false;
}

bool StreamingRecognizeMethod::Open() {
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
  if (m_Renewal == Renewal::Draining) {
    // After what waits for the next stream.
    m_Queue.push_back(std::unique_ptr<DataChunk>());
    return;
  }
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
  if (m_State != StreamState::Streaming || m_WriteTag.IsPending()) return;
  // A stream ended for its successor takes no more audio.
  if (m_Renewal != Renewal::Draining) {
    if (m_Queue.empty()) return;
    std::unique_ptr<DataChunk> chunk = std::move(m_Queue.front());
    m_Queue.pop_front();
    if (chunk) {
      apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Send [%d bytes] %s", static_cast<int>(chunk->GetSize()), m_LogId.c_str());
      StartOperation(m_WriteTag);
      WriteAudio(*chunk, &m_WriteTag);
      m_StreamBytes += chunk->GetSize();
      if (m_Renewal != Renewal::Off) KeepSent(std::move(chunk));
      return;
    }
    // The input is over: no stream follows this one.
    SetRenewal(Renewal::Off, 0);
  }
  apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Send Done Message %s", m_LogId.c_str());
  StartOperation(m_WritesDoneTag);
  WritesDone(&m_WritesDoneTag);
  SetState(StreamState::HalfClosed);
}

void StreamingRecognizeMethod::Cancel() {
  m_Queue.clear();
  SetRenewal(Renewal::Off, 0);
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
  SetRenewal(Renewal::Off, 0);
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
  // The channel knows one utterance: a successor goes on with it silently.
  if (m_Renewal != Renewal::Opening) m_Reporter.Ready();
  if (m_Renewal != Renewal::Off) {
    if (m_QuietWindow > 0)
      SetRenewal(Renewal::Running, m_MaxStreamDuration - m_QuietWindow);
    else
      SetRenewal(Renewal::Due, m_MaxStreamDuration);
  }
  if (m_SpeechStarted) SendConfig();
  SendNext();
}

void StreamingRecognizeMethod::OnWrite(bool ok) {
  if (!ok && m_State != StreamState::Ending && m_State != StreamState::Finishing) {
    // A write fails once the stream is over; the read tells how.
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Send Input %s", m_LogId.c_str());
    // A continuous recognition may go on in another stream, with this audio.
    if (m_Renewal == Renewal::Off) m_Queue.clear();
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
  // The service ended the stream (or it was cancelled): nothing more to read. Without a successor
  // no result follows, and the outcome need not wait for the status's round trip; reported ahead
  // of the finish, whose completion may come back at once.
  if (m_Renewal == Renewal::Off) m_Reporter.NoMoreResults();
  if (m_State != StreamState::Ending && m_State != StreamState::Finishing) SetState(StreamState::Ending);
  FinishWhenIdle();
}

void StreamingRecognizeMethod::OnFinishStream() {
  grpc::Status status = ReleaseStream();
  if (!status.ok())
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "gRPC Status: %s %s", status.error_message().c_str(), m_LogId.c_str());
  SetState(StreamState::Idle);
  if (IsRenewed(status)) {
    if (m_Renewal != Renewal::Draining)
      apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Renew gRPC Stream [ended by the service] %s", m_LogId.c_str());
    if (CarryOver()) {
      SetRenewal(Renewal::Opening, m_CreationTimeout);
      if (Open()) return;
      status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "no next stream");
    }
  }
  SetRenewal(Renewal::Off, 0);
  m_Sent.clear();
  m_Reporter.Finished(StatusOf(status));
}

std::vector<uint64_t> StreamingRecognizeMethod::GetStreamsSent() const {
  std::vector<uint64_t> streams = m_StreamsSent;
  streams.push_back(m_StreamBytes);
  return streams;
}

// ---------- continuous recognition ----------

namespace {

const char* GetRenewalName(int renewal) {
  static const char* const names[] = {"Off", "Running", "Due", "Draining", "Opening"};
  return renewal >= 0 && renewal < 5 ? names[renewal] : "Unknown";
}

}  // namespace

void StreamingRecognizeMethod::SetRenewal(Renewal renewal, int64_t timeout) {
  if (timeout > 0)
    m_Timer.Start(m_pTimerProcessor, this, timeout);
  else
    m_Timer.Reset();
  // Logged once the timer is on its way.
  if (renewal != m_Renewal)
    apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Stream Renewal [%s -> %s] %s", GetRenewalName(static_cast<int>(m_Renewal)),
            GetRenewalName(static_cast<int>(renewal)), m_LogId.c_str());
  m_Renewal = renewal;
}

void StreamingRecognizeMethod::OnTimeoutElapsed(Trelka::Timer* timer) {
  TRELKA_DCHECK_RUN_ON(m_pProcessor);
  if (!m_Timer.Holds(timer)) return;
  m_Timer.Reset();
  switch (m_Renewal) {
    case Renewal::Running:
      // Near the limit: the next final result is the quiet moment to renew at.
      SetRenewal(Renewal::Due, m_QuietWindow);
      break;
    case Renewal::Due:
      Renew("stream limit");
      break;
    case Renewal::Draining:
      // Its last results are not worth more waiting: the successor gets the audio instead.
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Ended Stream Timed out %s", m_LogId.c_str());
      TryCancel();
      break;
    case Renewal::Opening:
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Create gRPC Stream Timed out %s", m_LogId.c_str());
      SetRenewal(Renewal::Off, 0);
      TryCancel();
      End();
      break;
    case Renewal::Off:
      break;
  }
}

void StreamingRecognizeMethod::Renew(const char* reason) {
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Renew gRPC Stream [%s] %s", reason, m_LogId.c_str());
  SetRenewal(Renewal::Draining, m_DrainTimeout);
  switch (m_State) {
    case StreamState::Streaming:
      // Half-closed once no write is outstanding; the service then ends it with its last results.
      SendNext();
      break;
    case StreamState::Creating:
    case StreamState::Created:
      // Not configured: there is nothing to wait for.
      TryCancel();
      End();
      break;
    default:
      // Ending already.
      break;
  }
}

bool StreamingRecognizeMethod::IsRenewed(const grpc::Status& status) const {
  switch (m_Renewal) {
    case Renewal::Draining:
      return true;
    case Renewal::Running:
    case Renewal::Due:
      // The service ended it as too long or for want of audio while the caller goes on. One that
      // took no audio of its own is followed only when it got none at all (the caller had not
      // spoken yet) and the one before did: else the next would end alike, and so on.
      if (status.error_code() != grpc::StatusCode::OUT_OF_RANGE) return false;
      return m_StreamBytes > m_CarriedIn || (m_StreamBytes == 0 && (m_StreamsSent.empty() || m_StreamsSent.back() > 0));
    default:
      return false;
  }
}

bool StreamingRecognizeMethod::CarryOver() {
  WriteQueue carried;
  uint64_t bytes = 0;
  uint64_t offset = m_SentFrom;
  for (std::unique_ptr<DataChunk>& chunk : m_Sent) {
    const uint64_t size = chunk->GetSize();
    if (offset + size > m_Acknowledged) {
      if (offset < m_Acknowledged) {
        const size_t skip = static_cast<size_t>(m_Acknowledged - offset);
        chunk = DataChunk::Make(chunk->GetData() + skip, static_cast<size_t>(size) - skip);
      }
      bytes += chunk->GetSize();
      carried.push_back(std::move(chunk));
    }
    offset += size;
  }
  for (auto it = carried.rbegin(); it != carried.rend(); ++it) m_Queue.push_front(std::move(*it));
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Carry Over [%llu bytes] %s", static_cast<unsigned long long>(bytes),
          m_LogId.c_str());
  m_StreamsSent.push_back(m_StreamBytes);
  ResetStreamAudio();
  m_CarriedIn = bytes;
  if (m_Queue.size() == 1 && !m_Queue.front()) {
    // The input is over and the service acknowledged all of it.
    m_Queue.clear();
    return false;
  }
  return true;
}

void StreamingRecognizeMethod::KeepSent(std::unique_ptr<DataChunk> chunk) {
  m_Sent.push_back(std::move(chunk));
  const uint64_t limit = m_BytesPerSecond * kMaxCarryOverMs / 1000;
  uint64_t dropped = 0;
  while (m_Sent.size() > 1 && m_StreamBytes - m_SentFrom > limit) {
    const uint64_t size = m_Sent.front()->GetSize();
    m_SentFrom += size;
    dropped += size;
    m_Sent.pop_front();
  }
  if (dropped)
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Carry-over Limit [%d ms]: %llu Bytes Not Kept %s",
            static_cast<int>(kMaxCarryOverMs), static_cast<unsigned long long>(dropped), m_LogId.c_str());
}

void StreamingRecognizeMethod::OnFinalResult(int64_t endSeconds, int32_t endNanos) {
  if (m_Renewal == Renewal::Off || endSeconds < 0 || endNanos < 0) return;
  // Whole samples of 16-bit audio.
  const uint64_t nanos = static_cast<uint64_t>(endSeconds) * 1000000000ULL + static_cast<uint64_t>(endNanos);
  const uint64_t end = std::min(nanos / 1000 * m_BytesPerSecond / 1000000 / 2 * 2, m_StreamBytes);
  if (end > m_Acknowledged) m_Acknowledged = end;
  while (!m_Sent.empty() && m_SentFrom + m_Sent.front()->GetSize() <= m_Acknowledged) {
    m_SentFrom += m_Sent.front()->GetSize();
    m_Sent.pop_front();
  }
  if (m_Renewal == Renewal::Due) Renew("final result");
}

void StreamingRecognizeMethod::ResetStreamAudio() {
  m_Sent.clear();
  m_SentFrom = 0;
  m_Acknowledged = 0;
  m_StreamBytes = 0;
  m_CarriedIn = 0;
}

}  // namespace ZORV
