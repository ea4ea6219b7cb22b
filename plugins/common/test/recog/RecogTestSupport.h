// Fixtures of the recognizer-common tests: the shared unit-test fixtures (captured host log, pool,
// XML helpers) with the recognizer's additions, XML roots and MRCP requests.
#ifndef OXA_RECOG_TEST_SUPPORT_H
#define OXA_RECOG_TEST_SUPPORT_H

#include "OxaUnitTestSupport.h"

#include <string>

namespace RecogTest {

using OxaUnitTest::IsWellFormedXml;
using OxaUnitTest::LogCapture;

class PoolTest : public OxaUnitTest::PoolTest {
 protected:
  // The root element of the document, or null (with a test failure) when it does not parse.
  const apr_xml_elem* ParseRoot(const std::string& text);
  // A recognizer request with the generic headers that are not null.
  mrcp_message_t* CreateRequest(mrcp_method_id method, const char* contentType, const char* contentId,
                                const std::string& body);
};

}  // namespace RecogTest

#endif  // OXA_RECOG_TEST_SUPPORT_H
