// Shared checks of the fuzz targets of the Azure connection readers.
#ifndef OXA_AZURE_FUZZ_SUPPORT_H
#define OXA_AZURE_FUZZ_SUPPORT_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "azure/OxaHttpHead.h"

namespace AzureFuzz {

inline void Check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Feeds the bytes to whole at once and to pieces in pieces of the given size. Both readers must
// agree, and a complete head followed by its remainder must be exactly the input. Returns the
// result of whole.
template <typename Reader>
typename Reader::Result FeedWholeAndInPieces(Reader& whole, Reader& pieces, const uint8_t* data, size_t size,
                                             size_t piece, size_t maxSize) {
  const typename Reader::Result result = whole.Feed(data, size);
  typename Reader::Result pieceResult = Reader::ResultNeedMore;
  for (size_t pos = 0; pos < size; pos += piece) pieceResult = pieces.Feed(data + pos, std::min(piece, size - pos));
  Check(result == pieceResult, "result depends on the pieces");
  Check(whole.GetStatusCode() == pieces.GetStatusCode(), "status depends on the pieces");
  if (whole.GetHead().GetResult() == OXA_NS::HttpResponseHead::ResultComplete) {
    Check(whole.GetHead().GetText().size() <= maxSize, "head over the limit");
    Check(whole.GetHead().GetText() + whole.GetRemainder() == std::string(reinterpret_cast<const char*>(data), size),
          "bytes lost or added");
    Check(pieces.GetRemainder() == whole.GetRemainder(), "remainder depends on the pieces");
    Check(whole.GetStatusCode() >= 100 && whole.GetStatusCode() <= 999, "status out of range");
  }
  return result;
}

}  // namespace AzureFuzz

#endif  // OXA_AZURE_FUZZ_SUPPORT_H
