// What the plugin benchmarks share: the host's server side with a media clock that notes how late
// each tick starts, the plugin loaded and opened in it, N channels, and the process's CPU time and
// resident memory.
#ifndef OXA_HOST_BENCH_SUPPORT_H
#define OXA_HOST_BENCH_SUPPORT_H

#include <mrcphost/host_server.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace HostBench {

// The steady clock, noting how late every media tick starts.
class LatenessClock : public mrcphost::MediaClock::TimeSource {
 public:
  mrcphost::SteadyClock::time_point Now() override { return mrcphost::SteadyClock::now(); }
  void SleepUntil(mrcphost::SteadyClock::time_point when) override {
    std::this_thread::sleep_until(when);
    const auto late =
        std::chrono::duration_cast<std::chrono::microseconds>(mrcphost::SteadyClock::now() - when).count();
    if (!m_Measuring.load()) return;
    m_Ticks++;
    if (late > m_MaxLate.load()) m_MaxLate = late;
    if (late > 10000) m_Late++;  // a whole frame period behind
  }
  void Measure(bool on) { m_Measuring = on; }
  std::atomic<bool> m_Measuring{false};
  std::atomic<uint64_t> m_Ticks{0};
  std::atomic<uint64_t> m_Late{0};
  std::atomic<int64_t> m_MaxLate{0};
};

inline long ResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.compare(0, 6, "VmRSS:") == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

inline double CpuSeconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// What the measured rounds of a benchmark came to.
struct RoundFigures {
  double m_Cpu = 0.0;   // process CPU seconds
  double m_Wall = 0.0;  // seconds
  long m_BusyKb = 0;    // resident memory in the middle round
  int m_Failures = 0;   // requests without a good completion
};

// A warm-up round (round 0: connections opened, caches filled) and ROUNDS measured ones. Each
// round starts a request on every channel, the starts spread over two seconds as callers do not
// all speak at once, then waits for each request's EVENT. start(channel, round, sent) starts one
// (false: the benchmark stops); judge(channel, complete, deadline) says whether it went well;
// measuring() runs as the measured rounds begin. False when a request could not start.
inline bool RunRounds(
    std::vector<std::shared_ptr<mrcphost::Channel>>& channels, LatenessClock& clock, int rounds,
    mrcphost::Millis timeout, const std::string& event,
    const std::function<bool(size_t, int, mrcphost::WireMessage*)>& start,
    const std::function<bool(size_t, const mrcphost::WireMessage&, mrcphost::SteadyClock::time_point)>& judge,
    const std::function<void()>& measuring, RoundFigures* figures) {
  double cpuStart = 0.0;
  auto wallStart = mrcphost::SteadyClock::now();
  for (int round = 0; round <= rounds; round++) {
    if (round == 1) {
      if (measuring) measuring();
      cpuStart = CpuSeconds();
      wallStart = mrcphost::SteadyClock::now();
      clock.Measure(true);
    }
    std::vector<mrcphost::WireMessage> sent(channels.size());
    for (size_t i = 0; i < channels.size(); i++) {
      if (!start(i, round, &sent[i])) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(2000000 / channels.size()));
    }
    const auto deadline = mrcphost::SteadyClock::now() + timeout;
    for (size_t i = 0; i < channels.size(); i++) {
      mrcphost::WireMessage complete;
      const mrcp_request_id id = sent[i].request_id;
      const bool arrived = channels[i]->WaitMessage(
          [id, &event](const mrcphost::WireMessage& m) {
            return m.type == MRCP_MESSAGE_TYPE_EVENT && m.name == event && m.request_id == id;
          },
          deadline, &complete);
      if (!judge(i, arrived ? complete : mrcphost::WireMessage(), deadline) || !arrived) figures->m_Failures++;
    }
    if (round == rounds / 2 + 1) figures->m_BusyKb = ResidentKb();
  }
  clock.Measure(false);
  figures->m_Cpu = CpuSeconds() - cpuStart;
  figures->m_Wall = std::chrono::duration<double>(mrcphost::SteadyClock::now() - wallStart).count();
  return true;
}

// The server with the plugin open and its channels; every step reports its failure on stderr.
class Host {
 public:
  explicit Host(const std::string& root) {
    apr_initialize();
    apr_pool_create(&m_pPool, nullptr);
    // Warnings only: the figures are the plugin's work, not its debug log.
    apt_log_instance_create(APT_LOG_OUTPUT_CONSOLE, APT_PRIO_WARNING, m_pPool);
    mrcphost::ServerConfig config;
    config.root_dir = root;
    config.media_time = &m_Clock;
    m_pServer.reset(new mrcphost::Server(config));
  }

  bool Open(const std::string& plugin, const std::string& name, mrcphost::Millis timeout) {
    m_Timeout = timeout;
    std::string error;
    if (!m_pServer->Start(&error)) {
      std::cerr << "server: " << error << "\n";
      return false;
    }
    m_pEngine = m_pServer->LoadPlugin(plugin, name, {}, 0, timeout, &error);
    if (!m_pEngine || m_pEngine->Open(timeout, &error) != mrcphost::HostResult::kOk) {
      std::cerr << "engine: " << error << "\n";
      return false;
    }
    return true;
  }

  bool OpenChannels(int count, const mrcphost::ChannelConfig& config, mrcphost::Channel::Observer* observer) {
    std::string error;
    for (int i = 0; i < count; i++) {
      std::shared_ptr<mrcphost::Channel> channel = m_pEngine->CreateChannel(config, m_Timeout, &error);
      if (!channel || channel->Open(m_Timeout, &error) != mrcphost::HostResult::kOk) {
        std::cerr << "channel " << i << ": " << error << "\n";
        return false;
      }
      channel->SetObserver(observer);
      m_Channels.push_back(channel);
    }
    return true;
  }

  void Close() {
    std::string error;
    for (auto& channel : m_Channels) channel->Close(m_Timeout, &error);
    m_Channels.clear();
    if (m_pEngine) m_pEngine->Close(m_Timeout, &error);
    m_pServer->Shutdown(m_Timeout);
  }

  void PrintMediaTicks() {
    printf("media ticks %llu, more than one period late %llu, latest %.2f ms, dropped %llu\n",
           static_cast<unsigned long long>(m_Clock.m_Ticks.load()),
           static_cast<unsigned long long>(m_Clock.m_Late.load()), m_Clock.m_MaxLate.load() / 1000.0,
           static_cast<unsigned long long>(m_pServer->Media().DroppedTicks()));
  }

  LatenessClock& Clock() { return m_Clock; }
  std::vector<std::shared_ptr<mrcphost::Channel>>& Channels() { return m_Channels; }

 private:
  apr_pool_t* m_pPool = nullptr;
  LatenessClock m_Clock;
  std::unique_ptr<mrcphost::Server> m_pServer;
  mrcphost::Engine* m_pEngine = nullptr;
  mrcphost::Millis m_Timeout{20000};
  std::vector<std::shared_ptr<mrcphost::Channel>> m_Channels;
};

}  // namespace HostBench

#endif  // OXA_HOST_BENCH_SUPPORT_H
