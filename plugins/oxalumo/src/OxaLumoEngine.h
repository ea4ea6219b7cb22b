// The Azure synthesizer's engine: the client loop on which token and synthesis requests run, the
// access-token profiles, the service endpoints, the synthesis settings every SPEAK starts from and
// the folders of its waveforms and detail records.
#ifndef OXA_LUMO_ENGINE_H
#define OXA_LUMO_ENGINE_H

#include "OxaEngineBase.h"
#include "OxaLumoSettings.h"
#include "OxaWaveformManager.h"
#include "azure/OxaAzureEngine.h"
#include "recog/OxaRecogFiles.h"

#include <string>

namespace LUMO {

// The sdr-manager element.
struct SdrManagerSettings : ManagedFolderSettings {
  SdrManagerSettings() : ManagedFolderSettings("oxalumo-", ".json") {}
  // Always true; unknown attributes and bad values are logged and skipped.
  bool Load(const apr_xml_elem* elem);

  bool m_SaveRecords = false;
};

class Engine : public AzureEngine<EngineBase> {
 public:
  Engine();

  ChannelBase* CreateChannelObject() override;

  // Event thread.
  const SynthSettings& GetSynthSettings() const { return m_SynthSettings; }
  const WaveformManagerSettings& GetWaveformSettings() const { return m_WaveformSettings; }
  const SdrManagerSettings& GetSdrSettings() const { return m_SdrSettings; }
  // Read on the host thread while the engine opens; read-only while it runs.
  const VoiceCatalog& GetVoices() const { return m_Voices; }

 protected:
  const AzureServiceSettings& GetServiceSettings() const override { return m_ServiceSettings; }
  void ResetSettings() override;
  bool ValidatePluginConfig(const ConfigDirs& dirs, apr_pool_t* pool) override;
  bool LoadExtraDocuments(const apt_dir_layout_t* layout, apr_pool_t* pool) override;
  void UnloadExtraDocuments() override;
  bool ProcessOpen() override;

 private:
  SynthSettings m_SynthSettings;
  WaveformManagerSettings m_WaveformSettings;
  SdrManagerSettings m_SdrSettings;
  AzureServiceSettings m_ServiceSettings;  // taken from the synthesis settings
  VoiceCatalog m_Voices;
};

}  // namespace LUMO

#endif  // OXA_LUMO_ENGINE_H
