/*
 * Sends libevent's process-wide log output to the plugin's log, hiding header secrets on the way,
 * and registers that callback through the shared hub.
 */
#include "OxaAzureEventLog.h"

#include "OxaConfigUtils.h"
#include "OxaLog.h"

#include <event2/event.h>
#include <strings.h>

#include "azure/oxa_event_log_hub.h"

namespace OXA_NS {

// Only the first "key: " in the message is examined. Example: "key: Authorization val: Bearer
// abc\r\n" keeps everything up to " val: ", replaces the 10 characters "Bearer abc" with
// HiddenSecret(10), and keeps the trailing CR/LF so the line still ends as before.
std::string MaskEventLogSecrets(const char* message) {
  std::string text = message ? message : "";
  static const std::string keyMark = "key: ";
  static const std::string valueMark = " val: ";
  const size_t key = text.find(keyMark);
  if (key == std::string::npos) return text;
  const size_t nameStart = key + keyMark.size();
  const size_t value = text.find(valueMark, nameStart);
  if (value == std::string::npos) return text;
  const std::string name = text.substr(nameStart, value - nameStart);
  if (strcasecmp(name.c_str(), "authorization") != 0 && strcasecmp(name.c_str(), "proxy-authorization") != 0 &&
      !IsSecretAttribute(name.c_str()))
    return text;
  const size_t valueStart = value + valueMark.size();
  size_t valueEnd = text.size();
  while (valueEnd > valueStart && (text[valueEnd - 1] == '\n' || text[valueEnd - 1] == '\r')) valueEnd--;
  text.replace(valueStart, valueEnd - valueStart, HiddenSecret(valueEnd - valueStart));
  return text;
}

// Severities other than MSG, WARN and ERR, libevent's debug level among them, are logged at debug
// priority.
void OnLibeventLog(int severity, const char* message) {
  apt_log_priority_e priority = APT_PRIO_DEBUG;
  if (severity == EVENT_LOG_MSG)
    priority = APT_PRIO_INFO;
  else if (severity == EVENT_LOG_WARN)
    priority = APT_PRIO_WARNING;
  else if (severity == EVENT_LOG_ERR)
    priority = APT_PRIO_ERROR;
  // Debug messages show request headers: keys and tokens among them.
  apt_log(OXA_LOG_MARK, priority, "%s", MaskEventLogSecrets(message).c_str());
}

// The hub's nonzero return counts as success.
bool RegisterEventLog(bool debugLogging) { return oxa_event_log_hub_register(&OnLibeventLog, debugLogging) != 0; }

void UnregisterEventLog(bool debugLogging) { oxa_event_log_hub_unregister(&OnLibeventLog, debugLogging); }

}  // namespace OXA_NS
