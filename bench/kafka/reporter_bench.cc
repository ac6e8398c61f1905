// The Kafka reporter alone: hands LINES events, in batches of 128 like a
// pipeline's default flush, to an asynchronous KafkaClient aimed at a running
// cluster, at most 10,240,000 bytes unconfirmed at a time like a pipeline's
// default, and waits until every batch is reported delivered.
//   reporter_bench BOOTSTRAPS TOPIC LINES COMPRESSION [LEVEL]
// COMPRESSION is the file's "compression" setting (none, gzip, snappy, lz4,
// zstd) and LEVEL its "compression_level".
// Prints lines/s, CPU seconds per million lines and the process's peak RSS.
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "reporters/kafka/kafka.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBatchEvents = 128;
// What a file's pipeline reads ahead of delivery by default.
constexpr long kUnconfirmedBytes = 10240000;

std::string Batch(long first) {
  std::string body = "[";
  for (int i = 0; i < kBatchEvents; ++i) {
    if (i > 0) body += ',';
    body += fmt::format(
        R"({{"host":"bench-host","zarn_ip":"10.0.0.1","file":"/var/log/app/access.log","tags":[],)"
        R"("@version":301,"@timestamp":"2024-03-12T10:00:00.000Z","prod_type":"bench","type":"access",)"
        R"("message":"10.1.2.3 - - [12/Mar/2024:10:00:00 +0000] \"GET /api/v1/orders?id={} HTTP/1.1\" 200 {} \"-\" \"bench-client/1.0\""}})",
        first + i, (first + i) * 7919 % 50000);
  }
  body += ']';
  return body;
}

double CpuSeconds(const rusage& usage) {
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: reporter_bench BOOTSTRAPS TOPIC LINES COMPRESSION [LEVEL]\n");
    return 2;
  }
  const long lines = std::atol(argv[3]);
  nlohmann::json file = {{"brokers", argv[1]}, {"topic", argv[2]}, {"compression", argv[4]}};
  const std::string codec = argc == 6 ? fmt::format("{}-{}", argv[4], argv[5]) : argv[4];
  if (argc == 6) file["compression_level"] = std::atoi(argv[5]);
  auto settings = std::make_shared<vorpel::utils::HashTable>(file);
  if (auto valid = vorpel::reporters::ValidateKafkaSettings("bench", *settings); !valid.ok()) {
    std::fprintf(stderr, "reporter_bench: %s\n", valid.message().c_str());
    return 2;
  }
  // Like a pipeline, keep a bounded amount unconfirmed: Send never waits, so
  // without a bound every batch would pile up in the reporter at once.
  std::mutex mu;
  std::condition_variable confirmed;
  long unconfirmed_bytes = 0;
  vorpel::reporters::Environment environment;
  environment.outcomes = [&](vorpel::reporters::Outcome outcome) {
    {
      std::lock_guard lock(mu);
      unconfirmed_bytes -= static_cast<long>(outcome.batch.body.size());
    }
    confirmed.notify_one();
  };
  vorpel::reporters::KafkaClient client(settings, std::move(environment));
  if (!client.Start().ok() || !client.running()) {
    std::fprintf(stderr, "reporter_bench: the reporter did not start\n");
    return 1;
  }
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = Clock::now();
  long bytes = 0;
  uint64_t batches = 0;
  for (long sent = 0; sent < lines; sent += kBatchEvents) {
    vorpel::reporters::Batch batch;
    batch.id = ++batches;
    batch.body = Batch(sent);
    batch.events = kBatchEvents;
    const long size = static_cast<long>(batch.body.size());
    bytes += size;
    {
      std::unique_lock lock(mu);
      if (unconfirmed_bytes >= kUnconfirmedBytes) {
        // As a paused pipeline does: what linger.ms holds goes out now.
        lock.unlock();
        client.Hurry();
        lock.lock();
        confirmed.wait(lock, [&] { return unconfirmed_bytes < kUnconfirmedBytes; });
      }
      unconfirmed_bytes += size;
    }
    client.Send(std::move(batch));
  }
  // The report thread counts deliveries; poll it from outside the reporter.
  while (client.succeed() + client.errors_count() < batches) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  const double cpu = CpuSeconds(after) - CpuSeconds(before);
  std::printf("reporter %-7s %12.0f lines/s  %6.1f MB/s  %5.2f CPU s/M lines  peak RSS %6.1f MB"
              "  (%lu delivered, %lu failed)\n",
              codec.c_str(), lines / seconds, bytes / seconds / 1e6, cpu / (lines / 1e6),
              after.ru_maxrss / 1024.0, static_cast<unsigned long>(client.succeed()),
              static_cast<unsigned long>(client.errors_count()));
  return client.errors_count() == 0 ? 0 : 1;
}
