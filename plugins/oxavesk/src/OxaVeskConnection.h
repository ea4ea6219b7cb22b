// The recognizer's client of the speech service: one per channel, kept for the channel's life so
// that one WebSocket serves recognition after recognition. Its operations may be called from any
// thread and only post to the client loop; the work (WebSocketSession over a LoopTransport, its
// timers, the token wait) runs on the loop, and the handler is called there.
//
// Contract with the handler:
//  - OnConnect answers each Connect (several Connects while one connect is under way share its
//    answer) and each reconnect that audio starts; a Cancel or Close that overtakes a Connect
//    answers it instead.
//  - OnMessage carries the turn's service messages and an empty speech.phrase when a turn ends
//    without one (lost connection, turn.end without phrase, speech-phrase timeout, an end of
//    stream whose audio went nowhere).
//  - OnCancel answers each Cancel; the connection is closed then, the next Connect opens another.
//  - OnClose answers Close, exactly once, as the last call and from a loop turn of its own: the
//    owner may destroy the connection from any thread once it has it, and must post nothing after
//    Close. Every close and cancel ends within the turn-end and WebSocket-close times (a time of
//    0 means not waiting at all).
//  - If the client loop ends first, every wait is answered then and later posts return false.
#ifndef OXA_VESK_CONNECTION_H
#define OXA_VESK_CONNECTION_H

#include "OxaVeskSession.h"
#include "OxaVeskTransport.h"
#include "azure/OxaAzureAuthClient.h"
#include "azure/OxaAzureClient.h"

#include <apr_pools.h>

#include <atomic>
#include <memory>
#include <string>

namespace VESK {

// What the recognizer channel asks of its connection to the speech service (WebSocketConnection in
// the plugin, a stand-in in tests). Each call may come from any thread, only posts, and returns
// whether the post was accepted; the handler hears the outcome as the contract above says.
class SpeechConnection {
 public:
  virtual ~SpeechConnection() {}
  virtual bool Connect(const ConnectionParams& params) = 0;
  virtual bool PostAudioData(const std::string& requestId, const void* data, size_t size) = 0;
  virtual bool PostEos(const std::string& requestId) = 0;
  virtual bool Cancel(const std::string& requestId) = 0;
  virtual bool Close() = 0;
};

class WebSocketConnection : public SpeechConnection,
                            public LoopResource,
                            private ConnectionHandler,
                            private SessionClock {
 public:
  typedef VESK::ConnectionParams ConnectionParams;
  typedef VESK::ConnectionStats ConnectionStats;
  typedef VESK::AudioChunk AudioChunk;
  typedef ConnectionHandler Handler;

  // profile may be null (no token and no key); pool is the owner's and not used for loop work.
  // Nothing is owned.
  WebSocketConnection(Handler* handler, WebSocketClient* client, AuthProfile* profile, apr_pool_t* pool);
  // Any thread, once OnClose has come (or the loop never ran the connection).
  ~WebSocketConnection() override;

  // Any thread: each posts one event to the loop and returns whether it was accepted.
  bool Connect(const ConnectionParams& params) override;
  bool PostAudioData(const std::string& requestId, const void* data, size_t size) override;
  bool PostEos(const std::string& requestId) override;
  bool Cancel(const std::string& requestId) override;
  bool Close() override;

  // Any thread: the turn's state ("uninitiated", "in-progress", "complete").
  const char* GetStateAsString() const { return m_pSession->GetStateAsString(); }

  // Loop thread.
  void ProcessConnect(const ConnectionParams& params);
  void ProcessAudioChunk(AudioChunk& chunk);
  void ProcessEos(const std::string& requestId);
  void ProcessCancel(const std::string& requestId);
  void ProcessClose();
  // After an audio chunk's processing: keeps it for the next PostAudioData.
  void ReturnSpareChunk(std::unique_ptr<AudioChunk> chunk);
  void ReleaseLoopResources() override;
  WebSocketSession& GetSession() { return *m_pSession; }

 private:
  class ProfileCredentials;

  WebSocketConnection(const WebSocketConnection&) = delete;
  WebSocketConnection& operator=(const WebSocketConnection&) = delete;

  void Register();
  void FreeLoopObjects();

  // ConnectionHandler: from the session, on to the owner.
  void OnConnect(bool success, const ConnectionStats& stats) override;
  void OnClose() override;
  void OnMessage(const WebSocketSrMessage& message) override;
  void OnCancel() override;

  // SessionClock
  apr_time_t Now() override;
  bool StartTimer(SessionTimer timer, uint32_t ms) override;
  void StopTimer(SessionTimer timer) override;

  Handler* m_pHandler;
  WebSocketClient* m_pClient;
  std::unique_ptr<ProfileCredentials> m_pCredentials;
  std::unique_ptr<LoopTransport> m_pTransport;
  LoopTimer m_Timers[TimerCount];
  std::unique_ptr<WebSocketSession> m_pSession;
  bool m_Registered;  // loop thread
  // One processed chunk kept for reuse: taken by the poster, put back by the loop, freed with the
  // connection.
  std::atomic<AudioChunk*> m_pSpareChunk;
};

}  // namespace VESK

#endif  // OXA_VESK_CONNECTION_H
