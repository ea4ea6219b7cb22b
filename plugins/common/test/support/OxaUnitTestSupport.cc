/*
 * Implements the shared gtest fixtures for tests that run without a server. A global environment
 * sets the time zone to UTC, starts APR, and creates a host log instance that prints nothing but
 * hands every record to a handler. That handler appends the record's priority and text to a
 * file-level vector. LogCapture reads and clears this vector, and PoolTest::SetUp clears it
 * together with creating a fresh pool, so each test sees only its own lines. TearDown destroys the
 * pool and deletes the temporary folder if TempFolder made one.
 */
#include "OxaUnitTestSupport.h"

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

namespace OxaUnitTest {

namespace {

// Shared by all tests of the run; only Clear empties it.
std::vector<std::pair<apt_log_priority_e, std::string>> g_Lines;

void OnLogRecord(const char* /*source*/, const char* /*file*/, int /*line*/, apt_log_priority_e priority,
                 const char* text, void* /*obj*/) {
  g_Lines.emplace_back(priority, text);
}

class UnitTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // tzset after setenv makes the C library's local-time functions use UTC before any test
    // formats a time.
    setenv("TZ", "UTC", 1);
    tzset();
    apr_initialize();
    apr_pool_create(&m_pPool, nullptr);
    // Debug is the least severe priority, so records of every priority reach the handler.
    apt_log_instance_create(APT_LOG_OUTPUT_NONE, APT_PRIO_DEBUG, m_pPool);
    apt_log_ext_handler_set(OnLogRecord, nullptr);
  }
  void TearDown() override {
    // Shut down in reverse order: the log instance before the pool it was created in, and APR
    // last.
    apt_log_instance_destroy();
    apr_pool_destroy(m_pPool);
    apr_terminate();
  }

 private:
  apr_pool_t* m_pPool = nullptr;
};

::testing::Environment* const g_Environment = ::testing::AddGlobalTestEnvironment(new UnitTestEnvironment);

// A non-zero result from remove makes nftw stop the walk at the first entry it cannot delete.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

}  // namespace

void LogCapture::Clear() { g_Lines.clear(); }

const std::vector<std::pair<apt_log_priority_e, std::string>>& LogCapture::Lines() { return g_Lines; }

bool LogCapture::Contains(const std::string& line) {
  for (const auto& entry : g_Lines) {
    // An exact match of the whole line, not a substring.
    if (entry.second == line) return true;
  }
  return false;
}

bool LogCapture::AppearsAboveDebug(const std::string& text) {
  for (const auto& entry : g_Lines) {
    // Lower priority values are more severe, so debug lines are skipped; within the other lines a
    // substring is enough.
    if (entry.first < APT_PRIO_DEBUG && entry.second.find(text) != std::string::npos) return true;
  }
  return false;
}

void PoolTest::SetUp() {
  apr_pool_create(&m_pPool, nullptr);
  // Cleared per test so Contains never finds a line an earlier test logged.
  LogCapture::Clear();
}

void PoolTest::TearDown() {
  apr_pool_destroy(m_pPool);
  // FTW_DEPTH visits a folder's contents before the folder itself, so each folder is empty when it
  // is removed; FTW_PHYS removes symbolic links rather than following them.
  if (!m_TempFolder.empty()) nftw(m_TempFolder.c_str(), RemoveEntry, 8, FTW_DEPTH | FTW_PHYS);
}

apr_xml_doc* PoolTest::ParseXml(const std::string& text) {
  apr_xml_parser* parser = apr_xml_parser_create(m_pPool);
  apr_xml_doc* doc = nullptr;
  if (apr_xml_parser_feed(parser, text.data(), text.size()) != APR_SUCCESS ||
      apr_xml_parser_done(parser, &doc) != APR_SUCCESS || !doc) {
    ADD_FAILURE() << "not XML: " << text;
    return nullptr;
  }
  return doc;
}

const std::string& PoolTest::TempFolder() {
  if (m_TempFolder.empty()) {
    const char* base = getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/oxa-unit-test-XXXXXX";
    // When mkdtemp fails the member stays empty, so the next call tries again, and the expectation
    // records the failure.
    if (mkdtemp(&pattern[0])) m_TempFolder = pattern;
    EXPECT_FALSE(m_TempFolder.empty());
  }
  return m_TempFolder;
}

bool IsWellFormedXml(const std::string& text, apr_pool_t* pool) {
  apr_xml_parser* parser = apr_xml_parser_create(pool);
  apr_xml_doc* doc = nullptr;
  // A document also needs a root element to count as well-formed.
  return apr_xml_parser_feed(parser, text.data(), text.size()) == APR_SUCCESS &&
         apr_xml_parser_done(parser, &doc) == APR_SUCCESS && doc && doc->root;
}

std::string ReadFile(const std::string& path) {
  std::string bytes;
  FILE* file = fopen(path.c_str(), "rb");
  // An unreadable file gives the same empty result as an empty one.
  if (!file) return bytes;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0) bytes.append(buffer, n);
  fclose(file);
  return bytes;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  FILE* file = fopen(path.c_str(), "wb");
  // ASSERT returns from this void function, so nothing is written to or closed on a null handle.
  ASSERT_TRUE(file) << path;
  EXPECT_EQ(bytes.size(), fwrite(bytes.data(), 1, bytes.size(), file)) << path;
  fclose(file);
}

}  // namespace OxaUnitTest
