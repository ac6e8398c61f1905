#include "core/logfile/reporter_factory.h"

#include <fmt/format.h>

#include "reporters/kafka/kafka.h"
#include "reporters/metaq/metaq.h"
#include "reporters/stdout/stdout.h"

namespace vorpel::core::logfile {

Result<std::unique_ptr<reporters::Client>> NewReporter(const std::string& file_name,
                                                      const FileSettings& settings,
                                                      const ReporterEnvironment& environment) {
  const std::string kind = settings->Get("reporter");
  if (kind == "stdout") return std::unique_ptr<reporters::Client>(reporters::NewStdoutClient(settings));
  if (kind == "kafka") {
    return reporters::NewKafkaClient(file_name, settings, Process().hostname, *environment.clock);
  }
  if (kind == "metaq") {
    return reporters::metaq::NewMetaqClient(settings, environment.zk_hosts, environment.stop);
  }
  return Status::Error(fmt::format(
      "file '{}': unknown reporter '{}' (expected \"stdout\", \"kafka\" or \"metaq\")", file_name,
      kind));
}

}  // namespace vorpel::core::logfile
