// Measures, for the latency benchmark (run.sh beside this file), how long each
// line took from its write to its delivery:
//   latency_probe stdin FILES LINES_PER_FILE
//   latency_probe kafka BOOTSTRAPS TOPIC PARTITIONS FILES LINES_PER_FILE
//
// Every line written is "lat FILE SEQ T_NS": the file's number (0 to FILES-1),
// the line's number in that file (0 to LINES_PER_FILE-1) and the writer's
// CLOCK_REALTIME in nanoseconds just before the write. The probe parses the
// "message" of every delivered event and records now - T_NS. A line that
// begins "rot" instead of "lat" is the first of a file that was just rotated;
// it counts like the others and its latency is also kept apart.
//
// stdin: standard input is the agent's standard output, where the batches
// appear one per line among the agent's own log lines (which do not parse as
// an array of events and are skipped); delivered = read here.
// kafka: the topic's partitions are consumed from offset 0; delivered = the
// message is received here. An empty fetch is answered by the mock cluster
// only after the consumer's fetch.wait.max.ms, even when messages arrive
// meanwhile, so that wait is kept short: a message is seen at most about
// 10 ms after the cluster appended and acknowledged it.
//
// Runs until every line has arrived, standard input ends (stdin) or a
// terminate or interrupt signal arrives, then prints "name: value" lines:
// the lines delivered, missing (written, never seen), seen twice and not
// ours, and the latency percentiles in milliseconds (and those of the
// rotated files' first lines, when there were any). Exits 0 when nothing is
// missing, 1 otherwise.
#include <librdkafka/rdkafka.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace {

int64_t RealtimeNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// The stop signals are blocked in every thread (librdkafka's threads inherit
// the mask) and taken here, between two reads.
sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  return signals;
}

bool StopRequested(const sigset_t& signals) {
  const timespec no_wait{};
  return sigtimedwait(&signals, nullptr, &no_wait) > 0;
}

class Tally {
 public:
  Tally(int files, int lines_per_file)
      : lines_per_file_(lines_per_file),
        seen_(static_cast<size_t>(files) * static_cast<size_t>(lines_per_file)) {}

  bool complete() const { return latencies_ms_.size() == seen_.size(); }

  // One delivered batch body: a JSON array of events, received at `now_ns`.
  void AddBatch(std::string_view body, int64_t now_ns) {
    auto events = nlohmann::json::parse(body, nullptr, false);
    if (events.is_discarded() || !events.is_array()) return;
    for (const auto& event : events) {
      if (!event.is_object()) continue;
      auto message = event.find("message");
      if (message != event.end() && message->is_string()) {
        AddLine(message->get_ref<const std::string&>(), now_ns);
      }
    }
  }

  // Prints the figures; returns whether every line arrived.
  bool Print() {
    const size_t missing = seen_.size() - latencies_ms_.size();
    std::printf("lines_expected: %zu\nlines_delivered: %zu\nlines_missing: %zu\n", seen_.size(),
                latencies_ms_.size(), missing);
    std::printf("lines_seen_twice: %zu\nlines_not_ours: %zu\n", duplicates_, foreign_);
    PrintPercentiles("latency", latencies_ms_);
    if (!first_after_rotation_ms_.empty()) {
      std::printf("rotated_first_lines_delivered: %zu\n", first_after_rotation_ms_.size());
      PrintPercentiles("rotated_first_line_latency", first_after_rotation_ms_);
    }
    return missing == 0;
  }

 private:
  // "lat FILE SEQ T_NS" or "rot FILE SEQ T_NS"; anything else, or numbers
  // out of range, is not ours.
  void AddLine(std::string_view text, int64_t now_ns) {
    const bool rotated = text.starts_with("rot ");
    long long numbers[3] = {};
    const char* at = text.data() + 4;
    const char* end = text.data() + text.size();
    bool ok = rotated || text.starts_with("lat ");
    for (int i = 0; ok && i < 3; ++i) {
      auto [next, error] = std::from_chars(at, end, numbers[i]);
      ok = error == std::errc() && (i == 2 ? next == end : next != end && *next == ' ');
      at = next + 1;
    }
    const auto [file, seq, written_ns] = numbers;
    if (!ok || file < 0 || seq < 0 || seq >= lines_per_file_ ||
        static_cast<size_t>(file) >= seen_.size() / static_cast<size_t>(lines_per_file_)) {
      ++foreign_;
      return;
    }
    const size_t slot = static_cast<size_t>(file) * static_cast<size_t>(lines_per_file_) +
                        static_cast<size_t>(seq);
    if (seen_[slot]) {
      ++duplicates_;
      return;
    }
    seen_[slot] = true;
    const double latency_ms = static_cast<double>(now_ns - written_ns) / 1e6;
    latencies_ms_.push_back(latency_ms);
    if (rotated) first_after_rotation_ms_.push_back(latency_ms);
  }

  static void PrintPercentiles(const char* name, std::vector<double>& ms) {
    std::sort(ms.begin(), ms.end());
    for (int percent : {50, 90, 99}) {
      std::printf("%s_p%d_ms: %.1f\n", name, percent, Percentile(ms, percent));
    }
    std::printf("%s_max_ms: %.1f\n", name, ms.empty() ? 0.0 : ms.back());
  }

  // Nearest rank: the smallest of the sorted latencies that `percent` % of
  // the lines do not exceed.
  static double Percentile(const std::vector<double>& sorted_ms, int percent) {
    if (sorted_ms.empty()) return 0;
    const size_t rank = (sorted_ms.size() * static_cast<size_t>(percent) + 99) / 100;
    return sorted_ms[std::max<size_t>(rank, 1) - 1];
  }

  const long long lines_per_file_;
  std::vector<bool> seen_;
  std::vector<double> latencies_ms_;
  std::vector<double> first_after_rotation_ms_;
  size_t duplicates_ = 0;
  size_t foreign_ = 0;
};

void ReadStdin(Tally& tally, const sigset_t& signals) {
  std::string pending;
  char buffer[1 << 16];
  while (!tally.complete() && !StopRequested(signals)) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (poll(&input, 1, 50) <= 0) continue;
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) return;
    const int64_t now_ns = RealtimeNs();
    pending.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      tally.AddBatch(std::string_view(pending).substr(start, end - start), now_ns);
    }
    pending.erase(0, start);
  }
}

rd_kafka_t* NewConsumer(const char* bootstraps) {
  char error[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  const char* settings[][2] = {{"bootstrap.servers", bootstraps},
                               {"group.id", "vorpel-latency-bench"},
                               {"enable.auto.commit", "false"},
                               {"fetch.wait.max.ms", "10"},
                               {"fetch.error.backoff.ms", "10"},
                               {"log_level", "3"}};
  for (const auto& [name, value] : settings) {
    if (rd_kafka_conf_set(conf, name, value, error, sizeof error) != RD_KAFKA_CONF_OK) {
      std::fprintf(stderr, "latency_probe: %s\n", error);
      rd_kafka_conf_destroy(conf);
      return nullptr;
    }
  }
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, error, sizeof error);
  if (rk == nullptr) {
    std::fprintf(stderr, "latency_probe: %s\n", error);
    rd_kafka_conf_destroy(conf);
  }
  return rk;
}

bool ReadKafka(Tally& tally, const sigset_t& signals, const char* bootstraps, const char* topic,
               int partitions) {
  rd_kafka_t* rk = NewConsumer(bootstraps);
  if (rk == nullptr) return false;
  rd_kafka_poll_set_consumer(rk);
  rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(partitions);
  for (int p = 0; p < partitions; ++p) {
    rd_kafka_topic_partition_list_add(list, topic, p)->offset = 0;
  }
  rd_kafka_assign(rk, list);
  rd_kafka_topic_partition_list_destroy(list);
  while (!tally.complete() && !StopRequested(signals)) {
    rd_kafka_message_t* message = rd_kafka_consumer_poll(rk, 50);
    if (message == nullptr) continue;
    const int64_t now_ns = RealtimeNs();
    if (message->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      tally.AddBatch({static_cast<const char*>(message->payload), message->len}, now_ns);
    } else if (message->err != RD_KAFKA_RESP_ERR__PARTITION_EOF) {
      std::fprintf(stderr, "latency_probe: %s\n", rd_kafka_message_errstr(message));
    }
    rd_kafka_message_destroy(message);
  }
  rd_kafka_consumer_close(rk);
  rd_kafka_destroy(rk);
  return true;
}

int Usage() {
  std::fprintf(stderr,
               "usage: latency_probe stdin FILES LINES_PER_FILE\n"
               "       latency_probe kafka BOOTSTRAPS TOPIC PARTITIONS FILES LINES_PER_FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const bool from_stdin = argc == 4 && std::strcmp(argv[1], "stdin") == 0;
  const bool from_kafka = argc == 7 && std::strcmp(argv[1], "kafka") == 0;
  if (!from_stdin && !from_kafka) return Usage();
  const int files = std::atoi(argv[argc - 2]);
  const int lines_per_file = std::atoi(argv[argc - 1]);
  if (files < 1 || lines_per_file < 1) return Usage();

  const sigset_t signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  Tally tally(files, lines_per_file);
  if (from_stdin) {
    ReadStdin(tally, signals);
  } else if (!ReadKafka(tally, signals, argv[2], argv[3], std::atoi(argv[4]))) {
    return 2;
  }
  return tally.Print() ? 0 : 1;
}
