// Session parameters: what SET-PARAMS keeps across requests, and which headers are refused.
#include "RecogTestSupport.h"
#include "recog/OxaRecogParams.h"

namespace {

using namespace OXA_NS;
using RecogTest::PoolTest;

class SessionParamsTest : public PoolTest {
 protected:
  // Each request is a version-2 SET-PARAMS allocated from the fixture pool.
  mrcp_message_t* Request() {
    return mrcp_request_create(MRCP_RECOGNIZER_RESOURCE, MRCP_VERSION_2, RECOGNIZER_SET_PARAMS, m_pPool);
  }
  static void Add(mrcp_message_t* message, apr_size_t id) { mrcp_resource_header_property_add(message, id); }
  void Vendor(mrcp_message_t* message, const char* pairs) {
    apt_str_t text;
    apt_string_assign(&text, pairs, m_pPool);
    // Parses "name=value;name=value" pairs into a fresh array and marks the vendor-specific header
    // present, as a parsed request would have it.
    message->generic_header.vendor_specific_params = apt_pair_array_create(2, m_pPool);
    apt_pair_array_parse(message->generic_header.vendor_specific_params, &text, m_pPool);
    mrcp_generic_header_property_add(message, GENERIC_HEADER_VENDOR_SPECIFIC_PARAMS);
  }
  static std::string Value(const mrcp_message_t* message, const char* name) {
    const apt_pair_t* pair = apt_pair_array_find(message->generic_header.vendor_specific_params, name);
    // A missing parameter reads as "-", so a concatenation of lookups shows any absence in place.
    return pair ? std::string(pair->value.buf, pair->value.length) : "-";
  }
};

TEST_F(SessionParamsTest, LaterSetsReplaceWhatTheyNameAndKeepTheRest) {
  SessionParams params;
  EXPECT_EQ(params.Get(), nullptr);
  mrcp_message_t* first = Request();
  first->recog_header.no_input_timeout = 500;
  Add(first, RECOGNIZER_HEADER_NO_INPUT_TIMEOUT);
  apt_string_assign(&first->recog_header.speech_language, "fr", m_pPool);
  Add(first, RECOGNIZER_HEADER_SPEECH_LANGUAGE);
  Vendor(first, "a=1;b=2");
  params.Set(first);
  mrcp_message_t* second = Request();
  second->recog_header.no_input_timeout = 700;
  Add(second, RECOGNIZER_HEADER_NO_INPUT_TIMEOUT);
  Vendor(second, "b=3;c=4");
  // The second Set names only no-input-timeout and vendor parameters b and c. The stored message
  // keeps the first Set's speech-language and its parameter a.
  params.Set(second);

  const mrcp_message_t* stored = params.Get();
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->recog_header.no_input_timeout, 700u);
  EXPECT_EQ(std::string(stored->recog_header.speech_language.buf, stored->recog_header.speech_language.length), "fr");
  // Vendor parameters merge by name: a=1 stays, b=2 is replaced by b=3, and c=4 is added, giving
  // "134".
  EXPECT_EQ(Value(stored, "a") + Value(stored, "b") + Value(stored, "c"), "134");
  EXPECT_FALSE(mrcp_resource_header_property_check(stored, RECOGNIZER_HEADER_RECOGNITION_TIMEOUT));

  // Only what a GET-PARAMS asks for is copied into its response.
  mrcp_message_t* ask = Request();
  Add(ask, RECOGNIZER_HEADER_SPEECH_LANGUAGE);
  mrcp_message_t* response = mrcp_response_create(ask, m_pPool);
  // Copy moves only the headers marked in the asking request, so neither the stored timeout nor
  // the vendor parameters reach the response.
  SessionParams::Copy(stored, response, ask);
  EXPECT_TRUE(mrcp_resource_header_property_check(response, RECOGNIZER_HEADER_SPEECH_LANGUAGE));
  EXPECT_FALSE(mrcp_resource_header_property_check(response, RECOGNIZER_HEADER_NO_INPUT_TIMEOUT));
  EXPECT_FALSE(mrcp_generic_header_property_check(response, GENERIC_HEADER_VENDOR_SPECIFIC_PARAMS));
}

TEST_F(SessionParamsTest, HeadersThatAreNoSessionParametersAreNamed) {
  mrcp_message_t* request = Request();
  Add(request, RECOGNIZER_HEADER_NO_INPUT_TIMEOUT);
  Add(request, RECOGNIZER_HEADER_SPEED_VS_ACCURACY);
  Add(request, RECOGNIZER_HEADER_START_INPUT_TIMERS);
  mrcp_generic_header_property_add(request, GENERIC_HEADER_CONTENT_LENGTH);
  mrcp_generic_header_property_add(request, GENERIC_HEADER_CONTENT_ID);
  // No-input-timeout and Content-Length are accepted. The other three are reported by header name,
  // in the order shown.
  EXPECT_EQ(SessionParams::FindUnsupported(request),
            (std::vector<std::string>{"Speed-Vs-Accuracy", "Start-Input-Timers", "Content-ID"}));
}

}  // namespace
