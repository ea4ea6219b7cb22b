// Arbitrary bytes as a proxy's reply to CONNECT, whole and in pieces: no crash, the same result
// either way, and a complete head plus the remainder is exactly what came in.
#include <cstdint>

#include "OxaAzureFuzzSupport.h"
#include "azure/OxaProxyTunnel.h"

using namespace OXA_NS;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t maxSize = 16 + static_cast<size_t>(data[0]) * 16;
  const size_t piece = 1 + data[1] % 32;
  ProxyTunnelReply whole(maxSize);
  ProxyTunnelReply pieces(maxSize);
  const ProxyTunnelReply::Result result =
      AzureFuzz::FeedWholeAndInPieces(whole, pieces, data + 2, size - 2, piece, maxSize);
  if (result == ProxyTunnelReply::ResultEstablished) {
    AzureFuzz::Check(whole.GetStatusCode() >= 200 && whole.GetStatusCode() < 300, "established without a 2xx status");
  }
  return 0;
}
