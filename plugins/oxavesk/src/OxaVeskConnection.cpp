#include "OxaVeskConnection.h"

#include "OxaLog.h"

#include <utility>

namespace VESK {

namespace {

// The events that carry the connection's operations to the loop.
class ConnectEvent : public Event {
 public:
  ConnectEvent(WebSocketConnection* connection, const ConnectionParams& params)
      : m_pConnection(connection), m_Params(params) {}
  void Process() override { m_pConnection->ProcessConnect(m_Params); }

 private:
  WebSocketConnection* m_pConnection;
  ConnectionParams m_Params;
};

// Carries a chunk that goes back to the connection's spare slot once the loop has processed it,
// so a connection in a steady stream copies into buffers of the same size it has already.
class AudioDataEvent : public Event {
 public:
  AudioDataEvent(WebSocketConnection* connection, std::unique_ptr<AudioChunk> chunk)
      : m_pConnection(connection), m_pChunk(std::move(chunk)) {}
  void Process() override {
    m_pConnection->ProcessAudioChunk(*m_pChunk);
    m_pConnection->ReturnSpareChunk(std::move(m_pChunk));
  }

 private:
  WebSocketConnection* m_pConnection;
  std::unique_ptr<AudioChunk> m_pChunk;
};

// An operation that names a request id.
template <void (WebSocketConnection::*Method)(const std::string&)>
class RequestIdEvent : public Event {
 public:
  RequestIdEvent(WebSocketConnection* connection, const std::string& requestId)
      : m_pConnection(connection), m_RequestId(requestId) {}
  void Process() override { (m_pConnection->*Method)(m_RequestId); }

 private:
  WebSocketConnection* m_pConnection;
  std::string m_RequestId;
};

typedef RequestIdEvent<&WebSocketConnection::ProcessEos> EosEvent;
typedef RequestIdEvent<&WebSocketConnection::ProcessCancel> CancelEvent;

class CloseEvent : public Event {
 public:
  explicit CloseEvent(WebSocketConnection* connection) : m_pConnection(connection) {}
  void Process() override { m_pConnection->ProcessClose(); }

 private:
  WebSocketConnection* m_pConnection;
};

}  // namespace

// The access-token profile as the session sees it. A profile may answer from inside
// RetrieveToken; it keeps this object in its waiting list until it answers or is told to drop it.
class WebSocketConnection::ProfileCredentials : public SessionCredentials, private AuthProfile::Handler {
 public:
  explicit ProfileCredentials(AuthProfile* profile) : m_pProfile(profile), m_pHandler(nullptr) {}

  bool UsesToken() const override { return !m_pProfile->GetAuthEndpoint().empty(); }
  const std::string& GetSubscriptionKey() const override { return m_pProfile->GetSubscriptionKey(); }

  bool RetrieveToken(SessionCredentials::Handler* handler) override {
    m_pHandler = handler;
    if (m_pProfile->RetrieveToken(this)) return true;
    m_pHandler = nullptr;
    return false;
  }

  void RemoveHandler(SessionCredentials::Handler*) override {
    m_pHandler = nullptr;
    m_pProfile->RemoveHandler(this);
  }

 private:
  void OnAccessToken(bool success, const std::string& token) override {
    SessionCredentials::Handler* handler = m_pHandler;
    m_pHandler = nullptr;
    if (handler) handler->OnAccessToken(success, token);
  }

  AuthProfile* m_pProfile;
  SessionCredentials::Handler* m_pHandler;
};

WebSocketConnection::WebSocketConnection(Handler* handler, WebSocketClient* client, AuthProfile* profile, apr_pool_t*)
    : m_pHandler(handler),
      m_pClient(client),
      m_pCredentials(profile ? new ProfileCredentials(profile) : nullptr),
      m_pTransport(new LoopTransport(client, "")),
      m_pSession(new WebSocketSession(this, m_pTransport.get(), this, m_pCredentials.get())),
      m_Registered(false),
      m_pSpareChunk(nullptr) {}

WebSocketConnection::~WebSocketConnection() {
  delete m_pSpareChunk.exchange(nullptr);
  // The loop has let go of everything (OnClose or the loop's end); the session finds nothing to
  // release.
  m_pSession.reset();
}

bool WebSocketConnection::Connect(const ConnectionParams& params) {
  return m_pClient->Post<ConnectEvent>(this, params);
}

bool WebSocketConnection::PostAudioData(const std::string& requestId, const void* data, size_t size) {
  std::unique_ptr<AudioChunk> chunk(m_pSpareChunk.exchange(nullptr, std::memory_order_acquire));
  if (!chunk) chunk.reset(new AudioChunk);
  chunk->m_RequestId = requestId;
  chunk->m_Data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  chunk->m_TurnOffset = AudioChunk::kNotSent;
  return m_pClient->Post<AudioDataEvent>(this, std::move(chunk));
}

void WebSocketConnection::ReturnSpareChunk(std::unique_ptr<AudioChunk> chunk) {
  // The session may have moved the contents away (pending or replay ring): the object is reused
  // all the same, and assign allocates what it lacks.
  delete m_pSpareChunk.exchange(chunk.release(), std::memory_order_acq_rel);
}

bool WebSocketConnection::PostEos(const std::string& requestId) { return m_pClient->Post<EosEvent>(this, requestId); }

bool WebSocketConnection::Cancel(const std::string& requestId) { return m_pClient->Post<CancelEvent>(this, requestId); }

bool WebSocketConnection::Close() { return m_pClient->Post<CloseEvent>(this); }

void WebSocketConnection::Register() {
  if (m_Registered) return;
  m_Registered = true;
  m_pClient->AddLoopResource(this);
}

void WebSocketConnection::ProcessConnect(const ConnectionParams& params) {
  OXA_ASSERT_LOOP(m_pClient);
  Register();
  m_pTransport->SetName(params.m_Name);
  m_pSession->ProcessConnect(params);
}

void WebSocketConnection::ProcessAudioChunk(AudioChunk& chunk) {
  OXA_ASSERT_LOOP(m_pClient);
  m_pSession->ProcessAudioChunk(chunk);
}

void WebSocketConnection::ProcessEos(const std::string& requestId) {
  OXA_ASSERT_LOOP(m_pClient);
  m_pSession->ProcessEos(requestId);
}

void WebSocketConnection::ProcessCancel(const std::string& requestId) {
  OXA_ASSERT_LOOP(m_pClient);
  m_pSession->ProcessCancel(requestId);
}

void WebSocketConnection::ProcessClose() {
  OXA_ASSERT_LOOP(m_pClient);
  Register();
  m_pSession->ProcessClose();
}

void WebSocketConnection::ReleaseLoopResources() {
  OXA_ASSERT_LOOP(m_pClient);
  m_pSession->ProcessShutdown();
  FreeLoopObjects();
}

void WebSocketConnection::FreeLoopObjects() {
  m_pTransport->Shutdown();
  for (LoopTimer& timer : m_Timers) timer.Reset();
  if (m_Registered) {
    m_Registered = false;
    m_pClient->RemoveLoopResource(this);
  }
}

void WebSocketConnection::OnConnect(bool success, const ConnectionStats& stats) {
  m_pHandler->OnConnect(success, stats);
}

void WebSocketConnection::OnMessage(const WebSocketSrMessage& message) { m_pHandler->OnMessage(message); }

void WebSocketConnection::OnCancel() { m_pHandler->OnCancel(); }

void WebSocketConnection::OnClose() {
  // The session's call may come from inside a callback of the transport or a timer: the owner
  // hears of it from a loop turn of its own, once nothing of this connection runs any more, and
  // may then destroy it.
  Handler* handler = m_pHandler;
  m_pClient->ReleaseLater([this, handler]() {
    FreeLoopObjects();
    handler->OnClose();
  });
}

apr_time_t WebSocketConnection::Now() { return apr_time_now(); }

bool WebSocketConnection::StartTimer(SessionTimer timer, uint32_t ms) {
  return m_Timers[timer].Start(m_pClient, ms, [this, timer]() { m_pSession->OnTimer(timer); });
}

void WebSocketConnection::StopTimer(SessionTimer timer) { m_Timers[timer].Stop(); }

}  // namespace VESK
