#include "OxaLumoEngine.h"

#include "OxaConfigUtils.h"
#include "OxaLog.h"
#include "OxaLumoChannel.h"
#include "OxaPluginEntry.h"

namespace LUMO {

Engine::Engine() : AzureEngine<EngineBase>(SERVICE_SYNTHESIZER, g_PluginTraits) {
  AddElementLoader("synth-settings",
                   [this](const apr_xml_elem* elem, apr_pool_t*) { return m_SynthSettings.Load(elem); });
  AddElementLoader("waveform-manager",
                   [this](const apr_xml_elem* elem, apr_pool_t*) { return m_WaveformSettings.Load(elem); });
  AddElementLoader("sdr-manager", [this](const apr_xml_elem* elem, apr_pool_t*) { return m_SdrSettings.Load(elem); });
}

ChannelBase* Engine::CreateChannelObject() { return new Channel(this); }

void Engine::ResetSettings() {
  AzureEngine<EngineBase>::ResetSettings();
  m_SynthSettings = SynthSettings();
  m_WaveformSettings = WaveformManagerSettings();
  m_SdrSettings = SdrManager::Settings();
}

bool Engine::ValidatePluginConfig(const ConfigDirs& dirs, apr_pool_t* pool) {
  if (!CheckDirPath(m_WaveformSettings.m_Folder, dirs.m_VarDir, pool) ||
      !CheckDirPath(m_SdrSettings.m_Folder, dirs.m_VarDir, pool))
    return false;
  for (std::string& folder : m_WaveformSettings.m_PlayFolders) {
    if (!CheckDirPath(folder, dirs.m_VarDir, pool)) return false;
  }
  m_ServiceSettings = AzureServiceSettings();
  m_ServiceSettings.m_DebugLogging = m_SynthSettings.m_DebugLogging;
  m_ServiceSettings.m_AuthValidationPeriod = m_SynthSettings.m_AuthValidationPeriod;
  m_ServiceSettings.m_AuthReattemptTimeout = m_SynthSettings.m_AuthReattemptTimeout;
  m_ServiceSettings.m_AuthRequestTimeout = m_SynthSettings.m_AuthRequestTimeout;
  m_ServiceSettings.m_HttpProxy = m_SynthSettings.m_HttpProxy;
  return AzureEngine<EngineBase>::ValidatePluginConfig(dirs, pool);
}

bool Engine::LoadExtraDocuments(const apt_dir_layout_t* layout, apr_pool_t* pool) {
  m_Voices.Clear();
  const char* path = layout && pool ? apt_confdir_filepath_get(layout, VoiceCatalog::kFileName, pool) : nullptr;
  apr_xml_doc* doc = path ? ParseFile(path, pool) : nullptr;
  if (!doc || !m_Voices.LoadDocument(doc)) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Load OXA Azure Voices");
    m_Voices.Clear();
    return false;
  }
  return true;
}

void Engine::UnloadExtraDocuments() { m_Voices.Clear(); }

bool Engine::CreateManagers() {
  TRELKA_DCHECK_RUN_ON(GetEventProcessor());
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Create Waveform Manager");
  m_pWaveformManager.reset(new WaveformManager(m_WaveformSettings, m_SynthSettings.m_Caching));
  m_pWaveformManager->SetTimerProcessor(GetEventProcessor());
  // The cache is filled from the folder before the first SPEAK can come.
  if (!m_pWaveformManager->LoadFileEntries()) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Create Waveform Manager");
    return false;
  }
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Create SDR Manager");
  m_pSdrManager.reset(new SdrManager(m_SdrSettings));
  m_pSdrManager->SetTimerProcessor(GetEventProcessor());
  if (!m_pSdrManager->LoadFileEntries()) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Create SDR Manager");
    return false;
  }
  // Last: the client loop answers the host's open once it runs.
  return AzureEngine<EngineBase>::CreateManagers();
}

void Engine::Cleanup() {
  TRELKA_DCHECK_RUN_ON(GetEventProcessor());
  AzureEngine<EngineBase>::Cleanup();
  if (m_pWaveformManager) apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Destroy Waveform Manager");
  m_pWaveformManager.reset();
  if (m_pSdrManager) apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Destroy SDR Manager");
  m_pSdrManager.reset();
}

}  // namespace LUMO
