// Records the outcomes a MetaQ client hands back, for tests: Sink() goes into
// the client's Environment, and the test waits for and reads what came.
// Owns no threads; safe from any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/clock.h"
#include "reporters/client.h"

namespace vorpel::reporters::metaq::testing {

class OutcomeRecorder {
 public:
  OutcomeSink Sink() {
    return [this](Outcome outcome) {
      std::lock_guard lock(mu_);
      outcomes_.push_back(std::move(outcome));
      changed_.notify_all();
    };
  }

  // An environment on `clock` whose outcomes come here.
  Environment Env(engine::Clock* clock = &engine::RealClock()) {
    Environment env;
    env.clock = clock;
    env.outcomes = Sink();
    return env;
  }

  // Waits in real time, at most `timeout`, until `count` outcomes have come.
  bool WaitFor(std::size_t count,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return outcomes_.size() >= count; });
  }

  std::vector<Outcome> Outcomes() const {
    std::lock_guard lock(mu_);
    return outcomes_;
  }

  std::size_t Count() const {
    std::lock_guard lock(mu_);
    return outcomes_.size();
  }

  // The outcomes of the batch with this id, in the order they came.
  std::vector<Outcome> Of(uint64_t id) const {
    std::lock_guard lock(mu_);
    std::vector<Outcome> found;
    std::copy_if(outcomes_.begin(), outcomes_.end(), std::back_inserter(found),
                 [&](const Outcome& o) { return o.batch.id == id; });
    return found;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Outcome> outcomes_;
};

inline Batch MakeBatch(uint64_t id, std::string body) {
  Batch batch;
  batch.id = id;
  batch.body = std::move(body);
  batch.events = 1;
  return batch;
}

}  // namespace vorpel::reporters::metaq::testing
