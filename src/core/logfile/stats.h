// Live counters of one followed file's pipeline, shared by the pipeline that
// fills them and the inspection pages that show them. Plain data; no threads.
#pragma once

#include <cstdint>
#include <string>

namespace vorpel::core::logfile {

// Live counters of one pipeline, for inspection pages.
struct LogFileStats {
  std::string file_name;
  uint64_t lines_read = 0;       // lines (or records) taken from the tailer
  uint64_t bytes_read = 0;       // their bytes, line feeds included
  uint64_t batches_written = 0;  // batches the reporter accepted
  uint64_t batches_failed = 0;   // batches whose Write failed (dropped)
  int64_t offset = 0;            // the tailer's resume offset
  uint64_t lines_queued = 0;     // lines waiting in the tailer's queue
  uint64_t events_queued = 0;    // events in the send queue or in the batch being written
  int64_t unacked_bytes = 0;     // bytes handed over by the tailer, not yet acknowledged
};

}  // namespace vorpel::core::logfile
