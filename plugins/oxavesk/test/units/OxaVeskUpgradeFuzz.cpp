// Arbitrary bytes as the service's answer to the upgrade, whole and in pieces: no crash, the
// same result either way, and a complete head plus the remainder is exactly what came in.
#include <cstdint>

#include "OxaAzureFuzzSupport.h"
#include "OxaVeskUpgrade.h"

using namespace VESK;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t maxSize = 16 + static_cast<size_t>(data[0]) * 16;
  const size_t piece = 1 + data[1] % 32;
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  UpgradeResponse whole(key, maxSize);
  UpgradeResponse pieces(key, maxSize);
  const UpgradeResponse::Result result =
      AzureFuzz::FeedWholeAndInPieces(whole, pieces, data + 2, size - 2, piece, maxSize);
  if (result == UpgradeResponse::ResultUpgraded) {
    AzureFuzz::Check(whole.GetStatusCode() == 101 && whole.GetHead().FindField("Sec-WebSocket-Accept") != nullptr,
                     "upgraded without 101 and an accept value");
  }
  return 0;
}
