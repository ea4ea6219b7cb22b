/*
 * Turns the bytes of a subscription key file into a token address, a key and a service address for
 * one service kind. ParseKeyFile drops a UTF-8 byte-order mark and leading white space. It sends
 * text that opens with '{' to ParseJson, and otherwise takes the first line as the key with the
 * default addresses. ParseJson fills in whichever address is missing: a given service address gets
 * the global token address, and a given token address gets a service address from
 * DeriveServiceEndpoint. ReadKeyFile only loads the bytes and leaves the parsing to the caller.
 */
#include "azure/OxaAzureKeyFile.h"

#include <rapidjson/document.h>

#include <sys/stat.h>

#include <strings.h>
#include <cstdio>
#include <cstring>

namespace OXA_NS {

const char* const AZURE_TOKEN_ENDPOINT = "https://api.cognitive.microsoft.com/sts/v1.0/issueToken";
const char* const AZURE_TOKEN_HOST = "api.cognitive.microsoft.com";
const char* const AZURE_TTS_REGIONAL_HOST = "tts.speech.microsoft.com";
const char* const AZURE_TTS_LEGACY_ENDPOINT = "https://speech.platform.bing.com/synthesize";
const char* const AZURE_STT_REGIONAL_HOST = "stt.speech.microsoft.com";
const char* const AZURE_STT_LEGACY_ENDPOINT =
    "https://speech.platform.bing.com/speech/recognition/interactive/cognitiveservices/v1";

static const char kTtsPath[] = "/cognitiveservices/v1";
static const char kSttPath[] = "/speech/recognition/interactive/cognitiveservices/v1";

// Keys and addresses end up in header lines and request targets: visible ASCII only.
static bool IsVisibleAscii(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

static bool StartsWithNoCase(const std::string& text, const char* prefix) {
  const size_t length = strlen(prefix);
  return text.size() >= length && strncasecmp(text.c_str(), prefix, length) == 0;
}

std::string DeriveServiceEndpoint(const std::string& authEndpoint, ServiceKind kind) {
  static const char kHttps[] = "https://";
  // The scheme is searched anywhere in the text, and the host is taken to begin right after its
  // first occurrence.
  const size_t scheme = authEndpoint.find(kHttps);
  if (scheme == std::string::npos) return std::string();
  const size_t hostStart = scheme + sizeof(kHttps) - 1;
  const size_t tokenHost = authEndpoint.find(AZURE_TOKEN_HOST, hostStart);
  if (tokenHost == std::string::npos) return std::string();
  // The token host right after the scheme has no region, so the fixed legacy address is used and
  // any path after it is ignored.
  if (tokenHost == hostStart) return kind == SERVICE_RECOGNIZER ? AZURE_STT_LEGACY_ENDPOINT : AZURE_TTS_LEGACY_ENDPOINT;
  // "https://<region>." followed by the regional service host.
  const std::string prefix = authEndpoint.substr(0, tokenHost);
  if (kind == SERVICE_RECOGNIZER) return prefix + AZURE_STT_REGIONAL_HOST + kSttPath;
  return prefix + AZURE_TTS_REGIONAL_HOST + kTtsPath;
}

// The recognizer's connection speaks http and https only and upgrades to WebSocket itself.
static std::string ToHttpScheme(const std::string& uri) {
  if (StartsWithNoCase(uri, "wss://")) return "https://" + uri.substr(6);
  if (StartsWithNoCase(uri, "ws://")) return "http://" + uri.substr(5);
  return uri;
}

// A missing or non-string member leaves value as it was. The length is taken from the JSON, so an
// embedded NUL is kept and later fails IsVisibleAscii.
static void TakeString(const rapidjson::Value& object, const char* name, std::string& value) {
  rapidjson::Value::ConstMemberIterator it = object.FindMember(name);
  if (it != object.MemberEnd() && it->value.IsString())
    value.assign(it->value.GetString(), it->value.GetStringLength());
}

static KeyFileResult ParseJson(const char* data, size_t size, ServiceKind kind, SubscriptionKey& key) {
  rapidjson::Document doc;
  doc.Parse(data, size);
  if (doc.HasParseError() || !doc.IsObject()) return KEY_FILE_MALFORMED_JSON;
  SubscriptionKey parsed;
  parsed.m_Json = true;
  TakeString(doc, "auth-endpoint", parsed.m_AuthEndpoint);
  TakeString(doc, "auth-key", parsed.m_Key);
  TakeString(doc, "service-endpoint", parsed.m_ServiceEndpoint);
  // A given service address wins: the token address then defaults to the global one. Only without
  // a service address must the file name the token address.
  if (!parsed.m_ServiceEndpoint.empty()) {
    if (kind == SERVICE_RECOGNIZER) parsed.m_ServiceEndpoint = ToHttpScheme(parsed.m_ServiceEndpoint);
    if (parsed.m_AuthEndpoint.empty()) parsed.m_AuthEndpoint = AZURE_TOKEN_ENDPOINT;
  } else {
    if (parsed.m_AuthEndpoint.empty()) return KEY_FILE_NO_AUTH_ENDPOINT;
    // This may be empty for an unknown token host. The check at 226 still passes, because an empty
    // string has no bytes to reject.
    parsed.m_ServiceEndpoint = DeriveServiceEndpoint(parsed.m_AuthEndpoint, kind);
  }
  // A file without a key could only send an empty key to the token service.
  if (parsed.m_Key.empty()) return KEY_FILE_NO_KEY;
  if (!IsVisibleAscii(parsed.m_Key) || !IsVisibleAscii(parsed.m_AuthEndpoint) ||
      !IsVisibleAscii(parsed.m_ServiceEndpoint))
    return KEY_FILE_BAD_VALUE;
  // The caller's key is written only on success, so every early return leaves it untouched.
  key = parsed;
  return KEY_FILE_OK;
}

KeyFileResult ParseKeyFile(const char* data, size_t size, ServiceKind kind, SubscriptionKey& key) {
  if (size >= 3 && static_cast<unsigned char>(data[0]) == 0xef && static_cast<unsigned char>(data[1]) == 0xbb &&
      static_cast<unsigned char>(data[2]) == 0xbf) {
    data += 3;
    size -= 3;
  }
  size_t start = 0;
  while (start < size && (data[start] == ' ' || data[start] == '\t' || data[start] == '\r' || data[start] == '\n'))
    start++;
  if (start == size) return KEY_FILE_EMPTY;
  // Text that opens an object is meant as JSON: a broken one is refused, not taken as a key.
  if (data[start] == '{') return ParseJson(data, size, kind, key);

  // Only the first line counts: it ends at CR or LF, and trailing spaces and tabs are cut. So "
  // abc \r\nxyz" yields the key "abc".
  size_t end = start;
  while (end < size && data[end] != '\r' && data[end] != '\n') end++;
  while (end > start && (data[end - 1] == ' ' || data[end - 1] == '\t')) end--;
  SubscriptionKey parsed;
  parsed.m_Key.assign(data + start, end - start);
  // White space inside the key, as in "ab cd", makes it a bad value rather than being cut.
  if (!IsVisibleAscii(parsed.m_Key)) return KEY_FILE_BAD_VALUE;
  parsed.m_AuthEndpoint = AZURE_TOKEN_ENDPOINT;
  parsed.m_ServiceEndpoint = kind == SERVICE_RECOGNIZER ? AZURE_STT_LEGACY_ENDPOINT : AZURE_TTS_LEGACY_ENDPOINT;
  key = parsed;
  return KEY_FILE_OK;
}

KeyFileReadResult ReadKeyFile(const std::string& path, std::string& content) {
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) return KEY_FILE_READ_OPEN_FAILED;
  std::string text;
  char buffer[4096];
  size_t got;
  bool tooLarge = false;
  while ((got = fread(buffer, 1, sizeof(buffer), file)) > 0) {
    // The cap is checked before appending, so a file of exactly kMaxKeyFileSize bytes is read and
    // one byte more is refused. content changes only on KEY_FILE_READ_OK.
    if (text.size() + got > kMaxKeyFileSize) {
      tooLarge = true;
      break;
    }
    text.append(buffer, got);
  }
  fclose(file);
  if (tooLarge) return KEY_FILE_READ_TOO_LARGE;
  if (text.empty()) return KEY_FILE_READ_NOTHING;
  content.swap(text);
  return KEY_FILE_READ_OK;
}

}  // namespace OXA_NS
