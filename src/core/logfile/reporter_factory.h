// The reporter factory: makes the reporter a followed file's "reporter"
// setting names ("stdout", "kafka" or "metaq"). Owns no threads; the
// reporters it makes own theirs.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "reporters/client.h"
#include "reporters/stdout/writer.h"
#include "utils/status.h"

namespace vorpel::core::logfile {

// What the reporters of every file share beyond their environment.
struct ReporterContext {
  std::vector<std::string> zk_hosts;  // `ZKHost`, for MetaQ broker discovery
  // Requested when the agent stops; handed to every reporter.
  std::stop_token stop;
  // Prints the batches of the stdout reporters; outlives them.
  reporters::StdoutWriter* stdout_writer = nullptr;
};

// The reporter for the file, not yet started. A "reporter" value that names
// no reporter is an error naming the file and the value: the file would
// otherwise be read and its lines dropped. So is a Kafka file whose Kafka
// settings do not pass their checks, with the reasons.
Result<std::unique_ptr<reporters::Client>> NewReporter(const std::string& file_name,
                                                      const FileSettings& settings,
                                                      const ReporterContext& context,
                                                      reporters::Environment environment);

}  // namespace vorpel::core::logfile
