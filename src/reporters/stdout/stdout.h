// The stdout reporter: prints every batch body on standard output through a
// per-file template. Owns no threads; Write runs on the calling pipeline's
// transfer thread and one process-wide lock keeps batches from interleaving.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>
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
  Status Write(std::string&& body) override;

  // The template as applied, for display.
  const std::string& format() const { return format_; }

 private:
  std::shared_ptr<const utils::HashTable> config_;
  std::string format_;
  // The template cut at each "%s": text pieces between body insertions.
  std::vector<std::string> pieces_;
  int fd_;
};

// Builds the reporter from a file's settings ("format").
std::unique_ptr<StdoutClient> NewStdoutClient(std::shared_ptr<const utils::HashTable> config,
                                              int fd = STDOUT_FILENO);

}  // namespace vorpel::reporters
