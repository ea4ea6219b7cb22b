// An in-process stand-in for the speech service's StreamingRecognize (v1, the synchronous server
// API), for tests of the gRPC task and of the recognizer channel. Streams without a script answer
// every audio request with the size of its content, and a configuration with the language "fail"
// ends the call with INVALID_ARGUMENT. A scripted stream runs its steps in order, each once its
// trigger is met, and ends with OK once the client has half-closed and its steps are done.
#ifndef OXA_ZORV_FAKE_SPEECH_SERVICE_H
#define OXA_ZORV_FAKE_SPEECH_SERVICE_H

#include <google/cloud/speech/v1/cloud_speech.grpc.pb.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace ZORV {
namespace Fake {

namespace speech = google::cloud::speech::v1;

struct Step {
  enum Trigger {
    OnConfig,    // the configuration came
    OnAudio,     // at least m_AfterBytes of audio came; dropped once the client half-closed
    OnHalfClose  // the client half-closed
  };
  enum Action {
    Interim,         // an interim result with m_Text
    Final,           // a final result with m_Text, confidence 0.9, ending at the audio so far
    EndOfUtterance,  // the END_OF_SINGLE_UTTERANCE event
    Fail,            // ends the call with UNAVAILABLE and m_Text
    OutOfRange,      // ends the call with OUT_OF_RANGE and m_Text (stream too long, audio timeout)
    Hang             // answers nothing more until the client cancels
  };
  Trigger m_On;
  size_t m_AfterBytes;
  Action m_Do;
  std::string m_Text;
};
typedef std::vector<Step> Script;

inline Step On(Step::Trigger trigger, Step::Action action, const std::string& text = "", size_t afterBytes = 0) {
  return Step{trigger, afterBytes, action, text};
}

// What one stream saw.
struct Record {
  bool m_Configured = false;
  size_t m_AudioBytes = 0;
  size_t m_FinalBytes = 0;  // the audio the last final result ended at
  bool m_HalfClosed = false;
  bool m_Cancelled = false;
  bool m_Ended = false;
};

class SpeechService final : public speech::Speech::Service {
 public:
  // Streams take the scripts in arrival order; those beyond the last answer unscripted.
  void SetScripts(std::vector<Script> scripts) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Scripts = std::move(scripts);
  }
  std::vector<Record> Records() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Records;
  }
  // Waits until every stream so far has ended; false on time-out.
  bool WaitEnded(std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(m_Mutex);
    return m_Cond.wait_for(lock, timeout, [&] {
      for (const Record& record : m_Records)
        if (!record.m_Ended) return false;
      return true;
    });
  }
  // Waits until the first stream has read the half-close, and so every write before it.
  bool WaitFirstHalfClosed(std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(m_Mutex);
    return m_Cond.wait_for(lock, timeout, [&] { return !m_Records.empty() && m_Records[0].m_HalfClosed; });
  }
  // Lets hanging streams go, so that the server can shut down.
  void Release() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Released = true;
    m_Cond.notify_all();
  }

  grpc::Status StreamingRecognize(grpc::ServerContext* context,
                                  grpc::ServerReaderWriter<speech::StreamingRecognizeResponse,
                                                           speech::StreamingRecognizeRequest>* stream) override {
    size_t index;
    Script script;
    bool scripted;
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      index = m_Records.size();
      m_Records.push_back(Record());
      scripted = index < m_Scripts.size();
      if (scripted) script = m_Scripts[index];
    }
    grpc::Status status = scripted ? RunScript(context, stream, index, script) : Echo(stream);
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Records[index].m_Ended = true;
    m_Records[index].m_Cancelled = context->IsCancelled();
    m_Cond.notify_all();
    return status;
  }

  grpc::Status Recognize(grpc::ServerContext*, const speech::RecognizeRequest* request,
                         speech::RecognizeResponse* response) override {
    response->add_results()->add_alternatives()->set_transcript(request->config().language_code());
    return grpc::Status::OK;
  }

 private:
  typedef grpc::ServerReaderWriter<speech::StreamingRecognizeResponse, speech::StreamingRecognizeRequest> Stream;

  static grpc::Status Echo(Stream* stream) {
    speech::StreamingRecognizeRequest request;
    while (stream->Read(&request)) {
      if (request.has_streaming_config()) {
        if (request.streaming_config().config().language_code() == "fail")
          return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad config");
        continue;
      }
      speech::StreamingRecognizeResponse response;
      response.add_results()->add_alternatives()->set_transcript(std::to_string(request.audio_content().size()));
      stream->Write(response);
    }
    return grpc::Status::OK;
  }

  grpc::Status RunScript(grpc::ServerContext* context, Stream* stream, size_t index, const Script& script) {
    size_t next = 0;
    size_t bytes = 0;
    int rate = 8000;
    grpc::Status status;
    // Runs the steps due; false when the call ends here with status.
    auto run = [&](Step::Trigger trigger) {
      while (next < script.size()) {
        const Step& step = script[next];
        if (step.m_On != trigger || (trigger == Step::OnAudio && bytes < step.m_AfterBytes)) return true;
        ++next;
        if (!Act(context, stream, step, status, index, rate)) return false;
      }
      return true;
    };
    speech::StreamingRecognizeRequest request;
    while (stream->Read(&request)) {
      Step::Trigger trigger = Step::OnAudio;
      {
        std::lock_guard<std::mutex> lock(m_Mutex);
        Record& record = m_Records[index];
        if (request.has_streaming_config()) {
          record.m_Configured = true;
          rate = request.streaming_config().config().sample_rate_hertz();
          trigger = Step::OnConfig;
        } else {
          record.m_AudioBytes += request.audio_content().size();
          bytes = record.m_AudioBytes;
        }
      }
      if (!run(trigger)) return status;
    }
    if (context->IsCancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      m_Records[index].m_HalfClosed = true;
      m_Cond.notify_all();
    }
    while (next < script.size() && script[next].m_On == Step::OnAudio) ++next;
    if (!run(Step::OnHalfClose)) return status;
    return grpc::Status::OK;
  }

  bool Act(grpc::ServerContext* context, Stream* stream, const Step& step, grpc::Status& status, size_t index,
           int rate) {
    speech::StreamingRecognizeResponse response;
    switch (step.m_Do) {
      case Step::Interim:
      case Step::Final: {
        auto* result = response.add_results();
        result->set_is_final(step.m_Do == Step::Final);
        auto* alternative = result->add_alternatives();
        alternative->set_transcript(step.m_Text);
        if (step.m_Do == Step::Final) {
          alternative->set_confidence(0.9f);
          std::lock_guard<std::mutex> lock(m_Mutex);
          Record& record = m_Records[index];
          record.m_FinalBytes = record.m_AudioBytes;
          const int64_t micros = static_cast<int64_t>(record.m_AudioBytes) * 1000000 / (2 * (rate > 0 ? rate : 8000));
          result->mutable_result_end_time()->set_seconds(micros / 1000000);
          result->mutable_result_end_time()->set_nanos(static_cast<int32_t>(micros % 1000000) * 1000);
        }
        return stream->Write(response);
      }
      case Step::OutOfRange:
        status = grpc::Status(grpc::StatusCode::OUT_OF_RANGE, step.m_Text);
        return false;
      case Step::EndOfUtterance:
        response.set_speech_event_type(speech::StreamingRecognizeResponse::END_OF_SINGLE_UTTERANCE);
        return stream->Write(response);
      case Step::Fail:
        status = grpc::Status(grpc::StatusCode::UNAVAILABLE, step.m_Text);
        return false;
      case Step::Hang: {
        // Only a cancel by the client, or the end of the test, lets the call go.
        std::unique_lock<std::mutex> lock(m_Mutex);
        while (!m_Released && !context->IsCancelled()) m_Cond.wait_for(lock, std::chrono::milliseconds(5));
        status = grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
        return false;
      }
    }
    return true;
  }

  mutable std::mutex m_Mutex;
  std::condition_variable m_Cond;
  std::vector<Script> m_Scripts;  // guarded by m_Mutex
  std::vector<Record> m_Records;  // guarded by m_Mutex
  bool m_Released = false;        // guarded by m_Mutex
};

}  // namespace Fake
}  // namespace ZORV

#endif  // OXA_ZORV_FAKE_SPEECH_SERVICE_H
