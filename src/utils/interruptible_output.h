// Writes to an output that a reader may stop draining (standard output into
// a pipe), which a stop that must end in time can abandon: a write blocked
// now returns, and later ones fail at once.
// Threads: none of its own. Abandon interrupts the writing thread with
// SIGRTMIN+1, whose handler (installed once) does nothing, and which Write
// unblocks once in each thread that calls it.
#pragma once

#include <pthread.h>
#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <vector>

#include "utils/status.h"

namespace vorpel::utils {

class InterruptibleOutput {
 public:
  InterruptibleOutput();
  InterruptibleOutput(const InterruptibleOutput&) = delete;
  InterruptibleOutput& operator=(const InterruptibleOutput&) = delete;

  // Writes every part to `fd`, as far as the kernel takes it; fails only once
  // abandoned, leaving the parts cut where the write stopped. Writes must not
  // overlap: the caller holds whatever lock the output needs.
  Status Write(int fd, std::vector<iovec>& parts);
  // Safe from any thread. Returns once the write in progress, if any, has
  // given up, or after about a second if its thread cannot be interrupted.
  void Abandon();
  bool abandoned() const { return abandoned_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> abandoned_{false};
  // True while a Write may be inside write(2); `writer_` is its thread, set
  // before this turns true.
  std::atomic<bool> writing_{false};
  std::atomic<pthread_t> writer_{};
  // Held by Abandon while it signals `writer_`, and by an abandoned Write as
  // it leaves: the thread is never signalled once its Write has returned.
  std::mutex leave_mu_;
  std::condition_variable left_;
};

// The process's standard output, shared by the console log and the stdout
// reporters that print there.
InterruptibleOutput& StandardOutput();

// Prints `text` on standard output whole, under the output lock, so that it
// never lands inside a batch another thread is printing.
void PrintStandardOutput(std::string_view text);

}  // namespace vorpel::utils
