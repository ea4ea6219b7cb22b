/*
 * Tests the WebSocket upgrade to the speech service from both ends: building the service address
 * and the GET request bytes, making keys and their accept value, and reading the service's answer.
 * The request tests start from one valid request that each case changes or spoils in a single
 * field. The response tests feed bytes to UpgradeResponse, whole or split. They check the result,
 * status code, failure text, the parsed head and the bytes left over after the head.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "OxaVeskUpgrade.h"

using namespace VESK;

namespace {

TEST(ServiceAddress, QueryIsAppendedAndEncoded) {
  const std::string uri =
      "https://westeurope.stt.speech.microsoft.com/speech/recognition/interactive/cognitiveservices/v1";
  // A language with no duration yields only format and language. The expected string shows format
  // always comes first.
  EXPECT_EQ(ComposeServiceAddress(uri, "en-US", 0, {}), uri + "?format=detailed&language=en-US");
  // An existing query is continued with '&' rather than a second '?'. A duration of 600 adds
  // maxConnectionDurationSecs, while the 0 above leaves it out.
  EXPECT_EQ(ComposeServiceAddress(uri + "?cid=7", "de-DE", 600, {}),
            uri + "?cid=7&format=detailed&language=de-DE&maxConnectionDurationSecs=600");
  // Text from requests never leaves its query value: not a new parameter, a fragment, a space
  // that ends the request target, nor a line break.
  EXPECT_EQ(ComposeServiceAddress(uri, "en-US HTTP/1.1\r\nX-Evil: 1", 0,
                                  {{"profanity", "raw&x=1"}, {"a b#c", "\xC3\xA9/~._-"}}),
            uri +
                "?format=detailed&language=en-US%20HTTP%2F1.1%0D%0AX-Evil%3A%201&a%20b%23c=%C3%A9%2F~._-"
                "&profanity=raw%26x%3D1");
}

// Baseline request that composes successfully; the tests change one field of it at a time. Its key
// is the RFC 6455 sample nonce.
UpgradeRequest Request() {
  UpgradeRequest request;
  request.m_Address = "https://host.example/speech/recognition/interactive/cognitiveservices/v1?format=detailed";
  request.m_Host = "host.example";
  request.m_Port = 443;
  request.m_Key = "dGhlIHNhbXBsZSBub25jZQ==";
  request.m_ConnectionId = "0123456789ABCDEF0123456789ABCDEF";
  return request;
}

// With a bearer token set, only the Authorization header goes out, and the subscription key is
// dropped.
TEST(UpgradeRequest, GoldenBytes) {
  UpgradeRequest request = Request();
  request.m_Authorization = "Bearer tok";
  request.m_SubscriptionKey = "not sent with a token";
  std::string out;
  ASSERT_TRUE(ComposeUpgradeRequest(request, out));
  EXPECT_EQ(out,
            "GET https://host.example/speech/recognition/interactive/cognitiveservices/v1?format=detailed HTTP/1.1\r\n"
            "Host:host.example:443\r\n"
            "Upgrade:websocket\r\n"
            "Connection:upgrade\r\n"
            "Sec-WebSocket-Key:dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version:13\r\n"
            "Authorization:Bearer tok\r\n"
            "X-ConnectionId:0123456789ABCDEF0123456789ABCDEF\r\n"
            "\r\n");

  // Without a token the subscription key is sent in its place, just before X-ConnectionId. An IPv6
  // literal host is bracketed before the port is appended.
  request.m_Authorization.clear();
  request.m_SubscriptionKey = "abc123";
  request.m_Host = "::1";
  request.m_Port = 8080;
  out.clear();
  ASSERT_TRUE(ComposeUpgradeRequest(request, out));
  EXPECT_NE(out.find("\r\nHost:[::1]:8080\r\n"), std::string::npos);
  EXPECT_NE(out.find("\r\nOcp-Apim-Subscription-Key:abc123\r\nX-ConnectionId:"), std::string::npos);
  EXPECT_EQ(out.find("Authorization"), std::string::npos);

  // With neither token nor key, no credential header of either kind appears.
  request.m_SubscriptionKey.clear();
  out.clear();
  ASSERT_TRUE(ComposeUpgradeRequest(request, out));
  EXPECT_EQ(out.find("Ocp-Apim"), std::string::npos);
}

// Each case spoils one field of the baseline request, including an empty host. A space in the
// address counts too, because it would end the request target.
TEST(UpgradeRequest, LineBreaksInValuesAreRefused) {
  const struct {
    const char* m_Name;
    void (*m_Spoil)(UpgradeRequest&);
  } cases[] = {
      {"token", [](UpgradeRequest& r) { r.m_Authorization = "Bearer a\r\nX-Evil: 1"; }},
      {"key", [](UpgradeRequest& r) { r.m_SubscriptionKey = "k\n"; }},
      {"connection id", [](UpgradeRequest& r) { r.m_ConnectionId = "id\r"; }},
      {"address space", [](UpgradeRequest& r) { r.m_Address += " HTTP/1.0"; }},
      {"address line", [](UpgradeRequest& r) { r.m_Address += "\r\nX: y"; }},
      {"host", [](UpgradeRequest& r) { r.m_Host = "a\r\nb"; }},
      {"no host", [](UpgradeRequest& r) { r.m_Host.clear(); }},
  };
  for (const auto& c : cases) {
    UpgradeRequest request = Request();
    c.m_Spoil(request);
    // Composing must fail without touching the output, so the preset text survives.
    std::string out = "kept";
    EXPECT_FALSE(ComposeUpgradeRequest(request, out)) << c.m_Name;
    EXPECT_EQ(out, "kept") << c.m_Name;
  }
}

TEST(WebSocketKey, FreshKeysAndAccept) {
  // The example of RFC 6455 section 1.3.
  EXPECT_EQ(ComputeWebSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // Two keys in a row must differ. Each must be 24 base64 characters, the length that 16 bytes
  // encode to.
  std::string first;
  std::string second;
  ASSERT_TRUE(GenerateWebSocketKey(first));
  ASSERT_TRUE(GenerateWebSocketKey(second));
  EXPECT_NE(first, second);
  unsigned char decoded[32];
  ASSERT_EQ(first.size(), 24u);
  EXPECT_EQ(EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(first.data()), 24), 18);  // 16 + padding
}

// The same nonce as the RFC example, so kGoodFields can carry its known accept value.
const char kKey[] = "dGhlIHNhbXBsZSBub25jZQ==";

// Wraps the fields between a 101 status line and the empty line that ends the head.
std::string Response(const std::string& fields) { return "HTTP/1.1 101 Switching Protocols\r\n" + fields + "\r\n"; }

const std::string kGoodFields =
    "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";

TEST(UpgradeResponse, AcceptedSplitAtEveryByte) {
  // Frames the service sends at once after the 101 stay for the frame reader.
  const std::string frame("\x81\x02hi", 4);
  const std::string bytes = Response(kGoodFields) + frame;
  // Every split from 0 (an empty first feed) to the full length is tried.
  for (size_t split = 0; split <= bytes.size(); split++) {
    UpgradeResponse response(kKey);
    UpgradeResponse::Result result = response.Feed(bytes.data(), split);
    // While the head is still incomplete, the first feed must ask for more. Once it is complete,
    // the first feed may already report the upgrade, and later bytes join the remainder. For
    // example, with the split two bytes into the frame, the first feed keeps "\x81\x02" and the
    // second adds "hi".
    if (split < bytes.size() - frame.size()) {
      ASSERT_EQ(result, UpgradeResponse::ResultNeedMore) << split;
    }
    result = response.Feed(bytes.data() + split, bytes.size() - split);
    ASSERT_EQ(result, UpgradeResponse::ResultUpgraded) << split;
    EXPECT_EQ(response.GetRemainder(), frame) << split;
    EXPECT_EQ(response.GetHead().GetText(), Response(kGoodFields));
  }
}

// The table expects a status code of 0 for malformed input and for a head that is still
// incomplete. Refused and invalid answers still report the code they carried.
TEST(UpgradeResponse, Table) {
  const struct {
    const char* m_Name;
    std::string m_Bytes;
    UpgradeResponse::Result m_Result;
    int m_Status;
  } cases[] = {
      {"names and values in any case, LF line ends",
       "http/1.1 101 ok\nupgrade: WebSocket\nconnection: keep-alive, upgrade\n"
       "sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\n\n",
       UpgradeResponse::ResultUpgraded, 101},
      {"no reason phrase", "HTTP/1.1 101\r\n" + kGoodFields + "\r\n", UpgradeResponse::ResultUpgraded, 101},
      {"unauthorized", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", UpgradeResponse::ResultRefused, 401},
      {"server error", "HTTP/1.1 503 Service Unavailable\r\n\r\n", UpgradeResponse::ResultRefused, 503},
      {"wrong accept",
       Response("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n"),
       UpgradeResponse::ResultInvalid, 101},
      {"no accept", Response("Upgrade: websocket\r\nConnection: Upgrade\r\n"), UpgradeResponse::ResultInvalid, 101},
      {"no upgrade", Response("Connection: Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"),
       UpgradeResponse::ResultInvalid, 101},
      {"no connection", Response("Upgrade: websocket\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"),
       UpgradeResponse::ResultInvalid, 101},
      {"extension", Response(kGoodFields + "Sec-WebSocket-Extensions: permessage-deflate\r\n"),
       UpgradeResponse::ResultInvalid, 101},
      {"subprotocol", Response(kGoodFields + "Sec-WebSocket-Protocol: chat\r\n"), UpgradeResponse::ResultInvalid, 101},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", UpgradeResponse::ResultMalformed, 0},
      {"HTTP/2 text", "HTTP/2 101\r\n\r\n", UpgradeResponse::ResultMalformed, 0},
      {"field without colon", Response("Upgrade websocket\r\n"), UpgradeResponse::ResultMalformed, 0},
      {"folded field", Response(kGoodFields + "X-A: 1\r\n  2\r\n"), UpgradeResponse::ResultMalformed, 0},
      {"space before colon", Response("Upgrade : websocket\r\n"), UpgradeResponse::ResultMalformed, 0},
      {"stray CR", Response("X-A: 1\r2\r\n"), UpgradeResponse::ResultMalformed, 0},
      {"no empty line yet", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n",
       UpgradeResponse::ResultNeedMore, 0},
  };
  for (const auto& c : cases) {
    UpgradeResponse response(kKey);
    EXPECT_EQ(response.Feed(c.m_Bytes.data(), c.m_Bytes.size()), c.m_Result) << c.m_Name;
    EXPECT_EQ(response.GetStatusCode(), c.m_Status) << c.m_Name;
    // Only the invalid cases must explain themselves with a non-empty failure text.
    if (c.m_Result == UpgradeResponse::ResultInvalid) {
      EXPECT_STRNE(response.GetFailure(), "") << c.m_Name;
    }
  }
}

// The status line is 34 bytes and each padding field is 113 bytes. Eight fields reach 938 bytes,
// so the ninth, at 1051, passes the 1024 cap well within the 20 tries.
TEST(UpgradeResponse, SizeIsCapped) {
  UpgradeResponse response(kKey, 1024);
  const std::string start = "HTTP/1.1 101 Switching Protocols\r\n";
  EXPECT_EQ(response.Feed(start.data(), start.size()), UpgradeResponse::ResultNeedMore);
  const std::string field = "X-Padding: " + std::string(100, 'p') + "\r\n";
  UpgradeResponse::Result result = UpgradeResponse::ResultNeedMore;
  for (int i = 0; i < 20 && result == UpgradeResponse::ResultNeedMore; i++)
    result = response.Feed(field.data(), field.size());
  EXPECT_EQ(result, UpgradeResponse::ResultTooLarge);
  // Nothing more is taken after that.
  EXPECT_EQ(response.Feed("\r\n", 2), UpgradeResponse::ResultTooLarge);

  // A head that ends exactly at the cap is still read.
  const std::string whole = Response(kGoodFields);
  // A cap equal to the head's length still accepts it; one byte less is too large.
  UpgradeResponse exact(kKey, whole.size());
  EXPECT_EQ(exact.Feed(whole.data(), whole.size()), UpgradeResponse::ResultUpgraded);
  UpgradeResponse under(kKey, whole.size() - 1);
  EXPECT_EQ(under.Feed(whole.data(), whole.size()), UpgradeResponse::ResultTooLarge);
}

}  // namespace
