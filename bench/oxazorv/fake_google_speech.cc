// A Google speech service for the oxazorv benchmark that is cheap enough never to be the limit:
// google.cloud.speech.v1 StreamingRecognize on gRPC's asynchronous server, every stream served on
// the completion-queue threads given (one by default), nothing scripted. It reads the
// configuration and the audio, answers the half-close with one final result whose transcript is
// "s<stream number>" (numbered from 1 in order of arrival) and ends the stream OK.
//
//   fake_google_speech --port-file FILE --marks FILE [--port N] [--threads N]
//                      [--tls-cert FILE --tls-key FILE] [--max-concurrent-streams N]
//
// Like timed_emulator.py it clocks, with CLOCK_REALTIME, each final result just before it is
// written ("final <stream number> <time>") and each stream's status just before it goes out
// ("end <stream number> <time>"), and also each stream's arrival ("start <stream number> <time>"); the final result
// goes out with the status, so both are clocked at once. The marks are kept in memory and written to the marks file
// when SIGTERM or SIGINT ends the service, so no file I/O happens while streams are served;
// the process's CPU time is then printed on stderr. The port goes to the port file (a FIFO or a
// regular file) and stdout as "PORT <n>".
#include "BenchPeer.h"

#include <google/cloud/speech/v1/cloud_speech.grpc.pb.h>
#include <grpcpp/grpcpp.h>

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace speech = google::cloud::speech::v1;

const char* const kMalordered = "Malordered Data Received. Send exactly one config, followed by audio data.";

// The clocked events of every stream, written out once the service has stopped.
class Marks {
 public:
  void Add(const char* kind, uint64_t stream) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Marks.push_back(Mark{kind, stream, now});
  }

  bool Save(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::ofstream out(path, std::ios::app);
    char line[96];
    for (const Mark& mark : m_Marks) {
      snprintf(line, sizeof(line), "%s %llu %lld.%06ld\n", mark.m_Kind, static_cast<unsigned long long>(mark.m_Stream),
               static_cast<long long>(mark.m_Time.tv_sec), mark.m_Time.tv_nsec / 1000);
      out << line;
    }
    return static_cast<bool>(out);
  }

  size_t Count() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Marks.size();
  }

 private:
  struct Mark {
    const char* m_Kind;
    uint64_t m_Stream;
    timespec m_Time;
  };
  std::mutex m_Mutex;
  std::vector<Mark> m_Marks;  // guarded by m_Mutex
};

struct Shared {
  speech::Speech::AsyncService m_Service;
  std::atomic<uint64_t> m_Streams{0};
  // Set as the service stops: from then on no operation starts on a queue being shut down.
  std::atomic<bool> m_Stopping{false};
  Marks m_Marks;
};

// One StreamingRecognize call. It has one operation outstanding at a time, so the object itself
// is the completion tag; it deletes itself once the call is over.
class Stream {
 public:
  Stream(Shared* shared, grpc::ServerCompletionQueue* queue)
      : m_pShared(shared), m_pQueue(queue), m_Responder(&m_Context) {
    shared->m_Service.RequestStreamingRecognize(&m_Context, &m_Responder, queue, queue, this);
  }

  void Proceed(bool ok) {
    if (m_pShared->m_Stopping.load()) {
      delete this;
      return;
    }
    switch (m_State) {
      case State::kAwaitingCall:
        if (!ok) {  // the server is shutting down
          delete this;
          return;
        }
        new Stream(m_pShared, m_pQueue);
        m_Number = ++m_pShared->m_Streams;
        m_pShared->m_Marks.Add("start", m_Number);
        m_State = State::kReading;
        m_Responder.Read(&m_Request, this);
        return;
      case State::kReading:
        if (ok) {
          Take();
          return;
        }
        // The half-close (or a broken call, which the write then reports).
        Answer();
        return;
      case State::kFinishing:
        delete this;
        return;
    }
  }

 private:
  enum class State { kAwaitingCall, kReading, kFinishing };

  void Take() {
    const bool config = m_Request.has_streaming_config();
    if (config == m_Configured) {
      Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, kMalordered));
      return;
    }
    if (config) {
      m_Configured = true;
      m_Config = m_Request.streaming_config().config();
    } else {
      m_AudioBytes += m_Request.audio_content().size();
    }
    m_Responder.Read(&m_Request, this);
  }

  void Answer() {
    if (!m_Configured) {
      Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, kMalordered));
      return;
    }
    const bool mulaw = m_Config.encoding() == speech::RecognitionConfig::MULAW;
    const uint64_t rate = m_Config.sample_rate_hertz() > 0 ? m_Config.sample_rate_hertz() : 8000;
    const uint64_t audioMs = m_AudioBytes * 1000 / ((mulaw ? 1 : 2) * rate);
    speech::StreamingRecognizeResponse response;
    speech::StreamingRecognitionResult* result = response.add_results();
    speech::SpeechRecognitionAlternative* alternative = result->add_alternatives();
    alternative->set_transcript("s" + std::to_string(m_Number));
    alternative->set_confidence(0.9f);
    result->set_is_final(true);
    result->mutable_result_end_time()->set_seconds(audioMs / 1000);
    result->mutable_result_end_time()->set_nanos((audioMs % 1000) * 1000000);
    std::string language = m_Config.language_code();
    std::transform(language.begin(), language.end(), language.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    result->set_language_code(language);
    // Billed by the second, rounded up.
    response.mutable_total_billed_time()->set_seconds((audioMs + 999) / 1000);
    // The result and the status leave together, as a service that ends the stream with its last
    // result sends them: the status does not wait for this thread's turn after the write.
    m_State = State::kFinishing;
    m_pShared->m_Marks.Add("final", m_Number);
    m_pShared->m_Marks.Add("end", m_Number);
    m_Responder.WriteAndFinish(response, grpc::WriteOptions(), grpc::Status::OK, this);
  }

  void Finish(const grpc::Status& status) {
    m_State = State::kFinishing;
    m_pShared->m_Marks.Add("end", m_Number);
    m_Responder.Finish(status, this);
  }

  Shared* const m_pShared;
  grpc::ServerCompletionQueue* const m_pQueue;
  grpc::ServerContext m_Context;
  grpc::ServerAsyncReaderWriter<speech::StreamingRecognizeResponse, speech::StreamingRecognizeRequest> m_Responder;
  State m_State = State::kAwaitingCall;
  uint64_t m_Number = 0;
  speech::StreamingRecognizeRequest m_Request;
  bool m_Configured = false;
  speech::RecognitionConfig m_Config;
  uint64_t m_AudioBytes = 0;
};

bool ReadFile(const std::string& path, std::string& content) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  content.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return !content.empty();
}

void Serve(grpc::ServerCompletionQueue* queue) {
  void* tag = nullptr;
  bool ok = false;
  while (queue->Next(&tag, &ok)) static_cast<Stream*>(tag)->Proceed(ok);
}

}  // namespace

int main(int argc, char** argv) {
  PeerOptions options;
  if (!ParsePeerOptions(argc, argv, "fake_google_speech",
                        PeerOptions::kThreads | PeerOptions::kTls | PeerOptions::kStreamLimit, options))
    return 2;
  const int port = options.m_Port, threads = options.m_Threads;

  // Every thread started from here on leaves SIGINT and SIGTERM to sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  if (!options.m_TlsCert.empty()) {
    grpc::SslServerCredentialsOptions tls;
    grpc::SslServerCredentialsOptions::PemKeyCertPair pair;
    if (!ReadFile(options.m_TlsKey, pair.private_key) || !ReadFile(options.m_TlsCert, pair.cert_chain)) {
      fprintf(stderr, "fake_google_speech: cannot read %s or %s\n", options.m_TlsKey.c_str(),
              options.m_TlsCert.c_str());
      AnnouncePort("fake_google_speech", options, 0);
      return 1;
    }
    tls.pem_key_cert_pairs.push_back(pair);
    credentials = grpc::SslServerCredentials(tls);
  }

  Shared shared;
  grpc::ServerBuilder builder;
  int boundPort = 0;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), credentials, &boundPort);
  builder.RegisterService(&shared.m_Service);
  // As Google's front ends, which take 100: gRPC clients queue the streams beyond.
  if (options.m_MaxStreams > 0) builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, options.m_MaxStreams);
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queues;
  for (int i = 0; i < threads; i++) queues.push_back(builder.AddCompletionQueue());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || boundPort == 0) {
    fprintf(stderr, "fake_google_speech: cannot listen on 127.0.0.1:%d\n", port);
    AnnouncePort("fake_google_speech", options, 0);
    return 1;
  }
  // A few calls awaited on each queue, so that a burst of new streams does not wait for one.
  for (auto& queue : queues)
    for (int i = 0; i < 16; i++) new Stream(&shared, queue.get());
  // The server cannot be taken down cleanly before it has served: a failure leaves at once.
  if (!AnnouncePort("fake_google_speech", options, boundPort)) std::_Exit(1);
  std::vector<std::thread> workers;
  for (auto& queue : queues) workers.emplace_back(Serve, queue.get());

  int signal = 0;
  sigwait(&stopSignals, &signal);
  shared.m_Stopping = true;
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  for (auto& queue : queues) queue->Shutdown();
  for (std::thread& worker : workers) worker.join();

  const bool saved = shared.m_Marks.Save(options.m_MarksFile);
  fprintf(stderr, "fake_google_speech: %llu streams, %zu marks, cpu %.2f s\n",
          static_cast<unsigned long long>(shared.m_Streams.load()), shared.m_Marks.Count(), OwnCpuSeconds());
  if (!saved) fprintf(stderr, "fake_google_speech: cannot write %s\n", options.m_MarksFile.c_str());
  return saved ? 0 : 1;
}
