#include "tail/descriptors.h"

#include <algorithm>

namespace vorpel::tail {
namespace {

// Kept for everything else: the listeners and their connections, the
// store's files, the reporters' sockets, the log files, inotify and the
// short opens of files looked at beside a followed one.
constexpr size_t kReserved = 256;

}  // namespace

void DescriptorBudget::SetLimit(size_t limit) { limit_.store(limit, std::memory_order_relaxed); }

bool DescriptorBudget::Take() {
  const size_t limit = this->limit();
  size_t held = held_.load(std::memory_order_relaxed);
  do {
    if (limit > 0 && held >= limit) return false;
  } while (!held_.compare_exchange_weak(held, held + 1, std::memory_order_relaxed));
  return true;
}

void DescriptorBudget::Give() { held_.fetch_sub(1, std::memory_order_relaxed); }

// Quiet files start giving theirs back a little before the budget is spent,
// so that a file that changes finds one at once.
bool DescriptorBudget::Short() const {
  const size_t limit = this->limit();
  return limit > 0 && held() + std::max<size_t>(limit / 16, 1) >= limit;
}

bool DescriptorBudget::FirstShortage() { return !told_.exchange(true); }

DescriptorBudget& Descriptors() {
  static DescriptorBudget budget;
  return budget;
}

size_t FollowerShare(size_t soft_limit) {
  if (soft_limit > 2 * kReserved) return soft_limit - kReserved;
  return std::max<size_t>(soft_limit / 2, 1);
}

}  // namespace vorpel::tail
