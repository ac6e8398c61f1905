// HashTable: one followed file's settings, a table from texts to JSON values
// behind a reader-writer lock. Safe for concurrent use; owns no threads.
// The getters never fail: a missing value or one of another type reads as
// empty text, 0 or false, and each reader applies its own default.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/references.h"

namespace vorpel::utils {

class HashTable {
 public:
  HashTable() = default;
  // Takes the members of a JSON object as the table's entries, and which of
  // their texts came from references.
  explicit HashTable(const nlohmann::json& object, ReferencedTexts references = {});

  HashTable(const HashTable&) = delete;
  HashTable& operator=(const HashTable&) = delete;

  // The value if it is a text, otherwise "".
  std::string Get(std::string_view key) const;
  // A number truncated toward zero, otherwise 0.
  int64_t GetInt(std::string_view key) const;
  // The value if it is a boolean, otherwise false.
  bool GetBool(std::string_view key) const;
  // Whether the key is present, whatever its value.
  bool Has(std::string_view key) const;
  // Whether the key holds a number: a setting whose absence and whose 0 mean
  // different things reads a value of another type as absent.
  bool HasNumber(std::string_view key) const;
  // Stores a value, replacing an earlier one.
  HashTable& Set(const std::string& key, nlohmann::json value);

  // A copy of every entry, for display.
  nlohmann::json Snapshot() const;
  // The texts that came from references, for messages about them; fixed at
  // construction.
  const ReferencedTexts& references() const { return references_; }

 private:
  mutable std::shared_mutex rwlock_;
  std::map<std::string, nlohmann::json, std::less<>> map_;
  const ReferencedTexts references_;
};

}  // namespace vorpel::utils
