// The synthesizer channel's client of the text-to-speech REST service. Despite its name (kept like
// the loop's) it speaks HTTP/1.1: one POST of an SSML document per spoken segment, whose response
// body is the audio, delivered as it arrives. The object lives on the client loop; the channel
// posts requests, cancels and its close to it, and hears back through a handler that only posts.
// Every report names the synthesis it belongs to, so that nothing of a cancelled request reaches
// the next one.
#ifndef OXA_LUMO_CONNECTION_H
#define OXA_LUMO_CONNECTION_H

#include "OxaNamespace.h"
#include "azure/OxaAzureAuthClient.h"
#include "azure/OxaAzureClient.h"
#include "azure/OxaAzureHttp.h"

#include <apr_time.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace OXA_NS {

class WebSocketConnection : public LoopResource, private AuthProfile::Handler, private HttpTransaction::Handler {
 public:
  enum CompletionCause {
    CAUSE_UNKNOWN = 0,
    CAUSE_SUCCESS = 1,
    CAUSE_INTERNAL_ERROR = 2,
    CAUSE_CONNECTION_ERROR = 3,  // transport, TLS or proxy failure, or a malformed address
    CAUSE_AUTH_ERROR = 4,        // no token, or the service refused the credentials (401, 403)
    CAUSE_TIMEDOUT = 5,
    CAUSE_CANCELLED = 6,
    CAUSE_SERVICE_ERROR = 7,  // the service could not serve it now (429, 5xx); another endpoint may
    CAUSE_REQUEST_ERROR = 8   // the service refused the request itself (another 4xx); none will do
  };

  enum State { STATE_UNINITIATED = 0, STATE_IN_PROGRESS = 1, STATE_COMPLETE = 2 };

  struct Settings {
    std::string m_HttpProxy;
    int64_t m_RequestTimeout = 30;  // s; 0: the connection's own time-out only
    bool m_Persistent = false;      // keep the HTTP connection open between requests
    int m_ConnectTimeout = 60;      // s, bounds each wait on the connection
    // A refused connection is not tried again: fail-over, when configured, moves on at once
    // instead of waiting out libevent's growing retry intervals.
    int m_Retries = 0;
  };

  // The end of one synthesis.
  struct Outcome {
    CompletionCause m_Cause = CAUSE_UNKNOWN;
    int m_Status = 0;           // HTTP status, 0 when no response came
    uint64_t m_AudioBytes = 0;  // delivered through OnSynthData
    std::string m_Detail;       // start of an error body, as text fit for the log
  };

  // Implemented for the channel. Loop thread; every call only posts.
  class Handler {
   public:
    virtual ~Handler() {}
    // Audio of a success response, in the order it arrived.
    virtual void OnSynthData(uint64_t synthesis, const char* data, size_t size) = 0;
    // Last report of a synthesis that was not cancelled.
    virtual void OnSynthComplete(uint64_t synthesis, const Outcome& outcome) = 0;
    // Last call of all: the connection has let go of everything.
    virtual void OnClose() = 0;
  };

  struct SynthRequest {
    uint64_t m_Synthesis = 0;  // the channel's tag of this request
    std::string m_ServiceUri;
    std::string m_Guid;  // X-ConnectionId
    std::string m_Ssml;
    unsigned m_SamplingRate = 0;
    AuthProfile* m_pProfile = nullptr;  // may be null; held by the channel while it is in use
  };

  // The largest response body taken: over an hour of 16 kHz linear PCM.
  static const size_t kMaxAudioSize = 128u << 20;
  // What of an error body is kept for the log.
  static const size_t kMaxDetailSize = 512;

  // The output format the service is asked for: "raw-8khz-8bit-mono-mulaw" at 8000 Hz,
  // "raw-16khz-16bit-mono-pcm" at 16000 Hz, empty for other rates.
  static const char* GetOutputFormat(unsigned samplingRate);
  static CompletionCause CauseOfStatus(int status);
  static const char* GetCompletionCauseAsString(CompletionCause cause);

  // Event thread. name ends the log lines ("<%s>"); the handler is shared with the events it posts.
  WebSocketConnection(const std::string& name, const Settings& settings, std::shared_ptr<Handler> handler,
                      WebSocketClient* client);
  ~WebSocketConnection() override;

  // Event thread; false when the loop has ended.
  bool PostSynthRequest(const SynthRequest& request);
  // Ends the synthesis if it is still running; no report of it follows.
  bool PostCancel(uint64_t synthesis);
  // Hands the object to the loop, which ends everything, tells the handler (OnClose) when notify
  // is set, and deletes it. When the loop has ended the object is deleted here (nothing of it is
  // on the loop any more). The caller forgets the object in either case.
  static void Close(WebSocketConnection* connection, bool notify);

  // Loop thread.
  void ProcessSynth(const SynthRequest& request);
  void ProcessCancel(uint64_t synthesis);
  void ProcessClose(bool notify);
  void ReleaseLoopResources() override;

  State GetState() const { return m_State; }
  const char* GetStateAsString() const;

 private:
  class SynthEvent;
  class CancelEvent;
  class CloseEvent;

  void OnAccessToken(bool success, const std::string& token) override;
  void OnHttpResponseHead(int status, const std::string& reason, const HttpHeaderList& headers) override;
  void OnHttpBody(const char* data, size_t size) override;
  void OnHttpComplete(HttpTransaction::Result result) override;

  bool DoSynth();
  void OnTimeout();
  void Complete(CompletionCause cause);
  // Ends the request in progress without a report.
  void Abandon();
  void Register();

  const std::string m_Name;
  const Settings m_Settings;
  std::shared_ptr<Handler> m_pHandler;
  WebSocketClient* const m_pClient;

  // Loop thread.
  bool m_Registered;
  State m_State;
  SynthRequest m_Request;
  bool m_WaitingForToken;
  std::string m_Authorization;  // "Bearer " and the last token
  std::unique_ptr<HttpTransaction> m_pTransaction;
  LoopTimer m_RequestTimer;
  Outcome m_Outcome;
  apr_time_t m_StartTime;
};

}  // namespace OXA_NS

#endif  // OXA_LUMO_CONNECTION_H
