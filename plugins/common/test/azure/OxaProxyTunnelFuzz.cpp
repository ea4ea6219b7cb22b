// Arbitrary bytes as a proxy's reply to CONNECT, whole and in pieces: no crash, the same result
// either way, and a complete head plus the remainder is exactly what came in.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "azure/OxaProxyTunnel.h"

using namespace OXA_NS;

namespace {

void Check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t maxSize = 16 + static_cast<size_t>(data[0]) * 16;
  const size_t piece = 1 + data[1] % 32;
  data += 2;
  size -= 2;

  ProxyTunnelReply whole(maxSize);
  const ProxyTunnelReply::Result result = whole.Feed(data, size);
  ProxyTunnelReply pieces(maxSize);
  ProxyTunnelReply::Result pieceResult = ProxyTunnelReply::ResultNeedMore;
  for (size_t pos = 0; pos < size; pos += piece) pieceResult = pieces.Feed(data + pos, std::min(piece, size - pos));
  Check(result == pieceResult, "result depends on the pieces");
  Check(whole.GetStatusCode() == pieces.GetStatusCode(), "status depends on the pieces");
  if (result == ProxyTunnelReply::ResultEstablished || result == ProxyTunnelReply::ResultRefused) {
    Check(whole.GetHead().GetText().size() <= maxSize, "head over the limit");
    Check(whole.GetHead().GetText() + whole.GetRemainder() == std::string(reinterpret_cast<const char*>(data), size),
          "bytes lost or added");
    Check(pieces.GetRemainder() == whole.GetRemainder(), "remainder depends on the pieces");
  }
  if (result == ProxyTunnelReply::ResultEstablished) {
    Check(whole.GetStatusCode() >= 200 && whole.GetStatusCode() < 300, "established without a 2xx status");
  }
  return 0;
}
