// What of libevent's debug messages reaches the plugin's log: never a header's secret.
#include "azure/OxaAzureEventLog.h"

#include <gtest/gtest.h>

namespace {

// The cases expect the value after "val: " to be replaced by its byte count only for
// authorization, subscription-key and token headers, matched whatever the case; "Bearer T0k3n"
// gives 12 bytes, and the trailing newline is kept but not counted. A secret-looking key inside
// another header's value, and "key:" without "val:", stay as they are.
TEST(EventLogTest, SecretHeaderValuesAreHidden) {
  const struct {
    const char* m_Message;
    const char* m_Logged;
  } cases[] = {
      {"evhttp_add_header: key: Authorization val: Bearer T0k3n\n",
       "evhttp_add_header: key: Authorization val: <hidden, 12 bytes>\n"},
      {"evhttp_add_header: key: Ocp-Apim-Subscription-Key val: e2e-key",
       "evhttp_add_header: key: Ocp-Apim-Subscription-Key val: <hidden, 7 bytes>"},
      {"evhttp_add_header: key: proxy-authorization val: Basic dTpw",
       "evhttp_add_header: key: proxy-authorization val: <hidden, 10 bytes>"},
      {"evhttp_add_header: key: X-Api-Token val: t", "evhttp_add_header: key: X-Api-Token val: <hidden, 1 bytes>"},
      {"evhttp_add_header: key: Authorization val: ", "evhttp_add_header: key: Authorization val: <hidden, 0 bytes>"},
      // Headers that tell nothing secret, and other messages, as they are.
      {"evhttp_add_header: key: Content-Length val: 114\n", "evhttp_add_header: key: Content-Length val: 114\n"},
      {"evhttp_add_header: key: Host val: key: Authorization val: x",
       "evhttp_add_header: key: Host val: key: Authorization val: x"},
      {"event_add: event: 0x1 (fd 7), EV_READ call 0x2", "event_add: event: 0x1 (fd 7), EV_READ call 0x2"},
      {"key: Authorization", "key: Authorization"},
  };
  // The raw message is streamed into the failure so that a mismatch names its input.
  for (const auto& c : cases) EXPECT_EQ(VESK::MaskEventLogSecrets(c.m_Message), c.m_Logged) << c.m_Message;
  // A null message is expected to give an empty string.
  EXPECT_EQ(VESK::MaskEventLogSecrets(nullptr), "");
}

}  // namespace
