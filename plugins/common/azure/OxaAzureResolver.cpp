#include "azure/OxaAzureResolver.h"

#include "azure/OxaAzureClient.h"

#include <event2/dns.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>

namespace OXA_NS {

// A query in flight. evdns holds it as the callback's argument until its answer (or its
// cancellation) arrives, so once its resolver let go of it, it lives on until then.
struct HostQuery {
  HostResolver* m_pResolver;  // null once abandoned: the answer is only freed
  std::string m_Key;
  evdns_getaddrinfo_request* m_pRequest;
  std::list<HostLookup*> m_Waiters;
};

namespace {

evutil_addrinfo MakeHints(int family, int flags) {
  evutil_addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = flags;
  return hints;
}

}  // namespace

void HostLookup::Cancel() {
  if (!m_pQuery) return;
  if (m_pQuery->m_pResolver) OXA_ASSERT_LOOP(m_pQuery->m_pResolver->m_pClient);
  m_pQuery->m_Waiters.erase(m_Position);
  m_pQuery = nullptr;
  m_Callback = nullptr;
}

HostResolver::HostResolver(WebSocketClient* client, evdns_base* dns, Clock clock)
    : m_pClient(client), m_pDns(dns), m_Clock(std::move(clock)), m_Shut(false) {}

HostResolver::~HostResolver() { Shutdown(); }

int64_t HostResolver::Now() const {
  if (m_Clock) return m_Clock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool HostResolver::Resolve(const std::string& host, uint16_t port, int family, HostLookup& lookup,
                           HostLookup::Callback callback) {
  OXA_ASSERT_LOOP(m_pClient);
  lookup.Cancel();
  if (m_Shut || !m_pDns || port == 0 || (family != AF_UNSPEC && family != AF_INET && family != AF_INET6)) return false;
  const std::string service = std::to_string(port);

  // An address needs no query and nothing kept.
  const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
  const std::string literal = bracketed ? host.substr(1, host.size() - 2) : host;
  const evutil_addrinfo numeric = MakeHints(family, EVUTIL_AI_NUMERICHOST | EVUTIL_AI_NUMERICSERV);
  evutil_addrinfo* addresses = nullptr;
  if (evutil_getaddrinfo(literal.c_str(), service.c_str(), &numeric, &addresses) == 0 && addresses) {
    std::unique_ptr<evutil_addrinfo, void (*)(evutil_addrinfo*)> owned(addresses, &evutil_freeaddrinfo);
    callback(0, addresses);
    return true;
  }

  const std::string key = host + '\n' + service + '\n' + std::to_string(family);
  auto kept = m_Answers.find(key);
  if (kept != m_Answers.end()) {
    if (Now() < kept->second.m_ExpiresAt) {
      // Held here: the callback may start another lookup that drops this answer.
      const std::shared_ptr<evutil_addrinfo> answer = kept->second.m_pAddresses;
      callback(0, answer.get());
      return true;
    }
    m_Answers.erase(kept);
  }

  HostQuery* query = nullptr;
  auto flight = m_Queries.find(key);
  const bool start = flight == m_Queries.end();
  if (start) {
    query = new HostQuery{this, key, nullptr, {}};
    m_Queries[key] = query;
  } else {
    query = flight->second;
  }
  lookup.m_pQuery = query;
  lookup.m_Position = query->m_Waiters.insert(query->m_Waiters.end(), &lookup);
  lookup.m_Callback = std::move(callback);
  if (start) {
    // Same hints as libevent's own connect by name. Null: answered (and the query completed)
    // already, from the hosts file or with an error.
    const evutil_addrinfo hints = MakeHints(family, 0);
    evdns_getaddrinfo_request* request =
        evdns_getaddrinfo(m_pDns, host.c_str(), service.c_str(), &hints, &HostResolver::OnAnswer, query);
    if (request) query->m_pRequest = request;
  }
  return true;
}

void HostResolver::OnAnswer(int error, evutil_addrinfo* addresses, void* arg) {
  HostQuery* query = static_cast<HostQuery*>(arg);
  if (!query->m_pResolver) {
    if (addresses) evutil_freeaddrinfo(addresses);
    delete query;
    return;
  }
  query->m_pResolver->Complete(query, error, addresses);
}

void HostResolver::Complete(HostQuery* query, int error, evutil_addrinfo* addresses) {
  const std::shared_ptr<evutil_addrinfo> answer(addresses, [](evutil_addrinfo* list) {
    if (list) evutil_freeaddrinfo(list);
  });
  m_Queries.erase(query->m_Key);
  query->m_pRequest = nullptr;
  // Failures are not kept: the next connection asks again.
  if (error == 0 && addresses) {
    const int64_t now = Now();
    for (auto it = m_Answers.begin(); it != m_Answers.end();)
      it = now < it->second.m_ExpiresAt ? std::next(it) : m_Answers.erase(it);
    m_Answers[query->m_Key] = Answer{answer, now + kAnswerLifetimeMs};
  }
  if (error == 0 && !addresses) error = EVUTIL_EAI_NODATA;
  // One waiter at a time off the list: a callback may cancel (or free) a waiter still on it, or
  // shut the resolver down.
  while (!query->m_Waiters.empty() && !m_Shut) {
    HostLookup* lookup = query->m_Waiters.front();
    query->m_Waiters.pop_front();
    lookup->m_pQuery = nullptr;
    HostLookup::Callback callback = std::move(lookup->m_Callback);
    lookup->m_Callback = nullptr;
    callback(error, error == 0 ? answer.get() : nullptr);
  }
  for (HostLookup* lookup : query->m_Waiters) {
    lookup->m_pQuery = nullptr;
    lookup->m_Callback = nullptr;
  }
  delete query;
}

void HostResolver::Shutdown() {
  m_Shut = true;
  m_Answers.clear();
  std::map<std::string, HostQuery*> queries;
  queries.swap(m_Queries);
  for (auto& entry : queries) {
    HostQuery* query = entry.second;
    for (HostLookup* lookup : query->m_Waiters) {
      lookup->m_pQuery = nullptr;
      lookup->m_Callback = nullptr;
    }
    query->m_Waiters.clear();
    query->m_pResolver = nullptr;
    // evdns answers a cancelled query with EVUTIL_EAI_CANCEL in a later pass, which frees it.
    if (query->m_pRequest)
      evdns_getaddrinfo_cancel(query->m_pRequest);
    else
      delete query;
  }
}

}  // namespace OXA_NS
