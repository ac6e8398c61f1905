// The configuration-file reader: a key -> value map filled from a "key = value"
// text file. Conf() is the process-wide map. Filled at start-up by one thread;
// afterwards any number of threads may read it (a lock guards late Sets too).
// Owns no threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/status.h"

namespace vorpel::config {

// The largest configuration file read; a configuration is a few hundred bytes.
inline constexpr size_t kMaxConfigFileBytes = size_t{1} << 20;

class Config {
 public:
  Config() = default;
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Reads the file and applies ParseText to its contents. The error names the
  // operation (stat, open, read), the path and the system's reason; anything
  // but a regular file (a FIFO, a device, a directory) is refused unread
  // ("read <path>: not a regular file"), and so is a file larger than
  // kMaxConfigFileBytes.
  Status Parse(const std::string& path);
  // Stores every "key = value" pair found in the text; later keys replace
  // earlier ones. Text that does not match the pattern is ignored.
  void ParseText(std::string_view text);

  std::string Get(std::string_view key) const;  // "" when absent
  bool Has(std::string_view key) const;
  void Set(const std::string& key, std::string value);
  void SetDefault(const std::string& key, std::string value);  // only when absent
  // Replaces the value of a present key with its expansion (references such
  // as "${NAME}" replaced), keeping the text as written for Written.
  void SetExpanded(const std::string& key, std::string value);
  // The text as the file wrote it, when the value is its expansion: a
  // message about the key names that text, never the value, which may be a
  // secret. nullopt for any other key.
  std::optional<std::string> Written(std::string_view key) const;
  // Every key present, in byte order.
  std::vector<std::string> Keys() const;
  // The values of keys in the same order, "" for an absent key.
  std::vector<std::string> GetMulti(const std::vector<std::string>& keys) const;
  // The value as a decimal integer with an optional sign; 0 when empty, not
  // such a number, or outside the int64 range.
  int64_t GetInt(std::string_view key) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string, std::less<>> values_;
  // The keys whose values are expansions, with the texts as written.
  std::map<std::string, std::string, std::less<>> written_;
};

// The process-wide configuration map.
Config& Conf();

}  // namespace vorpel::config
