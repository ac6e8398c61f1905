// SecondTicker: one thread that runs every registered task once per period
// (one second in production). It stands in for a timer thread per followed
// file: the pipelines' offset saving is registered here. Start and Stop are
// called by its owner; Stop joins the thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace vorpel::core::logfile {

class SecondTicker {
 public:
  using Task = std::function<void()>;
  using TaskId = uint64_t;

  explicit SecondTicker(std::chrono::milliseconds period = std::chrono::seconds(1));
  ~SecondTicker();
  SecondTicker(const SecondTicker&) = delete;
  SecondTicker& operator=(const SecondTicker&) = delete;

  void Start();
  // Ends and joins the thread; registered tasks stay registered but no longer run.
  void Stop();

  // Runs `task` on every tick from the next one on.
  TaskId Add(Task task);
  // After Remove returns, the task is not running and never runs again.
  void Remove(TaskId id);

  // Number of ticks run so far.
  uint64_t Ticks() const;

 private:
  void Run();

  const std::chrono::milliseconds period_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  // Held while the tasks of one tick run, so that Remove can wait them out.
  std::mutex running_;
  std::map<TaskId, Task> tasks_;
  TaskId next_id_ = 1;
  uint64_t ticks_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vorpel::core::logfile
