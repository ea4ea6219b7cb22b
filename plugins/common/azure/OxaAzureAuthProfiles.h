// The engine's access-token profiles, one per subscription key file as the configuration or a
// request names it. Lookups run on the engine's event thread; the profiles' token work runs on
// the client loop, which also releases the profiles the registry lets go of.
#ifndef OXA_AZURE_AUTH_PROFILES_H
#define OXA_AZURE_AUTH_PROFILES_H

#include "OxaNamespace.h"
#include "azure/OxaAzureAuthClient.h"

#include <apr_pools.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace OXA_NS {

class AuthProfileRegistry {
 public:
  // Profiles made for names that requests supplied, kept while unused.
  static const size_t kDefaultMaxRequestProfiles = 32;

  struct Config {
    ServiceKind m_Kind = SERVICE_SYNTHESIZER;
    AuthProfile::Settings m_Settings;
    std::string m_DataDir;  // relative names are taken from here
    // Folders a request-supplied name must resolve into (after links are followed).
    std::vector<std::string> m_PermittedDirs;
    size_t m_MaxRequestProfiles = kDefaultMaxRequestProfiles;
  };

  AuthProfileRegistry();
  // The client loop must have ended (or never run).
  ~AuthProfileRegistry();

  // Event thread, before the first lookup. Profiles start their first retrieval on client.
  void Configure(WebSocketClient* client, const Config& config);

  // Event thread. The profile of a key file named by the configuration or, with fromRequest, by
  // a request. Relative names are taken from the data directory; a name that is no regular file
  // is a wildcard pattern whose newest match is used. A request's name must resolve inside the
  // permitted folders. Null (logged) when no usable key file is found; nothing is remembered then.
  // Every profile returned counts as in use until Release.
  AuthProfile* Acquire(const std::string& path, bool fromRequest, apr_pool_t* pool);
  void Release(AuthProfile* profile);

  // Owner thread, after the client loop ended: deletes every profile.
  void Clear();

  size_t GetCount() const { return m_Profiles.size(); }
  AuthProfile* Find(const std::string& path) const;

  // Key-file resolution as Acquire does it; path becomes the resolved file.
  bool ResolveKeyFile(std::string& path, bool fromRequest, apr_pool_t* pool) const;

 private:
  struct Entry {
    AuthProfile* m_pProfile = nullptr;  // owned
    bool m_FromRequest = false;         // evictable once unused
    unsigned m_Users = 0;
    uint64_t m_LastUse = 0;
  };

  AuthProfileRegistry(const AuthProfileRegistry&) = delete;
  AuthProfileRegistry& operator=(const AuthProfileRegistry&) = delete;

  void EvictUnused();
  void ReleaseOnLoop(AuthProfile* profile);

  WebSocketClient* m_pClient;
  Config m_Config;
  std::map<std::string, Entry> m_Profiles;  // by the name as written
  uint64_t m_UseCounter;
};

}  // namespace OXA_NS

#endif  // OXA_AZURE_AUTH_PROFILES_H
