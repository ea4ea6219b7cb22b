// Text from a request that becomes part of a file name (a Logging-Tag, say): the one rule every
// plugin names its files by.
#ifndef OXA_FILE_NAME_H
#define OXA_FILE_NAME_H

#include <string>

#include "OxaNamespace.h"

namespace OXA_NS {

// Letters, digits, '-', '_' and '.' stay, every other byte becomes '_' (so no separator, blank
// or byte a URI would have to quote), and at most 64 bytes are kept.
inline std::string SafeFileNamePart(const std::string& text) {
  const size_t kMaxLength = 64;
  std::string safe = text.substr(0, kMaxLength);
  for (char& c : safe) {
    const bool kept =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!kept) c = '_';
  }
  return safe;
}

// Whether name can only mean a file directly inside a folder: not empty, not "." or "..", and
// without a separator or NUL byte.
inline bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

}  // namespace OXA_NS

#endif  // OXA_FILE_NAME_H
