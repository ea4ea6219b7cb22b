#include "OxaAzureEventLog.h"

#include "OxaLog.h"

#include <event2/event.h>

#include <pthread.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace OXA_NS {

namespace {

const char kHubVariable[] = "OXA_LIBEVENT_LOG_HUB";
// Names the layout below; a registry of another layout is left alone.
const uint64_t kHubMagic = 0x4f58414556484231ull;  // "OXAEVHB1"
const size_t kMaxEntries = 16;

struct HubEntry {
  event_log_cb m_Callback;
  unsigned m_Refs;
  unsigned m_DebugRefs;
};

// Lives for the rest of the process once made: a plugin that made it may be unloaded while
// another still uses it.
struct Hub {
  uint64_t m_Magic;
  pthread_mutex_t m_Mutex;
  HubEntry m_Entries[kMaxEntries];  // guarded by m_Mutex, in registration order
  size_t m_Count;                   // guarded by m_Mutex
};

std::mutex g_LookupMutex;
Hub* g_pHub = nullptr;  // guarded by g_LookupMutex

// The environment names the registry with the process id, so a child process that inherited
// the variable makes a registry of its own.
Hub* FindHub() {
  std::lock_guard<std::mutex> lock(g_LookupMutex);
  if (g_pHub) return g_pHub;
  const long pid = static_cast<long>(getpid());
  if (const char* text = getenv(kHubVariable)) {
    long owner = 0;
    uintmax_t address = 0;
    if (sscanf(text, "%ld:%" SCNxMAX, &owner, &address) == 2 && owner == pid && address != 0) {
      Hub* hub = reinterpret_cast<Hub*>(static_cast<uintptr_t>(address));
      if (hub->m_Magic != kHubMagic) return nullptr;
      g_pHub = hub;
      return hub;
    }
  }
  Hub* hub = static_cast<Hub*>(calloc(1, sizeof(Hub)));
  if (!hub) return nullptr;
  hub->m_Magic = kHubMagic;
  pthread_mutex_init(&hub->m_Mutex, nullptr);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_ignore_object(hub);
#endif
  char value[64];
  snprintf(value, sizeof(value), "%ld:%" PRIxMAX, pid, static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(hub)));
  setenv(kHubVariable, value, 1);
  g_pHub = hub;
  return hub;
}

// Under the hub's mutex.
void Apply(const Hub* hub) {
  event_log_cb callback = nullptr;
  bool debug = false;
  for (size_t i = 0; i < hub->m_Count; i++) {
    if (!callback) callback = hub->m_Entries[i].m_Callback;
    debug = debug || hub->m_Entries[i].m_DebugRefs > 0;
  }
  event_set_log_callback(callback);
  event_enable_debug_logging(debug ? EVENT_DBG_ALL : EVENT_DBG_NONE);
}

}  // namespace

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

bool RegisterEventLog(bool debugLogging) {
  Hub* hub = FindHub();
  if (!hub) return false;
  pthread_mutex_lock(&hub->m_Mutex);
  HubEntry* entry = nullptr;
  for (size_t i = 0; i < hub->m_Count && !entry; i++) {
    if (hub->m_Entries[i].m_Callback == &OnLibeventLog) entry = &hub->m_Entries[i];
  }
  if (!entry && hub->m_Count < kMaxEntries) {
    entry = &hub->m_Entries[hub->m_Count++];
    *entry = HubEntry{&OnLibeventLog, 0, 0};
  }
  if (entry) {
    entry->m_Refs++;
    if (debugLogging) entry->m_DebugRefs++;
    Apply(hub);
  }
  pthread_mutex_unlock(&hub->m_Mutex);
  return entry != nullptr;
}

void UnregisterEventLog(bool debugLogging) {
  Hub* hub = FindHub();
  if (!hub) return;
  pthread_mutex_lock(&hub->m_Mutex);
  for (size_t i = 0; i < hub->m_Count; i++) {
    HubEntry& entry = hub->m_Entries[i];
    if (entry.m_Callback != &OnLibeventLog) continue;
    if (debugLogging && entry.m_DebugRefs > 0) entry.m_DebugRefs--;
    if (entry.m_Refs > 0 && --entry.m_Refs == 0) {
      for (size_t j = i + 1; j < hub->m_Count; j++) hub->m_Entries[j - 1] = hub->m_Entries[j];
      hub->m_Count--;
    }
    Apply(hub);
    break;
  }
  pthread_mutex_unlock(&hub->m_Mutex);
}

}  // namespace OXA_NS
