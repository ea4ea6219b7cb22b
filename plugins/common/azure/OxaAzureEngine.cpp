/*
 * Holds the state both Azure engines share and the steps that build and tear it down. On the host
 * thread, ResetSettings clears what an earlier document left. The attributes and the endpoints
 * element are then loaded, and ValidateConfig resolves the TLS settings and the key file's folder.
 * On the event thread, CreateClient builds the WebSocket client and configures the profile
 * registry from those resolved values; CreateDefaultProfile acquires the document key file's
 * profile, and StartClient runs the loop. DestroyClient undoes these steps and also runs from the
 * destructor, so it copes with nothing having been created.
 */
#include "azure/OxaAzureEngine.h"

#include "OxaConfigUtils.h"
#include "OxaLog.h"

#include <apr_file_info.h>

#include <cinttypes>
#include <cstdlib>

namespace OXA_NS {

// strtoll stops at the first non-digit, so "12s" gives 12 and text without digits gives 0, which
// is in range and passes without a warning. Values outside the range go to the nearer bound: "-5"
// gives 0, and with max 2147483 "9999999" gives 2147483. A value too large for strtoll saturates
// above max and is clamped the same way.
int64_t ParseBoundedInteger(const char* value, int64_t max, const char* attribute) {
  const long long parsed = strtoll(value, nullptr, 10);
  if (parsed >= 0 && parsed <= max) return parsed;
  const int64_t clamped = parsed < 0 ? 0 : max;
  apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Value <%s> of Attribute <%s> Out of Range: Using %" PRId64, value, attribute,
          clamped);
  return clamped;
}

bool AzureServiceSettings::LoadAttribute(const apr_xml_attr* attr, const char* value) {
  // Token timers in seconds: a negative period would arm a timer in the past, a huge one overflow.
  const int64_t kMaxPeriod = INT32_MAX / 1000;
  // Any other name returns false and leaves every field as it was.
  if (NameIs(attr->name, "debug-logging"))
    LoadBooleanAttribute(attr, m_DebugLogging);
  else if (NameIs(attr->name, "auth-validation-period"))
    m_AuthValidationPeriod = ParseBoundedInteger(value, kMaxPeriod, attr->name);
  else if (NameIs(attr->name, "auth-reattempt-timeout"))
    m_AuthReattemptTimeout = ParseBoundedInteger(value, kMaxPeriod, attr->name);
  else if (NameIs(attr->name, "auth-request-timeout"))
    m_AuthRequestTimeout = ParseBoundedInteger(value, kMaxPeriod, attr->name);
  else if (NameIs(attr->name, "http-proxy"))
    m_HttpProxy = value;
  else
    return false;
  return true;
}

AzureEngineCore::AzureEngineCore(ServiceKind kind) : m_Kind(kind), m_pDefaultProfile(nullptr) {}

AzureEngineCore::~AzureEngineCore() { DestroyClient(); }

void AzureEngineCore::ResetSettings() {
  m_Document = AzureDocumentAttributes();
  m_Tls = TlsSettings();
  m_KeyFileDir.clear();
  m_pSelector.reset();
  m_EndpointManager.Clear();
}

// The old selector is dropped first, so a failed or empty load leaves none. A selector is asked
// for only when at least one endpoint loaded.
bool AzureEngineCore::LoadServiceEndpoints(const apr_xml_elem* elem) {
  m_pSelector.reset();
  if (!m_EndpointManager.Load(elem)) return false;
  if (!m_EndpointManager.GetEndpoints().empty())
    m_pSelector = m_EndpointManager.CreateSelector(m_EndpointManager.GetLoadBalancing());
  return true;
}

// Each call starts from default TLS settings, so nothing carries over from an earlier validation.
// An unparseable ssl-verify-peer only warns and keeps the default. A roots file fails the whole
// validation if CheckFilePath rejects it, apr_stat fails, or it is not a regular file.
bool AzureEngineCore::ValidateConfig(const ConfigDirs& dirs, apr_pool_t* pool) {
  m_DataDir = dirs.m_DataDir;
  m_Tls = TlsSettings();
  if (!m_Document.m_VerifyPeer.empty() && !ParseBooleanString(m_Document.m_VerifyPeer, m_Tls.m_VerifyPeer))
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Unexpected Value <%s> for Boolean Attribute <%s>",
            m_Document.m_VerifyPeer.c_str(), "ssl-verify-peer");
  if (!m_Document.m_SslRootsFile.empty()) {
    std::string path = m_Document.m_SslRootsFile;
    apr_finfo_t info;
    if (!CheckFilePath(path, dirs.m_DataDir, pool) ||
        apr_stat(&info, path.c_str(), APR_FINFO_TYPE, pool) != APR_SUCCESS || info.filetype != APR_REG) {
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Stat SSL Roots File %s", path.c_str());
      return false;
    }
    m_Tls.m_CaFile = path;
  }
  m_KeyFileDir.clear();
  if (!m_Document.m_SubscriptionKeyFile.empty()) {
    std::string path = m_Document.m_SubscriptionKeyFile;
    if (CheckFilePath(path, dirs.m_DataDir, pool)) {
      // Only the folder is kept: "/keys/a.key" gives "/keys", "/a.key" gives "/", and a path with
      // no slash leaves m_KeyFileDir empty. A key file path that CheckFilePath rejects is not an
      // error here.
      const size_t slash = path.find_last_of('/');
      if (slash != std::string::npos) m_KeyFileDir = slash == 0 ? "/" : path.substr(0, slash);
    }
  }
  return true;
}

bool AzureEngineCore::CreateClient(WebSocketClient::Observer* observer, const AzureServiceSettings& settings) {
  // A second client is refused while one exists, so DestroyClient must run first.
  if (m_pClient) return false;
  // Said at every open: nothing else shows that tokens and keys may reach an impostor.
  if (!m_Tls.m_VerifyPeer)
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING,
            "TLS Peer Verification Disabled by ssl-verify-peer: service certificates are not checked");
  m_pClient.reset(new WebSocketClient("WSL", m_Tls, settings.m_DebugLogging));
  m_pClient->SetObserver(observer);
  if (!m_pClient->Create()) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Create WebSocket Client");
    // On failure the client is dropped and the registry is left unconfigured, so a later call can
    // try again.
    m_pClient.reset();
    return false;
  }
  AuthProfileRegistry::Config config;
  config.m_Kind = m_Kind;
  config.m_Settings.m_ValidationPeriod = settings.m_AuthValidationPeriod;
  config.m_Settings.m_ReattemptTimeout = settings.m_AuthReattemptTimeout;
  config.m_Settings.m_RequestTimeout = settings.m_AuthRequestTimeout;
  config.m_Settings.m_HttpProxy = settings.m_HttpProxy;
  config.m_DataDir = m_DataDir;
  // Request-supplied key files are accepted only from the data directory and, when one is set, the
  // folder of the document's key file.
  config.m_PermittedDirs.push_back(m_DataDir);
  if (!m_KeyFileDir.empty()) config.m_PermittedDirs.push_back(m_KeyFileDir);
  m_Profiles.Configure(m_pClient.get(), config);
  return true;
}

bool AzureEngineCore::StartClient() {
  if (m_pClient && m_pClient->Start()) return true;
  apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Start WebSocket Client");
  return false;
}

void AzureEngineCore::CreateDefaultProfile(apr_pool_t* pool) {
  if (m_Document.m_SubscriptionKeyFile.empty()) {
    apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "No Default Subscription Key File");
    return;
  }
  m_pDefaultProfile = m_Profiles.Acquire(m_Document.m_SubscriptionKeyFile, false, pool);
}

// The loop is shut down before the profiles are cleared. The registry is then left with no client
// and default settings, so a second call does nothing more.
void AzureEngineCore::DestroyClient() {
  if (m_pClient) {
    m_pClient->Shutdown(true);
    m_pClient.reset();
  }
  m_pDefaultProfile = nullptr;
  m_Profiles.Clear();
  m_Profiles.Configure(nullptr, AuthProfileRegistry::Config());
}

AuthProfile* AzureEngineCore::CreateAuthProfile(const std::string& path, bool fromRequest, apr_pool_t* pool) {
  return m_Profiles.Acquire(path, fromRequest, pool);
}

void AzureEngineCore::ReleaseAuthProfile(AuthProfile* profile) { m_Profiles.Release(profile); }

}  // namespace OXA_NS
