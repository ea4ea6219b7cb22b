// Fixtures of the unit tests of shared and plugin units that run without a server: the host log
// captured at debug with its priorities, an APR pool per test, XML helpers and a temporary folder.
// Local time is UTC, so that dates in names and records are predictable.
#ifndef OXA_UNIT_TEST_SUPPORT_H
#define OXA_UNIT_TEST_SUPPORT_H

#include <apr_pools.h>
#include <apr_xml.h>
#include <gtest/gtest.h>
#include <mrcphost/mrcphost.h>

#include <string>
#include <utility>
#include <vector>

namespace OxaUnitTest {

// Every host log line written since the last Clear.
class LogCapture {
 public:
  static void Clear();
  // Priority and text of each line.
  static const std::vector<std::pair<apt_log_priority_e, std::string>>& Lines();
  // Whether a line is exactly this text.
  static bool Contains(const std::string& line);
  // Whether text appears inside a line logged above DEBUG.
  static bool AppearsAboveDebug(const std::string& text);
};

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The parsed document, or null with a test failure.
  apr_xml_doc* ParseXml(const std::string& text);
  // A fresh folder under the system's temporary directory, removed with its files at TearDown.
  const std::string& TempFolder();

  apr_pool_t* m_pPool = nullptr;

 private:
  std::string m_TempFolder;
};

// Whether text is a well-formed XML document.
bool IsWellFormedXml(const std::string& text, apr_pool_t* pool);

// The bytes of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Creates or replaces a file with these bytes; a test failure when it cannot.
void WriteFile(const std::string& path, const std::string& bytes);

}  // namespace OxaUnitTest

#endif  // OXA_UNIT_TEST_SUPPORT_H
