// Client: the interface every reporter (stdout, kafka, metaq) presents to a
// file's pipeline. Write and Quit are called by one pipeline at a time, so
// calls on one reporter never overlap; only Abandon comes from elsewhere.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "utils/status.h"

namespace vorpel::reporters {

// How the events of a batch body are written: as JSON objects, or each as a
// JSON string holding its JSON form.
enum class BodyForm { kObjects, kStrings };

// Told how a batch that Write accepted ended: the number the caller gave it
// with NameNextBatch, and success or why it failed. Called on any thread,
// possibly before Write has returned; it must not block or call the client.
using DeliveryReport = std::function<void(uint64_t batch_id, Status)>;

class Client {
 public:
  virtual ~Client() = default;

  // Called once, after the last Write. Its result is ignored.
  virtual Status Quit() = 0;
  // Called once, right after construction; a failure abandons the pipeline.
  virtual Status Start() = 0;
  // Delivers one batch body. A reporter that needs the bytes after it returns
  // moves them out of `body`; otherwise the caller keeps the buffer and reuses it.
  virtual Status Write(std::string&& body) = 0;
  // The batch body form this reporter's peers read.
  virtual BodyForm Form() const { return BodyForm::kObjects; }
  // True when a body that Write accepted stays with the reporter, which
  // returns it to the body pool itself; false when the caller keeps it.
  virtual bool KeepsBody() const { return false; }

  // A reporter whose accepted batches are delivered later takes the report
  // function here (before Start) and returns true; for the others a Write
  // that returned success is the delivery.
  virtual bool ReportDeliveries(DeliveryReport /*report*/) { return false; }
  // The number the report of the next Write names; call just before Write.
  virtual void NameNextBatch(uint64_t /*batch_id*/) {}
  // The caller waits for the reports of its batches (its reading pauses
  // until they come): batches held back to be sent together with later ones
  // go out now.
  virtual void Hurry() {}
  // Why this reporter will deliver no batch at all (what it writes to could
  // not be set up at Start); empty when it can deliver. Called after Start,
  // from any thread: the answer does not change once Start has returned.
  virtual std::string Fault() const { return ""; }
  // Safe from any thread: a Write that is blocked now, or comes later,
  // fails at once instead of waiting for its output. For a stop that must
  // end within its bound whatever the output does.
  virtual void Abandon() {}
};

}  // namespace vorpel::reporters
