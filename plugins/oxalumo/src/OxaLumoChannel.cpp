/*
 * Runs an MRCP synthesizer channel. SPEAKs are active one at a time and wait in a queue otherwise.
 * Each SPEAK's content is a list of segments, either played from local wave files or synthesized
 * over a WebSocket connection, and the audio goes into a chunk buffer that the media thread reads
 * frame by frame. Connection replies reach the event thread through a shared Link and are matched
 * against the current synthesis number. The first audio or the end of speech sends IN-PROGRESS and
 * starts media; the media thread posts SpeechDoneEvent on the end marker, which sends
 * SPEAK-COMPLETE and starts the next queued SPEAK. m_MediaMutex guards the media state and buffer
 * between the threads.
 */
#include "OxaLumoChannel.h"

#include "OxaConfigUtils.h"
#include "OxaLog.h"
#include "OxaLumoEngine.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace OXA_NS {

// One SPEAK from its acceptance to its end.
struct Channel::Speak {
  // The request's pool also backs strings made for this SPEAK, such as the generated GUID and
  // parsed vendor text.
  mrcp_message_t* m_pRequest = nullptr;
  // Held until the first audio; null for a SPEAK that waited in the queue (its PENDING went out).
  mrcp_message_t* m_pResponse = nullptr;
  SpeakParams m_Params;
  SynthContent m_Content;
  CacheControl m_CacheControl;
  std::string m_LoggingTag;
  std::string m_Guid;
  std::string m_ServiceUri;
  std::list<ServiceEndpoint*> m_Tried;  // endpoints this SPEAK has used
  bool m_KillOnBargeIn = true;
  // Stays UNKNOWN unless a failure sets ERROR; ProcessSpeechDone turns UNKNOWN into NORMAL.
  int m_Cause = SYNTHESIZER_COMPLETION_CAUSE_UNKNOWN;
  std::string m_Reason;  // Completion-Reason of a failure
};

// What the connection on the client loop reports through: it outlives the channel, which lets go
// of it by clearing the channel pointer, so that nothing posted after that reaches the channel.
class Channel::Link : public WebSocketConnection::Handler, public std::enable_shared_from_this<Link> {
 public:
  // The channel pointer is the only link back to the channel and becomes null at Detach; the
  // processor is fixed for the Link's lifetime.
  Link(Channel* channel, Trelka::AsyncEventProcessor* processor) : m_pChannel(channel), m_pProcessor(processor) {}

  void OnSynthData(uint64_t synthesis, const char* data, size_t size) override {
    // The bytes are copied into the event, which owns them. shared_from_this keeps the Link alive
    // until the event has run, even after the channel is gone.
    Trelka::Post<DataEvent>(m_pProcessor, shared_from_this(), synthesis, std::string(data, size));
  }
  void OnSynthComplete(uint64_t synthesis, const WebSocketConnection::Outcome& outcome) override {
    Trelka::Post<CompleteEvent>(m_pProcessor, shared_from_this(), synthesis, outcome);
  }
  void OnClose() override { Trelka::Post<ClosedEvent>(m_pProcessor, shared_from_this()); }

  // Event thread.
  Channel* GetChannel() const { return m_pChannel.load(std::memory_order_acquire); }
  // The release store pairs with the acquire load in GetChannel; events already queued find null
  // after this and do nothing.
  void Detach() { m_pChannel.store(nullptr, std::memory_order_release); }

 private:
  class DataEvent : public Trelka::AsyncEvent {
   public:
    DataEvent(std::shared_ptr<Link> link, uint64_t synthesis, std::string audio)
        : m_pLink(std::move(link)), m_Synthesis(synthesis), m_Audio(std::move(audio)) {}
    void Process() override {
      // The channel compares the synthesis number itself, so data from a cancelled or replaced
      // request is dropped there.
      if (Channel* channel = m_pLink->GetChannel()) channel->ProcessSynthData(m_Synthesis, m_Audio);
    }

   private:
    std::shared_ptr<Link> m_pLink;
    uint64_t m_Synthesis;
    std::string m_Audio;
  };

  class CompleteEvent : public Trelka::AsyncEvent {
   public:
    CompleteEvent(std::shared_ptr<Link> link, uint64_t synthesis, const WebSocketConnection::Outcome& outcome)
        : m_pLink(std::move(link)), m_Synthesis(synthesis), m_Outcome(outcome) {}
    void Process() override {
      if (Channel* channel = m_pLink->GetChannel()) channel->ProcessSynthComplete(m_Synthesis, m_Outcome);
    }

   private:
    std::shared_ptr<Link> m_pLink;
    uint64_t m_Synthesis;
    WebSocketConnection::Outcome m_Outcome;
  };

  class ClosedEvent : public Trelka::AsyncEvent {
   public:
    explicit ClosedEvent(std::shared_ptr<Link> link) : m_pLink(std::move(link)) {}
    void Process() override {
      if (Channel* channel = m_pLink->GetChannel()) channel->ProcessServiceClosed();
    }

   private:
    std::shared_ptr<Link> m_pLink;
  };

  std::atomic<Channel*> m_pChannel;
  Trelka::AsyncEventProcessor* const m_pProcessor;
};

// Posted by the media thread when it has read the end of speech; the server destroys the channel
// only after its media stopped, and behind every event already queued for it.
class Channel::SpeechDoneEvent : public Trelka::AsyncEvent {
 public:
  SpeechDoneEvent(Channel* channel, uint64_t generation) : m_pChannel(channel), m_Generation(generation) {}
  // The generation lets the channel ignore an event that belongs to an earlier SPEAK.
  void Process() override { m_pChannel->ProcessSpeechDone(m_Generation); }

 private:
  Channel* m_pChannel;
  uint64_t m_Generation;
};

namespace {

// A null buffer gives an empty string instead of constructing a string from a null pointer.
std::string MessageString(const apt_str_t& text) { return text.buf ? std::string(text.buf, text.length) : ""; }

// A request's GUID goes into a header: letters, digits and dashes only.
bool IsGuidText(const std::string& text) {
  // Empty text and anything over 64 characters are rejected; "ab-12" passes, while "a b" fails on
  // its space.
  if (text.empty() || text.size() > 64) return false;
  for (unsigned char c : text) {
    // Each byte is passed to isalnum as unsigned char, as the function requires for values above
    // 127.
    if (!isalnum(c) && c != '-') return false;
  }
  return true;
}

}  // namespace

Channel::Channel(Engine* engine)
    : ChannelBase(engine),
      m_pEngine(engine),
      m_pPool(nullptr),
      m_pBuffer(nullptr),
      m_Phase(SPEAK_IDLE),
      m_Generation(0),
      m_SynthesisCounter(0),
      m_Synthesis(0),
      m_SegmentAudio(0),
      m_EndWritten(false),
      m_Paused(false),
      m_SamplingRate(0),
      m_pConnection(nullptr),
      m_pProfile(nullptr),
      m_ServiceClosing(false),
      m_MediaGeneration(0),
      m_MediaState(MEDIA_IDLE) {
  // When the pool cannot be made the buffer stays null, and every use of m_pBuffer checks for
  // that, so the channel then buffers no audio.
  if (apr_pool_create(&m_pPool, nullptr) == APR_SUCCESS) m_pBuffer = mpf_media_chunk_buffer_create(m_pPool);
  // The Link carries this channel's pointer until ProcessRelease detaches it.
  m_pLink = std::make_shared<Link>(this, engine->GetEventProcessor());
}

Channel::~Channel() {
  // Released on the event thread already (ProcessRelease), or closed.
  if (m_pBuffer) mpf_media_chunk_buffer_destroy(m_pBuffer);
  // The buffer is destroyed before the pool it was created in.
  if (m_pPool) apr_pool_destroy(m_pPool);
}

const char* Channel::LogTag() const { return GetTag(); }

// ---------- open and close ----------

void Channel::OnOpen() {
  // Read once at open; a subscription-key-file vendor parameter can replace it later.
  const char* keyFile = mrcp_engine_channel_attrib_get(GetMrcpChannel(), "subscription-key-file");
  if (keyFile) m_ChannelKeyFile = keyFile;
}

void Channel::OnClose() {
  // Nothing more is said about SPEAKs of a channel that closes.
  if (m_Synthesis) CancelRequest(m_Synthesis);
  m_Synthesis = 0;
  m_pActive.reset();
  m_Queue.clear();
  m_Phase = SPEAK_IDLE;
  SetMediaState(MEDIA_IDLE);
  if (m_pBuffer) mpf_media_chunk_buffer_restart(m_pBuffer);
  // CloseService returns true when the loop will report the close. The profile is then released in
  // ProcessServiceClosed; otherwise it is released here.
  m_ServiceClosing = CloseService();
  if (!m_ServiceClosing) ReleaseProfile();
}

void Channel::ProcessRelease() {
  TRELKA_DCHECK_RUN_ON(m_pEngine->GetEventProcessor());
  // Detached first, so events already queued for this channel do nothing from here on.
  m_pLink->Detach();
  m_pActive.reset();
  m_Queue.clear();
  m_Phase = SPEAK_IDLE;
  m_Synthesis = 0;
  SetMediaState(MEDIA_IDLE);
  // The loop ends the connection, telling no one.
  WebSocketConnection::Close(m_pConnection, false);
  // Cleared so that a later StartRequest builds a new connection instead of reusing the closed
  // one.
  m_pConnection = nullptr;
  m_ServiceClosing = false;
  ReleaseProfile();
}

void Channel::ProcessServiceClosed() {
  TRELKA_DCHECK_RUN_ON(m_pEngine->GetEventProcessor());
  // A close the channel did not ask for leaves the profile and the pending close alone.
  if (!m_ServiceClosing) return;
  m_ServiceClosing = false;
  ReleaseProfile();
  ProcessPendingClose();
}

bool Channel::StartRequest(const WebSocketConnection::SynthRequest& request) {
  // The connection is built lazily on the first synthesis from the engine settings of that moment.
  // An existing connection keeps the settings it was built with.
  if (!m_pConnection) {
    const SynthSettings& settings = m_pEngine->GetSynthSettings();
    WebSocketConnection::Settings connection;
    connection.m_HttpProxy = settings.m_HttpProxy;
    connection.m_RequestTimeout = settings.m_RequestTimeout;
    connection.m_Persistent = settings.m_PersistentConnection;
    m_pConnection = new WebSocketConnection(GetId(), connection, m_pLink, m_pEngine->GetWebSocketClient());
  }
  // False when the request could not be posted; RequestSynthesis then clears m_Synthesis.
  return m_pConnection->PostSynthRequest(request);
}

void Channel::CancelRequest(uint64_t synthesis) {
  if (m_pConnection) m_pConnection->PostCancel(synthesis);
}

bool Channel::CloseService() {
  if (!m_pConnection) return false;
  // The pointer is cleared before Close, so the channel never touches this connection again and
  // the next StartRequest makes a new one.
  WebSocketConnection* connection = m_pConnection;
  m_pConnection = nullptr;
  // The loop answers unless it has ended, in which case the connection is gone already.
  const bool running = m_pEngine->GetWebSocketClient() && m_pEngine->GetWebSocketClient()->IsRunning();
  WebSocketConnection::Close(connection, true);
  return running;
}

// ---------- requests ----------

bool Channel::DispatchRequest(mrcp_message_t* request, mrcp_message_t* response) {
  switch (request->start_line.method_id) {
    case SYNTHESIZER_SPEAK:
      return Speak(request, response);
    case SYNTHESIZER_STOP:
      return Stop(request, response, false);
    case SYNTHESIZER_BARGE_IN_OCCURRED:
      return Stop(request, response, true);
    // PAUSE and RESUME share one method, which the flag tells apart.
    case SYNTHESIZER_PAUSE:
      return Pause(response, true);
    case SYNTHESIZER_RESUME:
      return Pause(response, false);
    default:
      // SET-PARAMS, GET-PARAMS, CONTROL, DEFINE-LEXICON: answered as they are.
      return false;
  }
}

bool Channel::Speak(mrcp_message_t* request, mrcp_message_t* response) {
  // A second SPEAK is answered PENDING at once and its response is not kept, so later it can only
  // end through a SPEAK-COMPLETE event.
  if (m_pActive) {
    apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Queue SPEAK [%" APR_SIZE_T_FMT "] behind [%" APR_SIZE_T_FMT "] <%s@%s>",
            request->start_line.request_id, m_pActive->m_pRequest->start_line.request_id, GetId().c_str(), LogTag());
    response->start_line.request_state = MRCP_REQUEST_STATE_PENDING;
    SendMessage(response);
    m_Queue.push_back(request);
    return true;
  }
  BeginSpeak(request, response);
  // When BeginSpeak failed at once, m_pActive is still null and a queued SPEAK gets its turn.
  StartNextQueued();
  return true;
}

void Channel::StartNextQueued() {
  // A loop, not recursion: each SPEAK that fails at once lets the next one start here.
  while (!m_pActive && !m_Queue.empty()) {
    mrcp_message_t* request = m_Queue.front();
    m_Queue.pop_front();
    // A queued SPEAK has no response left to send, so a failure is reported as SPEAK-COMPLETE.
    BeginSpeak(request, nullptr);
  }
}

void Channel::BeginSpeak(mrcp_message_t* request, mrcp_message_t* response) {
  // The struct keyword is needed because the member function Speak hides the type's name inside
  // Channel.
  std::unique_ptr<struct Speak> speak(new struct Speak());
  speak->m_pRequest = request;
  speak->m_pResponse = response;
  const int status = PrepareSpeak(*speak);
  if (status != MRCP_STATUS_CODE_SUCCESS) {
    // A SPEAK that cannot be prepared is answered at once and never becomes active.
    FailSpeak(*speak, status, "");
    return;
  }
  m_pActive = std::move(speak);
  m_Phase = SPEAK_STARTING;
  // A new generation makes any SpeechDoneEvent from an earlier SPEAK carry an older number, so it
  // is ignored.
  m_Generation++;
  m_EndWritten = false;
  m_Paused = false;
  m_Synthesis = 0;
  m_SegmentAudio = 0;
  // StartMedia empties the buffer and holds media idle until OnAudioAvailable starts it.
  StartMedia(m_Generation);
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Start SPEAK [%" APR_SIZE_T_FMT "] segments [%d] <%s@%s>",
          request->start_line.request_id, static_cast<int>(m_pActive->m_Content.GetCount()), GetId().c_str(), LogTag());
  // A failed start goes through the error path while the phase is still STARTING, so the SPEAK is
  // finished and answered with METHOD_NOT_ALLOWED.
  if (!StartSynthesis()) ProcessSynthError(MRCP_STATUS_CODE_METHOD_NOT_ALLOWED, "the synthesis could not start");
}

int Channel::PrepareSpeak(struct Speak& speak) {
  const mpf_codec_descriptor_t* codec = mrcp_engine_source_stream_codec_get(GetMrcpChannel());
  if (!codec) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "No Codec Descriptor Available <%s@%s>", GetId().c_str(), LogTag());
    return MRCP_STATUS_CODE_METHOD_NOT_ALLOWED;
  }
  // The rate and codec name are stored on the channel for this SPEAK; PlayFile checks waveforms
  // against them, and the synthesis request asks for this rate.
  m_SamplingRate = codec->sampling_rate;
  m_CodecName = MessageString(codec->name);
  if (m_pBuffer)
    mpf_media_chunk_buffer_silence_set(m_pBuffer, mpf_media_chunk_buffer_codec_silence(m_CodecName.c_str()));

  // Without a selector, the service URI comes later from a vendor parameter or from the profile.
  if (ServiceEndpointSelector* selector = m_pEngine->GetServiceEndpointSelector()) {
    ServiceEndpoint* endpoint = selector->Select(speak.m_Tried);
    if (!endpoint) {
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "No Service Endpoint Available <%s@%s>", GetId().c_str(), LogTag());
      return MRCP_STATUS_CODE_METHOD_FAILED;
    }
    speak.m_ServiceUri = endpoint->GetServiceUri();
    // The tried list is what FailOver later hands to Select.
    speak.m_Tried.push_back(endpoint);
  }
  const int status = DetermineParams(speak);
  if (status != MRCP_STATUS_CODE_SUCCESS) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Determine Params <%s@%s>", GetId().c_str(), LogTag());
    return status;
  }
  std::string vendorText;
  // Vendor parameters carried in the content are applied before Compose's result is checked.
  const bool composed = speak.m_Content.Compose(speak.m_Params, m_pEngine->GetSynthSettings().m_BypassSsml, vendorText,
                                                speak.m_pRequest->pool);
  if (!vendorText.empty()) {
    apt_pair_arr_t* pairs = apt_pair_array_create(4, speak.m_pRequest->pool);
    apt_str_t text;
    apt_string_assign_n(&text, vendorText.data(), vendorText.size(), speak.m_pRequest->pool);
    // Text that does not parse as pairs is ignored.
    if (pairs && apt_pair_array_parse(pairs, &text, speak.m_pRequest->pool)) ApplyVendorParameters(speak, pairs);
  }
  if (!composed) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Compose Content <%s@%s>", GetId().c_str(), LogTag());
    return MRCP_STATUS_CODE_MISSING_PARAM;
  }
  return MRCP_STATUS_CODE_SUCCESS;
}

int Channel::DetermineParams(struct Speak& speak) {
  mrcp_message_t* request = speak.m_pRequest;
  SpeakParams& params = speak.m_Params;
  // An empty body fails with MISSING_PARAM before any header is read.
  if (!request->body.buf || request->body.length == 0) return MRCP_STATUS_CODE_MISSING_PARAM;
  params.m_Content.assign(request->body.buf, request->body.length);

  const SynthSettings& settings = m_pEngine->GetSynthSettings();
  // Engine settings are the defaults, and each is replaced only when its header is present.
  params.m_Language = settings.m_Language;
  params.m_VoiceGender = settings.m_VoiceGender;
  params.m_VoiceName = settings.m_VoiceName;
  params.m_Prosody = settings.m_Prosody;

  const mrcp_synth_header_t* header = static_cast<const mrcp_synth_header_t*>(mrcp_resource_header_get(request));
  if (!header) return MRCP_STATUS_CODE_METHOD_FAILED;
  if (mrcp_resource_header_property_check(request, SYNTHESIZER_HEADER_SPEECH_LANGUAGE))
    params.m_Language = MessageString(header->speech_language);
  // A gender value beyond VOICE_GENDER_UNDEFINED is ignored, so the configured gender stays.
  if (mrcp_resource_header_property_check(request, SYNTHESIZER_HEADER_VOICE_GENDER) &&
      header->voice_param.gender <= VOICE_GENDER_UNDEFINED)
    params.m_VoiceGender = header->voice_param.gender;
  if (mrcp_resource_header_property_check(request, SYNTHESIZER_HEADER_VOICE_NAME))
    params.m_VoiceName = MessageString(header->voice_param.name);
  if (mrcp_resource_header_property_check(request, SYNTHESIZER_HEADER_PROSODY_VOLUME))
    params.m_Prosody.m_Volume = header->prosody_param.volume;
  if (mrcp_resource_header_property_check(request, SYNTHESIZER_HEADER_PROSODY_RATE))
    params.m_Prosody.m_Rate = header->prosody_param.rate;
  if (mrcp_resource_header_property_check(request, SYNTHESIZER_HEADER_KILL_ON_BARGE_IN))
    speak.m_KillOnBargeIn = header->kill_on_barge_in ? true : false;

  const mrcp_generic_header_t* generic = mrcp_generic_header_get(request);
  std::string contentType;
  if (generic && mrcp_generic_header_property_check(request, GENERIC_HEADER_CONTENT_TYPE))
    contentType = MessageString(generic->content_type);
  if (generic && mrcp_generic_header_property_check(request, GENERIC_HEADER_LOGGING_TAG))
    speak.m_LoggingTag = MessageString(generic->logging_tag);
  if (generic && mrcp_generic_header_property_check(request, GENERIC_HEADER_CACHE_CONTROL))
    speak.m_CacheControl.Parse(MessageString(generic->cache_control));
  // Header vendor parameters are applied here, before those in the content are applied in
  // PrepareSpeak, so the content wins when both name the same parameter.
  if (generic && mrcp_generic_header_property_check(request, GENERIC_HEADER_VENDOR_SPECIFIC_PARAMS))
    ApplyVendorParameters(speak, generic->vendor_specific_params);

  if (contentType.empty()) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Missing Content-Type <%s@%s>", GetId().c_str(), LogTag());
    return MRCP_STATUS_CODE_MISSING_PARAM;
  }
  if (params.DetermineContentType(contentType) == SYNTH_CONTENT_UNSUPPORTED) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Unsupported Content Type [%s] <%s@%s>", contentType.c_str(),
            GetId().c_str(), LogTag());
    return MRCP_STATUS_CODE_UNSUPPORTED_PARAM_VALUE;
  }
  return MRCP_STATUS_CODE_SUCCESS;
}

void Channel::ApplyVendorParameters(struct Speak& speak, const apt_pair_arr_t* pairs) {
  if (!pairs) return;
  for (int i = 0; i < pairs->nelts; i++) {
    const apt_pair_t* pair = &APR_ARRAY_IDX(pairs, i, apt_pair_t);
    if (!pair->name.buf || !pair->value.buf) continue;
    std::string value = MessageString(pair->value);
    // One pair of surrounding double quotes is removed, so "abc" in quotes becomes abc; a lone
    // quote character is left as it is.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    SetSynthParameter(speak, MessageString(pair->name), value);
  }
}

void Channel::SetSynthParameter(struct Speak& speak, const std::string& name, const std::string& value) {
  apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Set Parameter [%s] to [%s] <%s@%s>", name.c_str(), value.c_str(),
          GetId().c_str(), LogTag());
  if (name == "service-uri") {
    // A caller's text never picks where our credentials go: only an address the configuration
    // names is taken.
    bool known = false;
    // The loop walks every endpoint, and known stays true after the first match.
    for (const ServiceEndpoint* endpoint : m_pEngine->GetServiceEndpointManager().GetEndpoints())
      known = known || endpoint->GetServiceUri() == value;
    AuthProfile* profile = m_pEngine->GetDefaultProfile();
    known = known || (profile && profile->GetServiceEndpoint() == value);
    if (known)
      speak.m_ServiceUri = value;
    else
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Service URI Not Configured [%s] <%s@%s>", value.c_str(), GetId().c_str(),
              LogTag());
  } else if (name == "voice-name") {
    speak.m_Params.m_VoiceName = value;
  } else if (name == "voice-gender") {
    if (!SynthSettings::ParseVoiceGender(value, speak.m_Params.m_VoiceGender))
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Unknown Value [%s] of Parameter [%s] <%s@%s>", value.c_str(),
              name.c_str(), GetId().c_str(), LogTag());
  } else if (name == "logging-tag") {
    speak.m_LoggingTag = value;
  } else if (name == "guid") {
    if (IsGuidText(value))
      speak.m_Guid = value;
    else
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Unknown Value [%s] of Parameter [%s] <%s@%s>", value.c_str(),
              name.c_str(), GetId().c_str(), LogTag());
  } else if (name == "subscription-key-file") {
    // This is stored on the channel, not on the SPEAK, so it stays in force for later SPEAKs;
    // SelectProfile picks it up.
    m_ChannelKeyFile = value;
  } else {
    apt_log(OXA_LOG_MARK, APT_PRIO_DEBUG, "Unknown Parameter [%s] <%s@%s>", name.c_str(), GetId().c_str(), LogTag());
  }
}

bool Channel::Stop(mrcp_message_t* request, mrcp_message_t* response, bool bargeIn) {
  // Which SPEAKs end: a barge-in ends them all when the active one may be cut off; a STOP those
  // its Active-Request-Id-List names, or all.
  bool all = true;
  std::vector<mrcp_request_id> named;
  if (bargeIn) {
    // A barge-in with no active SPEAK stops nothing. When the active SPEAK must not be cut off,
    // the queued ones are kept as well.
    all = m_pActive && m_pActive->m_KillOnBargeIn;
  } else if (mrcp_generic_header_property_check(request, GENERIC_HEADER_ACTIVE_REQUEST_ID_LIST)) {
    all = false;
    const std::string list = MessageString(request->generic_header.active_request_id_list);
    const char* p = list.c_str();
    while (*p) {
      char* end = nullptr;
      // strtoull skips leading spaces, and any other character that starts no number is skipped
      // one at a time. For example, "3, 5" yields 3, skips the comma, then yields 5.
      const unsigned long long id = strtoull(p, &end, 10);
      if (end == p) {
        p++;
        continue;
      }
      named.push_back(static_cast<mrcp_request_id>(id));
      p = end;
    }
  }
  auto selected = [&](const mrcp_message_t* speak) {
    // A barge-in names no ids, so its answer is whatever all says.
    if (bargeIn || all) return all;
    for (mrcp_request_id id : named)
      if (id == speak->start_line.request_id) return true;
    return false;
  };

  std::string stopped;
  // Builds a comma-separated list of the stopped ids, the active one first and then the queued
  // ones in order.
  auto note = [&stopped](const mrcp_message_t* speak) {
    if (!stopped.empty()) stopped += ",";
    stopped += std::to_string(speak->start_line.request_id);
  };
  if (m_pActive && selected(m_pActive->m_pRequest)) {
    note(m_pActive->m_pRequest);
    apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Stop SPEAK [%" APR_SIZE_T_FMT "] <%s@%s>",
            m_pActive->m_pRequest->start_line.request_id, GetId().c_str(), LogTag());
    // Every request is answered once: a SPEAK stopped before its first audio was accepted.
    if (m_pActive->m_pResponse) {
      m_pActive->m_pResponse->start_line.request_state = MRCP_REQUEST_STATE_INPROGRESS;
      SendMessage(m_pActive->m_pResponse);
      m_pActive->m_pResponse = nullptr;
    }
    // FinishSpeak cancels the synthesis and discards buffered audio. A stopped SPEAK gets no
    // SPEAK-COMPLETE; the STOP response's id list reports it.
    FinishSpeak();
  }
  for (auto it = m_Queue.begin(); it != m_Queue.end();) {
    if (selected(*it)) {
      note(*it);
      // A queued SPEAK removed here gets no further message.
      it = m_Queue.erase(it);
    } else {
      ++it;
    }
  }
  if (!stopped.empty()) {
    mrcp_generic_header_t* generic = mrcp_generic_header_prepare(response);
    apt_string_assign(&generic->active_request_id_list, stopped.c_str(), response->pool);
    mrcp_generic_header_property_add(response, GENERIC_HEADER_ACTIVE_REQUEST_ID_LIST);
  }
  SendMessage(response);
  // When only the active SPEAK was stopped, the next queued one starts now.
  StartNextQueued();
  return true;
}

bool Channel::Pause(mrcp_message_t* response, bool pause) {
  // A PAUSE while already paused, or a RESUME while playing, changes nothing but is still
  // answered.
  if (m_pActive && m_Paused != pause) {
    m_Paused = pause;
    apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "%s SPEAK [%" APR_SIZE_T_FMT "] <%s@%s>", pause ? "Pause" : "Resume",
            m_pActive->m_pRequest->start_line.request_id, GetId().c_str(), LogTag());
    // Before speaking starts only m_Paused changes; OnAudioAvailable reads it when media begins.
    if (m_Phase == SPEAK_SPEAKING) {
      std::lock_guard<std::mutex> lock(m_MediaMutex);
      // The end of speech may have been read already: the SPEAK completes whatever is asked now.
      if (m_MediaState == (pause ? MEDIA_PLAYING : MEDIA_PAUSED)) m_MediaState = pause ? MEDIA_PAUSED : MEDIA_PLAYING;
    }
  }
  // The active SPEAK's id is reported whether or not its state changed.
  if (m_pActive) {
    mrcp_generic_header_t* generic = mrcp_generic_header_prepare(response);
    apt_string_assign(&generic->active_request_id_list,
                      std::to_string(m_pActive->m_pRequest->start_line.request_id).c_str(), response->pool);
    mrcp_generic_header_property_add(response, GENERIC_HEADER_ACTIVE_REQUEST_ID_LIST);
  }
  SendMessage(response);
  return true;
}

// ---------- synthesis ----------

bool Channel::StartSynthesis() {
  SynthContent& content = m_pActive->m_Content;
  // File segments at the front are played at once, one after another, until a text or SSML segment
  // needs the service. Content made only of files ends with the end of speech written here.
  while (!content.IsEmpty()) {
    const SynthSegment& segment = content.Front();
    // Returns after posting the request; the segment stays at the front until ProcessSynthComplete
    // removes it on success.
    if (segment.m_Kind == SYNTH_SEGMENT_TEXT || segment.m_Kind == SYNTH_SEGMENT_SSML) return RequestSynthesis(segment);
    // A file that cannot be played returns false and leaves that segment at the front.
    if (!PlayFile(segment)) return false;
    content.PopFront();
  }
  WriteEndOfSpeech();
  return true;
}

bool Channel::PlayFile(const SynthSegment& segment) {
  const WaveformManagerSettings& settings = m_pEngine->GetWaveformSettings();
  std::string path;
  // Only a file inside a playback folder, or a URI under the local base URI, resolves to a path.
  if (!ResolveSegmentFile(segment, settings.m_BaseUri, settings.GetPlaybackFolders(), path)) {
    if (segment.m_Kind == SYNTH_SEGMENT_FILE)
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "File Outside the Playback Folders [%s] <%s@%s>",
              segment.m_Content.c_str(), GetId().c_str(), LogTag());
    else
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Only local HTTP URI supported [%s] <%s@%s>", segment.m_Content.c_str(),
              GetId().c_str(), LogTag());
    return false;
  }
  apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Play File [%s] <%s@%s>", path.c_str(), GetId().c_str(), LogTag());
  std::string audio;
  WaveInfo info;
  if (!LoadWaveFile(path, kMaxWaveDataSize, audio, info)) return false;
  if (!IsWavePlayable(info, m_CodecName, m_SamplingRate)) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Waveform Does Not Fit the Stream [%s] %s/%u <%s@%s>", path.c_str(),
            m_CodecName.c_str(), m_SamplingRate, GetId().c_str(), LogTag());
    return false;
  }
  // The whole waveform is buffered in one write.
  WriteAudio(audio.data(), audio.size());
  return true;
}

AuthProfile* Channel::SelectProfile() {
  // The channel's own key file, else the engine's.
  const std::string& keyFile = m_ChannelKeyFile;
  // With no key file the engine's default profile is used, and any profile of the channel's own is
  // released.
  if (keyFile.empty()) {
    ReleaseProfile();
    return m_pEngine->GetDefaultProfile();
  }
  // An existing profile is reused only while the key file is unchanged.
  if (m_pProfile && m_ProfileKeyFile == keyFile) return m_pProfile;
  ReleaseProfile();
  // On failure m_pProfile stays null and the stored key file stays empty, so the next call tries
  // again.
  m_pProfile = m_pEngine->CreateAuthProfile(keyFile, true);
  if (m_pProfile) {
    m_ProfileKeyFile = keyFile;
    apt_log(OXA_LOG_MARK, APT_PRIO_INFO, "Set Subscription Profile [%s] <%s@%s>", keyFile.c_str(), GetId().c_str(),
            LogTag());
  }
  return m_pProfile;
}

void Channel::ReleaseProfile() {
  if (m_pProfile) m_pEngine->ReleaseAuthProfile(m_pProfile);
  m_pProfile = nullptr;
  m_ProfileKeyFile.clear();
}

bool Channel::RequestSynthesis(const SynthSegment& segment) {
  struct Speak& speak = *m_pActive;
  WebSocketConnection::SynthRequest request;
  // Only SSML segments can bypass voice selection; plain text always has SSML composed around it.
  const bool bypass = m_pEngine->GetSynthSettings().m_BypassSsml && segment.m_Kind == SYNTH_SEGMENT_SSML;
  if (bypass) {
    request.m_Ssml = segment.m_Content;
  } else {
    const VoiceFont* voice = m_pEngine->GetVoices().SelectVoice(speak.m_Params.m_Language, segment.m_VoiceName,
                                                                segment.m_VoiceGender, GetId().c_str(), LogTag());
    if (!voice) {
      apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "No Voice Found for Language [%s] Name [%s] <%s@%s>",
              speak.m_Params.m_Language.c_str(), segment.m_VoiceName.c_str(), GetId().c_str(), LogTag());
      return false;
    }
    // The flag tells ComposeSsml that the segment is plain text.
    SynthContent::ComposeSsml(speak.m_Params, segment, *voice, segment.m_Kind == SYNTH_SEGMENT_TEXT, request.m_Ssml);
  }
  AuthProfile* profile = SelectProfile();
  if (!profile) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "No Subscription Profile <%s@%s>", GetId().c_str(), LogTag());
    return false;
  }
  // A URI chosen by a vendor parameter or the endpoint selector takes precedence over the
  // profile's endpoint.
  request.m_ServiceUri = speak.m_ServiceUri.empty() ? profile->GetServiceEndpoint() : speak.m_ServiceUri;
  if (request.m_ServiceUri.empty()) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "No Service URI <%s@%s>", GetId().c_str(), LogTag());
    return false;
  }
  // The GUID is made once per SPEAK and reused for every segment and every fail-over attempt.
  if (speak.m_Guid.empty()) {
    apt_str_t id;
    if (apt_unique_id_generate(&id, 32, speak.m_pRequest->pool)) speak.m_Guid = MessageString(id);
  }
  // The counter only grows, so each request, retries included, gets a new number and replies to an
  // earlier one no longer match m_Synthesis.
  request.m_Synthesis = ++m_SynthesisCounter;
  request.m_Guid = speak.m_Guid;
  request.m_SamplingRate = m_SamplingRate;
  request.m_pProfile = profile;
  // Set before posting, so data arriving for this request is accepted.
  m_Synthesis = request.m_Synthesis;
  m_SegmentAudio = 0;
  if (!StartRequest(request)) {
    m_Synthesis = 0;
    return false;
  }
  return true;
}

void Channel::ProcessSynthData(uint64_t synthesis, const std::string& audio) {
  TRELKA_DCHECK_RUN_ON(m_pEngine->GetEventProcessor());
  // Dropped when no SPEAK is active or when it belongs to an earlier synthesis.
  if (!m_pActive || synthesis != m_Synthesis) return;
  // Counts this segment's bytes, so FailOver is only tried while none has been played.
  m_SegmentAudio += audio.size();
  WriteAudio(audio.data(), audio.size());
}

void Channel::ProcessSynthComplete(uint64_t synthesis, const WebSocketConnection::Outcome& outcome) {
  TRELKA_DCHECK_RUN_ON(m_pEngine->GetEventProcessor());
  if (!m_pActive || synthesis != m_Synthesis) return;
  // Cleared first, so FinishSpeak does not cancel a synthesis that has already ended.
  m_Synthesis = 0;
  if (outcome.m_Cause == WebSocketConnection::CAUSE_SUCCESS) {
    // This segment is done; StartSynthesis moves on to the next one or writes the end of speech.
    m_pActive->m_Content.PopFront();
    if (!StartSynthesis()) ProcessSynthError(MRCP_STATUS_CODE_METHOD_FAILED, "the next segment could not start");
    return;
  }
  std::string reason = WebSocketConnection::GetCompletionCauseAsString(outcome.m_Cause);
  // The cause text gains " (503)" when the outcome carries status 503.
  if (outcome.m_Status) reason += " (" + std::to_string(outcome.m_Status) + ")";
  // Once audio of this segment was played, it cannot be asked for again elsewhere: the caller
  // would hear it twice.
  if (m_SegmentAudio == 0 && FailOver(outcome.m_Cause)) return;
  // An authentication error is reported as METHOD_NOT_ALLOWED and every other cause as
  // METHOD_FAILED.
  ProcessSynthError(outcome.m_Cause == WebSocketConnection::CAUSE_AUTH_ERROR ? MRCP_STATUS_CODE_METHOD_NOT_ALLOWED
                                                                             : MRCP_STATUS_CODE_METHOD_FAILED,
                    "synthesis failed: " + reason);
}

bool Channel::FailOver(WebSocketConnection::CompletionCause cause) {
  // Credentials and a refused request fail the same way everywhere.
  if (cause != WebSocketConnection::CAUSE_CONNECTION_ERROR && cause != WebSocketConnection::CAUSE_TIMEDOUT &&
      cause != WebSocketConnection::CAUSE_SERVICE_ERROR)
    return false;
  ServiceEndpointSelector* selector = m_pEngine->GetServiceEndpointSelector();
  // Fail-over needs both a selector and fail-over enabled in the endpoint manager.
  if (!selector || !m_pEngine->GetServiceEndpointManager().IsFailOverEnabled()) return false;
  ServiceEndpoint* endpoint = selector->Select(m_pActive->m_Tried);
  if (!endpoint) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "No Service Endpoint Available <%s@%s>", GetId().c_str(), LogTag());
    return false;
  }
  m_pActive->m_ServiceUri = endpoint->GetServiceUri();
  m_pActive->m_Tried.push_back(endpoint);
  apt_log(OXA_LOG_MARK, APT_PRIO_NOTICE, "Fail Over to [%s] <%s@%s>", endpoint->GetServiceUri().c_str(),
          GetId().c_str(), LogTag());
  // Retries the same front segment at the new endpoint. If that cannot start, false sends the
  // caller down the error path.
  return RequestSynthesis(m_pActive->m_Content.Front());
}

void Channel::ProcessSynthError(int status, const std::string& reason) {
  m_pActive->m_Cause = SYNTHESIZER_COMPLETION_CAUSE_ERROR;
  m_pActive->m_Reason = reason;
  // IN-PROGRESS has already gone out, so the failure is reported by SPEAK-COMPLETE with cause
  // ERROR after the buffered audio plays.
  if (m_Phase == SPEAK_SPEAKING) {
    // SPEAK-COMPLETE follows the audio already in the buffer.
    WriteEndOfSpeech();
    return;
  }
  // Moved out before FinishSpeak resets m_pActive, so this SPEAK survives long enough to be
  // answered.
  std::unique_ptr<struct Speak> speak = std::move(m_pActive);
  FinishSpeak();
  FailSpeak(*speak, status, reason);
  StartNextQueued();
}

void Channel::FailSpeak(struct Speak& speak, int status, const std::string& reason) {
  // A SPEAK not yet answered receives the failure as its one final response, with state COMPLETE
  // and the given status.
  if (speak.m_pResponse) {
    mrcp_message_t* response = speak.m_pResponse;
    speak.m_pResponse = nullptr;
    response->start_line.status_code = static_cast<mrcp_status_code_e>(status);
    response->start_line.request_state = MRCP_REQUEST_STATE_COMPLETE;
    mrcp_synth_header_t* header = static_cast<mrcp_synth_header_t*>(mrcp_resource_header_prepare(response));
    header->completion_cause = SYNTHESIZER_COMPLETION_CAUSE_ERROR;
    mrcp_resource_header_property_add(response, SYNTHESIZER_HEADER_COMPLETION_CAUSE);
    if (!reason.empty()) {
      apt_string_assign(&header->completion_reason, reason.c_str(), response->pool);
      mrcp_resource_header_property_add(response, SYNTHESIZER_HEADER_COMPLETION_REASON);
    }
    SendMessage(response);
  } else {
    // Its PENDING went out: a queued SPEAK ends with its event.
    SendSpeakComplete(speak, SYNTHESIZER_COMPLETION_CAUSE_ERROR, reason);
  }
}

void Channel::SendSpeakComplete(struct Speak& speak, int cause, const std::string& reason) {
  // Created in the request's pool; when creation fails, no completion is sent.
  mrcp_message_t* event = mrcp_event_create(speak.m_pRequest, SYNTHESIZER_SPEAK_COMPLETE, speak.m_pRequest->pool);
  if (!event) return;
  event->start_line.request_state = MRCP_REQUEST_STATE_COMPLETE;
  mrcp_synth_header_t* header = static_cast<mrcp_synth_header_t*>(mrcp_resource_header_prepare(event));
  header->completion_cause = static_cast<mrcp_synth_completion_cause_e>(cause);
  mrcp_resource_header_property_add(event, SYNTHESIZER_HEADER_COMPLETION_CAUSE);
  if (!reason.empty()) {
    apt_string_assign(&header->completion_reason, reason.c_str(), event->pool);
    mrcp_resource_header_property_add(event, SYNTHESIZER_HEADER_COMPLETION_REASON);
  }
  SendMessage(event);
}

void Channel::WriteAudio(const void* data, size_t size) {
  // An empty write neither buffers anything nor starts speaking.
  if (size == 0) return;
  if (!m_pBuffer || !mpf_media_chunk_buffer_audio_write(m_pBuffer, data, size)) {
    apt_log(OXA_LOG_MARK, APT_PRIO_WARNING, "Failed to Buffer Audio [%d bytes] <%s@%s>", static_cast<int>(size),
            GetId().c_str(), LogTag());
    return;
  }
  // The first audio of a SPEAK moves it from STARTING to SPEAKING.
  OnAudioAvailable();
}

void Channel::WriteEndOfSpeech() {
  // Written once per SPEAK; BeginSpeak and FinishSpeak reset the flag.
  if (m_EndWritten) return;
  m_EndWritten = true;
  if (m_pBuffer) mpf_media_chunk_buffer_event_write(m_pBuffer, MEDIA_FRAME_TYPE_EVENT);
  // A SPEAK without audio still completes: the media thread reads its end.
  OnAudioAvailable();
}

void Channel::OnAudioAvailable() {
  // Only the first call of a SPEAK acts; later audio finds the phase already SPEAKING.
  if (m_Phase != SPEAK_STARTING) return;
  m_Phase = SPEAK_SPEAKING;
  if (m_pActive->m_pResponse) {
    mrcp_message_t* response = m_pActive->m_pResponse;
    m_pActive->m_pResponse = nullptr;
    response->start_line.request_state = MRCP_REQUEST_STATE_INPROGRESS;
    SendMessage(response);
  }
  // A PAUSE received before the first audio takes effect here.
  SetMediaState(m_Paused ? MEDIA_PAUSED : MEDIA_PLAYING);
}

void Channel::ProcessSpeechDone(uint64_t generation) {
  TRELKA_DCHECK_RUN_ON(m_pEngine->GetEventProcessor());
  // For example, if SPEAK 1 is stopped and SPEAK 2 begins with a higher generation, a late event
  // carrying SPEAK 1's generation is dropped. The end must also have been written by the current
  // SPEAK.
  if (!m_pActive || generation != m_Generation || !m_EndWritten) return;
  apt_log(OXA_LOG_MARK, APT_PRIO_NOTICE, "Speech Complete <%s@%s>", GetId().c_str(), LogTag());
  std::unique_ptr<struct Speak> speak = std::move(m_pActive);
  // A failure recorded after speaking began has already set ERROR, which is kept.
  if (speak->m_Cause == SYNTHESIZER_COMPLETION_CAUSE_UNKNOWN) speak->m_Cause = SYNTHESIZER_COMPLETION_CAUSE_NORMAL;
  FinishSpeak();
  SendSpeakComplete(*speak, speak->m_Cause, speak->m_Reason);
  StartNextQueued();
}

void Channel::FinishSpeak() {
  // Cancels a synthesis still in flight, so no more of its audio arrives.
  if (m_Synthesis) CancelRequest(m_Synthesis);
  m_Synthesis = 0;
  m_pActive.reset();
  m_Phase = SPEAK_IDLE;
  m_EndWritten = false;
  m_Paused = false;
  // Whatever is left in the buffer is not played.
  std::lock_guard<std::mutex> lock(m_MediaMutex);
  // Set under the lock the media thread holds while reading, so Read never reads a buffer that is
  // being restarted.
  m_MediaState = MEDIA_IDLE;
  if (m_pBuffer) mpf_media_chunk_buffer_restart(m_pBuffer);
}

// ---------- media ----------

void Channel::SetMediaState(MediaState state) {
  std::lock_guard<std::mutex> lock(m_MediaMutex);
  m_MediaState = state;
}

void Channel::StartMedia(uint64_t generation) {
  std::lock_guard<std::mutex> lock(m_MediaMutex);
  // The generation is stored under the lock, so the end marker read later is reported with this
  // SPEAK's number.
  m_MediaGeneration = generation;
  m_MediaState = MEDIA_IDLE;
  if (m_pBuffer) mpf_media_chunk_buffer_restart(m_pBuffer);
}

bool Channel::Read(mpf_frame_t* frame) {
  uint64_t done = 0;
  {
    // Held for one frame's copy: the event thread's state changes and buffer restarts never fall
    // between the media thread's look at the state and its read.
    std::lock_guard<std::mutex> lock(m_MediaMutex);
    // When not playing (idle, paused or drained) the frame is returned untouched.
    if (m_MediaState != MEDIA_PLAYING || !m_pBuffer) return true;
    mpf_media_chunk_buffer_frame_read(m_pBuffer, frame);
    if (frame->type & MEDIA_FRAME_TYPE_EVENT) {
      // The end of speech has a frame of its own, which carries nothing.
      frame->type = MEDIA_FRAME_TYPE_NONE;
      m_MediaState = MEDIA_DRAINED;
      // DRAINED stops further reads until StartMedia or SetMediaState changes the state.
      done = m_MediaGeneration;
    } else {
      // An underrun is the codec's silence, still part of the speech.
      frame->type |= MEDIA_FRAME_TYPE_AUDIO;
    }
  }
  // Posted after the lock is released, with the generation captured while it was held.
  if (done) Trelka::Post<SpeechDoneEvent>(m_pEngine->GetEventProcessor(), this, done);
  return true;
}

}  // namespace OXA_NS
