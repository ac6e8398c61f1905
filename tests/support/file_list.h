// The log-file list documents that the end-to-end tests hand the agent, in
// the configuration service's shape.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorpel::testing {

// An entry that ships `path` to standard output.
inline nlohmann::json StdoutEntry(const std::filesystem::path& path) {
  return {{"file_name", path.string()}, {"reporter", "stdout"}, {"type", "app"}};
}

inline std::string ListDocument(const std::vector<nlohmann::json>& entries) {
  return nlohmann::json{{"status", 1000}, {"msg", "ok"}, {"data", {{"flag", "f"}, {"list", entries}}}}
      .dump();
}

}  // namespace vorpel::testing
