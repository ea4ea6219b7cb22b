/*
 * Implements the recognizer test helpers. ParseRoot hands back the root of the parsed XML, or null
 * when parsing fails, and CreateRequest builds a version-2 recognizer request in the fixture's
 * pool.
 */
#include "RecogTestSupport.h"

// The units log through the plugin's log source, which the plugin's entry unit owns.
extern "C" {
// Defines the log source symbol here, as null, so the tested units link without the plugin's entry
// unit.
apt_log_source_t* ZORV_PLUGIN = nullptr;
}

namespace RecogTest {

const apr_xml_elem* PoolTest::ParseRoot(const std::string& text) {
  apr_xml_doc* doc = ParseXml(text);
  return doc ? doc->root : nullptr;
}

mrcp_message_t* PoolTest::CreateRequest(mrcp_method_id method, const char* contentType, const char* contentId,
                                        const std::string& body) {
  // The request and the header strings assigned below are allocated from m_pPool, so they last as
  // long as the fixture's pool.
  mrcp_message_t* request = mrcp_request_create(MRCP_RECOGNIZER_RESOURCE, MRCP_VERSION_2, method, m_pPool);
  mrcp_generic_header_t* header = mrcp_generic_header_prepare(request);
  if (contentType) {
    apt_string_assign(&header->content_type, contentType, m_pPool);
    mrcp_generic_header_property_add(request, GENERIC_HEADER_CONTENT_TYPE);
  }
  if (contentId) {
    apt_string_assign(&header->content_id, contentId, m_pPool);
    mrcp_generic_header_property_add(request, GENERIC_HEADER_CONTENT_ID);
  }
  // An empty body leaves the request without one.
  if (!body.empty()) mrcp_message_body_set(request, body.data(), body.size());
  return request;
}

}  // namespace RecogTest
