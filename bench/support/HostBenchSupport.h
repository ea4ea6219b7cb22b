// What the plugin benchmarks share: the host's server side with a media clock that notes how late
// each tick starts, the plugin loaded and opened in it, N channels, and the process's CPU time and
// resident memory.
#ifndef OXA_HOST_BENCH_SUPPORT_H
#define OXA_HOST_BENCH_SUPPORT_H

#include <mrcphost/host_server.h>

#include <dirent.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace HostBench {

inline int64_t ThreadCpuMicros() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1000000LL + now.tv_nsec / 1000;
}

inline double EpochSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The machine's own wake-up jitter: a bare thread that does nothing but sleep to 10 ms marks on
// the media thread's clock, counting the wake-ups that came more than a period late and keeping
// every wake-up's lateness, whose percentiles are the floor a latency figure stands on.
class JitterProbe {
 public:
  ~JitterProbe() { Stop(); }
  void Start() {
    Stop();
    m_Lateness.clear();
    m_Lateness.reserve(8192);
    m_Running = true;
    m_Thread = std::thread([this] { Run(); });
  }
  void Stop() {
    m_Running = false;
    if (m_Thread.joinable()) m_Thread.join();
  }
  std::atomic<uint64_t> m_WakeUps{0};
  std::atomic<uint64_t> m_Late{0};
  std::atomic<int64_t> m_MaxLate{0};  // microseconds
  // Microseconds; probe thread while it runs, then whoever stopped it.
  std::vector<int64_t> m_Lateness;

 private:
  void Run() {
    const auto period = std::chrono::milliseconds(10);
    auto mark = mrcphost::SteadyClock::now() + period;
    while (m_Running.load()) {
      std::this_thread::sleep_until(mark);
      const auto now = mrcphost::SteadyClock::now();
      const int64_t late = std::chrono::duration_cast<std::chrono::microseconds>(now - mark).count();
      m_WakeUps++;
      m_Lateness.push_back(late);
      if (late > m_MaxLate.load()) m_MaxLate = late;
      if (late > 10000) m_Late++;
      // Marks already passed are skipped, as the media clock drops a backlog.
      mark += period;
      if (mark <= now) mark = now + period;
    }
  }
  std::atomic<bool> m_Running{false};
  std::thread m_Thread;
};

// Each thread's time on a CPU and waiting for one (run queue) so far, from the kernel's schedstat:
// a thread that waits long for a CPU is held back by the machine, not by its own work.
struct ThreadTimes {
  std::string m_Name;
  int64_t m_RunNs = 0;
  int64_t m_WaitNs = 0;
};

inline std::map<std::string, ThreadTimes> ReadThreadTimes() {
  std::map<std::string, ThreadTimes> threads;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return threads;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + entry->d_name;
    ThreadTimes times;
    std::ifstream comm(dir + "/comm"), sched(dir + "/schedstat");
    if (std::getline(comm, times.m_Name) && sched >> times.m_RunNs >> times.m_WaitNs) threads[entry->d_name] = times;
  }
  closedir(tasks);
  return threads;
}

// The steady clock, noting how late every media tick starts and why: the work of the ticks
// before it ended after its mark (overran), or the sleep to its mark returned late (wake-up late);
// and the media thread's own CPU time per tick, for the headroom a period leaves.
class LatenessClock : public mrcphost::MediaClock::TimeSource {
 public:
  mrcphost::SteadyClock::time_point Now() override { return mrcphost::SteadyClock::now(); }
  void SleepUntil(mrcphost::SteadyClock::time_point when) override {
    const auto entered = mrcphost::SteadyClock::now();
    const bool measuring = m_Measuring.load();
    const int64_t cpu = measuring ? ThreadCpuMicros() : 0;
    const uint64_t ticks = m_pMedia ? m_pMedia->Ticks() : 0;
    if (measuring && m_WorkCpuFrom >= 0 && ticks > m_WorkTicksFrom) {
      const int64_t perTick = (cpu - m_WorkCpuFrom) / static_cast<int64_t>(ticks - m_WorkTicksFrom);
      std::lock_guard<std::mutex> lock(m_TickCpuMutex);
      m_TickCpu.push_back(perTick);
    }
    std::this_thread::sleep_until(when);
    const auto woke = mrcphost::SteadyClock::now();
    m_WorkCpuFrom = measuring ? ThreadCpuMicros() : -1;
    m_WorkTicksFrom = ticks;
    if (!measuring) return;
    const int64_t late = std::chrono::duration_cast<std::chrono::microseconds>(woke - when).count();
    m_Ticks++;
    if (late > m_MaxLate.load()) m_MaxLate = late;
    if (late <= 10000) return;  // within a frame period
    m_Late++;
    if (entered < when)
      m_LateWakeUps++;
    else
      m_Overran++;
  }
  void Measure(bool on) {
    if (on) {
      m_DroppedBefore = m_pMedia ? m_pMedia->DroppedTicks() : 0;
      m_ThreadsBefore = ReadThreadTimes();
      m_MeasureFrom = mrcphost::SteadyClock::now();
      m_Probe.Start();
    } else {
      m_Probe.Stop();
      m_DroppedMeasured = (m_pMedia ? m_pMedia->DroppedTicks() : 0) - m_DroppedBefore;
      m_ThreadsAfter = ReadThreadTimes();
      m_MeasuredNs =
          std::chrono::duration_cast<std::chrono::nanoseconds>(mrcphost::SteadyClock::now() - m_MeasureFrom).count();
    }
    m_Measuring = on;
  }
  // The media clock whose ticks and dropped ticks are counted.
  void SetMedia(const mrcphost::MediaClock* media) { m_pMedia = media; }

  std::atomic<bool> m_Measuring{false};
  std::atomic<uint64_t> m_Ticks{0};  // sleeps to a mark, each followed by the ticks then due
  std::atomic<uint64_t> m_Late{0};
  std::atomic<uint64_t> m_Overran{0};
  std::atomic<uint64_t> m_LateWakeUps{0};
  std::atomic<int64_t> m_MaxLate{0};  // microseconds
  // The media thread's CPU time per tick, in microseconds, for each stretch of work between two
  // sleeps (averaged over its ticks when it caught up with several).
  std::mutex m_TickCpuMutex;
  std::vector<int64_t> m_TickCpu;  // guarded by m_TickCpuMutex
  uint64_t m_DroppedMeasured = 0;
  JitterProbe m_Probe;
  // The threads' times as the measured rounds began and ended, and how long they took.
  std::map<std::string, ThreadTimes> m_ThreadsBefore, m_ThreadsAfter;
  int64_t m_MeasuredNs = 0;

 private:
  const mrcphost::MediaClock* m_pMedia = nullptr;
  // Media thread only: its CPU time (-1: not measuring) and the clock's ticks as the last sleep ended.
  int64_t m_WorkCpuFrom = -1;
  uint64_t m_WorkTicksFrom = 0;
  uint64_t m_DroppedBefore = 0;
  mrcphost::SteadyClock::time_point m_MeasureFrom;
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
  double m_From = 0.0;  // the measured rounds in CLOCK_REALTIME seconds, for matching other processes' clocks
  double m_To = 0.0;
  long m_BusyKb = 0;   // resident memory in the middle round
  int m_Failures = 0;  // requests without a good completion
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
      clock.Measure(true);
      cpuStart = CpuSeconds();
      wallStart = mrcphost::SteadyClock::now();
      figures->m_From = EpochSeconds();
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
  figures->m_Cpu = CpuSeconds() - cpuStart;
  figures->m_Wall = std::chrono::duration<double>(mrcphost::SteadyClock::now() - wallStart).count();
  figures->m_To = EpochSeconds();
  clock.Measure(false);
  return true;
}

inline unsigned long long Count(const std::atomic<uint64_t>& count) { return count.load(); }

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
    m_Clock.SetMedia(&m_pServer->Media());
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

  // The media ticks of the measured rounds beside the bare jitter probe's wake-ups.
  void PrintMediaTicks() {
    LatenessClock& c = m_Clock;
    printf(
        "media ticks %llu, more than one period late %llu (work overran %llu, wake-up late %llu), latest %.2f ms, "
        "dropped %llu\n",
        Count(c.m_Ticks), Count(c.m_Late), Count(c.m_Overran), Count(c.m_LateWakeUps), c.m_MaxLate.load() / 1000.0,
        static_cast<unsigned long long>(c.m_DroppedMeasured));
    {
      std::lock_guard<std::mutex> lock(c.m_TickCpuMutex);
      std::vector<int64_t> cpu = c.m_TickCpu;
      std::sort(cpu.begin(), cpu.end());
      double sum = 0;
      for (int64_t us : cpu) sum += us;
      const auto at = [&cpu](double q) {
        return cpu.empty() ? 0.0 : cpu[std::min(cpu.size() - 1, size_t(q * cpu.size()))] / 1000.0;
      };
      printf("media thread cpu per tick: mean %.3f ms, p99 %.2f ms, max %.2f ms\n",
             cpu.empty() ? 0.0 : sum / cpu.size() / 1000.0, at(0.99), at(1.0));
    }
    PrintThreads();
    std::vector<int64_t> probe = c.m_Probe.m_Lateness;
    std::sort(probe.begin(), probe.end());
    const auto late = [&probe](double q) {
      return probe.empty() ? 0.0 : probe[std::min(probe.size() - 1, size_t(q * probe.size()))] / 1000.0;
    };
    printf(
        "bare jitter probe: wake-ups %llu, more than one period late %llu, lateness p50 %.2f ms, p99 %.2f ms, "
        "latest %.2f ms\n",
        Count(c.m_Probe.m_WakeUps), Count(c.m_Probe.m_Late), late(0.5), late(0.99),
        c.m_Probe.m_MaxLate.load() / 1000.0);
  }

  // The busiest threads of the measured rounds: on a CPU / waiting for one, in % of the time.
  void PrintThreads() {
    std::vector<std::pair<int64_t, std::string>> busiest;
    for (const auto& after : m_Clock.m_ThreadsAfter) {
      const auto before = m_Clock.m_ThreadsBefore.find(after.first);
      if (before == m_Clock.m_ThreadsBefore.end() || m_Clock.m_MeasuredNs <= 0) continue;
      const int64_t run = after.second.m_RunNs - before->second.m_RunNs;
      const int64_t wait = after.second.m_WaitNs - before->second.m_WaitNs;
      char text[96];
      snprintf(text, sizeof(text), " %s %.0f/%.0f", after.second.m_Name.c_str(), 100.0 * run / m_Clock.m_MeasuredNs,
               100.0 * wait / m_Clock.m_MeasuredNs);
      busiest.emplace_back(run + wait, text);
    }
    std::sort(busiest.rbegin(), busiest.rend());
    printf("threads, %% of the measured time on a CPU/waiting for one:");
    for (size_t i = 0; i < busiest.size() && i < 6; i++) printf("%s", busiest[i].second.c_str());
    printf("\n");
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
