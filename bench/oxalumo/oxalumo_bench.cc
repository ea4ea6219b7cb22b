// N concurrent syntheses of oxalumo, in process on the host's server side, against the Azure speech
// emulator; the host's media thread reads every channel each 10 ms, as a server does.
//
//   oxalumo_bench ROOT PLUGIN STREAMS ROUNDS TEXT RESPONSES
//
// ROOT holds conf/oxalumo.xml, conf/oxaazurevoices.xml and the key file naming the emulator.
// Each round every channel speaks TEXT (PCMU 8 kHz), the starts spread over two seconds. Prints
// the host process's CPU time per stream-second of synthesized audio, resident memory per
// channel, and media ticks that came late; writes one line "<guid> <time>" per IN-PROGRESS to
// RESPONSES (CLOCK_REALTIME, taken as the plugin hands the message over), for matching with the
// emulator's clock on the first audio it sent.
#include "HostBenchSupport.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using mrcphost::Millis;
using mrcphost::SteadyClock;

// The wall-clock arrival of every IN-PROGRESS, on the plugin's thread, by the guid of the SPEAK
// the channel was last sent (one at a time per channel).
class Responses : public mrcphost::Channel::Observer {
 public:
  void Expect(const mrcphost::Channel* channel, const std::string& guid) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Guids[channel] = guid;
  }
  void OnChannelMessage(mrcphost::Channel& channel, const mrcphost::WireMessage& message) override {
    if (message.type != MRCP_MESSAGE_TYPE_RESPONSE || message.request_state != MRCP_REQUEST_STATE_INPROGRESS) return;
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_Guids.find(&channel);
    if (it != m_Guids.end() && !it->second.empty()) m_Lines.emplace_back(it->second, now);
  }
  std::mutex m_Mutex;
  std::vector<std::pair<std::string, double>> m_Lines;  // guarded by m_Mutex

 private:
  std::map<const mrcphost::Channel*, std::string> m_Guids;  // guarded by m_Mutex
};

std::string SpeakText(const std::string& guid, const std::string& text) {
  const std::string head =
      "MRCP/2.0 0 SPEAK 0\r\nChannel-Identifier: x@speechsynth\r\nContent-Type: text/plain\r\n"
      "Vendor-Specific-Parameters: guid=" +
      guid + "\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n";
  return head + text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::cerr << "usage: oxalumo_bench ROOT PLUGIN STREAMS ROUNDS TEXT RESPONSES\n";
    return 2;
  }
  const std::string root = argv[1], plugin = argv[2], text = argv[5], responsesPath = argv[6];
  const int streams = std::atoi(argv[3]), rounds = std::atoi(argv[4]);

  HostBench::Host host(root);
  const Millis timeout(30000);
  if (!host.Open(plugin, "oxalumo", timeout)) return 1;
  const long engineKb = HostBench::ResidentKb();
  Responses responses;
  mrcphost::ChannelConfig channelConfig;
  channelConfig.codec = "PCMU";
  channelConfig.rate = 8000;
  if (!host.OpenChannels(streams, channelConfig, &responses)) return 1;
  std::vector<std::shared_ptr<mrcphost::Channel>>& channels = host.Channels();
  const long idleKb = HostBench::ResidentKb();
  HostBench::LatenessClock& clock = host.Clock();
  std::string error;

  // The first round opens every channel's connection and fills the emulator's synthesis cache;
  // the figures come from the others.
  uint64_t warmupFrames = 0;
  HostBench::RoundFigures figures;
  const bool ran = HostBench::RunRounds(
      channels, clock, rounds, timeout, "SPEAK-COMPLETE",
      [&](size_t i, int round, mrcphost::WireMessage* sent) {
        const std::string guid = "s" + std::to_string(i) + "r" + std::to_string(round);
        responses.Expect(channels[i].get(), round > 0 ? guid : "");
        if (channels[i]->SendRequest(SpeakText(guid, text), sent, &error)) return true;
        std::cerr << "round " << round << " channel " << i << ": " << error << "\n";
        return false;
      },
      [](size_t, const mrcphost::WireMessage&, SteadyClock::time_point) { return true; },
      [&] {
        for (auto& channel : channels) warmupFrames += channel->GetStats().audio_frames_read;
      },
      &figures);
  if (!ran) return 1;
  const double cpu = figures.m_Cpu, wall = figures.m_Wall;
  const long busyKb = figures.m_BusyKb;
  const int failures = figures.m_Failures;
  uint64_t frames = 0;
  for (auto& channel : channels) frames += channel->GetStats().audio_frames_read;
  // PCMU 8 kHz: a frame is 10 ms.
  const double audioSeconds = (frames - warmupFrames) / 100.0;

  {
    std::ofstream out(responsesPath);
    std::lock_guard<std::mutex> lock(responses.m_Mutex);
    for (const auto& line : responses.m_Lines) {
      char value[64];
      snprintf(value, sizeof(value), "%.6f", line.second);
      out << line.first << " " << value << "\n";
    }
  }
  host.Close();

  printf("streams %d, rounds %d (after a warm-up round), wall %.1f s\n", streams, rounds, wall);
  printf("syntheses without SPEAK-COMPLETE: %d\n", failures);
  printf("cpu %.2f s: %.2f ms per stream-second of audio played (%.1f s)\n", cpu, 1000.0 * cpu / audioSeconds,
         audioSeconds);
  printf("resident: engine open %ld kB; %d idle channels +%ld kB (%.1f kB each); speaking +%ld kB (%.1f kB each)\n",
         engineKb, streams, idleKb - engineKb, double(idleKb - engineKb) / streams, busyKb - engineKb,
         double(busyKb - engineKb) / streams);
  host.PrintMediaTicks();
  return failures ? 1 : 0;
}
