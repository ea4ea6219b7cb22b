/*
 * Turns a SPEAK's prosody settings and body into data the synthesis path can use. ProsodyParams
 * parses setting words and numbers, writes them as SSML prosody attributes, and converts them to
 * and from cache record text. SynthContent::Compose clears the segment queue and then fills it by
 * content type. Plain text becomes one segment. SSML is parsed with apr_xml and split into one
 * segment per top-level voice element, or kept as a single segment. A URI list becomes one segment
 * per usable line. ComposeSsml wraps each spoken segment in a speak and voice document.
 * ConfinePath, NameAfterBaseUri and ResolveSegmentFile map file and http(s) segments to a local
 * path inside the allowed folders.
 */
#include "OxaSynthContent.h"

#include <strings.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "OxaLog.h"
#include "OxaLumoSettings.h"
#include "engine/OxaConfigUtils.h"
#include "recog/OxaRecogText.h"

namespace OXA_NS {

namespace {

// Each word's position is the label number kept in value.label, both when generating attributes
// and in cache records.
const char* const kRateLabels[] = {"x-slow", "slow", "medium", "fast", "x-fast", "default"};
const char* const kVolumeLabels[] = {"silent", "x-soft", "soft", "medium", "loud", "x-loud", "default"};
const int kRateLabelCount = sizeof(kRateLabels) / sizeof(kRateLabels[0]);
const int kVolumeLabelCount = sizeof(kVolumeLabels) / sizeof(kVolumeLabels[0]);

// Exact, case-sensitive match; -1 when the word is not in the table.
int FindLabel(const char* const* labels, int count, const std::string& word) {
  for (int i = 0; i < count; i++) {
    if (word == labels[i]) return i;
  }
  return -1;
}

// A decimal number at the start of text (sign included); trailing text is
// ignored, as in
// "+20%". False when no digit was read or the number is not finite.
bool ReadLeadingNumber(const std::string& text, double& value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // For "+20%" strtod reads "+20", leaves end on '%' and stores 20.
  value = strtod(begin, &end);
  if (end == begin || !std::isfinite(value)) return false;
  // strtod also reads "inf", "nan" and hexadecimal forms; only plain decimals
  // are prosody values.
  for (const char* p = begin; p < end; p++) {
    // Rejects forms that strtod accepts but that are not plain decimals, e.g. "0x10" (read as 16)
    // fails on the 'x'.
    if (!(isdigit(static_cast<unsigned char>(*p)) || *p == '+' || *p == '-' || *p == '.' || *p == 'e' || *p == 'E'))
      return false;
  }
  return true;
}

std::string FormatFloat(const char* format, float value) {
  // Negative zero would make two equal values write differently.
  if (value == 0.0f) value = 0.0f;
  char text[64];
  // "%g" is used for SSML output and "%.9g" for cache records; nine significant digits are enough
  // to give back the same float.
  snprintf(text, sizeof(text), format, static_cast<double>(value));
  return text;
}

// "kind value" of a cache record.
bool SplitRecordValue(const std::string& text, long& kind, std::string& value) {
  // "1 1.2" splits into kind 1 and value "1.2". A missing space, a leading space or an empty value
  // gives false.
  const size_t space = text.find(' ');
  if (space == std::string::npos || space == 0) return false;
  const std::string kindText = text.substr(0, space);
  char* end = nullptr;
  kind = strtol(kindText.c_str(), &end, 10);
  // The kind must be all digits: strtol stops at the first other character, which then is not the
  // terminator.
  if (*end != '\0') return false;
  value = text.substr(space + 1);
  return !value.empty();
}

bool ParseRecordLabel(const std::string& text, int count, int& label) {
  char* end = nullptr;
  const long number = strtol(text.c_str(), &end, 10);
  // Only numbers from 0 to count-1 are accepted. The value text is never empty here, because
  // SplitRecordValue rejects an empty value.
  if (*end != '\0' || number < 0 || number >= count) return false;
  label = static_cast<int>(number);
  return true;
}

bool ParseRecordFloat(const std::string& text, float& value) {
  char* end = nullptr;
  const float number = strtof(text.c_str(), &end);
  // The end == begin test rejects text without any number, which the terminator test alone would
  // let through.
  if (*end != '\0' || end == text.c_str() || !std::isfinite(number)) return false;
  value = number;
  return true;
}

void AppendAttribute(std::string& out, const char* name, const std::string& value) {
  out += ' ';
  out += name;
  out += "=\"";
  // Values are escaped and double-quoted, so a quote inside a value cannot end the attribute.
  out += EscapeXmlText(value);
  out += '"';
}

void AppendEscapedText(const apr_text_header& text, std::string& out) {
  // The parser stores text as a chain of pieces; pieces with null text are skipped.
  for (const apr_text* piece = text.first; piece; piece = piece->next) {
    if (piece->text) out += EscapeXmlText(piece->text);
  }
}

// Start tag without its closing '>': the local name, the attributes in document
// order without namespace prefixes (a name that two prefixes made equal is
// written once), and xml:lang where it differs from the parent's.
void AppendStartTag(const apr_xml_elem* elem, std::string& out) {
  out += '<';
  out += elem->name;
  std::vector<const apr_xml_attr*> attrs;
  for (const apr_xml_attr* attr = elem->attr; attr; attr = attr->next) attrs.push_back(attr);
  // The parser keeps attributes in reverse order.
  for (size_t i = attrs.size(); i-- > 0;) {
    const apr_xml_attr* attr = attrs[i];
    bool seen = false;
    // Positions above i come earlier in the document, so the first occurrence of a name is kept.
    // For example, a:x="1" b:x="2" writes only x="1".
    for (size_t j = attrs.size(); j-- > i + 1;) {
      if (strcmp(attrs[j]->name, attr->name) == 0) seen = true;
    }
    if (!seen) AppendAttribute(out, attr->name, attr->value ? attr->value : "");
  }
  const char* parentLang = elem->parent ? elem->parent->lang : nullptr;
  // Nothing is written when the element's language matches its parent's. A root element writes any
  // language it has.
  if (elem->lang && (!parentLang || strcmp(elem->lang, parentLang) != 0)) AppendAttribute(out, "xml:lang", elem->lang);
}

void AppendEndTag(const apr_xml_elem* elem, std::string& out) {
  out += "</";
  out += elem->name;
  out += '>';
}

bool StartsWithNoCase(const std::string& text, size_t pos, const char* prefix) {
  const size_t length = strlen(prefix);
  // False when fewer than strlen(prefix) characters remain after pos.
  return text.size() - pos >= length && strncasecmp(text.c_str() + pos, prefix, length) == 0;
}

bool StartsWith(const std::string& text, size_t pos, const char* prefix) {
  // compare clamps the length at the end of the text, so a shorter remainder compares unequal.
  return text.compare(pos, strlen(prefix), prefix) == 0;
}

// Absolute path with "." and ".." folded; ".." at the root stays at the root.
std::string NormalizeAbsolute(const std::string& path) {
  std::vector<std::string> parts;
  size_t pos = 0;
  // The test uses <= so that the text after the last '/' is handled. For example, "/a/./b/../c"
  // keeps a and c and gives "/a/c", and "/../x" gives "/x".
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(pos, end - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = end + 1;
  }
  std::string normalized;
  for (const std::string& part : parts) normalized += "/" + part;
  // A path that folds away completely, such as "/a/..", becomes "/".
  return normalized.empty() ? "/" : normalized;
}

}  // namespace

void ProsodyParams::Reset() {
  m_Pitch.clear();
  m_Contour.clear();
  m_Range.clear();
  m_Duration.clear();
  // The union members are zeroed as well, so a later type change never reads a leftover value.
  m_Rate.type = PROSODY_RATE_TYPE_UNKNOWN;
  m_Rate.value.relative = 0.0f;
  m_Volume.type = PROSODY_VOLUME_TYPE_UNKNOWN;
  m_Volume.value.numeric = 0.0f;
}

bool ProsodyParams::IsSet() const {
  return m_Rate.type != PROSODY_RATE_TYPE_UNKNOWN || m_Volume.type != PROSODY_VOLUME_TYPE_UNKNOWN || !m_Pitch.empty() ||
         !m_Contour.empty() || !m_Range.empty() || !m_Duration.empty();
}

// Values are compared only in the union member that the type selects. The comparison is exact, so
// 1.2f and 1.2000001f differ.
bool ProsodyParams::Compare(const ProsodyParams& other) const {
  if (m_Rate.type != other.m_Rate.type) return false;
  if (m_Rate.type == PROSODY_RATE_TYPE_LABEL && m_Rate.value.label != other.m_Rate.value.label) return false;
  if (m_Rate.type == PROSODY_RATE_TYPE_RELATIVE_CHANGE && m_Rate.value.relative != other.m_Rate.value.relative)
    return false;
  if (m_Volume.type != other.m_Volume.type) return false;
  if (m_Volume.type == PROSODY_VOLUME_TYPE_LABEL && m_Volume.value.label != other.m_Volume.value.label) return false;
  if (m_Volume.type == PROSODY_VOLUME_TYPE_NUMERIC && m_Volume.value.numeric != other.m_Volume.value.numeric)
    return false;
  if (m_Volume.type == PROSODY_VOLUME_TYPE_RELATIVE_CHANGE && m_Volume.value.relative != other.m_Volume.value.relative)
    return false;
  return m_Pitch == other.m_Pitch && m_Contour == other.m_Contour && m_Range == other.m_Range &&
         m_Duration == other.m_Duration;
}

bool ProsodyParams::GenerateProsodyRate(const mrcp_prosody_rate_t& rate, std::string& out) {
  if (rate.type == PROSODY_RATE_TYPE_LABEL) {
    const int label = rate.value.label;
    // An out-of-range label can arrive unchecked from a request header.
    if (label < 0 || label >= kRateLabelCount) return false;
    out = kRateLabels[label];
    return true;
  }
  if (rate.type == PROSODY_RATE_TYPE_RELATIVE_CHANGE) {
    // The relative rate is written as a bare multiplier, e.g. 1.2 gives "1.2".
    out = FormatFloat("%g", rate.value.relative);
    return true;
  }
  return false;
}

bool ProsodyParams::GenerateProsodyVolume(const mrcp_prosody_volume_t& volume, std::string& out) {
  switch (volume.type) {
    case PROSODY_VOLUME_TYPE_LABEL: {
      const int label = volume.value.label;
      if (label < 0 || label >= kVolumeLabelCount) return false;
      out = kVolumeLabels[label];
      return true;
    }
    case PROSODY_VOLUME_TYPE_NUMERIC:
      out = FormatFloat("%g", volume.value.numeric);
      return true;
    case PROSODY_VOLUME_TYPE_RELATIVE_CHANGE:
      // Only positive values get a sign added, because negative ones print their own: 6 gives
      // "+6%", -6 gives "-6%", and 0 gives "0%".
      out = (volume.value.relative > 0.0f ? "+" : "") + FormatFloat("%g", volume.value.relative) + "%";
      return true;
    default:
      return false;
  }
}

// value is reused; each successful Generate call assigns it whole, so the rate text cannot leak
// into the volume.
void ProsodyParams::Generate(std::string& out) const {
  std::string value;
  // A label outside the known words (possible only from a header) writes no
  // attribute: an empty value would make the service refuse the whole request.
  if (GenerateProsodyRate(m_Rate, value)) AppendAttribute(out, "rate", value);
  if (GenerateProsodyVolume(m_Volume, value)) AppendAttribute(out, "volume", value);
  if (!m_Pitch.empty()) AppendAttribute(out, "pitch", m_Pitch);
  if (!m_Contour.empty()) AppendAttribute(out, "contour", m_Contour);
  if (!m_Range.empty()) AppendAttribute(out, "range", m_Range);
  if (!m_Duration.empty()) AppendAttribute(out, "duration", m_Duration);
}

bool ProsodyParams::ParseProsodyRate(const std::string& text) {
  if (text.empty()) return false;
  const char first = text[0];
  if (first == '+' || first == '-' || isdigit(static_cast<unsigned char>(first))) {
    double number = 0.0;
    if (!ReadLeadingNumber(text, number)) return false;
    // A signed value is a percent change: "+20" gives 1.2, "-50" gives 0.5 and "-100" gives 0,
    // which is refused. An unsigned "1.5" is taken as the multiplier itself.
    const double relative = (first == '+' || first == '-') ? 1.0 + number / 100.0 : number;
    // A rate of zero or below cannot be spoken.
    if (!(relative > 0.0) || relative > 1e6) return false;
    m_Rate.type = PROSODY_RATE_TYPE_RELATIVE_CHANGE;
    m_Rate.value.relative = static_cast<float>(relative);
    return true;
  }
  const int label = FindLabel(kRateLabels, kRateLabelCount, text);
  if (label < 0) return false;
  m_Rate.type = PROSODY_RATE_TYPE_LABEL;
  m_Rate.value.label = static_cast<mrcp_prosody_rate_label_e>(label);
  return true;
}

bool ProsodyParams::ParseProsodyVolume(const std::string& text) {
  if (text.empty()) return false;
  const char first = text[0];
  if (first == '+' || first == '-' || isdigit(static_cast<unsigned char>(first))) {
    double number = 0.0;
    if (!ReadLeadingNumber(text, number) || std::fabs(number) > 1e6) return false;
    // The leading sign alone decides the kind: "+6" is a relative change of 6, and "80" is a
    // numeric volume of 80.
    if (first == '+' || first == '-') {
      m_Volume.type = PROSODY_VOLUME_TYPE_RELATIVE_CHANGE;
      m_Volume.value.relative = static_cast<float>(number);
    } else {
      m_Volume.type = PROSODY_VOLUME_TYPE_NUMERIC;
      m_Volume.value.numeric = static_cast<float>(number);
    }
    return true;
  }
  const int label = FindLabel(kVolumeLabels, kVolumeLabelCount, text);
  if (label < 0) return false;
  m_Volume.type = PROSODY_VOLUME_TYPE_LABEL;
  m_Volume.value.label = static_cast<mrcp_prosody_volume_label_e>(label);
  return true;
}

std::string ProsodyParams::FormatRate(const mrcp_prosody_rate_t& rate) {
  // The leading digits are compared with the PROSODY_*_TYPE constants by ParseRateRecord, so they
  // must match those values. For example, label fast (index 3) gives "0 3", and a relative 1.2f
  // gives "1 1.20000005".
  if (rate.type == PROSODY_RATE_TYPE_LABEL) return "0 " + std::to_string(static_cast<int>(rate.value.label));
  if (rate.type == PROSODY_RATE_TYPE_RELATIVE_CHANGE) return "1 " + FormatFloat("%.9g", rate.value.relative);
  return std::string();
}

std::string ProsodyParams::FormatVolume(const mrcp_prosody_volume_t& volume) {
  switch (volume.type) {
    case PROSODY_VOLUME_TYPE_LABEL:
      return "0 " + std::to_string(static_cast<int>(volume.value.label));
    case PROSODY_VOLUME_TYPE_NUMERIC:
      return "1 " + FormatFloat("%.9g", volume.value.numeric);
    case PROSODY_VOLUME_TYPE_RELATIVE_CHANGE:
      return "2 " + FormatFloat("%.9g", volume.value.relative);
    default:
      return std::string();
  }
}

// rate is assigned only after every check passes, so on false it keeps its previous contents.
bool ProsodyParams::ParseRateRecord(const std::string& text, mrcp_prosody_rate_t& rate) {
  long kind = 0;
  std::string value;
  if (!SplitRecordValue(text, kind, value)) return false;
  if (kind == PROSODY_RATE_TYPE_LABEL) {
    int label = 0;
    if (!ParseRecordLabel(value, kRateLabelCount, label)) return false;
    rate.type = PROSODY_RATE_TYPE_LABEL;
    rate.value.label = static_cast<mrcp_prosody_rate_label_e>(label);
    return true;
  }
  if (kind == PROSODY_RATE_TYPE_RELATIVE_CHANGE) {
    float number = 0.0f;
    if (!ParseRecordFloat(value, number)) return false;
    rate.type = PROSODY_RATE_TYPE_RELATIVE_CHANGE;
    rate.value.relative = number;
    return true;
  }
  return false;
}

bool ProsodyParams::ParseVolumeRecord(const std::string& text, mrcp_prosody_volume_t& volume) {
  long kind = 0;
  std::string value;
  if (!SplitRecordValue(text, kind, value)) return false;
  if (kind == PROSODY_VOLUME_TYPE_LABEL) {
    int label = 0;
    if (!ParseRecordLabel(value, kVolumeLabelCount, label)) return false;
    volume.type = PROSODY_VOLUME_TYPE_LABEL;
    volume.value.label = static_cast<mrcp_prosody_volume_label_e>(label);
    return true;
  }
  if (kind != PROSODY_VOLUME_TYPE_NUMERIC && kind != PROSODY_VOLUME_TYPE_RELATIVE_CHANGE) return false;
  float number = 0.0f;
  if (!ParseRecordFloat(value, number)) return false;
  volume.type = static_cast<mrcp_prosody_volume_type_e>(kind);
  if (kind == PROSODY_VOLUME_TYPE_NUMERIC)
    volume.value.numeric = number;
  else
    volume.value.relative = number;
  return true;
}

void SpeakParams::Reset() {
  m_Language.clear();
  m_VoiceGender = VOICE_GENDER_UNDEFINED;
  m_VoiceName.clear();
  m_Prosody.Reset();
  m_Content.clear();
  m_ContentType = SYNTH_CONTENT_UNSUPPORTED;
}

int SpeakParams::DetermineContentType(const std::string& type) {
  // "text/plain; charset=utf-8" keeps "text/plain". There is no trimming or case folding, so
  // "text/plain ;x" is unsupported.
  const std::string base = type.substr(0, type.find(';'));
  if (base == "text/plain")
    m_ContentType = SYNTH_CONTENT_PLAIN_TEXT;
  else if (base == "application/ssml+xml" || base == "application/synthesis+ssml")
    m_ContentType = SYNTH_CONTENT_SSML;
  else if (base == "text/uri-list")
    m_ContentType = SYNTH_CONTENT_URI_LIST;
  else
    m_ContentType = SYNTH_CONTENT_UNSUPPORTED;
  return m_ContentType;
}

void SynthSegment::SetVoiceParams(const apr_xml_elem* elem) {
  for (const apr_xml_attr* attr = elem->attr; attr; attr = attr->next) {
    // Attributes other than name and gender are ignored. A repeated attribute is applied in list
    // order, so the last one processed wins.
    const char* value = attr->value ? attr->value : "";
    if (NameIs(attr->name, "name")) {
      m_VoiceName = value;
    } else if (NameIs(attr->name, "gender")) {
      SynthSettings::ParseVoiceGender(value, m_VoiceGender);
    }
  }
}

bool SynthContent::Compose(SpeakParams& params, bool bypassSsml, std::string& vendorParams, apr_pool_t* pool) {
  // The queue is cleared first, so a body that yields nothing, such as unparsable SSML, leaves it
  // empty and returns false.
  m_Segments.clear();
  switch (params.m_ContentType) {
    case SYNTH_CONTENT_PLAIN_TEXT:
      ComposeSingleSegment(params);
      break;
    case SYNTH_CONTENT_SSML:
      if (bypassSsml)
        ComposeSingleSegment(params);
      else
        ReadSsmlAndComposeContent(params, vendorParams, pool);
      break;
    case SYNTH_CONTENT_URI_LIST:
      ComposeUriListSegments(params);
      break;
    default:
      break;
  }
  return !m_Segments.empty();
}

void SynthContent::ComposeSingleSegment(const SpeakParams& params) {
  SynthSegment segment;
  segment.m_VoiceName = params.m_VoiceName;
  segment.m_VoiceGender = params.m_VoiceGender;
  segment.m_Content = params.m_Content;
  segment.m_Kind = params.m_ContentType;
  m_Segments.push_back(segment);
}

apr_xml_doc* SynthContent::ParseSsml(const char* data, size_t size, apr_pool_t* pool) {
  return ParseXmlContent(data, size, "Failed to Feed XML Content to Parser", pool);
}

bool SynthContent::ReadSsmlAndComposeContent(SpeakParams& params, std::string& vendorParams, apr_pool_t* pool) {
  // The parsed document lives in pool, so it must not be used after that pool is cleared.
  const apr_xml_doc* doc = ParseSsml(params.m_Content.data(), params.m_Content.size(), pool);
  if (!doc) return false;
  const apr_xml_elem* root = doc->root;
  // The parser keeps xml:lang apart from the other attributes.
  if (root->lang) params.m_Language = root->lang;
  // Only the first xml:base is used, even when it has no '?'. "base?a=1&b=2" gives "a=1&b=2";
  // without '?' vendorParams keeps its value.
  for (const apr_xml_attr* attr = root->attr; attr; attr = attr->next) {
    const char* value = attr->value ? attr->value : "";
    apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Read SSML Attribute: %s = %s", attr->name, value);
    if (NameIs(attr->name, "xml:base")) {
      const char* query = strchr(value, '?');
      if (query) vendorParams = query + 1;
      break;
    }
  }
  // Only direct children named voice become segments. Once any exists, root text and other
  // children outside voice elements are not sent.
  const size_t before = m_Segments.size();
  for (const apr_xml_elem* child = root->first_child; child; child = child->next) {
    if (NameIs(child->name, "voice")) ComposeSsmlSegment(child, true, params);
  }
  // Without voice children, the whole inner content of the root becomes one segment that keeps the
  // SPEAK's voice.
  if (m_Segments.size() == before) ComposeSsmlSegment(root, false, params);
  return true;
}

void SynthContent::ComposeSsmlSegment(const apr_xml_elem* elem, bool useVoiceAttributes, const SpeakParams& params) {
  SynthSegment segment;
  segment.m_VoiceName = params.m_VoiceName;
  segment.m_VoiceGender = params.m_VoiceGender;
  segment.m_Kind = SYNTH_SEGMENT_SSML;
  // The voice element's own tags are left out; its name and gender attributes then override the
  // SPEAK's values.
  WriteInnerXml(elem, segment.m_Content);
  if (useVoiceAttributes) segment.SetVoiceParams(elem);
  m_Segments.push_back(segment);
}

void SynthContent::WriteInnerXml(const apr_xml_elem* top, std::string& out) {
  // The top element's leading text comes first; its own tags and its trailing text are never
  // written.
  AppendEscapedText(top->first_cdata, out);
  // Depth-first over the parent links: a caller's deeply nested document costs
  // no stack.
  const apr_xml_elem* node = top->first_child;
  while (node) {
    AppendStartTag(node, out);
    // An element with children or text gets '>' and its leading text; an empty one is self-closed.
    if (node->first_child || node->first_cdata.first) {
      out += '>';
      AppendEscapedText(node->first_cdata, out);
      if (node->first_child) {
        node = node->first_child;
        continue;
      }
      AppendEndTag(node, out);
    } else {
      out += "/>";
    }
    // node is complete: its trailing text, then its next sibling or the end of
    // its parent.
    for (;;) {
      AppendEscapedText(node->following_cdata, out);
      if (node->next) {
        node = node->next;
        break;
      }
      // Each parent left behind gets its end tag, and the loop stops at top, whose end tag is
      // omitted. For example, "Hi <b>x</b> there" inside a voice element is rebuilt exactly.
      node = node->parent;
      if (!node || node == top) {
        node = nullptr;
        break;
      }
      AppendEndTag(node, out);
    }
  }
}

void SynthContent::ComposeUriListSegments(const SpeakParams& params) {
  const std::string& body = params.m_Content;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = body.size();
    size_t next = end + 1;
    if (end < body.size() && body[end] == '\r' && next < body.size() && body[next] == '\n') next++;

    // Leading and trailing spaces and tabs are trimmed before the line is tested.
    size_t begin = pos;
    while (begin < end && (body[begin] == ' ' || body[begin] == '\t')) begin++;
    size_t last = end;
    while (last > begin && (body[last - 1] == ' ' || body[last - 1] == '\t')) last--;
    pos = next;
    // Empty lines and comment lines (RFC 2483) name nothing.
    if (begin == last || body[begin] == '#') continue;

    const std::string line = body.substr(begin, last - begin);
    SynthSegment segment;
    if (StartsWithNoCase(line, 0, "file://")) {
      size_t start = strlen("file://");
      while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) start++;
      segment.m_Content = line.substr(start);
      segment.m_Kind = SYNTH_SEGMENT_FILE;
    } else if (StartsWith(line, 0, "http://")) {
      segment.m_Content = line;
      segment.m_Kind = SYNTH_SEGMENT_HTTP_URI;
    } else if (StartsWith(line, 0, "https://")) {
      segment.m_Content = line;
      segment.m_Kind = SYNTH_SEGMENT_HTTPS_URI;
    } else {
      // The refused line itself is not logged, only that one was skipped.
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Unsupported URI Form");
      continue;
    }
    if (segment.m_Content.empty()) continue;
    segment.m_VoiceName = params.m_VoiceName;
    segment.m_VoiceGender = params.m_VoiceGender;
    m_Segments.push_back(segment);
  }
}

void SynthContent::ComposeSsml(const SpeakParams& params, const SynthSegment& segment, const VoiceFont& voice,
                               bool quote, std::string& out) {
  // The language is escaped once and used in both the speak and the voice element.
  const std::string language = EscapeXmlText(voice.m_Language);
  out = "<speak version='1.0' xml:lang='" + language + "'><voice xml:lang='" + language + "' gender='" +
        EscapeXmlText(voice.m_Gender) + "' name='" + EscapeXmlText(voice.m_ServiceName) + "'>";
  const bool prosody = params.m_Prosody.IsSet();
  if (prosody) {
    out += "<prosody";
    params.m_Prosody.Generate(out);
    out += '>';
  }
  // Plain text is escaped here. SSML fragments were escaped when WriteInnerXml serialized them, so
  // escaping them again would double it.
  out += quote ? EscapeXmlText(segment.m_Content) : segment.m_Content;
  if (prosody) out += "</prosody>";
  out += "</voice></speak>";
}

bool ConfinePath(const std::vector<std::string>& folders, const std::string& name, std::string& path) {
  // A name with an embedded NUL is refused, since the resolved path will be used as a C string.
  if (folders.empty() || name.empty() || name.find('\0') != std::string::npos) return false;
  const std::string& home = folders.front();
  if (home.empty() || home[0] != '/') return false;
  // A relative name is joined to the first folder, and an absolute name is taken as it is.
  const std::string resolved = NormalizeAbsolute(name[0] == '/' ? name : home + "/" + name);
  for (const std::string& folder : folders) {
    // A folder that is not absolute is skipped rather than causing the whole check to fail.
    if (folder.empty() || folder[0] != '/') continue;
    const std::string root = NormalizeAbsolute(folder);
    const size_t length = root == "/" ? 0 : root.size();
    // The '/' after the prefix rules out sibling names: folder "/data/audio" and name
    // "../audio2/x.wav" give "/data/audio2/x.wav", whose character at 11 is '2', so it is refused.
    // The length test refuses the folder itself.
    if (resolved.size() > length + 1 && resolved.compare(0, length, root, 0, length) == 0 && resolved[length] == '/') {
      path = resolved;
      return true;
    }
  }
  return false;
}

bool NameAfterBaseUri(const std::string& uri, const std::string& baseUri, std::string& name) {
  // compare yields unequal when the URI is shorter than the base, so no out-of-range read happens.
  if (baseUri.empty() || uri.compare(0, baseUri.size(), baseUri) != 0) return false;
  // The character after the base URI separates it from the name, whatever it
  // is.
  if (uri.size() <= baseUri.size() + 1) return false;
  // For base "B" and URI "B/a.wav", the name is "a.wav". "B" followed by one more character names
  // nothing and is refused.
  name = uri.substr(baseUri.size() + 1);
  return true;
}

bool ResolveSegmentFile(const SynthSegment& segment, const std::string& baseUri,
                        const std::vector<std::string>& folders, std::string& path) {
  switch (segment.m_Kind) {
    case SYNTH_SEGMENT_FILE:
      return ConfinePath(folders, segment.m_Content, path);
    case SYNTH_SEGMENT_HTTP_URI:
    case SYNTH_SEGMENT_HTTPS_URI: {
      std::string name;
      // The name can itself be absolute, e.g. "B//x" gives "/x", so it still has to pass
      // ConfinePath.
      return NameAfterBaseUri(segment.m_Content, baseUri, name) && ConfinePath(folders, name, path);
    }
    default:
      return false;
  }
}

}  // namespace OXA_NS
