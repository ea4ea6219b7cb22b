// LoopTransport's writes against a peer that holds back its reads: messages the socket takes at
// once and messages queued behind a full socket reach the peer whole and in order, over plain TCP
// and over TLS, and writing at once resumes when the queue has drained. And its connect by name:
// one lookup for many transports, the name kept for TLS, a failed lookup reported as before.
#include "AzureTestServer.h"
#include "AzureTestSupport.h"

#include "OxaVeskTransport.h"

#include <gtest/gtest.h>

#include <event2/dns.h>
#include <event2/util.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using OxaAzureTest::RunOnLoop;
using OxaAzureTest::TestCertificates;
using OxaAzureTest::TestNameServer;
using VESK::LoopTransport;
using VESK::TransportError;
using VESK::TransportTarget;
using VESK::WebSocketClient;

namespace {

// Byte k of the whole stream is k % 251: a lost, repeated or reordered piece shows.
uint8_t StreamByte(uint64_t k) { return static_cast<uint8_t>(k % 251); }

// A server context with the test CA's server certificate; null on failure.
SSL_CTX* NewServerContext(const TestCertificates& certs) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx && (SSL_CTX_use_certificate_chain_file(ctx, certs.ServerCert().c_str()) != 1 ||
              SSL_CTX_use_PrivateKey_file(ctx, certs.ServerKey().c_str(), SSL_FILETYPE_PEM) != 1)) {
    SSL_CTX_free(ctx);
    ctx = nullptr;
  }
  return ctx;
}

// Listens with fd on a free port of 127.0.0.1; the port, 0 on failure.
uint16_t ListenOnLoopback(int fd, int backlog) {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return 0;
  return ntohs(address.sin_port);
}

// Accepts one connection (and its TLS handshake when given certificates), reads nothing until
// allowed to, then reads as far as it is allowed, checking every byte.
class HoldingPeer {
 public:
  ~HoldingPeer() {
    Allow(UINT64_MAX);
    if (m_Thread.joinable()) m_Thread.join();
    if (m_Listener >= 0) close(m_Listener);
    if (m_pCtx) SSL_CTX_free(m_pCtx);
  }

  bool Start(const TestCertificates* certs) {
    if (certs && !(m_pCtx = NewServerContext(*certs))) return false;
    m_Listener = socket(AF_INET, SOCK_STREAM, 0);
    // A small receive window: the client's socket fills after a few megabytes at most.
    const int small = 4096;
    setsockopt(m_Listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    // Neither the accept nor a read waits for ever.
    timeval limit = {30, 0};
    setsockopt(m_Listener, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    m_Port = ListenOnLoopback(m_Listener, 1);
    if (m_Port == 0) return false;
    m_Thread = std::thread([this] { Run(); });
    return true;
  }

  uint16_t Port() const { return m_Port; }

  // Lets the peer read up to total bytes of the stream.
  void Allow(uint64_t total) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Allowed = total;
    m_Cond.notify_all();
  }

  // Waits (bounded) until the peer has read total good bytes; false on a bad byte or the end.
  bool WaitForRead(uint64_t total) {
    std::unique_lock<std::mutex> lock(m_Mutex);
    return m_Cond.wait_for(lock, std::chrono::seconds(30), [&] { return m_Read >= total || m_Ended; }) &&
           m_Read >= total;
  }

  std::string Failure() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Failure;
  }

 private:
  void Run() {
    const int fd = accept(m_Listener, nullptr, nullptr);
    SSL* ssl = nullptr;
    if (fd < 0) {
      End("accept failed");
    } else if (m_pCtx) {
      ssl = SSL_new(m_pCtx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) End("TLS handshake failed");
    }
    std::vector<uint8_t> buffer(65536);
    for (;;) {
      uint64_t room;
      {
        std::unique_lock<std::mutex> lock(m_Mutex);
        if (m_Ended) break;
        m_Cond.wait(lock, [&] { return m_Allowed > m_Read; });
        room = m_Allowed - m_Read;
      }
      const size_t want = static_cast<size_t>(std::min<uint64_t>(room, buffer.size()));
      const int got = ssl ? SSL_read(ssl, buffer.data(), static_cast<int>(want))
                          : static_cast<int>(recv(fd, buffer.data(), want, 0));
      if (got <= 0) {
        End("connection ended");
        break;
      }
      std::lock_guard<std::mutex> lock(m_Mutex);
      for (int i = 0; i < got; i++) {
        if (buffer[i] != StreamByte(m_Read + i)) {
          m_Failure = "bad byte at " + std::to_string(m_Read + i);
          m_Ended = true;
          break;
        }
      }
      if (!m_Ended) m_Read += static_cast<uint64_t>(got);
      m_Cond.notify_all();
    }
    if (ssl) SSL_free(ssl);
    if (fd >= 0) close(fd);
  }

  void End(const std::string& why) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Failure.empty()) m_Failure = why;
    m_Ended = true;
    m_Cond.notify_all();
  }

  int m_Listener = -1;
  uint16_t m_Port = 0;
  SSL_CTX* m_pCtx = nullptr;
  std::thread m_Thread;
  std::mutex m_Mutex;
  std::condition_variable m_Cond;
  uint64_t m_Allowed = 0;  // guarded by m_Mutex
  uint64_t m_Read = 0;     // guarded by m_Mutex
  bool m_Ended = false;    // guarded by m_Mutex
  std::string m_Failure;   // guarded by m_Mutex
};

// Accepts connections, each with a TLS handshake when given certificates, notes the server name
// each client asked for, and keeps them open until destroyed.
class NamingPeer {
 public:
  ~NamingPeer() {
    if (m_Listener >= 0) shutdown(m_Listener, SHUT_RDWR);
    if (m_Thread.joinable()) m_Thread.join();
    for (SSL* ssl : m_Sessions) SSL_free(ssl);
    for (int fd : m_Sockets) close(fd);
    if (m_Listener >= 0) close(m_Listener);
    if (m_pCtx) SSL_CTX_free(m_pCtx);
  }

  bool Start(const TestCertificates* certs, int connections) {
    if (certs && !(m_pCtx = NewServerContext(*certs))) return false;
    m_Listener = socket(AF_INET, SOCK_STREAM, 0);
    m_Port = ListenOnLoopback(m_Listener, connections);
    if (m_Port == 0) return false;
    m_Thread = std::thread([this, connections] { Run(connections); });
    return true;
  }

  uint16_t Port() const { return m_Port; }

  // The server name of each TLS connection, in the order they came.
  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Names;
  }

 private:
  void Run(int connections) {
    for (int i = 0; i < connections; i++) {
      const int fd = accept(m_Listener, nullptr, nullptr);
      if (fd < 0) return;
      // A handshake does not wait for ever.
      timeval limit = {10, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
      SSL* ssl = nullptr;
      std::string name;
      if (m_pCtx) {
        ssl = SSL_new(m_pCtx);
        SSL_set_fd(ssl, fd);
        const char* sni = SSL_accept(ssl) == 1 ? SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) : "(failed)";
        name = sni ? sni : "(none)";
      }
      std::lock_guard<std::mutex> lock(m_Mutex);
      m_Sockets.push_back(fd);
      if (ssl) {
        m_Sessions.push_back(ssl);
        m_Names.push_back(name);
      }
    }
  }

  int m_Listener = -1;
  uint16_t m_Port = 0;
  SSL_CTX* m_pCtx = nullptr;
  std::thread m_Thread;
  std::mutex m_Mutex;
  std::vector<int> m_Sockets;        // guarded by m_Mutex
  std::vector<SSL*> m_Sessions;      // guarded by m_Mutex
  std::vector<std::string> m_Names;  // guarded by m_Mutex
};

class RecordingObserver : public VESK::SessionTransport::Observer {
 public:
  void OnTransportOpen() override { m_Open = true; }
  void OnTransportData(const char*, size_t) override {}
  void OnTransportClosed(TransportError error, int) override {
    m_Error = error;
    m_Closed = true;
  }
  std::atomic<bool> m_Open{false};
  std::atomic<bool> m_Closed{false};
  std::atomic<TransportError> m_Error{VESK::TransportErrorClosed};
};

bool WaitUntil(const std::atomic<bool>& flag) {
  for (int i = 0; i < 3000 && !flag; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return flag;
}

class TransportTest : public OxaAzureTest::LoggingTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TransportTest, MessagesQueuedBehindAFullSocketFollowThoseWrittenAtOnce) {
  const bool tls = GetParam();
  TestCertificates certs;
  ASSERT_TRUE(certs.IsReady());
  HoldingPeer peer;
  ASSERT_TRUE(peer.Start(tls ? &certs : nullptr));
  VESK::TlsSettings settings;
  settings.m_CaFile = certs.CaFile();
  WebSocketClient client("WSL", settings, false);
  ASSERT_TRUE(client.Create());
  ASSERT_TRUE(client.Start());
  LoopTransport* transport = new LoopTransport(&client, "transport-test");
  RecordingObserver observer;
  TransportTarget target;
  target.m_Tls = tls;
  target.m_Host = "127.0.0.1";
  target.m_Port = peer.Port();
  bool opened = false;
  ASSERT_TRUE(RunOnLoop(client, [&] { opened = transport->Open(target, &observer); }));
  ASSERT_TRUE(opened);
  ASSERT_TRUE(WaitUntil(observer.m_Open));

  // Messages of 1 kB up to longest; eight megabytes in all cannot fit into the sockets of a peer
  // that reads nothing.
  uint64_t offset = 0;
  const auto write = [&](int count, size_t longest) {
    bool written = true;
    EXPECT_TRUE(RunOnLoop(client, [&] {
      for (int i = 0; i < count && written; i++) {
        const size_t size = 1000 + static_cast<size_t>(i) * 7919 % (longest - 999);
        std::vector<uint8_t> message(size);
        for (size_t k = 0; k < size; k++) message[k] = StreamByte(offset + k);
        written = transport->Write(message.data(), message.size());
        offset += size;
      }
    }));
    return written;
  };
  const size_t kOneTlsWrite = LoopTransport::kMaxWriteAtOnce;
  ASSERT_TRUE(write(1000, kOneTlsWrite));
  peer.Allow(offset);
  ASSERT_TRUE(peer.WaitForRead(offset)) << peer.Failure();
  // The queue has drained: the next messages go out at once again, then longer ones (queued for
  // TLS) behind them.
  ASSERT_TRUE(write(50, kOneTlsWrite));
  ASSERT_TRUE(write(20, 2 * kOneTlsWrite));
  peer.Allow(offset);
  ASSERT_TRUE(peer.WaitForRead(offset)) << peer.Failure();
  EXPECT_FALSE(observer.m_Closed);

  ASSERT_TRUE(RunOnLoop(client, [&] {
    transport->Release(false);
    transport->Shutdown();
  }));
  delete transport;
  client.Shutdown(true);
}

TEST_P(TransportTest, TransportsToOneNameShareItsLookupAndKeepTheNameForTls) {
  const bool tls = GetParam();
  const std::string host = "speech.test";
  // The certificate names the host, 127.0.0.1 and ::1: the server name the peer is asked for tells
  // whether the name or the address went into the session.
  TestCertificates certs(host);
  ASSERT_TRUE(certs.IsReady());
  const int kTransports = 3;
  NamingPeer peer;
  ASSERT_TRUE(peer.Start(tls ? &certs : nullptr, kTransports));
  VESK::TlsSettings settings;
  settings.m_CaFile = certs.CaFile();
  WebSocketClient client("WSL", settings, false);
  ASSERT_TRUE(client.Create());
  ASSERT_TRUE(client.Start());
  TestNameServer names;
  std::unique_ptr<LoopTransport> transports[kTransports + 1];
  RecordingObserver observers[kTransports + 1];
  TransportTarget target;
  target.m_Tls = tls;
  target.m_Host = host;
  target.m_Port = peer.Port();
  bool ready = false;
  // The answer is held until every transport has asked.
  ASSERT_TRUE(RunOnLoop(client, [&] {
    ready = OxaAzureTest::ServeNames(client, names);
    names.Set(host, TestNameServer::ReplyHold);
    for (int i = 0; i < kTransports; i++) {
      transports[i].reset(new LoopTransport(&client, "transport-" + std::to_string(i)));
      ready = transports[i]->Open(target, &observers[i]) && ready;
    }
    names.Set(host, TestNameServer::ReplyAddress, "127.0.0.1");
    names.Release();
  }));
  EXPECT_TRUE(ready);
  for (int i = 0; i < kTransports; i++) EXPECT_TRUE(WaitUntil(observers[i].m_Open)) << i;
  int questions = 0;
  ASSERT_TRUE(RunOnLoop(client, [&] { questions = names.Questions(host, EVDNS_TYPE_A); }));
  EXPECT_EQ(questions, 1);
  if (tls) {
    EXPECT_EQ(peer.Names(), std::vector<std::string>(kTransports, host));
  }

  // A name without an address ends the transport as libevent's connect by name did.
  TransportTarget missing = target;
  missing.m_Host = "missing.test";
  ASSERT_TRUE(RunOnLoop(client, [&] {
    transports[kTransports].reset(new LoopTransport(&client, "transport-missing"));
    ready = transports[kTransports]->Open(missing, &observers[kTransports]);
  }));
  EXPECT_TRUE(ready);
  ASSERT_TRUE(WaitUntil(observers[kTransports].m_Closed));
  EXPECT_EQ(observers[kTransports].m_Error, VESK::TransportErrorFailed);
  EXPECT_FALSE(observers[kTransports].m_Open);
  EXPECT_TRUE(Log().Contains(std::string("Failed to resolve missing.test: ") + evutil_gai_strerror(EVUTIL_EAI_NONAME) +
                             " <transport-missing>"));
  EXPECT_TRUE(Log().Contains("Transport ended in connecting <transport-missing>"));

  ASSERT_TRUE(RunOnLoop(client, [&] {
    for (auto& transport : transports) {
      transport->Shutdown();
      transport.reset();
    }
    names.Stop();
  }));
  client.Shutdown(true);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, TransportTest, ::testing::Bool());

}  // namespace
