#include "OxaVeskTransport.h"

#include "OxaLog.h"
#include "azure/OxaAzureTls.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/dns.h>
#include <event2/event.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cassert>

namespace VESK {

namespace {

// Frees a connection's bufferevent, which closes its socket. What the peer sent that nobody read
// is of no interest any more, but left unread it would turn the close into a reset.
void FreeConnection(bufferevent* bev) {
  bufferevent_setcb(bev, nullptr, nullptr, nullptr, nullptr);
  const evutil_socket_t fd = bufferevent_getfd(bev);
  char sink[4096];
  for (int i = 0; fd >= 0 && i < 64 && recv(fd, sink, sizeof(sink), MSG_DONTWAIT) > 0; i++) {
  }
  bufferevent_free(bev);
}

// Holds a released connection until the bytes written last (a close frame) have left and the
// peer has ended its side too, or the flush limit has passed; then frees it. Our side is shut as
// soon as the bytes have left, and what the peer still sends is read and dropped, so the peer sees
// the end of the stream, not a reset for a late write of its own. It lives on the loop on its own,
// so the connection that released it may be gone already.
class FlushingCloser : public LoopResource {
 public:
  static void Start(WebSocketClient* client, bufferevent* bev) {
    FlushingCloser* closer = new FlushingCloser(client, bev);
    if (!closer->Arm()) closer->Finish();
  }

  void ReleaseLoopResources() override {
    Free();
    delete this;
  }

 private:
  FlushingCloser(WebSocketClient* client, bufferevent* bev)
      : m_pClient(client), m_pBev(bev), m_pTimer(nullptr), m_Shut(false) {}

  bool Arm() {
    m_pTimer = evtimer_new(m_pClient->GetEventBase(), &FlushingCloser::OnTimeout, this);
    if (!m_pTimer) return false;
    const struct timeval limit = {static_cast<time_t>(LoopTransport::kFlushLimitMs / 1000),
                                  static_cast<suseconds_t>((LoopTransport::kFlushLimitMs % 1000) * 1000)};
    evtimer_add(m_pTimer, &limit);
    bufferevent_setcb(m_pBev, &FlushingCloser::OnRead, &FlushingCloser::OnWrite, &FlushingCloser::OnEvent, this);
    bufferevent_enable(m_pBev, EV_READ | EV_WRITE);
    m_pClient->AddLoopResource(this);
    if (evbuffer_get_length(bufferevent_get_output(m_pBev)) == 0) Shut();
    return true;
  }

  void Shut() {
    if (m_Shut) return;
    m_Shut = true;
    shutdown(bufferevent_getfd(m_pBev), SHUT_WR);
  }

  void Finish() {
    m_pClient->RemoveLoopResource(this);
    Free();
    delete this;
  }

  void Free() {
    if (m_pBev) {
      FreeConnection(m_pBev);
      m_pBev = nullptr;
    }
    if (m_pTimer) {
      event_free(m_pTimer);
      m_pTimer = nullptr;
    }
  }

  static void OnRead(bufferevent* bev, void*) {
    evbuffer* input = bufferevent_get_input(bev);
    evbuffer_drain(input, evbuffer_get_length(input));
  }
  static void OnWrite(bufferevent* bev, void* arg) {
    if (evbuffer_get_length(bufferevent_get_output(bev)) == 0) static_cast<FlushingCloser*>(arg)->Shut();
  }
  // The peer's end, or an error.
  static void OnEvent(bufferevent*, short, void* arg) { static_cast<FlushingCloser*>(arg)->Finish(); }
  static void OnTimeout(evutil_socket_t, short, void* arg) { static_cast<FlushingCloser*>(arg)->Finish(); }

  WebSocketClient* m_pClient;
  bufferevent* m_pBev;
  event* m_pTimer;
  bool m_Shut;  // our side of the stream is shut
};

const char* GetPhaseText(int phase) {
  static const char* const kNames[] = {"idle", "connecting", "tunnelling", "tls handshake", "open"};
  return kNames[phase];
}

}  // namespace

LoopTransport::LoopTransport(WebSocketClient* client, const std::string& name)
    : m_pClient(client),
      m_Name(name),
      m_pObserver(nullptr),
      m_Phase(PhaseIdle),
      m_Opening(false),
      m_Generation(0),
      m_pBev(nullptr) {}

LoopTransport::~LoopTransport() {
  // Shutdown ran on the loop: nothing of libevent is left to free here.
  assert(!m_pBev && !m_pTunnel);
}

void LoopTransport::Shutdown() {
  Release(false);
  m_FailTimer.Reset();
}

bool LoopTransport::Open(const TransportTarget& target, Observer* observer) {
  OXA_ASSERT_LOOP(m_pClient);
  Release(false);
  m_Target = target;
  m_pObserver = observer;
  m_Phase = PhaseConnecting;
  m_Opening = true;
  bool started = false;
  if (target.m_ProxyUri.empty()) {
    m_pBev = CreateServiceBufferevent(-1);
    // Connections to one host share the loop's lookup; the TLS session keeps the name for its checks.
    if (m_pBev && m_pClient->GetResolver()->Resolve(
                      target.m_Host, target.m_Port, AF_UNSPEC, m_Lookup,
                      [this](int error, const evutil_addrinfo* addresses) { Connect(error, addresses); })) {
      started = true;
    } else if (m_pBev) {
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to connect to %s:%d <%s>", target.m_Host.c_str(),
              static_cast<int>(target.m_Port), m_Name.c_str());
    }
  } else {
    ProxyAddress proxy;
    // The proxy's port defaults to the service scheme's.
    if (!ParseProxyUri(target.m_ProxyUri, target.m_Tls ? 443 : 80, proxy)) {
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Malformed HTTP Proxy URI [%s] provided for <%s>",
              target.m_ProxyUri.c_str(), m_Name.c_str());
      // Reported like any failure of the connect, once Open has returned.
      started = true;
      Fail(TransportErrorAddress, 0);
    } else {
      m_pTunnel.reset(new ProxyTunnel(m_pClient, m_Name));
      started = m_pTunnel->Open(proxy, target.m_Host, target.m_Port, 0, this);
      if (started && m_pTunnel) m_Phase = PhaseTunnelling;
    }
  }
  m_Opening = false;
  if (!started) {
    FreeBufferevent();
    m_pTunnel.reset();
    m_pObserver = nullptr;
    m_Phase = PhaseIdle;
  }
  return started;
}

bufferevent* LoopTransport::CreateServiceBufferevent(evutil_socket_t fd) {
  bufferevent* bev = CreateConnectionBufferevent(m_pClient, fd, m_Target.m_Tls, m_Target.m_Host, m_Name);
  if (!bev) return nullptr;
  bufferevent_setcb(bev, &LoopTransport::OnRead, nullptr, &LoopTransport::OnEvent, this);
  bufferevent_enable(bev, EV_READ | EV_WRITE);
  return bev;
}

void LoopTransport::Connect(int error, const evutil_addrinfo* addresses) {
  if (!m_pBev) return;
  // Failures take the path libevent's connect by name reported them on.
  if (error) {
    ProcessEvent(BEV_EVENT_ERROR, error);
  } else if (bufferevent_socket_connect(m_pBev, addresses->ai_addr, static_cast<int>(addresses->ai_addrlen)) != 0) {
    ProcessEvent(BEV_EVENT_ERROR, 0);
  }
}

void LoopTransport::OnTunnelOpen(evutil_socket_t fd) {
  m_pTunnel.reset();
  if (!m_pObserver) {
    evutil_closesocket(fd);
    return;
  }
  m_pBev = CreateServiceBufferevent(fd);
  if (!m_pBev) {
    evutil_closesocket(fd);
    Fail(m_Target.m_Tls ? TransportErrorTls : TransportErrorFailed, 0);
    return;
  }
  if (m_Target.m_Tls) {
    // Connected once the handshake is done.
    m_Phase = PhaseTlsHandshake;
    return;
  }
  m_Phase = PhaseOpen;
  SendPromptly();
  m_pObserver->OnTransportOpen();
}

void LoopTransport::OnTunnelFailed(int status) {
  // A tunnel that fails inside Open is let go with the deferred report.
  if (!m_Opening) m_pTunnel.reset();
  Fail(status ? TransportErrorProxyRefused : TransportErrorProxy, status);
}

bool LoopTransport::Write(const void* data, size_t size) {
  OXA_ASSERT_LOOP(m_pClient);
  if (!m_pBev || m_Phase != PhaseOpen) return false;
  const size_t taken = WriteAtOnce(data, size);
  if (taken == size) return true;
  return bufferevent_write(m_pBev, static_cast<const char*>(data) + taken, size - taken) == 0;
}

void LoopTransport::SendPromptly() {
  // Messages go out whole as they are written: without this, one written right behind another
  // (replayed audio, the end of stream after the last chunk) waits for the peer's delayed ack.
  const int one = 1;
  if (setsockopt(bufferevent_getfd(m_pBev), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0)
    apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Failed to set TCP_NODELAY <%s>", m_Name.c_str());
}

size_t LoopTransport::WriteAtOnce(const void* data, size_t size) {
  // Through the bufferevent, each message adds the socket's write event, waits for the loop's next
  // pass and takes the event off again. With nothing queued the socket can take it now instead.
  if (evbuffer_get_length(bufferevent_get_output(m_pBev)) != 0 || size == 0) return 0;
  if (!m_Target.m_Tls) {
    const ssize_t sent = send(bufferevent_getfd(m_pBev), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    // An error meets the bufferevent's own write again and is reported from there.
    return sent > 0 ? static_cast<size_t>(sent) : 0;
  }
  // SSL writes a message whole or, blocked, keeps what it sent of it until the write is repeated
  // with the same bytes: the bufferevent then repeats it, the message alone first in its buffer, in
  // one piece because it is no longer than one write of the bufferevent's. Not while a read waits
  // to write (the bufferevent finishes that first).
  SSL* ssl = bufferevent_openssl_get_ssl(m_pBev);
  if (!ssl || size > kMaxWriteAtOnce || SSL_want(ssl) == SSL_WRITING || !SSL_is_init_finished(ssl)) return 0;
  ERR_clear_error();
  const int written = SSL_write(ssl, data, static_cast<int>(size));
  if (written > 0) return static_cast<size_t>(written);
  ERR_clear_error();
  return 0;
}

void LoopTransport::Release(bool flush) {
  OXA_ASSERT_LOOP(m_pClient);
  const bool open = m_Phase == PhaseOpen;
  m_Generation++;
  m_pObserver = nullptr;
  m_Phase = PhaseIdle;
  m_Lookup.Cancel();
  m_pTunnel.reset();
  m_FailTimer.Stop();
  if (!m_pBev) return;
  bufferevent* bev = m_pBev;
  m_pBev = nullptr;
  if (!flush) {
    if (!open) {
      FreeConnection(bev);
      return;
    }
    // What was not sent is dropped, but an open stream still ends as a stream does, not reset.
    evbuffer* output = bufferevent_get_output(bev);
    evbuffer_drain(output, evbuffer_get_length(output));
  }
  FlushingCloser::Start(m_pClient, bev);
}

void LoopTransport::FreeBufferevent() {
  m_Lookup.Cancel();
  if (!m_pBev) return;
  FreeConnection(m_pBev);
  m_pBev = nullptr;
}

void LoopTransport::Fail(TransportError error, int status) {
  if (m_Opening && m_pObserver) {
    // The session hears of it after Open has returned.
    const uint64_t generation = m_Generation;
    m_FailTimer.Start(m_pClient, 0, [this, generation, error, status]() {
      if (m_Generation == generation && m_pObserver) Fail(error, status);
    });
    return;
  }
  FreeBufferevent();
  m_pTunnel.reset();
  if (!m_pObserver) return;
  Observer* observer = m_pObserver;
  m_pObserver = nullptr;
  m_Phase = PhaseIdle;
  observer->OnTransportClosed(error, status);
}

void LoopTransport::OnRead(bufferevent*, void* arg) { static_cast<LoopTransport*>(arg)->ProcessInput(); }

void LoopTransport::OnEvent(bufferevent*, short what, void* arg) {
  static_cast<LoopTransport*>(arg)->ProcessEvent(what, 0);
}

void LoopTransport::ProcessInput() {
  // The session may release this transport (and open the next) while it takes these bytes: the
  // buffer is not looked at again then.
  const uint64_t generation = m_Generation;
  while (m_pBev && m_pObserver && m_Generation == generation) {
    evbuffer* input = bufferevent_get_input(m_pBev);
    char buffer[16384];
    const int got = evbuffer_remove(input, buffer, sizeof(buffer));
    if (got <= 0) break;
    m_pObserver->OnTransportData(buffer, static_cast<size_t>(got));
  }
}

void LoopTransport::ProcessEvent(short what, int dnsError) {
  if (!m_pBev || !m_pObserver) return;
  if (what & BEV_EVENT_CONNECTED) {
    m_Phase = PhaseOpen;
    SendPromptly();
    m_pObserver->OnTransportOpen();
    return;
  }
  const uint64_t generation = m_Generation;
  if (what & BEV_EVENT_EOF) {
    // Bytes that came with the end (a close frame) are read first.
    ProcessInput();
    if (m_Generation != generation || !m_pObserver) return;
  }
  TransportError error = (what & BEV_EVENT_EOF) ? TransportErrorClosed : TransportErrorFailed;
  if (what & BEV_EVENT_ERROR) {
    if (dnsError)
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to resolve %s: %s <%s>", m_Target.m_Host.c_str(),
              evutil_gai_strerror(dnsError), m_Name.c_str());
  }
  if (m_Target.m_Tls && m_Phase != PhaseOpen) {
    const char* reason = GetTlsVerifyError(bufferevent_openssl_get_ssl(m_pBev));
    if (reason) {
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "TLS peer verification failed [%s] for %s <%s>", reason,
              m_Target.m_Host.c_str(), m_Name.c_str());
      error = TransportErrorTls;
    } else if (m_Phase == PhaseTlsHandshake || bufferevent_get_openssl_error(m_pBev) != 0) {
      // Through a tunnel TCP was up already; directly, an OpenSSL error says the handshake failed.
      error = TransportErrorTls;
    }
  }
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Transport ended in %s <%s>", GetPhaseText(m_Phase), m_Name.c_str());
  Fail(error, 0);
}

}  // namespace VESK
