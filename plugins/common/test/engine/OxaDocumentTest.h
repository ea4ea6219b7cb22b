// Fixture of the tests of a plugin's document settings: the process log captured for the whole
// suite and cleared before each test, and a pool per test to parse elements in.
#ifndef OXA_DOCUMENT_TEST_H
#define OXA_DOCUMENT_TEST_H

#include "OxaTestHost.h"

#include <apr_general.h>
#include <apr_xml.h>
#include <gtest/gtest.h>

#include <string>

namespace OxaTest {

class DocumentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    apr_initialize();
    sm_pLog = new LogCapture();
  }
  static void TearDownTestSuite() {
    delete sm_pLog;
    sm_pLog = nullptr;
  }

  void SetUp() override {
    apr_pool_create(&m_pPool, nullptr);
    sm_pLog->Clear();
  }
  void TearDown() override { apr_pool_destroy(m_pPool); }

  // The root element of the text; null when it does not parse.
  const apr_xml_elem* Parse(const std::string& text) {
    apr_xml_parser* parser = apr_xml_parser_create(m_pPool);
    apr_xml_doc* doc = nullptr;
    if (apr_xml_parser_feed(parser, text.data(), text.size()) != APR_SUCCESS ||
        apr_xml_parser_done(parser, &doc) != APR_SUCCESS)
      return nullptr;
    return doc->root;
  }
  // Settings loaded from the element of the text.
  template <class Settings>
  Settings LoadSettings(const std::string& text) {
    Settings settings;
    const apr_xml_elem* element = Parse(text);
    EXPECT_NE(element, nullptr);
    if (element) {
      EXPECT_TRUE(settings.Load(element));
    }
    return settings;
  }

  static inline LogCapture* sm_pLog = nullptr;
  apr_pool_t* m_pPool = nullptr;
};

}  // namespace OxaTest

#endif  // OXA_DOCUMENT_TEST_H
