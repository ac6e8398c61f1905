// Runs a mock Kafka cluster on loopback for scripts: prints its bootstrap list
// as the first line of standard output, then serves until standard input
// closes or an interrupt or terminate signal arrives.
//   vorpel_kafka_mock [--brokers N] [--topic NAME[:PARTITIONS]]...
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include "kafka_mock/mock_cluster.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: vorpel_kafka_mock [--brokers N] [--topic NAME[:PARTITIONS]]...\n");
  return 2;
}

// Blocks until standard input reaches its end or one of `signals` arrives.
void WaitForEnd(const sigset_t& signals) {
  // Signals are taken through a dedicated thread's sigwait; standard input is
  // watched here. Whichever comes first ends the process's wait.
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return;
  std::thread signal_waiter([&] {
    int signal = 0;
    sigwait(&signals, &signal);
    char byte = 0;
    if (write(pipe_fds[1], &byte, 1) < 0) return;
  });
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {pipe_fds[0], POLLIN, 0}};
  char buffer[256];
  for (;;) {
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) break;
    if (fds[0].revents != 0 && read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
  }
  if (fds[1].revents == 0) pthread_kill(signal_waiter.native_handle(), SIGTERM);
  signal_waiter.join();
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

}  // namespace

int main(int argc, char** argv) {
  // The cluster copies every batch it is sent into a buffer of its own and
  // frees the oldest as its logs roll. With glibc's defaults, buffers that
  // large are mapped and unmapped one by one, so every batch stored faults in
  // fresh pages: half of this process's CPU in the Kafka benchmark, taken
  // from the cores the agent shares with it there. Real brokers run on other
  // hosts; a stand-in for them should cost the host no more than it must.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  int brokers = 1;
  std::vector<std::pair<std::string, int>> topics;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string value = argv[++i];
    if (arg == "--brokers") {
      brokers = std::atoi(value.c_str());
      if (brokers < 1) return Usage();
    } else if (arg == "--topic") {
      size_t colon = value.rfind(':');
      int partitions = colon == std::string::npos ? 1 : std::atoi(value.c_str() + colon + 1);
      if (partitions < 1) return Usage();
      topics.emplace_back(value.substr(0, colon), partitions);
    } else {
      return Usage();
    }
  }

  // Blocked before any thread exists, so only the waiter receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto cluster = vorpel::kafka_mock::MockCluster::Start(brokers);
  if (!cluster.ok()) {
    std::fprintf(stderr, "vorpel_kafka_mock: %s\n", cluster.message().c_str());
    return 1;
  }
  for (const auto& [name, partitions] : topics) {
    if (auto created = (*cluster)->CreateTopic(name, partitions); !created.ok()) {
      std::fprintf(stderr, "vorpel_kafka_mock: topic %s: %s\n", name.c_str(),
                   created.message().c_str());
      return 1;
    }
  }
  std::printf("%s\n", (*cluster)->bootstraps().c_str());
  std::fflush(stdout);
  WaitForEnd(signals);
  return 0;
}
