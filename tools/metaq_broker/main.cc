// metaq_broker: runs the test MetaQ broker as a process for scripts and
// benchmarks. Prints "listening 127.0.0.1:PORT" once it accepts connections;
// on SIGINT or SIGTERM prints what it received and exits.
//   metaq_broker [--port N] [--dump FILE]
// --dump writes every put body received, one per line, when the broker stops.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "metaq_broker/metaq_broker.h"

int main(int argc, char** argv) {
  uint16_t port = 0;
  std::string dump;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--port") {
      port = static_cast<uint16_t>(std::atoi(argv[i + 1]));
    } else if (flag == "--dump") {
      dump = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: %s [--port N] [--dump FILE]\n", argv[0]);
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  vorpel::tools::MetaqTestBroker broker(/*record_bodies=*/!dump.empty());
  if (auto started = broker.Start(port); !started.ok()) {
    std::fprintf(stderr, "metaq_broker: %s\n", started.message().c_str());
    return 1;
  }
  std::printf("listening %s\n", broker.address().c_str());
  std::fflush(stdout);
  int received_signal = 0;
  sigwait(&signals, &received_signal);
  broker.Stop();

  using Kind = vorpel::tools::BrokerRequest::Kind;
  std::size_t bad = 0;
  std::ofstream out;
  if (!dump.empty()) out.open(dump);
  for (const auto& request : broker.Received()) {
    if (request.kind != Kind::kPut) continue;
    bad += !request.checksum_ok;
    if (out) out << request.body << '\n';
  }
  std::printf("puts %zu versions %zu bytes %zu bad_checksums %zu connections %d\n",
              broker.Count(Kind::kPut), broker.Count(Kind::kVersion), broker.BytesReceived(), bad,
              broker.ConnectionsAccepted());
  return 0;
}
