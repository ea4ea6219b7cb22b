// Response body framing of the HTTP exchange through a proxy tunnel.
#include "azure/OxaHttpBody.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using VESK::HttpBodyReader;
typedef std::vector<std::pair<std::string, std::string>> Fields;

struct FramingCase {
  const char* m_Name;
  int m_Status;
  Fields m_Fields;
  bool m_Ok;
  HttpBodyReader::Framing m_Framing;
  uint64_t m_Length;
};

TEST(HttpBodyTest, FramingFromTheHead) {
  const FramingCase cases[] = {
      {"length", 200, {{"Content-Length", "12"}}, true, HttpBodyReader::FRAMING_LENGTH, 12},
      {"chunked", 200, {{"transfer-encoding", "Chunked"}}, true, HttpBodyReader::FRAMING_CHUNKED, 0},
      {"until close", 200, {}, true, HttpBodyReader::FRAMING_UNTIL_CLOSE, 0},
      {"no content", 204, {{"Content-Length", "5"}}, true, HttpBodyReader::FRAMING_NONE, 0},
      {"not modified", 304, {}, true, HttpBodyReader::FRAMING_NONE, 0},
      {"both framings",
       200,
       {{"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}},
       false,
       HttpBodyReader::FRAMING_NONE,
       0},
      {"two lengths", 200, {{"Content-Length", "3"}, {"Content-Length", "4"}}, false, HttpBodyReader::FRAMING_NONE, 0},
      {"same length twice",
       200,
       {{"Content-Length", "3"}, {"Content-Length", "3"}},
       true,
       HttpBodyReader::FRAMING_LENGTH,
       3},
      {"signed length", 200, {{"Content-Length", "-1"}}, false, HttpBodyReader::FRAMING_NONE, 0},
      {"huge length", 200, {{"Content-Length", "99999999999999999999"}}, false, HttpBodyReader::FRAMING_NONE, 0},
      {"gzip", 200, {{"Transfer-Encoding", "gzip, chunked"}}, false, HttpBodyReader::FRAMING_NONE, 0},
  };
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(c.m_Name);
    HttpBodyReader::Framing framing = HttpBodyReader::FRAMING_NONE;
    uint64_t length = 0;
    ASSERT_EQ(HttpBodyReader::SelectFraming(c.m_Status, false, c.m_Fields, framing, length), c.m_Ok);
    if (c.m_Ok) {
      EXPECT_EQ(framing, c.m_Framing);
      EXPECT_EQ(length, c.m_Length);
    }
  }
}

// Feeds the text in two pieces split at every position: the result must not depend on it.
void ExpectBody(HttpBodyReader::Framing framing, uint64_t length, const std::string& text,
                HttpBodyReader::Result result, const std::string& body, size_t consumed, bool end = false) {
  for (size_t split = 0; split <= text.size(); split++) {
    SCOPED_TRACE("split at " + std::to_string(split));
    HttpBodyReader reader(framing, length);
    std::string decoded;
    size_t used = 0;
    size_t total = 0;
    HttpBodyReader::Result r = reader.Feed(text.data(), split, decoded, &used);
    total += used;
    if (r == HttpBodyReader::RESULT_NEED_MORE && used == split) {
      r = reader.Feed(text.data() + split, text.size() - split, decoded, &used);
      total += used;
    }
    if (end) r = reader.FeedEnd();
    EXPECT_EQ(r, result);
    if (result != HttpBodyReader::RESULT_MALFORMED) {
      EXPECT_EQ(decoded, body);
      EXPECT_EQ(total, consumed);
    }
  }
}

TEST(HttpBodyTest, ChunkedBodiesInAnyPieces) {
  const std::string chunked = "5;ext=1\r\nhello\r\n7\r\n, world\r\n0\r\nTrailer: x\r\n\r\nNEXT";
  ExpectBody(HttpBodyReader::FRAMING_CHUNKED, 0, chunked, HttpBodyReader::RESULT_COMPLETE, "hello, world",
             chunked.size() - 4);
  ExpectBody(HttpBodyReader::FRAMING_CHUNKED, 0, "A\r\n0123456789\n0\n\n", HttpBodyReader::RESULT_COMPLETE,
             "0123456789", 17);
  ExpectBody(HttpBodyReader::FRAMING_CHUNKED, 0, "5\r\nhelloX\r\n0\r\n\r\n", HttpBodyReader::RESULT_MALFORMED, "", 0);
  ExpectBody(HttpBodyReader::FRAMING_CHUNKED, 0, "zz\r\n", HttpBodyReader::RESULT_MALFORMED, "", 0);
  ExpectBody(HttpBodyReader::FRAMING_CHUNKED, 0, "fffffffffffffffff\r\n", HttpBodyReader::RESULT_MALFORMED, "", 0);
  ExpectBody(HttpBodyReader::FRAMING_CHUNKED, 0, "5\r\nhel", HttpBodyReader::RESULT_MALFORMED, "", 0, true);
}

TEST(HttpBodyTest, LengthAndCloseDelimitedBodies) {
  ExpectBody(HttpBodyReader::FRAMING_LENGTH, 5, "helloEXTRA", HttpBodyReader::RESULT_COMPLETE, "hello", 5);
  ExpectBody(HttpBodyReader::FRAMING_LENGTH, 5, "hel", HttpBodyReader::RESULT_MALFORMED, "", 0, true);
  ExpectBody(HttpBodyReader::FRAMING_UNTIL_CLOSE, 0, "all of it", HttpBodyReader::RESULT_COMPLETE, "all of it", 9,
             true);
  ExpectBody(HttpBodyReader::FRAMING_NONE, 0, "x", HttpBodyReader::RESULT_COMPLETE, "", 0);
}

TEST(HttpBodyTest, AnOverlongChunkLineIsRefused) {
  HttpBodyReader reader(HttpBodyReader::FRAMING_CHUNKED, 0);
  std::string body;
  const std::string line = "1;" + std::string(HttpBodyReader::kMaxLineSize, 'x');
  EXPECT_EQ(reader.Feed(line.data(), line.size(), body), HttpBodyReader::RESULT_MALFORMED);
}

}  // namespace
