#include "core/logfile/ticker.h"

#include <utility>
#include <vector>

namespace vorpel::core::logfile {

SecondTicker::SecondTicker(std::chrono::milliseconds period) : period_(period) {}

SecondTicker::~SecondTicker() { Stop(); }

void SecondTicker::Start() {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this] { Run(); });
}

void SecondTicker::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

SecondTicker::TaskId SecondTicker::Add(Task task) {
  std::lock_guard lock(mu_);
  const TaskId id = next_id_++;
  tasks_.emplace(id, std::move(task));
  return id;
}

void SecondTicker::Remove(TaskId id) {
  std::lock_guard running(running_);
  std::lock_guard lock(mu_);
  tasks_.erase(id);
}

uint64_t SecondTicker::Ticks() const {
  std::lock_guard lock(mu_);
  return ticks_;
}

void SecondTicker::Run() {
  auto next = std::chrono::steady_clock::now() + period_;
  std::vector<Task*> due;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (wake_.wait_until(lock, next, [this] { return stopping_; })) return;
    }
    // Tasks run under running_ only, so Add never waits for a tick; Remove
    // waits for it, which is what makes Remove final.
    std::lock_guard running(running_);
    {
      std::lock_guard lock(mu_);
      due.clear();
      for (auto& [id, task] : tasks_) due.push_back(&task);
    }
    for (Task* task : due) (*task)();
    {
      std::lock_guard lock(mu_);
      ++ticks_;
    }
    next += period_;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now + period_;  // a slow tick skips, as a ticker drops missed ticks
  }
}

}  // namespace vorpel::core::logfile
