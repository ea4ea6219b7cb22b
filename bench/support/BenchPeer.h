// What the benchmarks' native service peers share: their command line, the port file that
// run_bench.sh waits on, and the CPU time they report as they end.
#ifndef OXA_BENCH_PEER_H
#define OXA_BENCH_PEER_H

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

struct PeerOptions {
  std::string m_PortFile;
  std::string m_MarksFile;
  int m_Port = 0;
  int m_Threads = 1;
  std::string m_TlsCert;  // PEM files: TLS when both are given
  std::string m_TlsKey;
  int m_MaxStreams = 0;  // concurrent streams per connection told to clients; 0: no limit

  // What a peer offers beyond the port and the marks.
  enum Feature { kThreads = 1, kTls = 2, kStreamLimit = 4 };
};

// --port-file FILE --marks FILE [--port N], with [--threads N], [--tls-cert FILE --tls-key FILE]
// and [--max-concurrent-streams N] where the peer offers them; prints the usage and returns false on anything else.
inline bool ParsePeerOptions(int argc, char** argv, const char* name, unsigned features, PeerOptions& options) {
  const bool withThreads = features & PeerOptions::kThreads, withTls = features & PeerOptions::kTls,
             withLimit = features & PeerOptions::kStreamLimit;
  bool wellFormed = argc % 2 == 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--port-file")
      options.m_PortFile = argv[i + 1];
    else if (option == "--marks")
      options.m_MarksFile = argv[i + 1];
    else if (option == "--port")
      options.m_Port = std::atoi(argv[i + 1]);
    else if (withThreads && option == "--threads")
      options.m_Threads = std::max(1, std::atoi(argv[i + 1]));
    else if (withTls && option == "--tls-cert")
      options.m_TlsCert = argv[i + 1];
    else if (withTls && option == "--tls-key")
      options.m_TlsKey = argv[i + 1];
    else if (withLimit && option == "--max-concurrent-streams")
      options.m_MaxStreams = std::max(0, std::atoi(argv[i + 1]));
    else
      wellFormed = false;
  }
  if (options.m_TlsCert.empty() != options.m_TlsKey.empty()) wellFormed = false;
  if (wellFormed && !options.m_PortFile.empty() && !options.m_MarksFile.empty()) return true;
  fprintf(stderr, "usage: %s --port-file FILE --marks FILE [--port N]%s%s%s\n", name,
          withThreads ? " [--threads N]" : "", withTls ? " [--tls-cert FILE --tls-key FILE]" : "",
          withLimit ? " [--max-concurrent-streams N]" : "");
  return false;
}

// The bound port, or "FAIL" (boundPort 0), for the waiting script; false when it cannot be
// written, said on stderr.
inline bool AnnouncePort(const char* name, const PeerOptions& options, int boundPort) {
  const std::string text = boundPort ? std::to_string(boundPort) : "FAIL";
  if (boundPort) {
    printf("PORT %d\n", boundPort);
    fflush(stdout);
  }
  FILE* file = fopen(options.m_PortFile.c_str(), "w");
  bool written = file && fprintf(file, "%s\n", text.c_str()) > 0;
  if (file && fclose(file) != 0) written = false;
  if (!written) fprintf(stderr, "%s: cannot write %s\n", name, options.m_PortFile.c_str());
  return written;
}

inline double OwnCpuSeconds() {
  rusage own;
  getrusage(RUSAGE_SELF, &own);
  return own.ru_utime.tv_sec + own.ru_stime.tv_sec + (own.ru_utime.tv_usec + own.ru_stime.tv_usec) / 1e6;
}

#endif  // OXA_BENCH_PEER_H
