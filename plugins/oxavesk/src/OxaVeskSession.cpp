/*
 * Runs one client session of a WebSocket speech service. It connects by getting an optional access
 * token, opening the transport and sending an HTTP upgrade, then sends the speech configuration.
 * It streams audio chunks grouped by request id as turns, forwards the service's messages to the
 * handler and, on a lost connection, can reconnect and replay the audio the service had not yet
 * covered. m_Phase decides what every entry point and transport callback does. m_TurnState and
 * m_TurnRequestId track the turn, m_Pending holds audio waiting for a connection or an earlier
 * turn, and m_Ring holds sent but unacknowledged chunks. m_Generation changes with every transport
 * attach or release, so re-entrant callbacks stop reading stale bytes; close and cancel end in
 * FinishClosing, which reports to the handler and starts any deferred connect.
 */
#include "OxaVeskSession.h"

#include "OxaLog.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace VESK {

namespace {

// The scheme, host and port of an http or https address; a host in brackets is an IPv6 literal.
// User information is refused: credentials never travel in the service address.
bool ParseServiceAddress(const std::string& address, TransportTarget& target, bool& badScheme) {
  badScheme = false;
  const size_t separator = address.find("://");
  if (separator == std::string::npos) return false;
  const std::string scheme = address.substr(0, separator);
  if (strcasecmp(scheme.c_str(), "https") == 0) {
    target.m_Tls = true;
  } else if (strcasecmp(scheme.c_str(), "http") == 0) {
    target.m_Tls = false;
  } else {
    badScheme = true;
    return false;
  }
  const size_t start = separator + 3;
  const size_t end = address.find_first_of("/?#", start);
  const std::string authority = address.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // Any '@' refuses the whole address, so "user:pw@h" never reaches the host split.
  if (authority.find('@') != std::string::npos) return false;
  std::string port;
  // Bracketed form: the host is what lies between the brackets, and anything after ']' must be
  // empty or ':' plus a port, so "[::1]x" is refused.
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    target.m_Host = authority.substr(1, close - 1);
    const std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
  } else {
    const size_t colon = authority.find(':');
    // An unbracketed authority with two colons, such as a bare "::1", is refused rather than split
    // at the first colon.
    if (colon != std::string::npos && authority.find(':', colon + 1) != std::string::npos) return false;
    target.m_Host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  if (target.m_Host.empty()) return false;
  if (port.empty()) {
    target.m_Port = target.m_Tls ? 443 : 80;
    return true;
  }
  // At most five characters, all digits, so strtol sees no sign, blank or overflow: "+80" and
  // "123456" fail here, while "99999" passes and is refused by the range check.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  const long value = std::strtol(port.c_str(), nullptr, 10);
  // Port 0 is refused as well as anything above 65535.
  if (value < 1 || value > 65535) return false;
  target.m_Port = static_cast<uint16_t>(value);
  return true;
}

// Translates the transport's close reason into the connect failure reported to the handler; any
// error not listed, including unknown ones, becomes the generic transport failure.
ConnectFailure GetTransportFailure(TransportError error) {
  switch (error) {
    case TransportErrorTls:
      return ConnectFailureTls;
    case TransportErrorProxy:
      return ConnectFailureProxy;
    case TransportErrorProxyRefused:
      return ConnectFailureProxyRefused;
    case TransportErrorAddress:
      return ConnectFailureAddress;
    default:
      return ConnectFailureTransport;
  }
}

// Reason text of the close frames sent on normal endings: reconnects, closes and completed turns.
const char kNormalClearing[] = "normal clearing";
// The service's offsets and durations are in 100 ns.
const uint64_t kTicksPerSecond = 10000000;

}  // namespace

// Text used only in log lines; a value outside the listed enumerators falls through to "unknown".
const char* GetConnectFailureText(ConnectFailure failure) {
  switch (failure) {
    case ConnectFailureNone:
      return "none";
    case ConnectFailureAddress:
      return "address";
    case ConnectFailureToken:
      return "access token";
    case ConnectFailureTransport:
      return "transport";
    case ConnectFailureTls:
      return "tls";
    case ConnectFailureProxy:
      return "proxy";
    case ConnectFailureProxyRefused:
      return "proxy refused";
    case ConnectFailureUpgradeRefused:
      return "upgrade refused";
    case ConnectFailureUpgradeInvalid:
      return "upgrade invalid";
    case ConnectFailureTimeout:
      return "timeout";
    case ConnectFailureRequest:
      return "request";
  }
  return "unknown";
}

// Handler, transport and clock are used without null checks throughout, so they must be valid for
// the session's life; credentials may be null and then no token or subscription key is used. The
// destructor calls into them but does not delete them.
WebSocketSession::WebSocketSession(ConnectionHandler* handler, SessionTransport* transport, SessionClock* clock,
                                   SessionCredentials* credentials)
    : m_pHandler(handler),
      m_pTransport(transport),
      m_pClock(clock),
      m_pCredentials(credentials),
      m_ConnectLimitMs(kDefaultConnectLimitMs),
      m_RingCapacity(0),
      m_Phase(PhaseIdle),
      m_TransportAttached(false),
      m_Generation(0),
      m_WaitingToken(false),
      m_CloseFrameSent(false),
      m_CloseFrameReceived(false),
      m_ClosePending(false),
      m_CancelsPending(0),
      m_ConnectDeferred(false),
      m_TurnState(TurnUninitiated),
      m_TurnEosSent(false),
      m_PhraseReceived(false),
      m_ServiceTurnOpen(false),
      m_TurnBytes(0),
      m_TurnAcknowledged(0),
      m_ConnectionBase(0),
      m_Reader(kMaxMessageSize),
      m_Message(WebSocketSrMessage::ServiceOriginated) {}

// Withdraws an outstanding token request so the credentials no longer hold this session as a
// handler, drops the transport without flushing, and stops every timer.
WebSocketSession::~WebSocketSession() {
  if (m_WaitingToken && m_pCredentials) m_pCredentials->RemoveHandler(this);
  if (m_TransportAttached) m_pTransport->Release(false);
  // Iterates every timer index below TimerCount, whether started or not.
  for (int timer = 0; timer < TimerCount; timer++) m_pClock->StopTimer(static_cast<SessionTimer>(timer));
}

// Reports the turn state, not the connection phase; anything other than in progress or complete
// reads as uninitiated.
const char* WebSocketSession::GetStateAsString() const {
  switch (m_TurnState) {
    case TurnInProgress:
      return "in-progress";
    case TurnComplete:
      return "complete";
    default:
      return "uninitiated";
  }
}

const char* WebSocketSession::GetPhaseAsString(Phase phase) {
  // Indexed directly by the phase value, so the entries must follow the Phase enumerators' order.
  static const char* const kNames[] = {"idle",      "lost", "waiting-token", "connecting",
                                       "upgrading", "open", "closing",       "closed"};
  return kNames[phase];
}

bool WebSocketSession::IsConnecting() const {
  // The connect timer and ProcessShutdown treat these three phases as one attempt in progress.
  return m_Phase == PhaseWaitingToken || m_Phase == PhaseConnecting || m_Phase == PhaseUpgrading;
}

// ---------------------------------------------------------------------------------------------
// Connect

void WebSocketSession::ProcessConnect(const ConnectionParams& params) {
  // Closed is terminal, and a pending close will end in Closed, so no new connect may start.
  if (m_Phase == PhaseClosed || m_ClosePending) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Connect after close ignored <%s>", params.m_Name.c_str());
    return;
  }
  const std::string address =
      ComposeServiceAddress(params.m_Uri, params.m_Language, params.m_MaxConnectionDuration, params.m_QueryParams);
  // Same target means the same composed address (uri, language, maximum duration and query
  // parameters) and the same proxy.
  const bool sameTarget = address == m_Address && params.m_ProxyUri == m_Params.m_ProxyUri;
  switch (m_Phase) {
    case PhaseClosing:
      // The close handshake of a cancel or of a change of address runs on; the new connection
      // starts when it has ended.
      apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Connect after WS close <%s>", params.m_Name.c_str());
      // Only the latest deferred connect is kept; a second one overwrites the parameters of the
      // first.
      m_ConnectDeferred = true;
      m_DeferredParams = params;
      return;
    case PhaseWaitingToken:
    case PhaseConnecting:
    case PhaseUpgrading:
      // The attempt under way keeps its timer and transport; only the parameters, and with them
      // the ring capacity, are replaced.
      if (sameTarget) {
        // The connect under way answers this request too.
        apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Connect joins connect in progress <%s>", params.m_Name.c_str());
        ApplyParams(params);
        return;
      }
      apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Connect to another address [%s] <%s>", address.c_str(),
              params.m_Name.c_str());
      AbandonConnect();
      BeginConnect(params);
      return;
    case PhaseOpen:
      // A connection is reused only for the same address (language and query included), and only
      // while the service has no turn open that we have given up on: audio of a new turn would be
      // ignored there.
      if (sameTarget && !(m_ServiceTurnOpen && m_TurnState != TurnInProgress)) {
        ApplyParams(params);
        // A reused connection is reported with empty stats, since no connect took place.
        m_pHandler->OnConnect(true, ConnectionStats());
        return;
      }
      if (sameTarget)
        apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Reconnect: turn [%s] not ended by the service <%s>",
                m_TurnRequestId.c_str(), params.m_Name.c_str());
      else
        apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Reconnect to another address [%s] <%s>", address.c_str(),
                params.m_Name.c_str());
      ClearAudio();
      StopTimer(TimerSpeechPhrase);
      // Only the close options are taken now, because they govern the handshake of the old
      // connection; the full parameters are applied when the deferred connect begins.
      m_Params.m_GracefulWsClose = params.m_GracefulWsClose;
      m_Params.m_WsCloseTimeout = params.m_WsCloseTimeout;
      // A started handshake defers the connect until FinishClosing; if none could start, the
      // transport is dropped at once.
      if (m_Params.m_GracefulWsClose && StartCloseHandshake(WsCloseNormal, kNormalClearing)) {
        m_ConnectDeferred = true;
        m_DeferredParams = params;
        return;
      }
      ReleaseTransport(false);
      BeginConnect(params);
      return;
    default:
      // Idle or lost: what is still queued belongs to recognitions that are over.
      ClearAudio();
      BeginConnect(params);
      return;
  }
}

void WebSocketSession::ApplyParams(const ConnectionParams& params) {
  m_Params = params;
  // Replay needs auto reconnect: with it off the ring holds nothing. Example: 50 chunks keeps the
  // last 50 sent; lowering the capacity drops the oldest chunks first.
  m_RingCapacity = params.m_AutoReconnect ? params.m_MaxAudioDataChunks : 0;
  if (m_RingCapacity)
    apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Store sent audio chunks [%d] <%s>", static_cast<int>(m_RingCapacity),
            Name());
  while (m_Ring.size() > m_RingCapacity) m_Ring.pop_front();
}

void WebSocketSession::BeginConnect(const ConnectionParams& params) {
  ApplyParams(params);
  // Recomputed here because BeginConnect is also reached from FinishClosing with deferred
  // parameters.
  m_Address =
      ComposeServiceAddress(params.m_Uri, params.m_Language, params.m_MaxConnectionDuration, params.m_QueryParams);
  StartConnect(false);
}

// A reconnect keeps the turn, so the replayed audio continues it; a fresh connect forgets the
// previous turn entirely.
void WebSocketSession::StartConnect(bool reconnect) {
  // Stats and authorization belong to one attempt, so a token from an earlier attempt is never
  // sent again.
  m_Stats = ConnectionStats();
  m_Authorization.clear();
  if (!reconnect) {
    m_TurnState = TurnUninitiated;
    m_TurnRequestId.clear();
    m_TurnEosSent = false;
    m_PhraseReceived = false;
    m_Received.clear();
  }
  bool badScheme = false;
  TransportTarget target;
  if (!ParseServiceAddress(m_Address, target, badScheme)) {
    if (badScheme)
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Unknown URI scheme [%s] for <%s>: must be either http or https",
              m_Address.c_str(), Name());
    else
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Malformed HTTP URI [%s] provided for <%s>", m_Address.c_str(), Name());
    // The failure path then abandons the attempt, reports it and leaves the phase idle.
    m_Phase = PhaseConnecting;
    FailConnect(ConnectFailureAddress, 0);
    return;
  }
  target.m_ProxyUri = m_Params.m_ProxyUri;
  m_Target = target;
  // A zero connect timeout in the parameters falls back to the session limit, which starts at
  // kDefaultConnectLimitMs.
  const uint32_t limit = m_Params.m_ConnectTimeout ? m_Params.m_ConnectTimeout : m_ConnectLimitMs;
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Set connect timer [%d msec] <%s>", static_cast<int>(limit), Name());
  // One timer covers token retrieval, transport open and upgrade; CompleteUpgrade or
  // AbandonConnect stops it.
  m_pClock->StartTimer(TimerConnect, limit);
  if (m_pCredentials && m_pCredentials->UsesToken()) {
    m_Phase = PhaseWaitingToken;
    m_WaitingToken = true;
    // The profile may answer before it returns.
    if (!m_pCredentials->RetrieveToken(this) && m_WaitingToken) {
      m_WaitingToken = false;
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to request access token <%s>", Name());
      FailConnect(ConnectFailureToken, 0);
    }
    return;
  }
  // Without a token the transport opens at once; a subscription key, if any, goes into the upgrade
  // request instead.
  OpenTransport();
}

void WebSocketSession::OnAccessToken(bool success, const std::string& token) {
  // Answers after the request was withdrawn or already answered are ignored.
  if (!m_WaitingToken) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Received no longer needed access token <%s>", Name());
    return;
  }
  m_WaitingToken = false;
  // The flag is cleared before the phase check, so an answer arriving in the wrong phase is
  // consumed, not acted on.
  if (m_Phase != PhaseWaitingToken) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Received access token in inappropriate state <%s>", Name());
    return;
  }
  if (!success) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "No access token for <%s>", Name());
    FailConnect(ConnectFailureToken, 0);
    return;
  }
  // Sent as the Authorization value of the upgrade request.
  m_Authorization = "Bearer " + token;
  OpenTransport();
}

// Reader, upgrade parser and close flags are reset for each connection, since frames and close
// state never carry over.
void WebSocketSession::OpenTransport() {
  m_Reader.Reset();
  m_pUpgrade.reset();
  m_CloseFrameSent = false;
  m_CloseFrameReceived = false;
  m_Phase = PhaseConnecting;
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Initiate WS connection <%s> guid [%s] uri [%s]", Name(),
          m_Params.m_ConnectionId.c_str(), m_Address.c_str());
  m_Stats.m_ConnectStartTime = m_pClock->Now();
  // Set before Open, and the generation moved on, so callbacks for this transport pass the
  // m_TransportAttached checks even if they come during Open.
  m_TransportAttached = true;
  m_Generation++;
  if (!m_pTransport->Open(m_Target, this)) {
    m_TransportAttached = false;
    FailConnect(ConnectFailureTransport, 0);
  }
}

// Leaves m_Phase alone: every caller sets the phase it needs afterwards.
void WebSocketSession::AbandonConnect() {
  StopTimer(TimerConnect);
  if (m_WaitingToken) {
    m_WaitingToken = false;
    if (m_pCredentials) m_pCredentials->RemoveHandler(this);
  }
  ReleaseTransport(false);
  m_pUpgrade.reset();
}

// The order matters: the attempt is torn down and stats filled before the handler hears of the
// failure, and the turn is ended only after that report.
void WebSocketSession::FailConnect(ConnectFailure failure, int status) {
  apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "WS connect failed [%s] <%s>", GetConnectFailureText(failure), Name());
  AbandonConnect();
  m_Stats.m_Failure = failure;
  m_Stats.m_StatusCode = status;
  // Nothing queued for this connection may reach a later one: it belongs to a recognition that
  // failed.
  ClearAudio();
  // Fresh connects reset the turn, and turns start only on an open connection, so a turn in
  // progress here means a reconnect failed.
  const bool turnLost = m_TurnState == TurnInProgress;
  m_Phase = PhaseIdle;
  m_pHandler->OnConnect(false, m_Stats);
  // A reconnect that failed ends the turn it was to carry on.
  if (turnLost) Terminate();
}

// Ignores a late open from a released transport or one arriving after the phase moved on.
void WebSocketSession::OnTransportOpen() {
  if (!m_TransportAttached || m_Phase != PhaseConnecting) return;
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "WS connected <%s>", Name());
  UpgradeRequest request;
  request.m_Address = m_Address;
  request.m_Host = m_Target.m_Host;
  request.m_Port = m_Target.m_Port;
  request.m_Authorization = m_Authorization;
  // The subscription key is only a fallback when no bearer token was obtained.
  if (m_Authorization.empty() && m_pCredentials) request.m_SubscriptionKey = m_pCredentials->GetSubscriptionKey();
  request.m_ConnectionId = m_Params.m_ConnectionId;
  m_Out.clear();
  // A new key is made for every upgrade; the response parser checks the server's answer against
  // it.
  if (!GenerateWebSocketKey(request.m_Key) || !ComposeUpgradeRequest(request, m_Out)) {
    // The request is not logged: it carries the token or the key.
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to compose WS upgrade request <%s>", Name());
    FailConnect(ConnectFailureRequest, 0);
    return;
  }
  // The parser keeps the key to validate the answer and later holds any bytes received after the
  // response head.
  m_pUpgrade.reset(new UpgradeResponse(request.m_Key));
  m_Phase = PhaseUpgrading;
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "WS upgrade guid [%s] <%s>", m_Params.m_ConnectionId.c_str(), Name());
  if (!m_pTransport->Write(m_Out.data(), m_Out.size())) FailConnect(ConnectFailureTransport, 0);
}

// Bytes before the upgrade go to the upgrade parser and later ones to the frame reader; bytes in
// any other phase are dropped.
void WebSocketSession::OnTransportData(const char* data, size_t size) {
  if (!m_TransportAttached) return;
  if (m_Phase == PhaseOpen || m_Phase == PhaseClosing) {
    ReceiveFrames(data, size);
    return;
  }
  if (m_Phase != PhaseUpgrading) return;
  // The parser accumulates across calls, so a response head split over several reads yields
  // NeedMore until it is complete.
  switch (m_pUpgrade->Feed(data, size)) {
    case UpgradeResponse::ResultNeedMore:
      return;
    case UpgradeResponse::ResultUpgraded:
      CompleteUpgrade();
      return;
    case UpgradeResponse::ResultRefused: {
      // The upgrade time is recorded for a refusal too, so the stats show when the refusal came.
      m_Stats.m_UpgradeTime = m_pClock->Now();
      const int status = m_pUpgrade->GetStatusCode();
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "WS upgrade failed <%s>\n%s", Name(),
              m_pUpgrade->GetHead().GetText().c_str());
      FailConnect(ConnectFailureUpgradeRefused, status);
      return;
    }
    case UpgradeResponse::ResultInvalid:
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "WS upgrade invalid [%s] <%s>", m_pUpgrade->GetFailure(), Name());
      FailConnect(ConnectFailureUpgradeInvalid, m_pUpgrade->GetStatusCode());
      return;
    default:
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Malformed WS upgrade response <%s>", Name());
      FailConnect(ConnectFailureUpgradeInvalid, 0);
      return;
  }
}

void WebSocketSession::CompleteUpgrade() {
  m_Stats.m_UpgradeTime = m_pClock->Now();
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "WS upgraded <%s>\n%s", Name(), m_pUpgrade->GetHead().GetText().c_str());
  // Frames that came with the 101 answer are the service's first.
  std::string early;
  // Taken out before the parser is destroyed by the following reset.
  early.swap(m_pUpgrade->GetRemainder());
  m_pUpgrade.reset();
  StopTimer(TimerConnect);
  m_Phase = PhaseOpen;
  // The handler, the speech config write and ProcessPending can all release or replace the
  // transport; early frames are fed only if this same transport is still attached.
  const uint64_t generation = m_Generation;
  m_pHandler->OnConnect(true, m_Stats);

  // The speech config carries the current turn's id, which is empty after a fresh connect and the
  // interrupted turn's id after a reconnect.
  if (ComposeSpeechConfig(m_TurnRequestId, m_pClock->Now(), m_Out)) {
    apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Send WS msg [%d bytes] <%s>\n%s", static_cast<int>(m_Out.size()), Name(),
            m_Out.c_str());
    WriteFrame(WsOpcodeText, m_Out);
  }
  // On a reconnect the queue starts with the replayed chunks, so they reach the service before any
  // new audio.
  ProcessPending();
  if (!early.empty() && m_Generation == generation && m_TransportAttached) ReceiveFrames(early.data(), early.size());
}

// ---------------------------------------------------------------------------------------------
// Losing the connection and reconnecting

void WebSocketSession::OnTransportClosed(TransportError error, int status) {
  // A close reported after ReleaseTransport is stale and ignored.
  if (!m_TransportAttached) return;
  if (error == TransportErrorProxyRefused)
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Proxy refused tunnel [%d] <%s>", status, Name());
  apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "WS disconnected <%s>", Name());
  ReleaseTransport(false);
  // A close during the attempt is a connect failure; after the upgrade it is a lost connection.
  if (IsConnecting()) {
    FailConnect(GetTransportFailure(error), status);
    return;
  }
  ConnectionEnded();
}

// Decides what a lost or ended connection means for close, cancel and the turn in progress.
void WebSocketSession::ConnectionEnded() {
  ReleaseTransport(false);
  StopTimer(TimerWsClose);
  // Any close or cancel in progress completes now, since there is no connection left to wait on.
  if (m_Phase == PhaseClosing || m_ClosePending || m_CancelsPending) {
    FinishClosing();
    return;
  }
  StopTimer(TimerSpeechPhrase);
  // With no turn running, auto reconnect keeps queued audio for the next reconnect, and without it
  // the audio is discarded.
  if (m_TurnState != TurnInProgress) {
    m_Phase = m_Params.m_AutoReconnect ? PhaseLost : PhaseIdle;
    if (m_Phase == PhaseIdle) ClearAudio();
    return;
  }
  // Without auto reconnect the interrupted turn cannot continue and ends with an empty phrase.
  if (!m_Params.m_AutoReconnect) {
    m_Phase = PhaseIdle;
    ClearAudio();
    Terminate();
    return;
  }
  m_Phase = PhaseLost;
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "WS connection lost in turn [%s] <%s>", m_TurnRequestId.c_str(), Name());
  // With the end of stream sent no more audio comes to start the reconnect: start it now, or end
  // the turn when there is nothing to replay.
  if (m_TurnEosSent) {
    if (m_Ring.empty())
      EndLostTurn();
    else
      Reconnect(nullptr);
  }
}

void WebSocketSession::EndLostTurn() {
  // Ends the turn with an empty phrase unless a phrase came and the acknowledged bytes reach every
  // byte the turn sent.
  if (!m_PhraseReceived || m_TurnAcknowledged < m_TurnBytes) {
    Terminate();
    return;
  }
  // The phrases covered all of the turn's audio and the audio has ended: only the service's
  // closing status was lost with the connection. The turn ends as the service ends a
  // dictation, with the phrases that came.
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "WS connection lost after the turn's audio was recognized [%s] <%s>",
          m_TurnRequestId.c_str(), Name());
  StopTimer(TimerSpeechPhrase);
  m_TurnState = TurnComplete;
  WebSocketSrMessage phrase(WebSocketSrMessage::ServiceOriginated);
  phrase.m_Method = WebSocketSrMessage::ServiceMethodSpeechPhrase;
  phrase.m_RequestId = m_TurnRequestId;
  phrase.m_ContentType = "application/json; charset=utf-8";
  // Offset is the turn's total audio in ticks. Example: 64000 bytes at 16 kHz are 32000 samples, 2
  // s, so the offset is 20000000.
  phrase.m_Body = "{\"RecognitionStatus\":\"EndOfDictation\",\"Offset\":" + std::to_string(BytesToTicks(m_TurnBytes)) +
                  ",\"Duration\":0}";
  phrase.m_ReceiveTime = m_pClock->Now();
  m_pHandler->OnMessage(phrase);
}

// Requeues the unacknowledged audio of the turn and starts a connect that keeps the turn state,
// with an optional chunk that triggered it.
void WebSocketSession::Reconnect(AudioChunk* trigger) {
  uint64_t bytes = 0;
  for (const AudioChunk& chunk : m_Ring) bytes += chunk.m_Data.size();
  // Replay starts at the oldest kept chunk; with an empty ring nothing of the turn is resent.
  const uint64_t from = m_Ring.empty() ? m_TurnBytes : m_Ring.front().m_TurnOffset;
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Reconnect WS, replay [%d] audio chunks [%llu bytes] from [%llu] <%s>",
          static_cast<int>(m_Ring.size()), static_cast<unsigned long long>(bytes),
          static_cast<unsigned long long>(from), Name());
  // Example: 32000 bytes acknowledged but the oldest kept chunk starts at 48000, so 16000 bytes
  // the service never covered cannot be replayed.
  if (m_TurnState == TurnInProgress && from > m_TurnAcknowledged)
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING,
            "Replay lacks [%llu bytes] of audio not yet recognized: max-audio-data-chunks too small <%s>",
            static_cast<unsigned long long>(from - m_TurnAcknowledged), Name());
  // The ring's chunks go first, then the turn's end of stream if it had been sent, then whatever
  // was already waiting (the next request id's audio and end of stream), then the new entry.
  std::deque<AudioChunk> queue;
  for (AudioChunk& chunk : m_Ring) queue.push_back(std::move(chunk));
  m_Ring.clear();
  // The end of stream went out on the old connection only, so a synthetic one follows the replayed
  // audio.
  if (m_TurnState == TurnInProgress && m_TurnEosSent) {
    AudioChunk eos;
    eos.m_RequestId = m_TurnRequestId;
    queue.push_back(std::move(eos));
  }
  for (AudioChunk& chunk : m_Pending) queue.push_back(std::move(chunk));
  if (trigger) queue.push_back(std::move(*trigger));
  m_Pending.swap(queue);
  // Cleared because the requeued end of stream sets it again when it is sent on the new
  // connection.
  m_TurnEosSent = false;
  StopTimer(TimerSpeechPhrase);
  // Replayed chunks keep their turn offsets, so SendAudio does not count their bytes again.
  StartConnect(true);
}

void WebSocketSession::ReleaseTransport(bool flush) {
  // Cleared even with no transport attached: a new connection never has a service turn open.
  m_ServiceTurnOpen = false;
  if (!m_TransportAttached) return;
  m_TransportAttached = false;
  // Moving the generation makes ReceiveFrames and CompleteUpgrade stop using bytes of the
  // transport just released.
  m_Generation++;
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Close HTTP connection <%s>", Name());
  m_pTransport->Release(flush);
}

void WebSocketSession::StopTimer(SessionTimer timer) { m_pClock->StopTimer(timer); }

// ---------------------------------------------------------------------------------------------
// Receiving

void WebSocketSession::ReceiveFrames(const char* data, size_t size) {
  // Whatever a frame leads to may release this transport (and even open the next one): nothing
  // more is read from these bytes then.
  const uint64_t generation = m_Generation;
  size_t offset = 0;
  // Stops as soon as a handled frame releases or replaces the transport, leaving the rest of the
  // bytes unread.
  while (offset < size && m_TransportAttached && m_Generation == generation) {
    const size_t used = m_Reader.Feed(data + offset, size - offset, m_Event);
    offset += used;
    // A call that consumed nothing and produced no event needs more bytes, so the loop ends
    // instead of spinning.
    if (m_Event.m_Type != WebSocketEvent::TypeNone)
      HandleFrameEvent();
    else if (used == 0)
      break;
  }
}

void WebSocketSession::HandleFrameEvent() {
  const std::string& payload = m_Event.m_Payload;
  switch (m_Event.m_Type) {
    case WebSocketEvent::TypeText:
      apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Received WS msg [%d bytes] <%s>\n%s", static_cast<int>(payload.size()),
              Name(), payload.c_str());
      // During closing, text frames are logged but not dispatched.
      if (m_Phase != PhaseOpen) return;
      if (!m_Message.Parse(payload.data(), payload.size())) {
        apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to parse WS msg <%s>", Name());
        return;
      }
      m_Message.m_ReceiveTime = m_pClock->Now();
      DispatchMessage();
      return;
    case WebSocketEvent::TypeBinary:
      if (!payload.empty())
        apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Received WS bin msg [%d bytes] <%s>", static_cast<int>(payload.size()),
                Name());
      return;
    case WebSocketEvent::TypePing:
      apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Received WS ping [%d bytes] <%s>", static_cast<int>(payload.size()),
              Name());
      // Pings are answered with the same payload, but never after our close frame.
      if (!m_CloseFrameSent) WriteFrame(WsOpcodePong, payload);
      return;
    case WebSocketEvent::TypePong:
      return;
    case WebSocketEvent::TypeClose: {
      m_CloseFrameReceived = true;
      // Without a status code, 0 is logged and echoed; the byte count adds the two code bytes that
      // the payload excludes.
      const uint16_t code = m_Event.m_HasCloseCode ? m_Event.m_CloseCode : 0;
      const int bytes = static_cast<int>(payload.size()) + (m_Event.m_HasCloseCode ? 2 : 0);
      apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Received WS close [%d bytes] status code [%d] reason [%s] <%s>", bytes,
              static_cast<int>(code), payload.c_str(), Name());
      // The close is echoed if we had not sent one; the flag is set even if the write failed, so
      // no second close is attempted.
      if (!m_CloseFrameSent) {
        m_Frame.clear();
        if (m_Writer.AppendClose(code, payload, m_Frame) && m_pTransport->Write(m_Frame.data(), m_Frame.size())) {
          apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Respond to WS close [%d bytes] status code [%d] reason [%s] <%s>",
                  bytes, static_cast<int>(code), payload.c_str(), Name());
        }
        m_CloseFrameSent = true;
      }
      // Flushed so the echoed close still goes out before the connection ends.
      ReleaseTransport(true);
      ConnectionEnded();
      return;
    }
    case WebSocketEvent::TypeError: {
      const WebSocketError error = m_Event.m_Error;
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "WS protocol error [%s] <%s>", GetWebSocketErrorText(error), Name());
      if (!m_CloseFrameSent) {
        m_Frame.clear();
        // The close code and reason come from the protocol error that the reader reported.
        if (m_Writer.AppendClose(GetWebSocketErrorCloseCode(error), GetWebSocketErrorText(error), m_Frame))
          m_pTransport->Write(m_Frame.data(), m_Frame.size());
        m_CloseFrameSent = true;
      }
      ReleaseTransport(true);
      ConnectionEnded();
      return;
    }
    default:
      return;
  }
}

void WebSocketSession::DispatchMessage() {
  const int method = m_Message.m_Method;
  // Receive times are recorded per method for the turn's telemetry, including those of messages
  // for other request ids.
  if (method != WebSocketSrMessage::ServiceMethodUnknown) m_Received[method].push_back(m_Message.m_ReceiveTime);
  // Messages are only acted on for the current turn's request id; with no turn yet, all of them
  // are dropped.
  if (m_TurnRequestId.empty() || m_Message.m_RequestId != m_TurnRequestId) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Unexpected request id [%s], waiting for [%s] <%s>",
            m_Message.m_RequestId.c_str(), m_TurnRequestId.c_str(), Name());
    return;
  }
  switch (method) {
    case WebSocketSrMessage::ServiceMethodTurnEnd:
      ProcessTurnEnd();
      return;
    case WebSocketSrMessage::ServiceMethodTurnStart:
      return;
    case WebSocketSrMessage::ServiceMethodSpeechStartDetected:
    case WebSocketSrMessage::ServiceMethodSpeechHypothesis:
    case WebSocketSrMessage::ServiceMethodSpeechFragment:
    case WebSocketSrMessage::ServiceMethodSpeechEndDetected:
    case WebSocketSrMessage::ServiceMethodSpeechPhrase:
      if (m_TurnState != TurnInProgress) {
        apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Drop WS msg of ended turn [%s] <%s>", m_TurnRequestId.c_str(), Name());
        return;
      }
      // Acknowledge reads the offsets as the service sent them, relative to this connection, so it
      // must run before they are shifted.
      if (method == WebSocketSrMessage::ServiceMethodSpeechPhrase) Acknowledge();
      // After a reconnect the service counts from the first byte of the replay: the owner gets
      // times from the start of the turn's audio, whatever the connection.
      if (m_ConnectionBase && !ShiftServiceOffsets(m_Message.m_Body, BytesToTicks(m_ConnectionBase)))
        apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "No offset to move in %s <%s>",
                GetMethodTypeStr(WebSocketSrMessage::ServiceOriginated, method), Name());
      m_pHandler->OnMessage(m_Message);
      // Set after the handler has the phrase, so a turn end arriving later knows a phrase was
      // delivered.
      if (method == WebSocketSrMessage::ServiceMethodSpeechPhrase) {
        m_PhraseReceived = true;
        StopTimer(TimerSpeechPhrase);
      }
      return;
    default:
      apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Drop WS msg of unknown path <%s>", Name());
      return;
  }
}

void WebSocketSession::ProcessTurnEnd() {
  StopTimer(TimerSpeechPhrase);
  // Kept so the close code below reflects whether a phrase came, not the empty one just reported.
  const bool phraseReceived = m_PhraseReceived;
  if (m_TurnState == TurnInProgress && !phraseReceived) {
    // The owner waits for a phrase of every turn.
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Missing speech phrase <%s>", Name());
    ReportEmptyPhrase(m_TurnRequestId);
  }
  m_TurnState = TurnComplete;
  m_ServiceTurnOpen = false;
  // Telemetry lists the receive times gathered for the turn, stamped with the turn end's receive
  // time.
  if (ComposeTelemetry(m_TurnRequestId, m_Message.m_ReceiveTime, m_Received, m_Out)) {
    apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Send WS msg [%d bytes] <%s>\n%s", static_cast<int>(m_Out.size()), Name(),
            m_Out.c_str());
    WriteFrame(WsOpcodeText, m_Out);
  }
  // A close that waited for the turn end proceeds now; a missing phrase closes with a
  // protocol-error code.
  if (m_ClosePending) {
    StopTimer(TimerTurnEnd);
    if (phraseReceived)
      CloseOpenConnection(WsCloseNormal, kNormalClearing);
    else
      CloseOpenConnection(WsCloseProtocolError, "missing speech phrase");
    return;
  }
  // Otherwise the next queued turn starts on the same connection.
  ProcessPending();
}

// The phrase has no body or content type; it only tells the handler the request id is done.
void WebSocketSession::ReportEmptyPhrase(const std::string& requestId) {
  WebSocketSrMessage phrase(WebSocketSrMessage::ServiceOriginated);
  phrase.m_Method = WebSocketSrMessage::ServiceMethodSpeechPhrase;
  phrase.m_RequestId = requestId;
  phrase.m_ReceiveTime = m_pClock->Now();
  m_pHandler->OnMessage(phrase);
}

// Converts byte counts of 16-bit audio into 100 ns ticks; a sampling rate of 0 means 16000.
uint64_t WebSocketSession::BytesToTicks(uint64_t bytes) const {
  const uint64_t samples = bytes / 2;
  const uint64_t rate = m_Params.m_SamplingRate ? m_Params.m_SamplingRate : 16000;
  // Split into whole seconds and remainder so samples times 10^7 cannot overflow. Example: 48000
  // bytes at 16000 give 24000 samples, 10000000 + 8000 * 10000000 / 16000 = 15000000 ticks.
  return samples / rate * kTicksPerSecond + samples % rate * kTicksPerSecond / rate;
}

uint64_t WebSocketSession::TicksToBytes(uint64_t ticks) const {
  const uint64_t rate = m_Params.m_SamplingRate ? m_Params.m_SamplingRate : 16000;
  // Inverse of BytesToTicks, always an even byte count. Example: 15000000 ticks at 16000 give
  // 16000 + 8000 = 24000 samples, 48000 bytes.
  return 2 * (ticks / kTicksPerSecond * rate + ticks % kTicksPerSecond * rate / kTicksPerSecond);
}

void WebSocketSession::Acknowledge() {
  // The phrase covers this connection's audio up to its end: the service will not need it again.
  SpeechServiceEvent event;
  if (!ParseSpeechServiceEvent(m_Message, event) || !event.m_HasOffset) return;
  // The phrase ends at offset plus duration; a missing duration counts as zero.
  const uint64_t ticks = event.m_Offset + (event.m_HasDuration ? event.m_Duration : 0);
  // A sum that wrapped around is ignored.
  if (ticks < event.m_Offset) return;
  // Never beyond what this connection was sent.
  const uint64_t end = m_ConnectionBase + std::min(TicksToBytes(ticks), m_TurnBytes - m_ConnectionBase);
  // Acknowledgement only grows; an earlier phrase end never moves it back.
  if (end > m_TurnAcknowledged) m_TurnAcknowledged = end;
  TrimRing();
}

// The ring is in turn-offset order, so trimming stops at the first chunk not wholly covered.
void WebSocketSession::TrimRing() {
  while (!m_Ring.empty()) {
    AudioChunk& chunk = m_Ring.front();
    if (chunk.m_TurnOffset + chunk.m_Data.size() <= m_TurnAcknowledged) {
      m_Ring.pop_front();
      continue;
    }
    // Example: a chunk at 3200 of 3200 bytes with 4800 acknowledged loses its first 1600 bytes and
    // then starts at 4800.
    if (chunk.m_TurnOffset < m_TurnAcknowledged) {
      const size_t covered = static_cast<size_t>(m_TurnAcknowledged - chunk.m_TurnOffset);
      chunk.m_Data.erase(chunk.m_Data.begin(), chunk.m_Data.begin() + covered);
      chunk.m_TurnOffset = m_TurnAcknowledged;
    }
    return;
  }
}

// Ends the turn locally and reports an empty phrase; the service may still hold the turn, which
// m_ServiceTurnOpen records.
void WebSocketSession::Terminate() {
  apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Terminate recognition <%s>", Name());
  StopTimer(TimerSpeechPhrase);
  m_TurnState = TurnComplete;
  ReportEmptyPhrase(m_TurnRequestId);
}

// ---------------------------------------------------------------------------------------------
// Sending audio

void WebSocketSession::ProcessAudioChunk(AudioChunk& chunk) {
  // An empty chunk is the end of stream of its request id.
  const bool eos = chunk.m_Data.empty();
  const std::string& requestId = chunk.m_RequestId;
  if (m_Phase == PhaseClosed || m_ClosePending) {
    apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Drop audio [%s] while closing <%s>", requestId.c_str(), Name());
    return;
  }
  // Late data of the finished turn is dropped unless entries of that id are still queued, as after
  // a replay.
  if (m_TurnState == TurnComplete && requestId == m_TurnRequestId && !HasQueued(requestId)) {
    if (eos)
      apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "No in-progress request found <%s>", Name());
    else
      apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Drop audio of completed turn [%s] <%s>", requestId.c_str(), Name());
    return;
  }
  // Queued entries go first whenever the connection is open with no turn running, so arrival order
  // is kept.
  if (m_Phase == PhaseOpen && m_TurnState != TurnInProgress) ProcessPending();
  // An end of stream goes behind its request id's audio: queued, or sent in the turn.
  const bool ownTurn = m_TurnState == TurnInProgress && requestId == m_TurnRequestId;
  // An end of stream counts as having audio only if its turn is running or audio of its id is
  // queued.
  const bool hasAudio = !eos || ownTurn || HasQueued(requestId);
  switch (m_Phase) {
    case PhaseOpen:
      Route(chunk);
      return;
    case PhaseClosing:
      // With no deferred connect, everything arriving during the handshake is dropped silently.
      if (!m_ConnectDeferred) return;
      // It belongs to the connect that waits.
      [[fallthrough]];
    case PhaseWaitingToken:
    case PhaseConnecting:
    case PhaseUpgrading:
      if (!hasAudio) break;
      apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Wait for WS upgrade to complete [%s] <%s>",
              eos ? "ws final bin msg" : "ws bin msg", Name());
      m_Pending.push_back(std::move(chunk));
      return;
    case PhaseLost:
      if (!hasAudio) break;
      // Only the end of stream of the lost turn, with nothing kept or queued, ends the turn
      // without reconnecting.
      if (eos && ownTurn && m_Ring.empty() && !HasQueued(requestId)) {
        // Nothing of the turn is left to send to a new connection.
        EndLostTurn();
        return;
      }
      // Any other entry with audio starts the reconnect and is queued after the replay.
      Reconnect(&chunk);
      return;
    default:
      // Audio is dropped when idle; an end of stream falls through to report an empty phrase.
      if (eos) break;
      apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "No WS connection for audio [%s] <%s>", requestId.c_str(), Name());
      return;
  }
  // Reached only through the breaks above, for an end of stream whose request id sent no audio.
  EndWithoutAudio(requestId);
}

void WebSocketSession::EndWithoutAudio(const std::string& requestId) {
  // No audio of this request id went anywhere: its phrase will never come.
  apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "End of stream without audio [%s] <%s>", requestId.c_str(), Name());
  ReportEmptyPhrase(requestId);
}

void WebSocketSession::Route(AudioChunk& chunk) {
  if (chunk.m_Data.empty())
    RouteEos(chunk.m_RequestId);
  else
    RouteAudio(chunk);
}

// Lets an owner end a request id's stream with an empty chunk, through the same rules as audio.
void WebSocketSession::ProcessEos(const std::string& requestId) {
  AudioChunk eos;
  eos.m_RequestId = requestId;
  ProcessAudioChunk(eos);
}

// Audio of another id waits behind a running turn; the first audio of a new id starts its turn.
void WebSocketSession::RouteAudio(AudioChunk& chunk) {
  if (m_TurnState == TurnInProgress) {
    if (chunk.m_RequestId == m_TurnRequestId) {
      SendAudio(chunk);
      return;
    }
    apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Wait for prev turn [%s] to complete, new turn [%s] <%s>",
            m_TurnRequestId.c_str(), chunk.m_RequestId.c_str(), Name());
    m_Pending.push_back(std::move(chunk));
    return;
  }
  // Data of a finished turn is dropped here too, since queued entries may arrive through
  // ProcessPending.
  if (m_TurnState == TurnComplete && chunk.m_RequestId == m_TurnRequestId) {
    apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Drop audio of completed turn [%s] <%s>", chunk.m_RequestId.c_str(), Name());
    return;
  }
  // Taken before StartTurn; the flag says the service still holds the previous turn.
  const bool serviceBusy = m_ServiceTurnOpen;
  StartTurn(chunk.m_RequestId);
  if (serviceBusy) {
    // The service still runs a turn that ended here without its turn.end; it would ignore this
    // one's audio. The turn goes to a fresh connection.
    apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Previous turn not ended by the service, reconnect for [%s] <%s>",
            m_TurnRequestId.c_str(), Name());
    // The chunk becomes the trigger of the reconnect, which keeps the new turn just started.
    ReleaseTransport(false);
    Reconnect(&chunk);
    return;
  }
  SendAudio(chunk);
}

void WebSocketSession::RouteEos(const std::string& requestId) {
  AudioChunk eos;
  eos.m_RequestId = requestId;
  // An end of stream goes behind its id's queued audio, never ahead of it.
  if (HasQueued(requestId)) {
    m_Pending.push_back(std::move(eos));
    return;
  }
  if (m_TurnState == TurnInProgress && requestId == m_TurnRequestId) {
    // The service only gets an end of stream for a turn whose audio reached it on this connection.
    if (m_ServiceTurnOpen) {
      SendEos();
    } else {
      // Nothing of the turn reached this connection.
      Terminate();
    }
    return;
  }
  if (m_TurnState == TurnComplete && requestId == m_TurnRequestId) {
    apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "No in-progress request found <%s>", Name());
    return;
  }
  EndWithoutAudio(requestId);
}

// Resets all per-turn accounting: offsets, acknowledgements, ring and telemetry times start at
// zero.
void WebSocketSession::StartTurn(const std::string& requestId) {
  StopTimer(TimerSpeechPhrase);
  m_TurnState = TurnInProgress;
  m_TurnRequestId = requestId;
  m_TurnEosSent = false;
  m_PhraseReceived = false;
  m_Received.clear();
  m_Ring.clear();
  m_TurnBytes = 0;
  m_TurnAcknowledged = 0;
  m_ConnectionBase = 0;
  apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Initiate new turn [%s] <%s>", requestId.c_str(), Name());
}

void WebSocketSession::SendAudio(AudioChunk& chunk) {
  // The first audio message of a turn on a connection carries the WAV header, a replayed one too.
  const bool first = !m_ServiceTurnOpen;
  // New chunks get the turn offset of their first byte; replayed chunks keep theirs and are not
  // counted twice.
  if (chunk.m_TurnOffset == AudioChunk::kNotSent) {
    chunk.m_TurnOffset = m_TurnBytes;
    m_TurnBytes += chunk.m_Data.size();
  }
  // The service counts its offsets from the first audio it got on this connection.
  if (first) m_ConnectionBase = chunk.m_TurnOffset;
  // The sampling rate is passed only for the first message; 0 means no header.
  if (!ComposeAudioMessage(m_TurnRequestId, m_pClock->Now(), first ? m_Params.m_SamplingRate : 0, chunk.m_Data.data(),
                           chunk.m_Data.size(), m_Out)) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to compose WS bin msg [%s] <%s>", m_TurnRequestId.c_str(), Name());
    return;
  }
  // The message starts with a two-byte big-endian header length, and only that text header is
  // logged. Example: bytes 0x00 0x7A give 122.
  const size_t headerSize = (static_cast<uint8_t>(m_Out[0]) << 8) | static_cast<uint8_t>(m_Out[1]);
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Send WS bin msg [%d bytes] <%s>\n%.*s", static_cast<int>(m_Out.size()), Name(),
          static_cast<int>(headerSize), m_Out.data() + 2);
  WriteFrame(WsOpcodeBinary, m_Out);
  m_ServiceTurnOpen = true;
  // Only chunks not wholly acknowledged are kept; a full ring drops its oldest chunk first.
  if (m_RingCapacity && chunk.m_TurnOffset + chunk.m_Data.size() > m_TurnAcknowledged) {
    if (m_Ring.size() >= m_RingCapacity) m_Ring.pop_front();
    m_Ring.push_back(std::move(chunk));
  }
}

void WebSocketSession::SendEos() {
  if (!ComposeEndOfStream(m_TurnRequestId, m_pClock->Now(), m_Out)) return;
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Send WS final bin msg [%d bytes] <%s>\n%.*s", static_cast<int>(m_Out.size()),
          Name(), static_cast<int>(m_Out.size() - 2), m_Out.data() + 2);
  WriteFrame(WsOpcodeBinary, m_Out);
  m_TurnEosSent = true;
  // The timeout is in milliseconds; the log shows whole seconds.
  if (m_Params.m_SpeechPhraseTimeout) {
    apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Set speech phrase timer [%d sec] <%s>",
            static_cast<int>(m_Params.m_SpeechPhraseTimeout / 1000), Name());
    m_pClock->StartTimer(TimerSpeechPhrase, m_Params.m_SpeechPhraseTimeout);
  }
}

// Sends queued entries through the same routing as live audio.
void WebSocketSession::ProcessPending() {
  if (m_Pending.empty()) return;
  apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Process pending audio chunks [%d] <%s>", static_cast<int>(m_Pending.size()),
          Name());
  // Entries that must wait again (a later request id behind the turn that starts now) go back to
  // the queue in their order; the pass ends with the entries it started with.
  std::deque<AudioChunk> queue;
  queue.swap(m_Pending);
  while (!queue.empty()) {
    // Routing can release the connection through a reconnect, so the phase is checked before each
    // entry; the remainder stays queued in order.
    if (m_Phase != PhaseOpen) {
      // The connection went away under the pass: the rest waits, in order.
      for (AudioChunk& chunk : queue) m_Pending.push_back(std::move(chunk));
      return;
    }
    AudioChunk chunk = std::move(queue.front());
    queue.pop_front();
    Route(chunk);
  }
}

// A linear scan; the queue holds one session's waiting chunks.
bool WebSocketSession::HasQueued(const std::string& requestId) const {
  for (const AudioChunk& chunk : m_Pending) {
    if (chunk.m_RequestId == requestId) return true;
  }
  return false;
}

void WebSocketSession::ClearAudio() {
  m_Pending.clear();
  m_Ring.clear();
}

// Returns false without a transport; a failed write is logged but does not end the connection.
bool WebSocketSession::WriteFrame(WebSocketOpcode opcode, const std::string& payload) {
  if (!m_TransportAttached) return false;
  m_Frame.clear();
  if (!m_Writer.AppendFrame(opcode, payload.data(), payload.size(), m_Frame) ||
      !m_pTransport->Write(m_Frame.data(), m_Frame.size())) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to write WS frame <%s>", Name());
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Cancel and close

void WebSocketSession::ProcessCancel(const std::string& requestId) {
  if (m_Phase == PhaseClosed) return;
  apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Cancel [%s] <%s>", requestId.c_str(), Name());
  ClearAudio();
  StopTimer(TimerSpeechPhrase);
  if (m_TurnState == TurnInProgress) m_TurnState = TurnComplete;
  // A connect waiting for a close handshake was for what is cancelled now.
  m_ConnectDeferred = false;
  // Each cancel is counted so FinishClosing reports one OnCancel per request.
  m_CancelsPending++;
  // True when nothing more needs doing here: either the close already finished or a handshake in
  // progress will finish it.
  if (FinishUnlessOpen()) return;
  // The protocol cannot cancel a turn: the connection ends with it.
  StopTimer(TimerTurnEnd);
  CloseOpenConnection(WsCloseNormal, "cancel request");
}

// Returns false only for an open connection, which the caller must close itself; connect attempts
// are abandoned and finished at once.
bool WebSocketSession::FinishUnlessOpen() {
  switch (m_Phase) {
    case PhaseOpen:
      return false;
    case PhaseClosing:
      return true;
    case PhaseWaitingToken:
    case PhaseConnecting:
    case PhaseUpgrading:
      AbandonConnect();
      break;
    default:
      break;
  }
  FinishClosing();
  return true;
}

// Queued audio is discarded, and an open connection waits for the turn end when a turn end timeout
// is set.
void WebSocketSession::ProcessClose() {
  if (m_Phase == PhaseClosed || m_ClosePending) return;
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Close WS connection [%s] <%s>", GetPhaseAsString(m_Phase), Name());
  m_ClosePending = true;
  m_ConnectDeferred = false;
  // Audio waiting for a later turn or for the connection is not sent any more.
  ClearAudio();
  if (FinishUnlessOpen()) return;
  if (m_TurnState == TurnInProgress) {
    // ProcessTurnEnd closes the connection when the turn ends; the timer closes it if the turn end
    // does not come.
    if (m_Params.m_TurnEndTimeout) {
      // Let the turn end; the end of stream makes the service end it soon.
      if (!m_TurnEosSent && m_ServiceTurnOpen) SendEos();
      StopTimer(TimerSpeechPhrase);
      apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Set end-of-turn timer [%d sec] [%s] <%s>",
              static_cast<int>(m_Params.m_TurnEndTimeout / 1000), m_TurnRequestId.c_str(), Name());
      m_pClock->StartTimer(TimerTurnEnd, m_Params.m_TurnEndTimeout);
      return;
    }
    apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Close without waiting for turn [%s] <%s>", m_TurnRequestId.c_str(), Name());
    m_TurnState = TurnComplete;
    StopTimer(TimerSpeechPhrase);
  }
  CloseOpenConnection(WsCloseNormal, kNormalClearing);
}

// Returns true only when the session waits in Closing for the peer's close; on false, callers drop
// the connection themselves.
bool WebSocketSession::StartCloseHandshake(uint16_t code, const char* reason) {
  if (!m_TransportAttached) return false;
  // With our close already sent, it waits only if the peer's close has not arrived, and starts no
  // new timer.
  if (m_CloseFrameSent) {
    if (m_CloseFrameReceived) return false;
    m_Phase = PhaseClosing;
    return true;
  }
  m_Frame.clear();
  if (!m_Writer.AppendClose(code, reason, m_Frame) || !m_pTransport->Write(m_Frame.data(), m_Frame.size()))
    return false;
  m_CloseFrameSent = true;
  // The logged size is the two-byte code plus the reason text.
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Send WS close [%d bytes] status code [%d] reason [%s] <%s>",
          static_cast<int>(2 + strlen(reason)), static_cast<int>(code), reason, Name());
  // A zero close timeout releases with a flush and reports no handshake.
  if (!m_Params.m_WsCloseTimeout) {
    // No time for an answer: the close frame still goes out before the connection ends.
    ReleaseTransport(true);
    return false;
  }
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Set WS close timer [%d sec] <%s>",
          static_cast<int>(m_Params.m_WsCloseTimeout / 1000), Name());
  m_pClock->StartTimer(TimerWsClose, m_Params.m_WsCloseTimeout);
  m_Phase = PhaseClosing;
  return true;
}

// Falls back to an immediate release whenever graceful close is off or the handshake could not
// start.
void WebSocketSession::CloseOpenConnection(uint16_t code, const char* reason) {
  if (m_Params.m_GracefulWsClose && StartCloseHandshake(code, reason)) return;
  ReleaseTransport(false);
  FinishClosing();
}

// Stops every timer, then reports cancels, then the close, then starts a deferred connect; a close
// pending suppresses the deferred connect.
void WebSocketSession::FinishClosing() {
  for (int timer = 0; timer < TimerCount; timer++) StopTimer(static_cast<SessionTimer>(timer));
  ReleaseTransport(false);
  if (m_TurnState == TurnInProgress) m_TurnState = TurnComplete;
  m_Phase = PhaseIdle;
  // One OnCancel for each cancel received, even several.
  while (m_CancelsPending) {
    m_CancelsPending--;
    m_pHandler->OnCancel();
  }
  if (m_ClosePending) {
    m_ClosePending = false;
    // Closed is final: later connects, audio, cancels and closes are ignored.
    m_Phase = PhaseClosed;
    ClearAudio();
    m_pHandler->OnClose();
    return;
  }
  if (m_ConnectDeferred) {
    m_ConnectDeferred = false;
    // What was queued since that Connect is its recognition's audio.
    m_Ring.clear();
    BeginConnect(m_DeferredParams);
  }
}

// Each case checks the state first, since a timer may fire after the state it guarded has changed.
void WebSocketSession::OnTimer(SessionTimer timer) {
  switch (timer) {
    case TimerConnect:
      if (!IsConnecting()) return;
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Connect timed out <%s>", Name());
      FailConnect(ConnectFailureTimeout, 0);
      return;
    case TimerSpeechPhrase:
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Speech phrase timed out [%s] <%s>", m_TurnRequestId.c_str(), Name());
      // Queued turns can start once the timed-out turn is ended.
      if (m_TurnState == TurnInProgress) Terminate();
      if (m_Phase == PhaseOpen && !m_ClosePending) ProcessPending();
      return;
    case TimerTurnEnd:
      // Acts only while an open connection waits for its turn end after ProcessClose.
      if (m_Phase != PhaseOpen || !m_ClosePending) return;
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Turn timed out [%s] <%s>", m_TurnRequestId.c_str(), Name());
      if (m_TurnState == TurnInProgress) m_TurnState = TurnComplete;
      StopTimer(TimerSpeechPhrase);
      CloseOpenConnection(WsCloseProtocolError, "turn timed out");
      return;
    case TimerWsClose:
      // A close timer firing outside the handshake is ignored.
      if (m_Phase != PhaseClosing) return;
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "WS close timed out <%s>", Name());
      FinishClosing();
      return;
    default:
      return;
  }
}

// Tears everything down at once, with no handshake and no wait for a turn end.
void WebSocketSession::ProcessShutdown() {
  if (m_Phase == PhaseClosed) return;
  const bool connecting = IsConnecting();
  AbandonConnect();
  ClearAudio();
  if (connecting) {
    m_Phase = PhaseIdle;
    m_Stats.m_Failure = ConnectFailureTransport;
    // A failed connect is reported only when no close or cancel will report instead; FinishClosing
    // then sends those reports.
    if (!m_ClosePending && !m_CancelsPending) m_pHandler->OnConnect(false, m_Stats);
  }
  if (m_TurnState == TurnInProgress) Terminate();
  m_ConnectDeferred = false;
  FinishClosing();
}

}  // namespace VESK
