#include "azure/OxaAzureClient.h"

#include "OxaLog.h"
#include "azure/OxaAzureEventLog.h"
#include "azure/OxaAzureResolver.h"
#include "azure/OxaAzureTls.h"

#include <event2/dns.h>
#include <event2/event.h>

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace OXA_NS {

void CheckOnLoop(const WebSocketClient* client, const char* file, int line) {
  if (client && client->IsCurrentThread()) return;
  fprintf(stderr, "%s:%d: called off the client loop's thread\n", file, line);
  abort();
}

bool WebSocketClient::Observer::OnStart(WebSocketClient*) { return true; }

void WebSocketClient::Observer::OnShutdown(WebSocketClient*) {}

// Ends the loop; events queued behind it are never processed.
class WebSocketClient::ShutdownEvent : public Event {
 public:
  explicit ShutdownEvent(WebSocketClient* client) : m_pClient(client) {}
  void Process() override { m_pClient->ProcessShutdown(); }

 private:
  WebSocketClient* m_pClient;
};

WebSocketClient::WebSocketClient(const std::string& name, const TlsSettings& tls, bool debugLogging)
    : m_Name(name),
      m_Tls(tls),
      m_DebugLogging(debugLogging),
      m_pObserver(nullptr),
      m_ThreadId(std::thread::id()),
      m_Running(false),
      m_WakeFd(-1),
      m_WakePending(false),
      m_Ended(false),
      m_pWakeEvent(nullptr),
      m_pBase(nullptr),
      m_pDnsBase(nullptr),
      m_pResolver(nullptr),
      m_pSslContext(nullptr),
      m_pReleaseEvent(nullptr),
      m_LogRegistered(false) {}

WebSocketClient::~WebSocketClient() {
  Shutdown(true);
  std::lock_guard<std::mutex> lock(m_Mutex);
  for (Event* event : m_Queue) delete event;
  m_Queue.clear();
}

bool WebSocketClient::Create() {
  if (m_pBase || m_Ended) return false;
  m_LogRegistered = RegisterEventLog(m_DebugLogging);

  m_pSslContext = CreateTlsClientContext(m_Tls);
  if (!m_pSslContext) {
    FreeBase();
    return false;
  }
  m_pBase = event_base_new();
  if (!m_pBase) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to initialize event base");
    FreeBase();
    return false;
  }
  m_pDnsBase = evdns_base_new(m_pBase, EVDNS_BASE_INITIALIZE_NAMESERVERS | EVDNS_BASE_DISABLE_WHEN_INACTIVE);
  if (!m_pDnsBase) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to initialize async DNS event base");
    FreeBase();
    return false;
  }
  m_pResolver = new HostResolver(this, m_pDnsBase);
  // Other threads wake the loop through an eventfd, not through libevent: the base is only ever
  // touched by the loop, so the plugin needs none of libevent's process-wide thread set-up.
  m_WakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  m_pReleaseEvent = event_new(m_pBase, -1, 0, &WebSocketClient::OnRelease, this);
  m_pWakeEvent =
      m_WakeFd >= 0 ? event_new(m_pBase, m_WakeFd, EV_READ | EV_PERSIST, &WebSocketClient::OnWake, this) : nullptr;
  if (!m_pReleaseEvent || !m_pWakeEvent || event_add(m_pWakeEvent, nullptr) != 0) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to create the WS client's wake-up event");
    FreeBase();
    return false;
  }
  return true;
}

bool WebSocketClient::Start() {
  if (!m_pBase || m_Thread.joinable()) return false;
  apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Start WS client");
  try {
    m_Thread = std::thread(&WebSocketClient::RunEventLoop, this);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

void WebSocketClient::RunEventLoop() {
  // A peer that closed makes a write raise SIGPIPE in the writing thread, which would end the
  // whole server: blocked here, the write fails with EPIPE and the connection reports it.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  m_ThreadId.store(std::this_thread::get_id(), std::memory_order_release);
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Start HTTP client event loop");
  m_Running.store(true, std::memory_order_release);
  if (m_pObserver) m_pObserver->OnStart(this);
  // The loop blocks while nothing is pending: posts wake it through the eventfd, whose count stays
  // readable until the loop has read it, so no wake-up between two checks is lost.
  event_base_loop(m_pBase, EVLOOP_NO_EXIT_ON_EMPTY);
  // Resources that registered after the shutdown began.
  ReleaseResources();
  RunReleases();
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Ended HTTP client event loop");
  if (m_pObserver) m_pObserver->OnShutdown(this);
  RunReleases();
  // Before the last pass: the cancelled lookups and name server probes finish in it.
  if (m_pResolver) m_pResolver->Shutdown();
  if (m_pDnsBase) evdns_base_clear_nameservers_and_suspend(m_pDnsBase);
  // libevent finishes freed bufferevents in a later pass of the loop: one more pass, without
  // waiting, lets them go before the base does.
  event_base_loop(m_pBase, EVLOOP_NONBLOCK);
  RunReleases();
  FreeBase();
  // A later thread may get the same id.
  m_ThreadId.store(std::thread::id(), std::memory_order_release);
}

void WebSocketClient::OnWake(evutil_socket_t, short, void* arg) {
  static_cast<WebSocketClient*>(arg)->ProcessPostedEvents();
}

void WebSocketClient::ProcessPostedEvents() {
  OXA_ASSERT_LOOP(this);
  uint64_t count;
  while (read(m_WakeFd, &count, sizeof(count)) > 0) {
  }
  // The wake-up stays pending while the queue is drained, so posts meanwhile write nothing: it
  // is cleared under the lock that finds the queue empty, and any later post writes again.
  for (int i = 0; i < kEventBatch; i++) {
    Event* event = nullptr;
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      if (m_Queue.empty()) {
        m_WakePending = false;
        return;
      }
      if (!m_Running.load(std::memory_order_relaxed)) return;
      event = m_Queue.front();
      m_Queue.pop_front();
    }
    event->Process();
    delete event;
  }
  // More than one batch: network events get their turn first, then the wake-up still pending.
  std::lock_guard<std::mutex> lock(m_Mutex);
  WriteWake();
}

void WebSocketClient::Wake() {
  if (m_WakePending) return;
  m_WakePending = true;
  WriteWake();
}

void WebSocketClient::WriteWake() {
  if (m_WakeFd < 0) return;
  const uint64_t one = 1;
  if (write(m_WakeFd, &one, sizeof(one)) != static_cast<ssize_t>(sizeof(one)))
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to wake the WS client");
}

bool WebSocketClient::PostEvent(Event* event) {
  if (!event) return false;
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (m_Ended || m_WakeFd < 0) {
    delete event;
    return false;
  }
  m_Queue.push_back(event);
  Wake();
  return true;
}

void WebSocketClient::ProcessShutdown() {
  OXA_ASSERT_LOOP(this);
  apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Process WS client shutdown");
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Ended = true;
  }
  ReleaseResources();
  m_Running.store(false, std::memory_order_release);
  event_base_loopbreak(m_pBase);
}

void WebSocketClient::ReleaseResources() {
  // A resource unregisters itself while it lets go, so take them one at a time.
  while (!m_Resources.empty()) {
    LoopResource* resource = m_Resources.front();
    m_Resources.pop_front();
    resource->ReleaseLoopResources();
  }
}

void WebSocketClient::AddLoopResource(LoopResource* resource) {
  OXA_ASSERT_LOOP(this);
  if (std::find(m_Resources.begin(), m_Resources.end(), resource) == m_Resources.end()) m_Resources.push_back(resource);
}

void WebSocketClient::RemoveLoopResource(LoopResource* resource) {
  OXA_ASSERT_LOOP(this);
  m_Resources.remove(resource);
}

void WebSocketClient::ReleaseLater(std::function<void()> release) {
  OXA_ASSERT_LOOP(this);
  m_Releases.push_back(std::move(release));
  if (m_pReleaseEvent) event_active(m_pReleaseEvent, EV_READ, 0);
}

void WebSocketClient::OnRelease(evutil_socket_t, short, void* arg) {
  static_cast<WebSocketClient*>(arg)->RunReleases();
}

void WebSocketClient::RunReleases() {
  while (!m_Releases.empty()) {
    std::function<void()> release = std::move(m_Releases.front());
    m_Releases.pop_front();
    release();
  }
}

bool WebSocketClient::Shutdown(bool wait) {
  if (m_Thread.joinable()) {
    apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Shut down WS client");
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      if (!m_Ended && m_WakeFd >= 0) {
        m_Queue.push_back(new ShutdownEvent(this));
        Wake();
      }
    }
    if (wait) WaitForShutdown();
    return true;
  }
  // Never started: nothing ran on the base, so the owner tears it down.
  if (m_pBase || m_pSslContext || m_LogRegistered) {
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      m_Ended = true;
    }
    ReleaseResources();
    RunReleases();
    FreeBase();
  }
  return false;
}

void WebSocketClient::WaitForShutdown() {
  if (m_Thread.joinable() && !IsCurrentThread()) m_Thread.join();
  std::lock_guard<std::mutex> lock(m_Mutex);
  for (Event* event : m_Queue) delete event;
  m_Queue.clear();
}

void WebSocketClient::FreeBase() {
  if (m_pWakeEvent) {
    event_free(m_pWakeEvent);
    m_pWakeEvent = nullptr;
  }
  {
    // Posters write to the eventfd under the lock: it is closed under it too.
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Ended = true;
    if (m_WakeFd >= 0) {
      close(m_WakeFd);
      m_WakeFd = -1;
    }
  }
  if (m_pReleaseEvent) {
    event_free(m_pReleaseEvent);
    m_pReleaseEvent = nullptr;
  }
  if (m_pResolver) {
    m_pResolver->Shutdown();
    delete m_pResolver;
    m_pResolver = nullptr;
  }
  if (m_pDnsBase) {
    // evdns_base_free closes a name server's socket before its event leaves the base, so the
    // loop would then touch a descriptor number another thread may already have reused: the
    // servers go first, in the right order.
    evdns_base_clear_nameservers_and_suspend(m_pDnsBase);
    evdns_base_free(m_pDnsBase, 0);
    m_pDnsBase = nullptr;
  }
  if (m_pBase) {
    event_base_free(m_pBase);
    m_pBase = nullptr;
  }
  if (m_pSslContext) {
    SSL_CTX_free(m_pSslContext);
    m_pSslContext = nullptr;
  }
  if (m_LogRegistered) {
    m_LogRegistered = false;
    UnregisterEventLog(m_DebugLogging);
  }
}

// ---------- LoopTimer ----------

bool LoopTimer::Start(WebSocketClient* client, int64_t ms, std::function<void()> callback) {
  OXA_ASSERT_LOOP(client);
  if (m_pEvent && m_pClient != client) Reset();
  if (!m_pEvent) {
    m_pEvent = evtimer_new(client->GetEventBase(), &LoopTimer::OnTimer, this);
    if (!m_pEvent) return false;
    m_pClient = client;
  }
  m_Callback = std::move(callback);
  if (ms < 0) ms = 0;
  struct timeval timeout;
  timeout.tv_sec = static_cast<time_t>(ms / 1000);
  timeout.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return evtimer_add(m_pEvent, &timeout) == 0;
}

void LoopTimer::Stop() {
  if (m_pEvent) {
    OXA_ASSERT_LOOP(m_pClient);
    evtimer_del(m_pEvent);
  }
}

void LoopTimer::Reset() {
  if (m_pEvent) {
    OXA_ASSERT_LOOP(m_pClient);
    event_free(m_pEvent);
    m_pEvent = nullptr;
  }
  m_pClient = nullptr;
  m_Callback = nullptr;
}

bool LoopTimer::IsArmed() const { return m_pEvent && evtimer_pending(m_pEvent, nullptr); }

void LoopTimer::OnTimer(evutil_socket_t, short, void* arg) {
  LoopTimer* timer = static_cast<LoopTimer*>(arg);
  // A copy: the callback may start the timer again with another one.
  std::function<void()> callback = timer->m_Callback;
  if (callback) callback();
}

}  // namespace OXA_NS
