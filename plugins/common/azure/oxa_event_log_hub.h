/* libevent's log callback and its debug logging are settings of the whole process, while each
 * Azure plugin is a library of its own that the server may load beside the other and unload.
 * This small shared library, loaded once for all plugins of a process and never unloaded, keeps
 * the registry: libevent's callback is always the one of the earliest plugin still registered,
 * a plugin that leaves hands it to the next one (or back to libevent's default) before it can be
 * unloaded, and debug logging is on while any registered plugin asks for it. */
#ifndef OXA_EVENT_LOG_HUB_H
#define OXA_EVENT_LOG_HUB_H

#include <event2/event.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Any thread. Returns 0 when the registry is full. Each successful call is undone by one
 * oxa_event_log_hub_unregister with the same callback and debug flag. */
__attribute__((visibility("default"))) int oxa_event_log_hub_register(event_log_cb callback, int debug);
__attribute__((visibility("default"))) void oxa_event_log_hub_unregister(event_log_cb callback, int debug);

#ifdef __cplusplus
}
#endif

#endif /* OXA_EVENT_LOG_HUB_H */
