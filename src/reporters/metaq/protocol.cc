/*
 * Writes put requests as text, parses the broker's answer lines, and pairs each answer with the
 * request that waits for it. The pairing rests on a slot number: Place picks it, the request line
 * carries it, and HandleResponse hands the number read from an answer to Ack, which frees the slot
 * and tells the request's owner. One mutex guards the slots, the displaced list, the filled count
 * and the requests' answer flags. The owner is called outside that mutex.
 */
#include "reporters/metaq/protocol.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "log/log.h"

namespace vorpel::reporters::metaq {
namespace {

// Splits at runs of blanks, tabs and other white space.
std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> fields;
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  std::size_t pos = text.find_first_not_of(kSpace);
  while (pos != std::string_view::npos) {
    std::size_t end = text.find_first_of(kSpace, pos);
    fields.push_back(text.substr(pos, end == std::string_view::npos ? end : end - pos));
    // After the last field `end` is npos, and a search from there also gives npos, which ends the
    // loop.
    pos = text.find_first_not_of(kSpace, end);
  }
  return fields;
}

// A whole decimal field, or false for anything else (sign, letters, overflow).
bool ParseDecimal(std::string_view field, uint64_t* value) {
  if (field.empty() || field.front() == '+' || field.front() == '-') return false;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), *value);
  // The end check refuses trailing characters: "12x" parses as 12 but stops at the "x".
  return ec == std::errc() && end == field.data() + field.size();
}

}  // namespace

uint32_t RequestChecksum(std::string_view body) {
  uLong crc = ::crc32_z(0L, reinterpret_cast<const Bytef*>(body.data()), body.size());
  // Clearing the top bit keeps the value within a non-negative 32-bit signed integer: 0xFFFFFFFF
  // becomes 2147483647.
  return static_cast<uint32_t>(crc) & 0x7FFFFFFFu;
}

// Requests whose numbers differ by a multiple of kAckSlots get the same preferred slot; Place
// resolves the clash.
int OpaqueOf(int64_t req_id) { return static_cast<int>(req_id % kAckSlots); }

std::string NewReqBody(utils::BufferPool& pool, std::string_view topic, std::string_view partition,
                       int64_t req_id, std::string_view body) {
  return NewPutRequest(pool, topic, partition, OpaqueOf(req_id), body);
}

std::string NewPutRequest(utils::BufferPool& pool, std::string_view topic,
                          std::string_view partition, int opaque, std::string_view body) {
  std::string request = pool.Get();
  // No terminator follows the body, so the size written here is what marks its end.
  fmt::format_to(std::back_inserter(request), "put {} {} {} 0 {} {}\r\n", topic, partition,
                 body.size(), RequestChecksum(body), opaque);
  request.append(body);
  return request;
}

ResponseHeader ParseResponseHeader(std::string_view line) {
  using Kind = ResponseHeader::Kind;
  auto fields = Fields(line);
  if (fields.empty() || fields[0] != "result") return {};
  // Starts as malformed, so the early return needs no kind of its own. For example, "result 200 5
  // 17\r\n" ends as a successful kAck with a 5-byte body and opaque 17, if kAckSlots is above 17.
  ResponseHeader header{Kind::kMalformed};
  uint64_t length = 0;
  if (!line.ends_with("\r\n") || fields.size() < 4 || !ParseDecimal(fields[2], &length) ||
      length > kMaxResponseBody) {
    return header;
  }
  header.body_length = static_cast<std::size_t>(length);
  uint64_t status = 0;
  // An unreadable status counts as a failure, not as a malformed line, so the request still gets
  // its answer.
  header.success = ParseDecimal(fields[1], &status) && status >= 200 && status < 300;
  if (fields[3] == kPongOpaque) {
    header.kind = Kind::kPong;
    return header;
  }
  uint64_t opaque = 0;
  // Ack indexes the slots with this number unchecked, so the range must be enforced here.
  if (ParseDecimal(fields[3], &opaque) && opaque < static_cast<uint64_t>(kAckSlots)) {
    header.kind = Kind::kAck;
    header.opaque = static_cast<int>(opaque);
  }
  return header;
}

void AckTable::Fill(std::shared_ptr<PendingRequest> request) {
  std::lock_guard lock(mu_);
  // Read before the call below, because moving the pointer into the argument could empty it first.
  // The number must stay the one Place gave.
  int slot = request->slot();
  Put(std::move(request), slot);
}

// Tries the preferred slot, then the following ones, wrapping past the last to 0. When every slot
// is taken, the preferred one is used and its holder is displaced.
int AckTable::Place(std::shared_ptr<PendingRequest> request, int preferred) {
  std::lock_guard lock(mu_);
  int slot = preferred;
  for (int step = 0; step < kAckSlots; ++step) {
    int candidate = (preferred + step) % kAckSlots;
    if (!slots_[candidate]) {
      slot = candidate;
      break;
    }
  }
  request->slot_ = slot;
  Put(std::move(request), slot);
  return slot;
}

// The caller holds mu_. Displacing leaves filled_ unchanged, since the slot stays occupied; later
// answers with that number go to the new holder.
void AckTable::Put(std::shared_ptr<PendingRequest> request, int slot) {
  auto& held = slots_[slot];
  if (held) {
    displaced_.push_back(std::move(held));
  } else {
    ++filled_;
  }
  held = std::move(request);
}

bool AckTable::Ack(int opaque, bool success) {
  std::shared_ptr<PendingRequest> answered;
  {
    std::lock_guard lock(mu_);
    auto& slot = slots_[opaque];
    // A late or repeated answer finds the slot empty and changes nothing.
    if (!slot) return false;
    slot->acknowledged_ = true;
    slot->success_ = success;
    answered = slot;
    Clear(opaque);
  }
  // The lock must be released by now: FileSession calls Place while holding its own mutex, and
  // Answered takes that mutex, so calling it under mu_ could deadlock.
  if (answered->owner()) answered->owner()->Answered(*answered, success);
  return true;
}

bool AckTable::Finish(const std::shared_ptr<PendingRequest>& request) {
  std::lock_guard lock(mu_);
  // Compares pointers, because the slot may already belong to another request. A request already
  // answered is in neither place, and only its flag is returned.
  if (slots_[request->slot()] == request) {
    Clear(request->slot());
  } else if (auto it = std::find(displaced_.begin(), displaced_.end(), request);
             it != displaced_.end()) {
    displaced_.erase(it);
  }
  return request->acknowledged_;
}

// The caller holds mu_ and the slot must be filled, or filled_ would go wrong.
void AckTable::Clear(int slot) {
  slots_[slot].reset();
  if (--filled_ == 0) emptied_.notify_all();
}

bool AckTable::Acknowledged(const std::shared_ptr<PendingRequest>& request) const {
  std::lock_guard lock(mu_);
  return request->acknowledged_;
}

bool AckTable::Succeeded(const std::shared_ptr<PendingRequest>& request) const {
  std::lock_guard lock(mu_);
  // False both for no answer and for a refusal; Acknowledged tells them apart.
  return request->acknowledged_ && request->success_;
}

bool AckTable::Waiting(int opaque) const {
  std::lock_guard lock(mu_);
  return slots_[opaque] != nullptr;
}

bool AckTable::Empty() const {
  std::lock_guard lock(mu_);
  return filled_ == 0;
}

bool AckTable::WaitEmpty(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  // Returns at once when no slot is filled, and false if some still are at the deadline. Displaced
  // requests don't count.
  return emptied_.wait_until(lock, deadline, [this] { return filled_ == 0; });
}

Status HandleResponse(Connection& conn, AckTable& acks, const std::atomic<bool>& running) {
  using Kind = ResponseHeader::Kind;
  auto& log = log::Log();
  // A read failure is the reader's end: an error unless the connection was
  // closed on purpose (reconnect or stop).
  auto end = [&](const Status& failure) {
    if (running.load() && !conn.IsShutDown()) {
      return log.Error(
          fmt::format("receive response from metaq server failed: {}", failure.message()));
    }
    log.Debug("close metaq socket.");
    return Status::OK();
  };
  for (;;) {
    auto line = conn.ReadLine(kMaxResponseLine);
    if (!line.ok()) return end(line.status());
    if (!*line) {
      // Dropping the connection would lose every acknowledgement on the way;
      // the line cannot be a response, so it is passed over like any other.
      log.Errorc([&] {
        return fmt::format("metaq server {} sent a line longer than {} bytes; skipped it",
                           conn.address(), kMaxResponseLine);
      });
      continue;
    }
    std::string_view text = **line;
    if (text.ends_with("\r\n")) text.remove_suffix(2);
    log.Debugc(
        [&] { return fmt::format("receive response header from metaq server: \"{}\"", text); });

    // Gets the whole line, not `text`, because the parser requires the line ending.
    ResponseHeader header = ParseResponseHeader(**line);
    if (header.kind == Kind::kNotResult || header.kind == Kind::kMalformed) continue;
    // A pong's body is read too, or its bytes would be taken for the next header line.
    Result<std::string> body = conn.ReadExact(header.body_length);
    if (!body.ok()) return end(body.status());
    if (header.kind == Kind::kPong) {
      log.Debugc([&] { return fmt::format("receive pong from metaq server: \"{}\"", *body); });
      continue;
    }
    acks.Ack(header.opaque, header.success);
    log.Debugc([&] { return fmt::format("receive ack from metaq server: \"{}\"", *body); });
    if (!header.success) {
      // The only trace of an asynchronous batch the broker did not store.
      log.Errorc([&] {
        return fmt::format("metaq server {} refused a put request: \"{}\" \"{}\"", conn.address(),
                           text, *body);
      });
    }
  }
}

}  // namespace vorpel::reporters::metaq
