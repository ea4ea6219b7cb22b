/*
 * Runs the external Azure emulator script as a test fixture, keeping all of its files in one
 * private temporary directory. Start launches the script through bash with a state and a records
 * directory and reads the chosen port back from state/port; Stop asks the script to stop, and the
 * destructor stops it and then deletes the directory. The emulator writes each record as a JSON
 * file under records/: Records reads and filters them by "kind", WaitForRecords blocks on inotify
 * until enough exist, and RawAudio loads the audio file a record names.
 */
#include "AzureEmulator.h"

#include <dirent.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace OxaVeskTest {

namespace {

std::string Quote(const std::string& text) {
  std::string quoted = "'";
  // Each embedded ' becomes '\'', which closes the quote, adds an escaped quote and reopens it, so
  // the shell sees one literal word. For example, it's becomes 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened yields an empty string.
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

}  // namespace

AzureEmulator::AzureEmulator() : m_Port(0), m_Running(false) {
  char pattern[] = "/tmp/oxa-vesk-emu-XXXXXX";
  // mkdtemp replaces the XXXXXX in pattern in place. On failure m_Dir stays empty, which makes
  // Start refuse and the destructor skip removal.
  const char* dir = mkdtemp(pattern);
  m_Dir = dir ? dir : "";
}

AzureEmulator::~AzureEmulator() {
  Stop();
  if (!m_Dir.empty()) std::system(("rm -rf " + Quote(m_Dir)).c_str());
}

bool AzureEmulator::Start(const std::string& script, const std::vector<std::string>& args) {
  if (m_Dir.empty() || m_Running) return false;
  mkdir((m_Dir + "/records").c_str(), 0700);
  std::string command = std::string("bash ") + OXA_TEST_AZURE_EMULATOR + " start " + Quote(m_Dir + "/state");
  command += " --record-dir " + Quote(m_Dir + "/records");
  if (!script.empty()) {
    std::ofstream(m_Dir + "/script.json") << script;
    command += " --script " + Quote(m_Dir + "/script.json");
  }
  for (const std::string& arg : args) command += " " + Quote(arg);
  command += " >/dev/null";
  // A non-zero exit status from the start command counts as a failed start.
  if (std::system(command.c_str()) != 0) return false;
  // A missing or non-numeric port file gives 0, which leaves m_Running false.
  m_Port = std::atoi(ReadFile(m_Dir + "/state/port").c_str());
  m_Running = m_Port > 0;
  return m_Running;
}

void AzureEmulator::Stop() {
  if (!m_Running) return;
  // The flag is cleared before the stop command runs, so a second Stop does nothing even if the
  // command failed.
  m_Running = false;
  std::system((std::string("bash ") + OXA_TEST_AZURE_EMULATOR + " stop " + Quote(m_Dir + "/state")).c_str());
}

std::string AzureEmulator::Address(const std::string& path, bool tls) const {
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_Port) + path;
}

std::string AzureEmulator::WriteKeyFile(bool tls) const {
  const std::string path = m_Dir + "/key.json";
  std::ofstream(path) << "{\"auth-endpoint\": \"" << Address("/sts/v1.0/issueToken", tls)
                      << "\", \"auth-key\": \"test-key\", \"service-endpoint\": \"" << Address("/speech", tls) << "\"}";
  return path;
}

std::vector<std::shared_ptr<rapidjson::Document>> AzureEmulator::Records(const std::string& kind) const {
  std::vector<std::string> names;
  // Only names longer than ".json" that end in it are kept. Sorting them by name gives the order
  // Records returns.
  if (DIR* dir = opendir((m_Dir + "/records").c_str())) {
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0) names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::shared_ptr<rapidjson::Document>> records;
  for (const std::string& name : names) {
    std::shared_ptr<rapidjson::Document> record(new rapidjson::Document());
    // Files that fail to parse, or that lack a string "kind", are skipped.
    record->Parse(ReadFile(m_Dir + "/records/" + name).c_str());
    if (record->IsObject() && record->HasMember("kind") && (*record)["kind"].IsString() &&
        kind == (*record)["kind"].GetString())
      records.push_back(record);
  }
  return records;
}

bool AzureEmulator::WaitForRecords(const std::string& kind, size_t count) const {
  // The non-blocking descriptor lets the drain loop below end once no events are left.
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch < 0) return false;
  // Records are renamed into place whole.
  inotify_add_watch(watch, (m_Dir + "/records").c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool found = false;
  // The count is checked before any waiting, so records that already exist satisfy the wait
  // immediately. It is rechecked after each wake-up.
  while (!(found = Records(kind).size() >= count)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd fd = {watch, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left)) > 0) {
      char events[4096];
      // Event contents are discarded; only the wake-up matters, and draining the events keeps the
      // next poll from returning at once.
      while (read(watch, events, sizeof(events)) > 0) {
      }
    }
  }
  close(watch);
  return found;
}

std::string AzureEmulator::RawAudio(const rapidjson::Document& record) const {
  // A record with no string audio_file yields an empty string.
  if (!record.HasMember("audio_file") || !record["audio_file"].IsString()) return "";
  return ReadFile(m_Dir + "/records/" + record["audio_file"].GetString());
}

}  // namespace OxaVeskTest
