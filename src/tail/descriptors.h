// The descriptors followed files may hold open at once. A host can have more
// files to follow than the process may open, and the rest of the agent (its
// listeners, the store, the reporters' connections) must still find
// descriptors when the files have taken theirs. Followers count what they
// hold here; once the count nears the budget, quiet files give theirs back
// and are opened again when they change, and a file that finds the budget
// spent waits for one to be given back.
//
// Threads: none. Safe to use from any thread.
#pragma once

#include <atomic>
#include <cstddef>

namespace vorpel::tail {

class DescriptorBudget {
 public:
  // 0: no budget, every open is allowed.
  void SetLimit(size_t limit);
  size_t limit() const { return limit_.load(std::memory_order_relaxed); }
  size_t held() const { return held_.load(std::memory_order_relaxed); }

  // Counts one more descriptor held; false, with nothing counted, when the
  // budget is spent.
  bool Take();
  void Give();
  // Whether quiet files are to give theirs back: the budget is nearly spent.
  bool Short() const;
  // True the first time the budget was found spent, and never again: the
  // log says it once.
  bool FirstShortage();

 private:
  std::atomic<size_t> limit_{0};
  std::atomic<size_t> held_{0};
  std::atomic<bool> told_{false};
};

// The one budget of the process's followers.
DescriptorBudget& Descriptors();

// What a soft limit of `soft_limit` open files leaves to followed files once
// the rest of the agent has its share.
size_t FollowerShare(size_t soft_limit);

}  // namespace vorpel::tail
