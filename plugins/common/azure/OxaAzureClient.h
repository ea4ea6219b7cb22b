// The client loop of an Azure plugin: one thread that owns a libevent base, its DNS resolver (and
// the lookups its connections share) and the TLS client context, and on which every connection,
// token request and timer of the plugin lives. Other threads hand work over by posting events;
// everything created on the base is released on the loop thread before the base is freed.
#ifndef OXA_AZURE_CLIENT_H
#define OXA_AZURE_CLIENT_H

#include "OxaNamespace.h"

#include <event2/util.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cassert>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

struct event;
struct event_base;
struct evdns_base;

namespace OXA_NS {

class HostResolver;
class WebSocketClient;

// Debug and sanitizer builds check that a loop-only entry point runs on its loop.
#ifdef TRELKA_DCHECKS
#define OXA_ASSERT_LOOP(client) ::OXA_NS::CheckOnLoop((client), __FILE__, __LINE__)
#else
#define OXA_ASSERT_LOOP(client) static_cast<void>(0)
#endif

// Aborts when called off the client's loop thread (through OXA_ASSERT_LOOP).
void CheckOnLoop(const WebSocketClient* client, const char* file, int line);

// Unit of work posted to the loop. The loop deletes it right after Process(); events still queued
// when the loop has ended are deleted without being processed.
class Event {
 public:
  virtual ~Event() {}
  // Loop thread.
  virtual void Process() = 0;
};

// An object that holds libevent objects of a loop (connections, requests, timers). It registers
// with the loop while it holds them; at shutdown the loop tells it to let go before the base goes.
class LoopResource {
 public:
  virtual ~LoopResource() {}
  // Loop thread: end pending work (its handlers are told) and free every libevent object.
  virtual void ReleaseLoopResources() = 0;
};

// How the loop's TLS client context checks servers.
struct TlsSettings {
  // Peer chain and host name are verified unless this is explicitly switched off.
  bool m_VerifyPeer = true;
  // PEM file of trusted roots replacing the system store; empty: the system store.
  std::string m_CaFile;
};

class WebSocketClient {
 public:
  class Observer {
   public:
    virtual ~Observer() {}
    // Loop thread, before any posted event runs.
    virtual bool OnStart(WebSocketClient* client);
    // Loop thread, after the loop's resources were released, before the base is freed.
    virtual void OnShutdown(WebSocketClient* client);
  };

  // name is informational ("WSL"); debugLogging turns on libevent's debug messages.
  WebSocketClient(const std::string& name, const TlsSettings& tls, bool debugLogging);
  // Ends a running loop first.
  ~WebSocketClient();

  void SetObserver(Observer* observer) { m_pObserver = observer; }

  // Owner thread. Creates the TLS context, the event base and the DNS resolver; false (logged)
  // when one cannot be created, in which case nothing is left behind.
  bool Create();
  // Owner thread, after Create: starts the loop thread. Events posted before run once it does.
  bool Start();
  // Owner thread. Ends the loop: resources are released on it, then its thread ends; with wait,
  // joins the thread. A client that was created but never started is torn down here.
  bool Shutdown(bool wait);
  void WaitForShutdown();

  // Any thread. Takes ownership of the event. False, and the event is deleted, once the loop has
  // ended or when the client was never created.
  bool PostEvent(Event* event);
  template <class E, class... Args>
  bool Post(Args&&... args) {
    return PostEvent(new E(std::forward<Args>(args)...));
  }

  bool IsCurrentThread() const { return m_ThreadId.load(std::memory_order_acquire) == std::this_thread::get_id(); }
  bool IsRunning() const { return m_Running.load(std::memory_order_acquire); }
  const std::string& GetName() const { return m_Name; }

  // Loop thread (or the owner before Start).
  event_base* GetEventBase() const { return m_pBase; }
  evdns_base* GetDnsBase() const { return m_pDnsBase; }
  // Connections look their hosts up through it, so that they share one query per host.
  HostResolver* GetResolver() const { return m_pResolver; }
  SSL_CTX* GetSslContext() const { return m_pSslContext; }
  bool VerifiesPeer() const { return m_Tls.m_VerifyPeer; }

  // Loop thread.
  void AddLoopResource(LoopResource* resource);
  void RemoveLoopResource(LoopResource* resource);
  // Runs release on the loop after the current callback has returned, or at shutdown before the
  // base is freed: for libevent objects that must not be freed from inside their own callbacks.
  void ReleaseLater(std::function<void()> release);

  // Events processed per wake-up before network events get their turn. Small: under load each
  // event is a send of tens of microseconds, and a service's answer waits behind the batch.
  static const int kEventBatch = 8;

 private:
  class ShutdownEvent;

  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  void RunEventLoop();
  void ProcessShutdown();
  void ProcessPostedEvents();
  // Under m_Mutex. Wake writes the eventfd unless a wake-up is already pending; WriteWake always.
  void Wake();
  void WriteWake();
  void RunReleases();
  void ReleaseResources();
  void FreeBase();
  static void OnWake(evutil_socket_t fd, short what, void* arg);
  static void OnRelease(evutil_socket_t fd, short what, void* arg);

  const std::string m_Name;
  const TlsSettings m_Tls;
  const bool m_DebugLogging;
  Observer* m_pObserver;

  std::thread m_Thread;
  std::atomic<std::thread::id> m_ThreadId;
  std::atomic<bool> m_Running;  // written by the loop thread

  std::mutex m_Mutex;
  std::deque<Event*> m_Queue;  // guarded by m_Mutex
  int m_WakeFd;                // eventfd; written and closed under m_Mutex
  bool m_WakePending;          // guarded by m_Mutex: the loop is due to drain the queue
  bool m_Ended;                // guarded by m_Mutex: no event is accepted any more
  event* m_pWakeEvent;         // the eventfd's read event, loop thread

  // Loop thread once started; the owner's before Start and after the join.
  event_base* m_pBase;
  evdns_base* m_pDnsBase;
  HostResolver* m_pResolver;
  SSL_CTX* m_pSslContext;
  event* m_pReleaseEvent;
  std::list<LoopResource*> m_Resources;
  std::deque<std::function<void()>> m_Releases;
  bool m_LogRegistered;
};

// A one-shot timer on a client loop, owned by its holder: destroying the holder's timer (on the
// loop thread) frees the libevent event with it.
class LoopTimer {
 public:
  LoopTimer() : m_pClient(nullptr), m_pEvent(nullptr) {}
  ~LoopTimer() { Reset(); }

  // Loop thread. (Re)arms the timer for ms milliseconds; the callback runs on the loop and may
  // restart or stop this timer, but not destroy it. False when the event cannot be made.
  bool Start(WebSocketClient* client, int64_t ms, std::function<void()> callback);
  void Stop();
  // Frees the event; the timer can be started again.
  void Reset();
  bool IsArmed() const;

 private:
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;
  static void OnTimer(evutil_socket_t fd, short what, void* arg);

  WebSocketClient* m_pClient;
  event* m_pEvent;
  std::function<void()> m_Callback;
};

}  // namespace OXA_NS

#endif  // OXA_AZURE_CLIENT_H
