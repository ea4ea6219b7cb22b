// Loopback stand-ins for the Azure token service and an HTTP proxy, each on a libevent loop of
// its own thread, with certificates from the emulators' test CA. Behaviour is scripted and every
// request is recorded, from any thread. And a name server on a loop of the test's choosing.
#ifndef OXA_AZURE_TEST_SERVER_H
#define OXA_AZURE_TEST_SERVER_H

#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct event_base;
struct evdns_server_port;
struct evdns_server_request;
struct evhttp;
struct evhttp_request;
struct evconnlistener;
struct sockaddr;

namespace OxaAzureTest {

// The test CA of emulators/certs/make_test_ca.sh (server certificate for serverName, 127.0.0.1
// and ::1) and a self-signed certificate for localhost and 127.0.0.1, in a temporary folder.
class TestCertificates {
 public:
  explicit TestCertificates(const std::string& serverName = "localhost");
  ~TestCertificates();

  bool IsReady() const { return m_Ready; }
  const std::string& Dir() const { return m_Dir; }
  std::string CaFile() const { return m_Dir + "/ca/ca.pem"; }
  std::string ServerCert() const { return m_Dir + "/ca/server.pem"; }
  std::string ServerKey() const { return m_Dir + "/ca/server.key"; }
  std::string SelfSignedCert() const { return m_Dir + "/self.pem"; }
  std::string SelfSignedKey() const { return m_Dir + "/self.key"; }

 private:
  std::string m_Dir;
  bool m_Ready;
};

// A thread running one event base until stopped.
class ServerLoop {
 public:
  ServerLoop();
  ~ServerLoop();
  event_base* Base() const { return m_pBase; }
  void Start();
  // Runs work on the loop thread.
  void Run(std::function<void()> work);
  void Stop();

 private:
  event_base* m_pBase;
  std::thread m_Thread;
};

struct RecordedRequest {
  std::string m_Method;
  std::string m_Uri;
  std::vector<std::pair<std::string, std::string>> m_Headers;
  std::string m_Body;
  std::chrono::steady_clock::time_point m_Time;

  const std::string* Find(const std::string& name) const;
};

// Answers every request with the scripted status and body: by default 200 and "token-<n>" for
// the n-th request.
class TokenServer {
 public:
  // certFile empty: plain HTTP.
  TokenServer(const std::string& certFile, const std::string& keyFile, const std::string& address = "127.0.0.1");
  ~TokenServer();

  bool Start();
  uint16_t Port() const { return m_Port; }
  std::string Url(const std::string& host = "127.0.0.1") const;

  void SetStatus(int status);
  // Fixed body for every answer; unset: "token-<n>".
  void SetBody(const std::string& body);
  // Holding: answers wait until ReleaseHeld. Stalling: requests are never answered.
  void SetHold(bool hold);
  void ReleaseHeld();
  void SetStall(bool stall);

  size_t RequestCount() const;
  std::vector<RecordedRequest> Requests() const;
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  static void OnRequest(evhttp_request* request, void* arg);
  void Answer(evhttp_request* request, size_t number);

  std::string m_CertFile;
  std::string m_KeyFile;
  std::string m_Address;
  ServerLoop m_Loop;
  SSL_CTX* m_pSslContext;
  evhttp* m_pHttp;
  uint16_t m_Port;

  mutable std::mutex m_Mutex;
  mutable std::condition_variable m_Cond;
  int m_Status;
  bool m_HaveBody;
  std::string m_Body;
  bool m_Hold;
  bool m_Stall;
  std::vector<RecordedRequest> m_Requests;
  std::vector<std::pair<evhttp_request*, size_t>> m_Held;  // loop thread only
};

// An HTTP proxy that accepts CONNECT and pipes the bytes, or refuses with a scripted status.
class TestProxy {
 public:
  TestProxy();
  ~TestProxy();

  bool Start();
  uint16_t Port() const { return m_Port; }
  std::string Url() const;

  // 0: tunnels; else the status of the refusal (407 asks for credentials).
  void SetRefuse(int status);
  // The 200 reply goes out in two writes.
  void SetSplitReply(bool split);

  // First lines of the CONNECT requests and their Proxy-Authorization values.
  std::vector<std::string> ConnectLines() const;
  std::vector<std::string> Authorizations() const;

  struct Session;

 private:
  static void OnAccept(evconnlistener* listener, int fd, struct sockaddr* address, int length, void* arg);
  friend struct Session;

  ServerLoop m_Loop;
  evconnlistener* m_pListener;
  uint16_t m_Port;

  mutable std::mutex m_Mutex;
  int m_Refuse;
  bool m_Split;
  std::vector<std::string> m_ConnectLines;
  std::vector<std::string> m_Authorizations;

  // Open sessions: touched on the loop thread, and by the destructor once the loop has stopped,
  // which frees those a stopped test left open.
  std::set<Session*> m_Sessions;
};

// A name server on a loop (a client's, so that lookups and answers interleave as the test says):
// answers each name as told, counts the questions it got by name and type, and can hold its
// answers back until released. Loop thread only.
class TestNameServer {
 public:
  enum Reply { ReplyAddress, ReplyNoName, ReplyNoAddress, ReplyHold };

  ~TestNameServer() { Stop(); }

  // Binds a UDP port on 127.0.0.1.
  bool Start(event_base* base);
  // Held questions are dropped unanswered.
  void Stop();

  // address: the IPv4 answer for ReplyAddress (names get no IPv6 answer).
  void Set(const std::string& name, Reply reply, const std::string& address = "127.0.0.1");
  // Answers what was held as the names are set now.
  void Release();

  int Questions(const std::string& name, int type) const;
  int AllQuestions() const;
  uint16_t GetPort() const { return m_Port; }
  // "127.0.0.1:<port>", for evdns_base_nameserver_ip_add.
  std::string GetAddress() const { return "127.0.0.1:" + std::to_string(m_Port); }

 private:
  struct Setting {
    Reply m_Reply;
    std::string m_Address;
  };

  Setting SettingFor(evdns_server_request* request) const;
  void Answer(evdns_server_request* request);
  static void OnRequest(evdns_server_request* request, void* arg);

  evdns_server_port* m_pPort = nullptr;
  uint16_t m_Port = 0;
  std::map<std::string, Setting> m_Settings;
  std::map<std::string, int> m_Questions;
  std::vector<evdns_server_request*> m_Held;
};

}  // namespace OxaAzureTest

#endif  // OXA_AZURE_TEST_SERVER_H
