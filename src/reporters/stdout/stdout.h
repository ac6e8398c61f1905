// The stdout reporter: prints every batch body on standard output through a
// per-file template. Owns no threads; Write runs on the calling pipeline's
// transfer thread and one process-wide lock keeps batches from interleaving.
// Abandon ends a write blocked on an unread pipe by interrupting its thread
// with SIGRTMIN+1, whose handler (installed once) does nothing and which Write
// unblocks once in each thread that calls it.
#pragma once

#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "reporters/client.h"
#include "utils/hashtable.h"

namespace vorpel::reporters {

class StdoutClient : public Client {
 public:
  // `format` is the "format" setting: "%s" stands for the body, "%%" for a
  // percent sign; a line feed is appended. Empty means "%s\n".
  StdoutClient(std::shared_ptr<const utils::HashTable> config, std::string_view format,
               int fd = STDOUT_FILENO);

  Status Quit() override { return Status::OK(); }
  Status Start() override { return Status::OK(); }
  // Prints the body through the template in one locked write; the body stays
  // with the caller. A failed print is not reported: the batch counts as sent.
  // Only after Abandon does it fail, leaving the batch cut where it stopped.
  Status Write(std::string&& body) override;
  // Returns once the write in progress, if any, has given up, or after about
  // a second if its thread cannot be interrupted. A Write waiting for the
  // output lock gives up when it gets the lock, so it ends as soon as whoever
  // holds the lock does.
  void Abandon() override;

  // The template as applied, for display.
  const std::string& format() const { return format_; }

 private:
  Status WriteLocked(std::vector<iovec>& parts);

  std::shared_ptr<const utils::HashTable> config_;
  std::string format_;
  // The template cut at each "%s": text pieces between body insertions.
  std::vector<std::string> pieces_;
  int fd_;

  std::atomic<bool> abandoned_{false};
  // True while a Write may be inside write(2); `writer_` is its thread, set
  // before this turns true. Writes never overlap, so there is one at most.
  std::atomic<bool> writing_{false};
  std::atomic<pthread_t> writer_{};
  // Held by Abandon while it signals `writer_`, and by an abandoned Write as
  // it leaves: the thread is never signalled once its Write has returned.
  std::mutex leave_mu_;
  std::condition_variable left_;
};

// Builds the reporter from a file's settings ("format").
std::unique_ptr<StdoutClient> NewStdoutClient(std::shared_ptr<const utils::HashTable> config,
                                              int fd = STDOUT_FILENO);

}  // namespace vorpel::reporters
