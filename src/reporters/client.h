// Client: the interface every reporter (stdout, kafka, metaq) presents to a
// file's pipeline. Write and Quit are called only from that file's one
// transfer thread, so calls on one reporter never overlap.
#pragma once

#include <string>

#include "utils/status.h"

namespace vorpel::reporters {

// How the events of a batch body are written: as JSON objects, or each as a
// JSON string holding its JSON form.
enum class BodyForm { kObjects, kStrings };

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
};

}  // namespace vorpel::reporters
