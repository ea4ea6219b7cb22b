// The speech service connection's protocol and state, without I/O: one explicit phase for the
// connection, one turn at a time, the queue of audio that waits for the connection or for the
// previous turn, the replay ring for reconnects, and the four timers. The byte stream, the clock
// with its timers and the access tokens are seams, so the whole machine runs on a fake transport
// and a fake clock in tests and on the client loop in the plugin (WebSocketConnection).
#ifndef OXA_VESK_SESSION_H
#define OXA_VESK_SESSION_H

#include "OxaVeskFrame.h"
#include "OxaVeskMessage.h"
#include "OxaVeskUpgrade.h"

#include <apr_time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace VESK {

// What the owner asks a connection for; copied into each Connect.
struct ConnectionParams {
  std::string m_Name;          // ends every log line of the connection ("<%s>")
  std::string m_ConnectionId;  // X-ConnectionId
  std::string m_Uri;           // http or https service endpoint address
  std::string m_ProxyUri;      // empty: direct
  std::string m_Language;
  uint16_t m_SamplingRate = 16000;       // written into a turn's WAV header
  uint16_t m_SpeechPhraseTimeout = 0;    // ms after the end of stream; 0: none
  uint16_t m_TurnEndTimeout = 0;         // ms a close waits for turn.end; 0: a close does not wait
  uint16_t m_ConnectTimeout = 0;         // ms; 0: the session's connect limit
  uint16_t m_WsCloseTimeout = 0;         // ms for the close handshake; 0: the close frame is not waited for
  uint16_t m_MaxAudioDataChunks = 0;     // replay ring size (with auto reconnect)
  uint16_t m_MaxConnectionDuration = 0;  // s; 0: not sent
  bool m_AutoReconnect = false;
  bool m_GracefulWsClose = false;
  std::map<std::string, std::string> m_QueryParams;
};

// Why a connect failed.
enum ConnectFailure {
  ConnectFailureNone = 0,
  ConnectFailureAddress,         // the address or the proxy address cannot be used
  ConnectFailureToken,           // no access token
  ConnectFailureTransport,       // name resolution, TCP, or the connection ended before the upgrade
  ConnectFailureTls,             // TLS handshake or the service's certificate
  ConnectFailureProxy,           // the proxy could not be reached
  ConnectFailureProxyRefused,    // the proxy refused the tunnel (status code in the stats)
  ConnectFailureUpgradeRefused,  // the service answered the upgrade with another status
  ConnectFailureUpgradeInvalid,  // not a valid WebSocket handshake answer
  ConnectFailureTimeout,         // no upgrade within the connect time
  ConnectFailureRequest          // the upgrade request could not be written (e.g. CR or LF in a token)
};

const char* GetConnectFailureText(ConnectFailure failure);

struct ConnectionStats {
  apr_time_t m_ConnectStartTime = 0;  // when the TCP connect was started
  apr_time_t m_UpgradeTime = 0;       // when the whole upgrade response had arrived
  ConnectFailure m_Failure = ConnectFailureNone;
  int m_StatusCode = 0;  // HTTP status of a refused upgrade or proxy tunnel
};

// Audio of one request id; no bytes stands for its end of stream.
struct AudioChunk {
  static const uint64_t kNotSent = UINT64_MAX;

  std::string m_RequestId;
  std::vector<uint8_t> m_Data;
  // Where the bytes lie in their turn's audio, set when they are first sent: a replayed chunk
  // keeps its place.
  uint64_t m_TurnOffset = kNotSent;
};

// The owner's side. All calls come from the thread the session runs on; none of them may call
// back into the session (the recognizer's channel copies what it needs and posts it on).
class ConnectionHandler {
 public:
  virtual ~ConnectionHandler() {}
  // Answers a Connect, or a reconnect that audio started. A Connect that a Cancel or Close
  // overtakes is answered by OnCancel or OnClose instead.
  virtual void OnConnect(bool success, const ConnectionStats& stats) = 0;
  // Answers Close, exactly once; nothing follows it.
  virtual void OnClose() = 0;
  // speech.startDetected, speech.hypothesis, speech.fragment, speech.endDetected and
  // speech.phrase of the turn in progress, and an empty speech.phrase (no body) when the turn
  // ended without one.
  virtual void OnMessage(const WebSocketSrMessage& message) = 0;
  // Answers Cancel.
  virtual void OnCancel() = 0;
};

// Access tokens for the upgrade (the plugin's access-token profile).
class SessionCredentials {
 public:
  class Handler {
   public:
    virtual ~Handler() {}
    virtual void OnAccessToken(bool success, const std::string& token) = 0;
  };
  virtual ~SessionCredentials() {}
  // Whether connections wait for a token; otherwise the subscription key goes in the upgrade.
  virtual bool UsesToken() const = 0;
  virtual const std::string& GetSubscriptionKey() const = 0;
  // Answers through handler, possibly before returning. False: refused, handler not called.
  virtual bool RetrieveToken(Handler* handler) = 0;
  virtual void RemoveHandler(Handler* handler) = 0;
};

// Where the byte stream goes.
struct TransportTarget {
  bool m_Tls = false;
  std::string m_Host;  // without brackets
  uint16_t m_Port = 0;
  std::string m_ProxyUri;  // empty: direct
};

enum TransportError {
  TransportErrorClosed,        // the peer ended the connection
  TransportErrorFailed,        // name resolution, connect or I/O failure
  TransportErrorTls,           // TLS handshake or certificate
  TransportErrorProxy,         // the proxy could not be reached or answered badly
  TransportErrorProxyRefused,  // the proxy refused the tunnel (with its status)
  TransportErrorAddress        // the proxy address cannot be used
};

// The byte stream under the session: DNS, TCP, the proxy tunnel and TLS.
class SessionTransport {
 public:
  class Observer {
   public:
    virtual ~Observer() {}
    // The stream is ready for the upgrade request.
    virtual void OnTransportOpen() = 0;
    virtual void OnTransportData(const char* data, size_t size) = 0;
    // The stream has ended or could not be opened; status: a refusing proxy's status code.
    virtual void OnTransportClosed(TransportError error, int status) = 0;
  };

  virtual ~SessionTransport() {}
  // Starts opening. The observer hears OnTransportOpen or OnTransportClosed later, never from
  // inside Open. False (logged): nothing was started and no call follows.
  virtual bool Open(const TransportTarget& target, Observer* observer) = 0;
  virtual bool Write(const void* data, size_t size) = 0;
  // Ends the stream; no observer call follows, not even from a callback already running. With
  // flush the bytes written so far still go out, within a bounded time; the peer of an open stream
  // sees its end either way.
  virtual void Release(bool flush) = 0;
};

enum SessionTimer { TimerConnect, TimerSpeechPhrase, TimerTurnEnd, TimerWsClose, TimerCount };

// The clock and the session's one-shot timers; a timer that fires calls WebSocketSession::OnTimer.
class SessionClock {
 public:
  virtual ~SessionClock() {}
  virtual apr_time_t Now() = 0;
  // (Re)arms timer; false when it cannot be armed.
  virtual bool StartTimer(SessionTimer timer, uint32_t ms) = 0;
  virtual void StopTimer(SessionTimer timer) = 0;
};

class WebSocketSession : private SessionTransport::Observer, private SessionCredentials::Handler {
 public:
  enum Phase {
    PhaseIdle,          // no connection and none under way
    PhaseLost,          // lost with auto reconnect on: the next audio or end of stream reconnects
    PhaseWaitingToken,  // connect: waiting for an access token
    PhaseConnecting,    // connect: DNS, TCP, proxy tunnel, TLS
    PhaseUpgrading,     // connect: upgrade request written, waiting for the answer
    PhaseOpen,          // upgraded; speech.config sent
    PhaseClosing,       // our close frame sent, waiting for the service's (bounded)
    PhaseClosed         // OnClose delivered: the session is done
  };

  enum TurnState { TurnUninitiated, TurnInProgress, TurnComplete };

  // When a Connect asks for no connect timeout, a connect (token, DNS, TCP, tunnel, TLS and
  // upgrade together) is still bounded by this.
  static const uint32_t kDefaultConnectLimitMs = 30000;
  // The largest message accepted from the service.
  static const size_t kMaxMessageSize = 1024 * 1024;

  // credentials may be null (no token and no key). None of the seams is owned.
  WebSocketSession(ConnectionHandler* handler, SessionTransport* transport, SessionClock* clock,
                   SessionCredentials* credentials);
  ~WebSocketSession() override;

  void ProcessConnect(const ConnectionParams& params);
  // A chunk without bytes is its request id's end of stream.
  void ProcessAudioChunk(AudioChunk& chunk);
  void ProcessEos(const std::string& requestId);
  void ProcessCancel(const std::string& requestId);
  void ProcessClose();
  void OnTimer(SessionTimer timer);
  // The loop ends: every wait ends now (a pending Close or Cancel is answered, a connect fails)
  // and the transport is released.
  void ProcessShutdown();

  Phase GetPhase() const { return m_Phase; }
  TurnState GetTurnState() const { return m_TurnState; }
  // Any thread.
  const char* GetStateAsString() const;
  static const char* GetPhaseAsString(Phase phase);
  const std::string& GetAddress() const { return m_Address; }
  size_t GetPendingCount() const { return m_Pending.size(); }
  size_t GetRingCount() const { return m_Ring.size(); }
  // The current turn's audio: bytes sent (a replay not counted again), and how far the service's
  // phrases have covered them.
  uint64_t GetTurnBytes() const { return m_TurnBytes; }
  uint64_t GetTurnAcknowledged() const { return m_TurnAcknowledged; }
  void SetConnectLimit(uint32_t ms) { m_ConnectLimitMs = ms; }

 private:
  WebSocketSession(const WebSocketSession&) = delete;
  WebSocketSession& operator=(const WebSocketSession&) = delete;

  // SessionTransport::Observer
  void OnTransportOpen() override;
  void OnTransportData(const char* data, size_t size) override;
  void OnTransportClosed(TransportError error, int status) override;
  // SessionCredentials::Handler
  void OnAccessToken(bool success, const std::string& token) override;

  const char* Name() const { return m_Params.m_Name.c_str(); }
  bool IsConnecting() const;
  void ApplyParams(const ConnectionParams& params);
  void BeginConnect(const ConnectionParams& params);
  void StartConnect(bool reconnect);
  void OpenTransport();
  void AbandonConnect();
  void FailConnect(ConnectFailure failure, int status);
  void CompleteUpgrade();
  void Reconnect(AudioChunk* trigger);
  void ConnectionEnded();
  // A turn that lost its connection with nothing left to replay ends now.
  void EndLostTurn();
  void ReleaseTransport(bool flush);
  void StartTimer(SessionTimer timer, uint32_t ms, const char* what);
  void StopTimer(SessionTimer timer);

  void ReceiveFrames(const char* data, size_t size);
  void HandleFrameEvent();
  void DispatchMessage();
  void ProcessTurnEnd();
  void ReportEmptyPhrase(const std::string& requestId);
  void Acknowledge();
  // The service's times (100 ns) and the turn's audio bytes, at the connection's rate.
  uint64_t BytesToTicks(uint64_t bytes) const;
  uint64_t TicksToBytes(uint64_t ticks) const;
  void TrimRing();
  void Terminate();
  void EndWithoutAudio(const std::string& requestId);

  void Route(AudioChunk& chunk);
  void RouteAudio(AudioChunk& chunk);
  void RouteEos(const std::string& requestId);
  void StartTurn(const std::string& requestId);
  void SendAudio(AudioChunk& chunk);
  void SendEos();
  void ProcessPending();
  bool HasQueued(const std::string& requestId) const;
  void ClearAudio();

  bool WriteFrame(WebSocketOpcode opcode, const std::string& payload);
  bool StartCloseHandshake(uint16_t code, const char* reason);
  void CloseOpenConnection(uint16_t code, const char* reason);
  // A close or cancel that finds no open connection: a connect under way is dropped and the
  // answer given now, or a close handshake under way gives it when it ends. False when open.
  bool FinishUnlessOpen();
  void FinishClosing();
  void FinishClose();

  ConnectionHandler* m_pHandler;
  SessionTransport* m_pTransport;
  SessionClock* m_pClock;
  SessionCredentials* m_pCredentials;

  ConnectionParams m_Params;
  std::string m_Address;  // composed: uri with its query
  TransportTarget m_Target;
  uint32_t m_ConnectLimitMs;
  size_t m_RingCapacity;

  Phase m_Phase;
  bool m_TransportAttached;
  uint64_t m_Generation;  // counts transports: what one's callbacks started must not touch the next
  bool m_WaitingToken;
  std::string m_Authorization;
  ConnectionStats m_Stats;
  std::unique_ptr<UpgradeResponse> m_pUpgrade;
  bool m_CloseFrameSent;
  bool m_CloseFrameReceived;

  // What the owner asked for that waits on the connection.
  bool m_ClosePending;
  size_t m_CancelsPending;
  bool m_ConnectDeferred;  // a Connect waits for the close handshake to end
  ConnectionParams m_DeferredParams;

  // The turn. Its state is also read by other threads (GetStateAsString).
  std::atomic<TurnState> m_TurnState;
  std::string m_TurnRequestId;
  bool m_TurnEosSent;
  bool m_PhraseReceived;
  bool m_ServiceTurnOpen;  // the service has this connection's turn open (until turn.end)
  ReceivedMessageTimes m_Received;
  // Positions in the turn's audio: the bytes sent so far, how far the phrases of the service have
  // covered them, and where this connection's part of the turn began (the service's offset 0).
  uint64_t m_TurnBytes;
  uint64_t m_TurnAcknowledged;
  uint64_t m_ConnectionBase;

  std::deque<AudioChunk> m_Pending;
  // What was sent of the turn and is not yet covered by a phrase, to replay on a new connection.
  std::deque<AudioChunk> m_Ring;

  WebSocketFrameWriter m_Writer;
  WebSocketFrameReader m_Reader;
  WebSocketEvent m_Event;
  WebSocketSrMessage m_Message;
  std::string m_Out;
  std::string m_Frame;
};

}  // namespace VESK

#endif  // OXA_VESK_SESSION_H
