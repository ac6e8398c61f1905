// When one file's pipeline runs: its flush ticks, its offset saves, its
// looks at the path while it is quiet, and its held-back reads. Each file's
// ticks lie on a grid of its own, shifted from the others' by a phase taken
// from its name.
//
// Threads: none. A TickSchedule belongs to its pipeline and is used only by
// the engine worker running that pipeline.
#pragma once

#include <chrono>
#include <string>

#include "engine/clock.h"

namespace vorpel::core::logfile {

class TickSchedule {
 public:
  using time_point = engine::Clock::time_point;

  // How often a file with nothing to send or save looks at its path without
  // a change of it: directory events tell of every change, this is the
  // safety net.
  static constexpr std::chrono::seconds kQuietLookInterval{5};

  // Ticks every `tick_period`, saves every `offset_period`; reads held back
  // come every `read_interval` (none held back when it is 0).
  TickSchedule(std::chrono::milliseconds tick_period, std::chrono::milliseconds offset_period,
               std::chrono::milliseconds read_interval);

  // Where `file_name`'s ticks lie within a period.
  static std::chrono::milliseconds Phase(const std::string& file_name,
                                         std::chrono::milliseconds period);

  // The first tick comes one phase after `now`, the first save one period.
  void Start(const std::string& file_name, time_point now);
  // At the start of a run: whether the path is to be looked at, after a
  // change of its directory entry, at the tick, and every few seconds while
  // the file is quiet. A quiet file's tick that passed meanwhile moves to
  // the next one on its grid.
  bool Look(time_point now, bool path_changed);
  bool TickDue(time_point now) const { return now >= next_tick_; }
  // Whether the offset is saved in this run: when it is due, or at the tick
  // that comes before it is due, so that a file is woken once a tick and not
  // once more for the save. The next save is then a period away.
  bool TakeSave(time_point now);
  // Whether the tick has come; the next one is then the next on the grid.
  bool TakeTick(time_point now);
  // When to run again: at the next tick, or at the next look when `quiet`
  // (nothing to send, confirm or save), at the next save when saves come
  // more often than ticks, and no later than `look_by` and `retry`.
  time_point NextWake(bool quiet, time_point look_by, time_point retry);

  // The next tick after `now`.
  time_point NextTick(time_point now) const;
  // The next read after `now` of one held back: on the tick grid,
  // subdivided by the read interval, so that the read before a tick is the
  // tick's own run.
  time_point NextRead(time_point now) const;

 private:
  const std::chrono::milliseconds tick_period_;
  const std::chrono::milliseconds offset_period_;
  const std::chrono::milliseconds read_interval_;
  time_point tick_origin_{};
  time_point next_tick_{};
  time_point next_save_{};
  time_point next_look_{};
  // Nothing to send, confirm or save at the last run: no tick until a change.
  bool quiet_ = false;
};

}  // namespace vorpel::core::logfile
