// What the end-to-end tests of a destination that never answers share: a
// TCP listener that takes connections and stays silent (a broker behind a
// partition, or a firewall that drops packets), numbered lines, a look at
// one file's figures on the agent's metrics page, and the run of an agent
// with files stuck on such a destination beside a file printed on standard
// output.
// Owns no threads: the kernel completes the connections in the listener's
// backlog, and nothing ever reads them; the agent is the caller's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/agent_process.h"

namespace vorpel::testing {

class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string address() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Appends "<tag> <n>" for n in [first, first + count), one per line.
void AppendNumbered(const std::filesystem::path& file, const std::string& tag, int first,
                    int count);
// The lines AppendNumbered writes.
std::vector<std::string> Numbered(const std::string& tag, int first, int count);

// The value of `file`'s sample of `metric` on the metrics page of the agent's
// debug listener at `port`; -1 when the page or the sample is not there.
int64_t FileMetric(int port, const std::string& metric, const std::string& file);

// The list of `files` files "stuck-<i>.log" in `dir`, each with the entry
// settings of `destination` (reporter and its settings), read from their
// first line, and "shipped.log" printed on standard output; written as
// list.json. Returns the stuck files' paths.
std::vector<std::filesystem::path> WriteStuckList(const std::filesystem::path& dir, int files,
                                                  const nlohmann::json& destination);

// Starts the agent of `config` (its list from WriteStuckList, with
// `lines` numbered lines "stuck-<i> <n>" in each stuck file) and checks,
// once every stuck file has handed batches to its reporter, that lines
// appended to the stdout file are printed within 2 s, and that SIGTERM with
// stop_timeout 5 ends the agent within 7 s with exit 0.
void CheckTheOthersShipAndTheStopKeepsItsBound(const std::filesystem::path& dir,
                                               ConfigValues config, int lines);

}  // namespace vorpel::testing
