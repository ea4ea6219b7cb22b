#include "OxaAzureEventLog.h"

#include "OxaLog.h"

#include <event2/event.h>

#include "azure/oxa_event_log_hub.h"

namespace OXA_NS {

void OnLibeventLog(int severity, const char* message) {
  apt_log_priority_e priority = APT_PRIO_DEBUG;
  if (severity == EVENT_LOG_MSG)
    priority = APT_PRIO_INFO;
  else if (severity == EVENT_LOG_WARN)
    priority = APT_PRIO_WARNING;
  else if (severity == EVENT_LOG_ERR)
    priority = APT_PRIO_ERROR;
  apt_log(OXA_LOG_MARK, priority, "%s", message ? message : "");
}

bool RegisterEventLog(bool debugLogging) { return oxa_event_log_hub_register(&OnLibeventLog, debugLogging) != 0; }

void UnregisterEventLog(bool debugLogging) { oxa_event_log_hub_unregister(&OnLibeventLog, debugLogging); }

}  // namespace OXA_NS
