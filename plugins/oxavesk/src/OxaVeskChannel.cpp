#include "OxaVeskChannel.h"

#include "OxaConfigUtils.h"
#include "OxaLog.h"
#include "OxaVeskEngine.h"

#include <strings.h>

#include <algorithm>
#include <cctype>

namespace VESK {

namespace {

const uint32_t kServiceRate = 16000;
// ms the channel waits for the service's last phrase beyond the connection's own wait for it.
const int64_t kFinalResultMargin = 1000;
const int64_t kDefaultPhraseTimeout = 5000;

// A mode goes into the address's path: letters, digits, '-' and '_' only.
bool IsModeText(const std::string& mode) {
  if (mode.empty() || mode.size() > 64) return false;
  for (char c : mode) {
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

}  // namespace

// The connection's handler: carries its calls from the client loop to the event thread, and owns
// the connection, which it frees on the loop once the close is answered. It keeps itself until
// then, so the channel may go first.
class ConnectionRelay : public ConnectionHandler, public std::enable_shared_from_this<ConnectionRelay> {
 public:
  static std::shared_ptr<ConnectionRelay> Create(const std::shared_ptr<Channel::Link>& link, Engine* engine,
                                                 AuthProfile* acquired) {
    return std::shared_ptr<ConnectionRelay>(new ConnectionRelay(link, engine, acquired));
  }

  // Event thread, before the first post: the relay keeps itself from here until the close is
  // answered (a relay whose connection could not be made just goes).
  void Adopt(SpeechConnection* connection) {
    m_pConnection.reset(connection);
    m_pSelf = shared_from_this();
  }
  SpeechConnection* GetConnection() const { return m_pConnection.get(); }
  AuthProfile* GetAcquiredProfile() const { return m_pAcquired; }

  // Event thread. False when the loop has ended: the connection is freed here then, and no
  // close answer follows.
  bool Close() {
    if (m_pConnection->Close()) return true;
    m_pConnection.reset();
    m_pSelf.reset();
    return false;
  }

  // Loop thread.
  void OnConnect(bool success, const ConnectionStats& stats) override;
  void OnMessage(const WebSocketSrMessage& message) override;
  void OnCancel() override;
  void OnClose() override;

  // Event thread: the profile this connection acquired is free again.
  void ReleaseProfile() {
    if (m_pAcquired) m_pEngine->ReleaseAuthProfile(m_pAcquired);
    m_pAcquired = nullptr;
  }
  Channel* GetChannel() const { return m_pLink->Get(); }

 private:
  ConnectionRelay(const std::shared_ptr<Channel::Link>& link, Engine* engine, AuthProfile* acquired)
      : m_pLink(link), m_pEngine(engine), m_pAcquired(acquired) {}

  std::shared_ptr<Channel::Link> m_pLink;
  Engine* m_pEngine;
  AuthProfile* m_pAcquired;  // released once the connection is gone
  std::unique_ptr<SpeechConnection> m_pConnection;
  std::shared_ptr<ConnectionRelay> m_pSelf;  // until the close is answered
};

namespace {

class RelayEvent : public Trelka::AsyncEvent {
 public:
  explicit RelayEvent(const std::shared_ptr<ConnectionRelay>& relay) : m_pRelay(relay) {}

 protected:
  std::shared_ptr<ConnectionRelay> m_pRelay;
};

class ConnectEvent : public RelayEvent {
 public:
  ConnectEvent(const std::shared_ptr<ConnectionRelay>& relay, bool success, const ConnectionStats& stats)
      : RelayEvent(relay), m_Success(success), m_Stats(stats) {}
  void Process() override {
    if (Channel* channel = m_pRelay->GetChannel()) channel->ProcessConnect(m_pRelay.get(), m_Success, m_Stats);
  }

 private:
  bool m_Success;
  ConnectionStats m_Stats;
};

class MessageEvent : public RelayEvent {
 public:
  MessageEvent(const std::shared_ptr<ConnectionRelay>& relay, const WebSocketSrMessage& message)
      : RelayEvent(relay), m_Message(message) {}
  void Process() override {
    if (Channel* channel = m_pRelay->GetChannel()) channel->ProcessMessage(m_pRelay.get(), m_Message);
  }

 private:
  WebSocketSrMessage m_Message;
};

class CancelEvent : public RelayEvent {
 public:
  explicit CancelEvent(const std::shared_ptr<ConnectionRelay>& relay) : RelayEvent(relay) {}
  void Process() override {
    if (Channel* channel = m_pRelay->GetChannel()) channel->ProcessCancel(m_pRelay.get());
  }
};

class ClosedEvent : public RelayEvent {
 public:
  explicit ClosedEvent(const std::shared_ptr<ConnectionRelay>& relay) : RelayEvent(relay) {}
  void Process() override {
    m_pRelay->ReleaseProfile();
    if (Channel* channel = m_pRelay->GetChannel()) channel->ProcessConnectionClosed(m_pRelay.get());
  }
};

}  // namespace

void ConnectionRelay::OnConnect(bool success, const ConnectionStats& stats) {
  Trelka::Post<ConnectEvent>(m_pLink->GetProcessor(), m_pSelf, success, stats);
}

void ConnectionRelay::OnMessage(const WebSocketSrMessage& message) {
  Trelka::Post<MessageEvent>(m_pLink->GetProcessor(), m_pSelf, message);
}

void ConnectionRelay::OnCancel() { Trelka::Post<CancelEvent>(m_pLink->GetProcessor(), m_pSelf); }

void ConnectionRelay::OnClose() {
  // The last call of the connection, from a loop turn of its own: it may go now.
  m_pConnection.reset();
  std::shared_ptr<ConnectionRelay> self = std::move(m_pSelf);
  Trelka::Post<ClosedEvent>(m_pLink->GetProcessor(), self);
}

// The webhook connection's observer: owns the connection, frees it on the loop once its close is
// answered and tells the channel then. It keeps itself until then, so the channel may go first.
class WebhookRelay : public WebhookSender::Observer, public std::enable_shared_from_this<WebhookRelay> {
 public:
  static std::shared_ptr<WebhookRelay> Create(const std::shared_ptr<Channel::Link>& link) {
    return std::shared_ptr<WebhookRelay>(new WebhookRelay(link));
  }

  // Event thread, before the first post: as ConnectionRelay::Adopt.
  void Adopt(WebhookSender* sender) {
    m_pSender.reset(sender);
    m_pSelf = shared_from_this();
  }

  // Event thread. False when the loop has ended: the connection is freed here then, and no close
  // answer follows.
  bool Close() {
    if (m_pSender->Close()) return true;
    m_pSender.reset();
    m_pSelf.reset();
    return false;
  }

  // Loop thread: the last call of the connection, from a loop turn of its own.
  void OnWebhookClose() override;

 private:
  class ClosedEvent;

  explicit WebhookRelay(const std::shared_ptr<Channel::Link>& link) : m_pLink(link) {}

  std::shared_ptr<Channel::Link> m_pLink;
  std::unique_ptr<WebhookSender> m_pSender;
  std::shared_ptr<WebhookRelay> m_pSelf;  // until the close is answered
};

class WebhookRelay::ClosedEvent : public Trelka::AsyncEvent {
 public:
  explicit ClosedEvent(const std::shared_ptr<WebhookRelay>& relay) : m_pRelay(relay) {}
  void Process() override {
    if (Channel* channel = m_pRelay->m_pLink->Get()) channel->ProcessWebhookClosed();
  }

 private:
  std::shared_ptr<WebhookRelay> m_pRelay;
};

void WebhookRelay::OnWebhookClose() {
  m_pSender.reset();
  std::shared_ptr<WebhookRelay> self = std::move(m_pSelf);
  Trelka::Post<ClosedEvent>(m_pLink->GetProcessor(), self);
}

// ---------- channel ----------

Channel::Channel(Engine* engine)
    : RecogChannel(engine, engine->GetStreamingRecogSettings().m_Grammar),
      m_RequestKeyFileSet(false),
      m_SaveResampled(-1),
      m_pEndpoint(nullptr),
      m_pPendingProfile(nullptr),
      m_ServiceReady(false),
      m_pLiveEndpoint(nullptr),
      m_pVeskLink(std::make_shared<Link>(this, engine->GetEventProcessor())),
      m_pConnection(nullptr),
      m_pConnectionProfile(nullptr),
      m_pMethodRelay(nullptr),
      m_pWebhookSender(nullptr) {
  GetDetails().m_Layout = RdrManager::LayoutWebSocket;
}

Channel::~Channel() {
  // Let go of on the event thread before (ProcessRelease); only a link still set is written.
  if (m_pVeskLink->Get()) m_pVeskLink->Reset();
}

Engine* Channel::GetVeskEngine() const { return static_cast<Engine*>(GetEngine()); }

std::string Channel::GetAttribute(const char* name) const {
  const char* value = GetMrcpChannel() ? mrcp_engine_channel_attrib_get(GetMrcpChannel(), name) : nullptr;
  return value ? value : "";
}

void Channel::OnOpen() {
  RecogChannel::OnOpen();
  m_ChannelKeyFile = GetAttribute("subscription-key-file");
}

void Channel::OnClose() {
  // A recognition under way is cancelled first, then the connection closes; the close is
  // answered once the connection's close is.
  RecogChannel::OnClose();
  CloseConnection();
  CloseWebhookConnection();
}

void Channel::ProcessRelease() {
  TRELKA_DCHECK_RUN_ON(GetEngine()->GetEventProcessor());
  RecogChannel::ProcessRelease();
  m_pVeskLink->Reset();
  CloseConnection();
  CloseWebhookConnection();
  if (m_pPendingProfile) GetVeskEngine()->ReleaseAuthProfile(m_pPendingProfile);
  m_pPendingProfile = nullptr;
}

// ---------- request settings ----------

void Channel::InitRequestSettings() {
  const Engine* engine = GetVeskEngine();
  m_RequestSettings = engine->GetStreamingRecogSettings();
  m_RequestWebhookSettings = engine->GetWebhookSettings();
  m_RequestMode.clear();
  if (m_RequestSettings.m_SingleUtterance != SingleUtteranceUnset)
    m_RequestMode = m_RequestSettings.m_SingleUtterance == SingleUtteranceTrue ? "interactive" : "dictation";
  m_RequestServiceUri.clear();
  m_RequestKeyFile.clear();
  m_RequestKeyFileSet = false;
  m_SaveResampled = -1;
  m_QueryParams.clear();
}

void Channel::SetRecognitionMode(const std::string& mode) {
  std::string value = mode;
  if (strcasecmp(mode.c_str(), "continuous") == 0)
    value = "dictation";
  else if (strcasecmp(mode.c_str(), "normal") == 0)
    value = "interactive";
  if (!IsModeText(value)) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Unexpected Recognition Mode [%s] %s", mode.c_str(), LogId());
    return;
  }
  m_RequestMode = value;
}

bool Channel::IsConfiguredServiceUri(const std::string& uri) const {
  if (FindEndpoint(uri)) return true;
  const AuthProfile* profile = GetVeskEngine()->GetDefaultProfile();
  return profile && !uri.empty() && profile->GetServiceEndpoint() == uri;
}

ServiceEndpoint* Channel::FindEndpoint(const std::string& uri) const {
  for (ServiceEndpoint* endpoint : GetVeskEngine()->GetServiceEndpointManager().GetEndpoints()) {
    if (endpoint->GetServiceUri() == uri) return endpoint;
  }
  return nullptr;
}

bool Channel::SetRequestParameter(const std::string& name, const std::string& value) {
  static const std::string kQueryPrefix = "azure.stt.";
  apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Set Parameter [%s] to [%s] %s", name.c_str(), value.c_str(), LogId());
  bool flag = false;
  if (name == "single-utterance") {
    if (ParseBooleanString(value, flag)) m_RequestMode = flag ? "interactive" : "dictation";
  } else if (name == "recognition-mode") {
    if (IsModeText(value))
      m_RequestMode = value;
    else
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Unexpected Recognition Mode [%s] %s", value.c_str(), LogId());
  } else if (name == "service-uri") {
    // A caller's text never picks where the key or the token goes: only an address the
    // configuration names is taken.
    if (IsConfiguredServiceUri(value))
      m_RequestServiceUri = value;
    else
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Service URI Not Configured [%s] %s", value.c_str(), LogId());
  } else if (name == "http-proxy") {
    // Nor through which host it goes: the configured proxy, or none.
    const std::string& configured = GetVeskEngine()->GetStreamingRecogSettings().m_HttpProxy;
    if (value.empty() || value == configured)
      m_RequestSettings.m_HttpProxy = value;
    else
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "HTTP Proxy Not Configured [%s] %s", value.c_str(), LogId());
  } else if (name == "subscription-key-file") {
    // Confined to the permitted folders when the profile is made.
    m_RequestKeyFile = value;
    m_RequestKeyFileSet = true;
  } else if (name == "save-resampled-waveform") {
    if (ParseBooleanString(value, flag)) m_SaveResampled = flag ? 1 : 0;
  } else if (name.compare(0, kQueryPrefix.size(), kQueryPrefix) == 0 && name.size() > kQueryPrefix.size()) {
    const std::string key = name.substr(kQueryPrefix.size());
    if (!m_QueryParams.insert(std::make_pair(key, value)).second)
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Add Service Endpoint Param [%s, %s] %s", key.c_str(),
              value.c_str(), LogId());
  } else {
    return m_RequestSettings.SetParameter(name, value);
  }
  return true;
}

void Channel::GetDefaultParams(std::string& language, int64_t& maxAlternatives, bool& singleUtterance) const {
  const StreamingRecogSettings& settings = GetVeskEngine()->GetStreamingRecogSettings();
  language = settings.m_Language;
  maxAlternatives = settings.m_MaxAlternatives;
  singleUtterance = settings.m_SingleUtterance != SingleUtteranceFalse;
}

void Channel::ApplyRecognitionMode(std::string& address, std::string& mode) {
  static const std::string kPrefix = "/speech/recognition/";
  static const std::string kSuffix = "/cognitiveservices";
  const size_t prefix = address.find(kPrefix);
  if (prefix == std::string::npos) return;
  const size_t start = prefix + kPrefix.size();
  const size_t end = address.find(kSuffix, start);
  if (end == std::string::npos) return;
  if (mode.empty())
    mode = address.substr(start, end - start);
  else
    address.replace(start, end - start, mode);
}

void Channel::FinalizeRequestSettings(mrcp_version_e version, RecognitionOptions& options) {
  StreamingRecogSettings& settings = m_RequestSettings;
  if (const GrammarRef* grammar = GetActiveSpeechGrammar()) {
    if (grammar->m_pSpeechContext && !grammar->m_pSpeechContext->m_Language.empty())
      settings.m_Language = grammar->m_pSpeechContext->m_Language;
  }
  // At least one alternative, and no more than a phrase can carry.
  settings.m_MaxAlternatives =
      std::min<int64_t>(std::max<int64_t>(settings.m_MaxAlternatives, 1), SpeechServiceEvent::kMaxAlternatives);
  // DTMF alone is answered here: no service, no key file.
  m_ServiceReady = GetActiveSpeechGrammar() && PrepareService();

  options.m_InterimResults = true;
  options.m_SingleUtterance = m_Mode == "interactive";
  // Every end of the service's utterance settles the outcome: a turn that heard nothing is
  // continued by the method itself, with a new request id.
  options.m_SkipEmptyResults = false;
  options.m_StartOfInputFromService = settings.m_StartOfInput == StartOfInputServiceOriginated;
  options.m_InterResultTimeout = settings.m_InterResultTimeout;
  // The connection bounds its connect itself (its connect time, or its own limit).
  options.m_StartTimeout = 0;
  options.m_FinalResultTimeout =
      (settings.m_SpeechPhraseTimeout ? settings.m_SpeechPhraseTimeout : kDefaultPhraseTimeout) + kFinalResultMargin;
  options.m_WaveformRateInName = true;
  NlsmlSettings& nlsml = options.m_Nlsml;
  nlsml.m_Indent = static_cast<int>(std::min<int64_t>(32, std::max<int64_t>(0, settings.m_ResultsIndent)));
  nlsml.m_SortAlternatives = settings.m_SortAlternatives;
  nlsml.m_AlternativesBelowThreshold = settings.m_AlternativesBelowThreshold;
  nlsml.m_Mrcpv1Confidence = IsMrcpv1Confidence(settings.m_ConfidenceFormat, version);
  nlsml.m_ConfidencePrecision =
      static_cast<int>(std::min<int64_t>(17, std::max<int64_t>(1, settings.m_ConfidencePrecision)));
  nlsml.m_TagFormat = TagFormatDefault;
  GetDetails().m_Language = settings.m_Language;
  GetDetails().m_MaxAlternatives = settings.m_MaxAlternatives;
}

bool Channel::PrepareService() {
  Engine* engine = GetVeskEngine();
  m_Tried.clear();
  m_pEndpoint = nullptr;
  m_Address.clear();
  m_Mode.clear();
  if (m_pPendingProfile) engine->ReleaseAuthProfile(m_pPendingProfile);
  m_pPendingProfile = nullptr;

  // The key file of this recognition: the request's, else the channel's; a connection made with
  // another one is replaced.
  m_KeyFile = m_RequestKeyFileSet ? m_RequestKeyFile : m_ChannelKeyFile;
  AuthProfile* profile = nullptr;
  if (m_pConnection && m_KeyFile == m_ConnectionKeyFile) {
    profile = m_pConnectionProfile;
  } else if (m_KeyFile.empty()) {
    profile = engine->GetDefaultProfile();
  } else {
    profile = engine->CreateAuthProfile(m_KeyFile, m_RequestKeyFileSet);
    if (!profile) {
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "No Usable Subscription Key File [%s] %s", m_KeyFile.c_str(), LogId());
      return false;
    }
    m_pPendingProfile = profile;
  }
  if (profile)
    apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Set Subscription Profile [%s] %s", profile->GetName().c_str(), LogId());

  // The endpoint: the request's, else the one the channel's connection works with, else the
  // selector's; the key file's when none is configured.
  ServiceEndpointSelector* selector = engine->GetServiceEndpointSelector();
  if (!m_RequestServiceUri.empty()) {
    m_Address = m_RequestServiceUri;
    m_pEndpoint = FindEndpoint(m_Address);
  } else if (m_pLiveEndpoint && m_pLiveEndpoint->IsEnabled()) {
    m_pEndpoint = m_pLiveEndpoint;
    m_Address = m_pEndpoint->GetServiceUri();
  } else if (selector) {
    m_pEndpoint = selector->Select(m_Tried);
    if (!m_pEndpoint) {
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "No Service Endpoint Available %s", LogId());
      return false;
    }
    m_Address = m_pEndpoint->GetServiceUri();
  }
  if (m_pEndpoint) m_Tried.push_back(m_pEndpoint);
  if (m_Address.empty() && profile) m_Address = profile->GetServiceEndpoint();
  if (m_Address.empty()) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "No Service Endpoint Available %s", LogId());
    return false;
  }

  m_Mode = m_RequestMode;
  ApplyRecognitionMode(m_Address, m_Mode);
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Set Recognition Mode [%s] Address [%s] %s",
          m_Mode.empty() ? "none" : m_Mode.c_str(), m_Address.c_str(), LogId());
  return true;
}

bool Channel::SelectNextEndpoint(std::string& uri) {
  Engine* engine = GetVeskEngine();
  ServiceEndpointSelector* selector = engine->GetServiceEndpointSelector();
  if (!selector || !engine->GetServiceEndpointManager().IsFailOverEnabled()) return false;
  ServiceEndpoint* endpoint = selector->Select(m_Tried);
  if (!endpoint) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "No Service Endpoint Available %s", LogId());
    return false;
  }
  m_Tried.push_back(endpoint);
  m_pEndpoint = endpoint;
  m_Address = endpoint->GetServiceUri();
  ApplyRecognitionMode(m_Address, m_Mode);
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Fail Over to [%s] %s", m_Address.c_str(), LogId());
  uri = m_Address;
  return true;
}

void Channel::OnConnectResult(const std::string&, bool success) {
  // Later recognitions of the channel go where this one's connection is.
  m_pLiveEndpoint = success ? m_pEndpoint : nullptr;
}

// ---------- the connection ----------

bool Channel::CreateConnection() {
  Engine* engine = GetVeskEngine();
  AuthProfile* profile =
      m_pPendingProfile ? m_pPendingProfile : (m_KeyFile.empty() ? engine->GetDefaultProfile() : nullptr);
  std::shared_ptr<ConnectionRelay> relay = ConnectionRelay::Create(m_pVeskLink, engine, m_pPendingProfile);
  SpeechConnection* connection = engine->CreateConnection(relay.get(), profile);
  if (!connection) {
    // The relay holds the profile; it goes with it.
    relay->ReleaseProfile();
    m_pPendingProfile = nullptr;
    return false;
  }
  m_pPendingProfile = nullptr;
  relay->Adopt(connection);
  m_pRelay = relay;
  m_pConnection = connection;
  m_pConnectionProfile = profile;
  m_ConnectionKeyFile = m_KeyFile;
  // Counted until its close is answered: the channel's close waits for it.
  BeginOperation();
  return true;
}

void Channel::CloseConnection() {
  if (!m_pRelay) return;
  std::shared_ptr<ConnectionRelay> relay = std::move(m_pRelay);
  m_pRelay.reset();
  m_pConnection = nullptr;
  m_pConnectionProfile = nullptr;
  m_ConnectionKeyFile.clear();
  apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Close WS Connection %s", LogId());
  if (!relay->Close()) {
    // The loop has ended: nothing will answer.
    relay->ReleaseProfile();
    EndOperation();
  }
}

void Channel::ProcessConnect(const ConnectionRelay* relay, bool success, const ConnectionStats& stats) {
  TRELKA_DCHECK_RUN_ON(GetEngine()->GetEventProcessor());
  if (relay != m_pMethodRelay) return;
  if (std::shared_ptr<WebSocketRecognizeMethod> method = m_pMethod.lock()) method->ProcessConnect(success, stats);
}

void Channel::ProcessMessage(const ConnectionRelay* relay, const WebSocketSrMessage& message) {
  TRELKA_DCHECK_RUN_ON(GetEngine()->GetEventProcessor());
  if (relay != m_pMethodRelay) return;
  if (std::shared_ptr<WebSocketRecognizeMethod> method = m_pMethod.lock()) method->ProcessMessage(message);
}

void Channel::ProcessCancel(const ConnectionRelay* relay) {
  TRELKA_DCHECK_RUN_ON(GetEngine()->GetEventProcessor());
  if (relay != m_pMethodRelay) return;
  if (std::shared_ptr<WebSocketRecognizeMethod> method = m_pMethod.lock()) method->ProcessCancel();
}

void Channel::ProcessConnectionClosed(const ConnectionRelay* relay) {
  TRELKA_DCHECK_RUN_ON(GetEngine()->GetEventProcessor());
  apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "WS Connection Closed %s", LogId());
  if (relay == m_pMethodRelay) {
    // Nothing more comes of it: what the method still waited for is answered by the close.
    m_pMethodRelay = nullptr;
    if (std::shared_ptr<WebSocketRecognizeMethod> method = m_pMethod.lock()) method->ProcessConnectionClosed();
  }
  EndOperation();
}

// ---------- the webhook ----------

std::shared_ptr<Webhook> Channel::CreateWebhook(const WebhookReporter& reporter) {
  const WebhookSettings& settings = m_RequestWebhookSettings;
  // The service's own JSON is the transparent result: there is no interpretation to fill.
  if (!settings.m_Enable || m_RequestSettings.m_ResultsFormat == ResultsFormatTransparent) return nullptr;
  if (!m_pWebhookSender && !CreateWebhookConnection())
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Create Webhook Connection %s", LogId());
  return std::make_shared<HttpWebhook>(reporter, m_pWebhookSender, settings.m_AuthToken, LogId());
}

bool Channel::CreateWebhookConnection() {
  const WebhookSettings& settings = m_RequestWebhookSettings;
  WebhookConnectionSettings connection;
  connection.m_Name = GetId();
  connection.m_ConnectionId = GenerateServiceId();
  connection.m_ServiceUri = settings.m_ServiceUri;
  connection.m_DeadlineSec = settings.m_Deadline;
  std::shared_ptr<WebhookRelay> relay = WebhookRelay::Create(m_pVeskLink);
  WebhookSender* sender = GetVeskEngine()->CreateWebhookSender(connection, relay.get());
  if (!sender) return false;
  relay->Adopt(sender);
  m_pWebhookRelay = relay;
  m_pWebhookSender = sender;
  // Counted until its close is answered: the channel's close waits for it.
  BeginOperation();
  return true;
}

void Channel::CloseWebhookConnection() {
  if (!m_pWebhookRelay) return;
  std::shared_ptr<WebhookRelay> relay = std::move(m_pWebhookRelay);
  m_pWebhookRelay.reset();
  m_pWebhookSender = nullptr;
  apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Close Webhook Connection %s", LogId());
  // The loop has ended: nothing will answer.
  if (!relay->Close()) EndOperation();
}

void Channel::ProcessWebhookClosed() {
  TRELKA_DCHECK_RUN_ON(GetEngine()->GetEventProcessor());
  apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Webhook Connection Closed %s", LogId());
  EndOperation();
}

bool Channel::OpenResampledWave(UtteranceManager::WaveFile& wave) {
  UtteranceManager* manager = GetRecogEngine()->GetUtteranceManager();
  mrcp_message_t* request = GetActiveRequest();
  if (!manager || !request) return false;
  wave.m_Record = true;
  return manager->ComposeName(wave.m_Name, GetId().c_str(), request->start_line.request_id, GetLoggingTag(),
                              kServiceRate, request->pool) &&
         manager->OpenWavefile(wave, kServiceRate, request->pool);
}

std::shared_ptr<RecogMethod> Channel::CreateMethod(const MethodReporter& reporter) {
  if (!m_ServiceReady) return nullptr;
  if (m_pConnection && m_KeyFile != m_ConnectionKeyFile) {
    apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Replace WS Connection for Key File [%s] %s", m_KeyFile.c_str(), LogId());
    CloseConnection();
  }
  if (!m_pConnection && !CreateConnection()) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Create WS Connection %s", LogId());
    return nullptr;
  }

  const StreamingRecogSettings& settings = m_RequestSettings;
  RecognitionParams params;
  params.m_LogId = LogId();
  ConnectionParams& connection = params.m_Connection;
  connection.m_Name = GetId();
  connection.m_Uri = m_Address;
  connection.m_ProxyUri = settings.m_HttpProxy;
  connection.m_Language = settings.m_Language;
  connection.m_SamplingRate = kServiceRate;
  connection.m_SpeechPhraseTimeout = settings.m_SpeechPhraseTimeout;
  connection.m_TurnEndTimeout = settings.m_TurnEndTimeout;
  connection.m_ConnectTimeout = settings.m_ConnectTimeout;
  connection.m_WsCloseTimeout = settings.m_WsCloseTimeout;
  connection.m_MaxAudioDataChunks = settings.m_MaxAudioDataChunks;
  connection.m_MaxConnectionDuration = settings.m_MaxConnectionDuration;
  connection.m_AutoReconnect = settings.m_AutoReconnect;
  connection.m_GracefulWsClose = settings.m_GracefulWsClose;
  connection.m_QueryParams = m_QueryParams;
  params.m_SingleUtterance = GetOptions().m_SingleUtterance;
  params.m_Transparent = settings.m_ResultsFormat == ResultsFormatTransparent;
  params.m_StartOfInputFromService = GetOptions().m_StartOfInputFromService;
  params.m_MaxAlternatives = static_cast<size_t>(settings.m_MaxAlternatives);
  params.m_InputToken = settings.m_InputToken;
  params.m_InstanceToken = settings.m_InstanceToken;
  params.m_PhraseTimeout = settings.m_SpeechPhraseTimeout ? settings.m_SpeechPhraseTimeout : kDefaultPhraseTimeout;
  params.m_pUtterances = GetRecogEngine()->GetUtteranceManager();
  params.m_pDetails = &GetDetails();
  params.m_pProcessor = GetEngine()->GetEventProcessor();

  const uint32_t rate = GetDetails().m_SamplingRate;
  if (rate != kServiceRate) {
    if (m_Resampler.IsCreated() && m_Resampler.GetInputRate() == rate) {
      apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Reset Resampler %s", LogId());
      m_Resampler.Clear();
    } else {
      apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Create Resampler from %d Hz to %d Hz %s", static_cast<int>(rate),
              static_cast<int>(kServiceRate), LogId());
      // Three detector chunks per call, sized once.
      const size_t period = std::max<size_t>(GetRecogEngine()->GetSdiParams().speech_output_period, 10);
      if (!m_Resampler.Create(rate, kServiceRate, static_cast<size_t>(rate) * period * 3 / 1000)) {
        apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Create Resampler %s", LogId());
        return nullptr;
      }
    }
    params.m_pResampler = &m_Resampler;
    const bool record = m_SaveResampled == 1 || (m_SaveResampled == -1 && IsRecordingWaveform());
    if (record && !OpenResampledWave(params.m_ResampledWave)) {
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Open Resampled Waveform %s", LogId());
      return nullptr;
    }
  }

  std::shared_ptr<WebSocketRecognizeMethod> method =
      std::make_shared<WebSocketRecognizeMethod>(reporter, static_cast<RecognitionHost*>(this), std::move(params));
  m_pMethod = method;
  m_pMethodRelay = m_pRelay.get();
  return method;
}

// ---------- results ----------

bool Channel::ComposeSpeechResult(mrcp_recog_completion_cause_e& cause, std::string& contentType, std::string& body) {
  std::shared_ptr<WebSocketRecognizeMethod> method = m_pMethod.lock();
  // A failure after results had come is the outcome.
  if (method && method->HasFailed()) return false;
  RdrManager::RecognitionDetails& details = GetDetails();
  if (m_RequestSettings.m_ResultsFormat == ResultsFormatTransparent) {
    // The service's JSON as it came: one phrase as it is, the phrases of a dictation as an array.
    std::string text;
    size_t count = 0;
    contentType.clear();
    for (const RecogResult& result : details.m_Results) {
      const TransparentResult* phrase = dynamic_cast<const TransparentResult*>(result.m_pServiceResult.get());
      if (!phrase) continue;
      if (count++) text += ",";
      text += phrase->GetBody();
      if (contentType.empty()) contentType = phrase->GetContentType();
    }
    if (count > 1 || !GetOptions().m_SingleUtterance) text = "[" + text + "]";
    if (contentType.empty()) contentType = "application/json";
    body = text;
    cause = RECOGNIZER_COMPLETION_CAUSE_SUCCESS;
    details.m_Transcripts = text;
    details.m_TranscriptsKey = true;
    details.m_Results.clear();
    return true;
  }
  NlsmlSettings nlsml = GetOptions().m_Nlsml;
  const std::string requestId = method ? method->GetRequestId() : details.m_RequestId;
  if (m_RequestSettings.m_ExtendedTagFormat) nlsml.m_InstanceSuffix = "|" + requestId;
  if (m_RequestSettings.m_ExtendedInputFormat) nlsml.m_InputSuffix = "|" + requestId;
  return OXA_NS::ComposeSpeechResult(details.m_Results, GetConfidenceThreshold(), nlsml, GetActiveSpeechGrammar(),
                                     cause, contentType, body);
}

}  // namespace VESK
