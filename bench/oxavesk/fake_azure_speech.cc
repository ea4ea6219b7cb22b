// An Azure speech service for the oxavesk benchmark that is cheap enough never to be the limit:
// the speech WebSocket protocol (RFC 6455, ws:// or, with a certificate, wss://) and the token
// endpoint on one libevent thread, nothing scripted. Every turn is answered as the service
// answers a short utterance: turn.start and speech.startDetected with the turn's first audio;
// speech.endDetected, one Success phrase with the text "s<connection>t<turn>" and turn.end at the
// end of stream (the audio message with no audio). Connections are numbered from 1 in order of
// arrival, turns from 0 on each connection. POST .../sts/v1.0/issueToken answers 200 with a token.
//
//   fake_azure_speech --port-file FILE --marks FILE [--port N] [--tls-cert FILE --tls-key FILE]
//
// With --tls-cert (a PEM chain) and --tls-key every connection on the port speaks TLS: one server
// context, each connection's session over memory buffers on its plain bufferevent, so the turn's
// answer is still written to the socket at once.
// Like timed_emulator.py it clocks, with CLOCK_REALTIME, each phrase ("final <connection>t<turn>
// <time>") and each turn.end ("end <connection>t<turn> <time>") just before the write that hands
// them, together, to the socket.
// The marks are kept in memory and written to the marks file when SIGTERM or SIGINT ends the
// service, so no file I/O happens while turns are served; the process's CPU time is then printed
// on stderr. The port goes to the port file (a FIFO or a regular file) and stdout as "PORT <n>".
#include "BenchPeer.h"
#include "OxaVeskUpgrade.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

const char kTokenPath[] = "/sts/v1.0/issueToken";
const char kJsonType[] = "application/json; charset=utf-8";
// Larger heads than this are not a client of ours.
const size_t kMaxHead = 16384;
// Only a message's header block is looked at; audio is counted, not copied.
const size_t kMaxLookedAt = 1024;
const size_t kWavHeaderBytes = 44;
const uint64_t kMaxMessage = 1 << 20;
// 100-ns ticks per byte of 16-bit audio at 16 kHz.
const uint64_t kTicksPerByte = 10000000 / 32000;
// Plaintext taken out of a TLS session at a time: a record's worth.
const size_t kTlsChunk = 16384;

struct Mark {
  const char* m_Kind;
  uint32_t m_Connection;
  uint32_t m_Turn;
  timespec m_Time;
};

struct Service {
  event_base* m_pBase = nullptr;
  SSL_CTX* m_pTls = nullptr;  // null: plain TCP
  uint32_t m_Connections = 0;
  uint64_t m_Turns = 0;
  std::vector<Mark> m_Marks;
};

Service g_Service;

void AddMark(const char* kind, uint32_t connection, uint32_t turn) {
  Mark mark{kind, connection, turn, {}};
  clock_gettime(CLOCK_REALTIME, &mark.m_Time);
  g_Service.m_Marks.push_back(mark);
}

bool SaveMarks(const std::string& path) {
  std::ofstream out(path, std::ios::app);
  char line[96];
  for (const Mark& mark : g_Service.m_Marks) {
    snprintf(line, sizeof(line), "%s %ut%u %lld.%06ld\n", mark.m_Kind, mark.m_Connection, mark.m_Turn,
             static_cast<long long>(mark.m_Time.tv_sec), mark.m_Time.tv_nsec / 1000);
    out << line;
  }
  return static_cast<bool>(out);
}

// The value of a header field in a block of "Name:value" lines, empty when absent.
std::string FieldValue(const char* block, size_t size, const char* name) {
  const size_t nameSize = strlen(name);
  size_t pos = 0;
  while (pos < size) {
    const char* line = block + pos;
    const char* newline = static_cast<const char*>(memchr(line, '\n', size - pos));
    const char* end = newline ? newline : block + size;
    pos = newline ? static_cast<size_t>(newline - block) + 1 : size;
    if (end > line && end[-1] == '\r') end--;
    if (end == line) break;
    const char* colon = static_cast<const char*>(memchr(line, ':', static_cast<size_t>(end - line)));
    if (!colon || static_cast<size_t>(colon - line) != nameSize || strncasecmp(line, name, nameSize) != 0) continue;
    const char* value = colon + 1;
    while (value < end && (*value == ' ' || *value == '\t')) value++;
    return std::string(value, end);
  }
  return std::string();
}

// The server context for cert (a PEM chain) and key; null, said on stderr, when they do not load.
SSL_CTX* CreateTlsContext(const std::string& cert, const std::string& key) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context && SSL_CTX_use_certificate_chain_file(context, cert.c_str()) == 1 &&
      SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) == 1 &&
      SSL_CTX_check_private_key(context) == 1)
    return context;
  fprintf(stderr, "fake_azure_speech: cannot use %s and %s for TLS\n", cert.c_str(), key.c_str());
  ERR_print_errors_fp(stderr);
  SSL_CTX_free(context);
  return nullptr;
}

class Connection {
 public:
  Connection(event_base* base, evutil_socket_t fd) : m_Number(++g_Service.m_Connections) {
    m_pEvent = bufferevent_socket_new(base, fd, BEV_OPT_CLOSE_ON_FREE);
    bufferevent_setcb(m_pEvent, &Connection::OnRead, &Connection::OnWritten, &Connection::OnEvent, this);
    bufferevent_enable(m_pEvent, EV_READ | EV_WRITE);
    if (g_Service.m_pTls) {
      m_pTls = SSL_new(g_Service.m_pTls);
      SSL_set_bio(m_pTls, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
      SSL_set_accept_state(m_pTls);
      m_pPlainIn = evbuffer_new();
      m_pPlainOut = evbuffer_new();
    }
  }

 private:
  enum class Phase { kHead, kWebSocket, kClosing };

  ~Connection() {
    if (m_pTls) {
      SSL_free(m_pTls);
      evbuffer_free(m_pPlainIn);
      evbuffer_free(m_pPlainOut);
    }
    bufferevent_free(m_pEvent);
  }

  static void OnRead(bufferevent*, void* self) {
    Connection* connection = static_cast<Connection*>(self);
    if (!connection->Read()) delete connection;
  }

  static void OnWritten(bufferevent*, void* self) {
    Connection* connection = static_cast<Connection*>(self);
    if (connection->m_Phase == Phase::kClosing) delete connection;
  }

  static void OnEvent(bufferevent*, short what, void* self) {
    if (what & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) delete static_cast<Connection*>(self);
  }

  // False when the connection is to go: its TLS session failed or was closed.
  bool Read() {
    if (m_pTls && !Decrypt()) return false;
    evbuffer* in = Input();
    if (m_Phase != Phase::kHead || ReadHead(in)) {
      while (m_Phase == Phase::kWebSocket && ReadFrame(in)) {
      }
    }
    if (m_Phase == Phase::kClosing) evbuffer_drain(in, evbuffer_get_length(in));
    if (m_pTls) Seal();
    return true;
  }

  // What the client sent and what goes back to it, before TLS.
  evbuffer* Input() { return m_pTls ? m_pPlainIn : bufferevent_get_input(m_pEvent); }
  evbuffer* Output() { return m_pTls ? m_pPlainOut : bufferevent_get_output(m_pEvent); }

  // Feeds what came off the socket to the session and takes out what it decrypts; the
  // handshake's own answers go to the socket's output.
  bool Decrypt() {
    evbuffer* raw = bufferevent_get_input(m_pEvent);
    BIO* from = SSL_get_rbio(m_pTls);
    evbuffer_iovec chunk;
    while (evbuffer_peek(raw, -1, nullptr, &chunk, 1) > 0 && chunk.iov_len > 0) {
      BIO_write(from, chunk.iov_base, static_cast<int>(chunk.iov_len));
      evbuffer_drain(raw, chunk.iov_len);
    }
    // No read only to find the session empty: a failed read sets and clears marks in the error
    // queue, a few per cent of this peer's time at 3000 streams.
    int read = 1;
    while (read > 0 && (BIO_ctrl_pending(from) > 0 || SSL_pending(m_pTls) > 0)) {
      evbuffer_reserve_space(m_pPlainIn, kTlsChunk, &chunk, 1);
      read = SSL_read(m_pTls, chunk.iov_base, static_cast<int>(kTlsChunk));
      chunk.iov_len = read > 0 ? static_cast<size_t>(read) : 0;
      evbuffer_commit_space(m_pPlainIn, &chunk, 1);
    }
    const int error = read > 0 ? SSL_ERROR_WANT_READ : SSL_get_error(m_pTls, read);
    MoveSealed();
    if (error == SSL_ERROR_WANT_READ) return true;
    if (error != SSL_ERROR_ZERO_RETURN) {
      fprintf(stderr, "fake_azure_speech: connection %u: TLS failed\n", m_Number);
      ERR_print_errors_fp(stderr);
    }
    return false;
  }

  // Encrypts what is queued for the client (a closing connection's last words with the
  // session's close) to the socket's output.
  void Seal() {
    if (!SSL_is_init_finished(m_pTls)) return;
    const size_t size = evbuffer_get_length(m_pPlainOut);
    if (size > 0 && SSL_write(m_pTls, evbuffer_pullup(m_pPlainOut, -1), static_cast<int>(size)) > 0)
      evbuffer_drain(m_pPlainOut, size);
    if (m_Phase == Phase::kClosing) SSL_shutdown(m_pTls);
    MoveSealed();
  }

  void MoveSealed() {
    BIO* to = SSL_get_wbio(m_pTls);
    const size_t size = BIO_ctrl_pending(to);
    if (size == 0) return;
    evbuffer* out = bufferevent_get_output(m_pEvent);
    evbuffer_iovec chunk;
    evbuffer_reserve_space(out, size, &chunk, 1);
    const int read = BIO_read(to, chunk.iov_base, static_cast<int>(size));
    chunk.iov_len = read > 0 ? static_cast<size_t>(read) : 0;
    evbuffer_commit_space(out, &chunk, 1);
  }

  // Sends what is queued (never nothing: a close frame or a response), then closes.
  void CloseAfterWrite() {
    m_Phase = Phase::kClosing;
    bufferevent_disable(m_pEvent, EV_READ);
  }

  bool ReadHead(evbuffer* in) {
    evbuffer_ptr end = evbuffer_search(in, "\r\n\r\n", 4, nullptr);
    if (end.pos < 0) {
      if (evbuffer_get_length(in) > kMaxHead) Refuse("431 Request Header Fields Too Large");
      return false;
    }
    std::string head(static_cast<size_t>(end.pos) + 4, '\0');
    evbuffer_remove(in, &head[0], head.size());
    const size_t lineEnd = head.find("\r\n");
    const std::string line = head.substr(0, lineEnd);
    const size_t space = line.find(' ');
    const size_t space2 = line.find(' ', space + 1);
    if (space == std::string::npos || space2 == std::string::npos) {
      Refuse("400 Bad Request");
      return false;
    }
    const std::string method = line.substr(0, space);
    const std::string target = line.substr(space + 1, space2 - space - 1);
    const char* fields = head.data() + lineEnd + 2;
    const size_t fieldsSize = head.size() - lineEnd - 2;
    const std::string path = target.substr(0, target.find('?'));

    if (path.size() >= sizeof(kTokenPath) - 1 &&
        path.compare(path.size() - (sizeof(kTokenPath) - 1), std::string::npos, kTokenPath) == 0) {
      // The token client sends no body.
      if (method != "POST") {
        Refuse("405 Method Not Allowed");
        return false;
      }
      const char token[] = "bench.token.fake_azure_speech";
      evbuffer_add_printf(Output(),
                          "HTTP/1.1 200 OK\r\nContent-Type: application/jwt; charset=us-ascii\r\n"
                          "Content-Length: %zu\r\nConnection: close\r\n\r\n%s",
                          sizeof(token) - 1, token);
      CloseAfterWrite();
      return false;
    }
    const std::string key = FieldValue(fields, fieldsSize, "Sec-WebSocket-Key");
    const std::string upgrade = FieldValue(fields, fieldsSize, "Upgrade");
    if (method != "GET" || path.find("/speech/recognition/") == std::string::npos) {
      Refuse("404 Not Found");
      return false;
    }
    if (key.empty() || strcasecmp(upgrade.c_str(), "websocket") != 0) {
      Refuse("400 Bad Request");
      return false;
    }
    if (FieldValue(fields, fieldsSize, "Authorization").empty() &&
        FieldValue(fields, fieldsSize, "Ocp-Apim-Subscription-Key").empty()) {
      Refuse("401 Unauthorized");
      return false;
    }
    evbuffer_add_printf(Output(),
                        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: %s\r\n\r\n",
                        VESK::ComputeWebSocketAccept(key).c_str());
    // Small frames go out at once, as the service's do.
    int one = 1;
    setsockopt(bufferevent_getfd(m_pEvent), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    m_Phase = Phase::kWebSocket;
    return true;
  }

  void Refuse(const char* status) {
    fprintf(stderr, "fake_azure_speech: connection %u refused: %s\n", m_Number, status);
    evbuffer_add_printf(Output(), "HTTP/1.1 %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status);
    CloseAfterWrite();
  }

  // One whole frame off the input, if there is one.
  bool ReadFrame(evbuffer* in) {
    const size_t available = evbuffer_get_length(in);
    if (available < 2) return false;
    unsigned char head[14];
    evbuffer_copyout(in, head, std::min<size_t>(available, sizeof(head)));
    const bool fin = head[0] & 0x80;
    const int opcode = head[0] & 0x0F;
    const bool masked = head[1] & 0x80;
    uint64_t size = head[1] & 0x7F;
    size_t headSize = 2;
    if (size == 126) {
      headSize = 4;
      if (available < headSize) return false;
      size = (uint64_t(head[2]) << 8) | head[3];
    } else if (size == 127) {
      headSize = 10;
      if (available < headSize) return false;
      size = 0;
      for (int i = 2; i < 10; i++) size = (size << 8) | head[i];
    }
    if (!masked || !fin || (head[0] & 0x70)) {
      // Clients mask every frame; ours never fragments or uses extensions.
      SendClose(1002, "protocol error");
      return false;
    }
    if (size > kMaxMessage) {
      SendClose(1009, "message too big");
      return false;
    }
    if (available < headSize + 4 + size) return false;
    unsigned char mask[4];
    memcpy(mask, head + headSize, 4);
    evbuffer_drain(in, headSize + 4);
    const size_t looked = static_cast<size_t>(std::min<uint64_t>(size, kMaxLookedAt));
    m_Payload.resize(looked);
    evbuffer_remove(in, &m_Payload[0], looked);
    evbuffer_drain(in, size - looked);
    for (size_t i = 0; i < looked; i++) m_Payload[i] ^= static_cast<char>(mask[i & 3]);

    switch (opcode) {
      case 0x1:  // speech.config and telemetry: nothing to answer
        return true;
      case 0x2:
        OnAudio(size);
        return true;
      case 0x8: {
        const uint16_t code =
            looked >= 2 ? static_cast<uint16_t>((uint8_t(m_Payload[0]) << 8) | uint8_t(m_Payload[1])) : 0;
        SendClose(code, "");
        return false;
      }
      case 0x9:
        SendFrame(0xA, m_Payload.data(), looked);
        return true;
      case 0xA:
        return true;
      default:
        SendClose(1002, "unknown opcode");
        return false;
    }
  }

  void OnAudio(uint64_t size) {
    if (m_Payload.size() < 2) return;
    const size_t headerSize = (uint8_t(m_Payload[0]) << 8) | uint8_t(m_Payload[1]);
    if (2 + headerSize > m_Payload.size()) return;
    const std::string requestId = FieldValue(m_Payload.data() + 2, headerSize, "X-RequestId");
    const uint64_t audio = size - 2 - headerSize;
    if (audio == 0) {
      if (m_InTurn && requestId == m_RequestId) EndTurn();
      return;
    }
    if (!m_InTurn || requestId != m_RequestId) {
      // A turn left without its end of stream is dropped, as the client moved on from it.
      m_InTurn = true;
      m_RequestId = requestId;
      m_AudioBytes = audio >= kWavHeaderBytes ? audio - kWavHeaderBytes : 0;
      Send("turn.start", "{\"context\":{\"serviceTag\":\"fake\"}}");
      Send("speech.startDetected", "{\"Offset\":0}");
      return;
    }
    m_AudioBytes += audio;
  }

  void EndTurn() {
    const uint64_t duration = m_AudioBytes * kTicksPerByte;
    char body[512];
    snprintf(body, sizeof(body), "{\"Offset\":%llu}", static_cast<unsigned long long>(duration));
    Send("speech.endDetected", body);
    char text[32];
    snprintf(text, sizeof(text), "s%ut%u", m_Number, m_Turn);
    snprintf(body, sizeof(body),
             "{\"RecognitionStatus\":\"Success\",\"Offset\":0,\"Duration\":%llu,\"NBest\":[{\"Confidence\":0.9,"
             "\"Lexical\":\"%s\",\"ITN\":\"%s\",\"MaskedITN\":\"%s\",\"Display\":\"%s\"}]}",
             static_cast<unsigned long long>(duration), text, text, text, text);
    Send("speech.phrase", body);
    Send("turn.end", "{\"context\":{\"serviceTag\":\"fake\"}}");
    AddMark("final", m_Number, m_Turn);
    AddMark("end", m_Number, m_Turn);
    Flush();
    m_InTurn = false;
    m_Turn++;
    g_Service.m_Turns++;
  }

  void Send(const char* path, const char* body) {
    char text[1024];
    const int size = snprintf(text, sizeof(text), "X-RequestId:%s\r\nContent-Type:%s\r\nPath:%s\r\n\r\n%s",
                              m_RequestId.c_str(), kJsonType, path, body);
    if (size > 0 && static_cast<size_t>(size) < sizeof(text)) SendFrame(0x1, text, static_cast<size_t>(size));
  }

  // The turn's answers go to the socket now, not when the loop's pass over every other ready
  // connection ends: the marks then clock what the client can read, not this peer's backlog.
  // Whatever the socket does not take the bufferevent writes later.
  void Flush() {
    if (m_pTls) Seal();
    evbuffer_write(bufferevent_get_output(m_pEvent), bufferevent_getfd(m_pEvent));
  }

  // Server frames go unmasked.
  void SendFrame(int opcode, const void* payload, size_t size) {
    unsigned char head[4] = {static_cast<unsigned char>(0x80 | opcode), 0, 0, 0};
    size_t headSize = 2;
    if (size < 126) {
      head[1] = static_cast<unsigned char>(size);
    } else {
      head[1] = 126;
      head[2] = static_cast<unsigned char>(size >> 8);
      head[3] = static_cast<unsigned char>(size);
      headSize = 4;
    }
    evbuffer* out = Output();
    evbuffer_add(out, head, headSize);
    evbuffer_add(out, payload, size);
  }

  void SendClose(uint16_t code, const char* reason) {
    std::string payload;
    if (code != 0) {
      payload += static_cast<char>(code >> 8);
      payload += static_cast<char>(code & 0xFF);
      payload += reason;
    }
    SendFrame(0x8, payload.data(), payload.size());
    CloseAfterWrite();
  }

  const uint32_t m_Number;
  bufferevent* m_pEvent = nullptr;
  SSL* m_pTls = nullptr;  // with its plaintext buffers, over TLS only
  evbuffer* m_pPlainIn = nullptr;
  evbuffer* m_pPlainOut = nullptr;
  Phase m_Phase = Phase::kHead;
  std::string m_Payload;
  bool m_InTurn = false;
  std::string m_RequestId;
  uint32_t m_Turn = 0;
  uint64_t m_AudioBytes = 0;
};

void OnAccept(evconnlistener*, evutil_socket_t fd, sockaddr*, int, void* base) {
  new Connection(static_cast<event_base*>(base), fd);
}

void OnStop(evutil_socket_t, short, void* base) { event_base_loopbreak(static_cast<event_base*>(base)); }

}  // namespace

int main(int argc, char** argv) {
  PeerOptions options;
  if (!ParsePeerOptions(argc, argv, "fake_azure_speech", PeerOptions::kTls, options)) return 2;
  const int port = options.m_Port;
  signal(SIGPIPE, SIG_IGN);
  if (!options.m_TlsCert.empty()) {
    g_Service.m_pTls = CreateTlsContext(options.m_TlsCert, options.m_TlsKey);
    if (!g_Service.m_pTls) {
      AnnouncePort("fake_azure_speech", options, 0);
      return 1;
    }
  }

  event_base* base = event_base_new();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  evconnlistener* listener = evconnlistener_new_bind(base, OnAccept, base, LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE,
                                                     1024, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  if (!listener) {
    fprintf(stderr, "fake_azure_speech: cannot listen on 127.0.0.1:%d\n", port);
    AnnouncePort("fake_azure_speech", options, 0);
    return 1;
  }
  sockaddr_in bound{};
  socklen_t boundSize = sizeof(bound);
  getsockname(evconnlistener_get_fd(listener), reinterpret_cast<sockaddr*>(&bound), &boundSize);
  const int boundPort = ntohs(bound.sin_port);
  event* stopInt = evsignal_new(base, SIGINT, OnStop, base);
  event* stopTerm = evsignal_new(base, SIGTERM, OnStop, base);
  event_add(stopInt, nullptr);
  event_add(stopTerm, nullptr);
  g_Service.m_Marks.reserve(1 << 16);

  if (!AnnouncePort("fake_azure_speech", options, boundPort)) return 1;
  event_base_dispatch(base);

  const bool saved = SaveMarks(options.m_MarksFile);
  fprintf(stderr, "fake_azure_speech: %u connections, %llu turns, %zu marks, cpu %.2f s\n", g_Service.m_Connections,
          static_cast<unsigned long long>(g_Service.m_Turns), g_Service.m_Marks.size(), OwnCpuSeconds());
  if (!saved) fprintf(stderr, "fake_azure_speech: cannot write %s\n", options.m_MarksFile.c_str());
  return saved ? 0 : 1;
}
