// What a SPEAK asks to hear: its working parameters, the prosody value shared
// by settings, requests and cache records, and the queue of segments its body
// turns into, with the SSML document sent to the service for each spoken
// segment.
#ifndef OXA_SYNTH_CONTENT_H
#define OXA_SYNTH_CONTENT_H

#include <apr_pools.h>
#include <apr_xml.h>
#include <mrcphost/host_mrcp_message.h>

#include <deque>
#include <string>
#include <vector>

#include "OxaNamespace.h"

namespace OXA_NS {

// Prosody of a SPEAK. Rate and volume have the host's header layout, so header
// values are copied over as they are; a kind of PROSODY_*_TYPE_UNKNOWN means
// unset.
struct ProsodyParams {
  ProsodyParams() { Reset(); }

  void Reset();
  // Any field away from its default.
  bool IsSet() const;
  // Equal in every field; an unset rate or volume equals only an unset one, so
  // a cached waveform of another rate never stands in for this one.
  bool Compare(const ProsodyParams& other) const;
  // The attributes of a prosody element, each preceded by a space; values are
  // escaped.
  void Generate(std::string& out) const;
  // The value of the rate or volume attribute; false (nothing written) when
  // unset or when the label is outside the known words.
  static bool GenerateProsodyRate(const mrcp_prosody_rate_t& rate, std::string& out);
  static bool GenerateProsodyVolume(const mrcp_prosody_volume_t& volume, std::string& out);
  // Setting words and numbers: "+20" is a relative change of 1.2, "1.5" a
  // multiplier, or one of x-slow, slow, medium, fast, x-fast, default. False,
  // leaving the value unchanged, for anything else (empty text, unknown words,
  // numbers that are not finite).
  bool ParseProsodyRate(const std::string& text);
  // "+6"/"-6" is a relative change in percent, "80" a numeric volume, or one of
  // silent, x-soft, soft, medium, loud, x-loud, default.
  bool ParseProsodyVolume(const std::string& text);

  // Cache record form: the kind, one space, the label number or the float
  // (exact round trip).
  static std::string FormatRate(const mrcp_prosody_rate_t& rate);
  static std::string FormatVolume(const mrcp_prosody_volume_t& volume);
  static bool ParseRateRecord(const std::string& text, mrcp_prosody_rate_t& rate);
  static bool ParseVolumeRecord(const std::string& text, mrcp_prosody_volume_t& volume);

  std::string m_Pitch;
  std::string m_Contour;
  std::string m_Range;
  mrcp_prosody_rate_t m_Rate;
  std::string m_Duration;
  mrcp_prosody_volume_t m_Volume;
};

enum SynthContentType {
  SYNTH_CONTENT_UNSUPPORTED = 0,
  SYNTH_CONTENT_PLAIN_TEXT = 1,
  SYNTH_CONTENT_SSML = 2,
  SYNTH_CONTENT_URI_LIST = 3
};

enum SynthSegmentKind {
  SYNTH_SEGMENT_NONE = 0,
  SYNTH_SEGMENT_TEXT = 1,
  SYNTH_SEGMENT_SSML = 2,
  SYNTH_SEGMENT_FILE = 4,
  SYNTH_SEGMENT_HTTP_URI = 5,
  SYNTH_SEGMENT_HTTPS_URI = 6
};

// The working parameters of one SPEAK.
struct SpeakParams {
  void Reset();
  // The content type of a Content-Type value (parameters after ';' dropped,
  // exact comparison); also stored in m_ContentType.
  int DetermineContentType(const std::string& type);

  std::string m_Language;
  int m_VoiceGender = VOICE_GENDER_UNDEFINED;
  std::string m_VoiceName;
  ProsodyParams m_Prosody;
  std::string m_Content;
  int m_ContentType = SYNTH_CONTENT_UNSUPPORTED;
};

struct SynthSegment {
  // name and gender of a voice element; a gender word that is not known keeps
  // the gender.
  void SetVoiceParams(const apr_xml_elem* elem);

  std::string m_VoiceName;
  int m_VoiceGender = VOICE_GENDER_UNDEFINED;
  std::string m_Content;  // text, SSML fragment, file path or URI
  int m_Kind = SYNTH_SEGMENT_NONE;
};

struct VoiceFont;

// The segments of one SPEAK, first in first out.
class SynthContent {
 public:
  // Builds the queue from params.m_Content by its content type: plain text is
  // one segment; SSML is one segment as it came with bypassSsml, else one per
  // voice; a URI list one per usable line. vendorParams receives the query of
  // the SSML root's xml:base, if any. False when no segment came out.
  bool Compose(SpeakParams& params, bool bypassSsml, std::string& vendorParams, apr_pool_t* pool);

  void ComposeSingleSegment(const SpeakParams& params);
  // A root xml:lang becomes params.m_Language.
  bool ReadSsmlAndComposeContent(SpeakParams& params, std::string& vendorParams, apr_pool_t* pool);
  void ComposeUriListSegments(const SpeakParams& params);

  // The document sent for one spoken segment; quote escapes plain text, SSML
  // fragments are already serialized with escaping.
  static void ComposeSsml(const SpeakParams& params, const SynthSegment& segment, const VoiceFont& voice, bool quote,
                          std::string& out);
  // Null, logged, when the body does not parse or has no root element.
  static apr_xml_doc* ParseSsml(const char* data, size_t size, apr_pool_t* pool);
  // The text and child elements of elem, without its own tags and without
  // namespace prefixes, with text and attribute values escaped. Works without
  // recursion, whatever the nesting.
  static void WriteInnerXml(const apr_xml_elem* elem, std::string& out);

  bool IsEmpty() const { return m_Segments.empty(); }
  size_t GetCount() const { return m_Segments.size(); }
  SynthSegment& Front() { return m_Segments.front(); }
  const std::deque<SynthSegment>& GetSegments() const { return m_Segments; }
  void PopFront() { m_Segments.pop_front(); }
  void Clear() { m_Segments.clear(); }

 private:
  void ComposeSsmlSegment(const apr_xml_elem* elem, bool useVoiceAttributes, const SpeakParams& params);

  std::deque<SynthSegment> m_Segments;
};

// Where local audio may be read from. folders are absolute directories, the
// first being the one a relative name is taken in. The name is resolved
// lexically ("." and ".." folded, no file system access, symbolic links are not
// followed here) and accepted only when it lands strictly inside one of the
// folders; path receives the resolved name.
bool ConfinePath(const std::vector<std::string>& folders, const std::string& name, std::string& path);

// The file name that an http(s) URI names under the waveform base URI: what
// follows the base URI and one separator character. False when the URI does not
// begin with the base URI or names no file.
bool NameAfterBaseUri(const std::string& uri, const std::string& baseUri, std::string& name);

// The file a file or URI segment plays, confined to folders. False for any
// other segment kind, a URI outside the base URI, or a name outside the
// folders.
bool ResolveSegmentFile(const SynthSegment& segment, const std::string& baseUri,
                        const std::vector<std::string>& folders, std::string& path);

}  // namespace OXA_NS

#endif  // OXA_SYNTH_CONTENT_H
