// Which paths are followed, so that no path is read by two pipelines under
// one stored offset (an entry that names a file and a pattern that matches
// it, or two patterns), and the removal of the stored offset and identity of
// a path once it has not been followed for its entry's "clean_removed" time.
// Without that removal the store of an agent that follows files with daily
// names would grow without end.
//
// Threads: none of its own. It is a task of the file engine, run on one
// worker at a time when a removal is due; every other call is safe from any
// thread.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "engine/clock.h"
#include "engine/engine.h"

namespace vorpel::core {
class DatabaseStruct;
}

namespace vorpel::core::logfile {

class FileClaims final : public engine::Task {
 public:
  // `store` may be null (nothing is removed); it outlives the claims.
  FileClaims(DatabaseStruct* store, engine::Clock& clock);
  ~FileClaims() override;
  FileClaims(const FileClaims&) = delete;
  FileClaims& operator=(const FileClaims&) = delete;

  // Registers with the engine, which must outlive the registration; Stop
  // ends it. Removals that come due before Start wait for it.
  void Start(engine::Engine& engine);
  void Stop();

  // False when the path is followed already. A removal of its keys that was
  // pending is called off.
  bool Claim(const std::string& path);
  // The path is no longer followed; its keys are removed `clean_after` from
  // now unless it is claimed again first. Zero or less keeps them.
  void Release(const std::string& path, std::chrono::seconds clean_after);
  bool Claimed(const std::string& path) const;
  // Paths whose keys wait for removal.
  size_t PendingRemovals() const;

  engine::Clock::time_point Run(engine::Turn& turn) override;

 private:
  DatabaseStruct* const store_;
  engine::Clock& clock_;
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> claimed_;
  std::map<std::string, engine::Clock::time_point, std::less<>> removals_;
  engine::Engine* engine_ = nullptr;
  engine::Engine::Handle* handle_ = nullptr;
};

}  // namespace vorpel::core::logfile
