// Name lookups of a client loop, shared by its connections: one DNS query per (host, port,
// family) at a time, however many connections wait for it, and its answer kept for a short
// while, so a storm of connections (or reconnects) to one service host sends one query, not one
// per connection, and does not stall on the one query a name server dropped.
#ifndef OXA_AZURE_RESOLVER_H
#define OXA_AZURE_RESOLVER_H

#include "OxaNamespace.h"

#include <event2/util.h>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

struct evdns_base;
struct evdns_getaddrinfo_request;

namespace OXA_NS {

class WebSocketClient;
class HostResolver;
struct HostQuery;

// One wait for an answer, owned by the connection that waits. Cancelling it, or destroying it,
// before the answer arrives means its callback never runs.
class HostLookup {
 public:
  // error: 0, or an EVUTIL_EAI_* code. addresses: the answer in the name server's order, valid
  // only during the call; null on error.
  typedef std::function<void(int error, const evutil_addrinfo* addresses)> Callback;

  HostLookup() : m_pQuery(nullptr) {}
  ~HostLookup() { Cancel(); }

  // Loop thread; also from inside another lookup's callback.
  void Cancel();
  bool IsPending() const { return m_pQuery != nullptr; }

 private:
  friend class HostResolver;
  HostLookup(const HostLookup&) = delete;
  HostLookup& operator=(const HostLookup&) = delete;

  HostQuery* m_pQuery;  // the query it waits for, null when not waiting
  std::list<HostLookup*>::iterator m_Position;
  Callback m_Callback;
};

class HostResolver {
 public:
  // Milliseconds of a monotonic clock.
  typedef std::function<int64_t()> Clock;

  // Long enough that a connection storm and its reconnects share one answer, short enough that a
  // service moving its address is followed soon.
  static const int64_t kAnswerLifetimeMs = 30000;

  // dns belongs to the client; clock defaults to the steady clock.
  HostResolver(WebSocketClient* client, evdns_base* dns, Clock clock = Clock());
  // Shuts down first.
  ~HostResolver();

  // Loop thread. Looks host up for a TCP connection to port (family: AF_UNSPEC, AF_INET or
  // AF_INET6); a lookup still pending is cancelled first. The callback runs on the loop exactly
  // once unless the lookup is cancelled, and may run before Resolve returns: for a numeric address
  // (brackets allowed), an answer still kept, or the hosts file. Waits are bounded by evdns's
  // timeouts. False (no callback) for port 0 or a bad family, or once shut down.
  bool Resolve(const std::string& host, uint16_t port, int family, HostLookup& lookup, HostLookup::Callback callback);

  // Loop thread (or the owner of a client that never started). Cancels the queries in flight and
  // forgets the kept answers; no waiter is called any more, and Resolve fails from now on. A
  // cancelled query finishes in a later pass of the loop, before the DNS base may be freed.
  void Shutdown();

 private:
  friend class HostLookup;
  HostResolver(const HostResolver&) = delete;
  HostResolver& operator=(const HostResolver&) = delete;

  struct Answer {
    std::shared_ptr<evutil_addrinfo> m_pAddresses;
    int64_t m_ExpiresAt;
  };

  int64_t Now() const;
  void Complete(HostQuery* query, int error, evutil_addrinfo* addresses);
  static void OnAnswer(int error, evutil_addrinfo* addresses, void* arg);

  WebSocketClient* m_pClient;
  evdns_base* m_pDns;
  Clock m_Clock;
  bool m_Shut;
  std::map<std::string, HostQuery*> m_Queries;  // in flight, by key
  std::map<std::string, Answer> m_Answers;      // kept, by key
};

}  // namespace OXA_NS

#endif  // OXA_AZURE_RESOLVER_H
