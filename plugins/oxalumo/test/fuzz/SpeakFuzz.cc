// Arbitrary SPEAK bodies through composition. The first byte picks the content
// type, SSML bypass and prosody. Every document composed for the service must
// be well-formed, and every file a segment resolves to must lie inside the
// playback folders.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "OxaLumoSettings.h"
#include "OxaSynthContent.h"

extern "C" {
// The log source symbol is defined with C linkage and left null in the fuzz binary.
apt_log_source_t* LUMO_PLUGIN = nullptr;
}

using namespace LUMO;

namespace {

// Refuses any path with a "/../" or "/./" segment. Otherwise the path must start with a folder
// plus "/" and go on past it: "/var/wav/a.wav" passes, while "/var/wavx/a" and "/var/wav/" fail.
bool InsideFolders(const std::string& path, const std::vector<std::string>& folders) {
  if (path.find("/../") != std::string::npos || path.find("/./") != std::string::npos) return false;
  for (const std::string& folder : folders) {
    if (path.compare(0, folder.size() + 1, folder + "/") == 0 && path.size() > folder.size() + 1) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte is the selector, so empty input has nothing to run.
  if (size < 1) return 0;
  static const char* const kTypes[] = {"text/plain", "application/ssml+xml", "text/uri-list",
                                       "application/synthesis+ssml;charset=UTF-8"};
  // Bits 0–1 pick the content type, bit 2 the SSML bypass and bit 3 the prosody; the bytes after
  // the selector are the content.
  const uint8_t selector = data[0];
  const bool bypass = selector & 4;

  apr_pool_t* pool = nullptr;
  apr_pool_create(&pool, RecogFuzz::RootPool());
  SpeakParams params;
  params.DetermineContentType(kTypes[selector & 3]);
  params.m_Content.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  if (selector & 8) {
    params.m_Prosody.ParseProsodyRate("+20");
    params.m_Prosody.ParseProsodyVolume("-6");
    // Up to 8 bytes of the fuzzed content become the pitch, so arbitrary text also reaches the
    // prosody attributes.
    params.m_Prosody.m_Pitch = params.m_Content.substr(0, 8);
  }
  SynthContent content;
  std::string vendorParams;
  content.Compose(params, bypass, vendorParams, pool);

  const VoiceFont voice{"v", "Female", params.m_Language.substr(0, 16), "en-US-JennyNeural"};
  const std::vector<std::string> folders = {"/var/wav", "/srv/prompts"};
  for (const SynthSegment& segment : content.GetSegments()) {
    // Text and SSML segments are composed into a service document. Its XML is checked only without
    // bypass, since bypass passes the caller's SSML through.
    if (segment.m_Kind == SYNTH_SEGMENT_TEXT || segment.m_Kind == SYNTH_SEGMENT_SSML) {
      std::string ssml;
      SynthContent::ComposeSsml(params, segment, voice, segment.m_Kind == SYNTH_SEGMENT_TEXT, ssml);
      if (!bypass) RecogFuzz::CheckXml(ssml);
    } else {
      std::string path;
      // Only a file that resolves and lies outside both folders aborts; a segment that fails to
      // resolve is accepted.
      if (ResolveSegmentFile(segment, "http://localhost/utterances", folders, path) && !InsideFolders(path, folders)) {
        fprintf(stderr, "escaped the folders: %s\n", path.c_str());
        abort();
      }
    }
  }
  // Each input's pool is created under the root pool and destroyed here, so the pool memory of one
  // input does not outlast it.
  apr_pool_destroy(pool);
  return 0;
}
