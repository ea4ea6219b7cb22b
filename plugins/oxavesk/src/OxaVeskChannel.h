// The Azure recognizer's channel: the recognizer channel of the recognizers, with the request
// settings of Azure's streaming recognition, the endpoint and the recognition mode of each
// RECOGNIZE, and the one speech connection the channel keeps from its first recognition to its
// close, so that recognition after recognition goes over the same WebSocket.
#ifndef OXA_VESK_CHANNEL_H
#define OXA_VESK_CHANNEL_H

#include "OxaVeskMethod.h"
#include "OxaVeskResampler.h"
#include "OxaVeskSettings.h"
#include "OxaWebhookConnection.h"
#include "recog/OxaRecogChannel.h"

#include <list>
#include <map>
#include <memory>
#include <string>

namespace VESK {

class Engine;
class ConnectionRelay;
class WebhookRelay;
class ServiceEndpoint;

class Channel : public RecogChannel, private RecognitionHost {
 public:
  typedef EventLink<Channel> Link;

  explicit Channel(Engine* engine);
  ~Channel() override;

  Engine* GetVeskEngine() const;
  // This recognition's settings: the engine's, changed by the request.
  const StreamingRecogSettings& GetRequestSettings() const { return m_RequestSettings; }
  // The recognition mode in force ("interactive", "dictation", ...), settled at RECOGNIZE.
  const std::string& GetRecognitionMode() const { return m_Mode; }
  // The address of this recognition's endpoint, with its mode.
  const std::string& GetServiceAddress() const { return m_Address; }

  // Event thread: what the connection of relay answered.
  void ProcessConnect(const ConnectionRelay* relay, bool success, const ConnectionStats& stats);
  void ProcessMessage(const ConnectionRelay* relay, const WebSocketSrMessage& message);
  void ProcessCancel(const ConnectionRelay* relay);
  void ProcessConnectionClosed(const ConnectionRelay* relay);
  // Event thread: the webhook connection's close was answered.
  void ProcessWebhookClosed();

  void ProcessRelease() override;

  // The address with the mode put between "/speech/recognition/" and "/cognitiveservices"; with
  // mode empty, the mode is taken from there. Without those markers both stay as they are.
  static void ApplyRecognitionMode(std::string& address, std::string& mode);

 protected:
  void OnOpen() override;
  void OnClose() override;

  void InitRequestSettings() override;
  bool SetRequestParameter(const std::string& name, const std::string& value) override;
  void SetLanguage(const std::string& language) override { m_RequestSettings.m_Language = language; }
  void SetMaxAlternatives(int64_t count) override { m_RequestSettings.m_MaxAlternatives = count; }
  void SetRecognitionMode(const std::string& mode) override;
  void FinalizeRequestSettings(mrcp_version_e version, RecognitionOptions& options) override;
  std::shared_ptr<RecogMethod> CreateMethod(const MethodReporter& reporter) override;
  std::shared_ptr<Webhook> CreateWebhook(const WebhookReporter& reporter) override;
  void GetDefaultParams(std::string& language, int64_t& maxAlternatives, bool& singleUtterance) const override;
  bool ComposeSpeechResult(mrcp_recog_completion_cause_e& cause, std::string& contentType, std::string& body) override;

 private:
  // RecognitionHost
  SpeechConnection* GetConnection() override { return m_pConnection; }
  bool SelectNextEndpoint(std::string& uri) override;
  void OnConnectResult(const std::string& uri, bool success) override;

  // Settles the endpoint, the key file's profile and the mode; false (logged) when the
  // recognition has no endpoint or no usable key file.
  bool PrepareService();
  bool IsConfiguredServiceUri(const std::string& uri) const;
  ServiceEndpoint* FindEndpoint(const std::string& uri) const;
  bool CreateConnection();
  // Lets go of the connection: it closes on the loop, and its close is awaited as an operation.
  void CloseConnection();
  // The channel's webhook connection, made at its first webhook call with that request's settings
  // and kept until the channel closes; counted as an operation until its close is answered.
  bool CreateWebhookConnection();
  void CloseWebhookConnection();
  bool OpenResampledWave(UtteranceManager::WaveFile& wave);
  std::string GetAttribute(const char* name) const;

  StreamingRecogSettings m_RequestSettings;
  WebhookSettings m_RequestWebhookSettings;

  // What the request set beyond the settings.
  std::string m_RequestMode;  // empty: from the settings or the address
  std::string m_RequestServiceUri;
  std::string m_RequestKeyFile;
  bool m_RequestKeyFileSet;
  int m_SaveResampled;                               // -1: as the utterance, else the request's choice
  std::map<std::string, std::string> m_QueryParams;  // "azure.stt." parameters

  // Settled at RECOGNIZE.
  std::string m_Mode;
  std::string m_Address;
  ServiceEndpoint* m_pEndpoint;         // the configured endpoint of m_Address, if it is one
  std::list<ServiceEndpoint*> m_Tried;  // endpoints this recognition tried
  std::string m_KeyFile;                // the key file the recognition's connection uses
  AuthProfile* m_pPendingProfile;       // acquired for a new connection
  bool m_ServiceReady;                  // PrepareService succeeded

  // Kept from recognition to recognition.
  std::string m_ChannelKeyFile;      // the channel attribute "subscription-key-file"
  ServiceEndpoint* m_pLiveEndpoint;  // where the last connect succeeded; later recognitions stay there
  std::shared_ptr<Link> m_pVeskLink;
  std::shared_ptr<ConnectionRelay> m_pRelay;
  SpeechConnection* m_pConnection;    // owned by m_pRelay; null once let go of
  AuthProfile* m_pConnectionProfile;  // the connection's (may be null)
  std::string m_ConnectionKeyFile;
  Resampler m_Resampler;
  std::weak_ptr<WebSocketRecognizeMethod> m_pMethod;
  // The relay of the connection the method talks to: only its answers reach the method (it may
  // be let go of while the method waits for its cancel).
  const ConnectionRelay* m_pMethodRelay;
  std::shared_ptr<WebhookRelay> m_pWebhookRelay;
  WebhookSender* m_pWebhookSender;  // owned by m_pWebhookRelay; null once let go of
};

}  // namespace VESK

#endif  // OXA_VESK_CHANNEL_H
