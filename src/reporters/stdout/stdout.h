// The stdout reporter: prints every batch body on standard output (or the
// writer's descriptor) through a per-file template. The printing is done by
// a StdoutWriter shared by every file that prints there (see writer.h);
// this reporter only hands its batches over. Owns no threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "reporters/client.h"
#include "reporters/stdout/writer.h"
#include "utils/hashtable.h"

namespace vorpel::reporters {

class StdoutClient : public Client {
 public:
  // `format` is the "format" setting: "%s" stands for the body, "%%" for a
  // percent sign; a line feed is appended. Empty means "%s\n". `writer`
  // outlives the client.
  StdoutClient(std::string_view format, Environment environment, StdoutWriter& writer);

  Status Start() override { return Status::OK(); }
  // Queued for the writer; the outcome comes once the batch is printed.
  void Send(Batch batch) override;
  // The batches still queued come back at once; one being printed comes back
  // when the print ends, or when the writer gives it up at its stop.
  void Abandon() override;
  void Quit() override {}

  // The template as applied, for display.
  const std::string& format() const { return format_; }

 private:
  std::string format_;
  StdoutWriter& writer_;
  std::shared_ptr<StdoutWriter::Source> source_;
};

// Builds the reporter from a file's settings ("format").
std::unique_ptr<StdoutClient> NewStdoutClient(const utils::HashTable& settings,
                                              Environment environment, StdoutWriter& writer);

}  // namespace vorpel::reporters
