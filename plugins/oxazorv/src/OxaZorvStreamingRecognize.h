// The fields of StreamingRecognize in one API version: the configuration built from the request
// settings, the audio requests, and the responses turned into results and events. Everything else
// of the call is StreamingRecognizeMethod's. Api names the generated types of one version; the stub
// unit of each version includes this header and instantiates it.
#ifndef OXA_ZORV_STREAMING_RECOGNIZE_H
#define OXA_ZORV_STREAMING_RECOGNIZE_H

#include "OxaLog.h"
#include "OxaZorvStreamingMethod.h"
#include "OxaZorvStub.h"
#include "PbXmlGenerator.h"

#include <google/protobuf/util/json_util.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/async_stream.h>

#include <map>
#include <memory>
#include <string>

namespace ZORV {

// The service's result message kept for the semantic tag formats.
class ProtoServiceResult : public ServiceResult {
 public:
  // The response message is reused by the next read, so the result is deep-copied into a new
  // message of the same type that this object owns.
  explicit ProtoServiceResult(const google::protobuf::Message& message) : m_pMessage(message.New()) {
    m_pMessage->CopyFrom(message);
  }
  void ComposeXml(std::ostream& stream, int level, int indent) const override {
    PbXmlGenerator generator(level, indent, true, true);
    generator.ComposeXml(*m_pMessage, stream);
  }
  bool ComposeJson(std::string& json) const override {
    // False when the message cannot be converted; the caller then has no JSON to use.
    return google::protobuf::util::MessageToJsonString(*m_pMessage, &json).ok();
  }

 private:
  std::unique_ptr<google::protobuf::Message> m_pMessage;
};

// Whether a line at this priority reaches the log: spares formatting what nobody reads.
inline bool IsLogged(apt_log_priority_e priority) {
  // The plugin's own log source decides when it exists; otherwise the global priority does. More
  // severe levels have lower numbers, so a source set to INFO passes WARNING lines but not DEBUG
  // ones.
  const apt_log_source_t* source = OXA_PLUGIN_LOG_SOURCE;
  return (source ? source->priority : apt_log_priority_get()) >= priority;
}

// Supplies StreamingRecognizeMethod's stream operations through one version's generated async
// reader-writer. Each CreateStream makes a new Context, and the configuration composed once in the
// constructor is the first request on every stream.
template <class Api>
class StreamingRecognizeCall : public StreamingRecognizeMethod {
 public:
  typedef typename Api::StubInterface StubInterface;
  typedef typename Api::Request Request;
  typedef typename Api::Response Response;

  StreamingRecognizeCall(const MethodReporter& reporter, const std::shared_ptr<StubInterface>& stub,
                         const StreamingParams& params)
      : StreamingRecognizeMethod(reporter, params), m_pStub(stub) {
    // The settings and speech context are read only here. The call keeps none of their pointers,
    // only the composed configuration.
    ComposeConfig(*params.m_pSettings, params.m_SamplingRate, params.m_pSpeechContext);
  }

 protected:
  bool CreateStream(grpc::CompletionQueue* queue, Tag* tag) override {
    // A new Context replaces any previous one, so every stream starts with a fresh client context,
    // request, response and status.
    m_pContext.reset(new Context());
    m_pContext->m_pStream = m_pStub->AsyncStreamingRecognize(&m_pContext->m_ClientContext, queue, tag);
    // With no stream object, the context is dropped right away, leaving TryCancel and
    // ReleaseStream with nothing to act on.
    if (m_pContext->m_pStream) return true;
    m_pContext.reset();
    return false;
  }

  void WriteConfig(Tag* tag) override {
    // The configuration is converted to JSON only when INFO lines reach the log.
    if (IsLogged(APT_PRIO_INFO)) {
      std::string json;
      (void)google::protobuf::util::MessageToJsonString(m_Config, &json);
      apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Send Config %s\n%s", m_LogId.c_str(), json.c_str());
    }
    // m_Config is a member, so it stays valid until this write completes, and the same message
    // serves every stream of the recognition.
    m_pContext->m_pStream->Write(m_Config, tag);
  }

  void WriteAudio(const DataChunk& chunk, Tag* tag) override {
    // Written from this message: it stays untouched until the write completes.
    m_pContext->m_Request.Clear();
    m_pContext->m_Request.set_audio_content(chunk.GetData(), chunk.GetSize());
    // The request can be reused only because at most one write is outstanding at a time.
    m_pContext->m_pStream->Write(m_pContext->m_Request, tag);
  }

  void WritesDone(Tag* tag) override { m_pContext->m_pStream->WritesDone(tag); }
  // The read fills m_Response, and ProcessResponse reads it when the read completes.
  void Read(Tag* tag) override { m_pContext->m_pStream->Read(&m_pContext->m_Response, tag); }
  // The finish fills m_Status, and ReleaseStream hands it back.
  void Finish(Tag* tag) override { m_pContext->m_pStream->Finish(&m_pContext->m_Status, tag); }

  void TryCancel() override {
    if (m_pContext) m_pContext->m_ClientContext.TryCancel();
  }

  grpc::Status ReleaseStream() override {
    // Without a stream the returned status is a default-constructed one, which counts as OK.
    grpc::Status status = m_pContext ? m_pContext->m_Status : grpc::Status();
    m_pContext.reset();
    return status;
  }

  void ProcessResponse() override {
    const Response& response = m_pContext->m_Response;
    const char* id = m_LogId.c_str();
    // Only the first result is final, and the end-of-utterance event is reported after all of this
    // response's results.
    const bool endOfUtterance = response.speech_event_type() == Response::END_OF_SINGLE_UTTERANCE;
    if (IsLogged(APT_PRIO_INFO)) {
      std::string json;
      (void)google::protobuf::util::MessageToJsonString(response, &json);
      apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Received Response: status [1] type [%s] result-count [%d] %s\n%s",
              endOfUtterance ? "end-of-utterance" : "unspecified", response.results_size(), id, json.c_str());
    }
    for (int i = 0; i < response.results_size(); i++) {
      const auto& result = response.results(i);
      apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Result[%d]: stability [%.2f] final [%d] language [%s] %s", i,
              static_cast<double>(result.stability()), result.is_final() ? 1 : 0, result.language_code().c_str(), id);
      RecogResult reported;
      for (int j = 0; j < result.alternatives_size(); j++) {
        const auto& alternative = result.alternatives(j);
        apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Alternative[%d]: confidence [%.2f] transcript [%s] %s", j,
                static_cast<double>(alternative.confidence()), alternative.transcript().c_str(), id);
        for (int k = 0; k < alternative.words_size(); k++) {
          const auto& word = alternative.words(k);
// speaker_tag is deprecated in favour of speaker_label, which the service fills only lately.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
          const int speakerTag = static_cast<int>(word.speaker_tag());
#pragma GCC diagnostic pop
          // Times are printed as seconds and milliseconds, so a start at 1.25 s appears as
          // "1:250".
          apt_log(OXA_LOG_MARK, APT_PRIO_INFO,
                  "Word[%d]: start-time [%ld:%d] end-time [%ld:%d] speaker-tag "
                  "[%d] %s %s",
                  k, static_cast<long>(word.start_time().seconds()), word.start_time().nanos() / 1000000,
                  static_cast<long>(word.end_time().seconds()), word.end_time().nanos() / 1000000, speakerTag,
                  word.word().c_str(), id);
        }
        RecogAlternative stored;
        stored.m_Transcript = alternative.transcript();
        stored.m_Confidence = alternative.confidence();
        reported.m_Alternatives.push_back(stored);
      }
      // Only the first result of a response can be final; the rest refine what follows it.
      const bool final = i == 0 && result.is_final();
      // Only a final result carries the service's own message, copied so it outlives the response.
      if (final) reported.m_pServiceResult = std::make_shared<ProtoServiceResult>(result);
      m_Reporter.Result(std::move(reported), final);
      // The end time counts from the stream's start. For example, 12 s and 500000000 ns means the
      // audio up to 12.5 s is final.
      if (final) OnFinalResult(result.result_end_time().seconds(), result.result_end_time().nanos());
    }
    // After the response's results: an utterance that ended with them did not end empty.
    if (endOfUtterance) m_Reporter.EndOfUtterance();
  }

 private:
  // One stream.
  struct Context {
    // Owns the call's state for the stream's lifetime and is the handle that TryCancel acts on.
    grpc::ClientContext m_ClientContext;
    Request m_Request;
    Response m_Response;
    // Declared after m_ClientContext, so it is destroyed first, and the stream never outlives the
    // context it was created on.
    std::unique_ptr<grpc::ClientAsyncReaderWriterInterface<Request, Response>> m_pStream;
    grpc::Status m_Status;
  };

  void ComposeConfig(const StreamingRecogSettings& settings, uint32_t rate, const SpeechContext* speechContext) {
    std::string language = settings.m_Language;
    // A speech context that names a language overrides the configured one. With settings "en-US"
    // and a grammar in "de-DE", the request asks for "de-DE".
    if (speechContext && !speechContext->m_Language.empty()) language = speechContext->m_Language;
    const char* id = m_LogId.c_str();

    apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG,
            "Init Streaming Config: encoding=%d, sampling-rate=%d, "
            "language=%s, max-alternatives=%d, "
            "interim-results=%d, single-utterance=%d profanity-filter=%d, "
            "word-time-offsets=%d, word-confidence=%d, "
            "auto-punctuation=%d, spoken-punctuation=%d, spoken-emojis=%d, "
            "use-enhanced=%d %s",
            1, static_cast<int>(rate), language.c_str(), static_cast<int>(settings.m_MaxAlternatives),
            settings.m_InterimResults, settings.m_SingleUtterance, settings.m_ProfanityFilter,
            settings.m_WordTimeOffsets, settings.m_WordConfidence, settings.m_AutoPunctuation,
            settings.m_SpokenPunctuation, settings.m_SpokenEmojis, settings.m_UseEnhanced, id);

    auto* streaming = m_Config.mutable_streaming_config();
    streaming->set_single_utterance(settings.m_SingleUtterance);
    streaming->set_interim_results(settings.m_InterimResults);
    auto* config = streaming->mutable_config();
    // The audio is always sent as 16-bit linear at the channel's sampling rate.
    config->set_encoding(Api::RecognitionConfig::LINEAR16);
    config->set_sample_rate_hertz(static_cast<int32_t>(rate));
    config->set_language_code(language);
    config->set_max_alternatives(static_cast<int32_t>(settings.m_MaxAlternatives));
    config->set_profanity_filter(settings.m_ProfanityFilter);
    config->set_enable_word_time_offsets(settings.m_WordTimeOffsets);
    config->set_enable_word_confidence(settings.m_WordConfidence);
    config->set_enable_automatic_punctuation(settings.m_AutoPunctuation);
    config->set_use_enhanced(settings.m_UseEnhanced);
    // Setting the value creates the wrapper message, so an explicit false is sent too, not left to
    // the service's default.
    config->mutable_enable_spoken_punctuation()->set_value(settings.m_SpokenPunctuation);
    config->mutable_enable_spoken_emojis()->set_value(settings.m_SpokenEmojis);
    for (const std::string& alternate : settings.m_AlternateLanguages) {
      apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Add Alternate Language [%s] %s", alternate.c_str(), id);
      config->add_alternative_language_codes(alternate);
    }
    // An empty model leaves the field unset, and the service picks its default.
    if (!settings.m_Model.empty()) {
      apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Set Model [%s] %s", settings.m_Model.c_str(), id);
      config->set_model(settings.m_Model);
    }
    if (settings.m_SpeakerDiarization) {
      apt_log(OXA_LOG_MARK, APT_PRIO_INFO,
              "Enable Speaker Diarization: min-speaker-count=%d, "
              "max-speaker-count=%d %s",
              static_cast<int>(settings.m_MinSpeakerCount), static_cast<int>(settings.m_MaxSpeakerCount), id);
      auto* diarization = config->mutable_diarization_config();
      diarization->set_enable_speaker_diarization(true);
      diarization->set_min_speaker_count(static_cast<int32_t>(settings.m_MinSpeakerCount));
      diarization->set_max_speaker_count(static_cast<int32_t>(settings.m_MaxSpeakerCount));
    }
    config->clear_speech_contexts();
    if (speechContext && !speechContext->m_Phrases.empty()) ComposeSpeechContext(*speechContext, *config);
    if (!settings.m_Adaptation.empty()) {
      apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Set Adaptation [%s] %s", settings.m_Adaptation.c_str(), id);
      // A text that does not parse leaves what it did parse.
      (void)google::protobuf::util::JsonStringToMessage(settings.m_Adaptation, config->mutable_adaptation());
    }
    // Normalization is sent only by versions whose Api sets the flag. v1 sets it to false, so
    // there the setting is ignored.
    if (Api::kTranscriptNormalization && !settings.m_TranscriptNormalization.empty()) {
      apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Set Transcript Normalization [%s] %s",
              settings.m_TranscriptNormalization.c_str(), id);
      (void)google::protobuf::util::JsonStringToMessage(settings.m_TranscriptNormalization,
                                                        config->mutable_transcript_normalization());
    }
  }

  // Phrases of equal boost go into one SpeechContext message, in the context's order.
  void ComposeSpeechContext(const SpeechContext& context, typename Api::RecognitionConfig& config) {
    // Keeps one message per distinct weight. Phrases with weights 2, 2, 5, 2 give two messages:
    // the first, third-weighted-2 phrases under boost 2, and the 5-weighted phrase alone under
    // boost 5.
    std::map<float, typename Api::SpeechContext*> messages;
    typename Api::SpeechContext* current = nullptr;
    // With no current message the first phrase always does a lookup, so this starting value is
    // never matched.
    float previous = -1.0f;
    for (const auto& entry : context.m_Phrases) {
      const SpeechContext::Value& value = entry.second;
      // The map is consulted only when the weight changes from the previous phrase. A run of equal
      // weights goes straight to the same message.
      if (!current || value.m_Weight != previous) {
        auto it = messages.find(value.m_Weight);
        if (it == messages.end()) {
          apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Add Speech Context [%s] [%.2f] %s", context.m_Id.c_str(),
                  static_cast<double>(value.m_Weight), m_LogId.c_str());
          it = messages.insert(std::make_pair(value.m_Weight, config.add_speech_contexts())).first;
        }
        current = it->second;
        previous = value.m_Weight;
      }
      current->add_phrases(value.m_Phrase);
      // A negative weight leaves the message without a boost. Weights are compared exactly as
      // float keys.
      if (value.m_Weight >= 0.0f) current->set_boost(value.m_Weight);
    }
  }

  std::shared_ptr<StubInterface> m_pStub;
  Request m_Config;  // the first request of every stream
  // Null between streams: it is set by CreateStream and cleared by ReleaseStream or a failed
  // creation.
  std::unique_ptr<Context> m_pContext;
};

// The speech service of one API version: its generated stub on the channel's gRPC channel, and a
// StreamingRecognize method per recognition.
template <class Api>
class SpeechStubT : public SpeechStub {
 public:
  explicit SpeechStubT(const std::string& logId) : SpeechStub(logId) {}

  bool CreateGrpcStub(const std::shared_ptr<grpc::Channel>& channel) override {
    // The generated stub comes back as a unique pointer and is kept as shared, so every call made
    // from this stub can hold it.
    m_pStub = Api::Service::NewStub(channel);
    if (!m_pStub) {
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Create gRPC Speech Stub %s", m_LogId.c_str());
      return false;
    }
    return true;
  }

  std::shared_ptr<RecogMethod> CreateStreamingRecognizeMethod(const MethodReporter& reporter,
                                                              const StreamingParams& params) override {
    // Each recognition gets its own call object, and all of them share this one generated stub.
    return std::make_shared<StreamingRecognizeCall<Api>>(reporter, m_pStub, params);
  }

 private:
  std::shared_ptr<typename Api::StubInterface> m_pStub;
};

}  // namespace ZORV

#endif  // OXA_ZORV_STREAMING_RECOGNIZE_H
