#include <gtest/gtest.h>

#include <string>

#include "azure/OxaProxyTunnel.h"

using namespace OXA_NS;

namespace {

TEST(ConnectRequest, GoldenBytes) {
  std::string out = "kept:";
  ASSERT_TRUE(ComposeConnectRequest("westeurope.stt.speech.microsoft.com", 443, "", out));
  EXPECT_EQ(out,
            "kept:CONNECT westeurope.stt.speech.microsoft.com:443 HTTP/1.1\r\n"
            "Host: westeurope.stt.speech.microsoft.com:443\r\n"
            "\r\n");

  out.clear();
  ASSERT_TRUE(ComposeConnectRequest("2001:db8::1", 80, "Aladdin:open sesame", out));
  EXPECT_EQ(out,
            "CONNECT [2001:db8::1]:80 HTTP/1.1\r\n"
            "Host: [2001:db8::1]:80\r\n"
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"
            "\r\n");
}

TEST(ConnectRequest, HostsThatWouldBreakTheRequestAreRefused) {
  const char* hosts[] = {"", "a b", "evil\r\nX-Injected: 1", "tab\there", "nul"};
  for (const char* host : hosts) {
    std::string value = host;
    if (value == "nul") value = std::string("a\0b", 3);
    std::string out = "kept";
    EXPECT_FALSE(ComposeConnectRequest(value, 443, "", out)) << host;
    EXPECT_EQ(out, "kept");
  }
}

TEST(ProxyTunnelReply, Table) {
  const struct {
    const char* m_Name;
    std::string m_Bytes;
    ProxyTunnelReply::Result m_Result;
    int m_Status;
    std::string m_Remainder;
  } cases[] = {
      {"established", "HTTP/1.1 200 Connection established\r\n\r\n", ProxyTunnelReply::ResultEstablished, 200, ""},
      {"HTTP/1.0 and fields", "HTTP/1.0 200 OK\r\nProxy-Agent: squid\r\nVia: 1.1 p\r\n\r\n",
       ProxyTunnelReply::ResultEstablished, 200, ""},
      {"TLS bytes right behind the reply", std::string("HTTP/1.1 200 OK\r\n\r\n\x16\x03\x03\x00", 23),
       ProxyTunnelReply::ResultEstablished, 200, std::string("\x16\x03\x03\x00", 4)},
      {"LF line ends", "HTTP/1.1 200 OK\n\n", ProxyTunnelReply::ResultEstablished, 200, ""},
      {"authentication required",
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 5\r\n"
       "\r\ndeny.",
       ProxyTunnelReply::ResultRefused, 407, "deny."},
      {"forbidden", "HTTP/1.1 403 Forbidden\r\n\r\n", ProxyTunnelReply::ResultRefused, 403, ""},
      {"bad gateway", "HTTP/1.1 502 Bad Gateway\r\n\r\n", ProxyTunnelReply::ResultRefused, 502, ""},
      {"not HTTP", std::string("\x15\x03\x01\x00\x02\x02\x28\r\n\r\n", 11), ProxyTunnelReply::ResultMalformed, 0, ""},
      {"status not a number", "HTTP/1.1 2OO OK\r\n\r\n", ProxyTunnelReply::ResultMalformed, 0, ""},
      {"incomplete", "HTTP/1.1 200 Connection established\r\n", ProxyTunnelReply::ResultNeedMore, 0, ""},
  };
  for (const auto& c : cases) {
    ProxyTunnelReply reply;
    EXPECT_EQ(reply.Feed(c.m_Bytes.data(), c.m_Bytes.size()), c.m_Result) << c.m_Name;
    EXPECT_EQ(reply.GetStatusCode(), c.m_Status) << c.m_Name;
    EXPECT_EQ(reply.GetRemainder(), c.m_Remainder) << c.m_Name;
  }
}

TEST(ProxyTunnelReply, SplitAtEveryByte) {
  const std::string head = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n";
  const std::string bytes = head + "body";
  for (size_t split = 0; split <= bytes.size(); split++) {
    ProxyTunnelReply reply;
    const ProxyTunnelReply::Result first = reply.Feed(bytes.data(), split);
    EXPECT_EQ(first, split < head.size() ? ProxyTunnelReply::ResultNeedMore : ProxyTunnelReply::ResultRefused) << split;
    EXPECT_EQ(reply.Feed(bytes.data() + split, bytes.size() - split), ProxyTunnelReply::ResultRefused) << split;
    EXPECT_EQ(reply.GetStatusCode(), 407);
    EXPECT_EQ(reply.GetHead().GetText(), head);
    EXPECT_EQ(reply.GetRemainder(), "body") << split;
    ASSERT_NE(reply.GetHead().FindField("proxy-authenticate"), nullptr);
    EXPECT_EQ(*reply.GetHead().FindField("proxy-authenticate"), "Basic");
  }
}

TEST(ProxyTunnelReply, SizeIsCapped) {
  ProxyTunnelReply reply(256);
  const std::string line = "X-Filler: " + std::string(50, 'f') + "\r\n";
  ProxyTunnelReply::Result result = reply.Feed("HTTP/1.1 200 OK\r\n", 17);
  for (int i = 0; i < 10 && result == ProxyTunnelReply::ResultNeedMore; i++)
    result = reply.Feed(line.data(), line.size());
  EXPECT_EQ(result, ProxyTunnelReply::ResultTooLarge);
  EXPECT_EQ(reply.Feed("\r\n", 2), ProxyTunnelReply::ResultTooLarge);
  EXPECT_EQ(reply.GetStatusCode(), 0);
}

TEST(HttpResponseHead, FieldTokens) {
  HttpResponseHead head;
  const std::string text =
      "HTTP/1.1 101 Switching Protocols\r\nConnection: keep-alive ,\tUpgrade\r\nUpgrade: websocket\r\n"
      "Connection: close\r\nEmpty:\r\n\r\n";
  ASSERT_EQ(head.Feed(text.data(), text.size()), HttpResponseHead::ResultComplete);
  EXPECT_EQ(head.GetReasonPhrase(), "Switching Protocols");
  EXPECT_TRUE(head.FieldHasToken("connection", "upgrade"));
  EXPECT_TRUE(head.FieldHasToken("CONNECTION", "close"));
  EXPECT_FALSE(head.FieldHasToken("Connection", "keep"));
  EXPECT_FALSE(head.FieldHasToken("Upgrade", "web"));
  ASSERT_NE(head.FindField("empty"), nullptr);
  EXPECT_EQ(*head.FindField("empty"), "");
  EXPECT_EQ(*head.FindField("Connection"), "keep-alive ,\tUpgrade");
  EXPECT_EQ(head.GetFields().size(), 4u);
}

}  // namespace
