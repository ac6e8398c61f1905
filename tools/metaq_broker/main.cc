// metaq_broker: runs the test MetaQ broker as a process for scripts and
// benchmarks. Prints "listening 127.0.0.1:PORT" once it accepts connections;
// on SIGINT or SIGTERM prints what it received and exits.
//   metaq_broker [--port N] [--dump FILE] [--expect-events N]
// --dump writes every put body received, one per line, when the broker stops.
// --expect-events prints "events N" as soon as the put bodies together hold
// N events (JSON array elements), for drivers that wait for a delivery.
#include <signal.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "metaq_broker/metaq_broker.h"

int main(int argc, char** argv) {
  uint16_t port = 0;
  std::string dump;
  std::size_t expect_events = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--port") {
      port = static_cast<uint16_t>(std::atoi(argv[i + 1]));
    } else if (flag == "--dump") {
      dump = argv[i + 1];
    } else if (flag == "--expect-events") {
      expect_events = std::strtoull(argv[i + 1], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: %s [--port N] [--dump FILE] [--expect-events N]\n", argv[0]);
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
  // Polled, not signalled: a tenth of a second is far below the resolution
  // the drivers measure at.
  const timespec poll_period{0, 100'000'000};
  bool reported = expect_events == 0;
  while (sigtimedwait(&signals, nullptr, &poll_period) < 0) {
    if (!reported && broker.EventsReceived() >= expect_events) {
      std::printf("events %zu\n", broker.EventsReceived());
      std::fflush(stdout);
      reported = true;
    }
  }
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
  std::printf("puts %zu versions %zu bytes %zu events %zu bad_checksums %zu connections %d\n",
              broker.Count(Kind::kPut), broker.Count(Kind::kVersion), broker.BytesReceived(),
              broker.EventsReceived(), bad, broker.ConnectionsAccepted());
  return 0;
}
