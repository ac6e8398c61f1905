#include "log/repeats.h"

#include <fmt/format.h>

namespace vorpel::log {

std::optional<std::string> RepeatLimiter::Admit(std::string_view key, TimePoint now) {
  std::lock_guard lock(mu_);
  auto it = seen_.find(std::string(key));
  if (it == seen_.end()) {
    if (seen_.size() >= kMaxKeys) ForgetQuietKeysLocked(now);
    if (seen_.size() < kMaxKeys) seen_.emplace(key, Seen{now, 0});
    return std::string();
  }
  Seen& seen = it->second;
  const Duration since = now - seen.written_at;
  if (since < interval_) {
    ++seen.held_back;
    return std::nullopt;
  }
  std::string note;
  if (seen.held_back > 0) {
    note = fmt::format(" ({} more in the last {} s)", seen.held_back,
                       std::chrono::duration_cast<std::chrono::seconds>(since).count());
  }
  seen = Seen{now, 0};
  return note;
}

// A key whose interval has passed holds nothing back now; its count, if any,
// is dropped with it and its next line is written without one.
void RepeatLimiter::ForgetQuietKeysLocked(TimePoint now) {
  std::erase_if(seen_,
                [&](const auto& entry) { return now - entry.second.written_at >= interval_; });
}

}  // namespace vorpel::log
