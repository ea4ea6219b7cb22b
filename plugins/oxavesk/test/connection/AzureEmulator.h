// The Azure speech emulator (or its CONNECT proxy stub) as a test fixture: started on a loopback
// port through emulators/run_azure_emulator.sh, stopped (recording every connection) before its
// records are read.
#ifndef OXA_VESK_AZURE_EMULATOR_H
#define OXA_VESK_AZURE_EMULATOR_H

#include <rapidjson/document.h>

#include <memory>
#include <string>
#include <vector>

namespace OxaVeskTest {

class AzureEmulator {
 public:
  AzureEmulator();
  ~AzureEmulator();

  // script: the JSON script (empty: none). args: further options. False when it did not start.
  bool Start(const std::string& script, const std::vector<std::string>& args = {});
  // Ends it; connections still open are recorded first.
  void Stop();

  int Port() const { return m_Port; }
  const std::string& Dir() const { return m_Dir; }
  std::string Address(const std::string& path = "/speech/recognition/interactive/cognitiveservices/v1",
                      bool tls = false) const;
  // A key file whose token endpoint is this emulator's.
  std::string WriteKeyFile(bool tls = false) const;

  // The records of one kind ("speech", "proxy", "token") written so far, in order. A connection's
  // record is written when it ends, or at Stop.
  std::vector<std::shared_ptr<rapidjson::Document>> Records(const std::string& kind) const;
  // Waits (at most 20 s, woken by each new record, not by polling) until count records of kind
  // exist.
  bool WaitForRecords(const std::string& kind, size_t count) const;
  // The audio a record's connection received.
  std::string RawAudio(const rapidjson::Document& record) const;

 private:
  std::string m_Dir;
  int m_Port;
  bool m_Running;
};

}  // namespace OxaVeskTest

#endif  // OXA_VESK_AZURE_EMULATOR_H
