// The reporter factory: makes the reporter a followed file's "reporter"
// setting names ("stdout", "kafka" or "metaq"). Owns no threads; the
// reporters it makes own theirs.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "engine/clock.h"
#include "reporters/client.h"
#include "utils/status.h"

namespace vorpel::core::logfile {

struct ReporterEnvironment {
  std::vector<std::string> zk_hosts;  // `ZKHost`, for MetaQ broker discovery
  // Requested at the orderly stop so that a MetaQ reporter stops retrying a
  // broker that does not answer.
  std::stop_token stop;
  // The pauses of the reporters that read this clock.
  engine::Clock* clock = &engine::RealClock();
};

// The reporter for the file, not yet started. A "reporter" value that names
// no reporter is an error naming the file and the value: the file would
// otherwise be read and its lines dropped. So is a Kafka file whose Kafka
// settings do not pass their checks, with the reasons.
Result<std::unique_ptr<reporters::Client>> NewReporter(const std::string& file_name,
                                                      const FileSettings& settings,
                                                      const ReporterEnvironment& environment);

}  // namespace vorpel::core::logfile
