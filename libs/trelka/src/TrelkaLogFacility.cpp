/*
 * Logs through facilities that filter by level. A record is formatted on the caller's thread and
 * posted to the Logger's own SoftEventProcessor, whose thread hands it to every registered device.
 * The Logger is a reference-counted process singleton; per-facility levels come from a tree with
 * one node per character of a facility name. Devices present at start are opened in OnStart, later
 * ones through OpenDeviceEvent, and all are closed and deleted in OnShutdown.
 */
#include <trelka/TrelkaLogFacility.h>

#include <apr_time.h>

#include <cstdio>

namespace Trelka {

// Indexed by LogLevel value; kLevelCount must match the eight entries.
static const std::string kLevelNames[] = {"EMERGENCY", "ALERT",  "CRITICAL", "ERROR",
                                          "WARNING",   "NOTICE", "INFO",     "DEBUG"};
// Each name is padded to seven characters so that columns line up.
static const std::string kLevelFormattedNames[] = {"EMERG  ", "ALERT  ", "CRITIC ", "ERROR  ",
                                                   "WARN   ", "NOTICE ", "INFO   ", "DEBUG  "};
static const int kLevelCount = 8;
static const char kGlobalFacilityName[] = "GLOBAL";

// level must be within 0..7; there is no range check.
const std::string& GetLogLevelName(LogLevel level) { return kLevelNames[level]; }

const std::string& GetLogLevelFormattedName(LogLevel level) { return kLevelFormattedNames[level]; }

// Exact, case-sensitive match against the full names; false leaves level unchanged.
bool TranslateLogLevel(const std::string& name, LogLevel& level) {
  for (int i = 0; i < kLevelCount; ++i) {
    if (kLevelNames[i] == name) {
      level = static_cast<LogLevel>(i);
      return true;
    }
  }
  return false;
}

// Without a logger the default applies; otherwise the most specific configured prefix of the name.
static LogLevel ConfiguredLevel(const std::string& name) {
  Logger* logger = Logger::GetInstance();
  if (!logger) return DEFAULT_LOG_LEVEL;
  return logger->GetFacilityConfig(name)->GetLevel();
}

// The level is copied from the configuration when the facility is constructed.
LogFacility::LogFacility(const std::string& name) : m_Name(name), m_Level(ConfiguredLevel(name)) {}

LogFacility::LogFacility(const std::string& name, LogLevel level) : m_Name(name), m_Level(level) {}

// Each node owns its children, so deleting the root frees the whole tree.
LogFacilityConfig::~LogFacilityConfig() {
  for (LogFacilityConfig* child : m_Children) delete child;
}

LogFacilityConfig* LogFacilityConfig::FindChild(char key) const {
  for (LogFacilityConfig* child : m_Children) {
    if (child->m_Key == key) return child;
  }
  return nullptr;
}

LogFacilityConfig* LogFacilityConfig::AddChild(char key, LogLevel level) {
  LogFacilityConfig* child = new LogFacilityConfig(key, level);
  m_Children.push_back(child);
  return child;
}

void LogRecordEvent::Process() { m_pLogger->ProcessLogRecord(m_Record); }

// Opens a device added after the logger's thread started, on that thread.
class OpenDeviceEvent : public AsyncEvent {
 public:
  OpenDeviceEvent(Logger* logger, const std::string& name) : m_pLogger(logger), m_Name(name) {}
  void Process() override { m_pLogger->ProcessOpenDevice(m_Name); }

 private:
  Logger* m_pLogger;
  std::string m_Name;
};

std::atomic<Logger*> Logger::sm_pLogger(nullptr);
std::atomic<uint32_t> Logger::sm_RefCount(0);

Logger::Logger()
    : m_FacilityConfigRoot(0, DEFAULT_LOG_LEVEL),
      m_GlobalFacility(kGlobalFacilityName, DEFAULT_LOG_LEVEL),
      m_pProcessor(nullptr) {}

Logger::~Logger() {
  // Devices of a logger that never started were never handed to a thread.
  for (auto& item : m_Devices) delete item.second;
  m_Devices.clear();
}

// Each call adds one reference; only the first creates the logger, and every caller gets the
// shared pointer.
Logger* Logger::CreateInstance() {
  if (sm_RefCount.fetch_add(1, std::memory_order_acq_rel) == 0 && !sm_pLogger.load(std::memory_order_acquire))
    sm_pLogger.store(new Logger(), std::memory_order_release);
  return sm_pLogger.load(std::memory_order_acquire);
}

// The call that drops the last reference shuts the logger down and deletes it; a count already 0
// does nothing.
void Logger::DestroyInstance() {
  uint32_t count = sm_RefCount.load(std::memory_order_acquire);
  while (count != 0) {
    if (sm_RefCount.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
      if (count == 1) {
        Logger* logger = sm_pLogger.load(std::memory_order_acquire);
        if (logger) {
          logger->Shutdown();
          sm_pLogger.store(nullptr, std::memory_order_release);
          delete logger;
        }
      }
      return;
    }
  }
}

// False when already started. Registering as observer makes OnStart and OnShutdown run on the
// logger's own thread.
bool Logger::Start() {
  if (m_pProcessor.load(std::memory_order_acquire)) return false;
  SoftEventProcessor* processor = new SoftEventProcessor();
  processor->AddObserver(this);
  if (!processor->Start()) {
    delete processor;
    return false;
  }
  m_pProcessor.store(processor, std::memory_order_release);
  return true;
}

// Waits for the thread, so by return OnShutdown has closed and deleted the devices.
bool Logger::Shutdown() {
  SoftEventProcessor* processor = m_pProcessor.load(std::memory_order_acquire);
  if (!processor) return false;
  processor->Shutdown(true);
  m_pProcessor.store(nullptr, std::memory_order_release);
  delete processor;
  return true;
}

bool Logger::AddLogDevice(LogDevice* device) {
  {
    std::lock_guard<std::mutex> lock(m_DeviceMutex);
    // A second device with the same name is refused and not taken over.
    if (!m_Devices.emplace(device->GetName(), device).second) return false;
  }
  SoftEventProcessor* processor = m_pProcessor.load(std::memory_order_acquire);
  // Before start there is no thread; OnStart opens the device then.
  if (processor) Post<OpenDeviceEvent>(processor, this, device->GetName());
  return true;
}

// Only forgets the device: it is neither closed nor deleted here.
bool Logger::RemoveLogDevice(LogDevice* device) {
  std::lock_guard<std::mutex> lock(m_DeviceMutex);
  auto it = m_Devices.find(device->GetName());
  if (it == m_Devices.end()) return false;
  m_OpenDevices.erase(it->second);
  m_Devices.erase(it);
  return true;
}

void Logger::ProcessOpenDevice(const std::string& name) {
  TRELKA_DCHECK_RUN_ON(m_pProcessor.load(std::memory_order_acquire));
  std::lock_guard<std::mutex> lock(m_DeviceMutex);
  auto it = m_Devices.find(name);
  // The open set makes each device open once, even if OnStart already opened it.
  if (it != m_Devices.end() && m_OpenDevices.insert(it->second).second) it->second->Open();
}

// The global facility's name sets the root level. Any other name walks one node per character,
// creating missing nodes with the parent's level. Example: "ab" set to DEBUG adds unconfigured 'a'
// and configured 'b'.
bool Logger::AddFacilityConfig(const std::string& facility, const std::string& level) {
  LogLevel value;
  if (!TranslateLogLevel(level, value)) return false;
  if (facility == m_GlobalFacility.GetName()) {
    SetLogLevel(value);
    return true;
  }
  LogFacilityConfig* node = &m_FacilityConfigRoot;
  for (char key : facility) {
    LogFacilityConfig* child = node->FindChild(key);
    if (!child) child = node->AddChild(key, node->GetLevel());
    node = child;
  }
  node->SetLevel(value);
  node->SetConfigured();
  return true;
}

// Returns the deepest configured node on the name's path. Example: with "ab" configured, "abc"
// gets its level and "a" gets the root's.
const LogFacilityConfig* Logger::GetFacilityConfig(const std::string& facility) const {
  // Intermediate nodes copy their parent's level when created; skipping them
  // keeps a later change of the root level effective for their names.
  const LogFacilityConfig* node = &m_FacilityConfigRoot;
  const LogFacilityConfig* match = node;
  for (char key : facility) {
    node = node->FindChild(key);
    if (!node) break;
    if (node->IsConfigured()) match = node;
  }
  return match;
}

void Logger::SetLogLevel(LogLevel level) {
  m_GlobalFacility.SetLevel(level);
  m_FacilityConfigRoot.SetLevel(level);
}

void Logger::PostLogRecord(const LogRecord& record) {
  SoftEventProcessor* processor = m_pProcessor.load(std::memory_order_acquire);
  Post<LogRecordEvent>(processor, this, record);
}

void Logger::PostLogRecord(LogRecord&& record) {
  SoftEventProcessor* processor = m_pProcessor.load(std::memory_order_acquire);
  Post<LogRecordEvent>(processor, this, std::move(record));
}

// Every device gets the record even after one fails; the result is false if any failed.
bool Logger::ProcessLogRecord(const LogRecord& record) {
  bool result = true;
  std::lock_guard<std::mutex> lock(m_DeviceMutex);
  for (auto& item : m_Devices) {
    if (!item.second->ProcessLogRecord(record)) result = false;
  }
  return result;
}

bool Logger::OnStart(SoftEventProcessor* /*processor*/) {
  std::lock_guard<std::mutex> lock(m_DeviceMutex);
  for (auto& item : m_Devices) {
    if (m_OpenDevices.insert(item.second).second) item.second->Open();
  }
  return true;
}

// After shutdown the logger holds no devices; they must be added again before a new start.
void Logger::OnShutdown(SoftEventProcessor* /*processor*/) {
  std::lock_guard<std::mutex> lock(m_DeviceMutex);
  for (auto& item : m_Devices) {
    item.second->Close();
    delete item.second;
  }
  m_Devices.clear();
  m_OpenDevices.clear();
}

// Characters in the buffer after a bounded formatting call.
static size_t FormattedSize(int size) {
  if (size <= 0) return 0;
  return static_cast<size_t>(size) < LOG_MESSAGE_BUFFER_SIZE ? static_cast<size_t>(size) : LOG_MESSAGE_BUFFER_SIZE - 1;
}

// Local time as "%4d-%02d-%02d %02d:%02d:%02d.%06d". The local-time breakdown
// of the current second is kept per thread: it costs more than the rest of a
// record, and local time only changes offset on whole seconds.
static void FormatTimeStamp(std::string& out) {
  // -1 forces the first call on each thread to build the prefix.
  thread_local apr_time_t cachedSecond = -1;
  thread_local char cachedPrefix[64];
  thread_local int cachedPrefixSize = 0;
  const apr_time_t now = apr_time_now();
  const apr_time_t second = apr_time_sec(now);
  if (second != cachedSecond) {
    apr_time_exp_t tm;
    // A failed breakdown leaves the time stamp empty rather than failing the record.
    if (apr_time_exp_lt(&tm, now) != APR_SUCCESS) {
      out.clear();
      return;
    }
    cachedPrefixSize = std::snprintf(cachedPrefix, sizeof(cachedPrefix), "%4d-%02d-%02d %02d:%02d:%02d",
                                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cachedSecond = second;
  }
  char buffer[80];
  // Microseconds are padded to six digits, e.g. 123 µs gives ".000123".
  int size = std::snprintf(buffer, sizeof(buffer), "%.*s.%06d", cachedPrefixSize, cachedPrefix,
                           static_cast<int>(apr_time_usec(now)));
  out.assign(buffer, size > 0 ? static_cast<size_t>(size) : 0);
}

// Fills every field on the caller's thread, so the logger thread only passes the finished record
// to devices.
void PopulateLogRecord(LogRecord& record, const LogFacility& facility, int tag, LogLevel level, int /*reserved*/,
                       const char* file, int line, const char* format, va_list args) {
  record.m_File = file ? file : "";
  record.m_Level = level;
  record.m_Line = line;
  record.m_Facility = facility.GetName();
  record.m_Tag = tag;
  record.m_Reserved1 = 0;
  record.m_Reserved2 = 0;

  FormatTimeStamp(record.m_TimeStamp);
  char buffer[LOG_MESSAGE_BUFFER_SIZE];

  // The C library's formatter, not APR's: callers write printf formats (and
  // the compiler checks them as such), which APR's misreads for %zu or %lld.
  record.m_Message.assign(buffer, FormattedSize(std::vsnprintf(buffer, sizeof(buffer), format, args)));
}

static void PostRecord(const LogFacility& facility, int tag, LogLevel level, const char* file, int line,
                       const char* format, va_list args) {
  Logger* logger = Logger::GetInstance();
  // With no logger or a stopped one the record is dropped before any formatting.
  if (!logger || !logger->IsStarted()) return;
  LogRecord record;
  PopulateLogRecord(record, facility, tag, level, 0, file, line, format, args);
  logger->PostLogRecord(std::move(record));
}

void Log(LogLevel level, const char* file, int line, const char* format, ...) {
  Logger* logger = Logger::GetInstance();
  if (!logger) return;
  const LogFacility& facility = logger->GetGlobalFacility();
  // The level is checked before any formatting, so disabled levels cost only this test.
  if (!facility.IsEnabled(level)) return;
  va_list args;
  va_start(args, format);
  PostRecord(facility, 0, level, file, line, format, args);
  va_end(args);
}

void FacilityLog(const LogFacility& facility, int tag, LogLevel level, int /*reserved*/, const char* file, int line,
                 const char* format, ...) {
  if (!facility.IsEnabled(level)) return;
  va_list args;
  va_start(args, format);
  PostRecord(facility, tag, level, file, line, format, args);
  va_end(args);
}

}  // namespace Trelka
