// Azure subscription key files. Either a JSON object with "auth-endpoint", "auth-key" and
// "service-endpoint", or the key alone on the first line. The reader works on the file's bytes
// (no I/O) so that fuzzers drive it; ReadKeyFile takes the bytes from disk with a size cap.
#ifndef OXA_AZURE_KEY_FILE_H
#define OXA_AZURE_KEY_FILE_H

#include "OxaNamespace.h"

#include <cstddef>
#include <string>

namespace OXA_NS {

// The service whose addresses a key file's defaults and derived endpoint name.
enum ServiceKind { SERVICE_SYNTHESIZER = 0, SERVICE_RECOGNIZER = 1 };

// Token service and speech service defaults.
extern const char* const AZURE_TOKEN_ENDPOINT;  // global token service, https
extern const char* const AZURE_TOKEN_HOST;
extern const char* const AZURE_TTS_REGIONAL_HOST;
extern const char* const AZURE_TTS_LEGACY_ENDPOINT;
extern const char* const AZURE_STT_REGIONAL_HOST;
extern const char* const AZURE_STT_LEGACY_ENDPOINT;

struct SubscriptionKey {
  std::string m_AuthEndpoint;
  std::string m_Key;
  std::string m_ServiceEndpoint;  // may stay empty when the auth endpoint names no known region
  bool m_Json = false;
};

enum KeyFileResult {
  KEY_FILE_OK = 0,
  KEY_FILE_EMPTY,             // nothing but white space
  KEY_FILE_MALFORMED_JSON,    // looks like a JSON object but does not parse as one
  KEY_FILE_NO_AUTH_ENDPOINT,  // JSON without "auth-endpoint" or "service-endpoint"
  KEY_FILE_NO_KEY,            // no subscription key: nothing could authenticate
  KEY_FILE_BAD_VALUE          // a value holds bytes that cannot go into a header or address
};

// Largest key file read; a bigger file is refused rather than cut.
const size_t kMaxKeyFileSize = 65536;

// Reads a key file's bytes. A leading UTF-8 byte-order mark is allowed in both forms.
KeyFileResult ParseKeyFile(const char* data, size_t size, ServiceKind kind, SubscriptionKey& key);

// The service address that belongs to a token address: the regional service when the token
// host carries a region prefix, the legacy service without one, empty when the address is not
// one of the token service's.
std::string DeriveServiceEndpoint(const std::string& authEndpoint, ServiceKind kind);

enum KeyFileReadResult {
  KEY_FILE_READ_OK = 0,
  KEY_FILE_READ_OPEN_FAILED,
  KEY_FILE_READ_NOTHING,
  KEY_FILE_READ_TOO_LARGE
};

// The whole file, at most kMaxKeyFileSize bytes.
KeyFileReadResult ReadKeyFile(const std::string& path, std::string& content);

}  // namespace OXA_NS

#endif  // OXA_AZURE_KEY_FILE_H
