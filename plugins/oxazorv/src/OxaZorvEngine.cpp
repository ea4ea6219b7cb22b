/*
 * Loads the Google recognizer's configuration, sets up gRPC for the process when the engine opens,
 * and supplies channels with credentials and shared gRPC channels. ValidatePluginConfig resolves
 * the credentials and SSL roots files. ProcessOpen then sets gRPC's environment and logging,
 * builds the default and webhook credentials and starts the gRPC Task. Credentials are cached by
 * file path. gRPC channels are grouped by target and credentials object, each group holding
 * numbered connections that serve a limited number of MRCP channels. Cleanup, on the event thread,
 * restores logging, destroys the task and drops the caches.
 */
#include "OxaZorvEngine.h"

#include "OxaConfigUtils.h"
#include "OxaLog.h"
#include "OxaPluginEntry.h"
#include "OxaZorvChannel.h"
#include "OxaZorvTask.h"

#include <apr_file_info.h>
#include <apr_file_io.h>
#include <grpc/support/log.h>
#include <grpcpp/create_channel.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>

// gRPC's own log function, which it has no public name for; restored when the plugin stops
// redirecting, since the library may outlive the plugin.
void gpr_default_log(gpr_log_func_args* args);

namespace ZORV {

// Used both for the default target a channel builds and for the audience composed here.
const char* const GOOGLE_SPEECH_HOST = "speech.googleapis.com";

// gRPC library threads: every gRPC log line goes to the server's log.
static void GrpcLogRedirector(gpr_log_func_args* args) {
  // Any severity other than DEBUG or INFO, which leaves ERROR, is logged as an error.
  apt_log_priority_e priority = APT_PRIO_ERROR;
  if (args->severity == GPR_LOG_SEVERITY_DEBUG)
    priority = APT_PRIO_DEBUG;
  else if (args->severity == GPR_LOG_SEVERITY_INFO)
    priority = APT_PRIO_INFO;
  // The message is passed as a "%s" argument, so percent signs inside it are not read as format
  // directives.
  apt_log(OXA_PLUGIN_LOG_SOURCE, args->file, args->line, priority, "%s", args->message);
}

static bool IsRegularFile(const std::string& path, apr_pool_t* pool) {
  apr_finfo_t finfo;
  // False both when the stat fails and when the path is not a regular file, such as a directory.
  return apr_stat(&finfo, path.c_str(), APR_FINFO_TYPE, pool) == APR_SUCCESS && finfo.filetype == APR_REG;
}

Engine::Engine() : RecogEngine(g_PluginTraits, "oxazorv-"), m_pTask(nullptr), m_LogRedirection(false) {
  AddDocumentAttribute("gapp-credentials-file", &m_CredentialsFile);
  AddDocumentAttribute("ssl-roots-file", &m_SslRootsFile);
  AddElementLoader("streaming-recognition",
                   [this](const apr_xml_elem* elem, apr_pool_t*) { return m_StreamingRecogSettings.Load(elem); });
  AddElementLoader("webhook", [this](const apr_xml_elem* elem, apr_pool_t*) { return m_WebhookSettings.Load(elem); });
}

ChannelBase* Engine::CreateChannelObject() { return new Channel(this); }

void Engine::ResetSettings() {
  // Puts every member the document attributes and element loaders fill back to its default.
  RecogEngine::ResetSettings();
  m_CredentialsFile.clear();
  m_SslRootsFile.clear();
  m_StreamingRecogSettings = StreamingRecogSettings();
  m_WebhookSettings = WebhookSettings();
}

bool Engine::ValidatePluginConfig(const ConfigDirs& dirs, apr_pool_t* pool) {
  if (!RecogEngine::ValidatePluginConfig(dirs, pool)) return false;

  // The credentials file is first resolved against the data directory. If that does not give a
  // regular file, file_search looks for it, and the path it finds replaces the configured one.
  if (!CheckFilePath(m_CredentialsFile, dirs.m_DataDir, pool)) return false;
  if (!IsRegularFile(m_CredentialsFile, pool)) {
    char* found = nullptr;
    if (!file_search(&found, m_CredentialsFile.c_str(), pool)) {
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Find Credentials File %s", m_CredentialsFile.c_str());
      return false;
    }
    m_CredentialsFile = found;
    apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Determined Credentials File %s", m_CredentialsFile.c_str());
  }

  // The SSL roots file is optional, but when it is given it must be a regular file; unlike the
  // credentials file, it is not searched for.
  if (!m_SslRootsFile.empty()) {
    if (!CheckFilePath(m_SslRootsFile, dirs.m_DataDir, pool)) return false;
    if (!IsRegularFile(m_SslRootsFile, pool)) {
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Stat SSL Roots File %s", m_SslRootsFile.c_str());
      return false;
    }
  }
  return true;
}

std::string Engine::ComposeAudience(const std::string& region) {
  if (region.empty()) return std::string();
  return "https://" + region + "-" + GOOGLE_SPEECH_HOST + "/";
}

std::shared_ptr<grpc::Channel> Engine::GetGrpcChannel(const std::string& target,
                                                      const std::shared_ptr<grpc::ChannelCredentials>& credentials) {
  // m_GrpcChannels has no lock, so this method and Cleanup must run on the engine's event thread.
  TRELKA_DCHECK_RUN_ON(GetEventProcessor());
  if (!credentials) return nullptr;
  const int64_t setting = m_StreamingRecogSettings.m_ChannelsPerConnection;
  // A setting of zero or less uses kDefaultChannelsPerConnection.
  const size_t capacity = static_cast<size_t>(setting > 0 ? setting : kDefaultChannelsPerConnection);
  // The key compares credentials by object pointer, so two credentials objects with equal content
  // never share gRPC channels.
  const std::pair<std::string, const grpc::ChannelCredentials*> key(target, credentials.get());
  // What nobody holds any more goes: gRPC channels whose MRCP channels are all gone, and the
  // targets and credentials left without any.
  for (auto it = m_GrpcChannels.begin(); it != m_GrpcChannels.end();) {
    std::list<SharedGrpcChannel>& connections = it->second.m_Connections;
    for (auto connection = connections.begin(); connection != connections.end();) {
      std::vector<std::weak_ptr<const void>>& holders = connection->m_Holders;
      holders.erase(std::remove_if(holders.begin(), holders.end(),
                                   [](const std::weak_ptr<const void>& holder) { return holder.expired(); }),
                    holders.end());
      // Only the holders own the gRPC channel, and m_pChannel is weak. A connection therefore
      // expires once the last of its holders is gone.
      connection = connection->m_pChannel.expired() ? connections.erase(connection) : std::next(connection);
    }
    it = connections.empty() && it->first != key ? m_GrpcChannels.erase(it) : std::next(it);
  }

  SharedGrpcChannels& shared = m_GrpcChannels[key];
  // Keeping the credentials here keeps the key's raw pointer from being reused by another object
  // while this entry exists.
  shared.m_pCredentials = credentials;
  std::shared_ptr<grpc::Channel> channel;
  SharedGrpcChannel* room = nullptr;
  for (SharedGrpcChannel& connection : shared.m_Connections) {
    // The first live connection below capacity is taken: with capacity 2 and holder counts [2, 1],
    // the second connection is used.
    if (connection.m_Holders.size() >= capacity) continue;
    channel = connection.m_pChannel.lock();
    if (!channel) continue;
    room = &connection;
    break;
  }
  if (!room) {
    // The lowest number free: the connections' channel arguments differ by it, so gRPC gives each
    // its own connection instead of sharing one between equal channels.
    int number = 0;
    // With connections numbered 0 and 2, this loop picks 1.
    while (std::any_of(shared.m_Connections.begin(), shared.m_Connections.end(),
                       [number](const SharedGrpcChannel& connection) { return connection.m_Connection == number; }))
      number++;
    apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "New gRPC Channel [%s] connection %d", target.c_str(), number);
    if (number == 0) {
      channel = grpc::CreateChannel(target, credentials);
    } else {
      grpc::ChannelArguments arguments;
      arguments.SetInt("oxa.connection", number);
      channel = grpc::CreateCustomChannel(target, credentials, arguments);
    }
    // A failed creation records nothing and returns null.
    if (!channel) return nullptr;
    // A std::list, so the room pointer stays valid as more connections are pushed.
    shared.m_Connections.push_back(SharedGrpcChannel{number, channel, {}});
    room = &shared.m_Connections.back();
  }
  // Each MRCP channel gets its own owner of the gRPC channel, so that the copies it hands its
  // stubs count as its one hold.
  std::shared_ptr<const std::shared_ptr<grpc::Channel>> holder =
      std::make_shared<std::shared_ptr<grpc::Channel>>(channel);
  // Kept weakly, so it counts toward the capacity only while the MRCP channel holds it.
  room->m_Holders.push_back(holder);
  // The aliasing constructor shares ownership with the holder but points at the gRPC channel. When
  // this pointer and every copy of it are gone, the holder expires, freeing a slot; if it was the
  // last holder, the gRPC channel goes too.
  return std::shared_ptr<grpc::Channel>(holder, channel.get());
}

std::string Engine::GetCredentialsFilePath(const std::string& name, apr_pool_t* pool) const {
  std::string path = name;
  // If the path cannot be resolved, the raw name is returned, and it is then used for the cache
  // lookup and for reading the file.
  if (!CheckFilePath(path, GetConfigDirs().m_DataDir, pool)) return name;
  return path;
}

std::shared_ptr<grpc::ChannelCredentials> Engine::FindCredentials(const std::string& path) const {
  auto it = m_CredentialsCache.find(path);
  // Null when nothing is cached under the path.
  return it == m_CredentialsCache.end() ? nullptr : it->second;
}

std::shared_ptr<grpc::ChannelCredentials> Engine::CreateCredentials(const std::string& path,
                                                                    const std::string& region) {
  // A service-account file is a few kilobytes; one read of at most 4096 bytes takes it.
  std::string text;
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Open Credentials File %s", path.c_str());
  } else {
    char buffer[4096];
    const size_t size = fread(buffer, 1, sizeof(buffer), file);
    fclose(file);
    // An empty file and a failed read both give zero bytes, and so no credentials.
    if (size == 0)
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Read Credentials File %s", path.c_str());
    else
      text.assign(buffer, size);
  }
  if (text.empty()) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Load Google Credentials File");
    return nullptr;
  }
  // The token's audience follows the target gRPC signs for; regional targets carry the region.
  (void)region;
  // Service-account JWT call credentials, with a token lifetime of 3600 seconds.
  std::shared_ptr<grpc::CallCredentials> callCredentials = grpc::ServiceAccountJWTAccessCredentials(text, 3600);
  if (!callCredentials) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Create Call Credentials");
    return nullptr;
  }
  std::shared_ptr<grpc::ChannelCredentials> credentials =
      grpc::CompositeChannelCredentials(grpc::SslCredentials(grpc::SslCredentialsOptions()), callCredentials);
  if (!credentials) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Create Google Credentials");
    return nullptr;
  }
  // Only a success is cached, so a failed file is read again at the next request that names it.
  m_CredentialsCache[path] = credentials;
  return credentials;
}

bool Engine::ProcessOpen() {
  const StreamingRecogSettings& settings = m_StreamingRecogSettings;
  // Each variable is set with overwrite 1, so a value already in the process environment is
  // replaced.
  if (!settings.m_GrpcLogVerbosity.empty()) {
    apt_log(OXA_LOG_MARK, APT_PRIO_NOTICE, "Set gRPC Verbosity %s", settings.m_GrpcLogVerbosity.c_str());
    setenv("GRPC_VERBOSITY", settings.m_GrpcLogVerbosity.c_str(), 1);
  }
  if (!settings.m_GrpcLogTrace.empty()) {
    apt_log(OXA_LOG_MARK, APT_PRIO_NOTICE, "Set gRPC Trace %s", settings.m_GrpcLogTrace.c_str());
    setenv("GRPC_TRACE", settings.m_GrpcLogTrace.c_str(), 1);
  }
  if (settings.m_GrpcLogRedirection) {
    apt_log(OXA_LOG_MARK, APT_PRIO_NOTICE, "Enable gRPC Log Redirection");
    // The flag lets ProcessStopping or Cleanup restore gRPC's own log function later.
    gpr_set_log_function(GrpcLogRedirector);
    m_LogRedirection = true;
  }
  if (!m_SslRootsFile.empty()) {
    apt_log(OXA_LOG_MARK, APT_PRIO_NOTICE, "Set SSL Roots %s", m_SslRootsFile.c_str());
    setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", m_SslRootsFile.c_str(), 1);
  }
  const std::string audience = ComposeAudience(settings.m_Region);
  apt_log(OXA_LOG_MARK, APT_PRIO_NOTICE, "Set Defualt Google App Credentials %s", m_CredentialsFile.c_str());
  // GoogleDefaultCredentials reads GOOGLE_APPLICATION_CREDENTIALS, so the variable is set before
  // the credentials are created.
  setenv("GOOGLE_APPLICATION_CREDENTIALS", m_CredentialsFile.c_str(), 1);

  if (settings.m_SecureTransport) {
    apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Create Default Google Credentials [%s]", audience.c_str());
    m_DefaultCredentials = grpc::GoogleDefaultCredentials();
  } else {
    apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Create Insecure Credentials");
    m_DefaultCredentials = grpc::InsecureChannelCredentials();
  }
  if (!m_DefaultCredentials) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Create Default Google Credentials");
    return false;
  }
  // Cached under the configured file's path, so a request naming the same resolved file reuses
  // these credentials without reading the file.
  m_CredentialsCache[m_CredentialsFile] = m_DefaultCredentials;

  if (m_WebhookSettings.m_Enable) {
    const WebhookSettings& webhook = m_WebhookSettings;
    // gRPC refuses a token on an insecure channel call by call; a document that asks for it fails
    // here, plainly, unless it says the webhook is one to send the token to in the clear.
    if (!webhook.m_AuthToken.empty() && !webhook.m_SecureConnection && !webhook.m_AllowInsecureToken) {
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING,
              "Webhook auth-token Refused on an Insecure Connection: set secure-connection=\"true\", or "
              "allow-insecure-token=\"true\" for a webhook on this host");
      return false;
    }
    // A missing deadline only logs a notice; the open still succeeds.
    if (webhook.m_Deadline <= 0)
      apt_log(OXA_LOG_MARK, APT_PRIO_NOTICE,
              "Webhook Without Deadline: a silent webhook holds its recognition until STOP or CLOSE");
    apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Create Webhook Credentials [%s] ",
            m_WebhookSettings.m_SecureConnection ? "secure" : "insecure");
    m_WebhookCredentials = m_WebhookSettings.m_SecureConnection ? grpc::SslCredentials(grpc::SslCredentialsOptions())
                                                                : grpc::InsecureChannelCredentials();
    if (!m_WebhookCredentials) {
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Create Webhook Credentials");
      return false;
    }
  }
  if (!settings.m_HttpProxy.empty()) {
    apt_log(OXA_LOG_MARK, APT_PRIO_NOTICE, "Set HTTP Proxy %s", settings.m_HttpProxy.c_str());
    setenv("http_proxy", settings.m_HttpProxy.c_str(), 1);
  }
  return CreateGrpcTask();
}

bool Engine::CreateGrpcTask() {
  apr_pool_t* pool = GetMrcpEngine() ? GetMrcpEngine()->pool : nullptr;
  m_pTask = new Task();
  // A missing pool, or a failure to create or start the task, destroys the task and leaves m_pTask
  // null.
  if (!pool || !m_pTask->Create(pool) || !m_pTask->Start()) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Start gRPC Task");
    DestroyGrpcTask();
    return false;
  }
  return true;
}

void Engine::DestroyGrpcTask() {
  // Safe to call again, since m_pTask is null after the first call.
  if (!m_pTask) return;
  m_pTask->Terminate();
  m_pTask->Destroy();
  delete m_pTask;
  m_pTask = nullptr;
}

void Engine::ProcessStopping() {
  // Restores gRPC's own log function only if this engine installed the redirector.
  if (m_LogRedirection) {
    apt_log(OXA_LOG_MARK, APT_PRIO_NOTICE, "Disable gRPC Log Redirection");
    gpr_set_log_function(gpr_default_log);
    m_LogRedirection = false;
  }
}

void Engine::Cleanup() {
  TRELKA_DCHECK_RUN_ON(GetEventProcessor());
  // A start that failed after enabling the redirection never reaches the stop work.
  if (m_LogRedirection) {
    gpr_set_log_function(gpr_default_log);
    m_LogRedirection = false;
  }
  DestroyGrpcTask();
  m_CredentialsCache.clear();
  m_GrpcChannels.clear();
  m_DefaultCredentials.reset();
  m_WebhookCredentials.reset();
  RecogEngine::Cleanup();
}

}  // namespace ZORV
