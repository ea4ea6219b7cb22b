// The Google recognizer's channel: the recognizer channel of the recognizers, with the request
// settings of Google's streaming recognition, the gRPC channels and stubs of the session, the
// StreamingRecognize method of each recognition and, when enabled, its webhook call.
#ifndef OXA_ZORV_CHANNEL_H
#define OXA_ZORV_CHANNEL_H

#include "OxaZorvSettings.h"
#include "recog/OxaRecogChannel.h"

#include <grpcpp/channel.h>

#include <memory>
#include <string>

namespace ZORV {

class Engine;
class SpeechStub;
class WebhookStub;

class Channel : public RecogChannel {
 public:
  explicit Channel(Engine* engine);
  ~Channel() override;

  Engine* GetZorvEngine() const;
  // This recognition's settings: the engine's, changed by the request.
  const StreamingRecogSettings& GetRequestSettings() const { return m_RequestSettings; }
  const WebhookSettings& GetRequestWebhookSettings() const { return m_RequestWebhookSettings; }

 protected:
  void InitRequestSettings() override;
  bool SetRequestParameter(const std::string& name, const std::string& value) override;
  void SetLanguage(const std::string& language) override { m_RequestSettings.m_Language = language; }
  void SetMaxAlternatives(int64_t count) override { m_RequestSettings.m_MaxAlternatives = count; }
  void SetRecognitionMode(const std::string& mode) override;
  void FinalizeRequestSettings(mrcp_version_e version, RecognitionOptions& options) override;
  std::shared_ptr<RecogMethod> CreateMethod(const MethodReporter& reporter) override;
  std::shared_ptr<Webhook> CreateWebhook(const WebhookReporter& reporter) override;
  void GetDefaultParams(std::string& language, int64_t& maxAlternatives, bool& singleUtterance) const override;

 private:
  bool CreateGrpcChannel();
  bool CreateGrpcStub();
  bool CreateGrpcWebhookChannel();
  bool CreateGrpcWebhookStub();
  // The host channel's attribute, or empty.
  std::string GetAttribute(const char* name) const;

  StreamingRecogSettings m_RequestSettings;
  WebhookSettings m_RequestWebhookSettings;
  // Made at the first RECOGNIZE that needs them, kept for the life of the channel.
  std::shared_ptr<grpc::Channel> m_pGrpcChannel;
  std::shared_ptr<SpeechStub> m_pSpeechStub;
  std::shared_ptr<grpc::Channel> m_pWebhookChannel;
  std::shared_ptr<WebhookStub> m_pWebhookStub;
};

}  // namespace ZORV

#endif  // OXA_ZORV_CHANNEL_H
