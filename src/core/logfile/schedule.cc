#include "core/logfile/schedule.h"

#include <algorithm>
#include <functional>

namespace vorpel::core::logfile {

using time_point = TickSchedule::time_point;

TickSchedule::TickSchedule(std::chrono::milliseconds tick_period,
                           std::chrono::milliseconds offset_period,
                           std::chrono::milliseconds read_interval)
    : tick_period_(tick_period), offset_period_(offset_period), read_interval_(read_interval) {}

// Pipelines are created together, so ticks counted from creation would come
// at one instant for all of them: every file would be run at once and queue
// on the reporter and the store. Each file's ticks are shifted by a share of
// the period taken from its name instead.
std::chrono::milliseconds TickSchedule::Phase(const std::string& file_name,
                                              std::chrono::milliseconds period) {
  if (period.count() <= 0) return std::chrono::milliseconds::zero();
  return std::chrono::milliseconds(static_cast<int64_t>(std::hash<std::string>{}(file_name) %
                                                        static_cast<uint64_t>(period.count())));
}

void TickSchedule::Start(const std::string& file_name, time_point now) {
  tick_origin_ = now + Phase(file_name, tick_period_);
  next_tick_ = tick_origin_;
  next_save_ = now + offset_period_;
}

bool TickSchedule::Look(time_point now, bool path_changed) {
  if (quiet_ && now >= next_tick_) next_tick_ = NextTick(now);
  const bool due = path_changed || now >= next_tick_ || (quiet_ && now >= next_look_);
  if (due) next_look_ = now + kQuietLookInterval;
  return due;
}

bool TickSchedule::TakeSave(time_point now) {
  const bool due = now >= next_save_ || (now >= next_tick_ && now + tick_period_ > next_save_);
  if (due) next_save_ = now + offset_period_;
  return due;
}

bool TickSchedule::TakeTick(time_point now) {
  if (now < next_tick_) return false;
  next_tick_ = NextTick(now);
  return true;
}

// A thousand idle files would otherwise wake a thousand times a second,
// only to look at their paths.
time_point TickSchedule::NextWake(bool quiet, time_point look_by, time_point retry) {
  quiet_ = quiet;
  time_point next = std::min({quiet_ ? next_look_ : next_tick_, look_by, retry});
  if (!quiet_ && offset_period_ < tick_period_) next = std::min(next, next_save_);
  return next;
}

// The ticks come at tick_origin_ + k * tick_period_.
time_point TickSchedule::NextTick(time_point now) const {
  if (now < tick_origin_) return tick_origin_;
  return tick_origin_ + ((now - tick_origin_) / tick_period_ + 1) * tick_period_;
}

time_point TickSchedule::NextRead(time_point now) const {
  const auto interval = std::chrono::duration_cast<engine::Clock::duration>(read_interval_);
  if (interval <= engine::Clock::duration::zero()) return now;
  if (now < tick_origin_) {
    const time_point at = tick_origin_ - ((tick_origin_ - now) / interval) * interval;
    return at > now ? at : at + interval;
  }
  return tick_origin_ + ((now - tick_origin_) / interval + 1) * interval;
}

}  // namespace vorpel::core::logfile
