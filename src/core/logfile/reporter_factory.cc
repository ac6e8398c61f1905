/*
 * Picks the reporter constructor by exact match on the "reporter" setting and passes on what that
 * kind needs from the context. Each branch returns, so the environment is moved at most once.
 */
#include "core/logfile/reporter_factory.h"

#include <fmt/format.h>

#include "reporters/kafka/kafka.h"
#include "reporters/metaq/metaq.h"
#include "reporters/stdout/stdout.h"

namespace vorpel::core::logfile {

Result<std::unique_ptr<reporters::Client>> NewReporter(const std::string& file_name,
                                                      const FileSettings& settings,
                                                      const ReporterContext& context,
                                                      reporters::Environment environment) {
  // Replaces any stop token the caller had set, before the environment is moved into a reporter.
  environment.stop = context.stop;
  const std::string kind = settings->Get("reporter");
  if (kind == "stdout") {
    // The writer is dereferenced below, so a null one has to end here as an error.
    if (context.stdout_writer == nullptr) {
      return Status::Error(fmt::format("file '{}': standard output is not open to reporters", file_name));
    }
    return std::unique_ptr<reporters::Client>(
        reporters::NewStdoutClient(*settings, std::move(environment), *context.stdout_writer));
  }
  if (kind == "kafka") {
    // Returned unwrapped, unlike the other two, so that an error from the constructor reaches the
    // caller.
    return reporters::NewKafkaClient(file_name, settings, Process().hostname,
                                     std::move(environment));
  }
  if (kind == "metaq") {
    return std::unique_ptr<reporters::Client>(reporters::metaq::NewMetaqClient(
        settings, context.zk_hosts, std::move(environment)));
  }
  return Status::Error(fmt::format(
      "file '{}': unknown reporter '{}' (expected \"stdout\", \"kafka\" or \"metaq\")", file_name,
      kind));
}

}  // namespace vorpel::core::logfile
