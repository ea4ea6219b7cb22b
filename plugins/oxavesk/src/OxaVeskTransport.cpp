#include "OxaVeskTransport.h"

#include "OxaLog.h"
#include "azure/OxaAzureTls.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/dns.h>
#include <event2/event.h>

#include <sys/socket.h>

#include <cassert>

namespace VESK {

namespace {

// Holds a released connection until the bytes written last (a close frame) have left, the peer
// has gone, or the flush limit has passed; then frees it. It lives on the loop on its own, so the
// connection that released it may be gone already.
class FlushingCloser : public LoopResource {
 public:
  static void Start(WebSocketClient* client, bufferevent* bev) {
    FlushingCloser* closer = new FlushingCloser(client, bev);
    if (evbuffer_get_length(bufferevent_get_output(bev)) == 0 || !closer->Arm()) closer->Finish();
  }

  void ReleaseLoopResources() override {
    Free();
    delete this;
  }

 private:
  FlushingCloser(WebSocketClient* client, bufferevent* bev) : m_pClient(client), m_pBev(bev), m_pTimer(nullptr) {}

  bool Arm() {
    m_pTimer = evtimer_new(m_pClient->GetEventBase(), &FlushingCloser::OnTimeout, this);
    if (!m_pTimer) return false;
    const struct timeval limit = {static_cast<time_t>(LoopTransport::kFlushLimitMs / 1000),
                                  static_cast<suseconds_t>((LoopTransport::kFlushLimitMs % 1000) * 1000)};
    evtimer_add(m_pTimer, &limit);
    bufferevent_setcb(m_pBev, nullptr, &FlushingCloser::OnWrite, &FlushingCloser::OnEvent, this);
    // What the peer still sends is of no interest.
    bufferevent_disable(m_pBev, EV_READ);
    bufferevent_enable(m_pBev, EV_WRITE);
    m_pClient->AddLoopResource(this);
    return true;
  }

  void Finish() {
    m_pClient->RemoveLoopResource(this);
    Free();
    delete this;
  }

  void Free() {
    if (m_pBev) {
      bufferevent_setcb(m_pBev, nullptr, nullptr, nullptr, nullptr);
      bufferevent_free(m_pBev);
      m_pBev = nullptr;
    }
    if (m_pTimer) {
      event_free(m_pTimer);
      m_pTimer = nullptr;
    }
  }

  static void OnWrite(bufferevent* bev, void* arg) {
    if (evbuffer_get_length(bufferevent_get_output(bev)) == 0) static_cast<FlushingCloser*>(arg)->Finish();
  }
  static void OnEvent(bufferevent*, short, void* arg) { static_cast<FlushingCloser*>(arg)->Finish(); }
  static void OnTimeout(evutil_socket_t, short, void* arg) { static_cast<FlushingCloser*>(arg)->Finish(); }

  WebSocketClient* m_pClient;
  bufferevent* m_pBev;
  event* m_pTimer;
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
    if (m_pBev && bufferevent_socket_connect_hostname(m_pBev, m_pClient->GetDnsBase(), AF_UNSPEC, target.m_Host.c_str(),
                                                      target.m_Port) == 0) {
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
  m_pObserver->OnTransportOpen();
}

void LoopTransport::OnTunnelFailed(int status) {
  // A tunnel that fails inside Open is let go with the deferred report.
  if (!m_Opening) m_pTunnel.reset();
  Fail(status ? TransportErrorProxyRefused : TransportErrorProxy, status);
}

bool LoopTransport::Write(const void* data, size_t size) {
  OXA_ASSERT_LOOP(m_pClient);
  return m_pBev && m_Phase == PhaseOpen && bufferevent_write(m_pBev, data, size) == 0;
}

void LoopTransport::Release(bool flush) {
  OXA_ASSERT_LOOP(m_pClient);
  m_Generation++;
  m_pObserver = nullptr;
  m_Phase = PhaseIdle;
  m_pTunnel.reset();
  m_FailTimer.Stop();
  if (!m_pBev) return;
  bufferevent* bev = m_pBev;
  m_pBev = nullptr;
  if (flush) {
    FlushingCloser::Start(m_pClient, bev);
    return;
  }
  bufferevent_setcb(bev, nullptr, nullptr, nullptr, nullptr);
  bufferevent_free(bev);
}

void LoopTransport::FreeBufferevent() {
  if (!m_pBev) return;
  bufferevent_setcb(m_pBev, nullptr, nullptr, nullptr, nullptr);
  bufferevent_free(m_pBev);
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
  static_cast<LoopTransport*>(arg)->ProcessEvent(what);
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

void LoopTransport::ProcessEvent(short what) {
  if (!m_pBev || !m_pObserver) return;
  if (what & BEV_EVENT_CONNECTED) {
    m_Phase = PhaseOpen;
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
    const int dnsError = bufferevent_socket_get_dns_error(m_pBev);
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
