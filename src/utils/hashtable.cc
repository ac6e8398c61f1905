/*
 * Holds JSON values by key behind a reader-writer lock, with getters that convert on reading. A
 * missing key or a value of the wrong type gives the getter's neutral result ("", 0 or false)
 * rather than an error, so a caller that must tell a stored 0 from an absent one asks Has or
 * HasNumber first.
 */
#include "utils/hashtable.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

namespace vorpel::utils {
namespace {

// Truncates toward zero; a value outside the int64 range (no defined reading)
// gives 0, so the reader falls back to its default instead of a huge setting.
int64_t TruncateDouble(double value) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // The bounds differ because -2^63 fits in an int64 while 2^63 does not; casting a value out of
  // range would be undefined behaviour.
  if (!std::isfinite(value) || value >= kLimit || value < -kLimit) return 0;
  return static_cast<int64_t>(value);
}

}  // namespace

HashTable::HashTable(const nlohmann::json& object, ReferencedTexts references)
    : references_(std::move(references)) {
  // Anything but a JSON object leaves the table empty, so the getters then give their defaults.
  if (!object.is_object()) return;
  for (const auto& [key, value] : object.items()) map_.emplace(key, value);
}

std::string HashTable::Get(std::string_view key) const {
  std::shared_lock lock(rwlock_);
  auto it = map_.find(key);
  if (it == map_.end() || !it->second.is_string()) return "";
  return it->second.get<std::string>();
}

int64_t HashTable::GetInt(std::string_view key) const {
  std::shared_lock lock(rwlock_);
  auto it = map_.find(key);
  if (it == map_.end()) return 0;
  const nlohmann::json& value = it->second;
  // Integers stay exact (a double would lose precision above 2^53).
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    // 2^63 - 1 is returned as it is; 2^63 and above give 0, as for a double out of range.
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0
                                                                          : static_cast<int64_t>(u);
  }
  if (value.is_number_float()) return TruncateDouble(value.get<double>());
  return 0;
}

bool HashTable::Has(std::string_view key) const {
  std::shared_lock lock(rwlock_);
  return map_.find(key) != map_.end();
}

bool HashTable::HasNumber(std::string_view key) const {
  std::shared_lock lock(rwlock_);
  auto it = map_.find(key);
  return it != map_.end() && it->second.is_number();
}

bool HashTable::GetBool(std::string_view key) const {
  std::shared_lock lock(rwlock_);
  auto it = map_.find(key);
  // No conversion takes place: the number 1 and the string "true" both read as false.
  return it != map_.end() && it->second.is_boolean() && it->second.get<bool>();
}

HashTable& HashTable::Set(const std::string& key, nlohmann::json value) {
  // The lock covers this one call, so readers may see the table between two chained Set calls.
  std::unique_lock lock(rwlock_);
  map_.insert_or_assign(key, std::move(value));
  return *this;
}

nlohmann::json HashTable::Snapshot() const {
  std::shared_lock lock(rwlock_);
  // Made an object explicitly, so that an empty table gives {} and not null.
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : map_) object[key] = value;
  return object;
}

}  // namespace vorpel::utils
