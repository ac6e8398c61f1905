// zookeeper_server: runs the ZooKeeper test fixture as a process for scripts
// and benchmarks. Creates each node given as PATH=DATA (with its parents),
// prints "hosts 127.0.0.1:PORT" once they exist, and on SIGINT or SIGTERM
// stops the server and removes its data.
//   zookeeper_server [PATH=DATA]...
#include <signal.h>

#include <cstdio>
#include <string>

#include "zookeeper/zookeeper_server.h"

int main(int argc, char** argv) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  vorpel::tools::ZooKeeperServer server;
  if (auto started = server.Start(); !started.ok()) {
    std::fprintf(stderr, "zookeeper_server: %s\n", started.message().c_str());
    return 1;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string node = argv[i];
    const auto equals = node.find('=');
    if (node.empty() || node[0] != '/' || equals == std::string::npos) {
      std::fprintf(stderr, "usage: %s [PATH=DATA]...\n", argv[0]);
      return 2;
    }
    if (auto created = server.Create(node.substr(0, equals), node.substr(equals + 1));
        !created.ok()) {
      std::fprintf(stderr, "zookeeper_server: %s\n", created.message().c_str());
      return 1;
    }
  }
  std::printf("hosts %s\n", server.hosts().c_str());
  std::fflush(stdout);
  int received_signal = 0;
  sigwait(&signals, &received_signal);
  server.Stop();
  return 0;
}
