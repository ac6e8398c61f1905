// TempQueue: one pipeline's pending events and their batch encoding. Owned
// and used by that pipeline's transfer thread only; no locking.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/logfile/event.h"
#include "reporters/client.h"

namespace vorpel::core::logfile {

class TempQueue {
 public:
  // Storage for events is made as they come, not beforehand: a quiet file
  // holds none, and a file that has had lines keeps what it needed across
  // flushes and reuses it.
  TempQueue() = default;

  std::size_t Len() const { return len_; }
  // Sum of the byte lengths of the pending events' messages.
  int64_t MsgBytes() const { return msg_bytes_; }

  // Appends the event built from one line of the tailer (see NewLine).
  void Add(const EventOrigin& origin, std::string_view text);
  // Forgets every pending event, keeping the storage.
  void Clean();

  // Appends the batch body to `out`: a JSON array of the pending events, each
  // stamped with `now`, written in the reporter's form.
  void Serialize(std::string& out, reporters::BodyForm form,
                 std::chrono::system_clock::time_point now);

  // The pending events, oldest first.
  const Line& operator[](std::size_t i) const { return q_[i]; }

 private:
  std::size_t EstimatedBodySize(std::size_t stamp_size, bool as_strings) const;

  std::vector<Line> q_;  // q_[0, len_) are pending; the rest are spare slots
  std::size_t len_ = 0;
  int64_t msg_bytes_ = 0;
  std::string scratch_;  // one event's JSON form, for the "metaq" encoding
};

}  // namespace vorpel::core::logfile
