/*
 * Escapes recognition text for XML element content and for JSON strings, and formats record
 * timestamps. Both escapers walk the input one UTF-8 sequence at a time with Utf8SequenceLength.
 * Each malformed byte becomes kReplacementChar, and the walk then moves on by one byte.
 * XmlReplacement decides per code point, and QuoteXmlElementText copies the text only once
 * something has to change.
 */
#include "OxaRecogText.h"

#include <cstdint>
#include <cstdio>

namespace OXA_NS {

namespace {

const char kReplacementChar[] = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence (RFC 3629) starting at p, 0 when it is malformed:
// no overlong forms, no surrogates, nothing above U+10FFFF.
size_t Utf8SequenceLength(const unsigned char* p, size_t remaining, uint32_t& codepoint) {
  const unsigned char c = p[0];
  if (c < 0x80) {
    codepoint = c;
    return 1;
  }
  size_t length;
  unsigned char low = 0x80, high = 0xBF;
  // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, and 0xF5 and up would lie
  // above U+10FFFF, so all of them fall to the malformed case. For example, 0xC3 0xA9 gives (0x03
  // << 6) | 0x29 = 0xE9.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    codepoint = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    codepoint = c & 0x0F;
    // Narrowing the second byte's range rejects overlong forms after 0xE0 and 0xF0, UTF-16
    // surrogates after 0xED, and code points above U+10FFFF after 0xF4.
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    codepoint = c & 0x07;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text is malformed, so the loop never reads past
  // remaining.
  if (remaining < length) return 0;
  for (size_t i = 1; i < length; i++) {
    const unsigned char t = p[i];
    if (t < (i == 1 ? low : 0x80) || t > (i == 1 ? high : 0xBF)) return 0;
    codepoint = (codepoint << 6) | (t & 0x3F);
  }
  return length;
}

// What replaces one character in XML text: null when it is kept as it is.
const char* XmlReplacement(uint32_t codepoint) {
  switch (codepoint) {
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '&':
      return "&amp;";
    case '"':
      return "&quot;";
    case '\'':
      return "&apos;";
    // A newline becomes a space, while tab and carriage return stay. Other code points below 0x20,
    // and U+FFFE and U+FFFF, which XML 1.0 text cannot hold, also become spaces.
    case '\n':
      return " ";
    case '\t':
    case '\r':
      return nullptr;
    case 0xFFFE:
    case 0xFFFF:
      return " ";
    default:
      return codepoint < 0x20 ? " " : nullptr;
  }
}

}  // namespace

bool QuoteXmlElementText(const std::string& text, std::string& out) {
  const unsigned char* data = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  std::string result;
  bool changed = false;
  size_t pos = 0;
  // result stays empty until the first replacement. Then the unchanged prefix is copied once and
  // each later sequence is appended. For "a<b", pos 1 copies "a" and appends "&lt;", then "b"
  // follows, giving "a&lt;b".
  while (pos < size) {
    uint32_t codepoint = 0;
    const size_t length = Utf8SequenceLength(data + pos, size - pos, codepoint);
    const char* replacement = length ? XmlReplacement(codepoint) : kReplacementChar;
    if (replacement) {
      if (!changed) {
        result.reserve(size + 16);
        result.assign(text, 0, pos);
        changed = true;
      }
      result += replacement;
    } else if (changed) {
      result.append(text, pos, length);
    }
    pos += length ? length : 1;
  }
  // With nothing to change, out is left untouched and false is returned.
  if (!changed) return false;
  out.swap(result);
  return true;
}

std::string EscapeXmlText(const std::string& text) {
  std::string out;
  return QuoteXmlElementText(text, out) ? out : text;
}

void AppendJsonString(std::string& out, const std::string& text) {
  const unsigned char* data = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  out += '"';
  size_t pos = 0;
  while (pos < size) {
    uint32_t codepoint = 0;
    const size_t length = Utf8SequenceLength(data + pos, size - pos, codepoint);
    if (!length) {
      out += kReplacementChar;
      pos++;
      continue;
    }
    switch (codepoint) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (codepoint < 0x20) {
          char escape[8];
          snprintf(escape, sizeof(escape), "\\u%04x", static_cast<unsigned>(codepoint));
          out += escape;
        } else {
          out.append(text, pos, length);
        }
    }
    pos += length;
  }
  out += '"';
}

void FormatRecordTimestamp(apr_time_t time, std::string& text) {
  // A zero time leaves text unchanged.
  if (!time) return;
  apr_time_exp_t exploded;
  apr_time_exp_lt(&exploded, time);
  char buffer[64];
  // apr_time_exp_lt gives local time, with years counted from 1900 and months from 0, hence the
  // offsets.
  snprintf(buffer, sizeof(buffer), "%4d-%02d-%02d %02d:%02d:%02d", exploded.tm_year + 1900, exploded.tm_mon + 1,
           exploded.tm_mday, exploded.tm_hour, exploded.tm_min, exploded.tm_sec);
  text = buffer;
}

}  // namespace OXA_NS
