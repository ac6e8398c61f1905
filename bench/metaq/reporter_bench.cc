// The MetaQ reporter alone: hands LINES events, in batches of 128 like a
// pipeline's default flush and in the MetaQ batch form (every event a JSON
// string), to an asynchronous MetaqClient aimed at a running broker, waits
// until every batch has come back acknowledged or failed, then quits.
//   metaq_reporter_bench HOST:PORT LINES
// Prints lines/s, CPU seconds per GB of batch bodies and per million lines,
// and the process's peak RSS.
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "reporters/metaq/metaq.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBatchEvents = 128;
// Batches out at once, as a pipeline bounds what it has sent and not seen
// end: without it every body would wait in memory for its acknowledgement.
constexpr long kInFlight = 64;

std::string BatchBody(long first) {
  std::string body = "[";
  for (int i = 0; i < kBatchEvents; ++i) {
    if (i > 0) body += ',';
    std::string event = fmt::format(
        R"({{"host":"bench-host","zarn_ip":"10.0.0.1","file":"/var/log/app/access.log","tags":[],)"
        R"("@version":301,"@timestamp":"2024-03-12T10:00:00.000Z","prod_type":"bench","type":"access",)"
        R"("message":"10.1.2.3 - - [12/Mar/2024:10:00:00 +0000] \"GET /api/v1/orders?id={} HTTP/1.1\" 200 {} \"-\" \"bench-client/1.0\""}})",
        first + i, (first + i) * 7919 % 50000);
    body += nlohmann::json(event).dump();
  }
  body += ']';
  return body;
}

// Counts the outcomes the client hands back; the main thread waits for them.
class Tally {
 public:
  vorpel::reporters::OutcomeSink Sink() {
    return [this](vorpel::reporters::Outcome outcome) {
      std::lock_guard lock(mu_);
      ++ended_;
      failed_ += !outcome.status.ok();
      changed_.notify_all();
    };
  }
  // The number of failed batches once `count` have ended.
  long WaitFor(long count) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return ended_ >= count; });
    return failed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  long ended_ = 0;
  long failed_ = 0;
};

double CpuSeconds(const rusage& usage) {
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s HOST:PORT LINES\n", argv[0]);
    return 2;
  }
  const long lines = std::atol(argv[2]);
  auto settings = std::make_shared<vorpel::utils::HashTable>();
  settings->Set("topic", "bench");
  vorpel::reporters::metaq::MetaqInfo info;
  info.brokers = {{"1", argv[1]}};
  for (int p = 0; p < 4; ++p) info.partition_list.push_back({"1", std::to_string(p), ""});
  Tally tally;
  vorpel::reporters::Environment environment;
  environment.outcomes = tally.Sink();
  vorpel::reporters::metaq::MetaqClient client(settings, info, environment);
  if (auto started = client.Start(); !started.ok()) {
    std::fprintf(stderr, "start: %s\n", started.message().c_str());
    return 1;
  }

  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  auto start = Clock::now();
  long bytes = 0;
  long batches = 0;
  for (long first = 0; first < lines; first += kBatchEvents) {
    tally.WaitFor(batches - kInFlight);
    vorpel::reporters::Batch batch;
    batch.id = static_cast<uint64_t>(batches++);
    batch.body = BatchBody(first);
    batch.events = kBatchEvents;
    bytes += static_cast<long>(batch.body.size());
    client.Send(std::move(batch));
  }
  const long failed = tally.WaitFor(batches);
  client.Quit();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  // Building the bodies is the pipeline's work, not the reporter's; it is
  // included here, so the CPU figures are an upper bound for the reporter.
  double cpu = CpuSeconds(after) - CpuSeconds(before);
  std::printf("metaq_reporter_lines: %ld\n", lines);
  std::printf("metaq_reporter_body_bytes: %ld\n", bytes);
  std::printf("metaq_reporter_failed_writes: %ld\n", failed);
  std::printf("metaq_reporter_lines_per_s: %.0f\n", lines / elapsed);
  std::printf("metaq_reporter_cpu_s_per_gb: %.2f\n", cpu / (bytes / 1e9));
  std::printf("metaq_reporter_cpu_s_per_million_lines: %.3f\n", cpu / (lines / 1e6));
  std::printf("metaq_reporter_peak_rss_mb: %.1f\n", after.ru_maxrss / 1024.0);
  return failed == 0 ? 0 : 1;
}
