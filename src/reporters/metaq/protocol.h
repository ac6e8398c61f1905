// The MetaQ text protocol as the reporter speaks it: the "put" and "version"
// requests, the "result" response header, the table that matches
// acknowledgements to waiting requests, and the response reader that runs on
// every connection. Owns no threads; a broker link runs HandleResponse on a
// thread of its own.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "reporters/metaq/connection.h"
#include "utils/buffer_pool.h"
#include "utils/status.h"

namespace vorpel::reporters::metaq {

inline constexpr std::string_view kVersionRequest = "version\r\n";
// The opaque with which a broker answers a keep-alive.
inline constexpr std::string_view kPongOpaque = "2147483647";
inline constexpr int kAckSlots = 1024;
// Limits on what the reader accepts from a broker, so a confused or hostile
// peer cannot make it allocate without bound.
inline constexpr std::size_t kMaxResponseLine = 64 * 1024;
inline constexpr std::size_t kMaxResponseBody = 16 * 1024 * 1024;

// CRC-32 (IEEE) of the body with its top bit cleared, as the broker checks it.
uint32_t RequestChecksum(std::string_view body);
// The opaque of the request numbered `req_id`: its slot in the acknowledgement table.
int OpaqueOf(int64_t req_id);

// A complete put request (header line and body) in a buffer taken from `pool`.
std::string NewReqBody(utils::BufferPool& pool, std::string_view topic, std::string_view partition,
                       int64_t req_id, std::string_view body);
// The same with the opaque given: requests of many files share a connection,
// so the opaque is the slot the request was given there.
std::string NewPutRequest(utils::BufferPool& pool, std::string_view topic,
                          std::string_view partition, int opaque, std::string_view body);

// A response header line as the reader understands it.
struct ResponseHeader {
  enum class Kind {
    kNotResult,  // first field is not "result": skipped, no body follows
    kMalformed,  // a "result" line outside the grammar: skipped, never an acknowledgement
    kPong,       // answer to a keep-alive
    kAck,        // answer to the put request with `opaque`
  };
  Kind kind = Kind::kNotResult;
  std::size_t body_length = 0;
  int opaque = 0;
  // The broker's status code; anything outside 200 to 299, or a code that is
  // not a number, means the request was not stored.
  bool success = false;
};

// Parses one line as read, with its line ending. Only a line ending in "\r\n"
// with four fields, a body length from 0 to kMaxResponseBody and an opaque of
// 0 to 1023 (or the pong opaque) counts as a response.
ResponseHeader ParseResponseHeader(std::string_view line);

class PendingRequest;

// The file a request belongs to, told how its wait ended. Called on the
// broker link's threads, outside the table's lock; must not block.
class RequestOwner {
 public:
  virtual ~RequestOwner() = default;
  // The broker answered; `success` says whether it stored the request.
  virtual void Answered(const PendingRequest& request, bool success) = 0;
  // The link gave the request up unanswered: its write failed, or its wait
  // ended (after its resend, for an asynchronous request).
  virtual void Failed(const PendingRequest& request, Status why) = 0;
  // False once the request has ended for its owner (answered, failed or
  // given up): the link then neither writes nor resends it.
  virtual bool Waiting(const PendingRequest& request) const = 0;
};

// A put request from its write until it is acknowledged or its wait is over.
// The request buffer goes back to its pool when the last holder lets go, so a
// late resend never writes from a recycled buffer.
class PendingRequest {
 public:
  PendingRequest(std::string request, int slot, utils::BufferPool& pool)
      : request_(std::move(request)), slot_(slot), pool_(pool) {}
  // A request of `owner`'s request number `seq`, whose slot AckTable::Place
  // chooses; its bytes are set once the slot is known.
  PendingRequest(std::shared_ptr<RequestOwner> owner, uint64_t seq, utils::BufferPool& pool)
      : slot_(0), pool_(pool), owner_(std::move(owner)), seq_(seq) {}
  ~PendingRequest() { pool_.Put(std::move(request_)); }

  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;

  // Before the request is shared with another thread.
  void SetRequest(std::string request) { request_ = std::move(request); }

  const std::string& request() const { return request_; }
  int slot() const { return slot_; }
  uint64_t seq() const { return seq_; }
  const std::shared_ptr<RequestOwner>& owner() const { return owner_; }
  // Set once the broker link's writer has taken the request up to write it:
  // only such a request is resent when its wait runs out.
  void MarkSent() { sent_.store(true); }
  bool sent() const { return sent_.load(); }

 private:
  friend class AckTable;
  std::string request_;
  int slot_;  // set before the request is shared; fixed from then on
  utils::BufferPool& pool_;
  const std::shared_ptr<RequestOwner> owner_;
  const uint64_t seq_ = 0;
  std::atomic<bool> sent_{false};
  bool acknowledged_ = false;  // guarded by the AckTable's lock
  bool success_ = false;       // guarded by the AckTable's lock
};

// The 1024 acknowledgement slots, indexed by opaque. Every operation is atomic
// under one lock, so a reader sees either an empty slot or a whole request.
// The table holds the waiting requests: an acknowledged request is let go at
// once, so its buffer returns to the pool as soon as its writer is done with it.
class AckTable {
 public:
  // Puts the request into its slot. A request still waiting there (issued
  // 1024 requests earlier) can no longer be matched, but is kept until its
  // own wait is over so that it can still be resent.
  void Fill(std::shared_ptr<PendingRequest> request);
  // Gives the request a slot and fills it: `preferred` if it is empty,
  // otherwise the next empty one, so that requests of several files on one
  // connection never share an opaque while they wait. Only with all slots
  // taken does it take over `preferred`. Returns the slot.
  int Place(std::shared_ptr<PendingRequest> request, int preferred);
  // An acknowledgement arrived for `opaque`: the waiting request, if any,
  // takes it and leaves its slot, and its owner is told. True if a request
  // was waiting.
  bool Ack(int opaque, bool success = true);
  // True once the request has been acknowledged.
  bool Acknowledged(const std::shared_ptr<PendingRequest>& request) const;
  // True once the request has been acknowledged with a success status.
  bool Succeeded(const std::shared_ptr<PendingRequest>& request) const;
  // The request's wait is over: it leaves the table. True if it had been
  // acknowledged meanwhile.
  bool Finish(const std::shared_ptr<PendingRequest>& request);
  // True while a request waits in the slot of `opaque`.
  bool Waiting(int opaque) const;
  bool Empty() const;
  // Waits until every slot is empty or `deadline` passes; true if empty.
  bool WaitEmpty(std::chrono::steady_clock::time_point deadline) const;

 private:
  void Clear(int slot);
  void Put(std::shared_ptr<PendingRequest> request, int slot);

  mutable std::mutex mu_;
  mutable std::condition_variable emptied_;
  std::array<std::shared_ptr<PendingRequest>, kAckSlots> slots_;
  int filled_ = 0;
  std::vector<std::shared_ptr<PendingRequest>> displaced_;
};

// Reads responses from `conn` until it fails, acknowledging waiting requests
// in `acks`. A line longer than kMaxResponseLine is skipped with one log line.
// A failure while `running` is an error; once the reporter has stopped
// running or the connection was shut down on purpose, the reader ends
// quietly with success.
Status HandleResponse(Connection& conn, AckTable& acks, const std::atomic<bool>& running);

}  // namespace vorpel::reporters::metaq
