// Fixtures of the synthesizer unit tests: the host log captured with
// priorities, an APR pool and a temporary folder.
#ifndef OXA_LUMO_TEST_SUPPORT_H
#define OXA_LUMO_TEST_SUPPORT_H

#include <apr_pools.h>
#include <apr_xml.h>
#include <gtest/gtest.h>
#include <mrcphost/mrcphost.h>

#include <string>
#include <utility>
#include <vector>

namespace LumoTest {

class LogCapture {
 public:
  static void Clear();
  // Priority and text of every host log line written since the last Clear.
  static const std::vector<std::pair<apt_log_priority_e, std::string>>& Lines();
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
  // A fresh folder under the system's temporary directory, removed with its
  // files at TearDown.
  const std::string& TempFolder();

  apr_pool_t* m_pPool = nullptr;

 private:
  std::string m_TempFolder;
};

// Whether text is a well-formed XML document.
bool IsWellFormedXml(const std::string& text, apr_pool_t* pool);

}  // namespace LumoTest

#endif  // OXA_LUMO_TEST_SUPPORT_H
