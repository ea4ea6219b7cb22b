/*
 * Holds the settings of one recognition and the gRPC objects behind it, and hands the recognizer a
 * StreamingRecognize method and, when enabled, a webhook. InitRequestSettings copies the engine's
 * settings; the Set overrides then change that copy, and FinalizeRequestSettings turns it into the
 * RecognitionOptions the recognizer uses. CreateMethod makes whatever gRPC channel, speech stub
 * and webhook stub are still missing, and keeps them for later recognitions on this channel.
 * CreateWebhook only uses the webhook stub that CreateMethod made, so it yields nothing for a
 * channel whose method was never created.
 */
#include "OxaZorvChannel.h"

#include "OxaLog.h"
#include "OxaZorvEngine.h"
#include "OxaZorvStub.h"
#include "OxaZorvStubSpeechV1.h"
#include "OxaZorvStubSpeechV1p1beta1.h"
#include "OxaZorvStubWebhook.h"

#include <grpcpp/create_channel.h>

#include <algorithm>

#include <strings.h>

namespace ZORV {

Channel::Channel(Engine* engine) : RecogChannel(engine, engine->GetStreamingRecogSettings().m_Grammar) {}

Channel::~Channel() {}

Engine* Channel::GetZorvEngine() const { return static_cast<Engine*>(GetEngine()); }

void Channel::InitRequestSettings() {
  // A full copy, so anything an earlier request changed through SetRequestParameter, SetLanguage
  // or the other overrides is dropped, and each recognition starts from the engine's document.
  m_RequestSettings = GetZorvEngine()->GetStreamingRecogSettings();
  m_RequestWebhookSettings = GetZorvEngine()->GetWebhookSettings();
}

bool Channel::SetRequestParameter(const std::string& name, const std::string& value) {
  // Whether an unknown name or a bad value is refused is decided by
  // StreamingRecogSettings::SetParameter; its answer is passed on unchanged.
  return m_RequestSettings.SetParameter(name, value);
}

void Channel::SetRecognitionMode(const std::string& mode) {
  // Only "continuous", in any letter case, has an effect; any other mode keeps the current
  // m_SingleUtterance and never sets it back to true.
  if (strcasecmp(mode.c_str(), "continuous") == 0) m_RequestSettings.m_SingleUtterance = false;
}

void Channel::FinalizeRequestSettings(mrcp_version_e version, RecognitionOptions& options) {
  StreamingRecogSettings& settings = m_RequestSettings;
  // True only when the request's start-of-input setting asks for the service-originated kind.
  options.m_StartOfInputFromService = settings.m_StartOfInput == StartOfInputServiceOriginated;
  // The service's interim results stand in for the detector's start of speech.
  if (options.m_StartOfInputFromService) settings.m_InterimResults = true;
  options.m_InterimResults = settings.m_InterimResults;
  options.m_SingleUtterance = settings.m_SingleUtterance;
  options.m_SkipEmptyResults = settings.m_SkipEmptyResults;
  options.m_InterResultTimeout = settings.m_InterResultTimeout;
  const StreamingRecogSettings& engine = GetZorvEngine()->GetStreamingRecogSettings();
  // The timeouts come from the engine's settings, not from m_RequestSettings, so a request
  // parameter cannot change them here.
  options.m_StartTimeout = engine.m_StreamCreationTimeout;
  options.m_StartTimerName = "gRPC";
  options.m_StartTimeoutText = "Create gRPC Stream Timed out";
  // A configured final-result timeout of zero or less falls back to kDefaultFinalResultTimeout.
  options.m_FinalResultTimeout =
      engine.m_FinalResultTimeout > 0 ? engine.m_FinalResultTimeout : kDefaultFinalResultTimeout;
  // The clamp below keeps the indent within 0 to 32: a results indent of -3 gives 0, 100 gives 32,
  // and 4 stays 4.
  NlsmlSettings& nlsml = options.m_Nlsml;
  // An indent beyond any sensible layout would only make documents of gigabytes.
  nlsml.m_Indent = static_cast<int>(std::min<int64_t>(32, std::max<int64_t>(0, settings.m_ResultsIndent)));
  nlsml.m_SortAlternatives = settings.m_SortAlternatives;
  nlsml.m_AlternativesBelowThreshold = settings.m_AlternativesBelowThreshold;
  // Whether confidence is written in the MRCPv1 form depends on both the engine's confidence
  // format and the protocol version of this session.
  nlsml.m_Mrcpv1Confidence = IsMrcpv1Confidence(engine.m_ConfidenceFormat, version);
  nlsml.m_TagFormat = settings.m_TagFormat;
  options.m_WebhookResultForm = WebhookResultForm::Grpc;
  GetDetails().m_Language = settings.m_Language;
  GetDetails().m_MaxAlternatives = settings.m_MaxAlternatives;
}

// Reads the engine's settings, so it reports the configured defaults and not the values changed by
// the current request.
void Channel::GetDefaultParams(std::string& language, int64_t& maxAlternatives, bool& singleUtterance) const {
  const StreamingRecogSettings& settings = GetZorvEngine()->GetStreamingRecogSettings();
  language = settings.m_Language;
  maxAlternatives = settings.m_MaxAlternatives;
  singleUtterance = settings.m_SingleUtterance;
}

std::string Channel::GetAttribute(const char* name) const {
  // A missing MRCP channel and a missing attribute both give an empty string, which the callers
  // treat as "not set".
  const char* value = GetMrcpChannel() ? mrcp_engine_channel_attrib_get(GetMrcpChannel(), name) : nullptr;
  return value ? value : "";
}

std::shared_ptr<RecogMethod> Channel::CreateMethod(const MethodReporter& reporter) {
  const std::string& name = m_RequestSettings.m_Method;
  // An empty name means StreamingRecognize. In the condition below, each object is reused if it
  // exists and is made otherwise. CreateGrpcChannel also makes the speech stub, so the second test
  // then passes at once. A webhook channel that exists without its stub gets only the stub. The
  // webhook test applies only when the webhook is enabled, and any failure in the chain leads to
  // the warning and a null method.
  if (!name.empty() && name != "StreamingRecognize") {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Unknown gRPC Method Specified [%s] %s", name.c_str(), LogId());
  } else if ((m_pGrpcChannel || CreateGrpcChannel()) && (m_pSpeechStub || CreateGrpcStub()) &&
             (!m_RequestWebhookSettings.m_Enable || m_pWebhookStub ||
              (m_pWebhookChannel ? CreateGrpcWebhookStub() : CreateGrpcWebhookChannel()))) {
    StreamingParams params;
    // A pointer into this channel, not a copy of the settings.
    params.m_pSettings = &m_RequestSettings;
    params.m_SamplingRate = GetDetails().m_SamplingRate;
    const GrammarRef* grammar = GetActiveSpeechGrammar();
    // Without an active speech grammar, the method gets no speech context.
    params.m_pSpeechContext = grammar ? grammar->m_pSpeechContext : nullptr;
    params.m_pTask = GetZorvEngine()->GetTask();
    params.m_pProcessor = GetZorvEngine()->GetEventProcessor();
    params.m_LogId = LogId();
    std::shared_ptr<RecogMethod> method = m_pSpeechStub->CreateStreamingRecognizeMethod(reporter, params);
    if (method) return method;
  }
  // Reached both for an unknown method name and for a failed creation; the name is logged as
  // StreamingRecognize when none was given.
  apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Create gRPC Method [%s] %s",
          name.empty() ? "StreamingRecognize" : name.c_str(), LogId());
  return nullptr;
}

std::shared_ptr<Webhook> Channel::CreateWebhook(const WebhookReporter& reporter) {
  const WebhookSettings& settings = m_RequestWebhookSettings;
  // A disabled webhook yields null without a warning. An enabled one without a stub yields null
  // with the warning below.
  if (!settings.m_Enable) return nullptr;
  std::shared_ptr<Webhook> webhook;
  if (m_pWebhookStub) {
    WebhookParams params;
    params.m_AuthToken = settings.m_AuthToken;
    params.m_SecureChannel = settings.m_SecureConnection;
    params.m_Deadline = settings.m_Deadline;
    params.m_pTask = GetZorvEngine()->GetTask();
    params.m_LogId = LogId();
    webhook = m_pWebhookStub->CreateWebhookMethod(reporter, params);
  }
  if (!webhook) apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Create Webhook Method %s", LogId());
  return webhook;
}

bool Channel::CreateGrpcChannel() {
  Engine* engine = GetZorvEngine();
  std::shared_ptr<grpc::ChannelCredentials> credentials = engine->GetDefaultCredentials();

  // Each value is taken first from the request settings, then from the host channel's attribute.
  // Without a credentials file, the engine's default credentials are used.
  std::string credentialsFile = GetAttribute("gapp-credentials-file");
  std::string serviceUri = GetAttribute("service-uri");
  std::string region = GetAttribute("region");
  if (!m_RequestSettings.m_CredentialsFile.empty()) credentialsFile = m_RequestSettings.m_CredentialsFile;
  if (!m_RequestSettings.m_ServiceUri.empty()) serviceUri = m_RequestSettings.m_ServiceUri;
  if (!m_RequestSettings.m_Region.empty()) region = m_RequestSettings.m_Region;

  if (!credentialsFile.empty()) {
    // The name is resolved against the data directory, and this uses the active request's pool.
    // The engine caches credentials by that path, so channels naming the same file share one
    // credentials object, and so also share gRPC channels, whose key includes that object's
    // pointer.
    const std::string path = engine->GetCredentialsFilePath(credentialsFile, GetActiveRequest()->pool);
    apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Find Credentials [%s] %s", path.c_str(), LogId());
    credentials = engine->FindCredentials(path);
    if (!credentials) {
      apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Create Credentials [%s] %s", path.c_str(), LogId());
      credentials = engine->CreateCredentials(path, region);
    }
  }
  if (!credentials) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Get Credentials %s", LogId());
    return false;
  }

  // Without a service URI, region "europe-west2" gives "europe-west2-speech.googleapis.com:443",
  // while an empty region or "global" gives "speech.googleapis.com:443".
  std::string target = serviceUri;
  if (target.empty()) {
    target = GOOGLE_SPEECH_HOST;
    if (!region.empty() && region != "global") target = region + "-" + target;
    target += ":443";
  }
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Create gRPC Channel [%s] %s", target.c_str(), LogId());
  m_pGrpcChannel = engine->GetGrpcChannel(target, credentials);
  if (!m_pGrpcChannel) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Create gRPC Channel %s", LogId());
    return false;
  }
  // Making the stub here means a true result leaves both m_pGrpcChannel and m_pSpeechStub set.
  return CreateGrpcStub();
}

bool Channel::CreateGrpcStub() {
  // Precedence, from lowest to highest: the engine's setting, the host attribute "api", the
  // request setting; if all are empty, "v1" is used.
  std::string api = GetZorvEngine()->GetStreamingRecogSettings().m_Api;
  const std::string attribute = GetAttribute("api");
  if (!attribute.empty()) api = attribute;
  if (!m_RequestSettings.m_Api.empty()) api = m_RequestSettings.m_Api;
  if (api.empty()) api = "v1";
  apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Create gRPC Speech Stub [%s] %s", api.c_str(), LogId());

  std::shared_ptr<SpeechStub> stub;
  if (api == "v1")
    stub = APIV1::CreateSpeechStub(LogId());
  else if (api == "v1p1beta1")
    stub = APIV1P1BETA1::CreateSpeechStub(LogId());
  else
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Unknown API [%s] %s", api.c_str(), LogId());
  // An unknown API leaves the stub null. On failure m_pSpeechStub stays empty, so the next
  // CreateMethod tries again.
  if (!stub || !stub->CreateGrpcStub(m_pGrpcChannel)) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Create gRPC Speech Stub [%s] %s", api.c_str(), LogId());
    return false;
  }
  m_pSpeechStub = stub;
  return true;
}

bool Channel::CreateGrpcWebhookChannel() {
  std::shared_ptr<grpc::ChannelCredentials> credentials = GetZorvEngine()->GetWebhookCredentials();
  // The target comes from the request's webhook settings, which InitRequestSettings copied from
  // the engine.
  const std::string& target = m_RequestWebhookSettings.m_ServiceUri;
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Create gRPC Webhook Channel [%s] %s", target.c_str(), LogId());
  m_pWebhookChannel = GetZorvEngine()->GetGrpcChannel(target, credentials);
  if (!m_pWebhookChannel) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Create gRPC Webhook Stub %s", LogId());
    return false;
  }
  return CreateGrpcWebhookStub();
}

bool Channel::CreateGrpcWebhookStub() {
  // The stub is stored only if its gRPC stub was made, so a failure is retried at the next
  // recognition.
  std::shared_ptr<WebhookStub> stub = std::make_shared<WebhookStub>(LogId());
  if (!stub->CreateGrpcStub(m_pWebhookChannel)) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Create gRPC Webhook Stub %s", LogId());
    return false;
  }
  m_pWebhookStub = stub;
  return true;
}

}  // namespace ZORV
