#include "oxa_event_log_hub.h"

#include <pthread.h>
#include <stddef.h>

#define OXA_EVENT_LOG_HUB_MAX 16

typedef struct {
  event_log_cb callback;
  unsigned refs;
  unsigned debug_refs;
} hub_entry_t;

static pthread_mutex_t hub_mutex = PTHREAD_MUTEX_INITIALIZER;
static hub_entry_t hub_entries[OXA_EVENT_LOG_HUB_MAX]; /* guarded by hub_mutex, in registration order */
static size_t hub_count;                               /* guarded by hub_mutex */

/* Under hub_mutex. */
static void hub_apply(void) {
  event_log_cb callback = NULL;
  int debug = 0;
  size_t i;
  for (i = 0; i < hub_count; i++) {
    if (!callback) callback = hub_entries[i].callback;
    if (hub_entries[i].debug_refs > 0) debug = 1;
  }
  event_set_log_callback(callback);
  event_enable_debug_logging(debug ? EVENT_DBG_ALL : EVENT_DBG_NONE);
}

int oxa_event_log_hub_register(event_log_cb callback, int debug) {
  hub_entry_t* entry = NULL;
  size_t i;
  pthread_mutex_lock(&hub_mutex);
  for (i = 0; i < hub_count && !entry; i++) {
    if (hub_entries[i].callback == callback) entry = &hub_entries[i];
  }
  if (!entry && hub_count < OXA_EVENT_LOG_HUB_MAX) {
    entry = &hub_entries[hub_count++];
    entry->callback = callback;
    entry->refs = 0;
    entry->debug_refs = 0;
  }
  if (entry) {
    entry->refs++;
    if (debug) entry->debug_refs++;
    hub_apply();
  }
  pthread_mutex_unlock(&hub_mutex);
  return entry != NULL;
}

void oxa_event_log_hub_unregister(event_log_cb callback, int debug) {
  size_t i, j;
  pthread_mutex_lock(&hub_mutex);
  for (i = 0; i < hub_count; i++) {
    hub_entry_t* entry = &hub_entries[i];
    if (entry->callback != callback) continue;
    if (debug && entry->debug_refs > 0) entry->debug_refs--;
    if (entry->refs > 0 && --entry->refs == 0) {
      for (j = i + 1; j < hub_count; j++) hub_entries[j - 1] = hub_entries[j];
      hub_count--;
    }
    hub_apply();
    break;
  }
  pthread_mutex_unlock(&hub_mutex);
}
