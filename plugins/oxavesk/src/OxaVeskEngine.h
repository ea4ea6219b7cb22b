// The Azure recognizer's engine: its settings, the client loop on which the WebSocket
// connections and token requests run, the access-token profiles and the service endpoints.
#ifndef OXA_VESK_ENGINE_H
#define OXA_VESK_ENGINE_H

#include "OxaVeskConnection.h"
#include "OxaVeskSettings.h"
#include "OxaWebhookConnection.h"
#include "azure/OxaAzureEngine.h"
#include "recog/OxaRecogEngine.h"

namespace VESK {

class Engine : public AzureEngine<RecogEngine> {
 public:
  Engine();

  ChannelBase* CreateChannelObject() override;

  // Event thread.
  const StreamingRecogSettings& GetStreamingRecogSettings() const { return m_StreamingRecogSettings; }
  const WebhookSettings& GetWebhookSettings() const { return m_WebhookSettings; }
  // A channel's connection to the speech service on the client loop, answering handler; profile
  // may be null. Null when there is no loop.
  virtual SpeechConnection* CreateConnection(ConnectionHandler* handler, AuthProfile* profile);
  // A channel's webhook connection on the client loop, answering observer. Null when there is no
  // loop.
  virtual WebhookSender* CreateWebhookSender(const WebhookConnectionSettings& settings,
                                             WebhookSender::Observer* observer);

 protected:
  const AzureServiceSettings& GetServiceSettings() const override { return m_StreamingRecogSettings; }
  void ResetSettings() override;
  bool ProcessOpen() override;

 private:
  StreamingRecogSettings m_StreamingRecogSettings;
  WebhookSettings m_WebhookSettings;
};

}  // namespace VESK

#endif  // OXA_VESK_ENGINE_H
