/*
 * Builds the synthesizer engine on the shared Azure engine base. The constructor registers loaders
 * for the synth-settings, waveform-manager and sdr-manager elements. ResetSettings puts all three
 * back to their defaults. ValidatePluginConfig checks the folders and builds the service settings
 * from the synthesis settings before the base validates. The voice catalogue is loaded with the
 * extra documents and cleared when they are unloaded, and ProcessOpen warns about options that are
 * configured but not acted on.
 */
#include "OxaLumoEngine.h"

#include "OxaConfigUtils.h"
#include "OxaLog.h"
#include "OxaLumoChannel.h"
#include "OxaPluginEntry.h"

namespace LUMO {

bool SdrManagerSettings::Load(const apr_xml_elem* elem) {
  // Attributes other than save-records and record-folder go to LoadAttribute, and the lambda
  // returns its result; Load itself returns true whatever the attributes held.
  LoadAttributes(elem, "SDR Manager", [this](const apr_xml_attr* attr, const char* value) {
    if (NameIs(attr->name, "save-records"))
      LoadBooleanAttribute(attr, m_SaveRecords);
    else if (NameIs(attr->name, "record-folder"))
      m_Folder = value;
    else
      return LoadAttribute(attr, false);
    return true;
  });
  return true;
}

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
  // Each settings object is replaced by a default-constructed one, so nothing from an earlier
  // configuration survives a reload.
  m_SynthSettings = SynthSettings();
  m_WaveformSettings = WaveformManagerSettings();
  m_SdrSettings = SdrManagerSettings();
}

bool Engine::ValidatePluginConfig(const ConfigDirs& dirs, apr_pool_t* pool) {
  // Each folder is checked against the var directory, including every play folder below; the first
  // failure ends validation before the service settings are rebuilt.
  if (!CheckDirPath(m_WaveformSettings.m_Folder, dirs.m_VarDir, pool) ||
      !CheckDirPath(m_SdrSettings.m_Folder, dirs.m_VarDir, pool))
    return false;
  for (std::string& folder : m_WaveformSettings.m_PlayFolders) {
    if (!CheckDirPath(folder, dirs.m_VarDir, pool)) return false;
  }
  // The service settings are rebuilt from defaults each time. Only these five fields come from the
  // synthesis settings, so the base validates them with everything else at its defaults.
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
  // Without a layout or a pool there is no path, and without a path there is no document. A
  // missing path, a failed parse and a rejected document all take the warning branch.
  const char* path = layout && pool ? apt_confdir_filepath_get(layout, VoiceCatalog::kFileName, pool) : nullptr;
  apr_xml_doc* doc = path ? ParseFile(path, pool) : nullptr;
  if (!doc || !m_Voices.LoadDocument(doc)) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Load OXA Azure Voices");
    // Cleared again on failure, so a document refused after some voices were added leaves an empty
    // catalogue rather than a partial one.
    m_Voices.Clear();
    return false;
  }
  return true;
}

void Engine::UnloadExtraDocuments() { m_Voices.Clear(); }

bool Engine::ProcessOpen() {
  // Configured, but nothing carries them out yet: said so rather than silently ignored.
  if (m_SynthSettings.m_Caching || m_WaveformSettings.m_SaveWaveforms)
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Waveform Caching and Saving Not Supported Yet");
  if (m_SdrSettings.m_SaveRecords)
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Synthesis Detail Records Not Supported Yet");
  return AzureEngine<EngineBase>::ProcessOpen();
}

}  // namespace LUMO
