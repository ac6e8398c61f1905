// A real ZooKeeper server for tests: Debian's zookeeper package run as a
// child java process on a free 127.0.0.1 port with a temporary data
// directory, plus a small client to populate it. The fixture owns the process
// (stopped by its pid) and the directory; Stop or the destructor removes both.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "utils/status.h"

typedef struct _zhandle zhandle_t;

namespace vorpel::tools {

class ZooKeeperServer {
 public:
  ZooKeeperServer();
  ~ZooKeeperServer();

  ZooKeeperServer(const ZooKeeperServer&) = delete;
  ZooKeeperServer& operator=(const ZooKeeperServer&) = delete;

  // Starts the server and waits until it answers "ruok" with "imok".
  Status Start();
  void Stop();

  uint16_t port() const { return port_; }
  // The connection string for clients: "127.0.0.1:PORT".
  std::string hosts() const;

  // Creates the node with `data`, creating missing parents with no data.
  // An existing node gets the new data.
  Status Create(const std::string& path, const std::string& data);
  // The children of `path` in the order the server lists them.
  std::vector<std::string> Children(const std::string& path);

 private:
  Status Launch();
  bool AnswersImok() const;
  Status Connect();
  std::string LogTail() const;

  struct Session;
  std::unique_ptr<Session> session_;
  std::string dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  zhandle_t* zh_ = nullptr;
};

}  // namespace vorpel::tools
