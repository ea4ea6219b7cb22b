#include "OxaVeskEngine.h"

#include "OxaLog.h"
#include "OxaPluginEntry.h"
#include "OxaVeskChannel.h"

#include <dlfcn.h>

namespace VESK {

namespace {

// The resampler's libsoxr brings in libgomp, which allocates once when it is loaded and cannot give
// that back when it is unloaded with the plugin: it stays loaded for the life of the process, so a
// server that loads the plugin again neither leaks nor initialises it twice.
void KeepOpenMpLoaded() { dlopen("libgomp.so.1", RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE); }

}  // namespace

Engine::Engine() : AzureEngine<RecogEngine>(SERVICE_RECOGNIZER, g_PluginTraits, "oxavesk-") {
  KeepOpenMpLoaded();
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
