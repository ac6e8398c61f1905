// Client: what every reporter (stdout, kafka, metaq) presents to a file's
// pipeline, and what the pipeline gives it. A pipeline moves each batch into
// its reporter with Send and goes on; the batch comes back, exactly once,
// through the environment's outcome sink with how it ended. No call of this
// interface waits for a destination: the engine's workers call it, and one
// file's stuck broker must not hold back the others or the stop.
//
// Threads: Start, Send, Hurry and Quit are called by one pipeline at a time,
// never at once. Abandon, Fault and ConnectedBrokers come from any thread. Outcomes arrive on
// the reporter's own threads, or on the caller's during Send and Abandon.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "engine/clock.h"
#include "tail/position.h"
#include "utils/buffer_pool.h"
#include "utils/status.h"

namespace vorpel::reporters {

// How the events of a batch body are written: as JSON objects, or each as a
// JSON string holding its JSON form.
enum class BodyForm { kObjects, kStrings };

// One batch of a file, owned by whoever holds it: the pipeline until Send,
// the reporter until the outcome, then the pipeline again.
struct Batch {
  uint64_t id = 0;      // the pipeline's number for this attempt; outcomes name it
  std::string body;     // the bytes a destination receives
  uint64_t events = 0;  // events in the body
  tail::Position end;   // where the batch's last line ends in the file
};

// How a batch ended. `status` is success when the batch was delivered (for
// standard output: written); otherwise its code says why: kAbandoned for a
// batch given up by Abandon, kStopped for one sent after Quit or Abandon,
// kError for what the destination or the connection said. The batch comes
// back with its body unchanged, so a failed one can be sent again.
struct Outcome {
  Batch batch;
  Status status;
};

// Takes outcomes. Called on any thread, possibly during Send; it must not
// block or call the client.
using OutcomeSink = std::function<void(Outcome)>;

// What every reporter is given when it is made.
struct Environment {
  // Every pause, retry and time-out of the reporter reads this clock.
  engine::Clock* clock = &engine::RealClock();
  // Requested when the agent stops: retries end, waits give up.
  std::stop_token stop;
  // Where this file's outcomes go.
  OutcomeSink outcomes;
  // Bodies are built in buffers from here; a reporter that drops a body
  // returns it here.
  utils::BufferPool* pool = &utils::JsonBufferPool();
};

class Client {
 public:
  virtual ~Client() = default;

  // Called once, right after construction; a failure abandons the pipeline.
  virtual Status Start() = 0;
  // Takes the batch over and returns without waiting for its destination.
  // Its outcome comes through the sink: later, or before Send returns.
  virtual void Send(Batch batch) = 0;
  // The batch body form this reporter's peers read.
  virtual BodyForm Form() const { return BodyForm::kObjects; }
  // The caller waits for outcomes (its reading is paused until they come):
  // batches held back to be sent together with later ones go out now.
  virtual void Hurry() {}
  // Why this reporter will deliver no batch at all (what it writes to could
  // not be set up at Start); empty when it can deliver. Called after Start,
  // from any thread: the answer does not change once Start has returned.
  virtual std::string Fault() const { return ""; }
  // How many of its brokers the reporter holds a working connection to right
  // now; -1 when it has no such count. Safe from any thread.
  virtual int64_t ConnectedBrokers() const { return -1; }
  // For a stop that has run out of time. Safe from any thread and never
  // waits: every batch not yet ended comes back failed with kAbandoned,
  // within about a second; later Sends come back at once with kStopped.
  virtual void Abandon() = 0;
  // Called once, after the last Send, when every outcome has come or the
  // reporter was abandoned. Lets go of what the reporter shares with others
  // without waiting for a destination.
  virtual void Quit() = 0;
};

}  // namespace vorpel::reporters
