// Live counters of one followed file's pipeline, shared by the pipeline that
// fills them and the inspection pages that show them. Plain data; no threads.
#pragma once

#include <cstdint>
#include <string>

namespace vorpel::core::logfile {

// Live counters of one pipeline, for inspection pages.
struct LogFileStats {
  std::string file_name;
  uint64_t lines_read = 0;       // lines (or records) read from the file
  uint64_t bytes_read = 0;       // their bytes, line feeds included
  uint64_t batches_written = 0;  // batches the reporter accepted
  uint64_t batches_failed = 0;   // batches whose Write failed (dropped)
  int64_t offset = 0;            // the resume offset
  uint64_t events_queued = 0;    // events in the send queue or in the batch being written
  int64_t file_size = -1;        // the followed file's size at the last look; -1 for none
  std::string state = "waiting";  // "following", "waiting", "polling" or "failed"
  std::string state_reason;      // why it is waiting or failed
};

}  // namespace vorpel::core::logfile
