/*
 * Configures and owns the two file managers of a recognizer engine. The constructor registers
 * loaders for the speech-contexts, utterance-manager and rdr-manager configuration elements, which
 * fill the speech contexts and the two settings objects. ValidatePluginConfig checks both folders.
 * CreateManagers then builds the utterance manager and the RDR manager from those settings, with
 * the event processor as their timer processor, and Cleanup deletes them on that processor.
 * ResetSettings returns both settings objects to the defaults made from the file prefix and
 * destroys the loaded speech contexts.
 */
#include "OxaRecogEngine.h"

#include "OxaConfigUtils.h"
#include "OxaLog.h"

namespace OXA_NS {

RecogEngine::RecogEngine(const PluginTraits& traits, const std::string& filePrefix)
    : RecogEngineBase(traits),
      m_FilePrefix(filePrefix),
      m_UttSettings(filePrefix),
      m_RdrSettings(filePrefix),
      m_pUttManager(nullptr),
      m_pRdrManager(nullptr) {
  // Each loader captures this and writes into this engine's own members.
  AddElementLoader("speech-contexts", [this](const apr_xml_elem* elem, apr_pool_t*) {
    return LoadSpeechContexts(elem, m_SpeechContexts);
  });
  AddElementLoader("utterance-manager",
                   [this](const apr_xml_elem* elem, apr_pool_t*) { return m_UttSettings.Load(elem); });
  AddElementLoader("rdr-manager", [this](const apr_xml_elem* elem, apr_pool_t*) { return m_RdrSettings.Load(elem); });
}

RecogEngine::~RecogEngine() { DestroySpeechContexts(m_SpeechContexts); }

void RecogEngine::ResetSettings() {
  RecogEngineBase::ResetSettings();
  m_UttSettings = UtteranceManager::Settings(m_FilePrefix);
  m_RdrSettings = RdrManager::Settings(m_FilePrefix);
  DestroySpeechContexts(m_SpeechContexts);
}

bool RecogEngine::ValidatePluginConfig(const ConfigDirs& dirs, apr_pool_t* pool) {
  // && stops at the first failure, so the RDR folder is not checked when the utterance folder
  // fails.
  return CheckDirPath(m_UttSettings.m_Folder, dirs.m_VarDir, pool) &&
         CheckDirPath(m_RdrSettings.m_Folder, dirs.m_VarDir, pool);
}

// The utterance manager is made first. When the RDR manager then fails, the utterance manager
// already made stays until Cleanup.
bool RecogEngine::CreateManagers() {
  if (!CreateUttManager()) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Create Utterance Manager");
    return false;
  }
  if (!CreateRdrManager()) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Create RDR Manager");
    return false;
  }
  return true;
}

bool RecogEngine::CreateUttManager() {
  m_pUttManager = new UtteranceManager(m_UttSettings);
  m_pUttManager->SetTimerProcessor(GetEventProcessor());
  return m_pUttManager->LoadFileEntries();
}

bool RecogEngine::CreateRdrManager() {
  m_pRdrManager = new RdrManager(m_RdrSettings);
  m_pRdrManager->SetTimerProcessor(GetEventProcessor());
  return m_pRdrManager->LoadFileEntries();
}

void RecogEngine::Cleanup() {
  // Must run on the event processor that CreateUttManager and CreateRdrManager gave the managers
  // as timer processor. The pointers are nulled, so a repeated Cleanup deletes nothing.
  TRELKA_DCHECK_RUN_ON(GetEventProcessor());
  delete m_pUttManager;
  m_pUttManager = nullptr;
  delete m_pRdrManager;
  m_pRdrManager = nullptr;
}

}  // namespace OXA_NS
