// Fuzzes the check of a Kafka file's "kafka_options", given as the input's
// JSON value. Whatever the input, a list that passes holds no property that
// could run a command or load code, and its Kerberos names hold nothing the
// shell would read as more than a word.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "reporters/kafka/settings.h"
#include "utils/hashtable.h"

namespace {

bool NeverPassed(std::string_view name) {
  return name.starts_with("test.") || name == "plugin.library.paths" || name == "interceptors" ||
         name == "ssl.providers" || name.starts_with("ssl.engine.") ||
         name == "sasl.kerberos.kinit.cmd";
}

bool ShellWord(std::string_view value) {
  for (char c : value) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '/' || c == '@' ||
                       c == '-';
    if (!plain) return false;
  }
  return !value.empty() && value.front() != '-';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::json options = nlohmann::json::parse(text, nullptr, false);
  if (options.is_discarded()) return 0;
  nlohmann::json entry = {{"file_name", "/var/log/fuzz.log"}, {"kafka_options", options}};
  const vorpel::utils::HashTable settings(entry);
  static_cast<void>(vorpel::reporters::KafkaSettingsProblems("/var/log/fuzz.log", settings));
  auto read = vorpel::reporters::ReadKafkaSettings("/var/log/fuzz.log", settings);
  if (!read.ok()) return 0;
  for (const auto& [name, value] : read->properties) {
    if (NeverPassed(name)) __builtin_trap();
    if (name.starts_with("sasl.kerberos.") && name != "sasl.kerberos.min.time.before.relogin" &&
        !ShellWord(value)) {
      __builtin_trap();
    }
  }
  return 0;
}
