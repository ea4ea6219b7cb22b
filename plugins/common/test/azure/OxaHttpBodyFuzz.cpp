// Response bodies of any content under each framing, fed in two pieces at a split the input picks.
#include "azure/OxaHttpBody.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const VESK::HttpBodyReader::Framing framing = static_cast<VESK::HttpBodyReader::Framing>(data[0] % 4);
  const size_t split = data[1] % (size - 1);
  const char* text = reinterpret_cast<const char*>(data + 2);
  const size_t length = size - 2;
  VESK::HttpBodyReader reader(framing, length / 2);
  std::string body;
  size_t used = 0;
  const size_t first = split < length ? split : length;
  if (reader.Feed(text, first, body, &used) == VESK::HttpBodyReader::RESULT_NEED_MORE && used == first)
    reader.Feed(text + first, length - first, body, &used);
  reader.FeedEnd();
  if (body.size() > length) __builtin_trap();
  return 0;
}
