#include "azure/OxaAzureAuthProfiles.h"

#include "OxaConfigUtils.h"
#include "OxaLog.h"

#include <apr_file_info.h>

#include <climits>
#include <cstdlib>
#include <memory>

namespace OXA_NS {

namespace {

// Starts the first token retrieval of a new profile.
class AuthEvent : public Event {
 public:
  explicit AuthEvent(AuthProfile* profile) : m_pProfile(profile) {}
  void Process() override { m_pProfile->RetrieveToken(nullptr); }

 private:
  AuthProfile* m_pProfile;
};

// Lets go of a profile's loop objects on the loop, then deletes it. Unprocessed (the loop has
// ended and released it already), the profile is only deleted.
class ReleaseProfileEvent : public Event {
 public:
  explicit ReleaseProfileEvent(AuthProfile* profile) : m_pProfile(profile) {}
  void Process() override { m_pProfile->ReleaseLoopResources(); }

 private:
  std::unique_ptr<AuthProfile> m_pProfile;
};

bool IsRegularFile(const std::string& path, apr_pool_t* pool) {
  apr_finfo_t info;
  return apr_stat(&info, path.c_str(), APR_FINFO_TYPE, pool) == APR_SUCCESS && info.filetype == APR_REG;
}

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

}  // namespace

AuthProfileRegistry::AuthProfileRegistry() : m_pClient(nullptr), m_UseCounter(0) {}

AuthProfileRegistry::~AuthProfileRegistry() { Clear(); }

void AuthProfileRegistry::Configure(WebSocketClient* client, const Config& config) {
  m_pClient = client;
  m_Config = config;
}

AuthProfile* AuthProfileRegistry::Find(const std::string& path) const {
  auto it = m_Profiles.find(path);
  return it == m_Profiles.end() ? nullptr : it->second.m_pProfile;
}

bool AuthProfileRegistry::ResolveKeyFile(std::string& path, bool fromRequest, apr_pool_t* pool) const {
  const std::string written = path;
  if (!CheckFilePath(path, m_Config.m_DataDir, pool)) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Find Subscription Key File %s", written.c_str());
    return false;
  }
  if (!IsRegularFile(path, pool)) {
    char* found = nullptr;
    if (!file_search(&found, path.c_str(), pool)) {
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Find Subscription Key File %s", path.c_str());
      return false;
    }
    path = found;
    apt_log(OXA_LOG_MARK, APT_PRIO_NOTICE, "Determined Subscription Key File %s", path.c_str());
  }
  if (!fromRequest) return true;
  // A request names a key file only among those the configuration put in place; links and ".."
  // are followed before the check.
  const std::string real = RealPath(path);
  for (const std::string& dir : m_Config.m_PermittedDirs) {
    const std::string realDir = RealPath(dir);
    if (realDir.empty() || real.size() <= realDir.size()) continue;
    const bool under =
        realDir == "/" ? real[0] == '/' : real.compare(0, realDir.size(), realDir) == 0 && real[realDir.size()] == '/';
    if (under) return true;
  }
  apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Subscription Key File %s Is Outside the Permitted Folders", written.c_str());
  return false;
}

AuthProfile* AuthProfileRegistry::Acquire(const std::string& path, bool fromRequest, apr_pool_t* pool) {
  auto it = m_Profiles.find(path);
  if (it != m_Profiles.end()) {
    Entry& entry = it->second;
    // Named by the configuration too: kept for good.
    if (!fromRequest) entry.m_FromRequest = false;
    entry.m_Users++;
    entry.m_LastUse = ++m_UseCounter;
    return entry.m_pProfile;
  }
  std::string resolved = path;
  if (!ResolveKeyFile(resolved, fromRequest, pool)) return nullptr;
  std::unique_ptr<AuthProfile> profile(new AuthProfile(path, m_Config.m_Kind, m_pClient));
  if (!profile->Load(resolved, m_Config.m_Settings)) return nullptr;
  Entry& entry = m_Profiles[path];
  entry.m_pProfile = profile.release();
  entry.m_FromRequest = fromRequest;
  entry.m_Users = 1;
  entry.m_LastUse = ++m_UseCounter;
  AuthProfile* created = entry.m_pProfile;
  // The first token is fetched at once; a loop that has ended takes no more work.
  if (m_pClient && !created->GetAuthEndpoint().empty()) m_pClient->Post<AuthEvent>(created);
  if (fromRequest) EvictUnused();
  return created;
}

void AuthProfileRegistry::Release(AuthProfile* profile) {
  for (auto& item : m_Profiles) {
    if (item.second.m_pProfile == profile) {
      if (item.second.m_Users > 0) item.second.m_Users--;
      return;
    }
  }
}

void AuthProfileRegistry::EvictUnused() {
  size_t requestProfiles = 0;
  for (const auto& item : m_Profiles) requestProfiles += item.second.m_FromRequest ? 1 : 0;
  while (requestProfiles > m_Config.m_MaxRequestProfiles) {
    auto oldest = m_Profiles.end();
    for (auto it = m_Profiles.begin(); it != m_Profiles.end(); ++it) {
      const Entry& entry = it->second;
      if (entry.m_FromRequest && entry.m_Users == 0 &&
          (oldest == m_Profiles.end() || entry.m_LastUse < oldest->second.m_LastUse))
        oldest = it;
    }
    // All of them in use: the number is bounded by the channels that use them.
    if (oldest == m_Profiles.end()) return;
    apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Release Subscription Profile <%s>", oldest->first.c_str());
    AuthProfile* profile = oldest->second.m_pProfile;
    m_Profiles.erase(oldest);
    ReleaseOnLoop(profile);
    requestProfiles--;
  }
}

void AuthProfileRegistry::ReleaseOnLoop(AuthProfile* profile) {
  // Queued behind the profile's own events, so none of them finds it gone. A loop that has ended
  // deletes the event, and the profile with it, at once.
  if (m_pClient)
    m_pClient->Post<ReleaseProfileEvent>(profile);
  else
    delete profile;
}

void AuthProfileRegistry::Clear() {
  for (auto& item : m_Profiles) delete item.second.m_pProfile;
  m_Profiles.clear();
}

}  // namespace OXA_NS
