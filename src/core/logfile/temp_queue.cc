#include "core/logfile/temp_queue.h"

namespace vorpel::core::logfile {
namespace {

// A slot whose message grew beyond this gives its memory back at Clean, so a
// single huge record does not pin its size for the life of the pipeline.
constexpr std::size_t kMaxKeptMessageCapacity = 64 * 1024;

}  // namespace

TempQueue::TempQueue(std::size_t capacity) { q_.reserve(capacity); }

void TempQueue::Add(const EventOrigin& origin, std::string_view text) {
  if (len_ == q_.size()) q_.emplace_back();
  Line& line = q_[len_++];
  line.origin = &origin;
  line.timestamp.clear();
  line.message.assign(TrimLineFeeds(text));
  msg_bytes_ += static_cast<int64_t>(line.message.size());
}

void TempQueue::Clean() {
  for (std::size_t i = 0; i < len_; ++i) {
    if (q_[i].message.capacity() > kMaxKeptMessageCapacity) std::string().swap(q_[i].message);
  }
  len_ = 0;
  msg_bytes_ = 0;
  if (scratch_.capacity() > kMaxKeptMessageCapacity) std::string().swap(scratch_);
}

void TempQueue::Serialize(std::string& out, std::string_view reporter,
                          std::chrono::system_clock::time_point now) {
  const std::string stamp = FormatTimestamp(now);
  const bool as_strings = reporter == "metaq";
  out.push_back('[');
  for (std::size_t i = 0; i < len_; ++i) {
    Line& line = q_[i];
    line.timestamp.assign(stamp);
    if (i > 0) out.push_back(kComma);
    if (as_strings) {
      scratch_.clear();
      line.MarshalJSONBuf(scratch_);
      AppendQuoted(out, scratch_, /*tab_as_escape=*/true);
    } else {
      line.MarshalJSONBuf(out);
    }
  }
  out.push_back(']');
}

}  // namespace vorpel::core::logfile
