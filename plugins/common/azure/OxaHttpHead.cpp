/*
 * Parses the head of an HTTP/1.x response, the status line and the fields up to the empty line,
 * from pieces of any size. Feed gathers bytes in m_Text up to a size limit and finds the empty
 * line even when it is split across pieces. Everything received after that line is kept as the
 * remainder, and Parse then checks the head; on a malformed head every parsed value is cleared.
 * The lookup helpers compare field names without regard to case and split comma-separated values
 * into tokens. Reset returns the object to its starting state so that it can read another head.
 */
#include "azure/OxaHttpHead.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace OXA_NS {

namespace {

// ASCII-only folding that does not depend on the locale.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(const char* a, size_t size, const char* b) {
  if (std::strlen(b) != size) return false;
  for (size_t i = 0; i < size; i++) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // The c != 0 test matters because strchr also finds the terminating NUL; without it a zero byte
  // would count as a token character.
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Field values and reason phrases may hold any visible byte, space and tab; other control bytes
// (a stray CR, NUL) make the head malformed rather than reach a log or a comparison.
bool IsFieldText(const char* text, size_t size) {
  for (size_t i = 0; i < size; i++) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// Index just past the empty line that ends the head, searching from `from`, or npos.
size_t FindHeadEnd(const std::string& text, size_t from) {
  // Accepts LF LF as well as LF CR LF: in "HTTP/1.1 200 OK\r\n\r\n" the first LF is at 16, and CR
  // LF follows it, so 19 is returned.
  for (size_t i = text.find('\n', from); i != std::string::npos; i = text.find('\n', i + 1)) {
    if (i + 1 < text.size() && text[i + 1] == '\n') return i + 2;
    if (i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n') return i + 3;
  }
  return std::string::npos;
}

}  // namespace

bool EqualsNoCase(const std::string& a, const char* b) { return EqualsNoCase(a.data(), a.size(), b); }

bool IsHttpToken(const char* text, size_t size) {
  if (size == 0) return false;
  for (size_t i = 0; i < size; i++) {
    if (!IsTokenChar(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

std::string EncodeBase64(const void* data, size_t size) {
  // EVP_EncodeBlock takes an int length; field values are far smaller.
  if (size > INT_MAX / 2) return std::string();
  // Four characters for every three bytes, rounded up, plus one for the NUL that EVP_EncodeBlock
  // writes: 5 bytes need 4*2+1 = 9, and the string is then trimmed to the 8 characters written.
  std::string encoded(4 * ((size + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&encoded[0]),
                                     static_cast<const unsigned char*>(data), static_cast<int>(size));
  encoded.resize(length > 0 ? static_cast<size_t>(length) : 0);
  return encoded;
}

HttpResponseHead::HttpResponseHead(size_t maxSize) : m_MaxSize(maxSize) { Reset(); }

void HttpResponseHead::Reset() {
  m_Result = ResultNeedMore;
  m_Text.clear();
  m_Remainder.clear();
  m_StatusCode = 0;
  m_ReasonPhrase.clear();
  m_Fields.clear();
}

HttpResponseHead::Result HttpResponseHead::Feed(const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  // After completion, further bytes only extend the remainder, for instance the body arriving in
  // later pieces.
  if (m_Result == ResultComplete) {
    m_Remainder.append(bytes, size);
    return m_Result;
  }
  // Too large and malformed are final until Reset.
  if (m_Result != ResultNeedMore || size == 0) return m_Result;

  // Only what fits the limit is copied; a head that has not ended within it never will.
  const size_t take = std::min(size, m_MaxSize - m_Text.size());
  // The empty line may straddle the previous piece: look back over the last two bytes.
  const size_t from = m_Text.size() >= 2 ? m_Text.size() - 2 : 0;
  // With a limit of 100 and 98 bytes held, only 2 bytes of a 10-byte piece are copied; if the head
  // ends within those 2, the other 8 still reach the remainder below.
  m_Text.append(bytes, take);
  const size_t end = FindHeadEnd(m_Text, from);
  if (end == std::string::npos) {
    // With no end found and the buffer full, the head can never complete, so the text is dropped.
    if (m_Text.size() >= m_MaxSize) {
      m_Result = ResultTooLarge;
      m_Text.clear();
    }
    return m_Result;
  }
  // The remainder is whatever was copied after the empty line plus every byte that was not copied,
  // so no received byte is lost.
  m_Remainder.assign(m_Text, end, std::string::npos);
  m_Remainder.append(bytes + take, size - take);
  m_Text.resize(end);
  m_Result = Parse() ? ResultComplete : ResultMalformed;
  if (m_Result != ResultComplete) {
    m_StatusCode = 0;
    m_ReasonPhrase.clear();
    m_Fields.clear();
    m_Remainder.clear();
  }
  return m_Result;
}

bool HttpResponseHead::Parse() {
  size_t pos = 0;
  bool statusLine = true;
  while (pos < m_Text.size()) {
    size_t end = m_Text.find('\n', pos);
    if (end == std::string::npos) return false;
    const size_t next = end + 1;
    // Lines may end in CR LF or in a bare LF, and the CR is not part of the line.
    if (end > pos && m_Text[end - 1] == '\r') end--;
    const char* line = m_Text.data() + pos;
    const size_t size = end - pos;
    pos = next;

    if (statusLine) {
      // HTTP-version SP 3DIGIT [SP reason-phrase]
      if (size < 12 || !EqualsNoCase(line, 5, "HTTP/") || !IsDigit(line[5]) || line[6] != '.' || !IsDigit(line[7]) ||
          line[8] != ' ' || !IsDigit(line[9]) || !IsDigit(line[10]) || !IsDigit(line[11])) {
        return false;
      }
      // Only major version 1 is accepted, so "HTTP/2.0 200" fails.
      if (line[5] != '1') return false;
      m_StatusCode = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
      // Three digits give 0 to 999; a code below 100, such as "099", is rejected.
      if (m_StatusCode < 100) return false;
      // A reason phrase needs its space: "HTTP/1.1 200 OK" yields "OK", a bare "HTTP/1.1 200"
      // yields none, and a space followed by nothing gives an empty phrase.
      if (size > 12) {
        if (line[12] != ' ' || !IsFieldText(line + 13, size - 13)) return false;
        m_ReasonPhrase.assign(line + 13, size - 13);
      }
      statusLine = false;
      continue;
    }
    // Feed cuts m_Text at the end of the head, so the empty line must be its last line; anything
    // after it is malformed.
    if (size == 0) return pos == m_Text.size();

    // field-name ":" OWS field-value OWS; no white space before the colon, no folded lines.
    const char* colon = static_cast<const char*>(std::memchr(line, ':', size));
    // The name before the first colon must be a non-empty token, so " Host: x" and "Host : x" both
    // fail.
    if (!colon || !IsHttpToken(line, static_cast<size_t>(colon - line))) return false;
    const char* value = colon + 1;
    const char* valueEnd = line + size;
    while (value < valueEnd && (*value == ' ' || *value == '\t')) value++;
    while (valueEnd > value && (valueEnd[-1] == ' ' || valueEnd[-1] == '\t')) valueEnd--;
    if (!IsFieldText(value, static_cast<size_t>(valueEnd - value))) return false;
    // Names are stored as received, and values without their surrounding white space.
    m_Fields.emplace_back(std::string(line, colon), std::string(value, valueEnd));
  }
  // Running out of text without the empty line is malformed.
  return false;
}

const std::string* HttpResponseHead::FindField(const char* name) const {
  for (const auto& field : m_Fields) {
    // The first matching field wins; repeated fields are not combined.
    if (EqualsNoCase(field.first, name)) return &field.second;
  }
  return nullptr;
}

bool HttpResponseHead::FieldHasToken(const char* name, const char* token) const {
  for (const auto& field : m_Fields) {
    // Unlike FindField, every field with the name is searched.
    if (!EqualsNoCase(field.first, name)) continue;
    const std::string& value = field.second;
    size_t pos = 0;
    // Checking up to pos equal to the size also tests the empty element after a trailing comma;
    // each element is trimmed, so "Upgrade, keep-alive" matches the token "keep-alive".
    while (pos <= value.size()) {
      size_t end = value.find(',', pos);
      if (end == std::string::npos) end = value.size();
      size_t first = pos;
      size_t last = end;
      while (first < last && (value[first] == ' ' || value[first] == '\t')) first++;
      while (last > first && (value[last - 1] == ' ' || value[last - 1] == '\t')) last--;
      if (EqualsNoCase(value.data() + first, last - first, token)) return true;
      pos = end + 1;
    }
  }
  return false;
}

}  // namespace OXA_NS
