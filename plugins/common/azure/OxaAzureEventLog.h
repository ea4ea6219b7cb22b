// libevent's log callback and its debug logging are settings of the whole process; the plugins
// share one registry of them in the small library oxa_event_log_hub (see oxa_event_log_hub.h).
#ifndef OXA_AZURE_EVENT_LOG_H
#define OXA_AZURE_EVENT_LOG_H

#include "OxaNamespace.h"

#include <string>

namespace OXA_NS {

// Any thread. Each call is undone by one UnregisterEventLog of the same plugin.
bool RegisterEventLog(bool debugLogging);
void UnregisterEventLog(bool debugLogging);

// This plugin's callback (messages go to the plugin's log source).
void OnLibeventLog(int severity, const char* message);

// libevent's debug messages show every HTTP header as "key: NAME val: VALUE": the value of an
// authorization header or of a secret-named one (a subscription key, a token) is replaced by its
// length. Other messages are kept as they are.
std::string MaskEventLogSecrets(const char* message);

}  // namespace OXA_NS

#endif  // OXA_AZURE_EVENT_LOG_H
