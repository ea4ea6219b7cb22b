// What both Azure engines own besides the common engine: the client loop, the access-token
// profiles, the configured service endpoints with their selector, and the document's TLS and key
// file settings. The engine holds one and forwards its configuration and start steps to it.
#ifndef OXA_AZURE_ENGINE_H
#define OXA_AZURE_ENGINE_H

#include "OxaEngineBase.h"
#include "OxaNamespace.h"
#include "azure/OxaAzureAuthProfiles.h"
#include "azure/OxaAzureClient.h"
#include "azure/OxaAzureServiceEndpoint.h"

#include <apr_pools.h>
#include <apr_xml.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace OXA_NS {

// Document attributes of both Azure plugins, as written.
struct AzureDocumentAttributes {
  std::string m_SubscriptionKeyFile;  // "subscription-key-file"
  std::string m_SslRootsFile;         // "ssl-roots-file"
  std::string m_VerifyPeer;           // "ssl-verify-peer"
};

// The settings of the client loop and its token profiles: attributes of the plugin's own
// settings element.
struct AzureServiceSettings {
  bool m_DebugLogging = false;
  int64_t m_AuthValidationPeriod = 480;  // s
  int64_t m_AuthReattemptTimeout = 60;   // s
  int64_t m_AuthRequestTimeout = 30;     // s
  std::string m_HttpProxy;

  // "debug-logging", the "auth-*" timers and "http-proxy" (names without regard to case);
  // false for any other attribute.
  bool LoadAttribute(const apr_xml_attr* attr, const char* value);
};

// A base-10 value for a field of [0, max]: a value outside is clamped with a warning naming the
// attribute (a 16-bit field would otherwise wrap, 65536 ms becoming "no timer").
int64_t ParseBoundedInteger(const char* value, int64_t max, const char* attribute);

class AzureEngineCore {
 public:
  explicit AzureEngineCore(ServiceKind kind);
  // Ends a client loop still running.
  ~AzureEngineCore();

  // Host thread, configuration: the engine registers these as its document attributes and hands
  // the "service-endpoints" element over.
  AzureDocumentAttributes& GetDocumentAttributes() { return m_Document; }
  void ResetSettings();
  bool LoadServiceEndpoints(const apr_xml_elem* elem);
  // The CA file (relative to the data directory) must be a regular file; the folder of the
  // document's key file becomes a permitted folder for request-supplied key files.
  bool ValidateConfig(const ConfigDirs& dirs, apr_pool_t* pool);

  // Event thread, engine start: the loop is created first, started last, so that the host's open
  // is answered from the loop only once everything else has succeeded.
  bool CreateClient(WebSocketClient::Observer* observer, const AzureServiceSettings& settings);
  bool StartClient();
  // The profile of the document's key file; without one, requests need a key file of their own.
  void CreateDefaultProfile(apr_pool_t* pool);
  // Event thread, engine shutdown: ends the loop (pending token requests are cancelled and
  // everything on the loop is released there), then deletes the profiles.
  void DestroyClient();

  // Event thread.
  AuthProfile* CreateAuthProfile(const std::string& path, bool fromRequest, apr_pool_t* pool);
  void ReleaseAuthProfile(AuthProfile* profile);

  WebSocketClient* GetClient() const { return m_pClient.get(); }
  AuthProfile* GetDefaultProfile() const { return m_pDefaultProfile; }
  const ServiceEndpointManager& GetEndpointManager() const { return m_EndpointManager; }
  // Null when no endpoints are configured or load-balancing is "none".
  ServiceEndpointSelector* GetSelector() const { return m_pSelector.get(); }
  const std::string& GetSubscriptionKeyFile() const { return m_Document.m_SubscriptionKeyFile; }
  const TlsSettings& GetTlsSettings() const { return m_Tls; }
  const AuthProfileRegistry& GetProfiles() const { return m_Profiles; }

 private:
  AzureEngineCore(const AzureEngineCore&) = delete;
  AzureEngineCore& operator=(const AzureEngineCore&) = delete;

  const ServiceKind m_Kind;

  AzureDocumentAttributes m_Document;
  // Resolved by ValidateConfig.
  TlsSettings m_Tls;
  std::string m_DataDir;
  std::string m_KeyFileDir;

  ServiceEndpointManager m_EndpointManager;
  std::unique_ptr<ServiceEndpointSelector> m_pSelector;

  // Event thread, from the start on.
  std::unique_ptr<WebSocketClient> m_pClient;
  AuthProfileRegistry m_Profiles;
  AuthProfile* m_pDefaultProfile;
};

// An Azure plugin's engine on top of its base engine (the recognizers' or the common one): the
// client loop's observer, the Azure document attributes and elements, and the start and stop
// steps. The host's open is answered from the client loop once the whole start has succeeded.
template <class Base>
class AzureEngine : public Base, public WebSocketClient::Observer {
 public:
  template <class... Args>
  explicit AzureEngine(ServiceKind kind, Args&&... args) : Base(std::forward<Args>(args)...), m_Azure(kind) {
    AzureDocumentAttributes& document = m_Azure.GetDocumentAttributes();
    this->AddDocumentAttribute("subscription-key-file", &document.m_SubscriptionKeyFile);
    this->AddDocumentAttribute("ssl-roots-file", &document.m_SslRootsFile);
    this->AddDocumentAttribute("ssl-verify-peer", &document.m_VerifyPeer);
    this->AddElementLoader("service-endpoints", [this](const apr_xml_elem* elem, apr_pool_t*) {
      return m_Azure.LoadServiceEndpoints(elem);
    });
  }
  ~AzureEngine() override { m_Azure.DestroyClient(); }

  // The event processor's start and stop, and the client loop's (on the loop thread).
  using Base::OnShutdown;
  using Base::OnStart;
  bool OnStart(WebSocketClient*) override {
    this->RespondOpen(true);
    return true;
  }
  void OnShutdown(WebSocketClient*) override {}

  // Event thread.
  WebSocketClient* GetWebSocketClient() const { return m_Azure.GetClient(); }
  AuthProfile* GetDefaultProfile() const { return m_Azure.GetDefaultProfile(); }
  const std::string& GetSubscriptionKeyFile() const { return m_Azure.GetSubscriptionKeyFile(); }
  const ServiceEndpointManager& GetServiceEndpointManager() const { return m_Azure.GetEndpointManager(); }
  ServiceEndpointSelector* GetServiceEndpointSelector() const { return m_Azure.GetSelector(); }
  // The profile of a key file a request names (fromRequest) or the configuration; counts as a
  // use until ReleaseAuthProfile. Null (logged) when no usable key file is found.
  AuthProfile* CreateAuthProfile(const std::string& path, bool fromRequest) {
    return m_Azure.CreateAuthProfile(path, fromRequest, GetPool());
  }
  void ReleaseAuthProfile(AuthProfile* profile) { m_Azure.ReleaseAuthProfile(profile); }

 protected:
  // The plugin's settings element as the loop and the token profiles take it.
  virtual const AzureServiceSettings& GetServiceSettings() const = 0;

  void ResetSettings() override {
    Base::ResetSettings();
    m_Azure.ResetSettings();
  }
  bool ValidatePluginConfig(const ConfigDirs& dirs, apr_pool_t* pool) override {
    return Base::ValidatePluginConfig(dirs, pool) && m_Azure.ValidateConfig(dirs, pool);
  }
  bool ProcessOpen() override { return Base::ProcessOpen() && m_Azure.CreateClient(this, GetServiceSettings()); }
  bool CreateManagers() override {
    if (!Base::CreateManagers()) return false;
    m_Azure.CreateDefaultProfile(GetPool());
    // Last: the loop answers the host's open once it runs.
    return m_Azure.StartClient();
  }
  void OnStartComplete(bool status) override {
    // Success is answered from the client loop.
    if (!status) this->RespondOpen(false);
  }
  void Cleanup() override {
    m_Azure.DestroyClient();
    Base::Cleanup();
  }

 private:
  apr_pool_t* GetPool() const { return this->GetMrcpEngine() ? this->GetMrcpEngine()->pool : nullptr; }

  AzureEngineCore m_Azure;
};

}  // namespace OXA_NS

#endif  // OXA_AZURE_ENGINE_H
