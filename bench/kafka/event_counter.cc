// Tells the end-to-end benchmark when every event has been delivered:
//   event_counter stdin EVENTS TIMEOUT_S
//   event_counter kafka BOOTSTRAPS TOPIC PARTITIONS DEBUG_ADDRESS EVENTS TIMEOUT_S
//
// stdin: counts events on standard input by their "@version" member, which
// every event carries once; delivered = read here.
//
// kafka: the mock cluster keeps only the newest messages of a partition, so a
// consumer racing the agent cannot count them all. Instead the cluster's own
// acknowledgements are counted: a partition's high watermark is the number of
// messages its leader has appended and acknowledged. The agent's debug page
// ("/debug/pipelines" on DEBUG_ADDRESS) says when all EVENTS lines have been
// read, and how many batches were delivered; delivery is complete when the
// watermarks add up to that number and no acknowledgement came for a while
// (the page is rendered once a second). If the cluster still holds
// every message afterwards, they are read back and their events counted.
//
// Prints "events N end T" (T: Unix time in seconds of the last delivery,
// taken when it was observed) and, in kafka mode, the batch and read-back
// figures. Exits 0 when all arrived, 1 otherwise.
#include <httplib.h>
#include <librdkafka/rdkafka.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kMarker = "\"@version\"";

double UnixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

long long CountMarkers(std::string_view text) {
  long long count = 0;
  for (size_t at = 0; (at = text.find(kMarker, at)) != std::string_view::npos;
       at += kMarker.size()) {
    ++count;
  }
  return count;
}

int CountStdin(long long want, int timeout_s) {
  const auto end = Clock::now() + std::chrono::seconds(timeout_s);
  // The counter must not be what limits the agent: a larger pipe lets the
  // agent write on while a chunk is counted, and the chunk is searched where
  // it was read, behind the few bytes kept from the previous one (a marker
  // may be split between two reads).
  fcntl(STDIN_FILENO, F_SETPIPE_SZ, 1 << 20);
  constexpr size_t kKeep = kMarker.size() - 1;
  static char buffer[kKeep + (1 << 20)];
  size_t kept = 0;
  long long count = 0;
  double last = 0;
  while (count < want) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (left.count() <= 0 || poll(&input, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = read(STDIN_FILENO, buffer + kept, sizeof buffer - kept);
    if (n <= 0) break;
    const size_t size = kept + static_cast<size_t>(n);
    count += CountMarkers({buffer, size});
    kept = std::min(size, kKeep);
    std::memmove(buffer, buffer + size - kept, kept);
    last = UnixNow();
  }
  std::printf("events %lld end %.6f\n", count, last);
  return count >= want ? 0 : 1;
}

rd_kafka_t* NewConsumer(const char* bootstraps) {
  char error[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  const char* settings[][2] = {
      {"bootstrap.servers", bootstraps}, {"group.id", "vorpel-bench"},
      {"enable.auto.commit", "false"},   {"max.partition.fetch.bytes", "33554432"},
      {"fetch.max.bytes", "67108864"},   {"log_level", "3"}};
  for (const auto& [name, value] : settings) {
    if (rd_kafka_conf_set(conf, name, value, error, sizeof error) != RD_KAFKA_CONF_OK) {
      std::fprintf(stderr, "event_counter: %s\n", error);
      rd_kafka_conf_destroy(conf);
      return nullptr;
    }
  }
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, error, sizeof error);
  if (rk == nullptr) {
    std::fprintf(stderr, "event_counter: %s\n", error);
    rd_kafka_conf_destroy(conf);
  }
  return rk;
}

struct Watermarks {
  long long low = 0;   // oldest offset still kept, summed over partitions
  long long high = 0;  // messages acknowledged, summed over partitions
};

std::optional<Watermarks> QueryWatermarks(rd_kafka_t* rk, const char* topic, int partitions) {
  Watermarks sum;
  for (int p = 0; p < partitions; ++p) {
    int64_t low = 0, high = 0;
    if (rd_kafka_query_watermark_offsets(rk, topic, p, &low, &high, 1000) !=
        RD_KAFKA_RESP_ERR_NO_ERROR) {
      return std::nullopt;
    }
    sum.low += low;
    sum.high += high;
  }
  return sum;
}

// The agent's view of its one followed file.
struct PipelineView {
  long long lines_read = 0;
  long long batches_written = 0;
  long long batches_failed = 0;
  long long waiting = 0;  // lines and events not yet in a written batch
};

std::optional<PipelineView> FetchPipeline(httplib::Client& http) {
  auto response = http.Get("/debug/pipelines");
  if (!response || response->status != 200) return std::nullopt;
  auto files = nlohmann::json::parse(response->body, nullptr, false);
  if (files.is_discarded() || !files.is_array() || files.size() != 1) return std::nullopt;
  const auto& file = files[0];
  return PipelineView{file.value("lines_read", 0LL), file.value("batches_written", 0LL),
                      file.value("batches_failed", 0LL),
                      file.value("lines_queued", 0LL) + file.value("events_queued", 0LL)};
}

// Reads every message of the topic from offset 0 and counts their events.
long long ReadBack(rd_kafka_t* rk, const char* topic, int partitions, long long messages) {
  rd_kafka_poll_set_consumer(rk);
  rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(partitions);
  for (int p = 0; p < partitions; ++p)
    rd_kafka_topic_partition_list_add(list, topic, p)->offset = 0;
  rd_kafka_assign(rk, list);
  rd_kafka_topic_partition_list_destroy(list);
  long long events = 0, read = 0;
  const auto end = Clock::now() + 60s;
  while (read < messages && Clock::now() < end) {
    rd_kafka_message_t* message = rd_kafka_consumer_poll(rk, 200);
    if (message == nullptr) continue;
    if (message->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      ++read;
      events += CountMarkers({static_cast<const char*>(message->payload), message->len});
    }
    rd_kafka_message_destroy(message);
  }
  return read == messages ? events : -1;
}

int CountKafka(const char* bootstraps, const char* topic, int partitions, const char* debug_address,
               long long want, int timeout_s) {
  rd_kafka_t* rk = NewConsumer(bootstraps);
  if (rk == nullptr) return 2;
  httplib::Client http(std::string("http://") + debug_address);
  http.set_connection_timeout(1s);
  http.set_read_timeout(2s);

  // The watermark sum only grows; remember when each new sum was first seen,
  // so the moment it reached the final batch count is known once that count
  // is. The last batch can only be acknowledged after the agent has read the
  // last line, and until then the watermarks are left alone: every query is a
  // request the cluster serves beside the agent's.
  std::vector<std::pair<long long, double>> seen;
  std::optional<PipelineView> settled;
  bool all_read = false;
  double read_at = 0;
  auto last_ack = Clock::now();
  auto next_page = Clock::now();
  const auto end = Clock::now() + std::chrono::seconds(timeout_s);
  while (Clock::now() < end) {
    if (all_read) {
      if (auto marks = QueryWatermarks(rk, topic, partitions);
          marks && (seen.empty() || marks->high > seen.back().first)) {
        seen.emplace_back(marks->high, UnixNow());
        last_ack = Clock::now();
      }
    }
    if (!settled && Clock::now() >= next_page) {
      next_page = Clock::now() + 20ms;
      // The page counts a batch once its delivery is reported, and is
      // rendered at most once a second. Everything read, nothing waiting,
      // every acknowledged batch counted on the page, and no acknowledgement
      // for longer than the page lives and a batch lingers: the last batch
      // has been delivered.
      auto view = FetchPipeline(http);
      if (!all_read && view && view->lines_read >= want) {
        all_read = true;
        read_at = UnixNow();
      }
      if (view && view->lines_read >= want && view->waiting == 0 && !seen.empty() &&
          view->batches_written == seen.back().first && Clock::now() - last_ack >= 1500ms) {
        settled = view;
      }
    }
    if (settled) break;
    // Until the last line is read only the page is looked at: waking more
    // often would take the cores the agent and the cluster share with this.
    std::this_thread::sleep_until(all_read ? Clock::now() + 1ms : next_page);
  }

  if (!settled) {
    std::printf("events 0 end 0 (the agent did not read all %lld lines in time)\n", want);
    rd_kafka_destroy(rk);
    return 1;
  }
  const long long acked = seen.empty() ? 0 : seen.back().first;
  double last = 0;
  for (const auto& [high, at] : seen) {
    if (high >= settled->batches_written) {
      last = at;
      break;
    }
  }
  const bool complete = acked == settled->batches_written && settled->batches_failed == 0;
  const auto marks = QueryWatermarks(rk, topic, partitions);
  std::string read_back = "not read back: the cluster dropped its oldest messages";
  if (complete && marks && marks->low == 0) {
    long long events = ReadBack(rk, topic, partitions, acked);
    read_back =
        events < 0 ? "read back: INCOMPLETE" : "read back " + std::to_string(events) + " events";
  }
  std::printf(
      "events %lld end %.6f (%lld batches written, %lld failed, %lld acknowledged %.3f s after "
      "the agent had read every line; %s)\n",
      complete ? settled->lines_read : 0, last, settled->batches_written, settled->batches_failed,
      acked, last - read_at, read_back.c_str());
  rd_kafka_consumer_close(rk);
  rd_kafka_destroy(rk);
  return complete ? 0 : 1;
}

int Usage() {
  std::fprintf(stderr,
               "usage: event_counter stdin EVENTS TIMEOUT_S\n"
               "       event_counter kafka BOOTSTRAPS TOPIC PARTITIONS DEBUG_ADDRESS EVENTS "
               "TIMEOUT_S\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 8 && std::strcmp(argv[1], "kafka") == 0) {
    return CountKafka(argv[2], argv[3], std::atoi(argv[4]), argv[5], std::atoll(argv[6]),
                      std::atoi(argv[7]));
  }
  if (argc == 4 && std::strcmp(argv[1], "stdin") == 0) {
    return CountStdin(std::atoll(argv[2]), std::atoi(argv[3]));
  }
  return Usage();
}
