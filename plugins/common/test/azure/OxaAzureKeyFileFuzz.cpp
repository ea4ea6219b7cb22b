// Subscription key files of any content, read as both services read them.
#include "azure/OxaAzureKeyFile.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  for (VESK::ServiceKind kind : {VESK::SERVICE_SYNTHESIZER, VESK::SERVICE_RECOGNIZER}) {
    VESK::SubscriptionKey key;
    if (VESK::ParseKeyFile(text, size, kind, key) == VESK::KEY_FILE_OK) {
      // What goes into header lines never holds a line break.
      if (key.m_Key.empty() || key.m_Key.find_first_of("\r\n") != std::string::npos ||
          key.m_AuthEndpoint.find_first_of("\r\n") != std::string::npos)
        __builtin_trap();
    }
  }
  return 0;
}
