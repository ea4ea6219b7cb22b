// The Azure synthesizer's channel: one MRCP synthesizer resource of a session. A SPEAK becomes a
// queue of segments (text and SSML synthesized by the service one after another, local files
// played as they are); their audio goes into the channel's chunk buffer, from which the server's
// media thread reads a frame every 10 ms. The SPEAK's response is held back until the first audio
// is there; a SPEAK that arrives while another runs waits behind it (PENDING), as RFC 6787 has it.
#ifndef OXA_LUMO_CHANNEL_H
#define OXA_LUMO_CHANNEL_H

#include "OxaChannelBase.h"
#include "OxaLumoConnection.h"
#include "OxaSynthContent.h"
#include "OxaWaveformManager.h"
#include "mpf_media_chunk_buffer.h"

#include <apr_pools.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace OXA_NS {

class Engine;
class AuthProfile;
class ServiceEndpoint;

class Channel : public ChannelBase {
 public:
  // What the media thread does with the chunk buffer.
  enum MediaState {
    MEDIA_IDLE = 0,     // nothing to play: frames are left as the server gave them
    MEDIA_PLAYING = 1,  // frames come from the buffer, underruns filled with the codec's silence
    MEDIA_PAUSED = 2,
    MEDIA_DRAINED = 3  // the end of speech was read; the event thread completes the SPEAK
  };

  // Phase of the active SPEAK.
  enum SpeakPhase {
    SPEAK_IDLE = 0,      // none active
    SPEAK_STARTING = 1,  // accepted, no audio yet: its response is held back
    SPEAK_SPEAKING = 2   // audio in the buffer, its response sent (IN-PROGRESS)
  };

  explicit Channel(Engine* engine);
  ~Channel() override;

  // Media thread, once per frame.
  bool Read(mpf_frame_t* frame) override;

  // Event thread: reports of the service and of the media thread; each names the synthesis or the
  // SPEAK (generation) it belongs to, and one that is no longer current is dropped.
  void ProcessSynthData(uint64_t synthesis, const std::string& audio);
  void ProcessSynthComplete(uint64_t synthesis, const WebSocketConnection::Outcome& outcome);
  void ProcessSpeechDone(uint64_t generation);
  void ProcessServiceClosed();
  void ProcessRelease() override;

  SpeakPhase GetPhase() const { return m_Phase; }

 protected:
  void OnOpen() override;
  void OnClose() override;
  bool IsCloseDeferred() const override { return m_ServiceClosing; }
  bool DispatchRequest(mrcp_message_t* request, mrcp_message_t* response) override;

  // The service side, on the client loop; a test puts a stand-in here. Event thread.
  virtual bool StartRequest(const WebSocketConnection::SynthRequest& request);
  virtual void CancelRequest(uint64_t synthesis);
  // True when ProcessServiceClosed follows.
  virtual bool CloseService();

 private:
  class Link;
  class SpeechDoneEvent;
  struct Speak;

  // Requests.
  bool Speak(mrcp_message_t* request, mrcp_message_t* response);
  bool Stop(mrcp_message_t* request, mrcp_message_t* response, bool bargeIn);
  bool Pause(mrcp_message_t* response, bool pause);

  // The SPEAK's life.
  void BeginSpeak(mrcp_message_t* request, mrcp_message_t* response);
  void StartNextQueued();
  int PrepareSpeak(struct Speak& speak);
  int DetermineParams(struct Speak& speak);
  void ApplyVendorParameters(struct Speak& speak, const apt_pair_arr_t* pairs);
  void SetSynthParameter(struct Speak& speak, const std::string& name, const std::string& value);
  bool StartSynthesis();
  bool PlayFile(const SynthSegment& segment);
  bool RequestSynthesis(const SynthSegment& segment);
  bool FailOver(WebSocketConnection::CompletionCause cause);
  void ProcessSynthError(int status, const std::string& reason);
  void WriteAudio(const void* data, size_t size);
  void WriteEndOfSpeech();
  void OnAudioAvailable();
  // The SPEAK is over; nothing more is sent for it.
  void FinishSpeak();
  void FailSpeak(struct Speak& speak, int status, const std::string& reason);
  void SendSpeakComplete(struct Speak& speak, int cause, const std::string& reason);
  AuthProfile* SelectProfile();
  void ReleaseProfile();

  // Media state, under m_MediaMutex.
  void SetMediaState(MediaState state);
  void StartMedia(uint64_t generation);

  const char* LogTag() const;

  Engine* m_pEngine;
  apr_pool_t* m_pPool;  // the chunk buffer's own, so that it exists for as long as the media thread may read
  mpf_media_chunk_buffer_t* m_pBuffer;
  std::shared_ptr<Link> m_pLink;

  // Event thread.
  SpeakPhase m_Phase;
  std::unique_ptr<struct Speak> m_pActive;
  std::deque<mrcp_message_t*> m_Queue;  // SPEAKs answered PENDING, in arrival order
  uint64_t m_Generation;                // of the active SPEAK, counted per SPEAK
  uint64_t m_SynthesisCounter;
  uint64_t m_Synthesis;     // the request in flight, 0 when none
  uint64_t m_SegmentAudio;  // bytes the request in flight delivered
  bool m_EndWritten;        // the end of speech is in the buffer
  bool m_Paused;
  unsigned m_SamplingRate;
  std::string m_CodecName;
  std::string m_ChannelKeyFile;  // subscription-key-file of the channel (attribute or request)
  WebSocketConnection* m_pConnection;
  AuthProfile* m_pProfile;  // in use by this channel (counted by the engine's registry)
  std::string m_ProfileKeyFile;
  bool m_ServiceClosing;

  std::mutex m_MediaMutex;
  uint64_t m_MediaGeneration;  // guarded by m_MediaMutex
  MediaState m_MediaState;     // guarded by m_MediaMutex
};

}  // namespace OXA_NS

#endif  // OXA_LUMO_CHANNEL_H
