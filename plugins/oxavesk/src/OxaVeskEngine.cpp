#include "OxaVeskEngine.h"

#include "OxaLog.h"
#include "OxaPluginEntry.h"
#include "OxaVeskChannel.h"

namespace VESK {

Engine::Engine() : AzureEngine<RecogEngine>(SERVICE_RECOGNIZER, g_PluginTraits, "oxavesk-") {
  AddElementLoader("ws-streaming-recognition",
                   [this](const apr_xml_elem* elem, apr_pool_t*) { return m_StreamingRecogSettings.Load(elem); });
  AddElementLoader("webhook", [this](const apr_xml_elem* elem, apr_pool_t*) { return m_WebhookSettings.Load(elem); });
}

ChannelBase* Engine::CreateChannelObject() { return new Channel(this); }

SpeechConnection* Engine::CreateConnection(ConnectionHandler* handler, AuthProfile* profile) {
  WebSocketClient* client = GetWebSocketClient();
  if (!client) return nullptr;
  return new WebSocketConnection(handler, client, profile, GetMrcpEngine() ? GetMrcpEngine()->pool : nullptr);
}

void Engine::ResetSettings() {
  AzureEngine<RecogEngine>::ResetSettings();
  m_StreamingRecogSettings = StreamingRecogSettings();
  m_WebhookSettings = WebhookSettings();
}

bool Engine::ProcessOpen() {
  // Configured, but nothing carries it out yet: said so rather than silently ignored; results are
  // composed here.
  if (m_WebhookSettings.m_Enable)
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Webhook Not Supported Yet: results are not sent to %s",
            m_WebhookSettings.m_ServiceUri.c_str());
  return AzureEngine<RecogEngine>::ProcessOpen();
}

}  // namespace VESK
