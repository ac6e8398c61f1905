// The stdout reporter: prints every batch body on standard output through a
// per-file template. Owns no threads; Write runs on the engine worker that
// runs the file, and one process-wide lock keeps batches from interleaving.
// A worker holds what its batch of files prints and writes it at once.
// Abandon ends a write blocked on an unread pipe (see interruptible_output.h);
// for standard output it abandons the stream for the console log too.
#pragma once

#include <sys/uio.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "reporters/client.h"
#include "utils/hashtable.h"
#include "utils/interruptible_output.h"

namespace vorpel::reporters {

class StdoutClient : public Client {
 public:
  // `format` is the "format" setting: "%s" stands for the body, "%%" for a
  // percent sign; a line feed is appended. Empty means "%s\n".
  StdoutClient(std::shared_ptr<const utils::HashTable> config, std::string_view format,
               int fd = STDOUT_FILENO);

  // Writes what this thread holds for standard output, the last batch of
  // the file included.
  Status Quit() override;
  Status Start() override { return Status::OK(); }
  // Prints the body through the template in one locked write; the body stays
  // with the caller. A failed print is not reported: the batch counts as sent.
  // Only after Abandon does it fail, leaving the batch cut where it stopped.
  // On a thread that holds standard output, the print is held with the
  // thread's others, unless the write must be the delivery.
  Status Write(std::string&& body) override;
  // A caller that counts deliveries is told nothing later: each of its
  // batches is written before Write returns, so the return is the delivery.
  bool ReportDeliveries(DeliveryReport report) override;
  // Returns once the write in progress, if any, has given up, or after about
  // a second if its thread cannot be interrupted. A Write waiting for the
  // output lock gives up when it gets the lock, so it ends as soon as whoever
  // holds the lock does.
  void Abandon() override;

  // The template as applied, for display.
  const std::string& format() const { return format_; }

 private:
  std::shared_ptr<const utils::HashTable> config_;
  std::string format_;
  // The template cut at each "%s": text pieces between body insertions.
  std::vector<std::string> pieces_;
  int fd_;

  // The writes to another descriptor than standard output are this
  // reporter's own to abandon.
  std::unique_ptr<utils::InterruptibleOutput> own_output_;
  utils::InterruptibleOutput* output_;
  bool write_is_delivery_ = false;
  // The pieces of the batch being written; reused, writes never overlap.
  std::vector<iovec> parts_;
};

// Builds the reporter from a file's settings ("format").
std::unique_ptr<StdoutClient> NewStdoutClient(std::shared_ptr<const utils::HashTable> config,
                                              int fd = STDOUT_FILENO);

}  // namespace vorpel::reporters
