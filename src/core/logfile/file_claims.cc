/*
 * Tracks the paths being followed in one set and the due times for deleting the stored keys of
 * released paths in a map, both under one mutex. Claim takes a path out of the map, Release may
 * put it in and asks the engine for a run. Run deletes what is due and returns when it next needs
 * to wake. Pending removals live only in memory.
 */
#include "core/logfile/file_claims.h"

#include <fmt/format.h>

#include <vector>

#include "core/leveldb/leveldb.h"
#include "core/logfile/checkpoint.h"
#include "log/log.h"

namespace vorpel::core::logfile {

using engine::Clock;

FileClaims::FileClaims(DatabaseStruct* store, engine::Clock& clock) : store_(store), clock_(clock) {}

FileClaims::~FileClaims() { Stop(); }

void FileClaims::Start(engine::Engine& engine) {
  std::lock_guard lock(mu_);
  if (handle_ != nullptr) return;
  engine_ = &engine;
  handle_ = engine.Add(this, {});
  // This first run picks up removals recorded before there was a handle to schedule.
  engine.Schedule(handle_);
}

void FileClaims::Stop() {
  engine::Engine::Handle* handle = nullptr;
  {
    std::lock_guard lock(mu_);
    handle = std::exchange(handle_, nullptr);
  }
  // Called with the lock released because Run takes the same lock; a second Stop finds a null
  // handle and does nothing.
  if (handle != nullptr) engine_->Remove(handle);
}

bool FileClaims::Claim(const std::string& path) {
  std::lock_guard lock(mu_);
  if (!claimed_.insert(path).second) return false;
  removals_.erase(path);
  return true;
}

void FileClaims::Release(const std::string& path, std::chrono::seconds clean_after) {
  std::lock_guard lock(mu_);
  claimed_.erase(path);
  if (clean_after.count() <= 0 || store_ == nullptr) return;
  removals_[path] = clock_.Now() + clean_after;
  if (handle_ != nullptr) engine_->Schedule(handle_);
}

bool FileClaims::Claimed(const std::string& path) const {
  std::lock_guard lock(mu_);
  return claimed_.contains(path);
}

size_t FileClaims::PendingRemovals() const {
  std::lock_guard lock(mu_);
  return removals_.size();
}

// Removed under the lock: a claim that comes meanwhile must find the keys
// either still there or already gone, never removed after its pipeline
// wrote its first offset.
Clock::time_point FileClaims::Run(engine::Turn&) {
  std::lock_guard lock(mu_);
  const Clock::time_point now = clock_.Now();
  Clock::time_point next = Clock::time_point::max();
  std::vector<std::string> keys;
  std::vector<std::string> paths;
  for (const auto& [path, due] : removals_) {
    if (due > now) {
      next = std::min(next, due);
      continue;
    }
    paths.push_back(path);
    keys.push_back(OffsetKey(path));
    keys.push_back(IdentityKey(path));
    keys.push_back(RotatedKey(path));
  }
  if (keys.empty()) return next;
  // The store is not null here, since Release records no removal without one.
  if (Status removed = store_->DeleteAll(keys); !removed.ok()) {
    static_cast<void>(log::Log().Warn(fmt::format(
        "can't remove the stored offsets of {} files no longer followed: {}; tried again in a minute",
        paths.size(), removed.message())));
    // The failed paths stay in the map and are retried at the next run: with another removal due
    // in 20 seconds, that is after 20 seconds, not 60.
    return std::min(next, now + std::chrono::minutes(1));
  }
  for (const std::string& path : paths) removals_.erase(path);
  log::Log().Debugc([&] {
    return fmt::format("removed the stored offsets of {} files no longer followed", paths.size());
  });
  return next;
}

}  // namespace vorpel::core::logfile
