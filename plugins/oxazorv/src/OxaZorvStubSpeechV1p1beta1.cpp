/*
 * Instantiates the streaming template for v1p1beta1, so CreateSpeechStub returns a stub of that
 * version's generated types.
 */
#include "OxaZorvStubSpeechV1p1beta1.h"

#include "OxaZorvStreamingRecognize.h"

namespace ZORV {
namespace APIV1P1BETA1 {

std::shared_ptr<ZORV::SpeechStub> CreateSpeechStub(const std::string& logId) {
  return std::make_shared<SpeechStub>(logId);
}

}  // namespace APIV1P1BETA1
}  // namespace ZORV
