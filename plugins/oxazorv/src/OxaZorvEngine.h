// The Google recognizer's engine: its settings, the Google credentials and their cache, the gRPC
// environment and the gRPC task that all channels share.
#ifndef OXA_ZORV_ENGINE_H
#define OXA_ZORV_ENGINE_H

#include "OxaZorvSettings.h"
#include "recog/OxaRecogEngine.h"

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>

#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ZORV {

class Task;

class Engine : public RecogEngine {
 public:
  Engine();

  ChannelBase* CreateChannelObject() override;

  // Event thread.
  const StreamingRecogSettings& GetStreamingRecogSettings() const { return m_StreamingRecogSettings; }
  const WebhookSettings& GetWebhookSettings() const { return m_WebhookSettings; }
  Task* GetTask() const { return m_pTask; }
  const std::string& GetCredentialsFile() const { return m_CredentialsFile; }
  const std::string& GetSslRootsFile() const { return m_SslRootsFile; }
  std::shared_ptr<grpc::ChannelCredentials> GetDefaultCredentials() const { return m_DefaultCredentials; }
  std::shared_ptr<grpc::ChannelCredentials> GetWebhookCredentials() const { return m_WebhookCredentials; }

  // The cached credentials of exactly this path, or none.
  std::shared_ptr<grpc::ChannelCredentials> FindCredentials(const std::string& path) const;
  // Credentials of a request's credentials file, added to the cache; none on failure.
  std::shared_ptr<grpc::ChannelCredentials> CreateCredentials(const std::string& path, const std::string& region);
  // A gRPC channel to target with credentials, shared by the MRCP channels that ask for the same:
  // a gRPC channel resolves its target's name and keeps its own security context, so one per MRCP
  // channel put thousands of name lookups in flight at once, and a lookup the name server dropped
  // held that channel's streams back. But a service caps the concurrent streams of a connection
  // and gRPC queues the rest while the caller speaks, so each shared channel has a connection of
  // its own and serves at most "channels-per-connection" MRCP channels, each counted while it
  // holds the result (or a copy of it).
  std::shared_ptr<grpc::Channel> GetGrpcChannel(const std::string& target,
                                                const std::shared_ptr<grpc::ChannelCredentials>& credentials);
  // A request's credentials file name resolved against the data directory.
  std::string GetCredentialsFilePath(const std::string& name, apr_pool_t* pool) const;
  // The JWT audience of a region: empty for none.
  static std::string ComposeAudience(const std::string& region);

 protected:
  void ResetSettings() override;
  bool ValidatePluginConfig(const ConfigDirs& dirs, apr_pool_t* pool) override;
  bool ProcessOpen() override;
  void ProcessStopping() override;
  void Cleanup() override;

 private:
  bool CreateGrpcTask();
  void DestroyGrpcTask();

  // Document attributes.
  std::string m_CredentialsFile;
  std::string m_SslRootsFile;
  StreamingRecogSettings m_StreamingRecogSettings;
  WebhookSettings m_WebhookSettings;

  // Event thread, from the start on.
  std::map<std::string, std::shared_ptr<grpc::ChannelCredentials>> m_CredentialsCache;
  std::shared_ptr<grpc::ChannelCredentials> m_DefaultCredentials;
  std::shared_ptr<grpc::ChannelCredentials> m_WebhookCredentials;
  // One connection's gRPC channel and the MRCP channels on it.
  struct SharedGrpcChannel {
    int m_Connection;  // its number among the connections to the same target and credentials
    std::weak_ptr<grpc::Channel> m_pChannel;
    // Freed on whatever thread drops an MRCP channel's last copy, hence only watched from here.
    std::vector<std::weak_ptr<const void>> m_Holders;
  };
  struct SharedGrpcChannels {
    // Held so that the key's address is not reused by other credentials meanwhile.
    std::shared_ptr<grpc::ChannelCredentials> m_pCredentials;
    std::list<SharedGrpcChannel> m_Connections;
  };
  std::map<std::pair<std::string, const grpc::ChannelCredentials*>, SharedGrpcChannels> m_GrpcChannels;
  Task* m_pTask;
  bool m_LogRedirection;  // the gRPC log function is ours
};

// The host name of Google's speech service, regional ones prefixed by "<region>-".
extern const char* const GOOGLE_SPEECH_HOST;

}  // namespace ZORV

#endif  // OXA_ZORV_ENGINE_H
