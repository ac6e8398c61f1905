// Numbered lines written to files and read back from the agent's standard
// output, for the end-to-end tests that run the built agent.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorpel::core::logfile {

inline std::string Numbered(const std::string& prefix, int from, int to) {
  std::string text;
  for (int i = from; i < to; ++i) text += prefix + std::to_string(i) + "\n";
  return text;
}

inline void Append(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << text;
}

// Every event of every batch the agent printed, in order. Batches are the
// stdout lines that hold a JSON array; the console log lines are skipped, and
// so is a last line still being read (no line feed yet).
inline std::vector<nlohmann::json> Events(const std::string& output) {
  std::vector<nlohmann::json> events;
  std::istringstream lines(output.substr(0, output.rfind('\n') + 1));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("[{", 0) != 0) continue;
    for (auto& event : nlohmann::json::parse(line)) events.push_back(std::move(event));
  }
  return events;
}

inline std::vector<std::string> Messages(const std::vector<nlohmann::json>& events) {
  std::vector<std::string> messages;
  for (const auto& event : events) messages.push_back(event["message"]);
  return messages;
}

}  // namespace vorpel::core::logfile
