// N concurrent recognitions of a recognizer plugin (oxazorv, oxavesk), in process on the host's
// server side, against its service's emulator, with audio paced in real time by the host's media
// thread.
//
//   recog_bench ROOT PLUGIN AUDIO STREAMS ROUNDS COMPLETIONS [NAME [RATE]]
//
// ROOT holds conf/NAME.xml (naming the emulator); NAME is the engine's name (default oxazorv),
// RATE the channels' sampling rate (default 8000); AUDIO is the utterance each channel says in
// each round, at 8 kHz. Prints the host process's CPU time per stream-second of audio, resident
// memory per open channel, media ticks that came late beside a bare thread's late wake-ups, and
// when the measured rounds ran (for the peer's CPU over the same time); writes one line
// "<id> <time> <recognize time>" per RECOGNITION-COMPLETE of the measured rounds to COMPLETIONS
// (CLOCK_REALTIME, taken as the plugin hands the message over, and as its RECOGNIZE was sent),
// where the emulator made the transcript "s<id>", for matching with the emulator's clock on its
// final results and its streams' arrival.
#include "HostBenchSupport.h"

#include <mrcphost/host_audio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using mrcphost::Millis;
using mrcphost::SteadyClock;

double WallClockNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Records the wall-clock arrival of every RECOGNITION-COMPLETE, on the plugin's thread, with when
// its channel's RECOGNIZE was sent.
class Completions : public mrcphost::Channel::Observer {
 public:
  void OnRecognize(const mrcphost::Channel* channel) {
    const double now = WallClockNow();
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Recognized[channel] = now;
  }
  void OnChannelMessage(mrcphost::Channel& channel, const mrcphost::WireMessage& message) override {
    if (message.type != MRCP_MESSAGE_TYPE_EVENT || message.name != "RECOGNITION-COMPLETE") return;
    const double now = WallClockNow();
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Lines.push_back(Line{now, m_Recognized[&channel], message.body});
  }
  struct Line {
    double m_Time;
    double m_Recognized;
    std::string m_Body;
  };
  std::mutex m_Mutex;
  std::vector<Line> m_Lines;                                // guarded by m_Mutex
  std::map<const mrcphost::Channel*, double> m_Recognized;  // guarded by m_Mutex
};

// The utterance, read once and kept in each codec and rate the channels negotiated: reading and
// converting the file for every request would count the benchmark's own work as the plugin's.
class Utterance {
 public:
  explicit Utterance(const std::string& path) : m_Path(path) {}
  const std::vector<uint8_t>* For(const mrcphost::Channel& channel, std::string* error) {
    const mpf_codec_descriptor_t* d = channel.Codec();
    if (!d) {
      *error = "channel " + channel.Id() + " takes no audio";
      return nullptr;
    }
    const std::string codec(d->name.buf, d->name.length);
    const std::string key = codec + "/" + std::to_string(d->sampling_rate);
    auto known = m_Bytes.find(key);
    if (known != m_Bytes.end()) return &known->second;
    mrcphost::AudioBuffer audio;
    std::vector<uint8_t> bytes;
    if (!mrcphost::ReadAudioFile(m_Path, d->sampling_rate, &audio, error) ||
        !mrcphost::ConvertAudio(audio, codec, d->sampling_rate, &bytes, error))
      return nullptr;
    return &m_Bytes.emplace(key, std::move(bytes)).first->second;
  }

 private:
  const std::string m_Path;
  std::map<std::string, std::vector<uint8_t>> m_Bytes;
};

const char* const kRecognize =
    "MRCP/2.0 0 RECOGNIZE 0\r\nChannel-Identifier: x@speechrecog\r\nContent-Type: text/uri-list\r\n"
    "Content-Length: 25\r\n\r\nbuiltin:speech/transcribe";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7 || argc > 9) {
    std::cerr << "usage: recog_bench ROOT PLUGIN AUDIO STREAMS ROUNDS COMPLETIONS [NAME [RATE]]\n";
    return 2;
  }
  const std::string root = argv[1], plugin = argv[2], audio = argv[3], completionsPath = argv[6];
  const int streams = std::atoi(argv[4]), rounds = std::atoi(argv[5]);
  const std::string name = argc > 7 ? argv[7] : "oxazorv";
  const unsigned rate = argc > 8 ? static_cast<unsigned>(std::atoi(argv[8])) : 8000;

  HostBench::Host host(root);
  const Millis timeout(20000);
  if (!host.Open(plugin, name, timeout)) return 1;
  const long engineKb = HostBench::ResidentKb();
  Completions completions;
  mrcphost::ChannelConfig channelConfig;
  channelConfig.rate = rate;
  if (!host.OpenChannels(streams, channelConfig, &completions)) return 1;
  std::vector<std::shared_ptr<mrcphost::Channel>>& channels = host.Channels();
  const long idleKb = HostBench::ResidentKb();
  HostBench::LatenessClock& clock = host.Clock();
  std::string error;

  // The first round opens every channel's connection to the service; the figures come from the
  // others.
  HostBench::RoundFigures figures;
  Utterance said(audio);
  const bool ran = HostBench::RunRounds(
      channels, clock, rounds, timeout, "RECOGNITION-COMPLETE",
      [&](size_t i, int round, mrcphost::WireMessage* sent) {
        const std::vector<uint8_t>* bytes = said.For(*channels[i], &error);
        if (bytes) completions.OnRecognize(channels[i].get());
        if (bytes && channels[i]->SendRequest(kRecognize, sent, &error) &&
            channels[i]->QueueAudio(*bytes, false, &error))
          return true;
        std::cerr << "round " << round << " channel " << i << ": " << error << "\n";
        return false;
      },
      [&](size_t i, const mrcphost::WireMessage& complete, SteadyClock::time_point deadline) {
        channels[i]->WaitInputDrained(deadline);
        return !complete.body.empty();
      },
      nullptr, &figures);
  if (!ran) return 1;
  const double cpu = figures.m_Cpu, wall = figures.m_Wall;
  const long busyKb = figures.m_BusyKb;
  const int failures = figures.m_Failures;

  // The utterance's length: 16-bit mono at 8 kHz after a 44-byte header.
  std::ifstream file(audio, std::ios::binary | std::ios::ate);
  const double utterance = (static_cast<double>(file.tellg()) - 44) / 16000.0;
  const double audioSeconds = utterance * streams * rounds;
  // Every open channel takes a frame each 10 ms, speech or not.
  const double streamSeconds = wall * streams;

  {
    std::ofstream out(completionsPath);
    std::lock_guard<std::mutex> lock(completions.m_Mutex);
    const std::regex stream(">s([0-9a-z]+)</input>");
    for (const Completions::Line& line : completions.m_Lines) {
      std::smatch match;
      // The warm-up round's completions (connections being opened) are not counted.
      if (line.m_Time < figures.m_From) continue;
      if (std::regex_search(line.m_Body, match, stream)) {
        char text[96];
        snprintf(text, sizeof(text), "%s %.6f %.6f\n", match[1].str().c_str(), line.m_Time, line.m_Recognized);
        out << text;
      }
    }
  }
  host.Close();

  printf("streams %d, rounds %d (after a warm-up round), utterance %.2f s, wall %.1f s\n", streams, rounds, utterance,
         wall);
  printf("recognitions without a result: %d\n", failures);
  printf(
      "cpu %.2f s: %.2f ms per stream-second of utterance audio (%.1f s), %.2f ms per stream-second of call "
      "(%.1f s)\n",
      cpu, 1000.0 * cpu / audioSeconds, audioSeconds, 1000.0 * cpu / streamSeconds, streamSeconds);
  printf("resident: engine open %ld kB; %d idle channels +%ld kB (%.1f kB each); recognizing +%ld kB (%.1f kB each)\n",
         engineKb, streams, idleKb - engineKb, double(idleKb - engineKb) / streams, busyKb - engineKb,
         double(busyKb - engineKb) / streams);
  host.PrintMediaTicks();
  printf("measured rounds from %.3f to %.3f (CLOCK_REALTIME)\n", figures.m_From, figures.m_To);
  return failures ? 1 : 0;
}
