#include "AzureTestServer.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/dns.h>
#include <event2/dns_struct.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/listener.h>
#include <event2/thread.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace OxaAzureTest {

// ---------- certificates ----------

TestCertificates::TestCertificates(const std::string& serverName) : m_Ready(false) {
  // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable array; if it fails no
  // directory exists and m_Ready stays false.
  char pattern[] = "/tmp/oxa-azure-certs-XXXXXX";
  const char* dir = mkdtemp(pattern);
  if (!dir) return;
  m_Dir = dir;
  const std::string make =
      std::string("bash ") + OXA_TEST_CA_SCRIPT + " " + m_Dir + "/ca " + serverName + " >/dev/null 2>&1";
  const std::string self = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                           m_Dir + "/self.key -out " + m_Dir +
                           "/self.pem -days 2 -subj /CN=localhost "
                           "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 >/dev/null 2>&1";
  // Ready only when both commands exit with 0; the CA script runs first, and if it fails the
  // self-signed certificate is not made.
  m_Ready = std::system(make.c_str()) == 0 && std::system(self.c_str()) == 0;
}

TestCertificates::~TestCertificates() {
  // Removes the whole directory together with everything the commands created in it.
  if (!m_Dir.empty()) std::system(("rm -rf " + m_Dir).c_str());
}

// ---------- loop ----------

ServerLoop::ServerLoop() {
  // Turns on libevent's locking, so other threads can post events onto this base while the loop
  // runs.
  evthread_use_pthreads();
  m_pBase = event_base_new();
}

ServerLoop::~ServerLoop() {
  Stop();
  if (m_pBase) event_base_free(m_pBase);
}

void ServerLoop::Start() {
  m_Thread = std::thread([this]() {
    // Clients that hang up must not end the test process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    // EVLOOP_NO_EXIT_ON_EMPTY keeps the loop running when no events are pending, so it waits for
    // work posted later instead of returning at once.
    event_base_loop(m_pBase, EVLOOP_NO_EXIT_ON_EMPTY);
  });
}

namespace {
struct Work {
  std::function<void()> m_Function;
};

void RunWork(evutil_socket_t, short, void* arg) {
  // Takes ownership of the Work allocated in Run, so the Work is freed once its function has run.
  std::unique_ptr<Work> work(static_cast<Work*>(arg));
  work->m_Function();
}
}  // namespace

void ServerLoop::Run(std::function<void()> work) {
  struct timeval now = {0, 0};
  // A one-shot timeout of zero runs the function on the loop thread at the loop's next iteration.
  event_base_once(m_pBase, -1, EV_TIMEOUT, &RunWork, new Work{std::move(work)}, &now);
}

void ServerLoop::Stop() {
  if (m_Thread.joinable()) {
    // From the loop itself: a break asked for before the loop has started would be forgotten.
    Run([this]() { event_base_loopbreak(m_pBase); });
    // The join waits until the break posted above ends the loop thread; a loop that was never
    // started has nothing to join.
    m_Thread.join();
  }
}

static uint16_t BoundPort(evutil_socket_t fd) {
  struct sockaddr_storage address;
  socklen_t length = sizeof(address);
  // 0 means failure, which makes the Start of each server return false.
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<struct sockaddr_in*>(&address)->sin_port);
  // Any family other than IPv4 is read as IPv6.
  return ntohs(reinterpret_cast<struct sockaddr_in6*>(&address)->sin6_port);
}

const std::string* RecordedRequest::Find(const std::string& name) const {
  for (const auto& header : m_Headers) {
    if (strcasecmp(header.first.c_str(), name.c_str()) == 0) return &header.second;
  }
  return nullptr;
}

// ---------- token server ----------

static bufferevent* MakeServerBev(event_base* base, void* arg) {
  SSL_CTX* context = static_cast<SSL_CTX*>(arg);
  // Each accepted connection is wrapped in a TLS bufferevent in accepting state. fd -1 leaves the
  // socket for evhttp to attach, and freeing the bufferevent closes it.
  return bufferevent_openssl_socket_new(base, -1, SSL_new(context), BUFFEREVENT_SSL_ACCEPTING, BEV_OPT_CLOSE_ON_FREE);
}

TokenServer::TokenServer(const std::string& certFile, const std::string& keyFile, const std::string& address)
    : m_CertFile(certFile),
      m_KeyFile(keyFile),
      m_Address(address),
      m_pSslContext(nullptr),
      m_pHttp(nullptr),
      m_Port(0),
      m_Status(200),
      m_HaveBody(false),
      m_Hold(false),
      m_Stall(false) {}

TokenServer::~TokenServer() {
  m_Loop.Stop();
  if (m_pHttp) evhttp_free(m_pHttp);
  if (m_pSslContext) SSL_CTX_free(m_pSslContext);
}

bool TokenServer::Start() {
  // An empty certificate file means plain HTTP; otherwise a chain or key that fails to load makes
  // Start fail.
  if (!m_CertFile.empty()) {
    m_pSslContext = SSL_CTX_new(TLS_server_method());
    if (!m_pSslContext || SSL_CTX_use_certificate_chain_file(m_pSslContext, m_CertFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(m_pSslContext, m_KeyFile.c_str(), SSL_FILETYPE_PEM) != 1)
      return false;
  }
  m_pHttp = evhttp_new(m_Loop.Base());
  if (!m_pHttp) return false;
  if (m_pSslContext) evhttp_set_bevcb(m_pHttp, &MakeServerBev, m_pSslContext);
  // Only GET and POST reach OnRequest; evhttp answers other methods itself.
  evhttp_set_allowed_methods(m_pHttp, EVHTTP_REQ_GET | EVHTTP_REQ_POST);
  evhttp_set_gencb(m_pHttp, &TokenServer::OnRequest, this);
  // Port 0 asks the system for a free port, which is read back below.
  evhttp_bound_socket* socket = evhttp_bind_socket_with_handle(m_pHttp, m_Address.c_str(), 0);
  if (!socket) return false;
  m_Port = BoundPort(evhttp_bound_socket_get_fd(socket));
  // The loop thread starts only after all setup on the base is done.
  m_Loop.Start();
  return m_Port != 0;
}

std::string TokenServer::Url(const std::string& host) const {
  return std::string(m_pSslContext ? "https://" : "http://") + host + ":" + std::to_string(m_Port) +
         "/sts/v1.0/issueToken";
}

void TokenServer::SetStatus(int status) {
  // The setters lock because the loop thread reads these values in OnRequest and Answer.
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_Status = status;
}

void TokenServer::SetBody(const std::string& body) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_HaveBody = true;
  m_Body = body;
}

void TokenServer::SetHold(bool hold) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_Hold = hold;
}

void TokenServer::SetStall(bool stall) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_Stall = stall;
}

void TokenServer::ReleaseHeld() {
  // m_Held is used only on the loop thread, so the release is posted there; the swap empties it
  // before any request is answered.
  m_Loop.Run([this]() {
    std::vector<std::pair<evhttp_request*, size_t>> held;
    held.swap(m_Held);
    for (const auto& item : held) Answer(item.first, item.second);
  });
}

size_t TokenServer::RequestCount() const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_Requests.size();
}

std::vector<RecordedRequest> TokenServer::Requests() const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_Requests;
}

bool TokenServer::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(m_Mutex);
  // Woken by OnRequest after each recorded request; false when the count is still short at the
  // timeout.
  return m_Cond.wait_for(lock, timeout, [&]() { return m_Requests.size() >= count; });
}

void TokenServer::OnRequest(evhttp_request* request, void* arg) {
  TokenServer* server = static_cast<TokenServer*>(arg);
  RecordedRequest recorded;
  // Only GET and POST are let in, so anything that is not POST is GET.
  recorded.m_Method = evhttp_request_get_command(request) == EVHTTP_REQ_POST ? "POST" : "GET";
  recorded.m_Uri = evhttp_request_get_uri(request);
  const evkeyvalq* headers = evhttp_request_get_input_headers(request);
  for (const evkeyval* header = headers->tqh_first; header; header = header->next.tqe_next)
    recorded.m_Headers.emplace_back(header->key, header->value);
  evbuffer* input = evhttp_request_get_input_buffer(request);
  recorded.m_Body.resize(evbuffer_get_length(input));
  // Copies without draining the buffer; for an empty body resize(0) leaves nothing to copy.
  evbuffer_copyout(input, &recorded.m_Body[0], recorded.m_Body.size());
  recorded.m_Time = std::chrono::steady_clock::now();
  size_t number;
  bool hold;
  bool stall;
  {
    std::lock_guard<std::mutex> lock(server->m_Mutex);
    server->m_Requests.push_back(recorded);
    // number is the 1-based position of this request, which the default body uses.
    number = server->m_Requests.size();
    hold = server->m_Hold;
    stall = server->m_Stall;
  }
  server->m_Cond.notify_all();
  // Stall leaves the request unanswered for good. Hold parks it until ReleaseHeld, which answers
  // with the settings in effect at that time.
  if (stall) return;
  if (hold)
    server->m_Held.emplace_back(request, number);
  else
    server->Answer(request, number);
}

void TokenServer::Answer(evhttp_request* request, size_t number) {
  int status;
  std::string body;
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    status = m_Status;
    // Without a scripted body, the third request gets "token-3".
    body = m_HaveBody ? m_Body : "token-" + std::to_string(number);
  }
  evbuffer* output = evbuffer_new();
  evbuffer_add(output, body.data(), body.size());
  evhttp_add_header(evhttp_request_get_output_headers(request), "Content-Type", "text/plain");
  // Any status other than 200 gets the reason phrase "Scripted".
  evhttp_send_reply(request, status, status == 200 ? "OK" : "Scripted", output);
  evbuffer_free(output);
}

// ---------- proxy ----------

struct TestProxy::Session {
  // Owner of the session set that Close updates.
  TestProxy* m_pProxy;
  bufferevent* m_pClient;
  // nullptr until ProcessConnect starts the upstream connection.
  bufferevent* m_pUpstream;
  std::string m_Head;
  // False while the CONNECT head is being read; true once bytes are piped both ways.
  bool m_Tunnel;

  // Frees both sides and the session itself, so no member may be touched after this call.
  void Close() {
    m_pProxy->m_Sessions.erase(this);
    if (m_pClient) bufferevent_free(m_pClient);
    if (m_pUpstream) bufferevent_free(m_pUpstream);
    delete this;
  }

  // After a side ended: the other gets what is still buffered, then both go.
  static void OnFlushed(bufferevent* bev, void* arg) {
    Session* session = static_cast<Session*>(arg);
    // Called each time the output drains; closes the session once nothing is left to send.
    if (evbuffer_get_length(bufferevent_get_output(bev)) == 0) session->Close();
  }

  void CloseAfterFlush(bufferevent* other) {
    if (!other || evbuffer_get_length(bufferevent_get_output(other)) == 0) {
      Close();
      return;
    }
    // With no read callback, nothing more is forwarded; the write callback then closes the session
    // when the buffer is empty.
    bufferevent_setcb(other, nullptr, &Session::OnFlushed, &Session::OnEvent, this);
  }

  static void OnEvent(bufferevent* bev, short what, void* arg) {
    Session* session = static_cast<Session*>(arg);
    // Only the upstream connection reports CONNECTED, since the client socket was already
    // accepted.
    if (what & BEV_EVENT_CONNECTED) {
      // Upstream reached: the tunnel is open.
      const bool split = [&]() {
        std::lock_guard<std::mutex> lock(session->m_pProxy->m_Mutex);
        return session->m_pProxy->m_Split;
      }();
      static const char kReply[] = "HTTP/1.1 200 Connection established\r\n\r\n";
      // Split sends the first 12 bytes, "HTTP/1.1 200", flushes them and sends the rest 50 ms
      // later, so the client gets the reply in two reads.
      if (split) {
        bufferevent_write(session->m_pClient, kReply, 12);
        bufferevent_flush(session->m_pClient, EV_WRITE, BEV_FLUSH);
        struct timeval delay = {0, 50000};
        event_base_once(bufferevent_get_base(session->m_pClient), -1, EV_TIMEOUT, &Session::OnSplitRest, session,
                        &delay);
      } else {
        bufferevent_write(session->m_pClient, kReply, sizeof(kReply) - 1);
        session->StartPiping();
      }
      return;
    }
    // Any other event, such as EOF or an error, on either side: the other side gets its pending
    // output, then both close.
    session->CloseAfterFlush(bev == session->m_pClient ? session->m_pUpstream : session->m_pClient);
  }

  static void OnSplitRest(evutil_socket_t, short, void* arg) {
    Session* session = static_cast<Session*>(arg);
    static const char kRest[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    bufferevent_write(session->m_pClient, kRest + 12, sizeof(kRest) - 1 - 12);
    session->StartPiping();
  }

  void StartPiping() {
    m_Tunnel = true;
    bufferevent_setcb(m_pClient, &Session::OnRead, nullptr, &Session::OnEvent, this);
    bufferevent_setcb(m_pUpstream, &Session::OnRead, nullptr, &Session::OnEvent, this);
    bufferevent_enable(m_pUpstream, EV_READ | EV_WRITE);
    // Bytes the client sent behind its CONNECT.
    if (evbuffer_get_length(bufferevent_get_input(m_pClient)) > 0) OnRead(m_pClient, this);
  }

  static void OnRead(bufferevent* bev, void* arg) {
    Session* session = static_cast<Session*>(arg);
    if (session->m_Tunnel) {
      bufferevent* other = bev == session->m_pClient ? session->m_pUpstream : session->m_pClient;
      // Moves everything that was read to the other side's output.
      bufferevent_write_buffer(other, bufferevent_get_input(bev));
      return;
    }
    evbuffer* input = bufferevent_get_input(bev);
    evbuffer_ptr end = evbuffer_search(input, "\r\n\r\n", 4, nullptr);
    // Waits for the whole head; a partial head stays buffered until more bytes arrive.
    if (end.pos < 0) return;
    std::string head(static_cast<size_t>(end.pos) + 4, '\0');
    // Only the head is removed; whatever follows it stays in the buffer for StartPiping.
    evbuffer_remove(input, &head[0], head.size());
    session->ProcessConnect(head);
  }

  void ProcessConnect(const std::string& head) {
    const std::string line = head.substr(0, head.find("\r\n"));
    std::string authorization;
    const size_t field = head.find("\r\nProxy-Authorization: ");
    if (field != std::string::npos) {
      // 23 is the length of "\r\nProxy-Authorization: ", so start is the first byte of the value.
      // The match is case-sensitive, and when the field is absent an empty string is recorded.
      const size_t start = field + 23;
      authorization = head.substr(start, head.find("\r\n", start) - start);
    }
    int refuse;
    {
      std::lock_guard<std::mutex> lock(m_pProxy->m_Mutex);
      m_pProxy->m_ConnectLines.push_back(line);
      m_pProxy->m_Authorizations.push_back(authorization);
      refuse = m_pProxy->m_Refuse;
    }
    // "CONNECT host:port HTTP/1.1"
    const size_t first = line.find(' ');
    const size_t second = line.find(' ', first + 1);
    const std::string authority = line.substr(first + 1, second - first - 1);
    // A refuse status that was set is sent as it is; a request that is not CONNECT gets 405. Both
    // replies carry a Basic challenge, and the session closes once the reply is sent.
    if (refuse != 0 || line.compare(0, 8, "CONNECT ") != 0) {
      const std::string reply = "HTTP/1.1 " + std::to_string(refuse ? refuse : 405) +
                                " Refused\r\nProxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\n\r\n";
      bufferevent_write(m_pClient, reply.data(), reply.size());
      CloseAfterFlush(m_pClient);
      return;
    }
    // The last colon splits host from port: "host:443" gives the host "host" and the port 443.
    const size_t colon = authority.rfind(':');
    if (colon == std::string::npos) {
      Close();
      return;
    }
    const std::string host = authority.substr(0, colon);
    const int port = atoi(authority.c_str() + colon + 1);
    m_pUpstream = bufferevent_socket_new(bufferevent_get_base(m_pClient), -1, BEV_OPT_CLOSE_ON_FREE);
    // Only events are watched until the connection is made; reading starts in StartPiping.
    bufferevent_setcb(m_pUpstream, nullptr, nullptr, &Session::OnEvent, this);
    // Names are resolved by the system's resolver: a test proxy may block.
    if (bufferevent_socket_connect_hostname(m_pUpstream, nullptr, AF_INET, host.c_str(), port) != 0) Close();
  }
};

TestProxy::TestProxy() : m_pListener(nullptr), m_Port(0), m_Refuse(0), m_Split(false) {}

TestProxy::~TestProxy() {
  m_Loop.Stop();
  while (!m_Sessions.empty()) (*m_Sessions.begin())->Close();
  if (m_pListener) evconnlistener_free(m_pListener);
}

bool TestProxy::Start() {
  struct sockaddr_in address;
  memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Loopback at port 0, taken from the zeroed address.
  m_pListener =
      evconnlistener_new_bind(m_Loop.Base(), &TestProxy::OnAccept, this, LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE, -1,
                              reinterpret_cast<struct sockaddr*>(&address), sizeof(address));
  if (!m_pListener) return false;
  m_Port = BoundPort(evconnlistener_get_fd(m_pListener));
  m_Loop.Start();
  return m_Port != 0;
}

std::string TestProxy::Url() const { return "http://127.0.0.1:" + std::to_string(m_Port); }

void TestProxy::SetRefuse(int status) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_Refuse = status;
}

void TestProxy::SetSplitReply(bool split) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_Split = split;
}

std::vector<std::string> TestProxy::ConnectLines() const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_ConnectLines;
}

std::vector<std::string> TestProxy::Authorizations() const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_Authorizations;
}

void TestProxy::OnAccept(evconnlistener* listener, int fd, struct sockaddr*, int, void* arg) {
  TestProxy* proxy = static_cast<TestProxy*>(arg);
  // Registered before the client bufferevent exists, so the destructor can find and close every
  // session.
  Session* session = new Session{proxy, nullptr, nullptr, std::string(), false};
  proxy->m_Sessions.insert(session);
  session->m_pClient = bufferevent_socket_new(evconnlistener_get_base(listener), fd, BEV_OPT_CLOSE_ON_FREE);
  bufferevent_setcb(session->m_pClient, &Session::OnRead, nullptr, &Session::OnEvent, session);
  bufferevent_enable(session->m_pClient, EV_READ | EV_WRITE);
}

// ---------- name server ----------

namespace {
// evdns mixes the case of the names it asks for.
std::string LowerName(const char* name) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower;
}
}  // namespace

bool TestNameServer::Start(event_base* base) {
  // A UDP socket on loopback with a port the system chooses, made non-blocking for evdns.
  const evutil_socket_t fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || evutil_make_socket_nonblocking(fd) != 0) {
    if (fd >= 0) close(fd);
    return false;
  }
  m_Port = ntohs(address.sin_port);
  // Requests are read on the base the caller passed. If the server port cannot be made, the socket
  // is closed here; otherwise the port owns it.
  m_pPort = evdns_add_server_port_with_base(base, fd, 0, &TestNameServer::OnRequest, this);
  if (!m_pPort) close(fd);
  return m_pPort != nullptr;
}

void TestNameServer::Stop() {
  // Held requests are freed without an answer.
  for (evdns_server_request* request : m_Held) evdns_server_request_drop(request);
  m_Held.clear();
  // libevent closes the server's socket before it takes its event off the loop; nothing on a
  // test's loop opens a descriptor in between.
  if (m_pPort) evdns_close_server_port(m_pPort);
  m_pPort = nullptr;
}

void TestNameServer::Set(const std::string& name, Reply reply, const std::string& address) {
  // Names are matched after the question is lower-cased, so a name set with capital letters never
  // matches.
  m_Settings[name] = Setting{reply, address};
}

void TestNameServer::Release() {
  std::vector<evdns_server_request*> held;
  held.swap(m_Held);
  // Answers each held request with the settings in effect now; a request whose name is still set
  // to hold gets a success reply with no records.
  for (evdns_server_request* request : held) Answer(request);
}

int TestNameServer::Questions(const std::string& name, int type) const {
  // Counts are keyed "name/type", for example "host/1" for an A question about host.
  auto it = m_Questions.find(name + "/" + std::to_string(type));
  return it == m_Questions.end() ? 0 : it->second;
}

int TestNameServer::AllQuestions() const {
  int count = 0;
  for (const auto& entry : m_Questions) count += entry.second;
  return count;
}

TestNameServer::Setting TestNameServer::SettingFor(evdns_server_request* request) const {
  // Only the first question chooses the reply; no question, or a name that was never set, means no
  // such name.
  auto it = request->nquestions < 1 ? m_Settings.end() : m_Settings.find(LowerName(request->questions[0]->name));
  return it == m_Settings.end() ? Setting{ReplyNoName, ""} : it->second;
}

void TestNameServer::OnRequest(evdns_server_request* request, void* arg) {
  TestNameServer* server = static_cast<TestNameServer*>(arg);
  // Every question is counted before the reply is chosen, including those of held requests.
  for (int i = 0; i < request->nquestions; i++)
    server->m_Questions[LowerName(request->questions[i]->name) + "/" + std::to_string(request->questions[i]->type)]++;
  if (server->SettingFor(request).m_Reply == ReplyHold)
    server->m_Held.push_back(request);
  else
    server->Answer(request);
}

void TestNameServer::Answer(evdns_server_request* request) {
  const Setting setting = SettingFor(request);
  if (setting.m_Reply == ReplyNoName) {
    // DNS_ERR_NOTEXIST answers that the name does not exist.
    evdns_server_request_respond(request, DNS_ERR_NOTEXIST);
    return;
  }
  in_addr address;
  // An address that is not dotted IPv4 adds no record.
  if (setting.m_Reply == ReplyAddress && inet_pton(AF_INET, setting.m_Address.c_str(), &address) == 1) {
    for (int i = 0; i < request->nquestions; i++) {
      // One A record per A question, with a 60-second TTL; questions of other types get none.
      if (request->questions[i]->type == EVDNS_TYPE_A)
        evdns_server_request_add_a_reply(request, request->questions[i]->name, 1, &address, 60);
    }
  }
  // Rcode 0 means success, with whatever records were added.
  evdns_server_request_respond(request, 0);
}

}  // namespace OxaAzureTest
