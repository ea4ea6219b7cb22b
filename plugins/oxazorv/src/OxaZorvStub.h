// The stub wrappers a channel keeps for its session: each builds the generated service stub of its
// API version on the channel's gRPC channel and makes the StreamingRecognize method of each
// recognition.
#ifndef OXA_ZORV_STUB_H
#define OXA_ZORV_STUB_H

#include "OxaZorvSettings.h"
#include "OxaZorvTask.h"
#include "recog/OxaRecogMethod.h"
#include "recog/OxaSpeechContext.h"

#include <grpcpp/channel.h>
#include <trelka/TrelkaEventProcessor.h>

#include <cstdint>
#include <memory>
#include <string>

namespace ZORV {

// What a StreamingRecognize method is made from; read while it is made.
struct StreamingParams {
  const StreamingRecogSettings* m_pSettings = nullptr;
  uint32_t m_SamplingRate = 8000;
  const SpeechContext* m_pSpeechContext = nullptr;  // of the active speech grammar; may be null
  Task* m_pTask = nullptr;
  Trelka::AsyncEventTimerProcessor* m_pProcessor = nullptr;  // the channel's event processor
  std::string m_LogId;                                       // "<channel@zorv>"
};

class StubBase {
 public:
  explicit StubBase(const std::string& logId) : m_LogId(logId) {}
  virtual ~StubBase() {}
  // Builds the generated service stub on the gRPC channel; false when there is none.
  virtual bool CreateGrpcStub(const std::shared_ptr<grpc::Channel>& channel) = 0;

 protected:
  const std::string m_LogId;
};

// The speech service of one API version.
class SpeechStub : public StubBase {
 public:
  explicit SpeechStub(const std::string& logId) : StubBase(logId) {}
  virtual std::shared_ptr<RecogMethod> CreateStreamingRecognizeMethod(const MethodReporter& reporter,
                                                                      const StreamingParams& params) = 0;
};

// The speech stub of the API version whose generated types Api names.
template <class Api>
class SpeechStubT;

}  // namespace ZORV

#endif  // OXA_ZORV_STUB_H
