// libevent's log callback and its debug logging are settings of the whole process, while each
// Azure plugin is a library of its own that the server may load next to the other and unload.
// The plugins therefore share one registry (found through the process environment, since they
// cannot see each other's symbols): libevent's callback is always the one of the earliest plugin
// still registered, a plugin that leaves hands it to the next one (or back to libevent's default)
// before it can be unloaded, and debug logging is on while any registered plugin asks for it.
#ifndef OXA_AZURE_EVENT_LOG_H
#define OXA_AZURE_EVENT_LOG_H

#include "OxaNamespace.h"

namespace OXA_NS {

// Any thread. Each call is undone by one UnregisterEventLog of the same plugin.
bool RegisterEventLog(bool debugLogging);
void UnregisterEventLog(bool debugLogging);

// This plugin's callback (messages go to the plugin's log source).
void OnLibeventLog(int severity, const char* message);

}  // namespace OXA_NS

#endif  // OXA_AZURE_EVENT_LOG_H
