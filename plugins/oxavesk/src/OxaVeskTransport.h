// The speech connection's byte stream on the client loop: name resolution through the loop's shared
// lookups and TCP, an optional CONNECT tunnel through an HTTP proxy, and TLS with the loop's
// verifying context. Every libevent object it makes is owned here and freed on the loop thread;
// after Release nothing reaches the session any more, and bytes written before a flushing
// Release still go out within a bounded time.
#ifndef OXA_VESK_TRANSPORT_H
#define OXA_VESK_TRANSPORT_H

#include "OxaVeskSession.h"
#include "azure/OxaAzureClient.h"
#include "azure/OxaAzureResolver.h"
#include "azure/OxaAzureTunnel.h"

#include <event2/util.h>

#include <cstdint>
#include <memory>
#include <string>

struct bufferevent;

namespace VESK {

class LoopTransport : public SessionTransport, private ProxyTunnel::Handler {
 public:
  // How long a release of an open stream waits for the peer to take the last bytes and end its side.
  static const int64_t kFlushLimitMs = 2000;
  // The longest message written to a TLS socket at once: libevent's bufferevent repeats a blocked
  // write with at most this many bytes, and SSL wants no fewer than the first attempt had.
  static const size_t kMaxWriteAtOnce = 16384;

  // name ends the log lines ("<%s>").
  LoopTransport(WebSocketClient* client, const std::string& name);
  // Any thread, after Shutdown.
  ~LoopTransport() override;

  // Loop thread: releases the stream and frees every libevent object of the transport.
  void Shutdown();
  void SetName(const std::string& name) { m_Name = name; }

  // Loop thread.
  bool Open(const TransportTarget& target, Observer* observer) override;
  bool Write(const void* data, size_t size) override;
  void Release(bool flush) override;

 private:
  enum Phase {
    PhaseIdle,
    PhaseConnecting,    // name resolution and TCP to the service or the proxy
    PhaseTunnelling,    // CONNECT exchange with the proxy
    PhaseTlsHandshake,  // TLS over a tunnel
    PhaseOpen
  };

  LoopTransport(const LoopTransport&) = delete;
  LoopTransport& operator=(const LoopTransport&) = delete;

  bufferevent* CreateServiceBufferevent(evutil_socket_t fd);
  // The service host's addresses arrived (or its lookup failed): connect to the first.
  void Connect(int error, const evutil_addrinfo* addresses);
  void OnTunnelOpen(evutil_socket_t fd) override;
  void OnTunnelFailed(int status) override;
  // Open: each message leaves as soon as it is written.
  void SendPromptly();
  // Writes what the socket takes at once when nothing is queued; returns the bytes taken.
  size_t WriteAtOnce(const void* data, size_t size);
  void ProcessInput();
  // dnsError: the failed lookup's EVUTIL_EAI_* code, 0 for an event of the connection.
  void ProcessEvent(short what, int dnsError);
  // Tells the session that the stream ended; from inside Open it waits for the loop's next turn.
  void Fail(TransportError error, int status);
  void FreeBufferevent();

  static void OnRead(bufferevent* bev, void* arg);
  static void OnEvent(bufferevent* bev, short what, void* arg);

  WebSocketClient* m_pClient;
  std::string m_Name;
  Observer* m_pObserver;  // null once released
  TransportTarget m_Target;
  Phase m_Phase;
  bool m_Opening;
  uint64_t m_Generation;
  bufferevent* m_pBev;
  HostLookup m_Lookup;  // the service host's, while connecting directly
  std::unique_ptr<ProxyTunnel> m_pTunnel;
  LoopTimer m_FailTimer;  // a failure found inside Open is reported from here
};

}  // namespace VESK

#endif  // OXA_VESK_TRANSPORT_H
