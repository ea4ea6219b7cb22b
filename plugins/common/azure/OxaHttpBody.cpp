/*
 * Decodes an HTTP/1.1 response body from raw bytes. SelectFraming decides how the body ends from
 * the status code and the Content-Length and Transfer-Encoding fields, and a reader built from
 * that decision takes bytes through Feed until it reports complete or malformed. FeedEnd settles
 * the outcome when the connection closes. Chunked bodies go through a state machine of size line,
 * data, the line end after the data, and trailer, which collects lines in m_Line across calls so
 * that a piece may end anywhere. Once the result is no longer need-more, Feed consumes nothing and
 * returns that result unchanged.
 */
#include "azure/OxaHttpBody.h"

#include <strings.h>

namespace OXA_NS {

static bool ParseDecimal(const std::string& text, uint64_t& value) {
  // Plain decimal digits only, with no sign or spaces; at most 19 digits keeps the value below
  // 10^19, which fits in 64 bits.
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

bool HttpBodyReader::SelectFraming(int statusCode, bool headRequest,
                                   const std::vector<std::pair<std::string, std::string>>& fields, Framing& framing,
                                   uint64_t& length) {
  length = 0;
  // These responses have no body whatever their fields say, so the fields are not checked at all.
  if (headRequest || (statusCode >= 100 && statusCode < 200) || statusCode == 204 || statusCode == 304) {
    framing = FRAMING_NONE;
    return true;
  }
  bool chunked = false;
  bool haveLength = false;
  for (const auto& field : fields) {
    if (strcasecmp(field.first.c_str(), "Transfer-Encoding") == 0) {
      // Only "chunked" alone is understood; any other coding would hand out bytes we cannot read.
      if (strcasecmp(field.second.c_str(), "chunked") != 0) return false;
      chunked = true;
    } else if (strcasecmp(field.first.c_str(), "Content-Length") == 0) {
      uint64_t value = 0;
      // Repeated Content-Length fields pass only when they agree: 10 and 10 is accepted, 10 and 12
      // is refused.
      if (!ParseDecimal(field.second, value) || (haveLength && value != length)) return false;
      haveLength = true;
      length = value;
    }
  }
  if (chunked) {
    // Both framings at once is how requests get smuggled: refuse.
    if (haveLength) return false;
    framing = FRAMING_CHUNKED;
  } else {
    // Without either field the body runs until the connection closes.
    framing = haveLength ? FRAMING_LENGTH : FRAMING_UNTIL_CLOSE;
  }
  return true;
}

HttpBodyReader::HttpBodyReader(Framing framing, uint64_t length)
    : m_Framing(framing), m_Remaining(length), m_Result(RESULT_NEED_MORE), m_ChunkState(CHUNK_SIZE) {
  // A zero length is complete from the start, so a caller that feeds nothing still sees complete.
  if (framing == FRAMING_NONE || (framing == FRAMING_LENGTH && length == 0)) m_Result = RESULT_COMPLETE;
}

HttpBodyReader::Result HttpBodyReader::Feed(const char* data, size_t size, std::string& body, size_t* consumed) {
  size_t used = 0;
  if (m_Result == RESULT_NEED_MORE) {
    switch (m_Framing) {
      case FRAMING_NONE:
        m_Result = RESULT_COMPLETE;
        break;
      case FRAMING_LENGTH: {
        // Takes at most what remains: with 5 bytes left and 12 offered, 5 are appended and
        // consumed reports 5, leaving 7 that belong to whatever follows.
        const size_t take = m_Remaining < size ? static_cast<size_t>(m_Remaining) : size;
        body.append(data, take);
        used = take;
        m_Remaining -= take;
        if (m_Remaining == 0) m_Result = RESULT_COMPLETE;
        break;
      }
      case FRAMING_CHUNKED:
        if (!FeedChunked(data, size, body, used)) m_Result = RESULT_MALFORMED;
        break;
      case FRAMING_UNTIL_CLOSE:
        // Every byte is body until FeedEnd is called.
        body.append(data, size);
        used = size;
        break;
    }
  }
  if (consumed) *consumed = used;
  return m_Result;
}

HttpBodyReader::Result HttpBodyReader::FeedEnd() {
  // A close while bytes are still expected completes only the until-close framing; a length or
  // chunked body cut short is malformed.
  if (m_Result == RESULT_NEED_MORE) m_Result = m_Framing == FRAMING_UNTIL_CLOSE ? RESULT_COMPLETE : RESULT_MALFORMED;
  return m_Result;
}

// Collects one line (without its CR LF) into m_Line; complete once the LF has been read.
bool HttpBodyReader::TakeLine(const char* data, size_t size, size_t& used, bool& complete) {
  // m_Line survives across Feed calls, so a line split between two pieces is joined; more than
  // kMaxLineSize bytes without an LF fails.
  complete = false;
  while (used < size) {
    const char c = data[used++];
    if (c == '\n') {
      // A bare LF also ends a line; only the one CR right before it is dropped.
      if (!m_Line.empty() && m_Line.back() == '\r') m_Line.pop_back();
      complete = true;
      return true;
    }
    if (m_Line.size() >= kMaxLineSize) return false;
    m_Line.push_back(c);
  }
  return true;
}

bool HttpBodyReader::FeedChunked(const char* data, size_t size, std::string& body, size_t& used) {
  while (used < size && m_Result == RESULT_NEED_MORE) {
    bool complete = false;
    switch (m_ChunkState) {
      case CHUNK_SIZE: {
        if (!TakeLine(data, size, used, complete)) return false;
        if (!complete) return true;
        // Hex size, then optional extensions after ';'.
        uint64_t value = 0;
        size_t digits = 0;
        for (char c : m_Line) {
          int digit;
          if (c >= '0' && c <= '9')
            digit = c - '0';
          else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
          else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
          else
            break;
          // More than 15 hex digits is refused, which keeps the value below 2^60 with no overflow.
          if (++digits > 15) return false;
          value = value * 16 + static_cast<uint64_t>(digit);
        }
        if (digits == 0) return false;
        // The digits must be followed by the end of the line, a ';' or white space: "1a;x" gives
        // 26, while "1g" fails.
        const char after = digits < m_Line.size() ? m_Line[digits] : '\0';
        if (after != '\0' && after != ';' && after != ' ' && after != '\t') return false;
        m_Line.clear();
        m_Remaining = value;
        // A size of 0 is the last chunk, and trailer lines follow it.
        m_ChunkState = value == 0 ? CHUNK_TRAILER : CHUNK_DATA;
        break;
      }
      case CHUNK_DATA: {
        const size_t available = size - used;
        // Chunk data may span any number of Feed calls; m_Remaining carries what is still owed.
        const size_t take = m_Remaining < available ? static_cast<size_t>(m_Remaining) : available;
        body.append(data + used, take);
        used += take;
        m_Remaining -= take;
        if (m_Remaining == 0) m_ChunkState = CHUNK_DATA_END;
        break;
      }
      case CHUNK_DATA_END:
        if (!TakeLine(data, size, used, complete)) return false;
        if (!complete) return true;
        // Only an empty line may follow the data; any other bytes there mean the size line was
        // wrong.
        if (!m_Line.empty()) return false;
        m_ChunkState = CHUNK_SIZE;
        break;
      case CHUNK_TRAILER:
        // Trailer fields are skipped up to the empty line that ends the body.
        if (!TakeLine(data, size, used, complete)) return false;
        if (!complete) return true;
        // The empty line ends the body, and the loop stops because the result has changed, leaving
        // later bytes unconsumed.
        if (m_Line.empty()) m_Result = RESULT_COMPLETE;
        m_Line.clear();
        break;
    }
  }
  return true;
}

}  // namespace OXA_NS
