// The process's one lock on standard output. The stdout reporter's batches and
// the console log's lines share that stream; a batch larger than a pipe's
// buffer goes out in several writes, and without the lock a log line could
// land in the middle of it. Header only; owns no threads.
#pragma once

#include <mutex>

namespace vorpel::utils {

inline std::mutex& StandardOutputMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace vorpel::utils
