/*
 * A small server for engine tests. LogCapture hooks the process logger and keeps each line under a
 * mutex, waking waiters through a condition variable; TempLayout makes a temporary installation
 * root with its directory layout. TestHost writes its static callbacks into the engine's and each
 * channel's event tables and calls their method tables; the answers arrive on another thread,
 * where each callback updates counters under the host's mutex and wakes Wait. Each driver method
 * reads a counter before its call and waits for it to grow, and the expected order is Attach,
 * OpenEngine, CreateChannel, OpenChannel, requests, CloseChannel or CloseEngine, then
 * DestroyEngine.
 */
#include "OxaTestHost.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

// The Google recognizer brings Debian's gRPC, Abseil and OpenSSL, which are not built for
// ThreadSanitizer: it cannot see their own synchronisation and reports races between their
// internal threads.
extern "C" const char* __tsan_default_suppressions() {
  // Each line suppresses races whose stack passes through a module matching the text; "libabsl_"
  // matches every Abseil library by its prefix.
  return "race:libgrpc.so\n"
         "race:libgrpc++.so\n"
         "race:libgpr.so\n"
         "race:libabsl_\n"
         "race:libcrypto.so\n"
         "race:libssl.so\n";
}

namespace OxaTest {

// ---------- LogCapture ----------

LogCapture::LogCapture() {
  // The logger writes to no output of its own at debug priority, so every line goes to the handler
  // set next.
  apt_log_instance_create(APT_LOG_OUTPUT_NONE, APT_PRIO_DEBUG, nullptr);
  apt_log_ext_handler_set(Handler, this);
}

// The handler is removed before this object is gone, so a later log line cannot call into it.
LogCapture::~LogCapture() { apt_log_ext_handler_set(nullptr, nullptr); }

// Runs on whichever thread logs; null source or text become empty strings, and each line wakes
// every WaitFor.
void LogCapture::Handler(const char* source, const char*, int, apt_log_priority_e priority, const char* text,
                         void* obj) {
  LogCapture* capture = static_cast<LogCapture*>(obj);
  std::lock_guard<std::mutex> lock(capture->m_Mutex);
  capture->m_Lines.push_back(Line{source ? source : "", priority, text ? text : ""});
  capture->m_Cond.notify_all();
}

// Counts lines containing text anywhere; a line containing it twice counts once.
size_t LogCapture::Count(const std::string& text) const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  size_t count = 0;
  for (const Line& line : m_Lines)
    if (line.m_Text.find(text) != std::string::npos) count++;
  return count;
}

// The predicate rescans every line on each wake-up; Clear resets what it counts.
bool LogCapture::WaitFor(const std::string& text, size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_Mutex);
  return m_Cond.wait_for(lock, timeout, [&] {
    size_t found = 0;
    for (const Line& line : m_Lines)
      if (line.m_Text.find(text) != std::string::npos) found++;
    return found >= count;
  });
}

// A copy, so the caller can walk the lines without holding the lock.
std::vector<LogCapture::Line> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_Lines;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_Lines.clear();
}

// ---------- TempLayout ----------

TempLayout::TempLayout(apr_pool_t* pool) {
  char pattern[] = "/tmp/oxa-engine-XXXXXX";
  const char* root = mkdtemp(pattern);
  m_Root = root ? root : "/tmp";
  // mkdir makes no parents, so var precedes var/status; its results are not checked.
  for (const char* dir : {"conf", "data", "var", "var/status"}) mkdir(Path(dir).c_str(), 0755);
  // The synthesizer opens only with its voice catalogue; the others never read it.
  WriteFile("conf/oxaazurevoices.xml", "<oxaazurevoices/>\n");
  // The layout is allocated in pool and lives as long as the pool.
  m_pLayout = apt_default_dir_layout_create(m_Root.c_str(), pool);
}

TempLayout::~TempLayout() {
  // The error_code overload reports a failed removal in ec instead of throwing from the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(m_Root, ec);
}

void TempLayout::WriteFile(const std::string& relative, const std::string& content) const {
  // trunc makes each call replace the file; the directories of relative must already exist.
  std::ofstream file(Path(relative), std::ios::out | std::ios::trunc | std::ios::binary);
  file << content;
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Only "oxazorv" gets an attribute and a required element; for any other name, UsableDocument("p",
// "<a/>") yields the XML declaration, then "<p>", "<a/>" and "</p>" on lines of their own.
std::string UsableDocument(const std::string& plugin, const std::string& elements) {
  std::string attributes, required;
  if (plugin == "oxazorv") {
    attributes = " gapp-credentials-file=\"google-credentials.json\"";
    required = "  <streaming-recognition secure-transport=\"false\"/>\n";
  }
  return "<?xml version=\"1.0\"?>\n<" + plugin + attributes + ">\n" + required + elements + "\n</" + plugin + ">\n";
}

// ---------- TestHost ----------

static const mrcp_engine_event_vtable_t g_EngineEvents = {TestHost::OnEngineOpen, TestHost::OnEngineClose};
static const mrcp_engine_channel_event_vtable_t g_ChannelEvents = {TestHost::OnChannelOpen, TestHost::OnChannelClose,
                                                                   TestHost::OnChannelMessage};

TestHost::TestHost(apr_pool_t* pool)
    : m_pPool(pool), m_pEngine(nullptr), m_OpenResponses(0), m_OpenStatus(false), m_CloseResponses(0) {}

// Destroys channels still held; DestroyChannel skips those already destroyed, so after
// DestroyEngine nothing is left to do here.
TestHost::~TestHost() {
  for (auto& channel : m_Channels) DestroyChannel(channel.get());
}

// event_obj is how the static callbacks find this host again.
void TestHost::Attach(mrcp_engine_t* engine, const apt_dir_layout_t* layout, apr_size_t maxChannels) {
  m_pEngine = engine;
  engine->id = "test-engine";
  engine->event_vtable = &g_EngineEvents;
  engine->event_obj = this;
  engine->dir_layout = layout;
  engine->max_channel_count = maxChannels;
}

// The predicate runs under m_Mutex, so it may read the counters the callbacks write; false after
// 10 s without it becoming true.
bool TestHost::Wait(const std::function<bool()>& done) {
  std::unique_lock<std::mutex> lock(m_Mutex);
  return m_Cond.wait_for(lock, std::chrono::seconds(10), done);
}

// Only the status of the latest answer is kept, together with how many answers came.
apt_bool_t TestHost::OnEngineOpen(mrcp_engine_t* engine, apt_bool_t status) {
  TestHost* host = static_cast<TestHost*>(engine->event_obj);
  std::lock_guard<std::mutex> lock(host->m_Mutex);
  host->m_OpenResponses++;
  host->m_OpenStatus = status != FALSE;
  host->m_Cond.notify_all();
  return TRUE;
}

apt_bool_t TestHost::OnEngineClose(mrcp_engine_t* engine) {
  TestHost* host = static_cast<TestHost*>(engine->event_obj);
  std::lock_guard<std::mutex> lock(host->m_Mutex);
  host->m_CloseResponses++;
  host->m_Cond.notify_all();
  return TRUE;
}

// event_obj is the ChannelRecord set in CreateChannel; its counters are guarded by the host's
// mutex, not by one of their own.
apt_bool_t TestHost::OnChannelOpen(mrcp_engine_channel_t* channel, apt_bool_t status) {
  ChannelRecord* record = static_cast<ChannelRecord*>(channel->event_obj);
  std::lock_guard<std::mutex> lock(record->m_pHost->m_Mutex);
  record->m_OpenResponses++;
  record->m_OpenStatus = status != FALSE;
  record->m_pHost->m_Cond.notify_all();
  return TRUE;
}

apt_bool_t TestHost::OnChannelClose(mrcp_engine_channel_t* channel) {
  ChannelRecord* record = static_cast<ChannelRecord*>(channel->event_obj);
  std::lock_guard<std::mutex> lock(record->m_pHost->m_Mutex);
  record->m_CloseResponses++;
  record->m_pHost->m_Cond.notify_all();
  return TRUE;
}

// Messages are kept in arrival order; Request finds its answer by the count taken before its call.
apt_bool_t TestHost::OnChannelMessage(mrcp_engine_channel_t* channel, mrcp_message_t* message) {
  ChannelRecord* record = static_cast<ChannelRecord*>(channel->event_obj);
  std::lock_guard<std::mutex> lock(record->m_pHost->m_Mutex);
  record->m_Messages.push_back(message);
  record->m_pHost->m_Cond.notify_all();
  return TRUE;
}

bool TestHost::OpenEngine() {
  // Read before open, so an answer given during the open call itself still counts as new.
  int before = OpenResponses();
  if (!m_pEngine->method_vtable->open(m_pEngine)) return false;
  if (!Wait([&] { return m_OpenResponses > before; })) return false;
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_OpenStatus;
}

// close's own result is not checked; only the arrival of an answer is.
bool TestHost::CloseEngine() {
  int before = CloseResponses();
  m_pEngine->method_vtable->close(m_pEngine);
  return Wait([&] { return m_CloseResponses > before; });
}

// Channels go before the engine; afterwards m_pEngine is null.
bool TestHost::DestroyEngine() {
  for (auto& channel : m_Channels) DestroyChannel(channel.get());
  bool result = m_pEngine->method_vtable->destroy(m_pEngine) != FALSE;
  m_pEngine = nullptr;
  return result;
}

int TestHost::OpenResponses() const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_OpenResponses;
}

int TestHost::CloseResponses() const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_CloseResponses;
}

// Each channel has a child pool of the host's pool, holding the channel and its id copy. The event
// table is set after create_channel returns and before any open.
TestHost::ChannelRecord* TestHost::CreateChannel(const std::string& id) {
  std::unique_ptr<ChannelRecord> record(new ChannelRecord());
  record->m_pHost = this;
  record->m_Id = id;
  apr_pool_create(&record->m_pPool, m_pPool);
  record->m_pHandle = m_pEngine->method_vtable->create_channel(m_pEngine, record->m_pPool);
  if (!record->m_pHandle) return nullptr;
  record->m_pHandle->event_vtable = &g_ChannelEvents;
  record->m_pHandle->event_obj = record.get();
  apt_string_assign(&record->m_pHandle->id, id.c_str(), record->m_pPool);
  m_Channels.push_back(std::move(record));
  return m_Channels.back().get();
}

bool TestHost::OpenChannel(ChannelRecord* channel) {
  if (!channel->m_pHandle->method_vtable->open(channel->m_pHandle)) return false;
  // Waits for the first open answer ever, not for one newer than this call.
  if (!Wait([&] { return channel->m_OpenResponses > 0; })) return false;
  std::lock_guard<std::mutex> lock(m_Mutex);
  return channel->m_OpenStatus;
}

// The snapshot is taken under the lock because the close callback may be writing the counter on
// another thread.
bool TestHost::CloseChannel(ChannelRecord* channel) {
  int before;
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    before = channel->m_CloseResponses;
  }
  if (!channel->m_pHandle->method_vtable->close(channel->m_pHandle)) return false;
  return Wait([&] { return channel->m_CloseResponses > before; });
}

mrcp_message_t* TestHost::Request(ChannelRecord* channel, mrcp_method_id method) {
  size_t before;
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    before = channel->m_Messages.size();
  }
  mrcp_message_t* request = mrcp_request_create(m_pEngine->resource_id, MRCP_VERSION_2, method, channel->m_pPool);
  // Request ids follow the messages received: with none yet the first request gets id 1.
  request->start_line.request_id = before + 1;
  if (!channel->m_pHandle->method_vtable->process_request(channel->m_pHandle, request)) return nullptr;
  if (!Wait([&] { return channel->m_Messages.size() > before; })) return nullptr;
  std::lock_guard<std::mutex> lock(m_Mutex);
  // The first message after the call, whether a response or an event.
  return channel->m_Messages[before];
}

// The null check makes repeated calls harmless; the pool is destroyed only after the channel
// allocated in it.
void TestHost::DestroyChannel(ChannelRecord* channel) {
  if (!channel->m_pHandle) return;
  channel->m_pHandle->method_vtable->destroy(channel->m_pHandle);
  channel->m_pHandle = nullptr;
  apr_pool_destroy(channel->m_pPool);
  channel->m_pPool = nullptr;
}

}  // namespace OxaTest
