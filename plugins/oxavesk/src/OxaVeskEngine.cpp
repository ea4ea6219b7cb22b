#include "OxaVeskEngine.h"

#include "OxaConfigUtils.h"
#include "OxaLog.h"
#include "OxaPluginEntry.h"
#include "OxaVeskChannel.h"

#include <dlfcn.h>
#include <strings.h>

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

WebhookSender* Engine::CreateWebhookSender(const WebhookConnectionSettings& settings,
                                           WebhookSender::Observer* observer) {
  WebSocketClient* client = GetWebSocketClient();
  if (!client) return nullptr;
  return new WebhookConnection(settings, observer, client);
}

void Engine::ResetSettings() {
  AzureEngine<RecogEngine>::ResetSettings();
  m_StreamingRecogSettings = StreamingRecogSettings();
  m_WebhookSettings = WebhookSettings();
}

bool Engine::ProcessOpen() {
  // Said once at open rather than found out call by call.
  const WebhookSettings& webhook = m_WebhookSettings;
  const char* uri = webhook.m_ServiceUri.c_str();
  const std::string shown = UriForLog(webhook.m_ServiceUri);
  const bool https = strncasecmp(uri, "https://", 8) == 0;
  if (webhook.m_Enable && !https && strncasecmp(uri, "http://", 7) != 0)
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING,
            "Webhook Service URI [%s] Not http:// or https://: every webhook call fails", shown.c_str());
  else if (webhook.m_Enable && !https && !webhook.m_AuthToken.empty())
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Webhook Token Sent Unencrypted to %s", shown.c_str());
  return AzureEngine<RecogEngine>::ProcessOpen();
}

}  // namespace VESK
