// The seam between the recognizer channel and the service that recognizes: the channel drives a
// RecogMethod with a few commands, and the method reports back with a few events, in the manner of
// a bidirectional reactor's callbacks. Reports are posted to the event thread, so the channel never
// runs inside a method's own code and may replace the method whenever it likes.
#ifndef OXA_RECOG_METHOD_H
#define OXA_RECOG_METHOD_H

#include "OxaNamespace.h"
#include "OxaRecogBase.h"
#include "recog/OxaRecogResult.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace OXA_NS {

class RecogChannel;

// How a service utterance ended.
enum class MethodStatus {
  Ok,        // the service ended it normally
  Failed,    // the service or the network failed it
  Cancelled  // Cancel ended it
};

struct MethodReport {
  enum Kind {
    Ready,           // the service takes audio now
    Result,          // a result, interim or final
    EndOfUtterance,  // the service heard the end of the speech
    NoMoreResults,   // the service ended the utterance; Finished follows with how
    Finished         // nothing of the utterance is outstanding any more
  };
  Kind m_Kind = Ready;
  RecogResult m_Result;                      // Result
  bool m_Final = false;                      // Result
  MethodStatus m_Status = MethodStatus::Ok;  // Finished
};

// The service side of one recognition. Event thread only. A method works on one service utterance
// at a time (a gRPC stream, an Azure turn); the channel may start another after the previous one
// finished.
class RecogMethod {
 public:
  virtual ~RecogMethod() {}

  virtual const char* GetName() const = 0;
  // Opens a service utterance; Ready follows when it takes audio, Finished when it is over. False
  // when nothing could be started: then nothing is outstanding and no report follows.
  virtual bool Start() = 0;
  // The caller started speaking: the service may be told the recognition's configuration.
  virtual void StartSpeech() = 0;
  // Speech, in order; the method sends it as soon as the service takes it.
  virtual void Write(std::unique_ptr<DataChunk> chunk) = 0;
  // The service ended the utterance without a result: this utterance takes no more audio, and what
  // is written from now on waits for the next one.
  virtual void EndUtterance() = 0;
  // The input is over: the service gets what was written, then the end of the audio.
  virtual void EndInput() = 0;
  // Ends whatever is outstanding. Finished always follows, also when nothing was.
  virtual void Cancel() = 0;
  // Audio bytes written to each service stream of this utterance, in order, when the method
  // carries one utterance over several of them; empty otherwise.
  virtual std::vector<uint64_t> GetStreamsSent() const { return std::vector<uint64_t>(); }
};

// What an operation of the service side (a method, a webhook) reports through, and how its
// outstanding operations are counted by the channel, whose close and destruction wait for them.
// The channel may be gone by the time a report is processed; the report is then dropped.
class ChannelReporter {
 public:
  typedef EventLink<RecogChannel> Link;

  // id tells this operation's reports from those of its predecessors.
  ChannelReporter(const std::shared_ptr<Link>& link, uint64_t id) : m_pLink(link), m_Id(id) {}

  Trelka::AsyncEventProcessor* GetProcessor() const { return m_pLink->GetProcessor(); }

  // Event thread: an operation started; the last completion of an operation was processed.
  void BeginOperation() const;
  void EndOperation() const;

 protected:
  std::shared_ptr<Link> m_pLink;
  uint64_t m_Id;
};

class MethodReporter : public ChannelReporter {
 public:
  MethodReporter(const std::shared_ptr<Link>& link, uint64_t method) : ChannelReporter(link, method) {}

  // Any thread.
  void Ready() const;
  void Result(RecogResult&& result, bool final) const;
  void EndOfUtterance() const;
  // Optional: lets the channel complete before the utterance's status is collected, when the
  // outcome does not depend on it.
  void NoMoreResults() const;
  void Finished(MethodStatus status) const;

 private:
  void Post(MethodReport&& report) const;
};

}  // namespace OXA_NS

#endif  // OXA_RECOG_METHOD_H
