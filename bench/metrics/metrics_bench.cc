// Renders the Prometheus exposition for N files (default 10,000) a number of
// times and prints the processor time and the size of one scrape.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "metrics/metrics.h"

namespace {

// Counts user and system time of all the process's threads, so time spent waiting for a processor
// on a busy machine is left out.
double ProcessCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  std::vector<vorpel::core::logfile::LogFileStats> stats(files);
  // Values vary with the index so that entries differ: i = 51 gives
  // /var/log/service-00051/application-2.log, reporter metaq and topic-1.
  for (int i = 0; i < files; ++i) {
    auto& s = stats[i];
    s.file_name = fmt::format("/var/log/service-{:05}/application-{}.log", i, i % 7);
    s.reporter = i % 3 == 0 ? "metaq" : "kafka";
    s.topic = fmt::format("topic-{}", i % 50);
    s.lines_read = 1000000 + i;
    s.bytes_read = 250000000 + i;
    s.events_delivered = 999000 + i;
    s.batches_written = 7800 + i;
    s.offset = 250000000 + i;
    s.file_size = 250001000 + i;
    s.bytes_queued = 1000;
    s.connected_brokers = s.reporter == "metaq" ? 3 : -1;
  }
  // Read once before the clock starts, so gathering these figures is not part of the cost per
  // scrape.
  const auto figures = vorpel::metrics::ReadProcessFigures("bench", 0);
  size_t bytes = 0;
  const double start = ProcessCpuSeconds();
  for (int round = 0; round < rounds; ++round) {
    // Building and freeing the full result are both timed; only the last round's size is kept.
    bytes = vorpel::metrics::Render(stats, figures).size();
  }
  // Seconds to milliseconds per round: 0.5 s over 20 rounds gives 25 ms.
  const double per_scrape_ms = (ProcessCpuSeconds() - start) / rounds * 1000;
  std::printf("files %d: %.1f ms of processor time and %.1f MB per scrape (%d scrapes)\n", files, per_scrape_ms,
              static_cast<double>(bytes) / 1e6, rounds);
  return 0;
}
