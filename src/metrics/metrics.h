// The agent's figures in the Prometheus text exposition format (version
// 0.0.4): per followed file, per destination (reporter and topic), and for the
// process. Rendering is a pure function of a counters snapshot and a few
// process figures, so a scrape holds no lock of its own and costs one pass per
// family over the snapshot. No threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/logfile/stats.h"

namespace vorpel::metrics {

// The content type of the exposition format this module writes.
inline constexpr char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// Process-wide figures, read once per scrape.
struct ProcessFigures {
  std::string version;          // the agent's version, for vorpel_build_info
  double start_time_seconds = 0;  // when the process started, in seconds since the epoch
  int64_t open_fds = -1;        // -1: unknown, not shown
  int64_t threads = -1;
  int64_t resident_bytes = -1;
};

// Reads the open descriptors, threads and resident memory of this process
// from /proc; `version` and `start_time_seconds` are the caller's.
ProcessFigures ReadProcessFigures(std::string version, double start_time_seconds);

// `value` as a label value: escaped by utils::EscapeText, so that the page is
// valid UTF-8 free of control characters, then with backslash and double
// quote escaped as the format asks.
void AppendLabelValue(std::string& out, std::string_view value);

// The whole exposition: every family with its # HELP and # TYPE lines, the
// samples of one family together. `refused` are the list entries that have
// no pipeline, `patterns` the pattern entries.
std::string Render(const std::vector<core::logfile::LogFileStats>& files,
                   const ProcessFigures& process,
                   const std::vector<core::logfile::RefusedEntry>& refused = {},
                   const std::vector<core::logfile::PatternStats>& patterns = {});

}  // namespace vorpel::metrics
