#include "OxaVeskMethod.h"

#include "OxaLog.h"

#include <apr_general.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

namespace VESK {

namespace {

const char* StatusText(const SpeechServiceEvent& event) {
  return event.m_RecognitionStatusText.empty() ? "none" : event.m_RecognitionStatusText.c_str();
}

// A confidence the service gave, as a float: 0 when absent or beyond what a float holds.
float ReadConfidence(const SpeechAlternative& alternative) {
  if (!alternative.m_HasConfidence || !std::isfinite(alternative.m_Confidence) ||
      std::fabs(alternative.m_Confidence) > std::numeric_limits<float>::max())
    return 0.0f;
  return static_cast<float>(alternative.m_Confidence);
}

}  // namespace

std::string GenerateServiceId() {
  unsigned char bytes[16];
  if (apr_generate_random_bytes(bytes, sizeof(bytes)) != APR_SUCCESS) {
    // Unique within the process is what the service needs of it.
    static std::atomic<uint64_t> counter(0);
    const uint64_t value = ++counter ^ static_cast<uint64_t>(apr_time_now());
    memcpy(bytes, &value, sizeof(value));
    memcpy(bytes + sizeof(value), &value, sizeof(value));
  }
  static const char kDigits[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (unsigned char byte : bytes) {
    id += kDigits[byte >> 4];
    id += kDigits[byte & 0x0f];
  }
  return id;
}

WebSocketRecognizeMethod::WebSocketRecognizeMethod(const MethodReporter& reporter, RecognitionHost* host,
                                                   RecognitionParams&& params)
    : m_Reporter(reporter),
      m_pHost(host),
      m_Params(std::move(params)),
      m_ConnectState(ConnectState::Failed),
      m_Started(false),
      m_InputEnded(false),
      m_EosSent(false),
      m_ServiceTurnOpen(false),
      m_TurnDone(false),
      m_CancelPending(false),
      m_Failed(false),
      m_FinishReported(false) {}

WebSocketRecognizeMethod::~WebSocketRecognizeMethod() { CloseResampledWave(); }

bool WebSocketRecognizeMethod::Start() {
  if (m_Started) return false;
  m_Started = Connect();
  return m_Started;
}

bool WebSocketRecognizeMethod::Connect() {
  SpeechConnection* connection = m_pHost->GetConnection();
  if (!connection) return false;
  ConnectionParams params = m_Params.m_Connection;
  params.m_ConnectionId = GenerateServiceId();
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Connect to Service [%s] %s", params.m_Uri.c_str(), m_Params.m_LogId.c_str());
  m_ConnectState = ConnectState::Connecting;
  if (connection->Connect(params)) return true;
  m_ConnectState = ConnectState::Failed;
  return false;
}

void WebSocketRecognizeMethod::ProcessConnect(bool success, const ConnectionStats& stats) {
  RdrManager::RecognitionDetails& details = *m_Params.m_pDetails;
  if (m_ConnectState == ConnectState::Connected) {
    // The connection was lost in the turn and made again (the service's connection limit): the
    // recognition goes on over the new one, which hears again what no phrase has covered. A
    // reconnect that fails ends the turn with an empty phrase.
    if (!success || m_TurnDone || m_CancelPending) return;
    details.m_Connections++;
    apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Reconnected to Service [%s] Connection [%u] %s",
            m_Params.m_Connection.m_Uri.c_str(), static_cast<unsigned>(details.m_Connections),
            m_Params.m_LogId.c_str());
    // The phrase awaited after speech.endDetected comes from the new connection, after its own.
    m_PhraseTimer.Reset();
    return;
  }
  if (m_ConnectState != ConnectState::Connecting) return;
  details.m_ConnectStartTime = stats.m_ConnectStartTime;
  details.m_ConnectCompleteTime = stats.m_UpgradeTime;
  const std::string& uri = m_Params.m_Connection.m_Uri;
  m_pHost->OnConnectResult(uri, success);
  if (success) {
    m_ConnectState = ConnectState::Connected;
    details.m_Connections++;
    SpeechConnection* connection = m_pHost->GetConnection();
    // What was detected while connecting goes out now, in order.
    for (const AudioChunk& chunk : m_Queue) {
      if (!connection) break;
      if (chunk.m_Data.empty())
        connection->PostEos(chunk.m_RequestId);
      else
        connection->PostAudioData(chunk.m_RequestId, chunk.m_Data.data(), chunk.m_Data.size());
    }
    m_Queue.clear();
    m_Reporter.Ready();
    return;
  }
  apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Connect to Service [%s] %s",
          GetConnectFailureText(stats.m_Failure), m_Params.m_LogId.c_str());
  std::string next;
  if (!m_TurnDone && m_pHost->SelectNextEndpoint(next)) {
    m_Params.m_Connection.m_Uri = next;
    // The audio waiting here goes to the endpoint that answers.
    if (Connect()) return;
  }
  m_ConnectState = ConnectState::Failed;
  m_Queue.clear();
  m_ServiceTurnOpen = false;
  Fail("No Service Reached");
}

void WebSocketRecognizeMethod::NewTurn() {
  RdrManager::RecognitionDetails& details = *m_Params.m_pDetails;
  m_RequestId = GenerateServiceId();
  m_ServiceTurnOpen = false;
  m_EosSent = false;
  details.m_RequestId = m_RequestId;
  details.m_Turns++;
  apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Generate Request-Id [%s] Turn [%u] %s", m_RequestId.c_str(),
          static_cast<unsigned>(details.m_Turns), m_Params.m_LogId.c_str());
}

void WebSocketRecognizeMethod::StartSpeech() {
  if (m_RequestId.empty() && !m_TurnDone) NewTurn();
}

void WebSocketRecognizeMethod::Write(std::unique_ptr<DataChunk> chunk) {
  if (!chunk || !chunk->GetSize()) return;
  // What reaches the service is counted as it is sent (at 16 kHz).
  m_Params.m_pDetails->m_BytesSent -= std::min<uint64_t>(m_Params.m_pDetails->m_BytesSent, chunk->GetSize());
  if (m_TurnDone || m_ConnectState == ConnectState::Failed || m_CancelPending) return;
  if (m_RequestId.empty()) NewTurn();
  if (m_Params.m_pResampler)
    Resample(*chunk);
  else
    Send(chunk->GetData(), chunk->GetSize());
}

void WebSocketRecognizeMethod::Resample(const DataChunk& chunk) {
  Resampler& resampler = *m_Params.m_pResampler;
  const size_t count = chunk.GetSize() / 2;
  m_Samples.resize(count);
  memcpy(m_Samples.data(), chunk.GetData(), count * 2);
  // A chunk longer than the converter takes at once goes in pieces rather than being cut.
  const size_t step = std::max<size_t>(resampler.GetMaxInputSamples(), 1);
  for (size_t offset = 0; offset < count; offset += step) {
    const int16_t* output = nullptr;
    size_t produced = 0;
    if (!resampler.Process(m_Samples.data() + offset, std::min(step, count - offset), output, produced)) {
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Resample [%d samples] %s",
              static_cast<int>(std::min(step, count - offset)), m_Params.m_LogId.c_str());
      continue;
    }
    if (!produced) continue;
    RecordResampled(output, produced);
    Send(output, produced * 2);
  }
}

void WebSocketRecognizeMethod::FlushResampler() {
  if (!m_Params.m_pResampler || m_TurnDone || m_ConnectState == ConnectState::Failed || m_CancelPending) return;
  // The filter's delay holds the last milliseconds of the speech.
  const int16_t* output = nullptr;
  while (size_t produced = m_Params.m_pResampler->Flush(output)) {
    RecordResampled(output, produced);
    Send(output, produced * 2);
  }
}

void WebSocketRecognizeMethod::RecordResampled(const int16_t* samples, size_t count) {
  UtteranceManager::WaveFile& wave = m_Params.m_ResampledWave;
  if (!wave.m_pFile || !m_Params.m_pUtterances) return;
  apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Write Resampled [%d bytes] %s", static_cast<int>(count * 2),
          m_Params.m_LogId.c_str());
  m_Params.m_pUtterances->WriteWavefile(wave, samples, count * 2);
}

void WebSocketRecognizeMethod::CloseResampledWave() {
  UtteranceManager::WaveFile& wave = m_Params.m_ResampledWave;
  if (!wave.m_pFile) return;
  if (m_Params.m_pUtterances) {
    m_Params.m_pUtterances->CloseWavefile(wave);
  } else {
    apr_file_close(wave.m_pFile);
    wave.m_pFile = nullptr;
  }
}

void WebSocketRecognizeMethod::Send(const void* data, size_t size) {
  if (!size || m_RequestId.empty()) return;
  m_Params.m_pDetails->m_BytesSent += size;
  m_ServiceTurnOpen = true;
  if (m_ConnectState == ConnectState::Connected) {
    SpeechConnection* connection = m_pHost->GetConnection();
    if (!connection || !connection->PostAudioData(m_RequestId, data, size))
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Send [%d bytes] %s", static_cast<int>(size),
              m_Params.m_LogId.c_str());
    return;
  }
  AudioChunk chunk;
  chunk.m_RequestId = m_RequestId;
  chunk.m_Data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  m_Queue.push_back(std::move(chunk));
}

void WebSocketRecognizeMethod::SendEos() {
  if (m_EosSent) return;
  m_EosSent = true;
  apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Send EOS [%s] %s", m_RequestId.c_str(), m_Params.m_LogId.c_str());
  if (m_ConnectState == ConnectState::Connected) {
    SpeechConnection* connection = m_pHost->GetConnection();
    if (connection && connection->PostEos(m_RequestId)) return;
    Fail("End of Stream Not Sent");
    return;
  }
  AudioChunk eos;
  eos.m_RequestId = m_RequestId;
  m_Queue.push_back(std::move(eos));
}

void WebSocketRecognizeMethod::EndUtterance() {
  // What is written from now on belongs to a new turn.
  if (!m_TurnDone) NewTurn();
}

void WebSocketRecognizeMethod::EndInput() {
  m_InputEnded = true;
  FlushResampler();
  CloseResampledWave();
  if (m_TurnDone || m_ConnectState == ConnectState::Failed || m_CancelPending) return;
  if (!m_ServiceTurnOpen) {
    // No audio of this turn went to the service: there is nothing to wait for.
    Done(true);
    return;
  }
  // Also after speech.endDetected: the end of stream is what bounds the wait for the phrase.
  m_PhraseTimer.Reset();
  SendEos();
}

void WebSocketRecognizeMethod::Cancel() {
  m_PhraseTimer.Reset();
  m_Queue.clear();
  CloseResampledWave();
  m_TurnDone = true;
  if (m_CancelPending) return;
  // A turn whose end of stream went out and whose outcome came ends at the service by itself, and
  // the connection serves the next recognition.
  const bool turnRunning = m_ServiceTurnOpen && (!m_EosSent || !m_FinishReported);
  if (m_ConnectState == ConnectState::Connecting || turnRunning) {
    // The protocol cannot end a turn early: the connection goes with it, and the next
    // recognition connects again.
    SpeechConnection* connection = m_pHost->GetConnection();
    if (connection && connection->Cancel(m_RequestId)) {
      apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Cancel WS Request [%s] %s", m_RequestId.c_str(), m_Params.m_LogId.c_str());
      m_CancelPending = true;
      m_ServiceTurnOpen = false;
      if (m_ConnectState == ConnectState::Connecting) m_ConnectState = ConnectState::Failed;
      return;
    }
  }
  m_Reporter.Finished(MethodStatus::Cancelled);
}

void WebSocketRecognizeMethod::ProcessCancel() {
  if (!m_CancelPending) return;
  apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Process WS Cancel %s", m_Params.m_LogId.c_str());
  m_CancelPending = false;
  m_Reporter.Finished(MethodStatus::Cancelled);
}

void WebSocketRecognizeMethod::ProcessConnectionClosed() {
  if (m_CancelPending) {
    ProcessCancel();
  } else if (m_ConnectState == ConnectState::Connecting) {
    m_ConnectState = ConnectState::Failed;
    m_Queue.clear();
    m_ServiceTurnOpen = false;
    Fail("Connection Closed While Connecting");
  } else if (m_ServiceTurnOpen && !m_TurnDone) {
    m_ServiceTurnOpen = false;
    Fail("Connection Closed in Turn");
  }
}

void WebSocketRecognizeMethod::ProcessMessage(const WebSocketSrMessage& message) {
  const char* path = GetMethodTypeStr(WebSocketSrMessage::ServiceOriginated, message.m_Method);
  if (m_TurnDone || m_CancelPending || m_RequestId.empty() || message.m_RequestId != m_RequestId) {
    apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Skip Unexpected Event %s [%s] %s", path, message.m_RequestId.c_str(),
            m_Params.m_LogId.c_str());
    return;
  }
  switch (message.m_Method) {
    case WebSocketSrMessage::ServiceMethodSpeechStartDetected:
      // The service heard speech: START-OF-INPUT when it is the service's to raise.
      if (m_Params.m_StartOfInputFromService) m_Reporter.Result(RecogResult(), false);
      return;
    case WebSocketSrMessage::ServiceMethodSpeechHypothesis:
    case WebSocketSrMessage::ServiceMethodSpeechFragment: {
      SpeechServiceEvent event;
      if (!ParseSpeechServiceEvent(message, event)) {
        apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Malformed %s %s", path, m_Params.m_LogId.c_str());
        return;
      }
      RecogResult result;
      RecogAlternative alternative;
      alternative.m_Transcript = event.m_Text;
      result.m_Alternatives.push_back(std::move(alternative));
      m_Reporter.Result(std::move(result), false);
      return;
    }
    case WebSocketSrMessage::ServiceMethodSpeechEndDetected:
      // The phrase comes soon after; while the caller's input still runs nothing else would end
      // the wait for it.
      if (!m_InputEnded && m_Params.m_PhraseTimeout > 0 && m_Params.m_pProcessor) {
        m_PhraseTimer.Start(m_Params.m_pProcessor, this, m_Params.m_PhraseTimeout);
        apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Wait for Speech Phrase [%d ms] %s",
                static_cast<int>(m_Params.m_PhraseTimeout), m_Params.m_LogId.c_str());
      }
      return;
    case WebSocketSrMessage::ServiceMethodSpeechPhrase:
      ProcessPhrase(message);
      return;
    default:
      return;
  }
}

void WebSocketRecognizeMethod::ProcessPhrase(const WebSocketSrMessage& message) {
  m_PhraseTimer.Reset();
  if (message.m_Body.empty()) {
    // The connection's stand-in: the turn ended without a phrase (lost connection, no phrase in
    // time, or no turn.end). Nothing more comes for it, whatever the mode.
    m_ServiceTurnOpen = false;
    Fail("Speech Phrase Missing");
    return;
  }
  SpeechServiceEvent event;
  if (!ParseSpeechServiceEvent(message, event)) {
    Fail("Malformed Speech Phrase");
    return;
  }
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Speech Phrase [%s] %s", StatusText(event), m_Params.m_LogId.c_str());
  switch (event.m_RecognitionStatus) {
    case RecognitionStatusSuccess:
      if (!m_Params.m_SingleUtterance) {
        // Dictation: the turn goes on with further phrases.
        if (!ReadResult(message, event)) return;
        if (m_InputEnded) Done(true);
        return;
      }
      m_ServiceTurnOpen = false;
      if (ReadResult(message, event)) Done(true);
      return;
    case RecognitionStatusEndOfDictation:
      m_ServiceTurnOpen = false;
      Done(true);
      return;
    case RecognitionStatusNoMatch:
      m_ServiceTurnOpen = false;
      if (m_Params.m_SingleUtterance || m_InputEnded)
        Done(true);
      else
        NewTurn();  // dictation: an utterance heard as nothing; the service ended its turn
      return;
    case RecognitionStatusInitialSilenceTimeout:
    case RecognitionStatusBabbleTimeout:
      // The service ended its turn without hearing anything; the caller may still speak.
      m_ServiceTurnOpen = false;
      if (m_InputEnded)
        Done(true);
      else
        NewTurn();
      return;
    default:
      m_ServiceTurnOpen = false;
      Fail("Recognition Failed");
      return;
  }
}

bool WebSocketRecognizeMethod::ReadResult(const WebSocketSrMessage& message, const SpeechServiceEvent& event) {
  RecogResult result;
  if (m_Params.m_Transparent) {
    result.m_pServiceResult = std::make_shared<TransparentResult>(message.m_Body, message.m_ContentType);
    m_Reporter.Result(std::move(result), true);
    return true;
  }
  if (!event.m_HasNBest) {
    Fail("No NBest in Speech Phrase");
    return false;
  }
  const size_t count = std::min(event.m_NBest.size(), m_Params.m_MaxAlternatives);
  for (size_t i = 0; i < count; i++) {
    const SpeechAlternative& entry = event.m_NBest[i];
    RecogAlternative alternative;
    if (const std::string* input = entry.Find(m_Params.m_InputToken)) alternative.m_Transcript = *input;
    if (const std::string* instance = entry.Find(m_Params.m_InstanceToken)) alternative.m_Instance = *instance;
    alternative.m_Confidence = ReadConfidence(entry);
    result.m_Alternatives.push_back(std::move(alternative));
  }
  m_Reporter.Result(std::move(result), true);
  return true;
}

void WebSocketRecognizeMethod::Fail(const char* why) {
  apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "%s [%s] %s", why, m_RequestId.c_str(), m_Params.m_LogId.c_str());
  Done(false);
}

void WebSocketRecognizeMethod::Done(bool ok) {
  m_PhraseTimer.Reset();
  if (!ok) m_Failed = true;
  if (m_FinishReported) return;
  m_TurnDone = true;
  m_FinishReported = true;
  // Input still running: the channel stops it, and the outcome follows.
  if (!m_InputEnded) m_Reporter.EndOfUtterance();
  m_Reporter.Finished(ok ? MethodStatus::Ok : MethodStatus::Failed);
}

void WebSocketRecognizeMethod::OnTimeoutElapsed(Trelka::Timer* timer) {
  if (!m_PhraseTimer.Holds(timer)) return;
  m_PhraseTimer.Reset();
  // The turn is still open at the service: the cancel at completion ends it.
  Fail("Speech Phrase Timed out");
}

}  // namespace VESK
