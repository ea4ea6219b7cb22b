/*
 * Base engine for the plugins. On the host thread it reads the XML configuration, then starts a
 * logger and an event processor. The processor's start callback does the plugin's start work and
 * answers the host's open. Configuration goes through registered document attributes and element
 * loaders, starts from defaults on each Open, and ends with directory resolution and status-file
 * checks. On the event thread the engine keeps the list of open channels and their peak count, and
 * reports both as log lines and as status files replaced whole. ReleaseChannel hands a dying
 * channel from the host thread to the event thread and waits, so a channel is not freed while
 * events for it are still queued.
 */
#include "OxaEngineBase.h"

#include "OxaChannelBase.h"
#include "OxaConfigUtils.h"
#include "OxaLog.h"
#include "OxaLogRedirectDevice.h"

#include <trelka/TrelkaLogFacility.h>

#include <apr_file_io.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

namespace OXA_NS {

// Every derived engine reads the monitoring-agent element through the loader registered here,
// unless it registers its own loader under the same name, which replaces this one.
EngineBase::EngineBase(const PluginTraits& traits)
    : m_Traits(traits),
      m_Name(traits.m_Name),
      m_pMrcpEngine(nullptr),
      m_pEventProcessor(nullptr),
      m_LoggerCreated(false),
      m_OpenAnswered(false),
      m_MaxUsedChannels(0) {
  // Trelka's global and SSL state last for the engine's whole life; the destructor undoes them in
  // reverse order.
  Trelka::GlobalInit();
  Trelka::InitSsl();
  AddElementLoader("monitoring-agent",
                   [this](const apr_xml_elem* elem, apr_pool_t*) { return m_MonitoringSettings.Load(elem); });
}

EngineBase::~EngineBase() {
  Trelka::CleanupSsl();
  Trelka::GlobalDeinit();
}

// The pointer is kept, not the value: LoadConfig clears the string and LoadDocument writes it, so
// it must stay valid while configuration can be loaded. A repeated name adds an entry that
// LoadDocument never reaches, because it stops at the first match.
void EngineBase::AddDocumentAttribute(const char* name, std::string* value) {
  m_DocumentAttributes.push_back(DocumentAttribute{name, value});
}

// Names stay unique: a name already present gets the new loader in place and keeps its position,
// so LoadElement's first match is always the current loader.
void EngineBase::AddElementLoader(const char* name, ElementLoader loader) {
  for (ElementEntry& entry : m_ElementLoaders) {
    if (NameIs(entry.m_Name.c_str(), name)) {
      entry.m_Loader = std::move(loader);
      return;
    }
  }
  m_ElementLoaders.push_back(ElementEntry{name, std::move(loader)});
}

bool EngineBase::AcceptElement(const apr_xml_elem* elem, apr_pool_t*) {
  apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Element <%s> not supported yet", elem->name);
  // True, so the element counts as read; only the warning marks it.
  return true;
}

bool EngineBase::ValidatePluginConfig(const ConfigDirs&, apr_pool_t*) { return true; }

bool EngineBase::LoadExtraDocuments(const apt_dir_layout_t*, apr_pool_t*) { return true; }

// ---------- open and close ----------

bool EngineBase::Open() {
  // Cleared so that an Open after Close can answer the host again.
  m_OpenAnswered = false;
  // Without a host engine both stay null and LoadConfig fails at once.
  const apt_dir_layout_t* layout = m_pMrcpEngine ? m_pMrcpEngine->dir_layout : nullptr;
  apr_pool_t* pool = m_pMrcpEngine ? m_pMrcpEngine->pool : nullptr;
  if (!LoadConfig(m_Traits.m_ConfigFile, m_Traits.m_ConfigRoot, layout, pool)) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "%s", m_Traits.m_ConfigFailure);
    return FALSE;
  }
  if (!LoadExtraDocuments(layout, pool)) return FALSE;
  if (!CreateLogger()) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Create Logger");
    return FALSE;
  }
  if (!CreateEventProcessor()) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Create Event Processor");
    // The logger created just above is undone, so a failed Open leaves nothing running.
    DestroyLogger();
    return FALSE;
  }
  // TRUE only means the start was set off; the host's open is answered later, from OnStartComplete
  // on the event thread.
  return TRUE;
}

bool EngineBase::Close() {
  // The processor goes first because its stop work still uses the channels, settings and logger,
  // which are torn down after it.
  DestroyEventProcessor();
  UnloadExtraDocuments();
  DestroyLogger();
  // Only Close answers the host; Terminate stops the same parts without an answer.
  if (m_pMrcpEngine) mrcp_engine_close_respond(m_pMrcpEngine);
  return TRUE;
}

void EngineBase::Terminate() {
  DestroyEventProcessor();
  DestroyLogger();
}

void EngineBase::RespondOpen(bool status) {
  // exchange lets only the first caller through; any later answer, from this or another thread, is
  // dropped until Open clears the flag.
  if (m_OpenAnswered.exchange(true)) return;
  if (m_pMrcpEngine) mrcp_engine_open_respond(m_pMrcpEngine, status ? TRUE : FALSE);
}

bool EngineBase::CreateLogger() {
  Trelka::Logger* logger = Trelka::Logger::CreateInstance();
  if (!logger) return false;
  // The flag pairs each CreateInstance with one DestroyInstance, so Close followed by Terminate
  // destroys the instance once.
  m_LoggerCreated = true;
  // Another user of the same logger may have registered its device first; its records and
  // ours then go out through that one.
  LogRedirectDevice* device = new LogRedirectDevice();
  // A device the logger refuses is still ours and is deleted here.
  if (!logger->AddLogDevice(device)) delete device;
  logger->Start();
  return true;
}

void EngineBase::DestroyLogger() {
  if (!m_LoggerCreated) return;
  m_LoggerCreated = false;
  Trelka::Logger::DestroyInstance();
}

bool EngineBase::CreateEventProcessor() {
  // At most one processor exists; a second Open without Close fails here.
  if (m_pEventProcessor) return false;
  m_pEventProcessor = new Trelka::SoftEventProcessor();
  // The observer is added before Start so that OnStart and OnShutdown reach this engine.
  m_pEventProcessor->AddObserver(this);
  if (!m_pEventProcessor->Start()) {
    delete m_pEventProcessor;
    m_pEventProcessor = nullptr;
    return false;
  }
  return true;
}

void EngineBase::DestroyEventProcessor() {
  if (!m_pEventProcessor) return;
  m_pEventProcessor->Shutdown(true);
  delete m_pEventProcessor;
  m_pEventProcessor = nullptr;
}

bool EngineBase::OnStart(Trelka::SoftEventProcessor*) {
  bool status = ProcessStart();
  OnStartComplete(status);
  // A failed start has cleaned up already: the loop ends and no channel work can reach it.
  return status;
}

void EngineBase::OnShutdown(Trelka::SoftEventProcessor*) { ProcessShutdown(); }

bool EngineBase::ProcessStart() {
  TRELKA_DCHECK_RUN_ON(m_pEventProcessor);
  // Usage is reported before the start work, with no channels open, and again once the start work
  // succeeded.
  OnUsageChange();
  if (!ProcessOpen() || !CreateManagers()) {
    // Cleanup must undo whichever of ProcessOpen and CreateManagers ran; CreateManagers is skipped
    // when ProcessOpen fails.
    Cleanup();
    return false;
  }
  OnUsageChange();
  StartUsageRefreshTimer();
  ProcessStarted();
  return true;
}

void EngineBase::ProcessShutdown() {
  TRELKA_DCHECK_RUN_ON(m_pEventProcessor);
  OnUsageChange();
  // Their stops never run now; the timer queue deletes the timers together with the processor,
  // and no channel may hold one then.
  m_UsageRefreshTimer.Reset();
  // Every channel still open lets go of what it armed before the plugin's own stop and cleanup.
  for (ChannelBase* channel : m_Channels) channel->ProcessRelease();
  ProcessStopping();
  Cleanup();
}

// ---------- monitoring ----------

void EngineBase::StartUsageRefreshTimer() {
  if (!m_MonitoringSettings.m_UsageRefreshHandler.IsEnabled()) return;
  const int64_t period = m_MonitoringSettings.m_RefreshPeriod;
  // A period that is not positive, or too large to count in milliseconds, would make the
  // timer fire without pause or overflow its deadline.
  if (period <= 0 || period > INT32_MAX) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Invalid Usage Refresh Period [%" PRId64 " sec]", period);
    return;
  }
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Set Usage Refresh Timer [%" PRId64 " sec]", period);
  // The period is in seconds and the timer takes milliseconds: 60 becomes 60000.
  m_UsageRefreshTimer.Start(m_pEventProcessor, this, period * 1000, Trelka::Timer::Periodic);
}

void EngineBase::OnTimeoutElapsed(Trelka::Timer* timer) {
  TRELKA_DCHECK_RUN_ON(m_pEventProcessor);
  if (m_UsageRefreshTimer.Holds(timer)) RunMonitoringHandler(m_MonitoringSettings.m_UsageRefreshHandler);
}

void EngineBase::OnUsageChange() {
  TRELKA_DCHECK_RUN_ON(m_pEventProcessor);
  RunMonitoringHandler(m_MonitoringSettings.m_UsageChangeHandler);
}

void EngineBase::RunMonitoringHandler(const MonitoringHandler& handler) {
  if (handler.m_LogUsage.m_Enable) {
    // Open, peak and host maximum, e.g. "ZORV Usage: 3/5/10" for 3 open channels, a peak of 5 and
    // 10 allowed; the last is 0 without a host engine.
    apt_log(OXA_LOG_MARK, handler.m_LogUsage.m_Priority, "%s Usage: %d/%d/%d", m_Name.c_str(),
            static_cast<int>(m_Channels.size()), static_cast<int>(m_MaxUsedChannels),
            static_cast<int>(m_pMrcpEngine ? m_pMrcpEngine->max_channel_count : 0));
  }
  if (handler.m_UpdateUsage.m_Enable) DumpUsage(handler.m_UpdateUsage);
  if (handler.m_DumpChannels.m_Enable) DumpChannels(handler.m_DumpChannels);
}

// A monitoring agent never reads an empty or half-written status file: the content goes to a new
// file in the same directory, which then replaces the old one. A file that cannot be written is
// logged and skipped; the next trigger tries again.
static void WriteStatusFile(const std::string& path, const std::string& content) {
  // mkstemp needs a writable, null-terminated buffer ending in six X's, which it replaces. The
  // file sits in the target's directory, so rename can swap it in one step.
  std::vector<char> temp(path.begin(), path.end());
  for (char c : std::string(".XXXXXX")) temp.push_back(c);
  temp.push_back('\0');
  int fd = mkstemp(temp.data());
  if (fd < 0) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Open Status File %s", path.c_str());
    return;
  }
  // Readable by a monitoring agent of another user, as a file created in place would be.
  bool written = fchmod(fd, 0644) == 0;
  // write may take fewer bytes than asked, so the loop resumes at offset done until all is written
  // or a call fails.
  for (size_t done = 0; written && done < content.size();) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0)
      written = false;
    else
      done += static_cast<size_t>(n);
  }
  // A failing close also counts, since it can report data that never reached the file.
  written = close(fd) == 0 && written;
  // On any failure the temporary file is removed and the previous status file stays as it was.
  if (!written || rename(temp.data(), path.c_str()) != 0) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Write Status File %s", path.c_str());
    unlink(temp.data());
  }
}

void EngineBase::DumpUsage(const StatusFileSettings& settings) {
  apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Update usage %s", settings.m_StatusFile.c_str());
  std::ostringstream content;
  content << "in-use channels: " << m_Channels.size() << "\n";
  content << "max used channels: " << m_MaxUsedChannels << "\n";
  content << "total channels: " << (m_pMrcpEngine ? m_pMrcpEngine->max_channel_count : 0) << "\n";
  WriteStatusFile(settings.m_StatusFile, content.str());
}

void EngineBase::DumpChannels(const StatusFileSettings& settings) {
  apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Dump channels %s", settings.m_StatusFile.c_str());
  std::ostringstream content;
  // One entry per open channel, in opening order; with none open the file is written empty.
  for (ChannelBase* channel : m_Channels) channel->Dump(content);
  WriteStatusFile(settings.m_StatusFile, content.str());
}

void EngineBase::OnOpenChannel(ChannelBase* channel) {
  TRELKA_DCHECK_RUN_ON(m_pEventProcessor);
  m_Channels.push_back(channel);
  // The peak only grows: a fourth channel after a peak of 3 makes it 4, and closes never lower it.
  m_MaxUsedChannels = std::max(m_MaxUsedChannels, m_Channels.size());
  OnUsageChange();
}

void EngineBase::OnCloseChannel(ChannelBase* channel) {
  TRELKA_DCHECK_RUN_ON(m_pEventProcessor);
  // list::remove drops every entry equal to the pointer; a pointer not in the list changes nothing
  // but still triggers a usage report.
  m_Channels.remove(channel);
  OnUsageChange();
}

void EngineBase::ProcessReleaseChannel(ChannelBase* channel) {
  TRELKA_DCHECK_RUN_ON(m_pEventProcessor);
  channel->ProcessRelease();
  // A closed channel has already left the list through OnCloseChannel; only a channel destroyed
  // without a close is still in it.
  if (std::find(m_Channels.begin(), m_Channels.end(), channel) == m_Channels.end()) return;
  apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Destroy Unclosed Channel <%s@%s>", channel->GetId().c_str(),
          m_Traits.m_ChannelTag);
  OnCloseChannel(channel);
}

namespace {

// The host thread's wait for the event thread to let go of a channel.
struct ReleaseWait {
  std::mutex m_Mutex;
  std::condition_variable m_Cond;
  bool m_Done = false;       // guarded by m_Mutex
  bool m_Processed = false;  // guarded by m_Mutex

  // Process calls this with true and the destructor then calls it with false; the OR keeps true
  // once set, so a processed event still reads as processed.
  void Finish(bool processed) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Done = true;
    m_Processed = m_Processed || processed;
    m_Cond.notify_all();
  }
};

// Answers the wait also when it is released unprocessed because the loop has stopped.
class ChannelReleaseEvent : public Trelka::AsyncEvent {
 public:
  ChannelReleaseEvent(EngineBase* engine, ChannelBase* channel, std::shared_ptr<ReleaseWait> wait)
      : m_pEngine(engine), m_pChannel(channel), m_Wait(std::move(wait)) {}
  // The destructor answers even when the event is dropped and Process never runs.
  ~ChannelReleaseEvent() override { m_Wait->Finish(false); }
  void Process() override {
    m_pEngine->ProcessReleaseChannel(m_pChannel);
    m_Wait->Finish(true);
  }

 private:
  EngineBase* m_pEngine;
  ChannelBase* m_pChannel;
  std::shared_ptr<ReleaseWait> m_Wait;
};

// The event thread only runs short steps; this bounds the host's wait should it ever hang.
const std::chrono::seconds kReleaseTimeout(5);

}  // namespace

bool EngineBase::ReleaseChannel(ChannelBase* channel) {
  Trelka::SoftEventProcessor* processor = m_pEventProcessor;
  // On the event thread, posting and then waiting would block the very thread that must answer, so
  // the release runs directly.
  if (processor && processor->IsCurrentThread()) {
    ProcessReleaseChannel(channel);
    return true;
  }
  if (processor && processor->IsRunning()) {
    auto wait = std::make_shared<ReleaseWait>();
    Trelka::Post<ChannelReleaseEvent>(processor, this, channel, wait);
    std::unique_lock<std::mutex> lock(wait->m_Mutex);
    // The predicate also covers a Finish that came before the wait began. On timeout, false tells
    // the caller to keep the channel allocated.
    if (!wait->m_Cond.wait_for(lock, kReleaseTimeout, [&] { return wait->m_Done; })) {
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Event Thread Did Not Release Channel <%s@%s>", channel->GetId().c_str(),
              m_Traits.m_ChannelTag);
      return false;
    }
    // An event dropped unprocessed falls through to the direct removal below.
    if (wait->m_Processed) return true;
  }
  // No loop runs any more: nothing else reads the list.
  m_Channels.remove(channel);
  return true;
}

// ---------- configuration ----------

bool EngineBase::LoadConfig(const char* fileName, const char* rootName, const apt_dir_layout_t* layout,
                            apr_pool_t* pool) {
  if (!layout || !pool) return false;
  // The file name is resolved against the layout's configuration directory.
  const char* path = apt_confdir_filepath_get(layout, fileName, pool);
  if (!path) return false;
  // Every open starts from the defaults, not from what the previous document set.
  m_MonitoringSettings = MonitoringSettings();
  // Every registered attribute is emptied, so one missing from the new document does not keep its
  // old value.
  for (DocumentAttribute& attribute : m_DocumentAttributes) attribute.m_pValue->clear();
  ResetSettings();
  apr_xml_doc* doc = ParseFile(path, pool);
  if (!doc) return false;
  if (!LoadDocument(rootName, doc, pool)) return false;
  return ValidateConfig(layout, pool);
}

apr_xml_doc* EngineBase::ParseFile(const char* path, apr_pool_t* pool) {
  apt_log(OXA_LOG_MARK, APT_PRIO_NOTICE, "Open Config File [%s]", path);
  apr_file_t* fd = nullptr;
  if (apr_file_open(&fd, path, APR_READ | APR_BINARY, 0, pool) != APR_SUCCESS) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Open Config File [%s]", path);
    return nullptr;
  }
  apr_xml_parser* parser = nullptr;
  apr_xml_doc* doc = nullptr;
  // The file is read in chunks of 2000 bytes; on a parse error no document is returned.
  if (apr_xml_parse_file(pool, &parser, &doc, fd, 2000) != APR_SUCCESS) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Parse Config File [%s]", path);
    doc = nullptr;
  }
  apr_file_close(fd);
  return doc;
}

bool EngineBase::LoadDocument(const char* rootName, const apr_xml_doc* doc, apr_pool_t* pool) {
  const apr_xml_elem* root = doc ? doc->root : nullptr;
  // The root name must match exactly, byte for byte.
  if (!root || !root->name || strcmp(root->name, rootName) != 0) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Unknown Document");
    return false;
  }
  // The lambda sets the first registered attribute with a matching name and returns false for a
  // name not registered.
  LoadAttributes(root, "Document", [this](const apr_xml_attr* attr, const char* value) {
    for (const DocumentAttribute& known : m_DocumentAttributes) {
      if (NameIs(attr->name, known.m_Name.c_str())) {
        *known.m_pValue = value;
        return true;
      }
    }
    return false;
  });
  // Children are read in document order; an element given twice runs its loader twice.
  for (const apr_xml_elem* elem = root->first_child; elem; elem = elem->next) {
    apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Loading Element %s", elem->name);
    // A bad element never fails the document.
    LoadElement(elem, pool);
  }
  return true;
}

bool EngineBase::LoadElement(const apr_xml_elem* elem, apr_pool_t* pool) {
  for (const ElementEntry& entry : m_ElementLoaders) {
    // The loader's result is returned, but LoadDocument ignores it.
    if (NameIs(elem->name, entry.m_Name.c_str())) return entry.m_Loader(elem, pool);
  }
  apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Unknown Element <%s>", elem->name);
  return false;
}

bool EngineBase::ValidateConfig(const apt_dir_layout_t* layout, apr_pool_t* pool) {
  const char* varDir = apt_dir_layout_path_get(layout, APT_LAYOUT_VAR_DIR);
  // The status directory is "status" under the var directory.
  const char* statusDir = apt_vardir_filepath_get(layout, "status", pool);
  const char* dataDir = apt_dir_layout_path_get(layout, APT_LAYOUT_DATA_DIR);
  if (!varDir || !statusDir || !dataDir) return false;
  m_ConfigDirs.m_VarDir = varDir;
  m_ConfigDirs.m_StatusDir = statusDir;
  m_ConfigDirs.m_DataDir = dataDir;

  if (!ValidatePluginConfig(m_ConfigDirs, pool)) return false;

  // At most four files, an update-usage and a dump-channels file for each handler. Disabled files
  // are not checked, and the first bad path fails the load.
  for (MonitoringHandler* handler :
       {&m_MonitoringSettings.m_UsageChangeHandler, &m_MonitoringSettings.m_UsageRefreshHandler}) {
    for (StatusFileSettings* file : {&handler->m_UpdateUsage, &handler->m_DumpChannels}) {
      if (file->m_Enable && !CheckFilePath(file->m_StatusFile, m_ConfigDirs.m_StatusDir, pool)) return false;
    }
  }
  return true;
}

}  // namespace OXA_NS
