#include "core/logfile/temp_queue.h"

namespace vorpel::core::logfile {
namespace {

// A slot whose message grew beyond this gives its memory back at Clean, so a
// single huge record does not pin its size for the life of the pipeline.
constexpr std::size_t kMaxKeptMessageCapacity = 64 * 1024;

}  // namespace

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

// Room for the whole body up front: grown by doubling instead, a body built
// in a fresh buffer is copied over and over and touches twice the memory.
// Escaping adds little to ordinary text, and quoting each event once more
// (the MetaQ form) about an eighth; a body that needs more still grows.
// A pipeline's events all share its origin, so the first one stands for all.
std::size_t TempQueue::EstimatedBodySize(std::size_t stamp_size, bool as_strings) const {
  if (len_ == 0) return 2;
  const std::size_t fixed = q_[0].origin != nullptr ? q_[0].origin->FixedSize() : 0;
  const auto messages = static_cast<std::size_t>(msg_bytes_);
  const std::size_t size = 2 + len_ * (fixed + stamp_size + 1) + messages + messages / 16;
  return as_strings ? size + size / 8 + 32 * len_ : size;
}

void TempQueue::Serialize(std::string& out, reporters::BodyForm form,
                          std::chrono::system_clock::time_point now) {
  const std::string stamp = FormatTimestamp(now);
  const bool as_strings = form == reporters::BodyForm::kStrings;
  out.reserve(out.size() + EstimatedBodySize(stamp.size(), as_strings));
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
