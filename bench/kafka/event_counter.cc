// Counts delivered events for the end-to-end benchmark and reports when the
// expected number has arrived:
//   event_counter kafka BOOTSTRAPS TOPIC PARTITIONS EVENTS TIMEOUT_S
//   event_counter stdin EVENTS TIMEOUT_S
// An event is counted by its "@version" member, which every event carries
// once. Prints "events N seconds S" where S runs from the first event to the
// last, and exits 0 when all arrived, 1 otherwise.
#include <librdkafka/rdkafka.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kMarker = "\"@version\"";

class Counter {
 public:
  explicit Counter(long long want) : want_(want) {}

  // Counts markers in a chunk; `carry` keeps a marker split between chunks.
  void Add(std::string_view chunk) {
    if (!first_) first_ = Clock::now();
    std::string joined = carry_ + std::string(chunk);
    size_t at = 0;
    while ((at = joined.find(kMarker, at)) != std::string::npos) {
      ++count_;
      at += kMarker.size();
    }
    size_t keep = std::min(joined.size(), kMarker.size() - 1);
    carry_ = joined.substr(joined.size() - keep);
    last_ = Clock::now();
  }
  // Whole messages never split a marker.
  void AddMessage(const char* data, size_t size) {
    if (!first_) first_ = Clock::now();
    std::string_view view(data, size);
    size_t at = 0;
    while ((at = view.find(kMarker, at)) != std::string_view::npos) {
      ++count_;
      at += kMarker.size();
    }
    last_ = Clock::now();
  }
  bool Done() const { return count_ >= want_; }
  int Report() const {
    double seconds =
        first_ ? std::chrono::duration<double>(last_ - *first_).count() : 0.0;
    std::printf("events %lld seconds %.3f\n", count_, seconds);
    return Done() ? 0 : 1;
  }

 private:
  long long want_;
  long long count_ = 0;
  std::string carry_;
  std::optional<Clock::time_point> first_;
  Clock::time_point last_;
};

int CountStdin(long long want, int timeout_s) {
  Counter counter(want);
  const auto end = Clock::now() + std::chrono::seconds(timeout_s);
  static char buffer[1 << 16];
  while (!counter.Done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (left.count() <= 0 || poll(&input, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) break;
    counter.Add(std::string_view(buffer, static_cast<size_t>(n)));
  }
  return counter.Report();
}

int CountKafka(const char* bootstraps, const char* topic, int partitions, long long want,
               int timeout_s) {
  char error[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  // The mock brokers keep only the last few MB of a partition, so the counter
  // must drain it faster than the agent fills it: large fetches, no waiting
  // for more data, and a lost range read from the oldest kept message rather
  // than skipped to the end (the shortfall then shows in the count).
  const char* settings[][2] = {{"bootstrap.servers", bootstraps},
                               {"group.id", "vorpel-bench"},
                               {"enable.auto.commit", "false"},
                               {"auto.offset.reset", "earliest"},
                               {"max.partition.fetch.bytes", "33554432"},
                               {"fetch.max.bytes", "67108864"},
                               {"fetch.wait.max.ms", "10"}};
  for (const auto& [name, value] : settings) {
    if (rd_kafka_conf_set(conf, name, value, error, sizeof error) != RD_KAFKA_CONF_OK) {
      std::fprintf(stderr, "event_counter: %s\n", error);
      return 2;
    }
  }
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, error, sizeof error);
  if (rk == nullptr) {
    std::fprintf(stderr, "event_counter: %s\n", error);
    return 2;
  }
  rd_kafka_poll_set_consumer(rk);
  rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(partitions);
  for (int p = 0; p < partitions; ++p) rd_kafka_topic_partition_list_add(list, topic, p)->offset = 0;
  rd_kafka_assign(rk, list);
  rd_kafka_topic_partition_list_destroy(list);

  Counter counter(want);
  const auto end = Clock::now() + std::chrono::seconds(timeout_s);
  while (!counter.Done() && Clock::now() < end) {
    rd_kafka_message_t* message = rd_kafka_consumer_poll(rk, 200);
    if (message == nullptr) continue;
    if (message->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      counter.AddMessage(static_cast<const char*>(message->payload), message->len);
    }
    rd_kafka_message_destroy(message);
  }
  int status = counter.Report();
  rd_kafka_consumer_close(rk);
  rd_kafka_destroy(rk);
  return status;
}

int Usage() {
  std::fprintf(stderr,
               "usage: event_counter kafka BOOTSTRAPS TOPIC PARTITIONS EVENTS TIMEOUT_S\n"
               "       event_counter stdin EVENTS TIMEOUT_S\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::strcmp(argv[1], "kafka") == 0) {
    return CountKafka(argv[2], argv[3], std::atoi(argv[4]), std::atoll(argv[5]),
                      std::atoi(argv[6]));
  }
  if (argc == 4 && std::strcmp(argv[1], "stdin") == 0) {
    return CountStdin(std::atoll(argv[2]), std::atoi(argv[3]));
  }
  return Usage();
}
