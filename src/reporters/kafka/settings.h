// A followed file's Kafka settings: what the agent reads from the file's
// entry in the list, and the librdkafka producer properties they make. The
// checks here never connect anywhere: client refusals come from setting each
// property on a throwaway librdkafka configuration. No threads.
#pragma once

#include <string>
#include <vector>

#include "utils/hashtable.h"
#include "utils/references.h"
#include "utils/status.h"

namespace vorpel::reporters {

// One librdkafka configuration property.
struct ProducerSetting {
  std::string name;
  std::string value;
  bool operator==(const ProducerSetting&) const = default;
};

// The producer properties every Kafka reporter starts from; "compression.codec"
// follows the file's "use_gzip" setting.
std::vector<ProducerSetting> ProducerSettings(bool use_gzip);

// What a Kafka message carries as its key.
enum class MessageKey { kNone, kFileName, kHostName };

// A file's Kafka settings, read and checked.
struct KafkaFileSettings {
  std::vector<std::string> brokers;  // "brokers" split on ",", blanks kept
  std::string topic;
  bool is_sync = false;
  MessageKey key = MessageKey::kNone;
  // Every producer property, in the order they are applied: the standard
  // ones, those the file's "compression", "compression_level" and "acks"
  // choose, then "kafka_options".
  std::vector<ProducerSetting> properties;
  // The values of properties with secret names, kept out of what is shown.
  std::vector<std::string> secrets;
  // The texts that came from references, shown by what was written.
  utils::ReferencedTexts references;
};

// Reads and checks a file's Kafka settings: "brokers", "topic", "is_sync",
// "use_gzip", "compression", "compression_level", "acks", "key" and
// "kafka_options". Every problem found is an error of its own, each naming
// the file; the error texts never hold a secret value, nor a value that came
// from a reference (settings.references(): named by what was written).
std::vector<std::string> KafkaSettingsProblems(const std::string& file_name,
                                               const utils::HashTable& settings);
Result<KafkaFileSettings> ReadKafkaSettings(const std::string& file_name,
                                            const utils::HashTable& settings);

// Every entry key the reading above takes, for the unknown-key warning.
std::vector<std::string> KafkaEntryKeys();

// The first of KafkaSettingsProblems as an error, the others appended after
// "; ", or success. For the list loader and the configuration check.
Status ValidateKafkaSettings(const std::string& file_name, const utils::HashTable& settings);

}  // namespace vorpel::reporters
