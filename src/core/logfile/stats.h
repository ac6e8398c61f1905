// Live counters of one followed file's pipeline, shared by the pipeline that
// fills them and the inspection pages that show them (debug pages, metrics,
// readiness), the list entries that got no pipeline at all, and the pattern
// entries with how many of their matches they follow. Plain data; no threads.
#pragma once

#include <cstdint>
#include <string>

namespace vorpel::core::logfile {

// What a pipeline is doing with its file, as the readiness page and the
// metrics show it. Waiting counts as ready: the file is expected to appear.
inline constexpr char kStateFollowing[] = "following";  // open and read as it grows
inline constexpr char kStateWaiting[] = "waiting";      // not there yet, watched for
inline constexpr char kStatePolling[] = "polling";      // followed by periodic checks, not events
inline constexpr char kStateFailed[] = "failed";        // cannot be followed; see state_reason
// A list entry that has no pipeline: its settings were refused.
inline constexpr char kStateRefused[] = "refused";
// The code of an entry whose settings were accepted but whose pipeline could
// not start (its reporter could not be made, its path is followed already).
inline constexpr char kStartFailed[] = "start_failed";

// Live counters of one pipeline, for inspection pages.
struct LogFileStats {
  std::string file_name{};
  std::string pattern{};         // the list entry's pattern, for a file it found; else empty
  uint64_t lines_read = 0;       // lines (or records) read from the file
  uint64_t bytes_read = 0;       // their bytes, line feeds included
  uint64_t batches_written = 0;  // batches the reporter accepted
  uint64_t batches_failed = 0;   // batches whose Write failed (dropped)
  int64_t offset = 0;            // the resume offset
  uint64_t events_queued = 0;    // events in the send queue or in the batch being written
  int64_t bytes_queued = 0;      // message bytes of the events in the send queue
  std::string reporter{};          // the file's "reporter" setting
  std::string topic{};             // the file's "topic" setting
  std::string state = kStateFollowing;  // "following", "waiting", "polling" or "failed"
  std::string state_reason{};      // why the state is not "following"; empty otherwise
  int64_t file_size = -1;          // the followed file's size at the last look; -1 when unknown
  uint64_t events_delivered = 0;   // events in the batches the reporter accepted
  uint64_t events_failed = 0;      // events in the batches that failed
  uint64_t batches_retried = 0;    // extra attempts to write a batch
  uint64_t events_retried = 0;     // events in those extra attempts
  int64_t connected_brokers = -1;  // brokers the reporter holds a connection to; -1 when unknown (stdout)
  // Waiting, and the directory the file would appear in is not there either:
  // nothing can appear until someone makes it, so the file is not ready.
  bool directory_missing = false;
  // How long the oldest line read and not yet confirmed by the destination
  // has waited, as of now; -1 when every line read is confirmed.
  int64_t oldest_unconfirmed_ms = -1;
  uint64_t offset_saves_failed = 0;  // writes of the resume offset that failed
  std::string last_error{};          // the latest failed delivery or save; empty when none
  int64_t last_error_age_ms = -1;    // how long ago it was; -1 when none
};

// A list entry whose file name is a pattern, and how many of its matches it
// follows. Past its "max_files" a new match is not followed: the entry is
// degraded while any match waits.
struct PatternStats {
  std::string pattern{};
  uint64_t files_followed = 0;        // matches with a pipeline
  uint64_t max_files = 0;             // the entry's bound
  uint64_t matches_not_followed = 0;  // matches left without one, as of the last look

  bool Degraded() const { return matches_not_followed > 0; }
};

// The code and the words a degraded pattern entry shows with.
inline constexpr char kStateDegraded[] = "degraded";
inline constexpr char kMaxFilesReached[] = "max_files";
inline std::string DegradedReason(const PatternStats& stats) {
  return std::to_string(stats.matches_not_followed) + " matches not followed: max_files of " +
         std::to_string(stats.max_files) + " files is reached";
}

// A list entry left out of the set because its settings cannot be used.
struct RefusedEntry {
  std::string file_name{};
  // A short code from a fixed set ("invalid_<setting>" for a setting the
  // checks know, "invalid_setting" for any other): safe as a metrics label.
  std::string reason{};
  // What is wrong, in words: the problems of the entry's settings.
  std::string message{};

  bool operator==(const RefusedEntry&) const = default;
};

}  // namespace vorpel::core::logfile
