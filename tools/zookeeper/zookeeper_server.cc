/*
 * Runs a real ZooKeeper server as a Java child process in a temporary directory and keeps one
 * client session to it for creating and listing nodes. Start makes the directory, launches the
 * child until it answers a health probe, then waits for the session. Create and Children use that
 * session, so they need a successful Start. Stop undoes the steps in reverse order and also cleans
 * up after a Start that got only part of the way.
 */
#include "zookeeper/zookeeper_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zookeeper/zookeeper.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace vorpel::tools {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Applies to each launch, so a Start that tries three times can take three times as long.
constexpr auto kStartTimeout = 60s;
// How long the server has to exit after SIGTERM before it is killed.
constexpr auto kStopTimeout = 10s;
constexpr const char* kClassPath = "/usr/share/java/zookeeper.jar:/usr/share/java/slf4j-simple.jar";

// Binds port 0, reads back the port the system chose and releases it for the server to bind.
// Returns 0 if either call fails.
uint16_t FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// The fixture's own client stays quiet: right after "imok" the server still
// drops sessions for a moment, which the client reports as errors while it
// retries. Start reports a session that never comes.
void DropFixtureLog(const char*) {}

}  // namespace

// Passes the session state from the client library's thread, which calls Watch, to the thread
// waiting in Connect. The library holds a raw pointer to it, so it must outlive the handle; Stop
// closes the handle before this object is destroyed.
struct ZooKeeperServer::Session {
  std::mutex mu;
  std::condition_variable cv;
  bool connected = false;

  static void Watch(zhandle_t*, int type, int state, const char*, void* context) {
    if (type != ZOO_SESSION_EVENT) return;
    auto* session = static_cast<Session*>(context);
    std::lock_guard lock(session->mu);
    // A lost connection sets this back to false, so it tells the current state and not whether a
    // session ever existed.
    session->connected = state == ZOO_CONNECTED_STATE;
    session->cv.notify_all();
  }
};

ZooKeeperServer::ZooKeeperServer() : session_(std::make_unique<Session>()) {}

ZooKeeperServer::~ZooKeeperServer() { Stop(); }

std::string ZooKeeperServer::hosts() const { return fmt::format("127.0.0.1:{}", port_); }

Status ZooKeeperServer::Start() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = fmt::format("{}/vorpel-zk-XXXXXX", tmp && *tmp ? tmp : "/tmp");
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Status::Error(fmt::format("mkdtemp {}: {}", pattern, std::strerror(errno)));
  }
  // mkdtemp has replaced the X's in place, so the pattern is now the real path. From here on Stop
  // removes the directory.
  dir_ = pattern;
  // Another process may take the port between the probe and the server's
  // bind; try a few ports before giving up.
  Status launched;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Each attempt picks a new port and overwrites zoo.cfg, while server.log is appended to and
    // keeps the output of earlier attempts.
    launched = Launch();
    if (launched.ok()) return Connect();
  }
  Stop();
  return launched;
}

Status ZooKeeperServer::Launch() {
  port_ = FreeLoopbackPort();
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the server is spawned. The whitelist must contain ruok, or AnswersImok would never succeed.
  std::ofstream(dir_ + "/zoo.cfg") << fmt::format(
      "tickTime=500\ndataDir={}/data\nclientPort={}\nclientPortAddress=127.0.0.1\n"
      "admin.enableServer=false\n4lw.commands.whitelist=ruok,srvr,stat\n",
      dir_, port_);
  std::string log_path = dir_ + "/server.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  // The actions run in the order they were added: stdout must already point at the log when stderr
  // is duplicated from it.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::string cfg = dir_ + "/zoo.cfg";
  const char* argv[] = {"java",
                        "-Xmx128m",
                        "-XX:+UseSerialGC",
                        "-XX:TieredStopAtLevel=1",
                        "-Dzookeeper.admin.enableServer=false",
                        "-cp",
                        kClassPath,
                        "org.apache.zookeeper.server.ZooKeeperServerMain",
                        cfg.c_str(),
                        nullptr};
  int rc = posix_spawnp(&pid_, "java", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // posix_spawnp returns the error number instead of setting errno. With pid_ at -1, Stop knows
    // there is no child to signal or wait for.
    pid_ = -1;
    return Status::Error(fmt::format("spawn java: {}", std::strerror(rc)));
  }
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Looking for an exit first reports a server that died, for example because its port was
    // taken, at once and with its log instead of at the deadline. The call has then reaped the
    // child, so its pid must not be used again.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return Status::Error(fmt::format("zookeeper server exited at start:\n{}", LogTail()));
    }
    if (AnswersImok()) return Status::OK();
    std::this_thread::sleep_for(100ms);
  }
  Status failed = Status::Error(fmt::format("zookeeper server gave no imok:\n{}", LogTail()));
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return failed;
}

// Sends the four-letter command and reads until the server closes the connection, since the answer
// may arrive in pieces. While the server is not listening yet, connect fails and the empty answer
// gives false; the receive timeout keeps a silent server from blocking the launch loop.
bool ZooKeeperServer::AnswersImok() const {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  timeval timeout{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, "ruok", 4, MSG_NOSIGNAL) == 4) {
    char buf[16];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer == "imok";
}

Status ZooKeeperServer::Connect() {
  // Returns before there is a session; Watch reports it later from the library's thread. By
  // ZooKeeper's default limit of 20 ticks, a tickTime of 500 allows session timeouts up to the
  // 10000 ms asked for here.
  zh_ = zookeeper_init2(hosts().c_str(), Session::Watch, 10000, nullptr, session_.get(), 0,
                        DropFixtureLog);
  if (zh_ == nullptr)
    return Status::Error(fmt::format("zookeeper_init2: {}", std::strerror(errno)));
  std::unique_lock lock(session_->mu);
  // The predicate is tested before the first wait, so a session that came up before this point is
  // not missed.
  if (!session_->cv.wait_for(lock, 30s, [&] { return session_->connected; })) {
    return Status::Error("no zookeeper session with the test server");
  }
  return Status::OK();
}

Status ZooKeeperServer::Create(const std::string& path, const std::string& data) {
  // Creates the parents from the top down: for "/a/b/c" the slashes at 2 and 4 give "/a" and
  // "/a/b". The search starts at 1 to skip the root. Parents that exist keep their data, and new
  // ones get none.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    int rc = zoo_create(zh_, path.substr(0, slash).c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, 0,
                        nullptr, 0);
    if (rc != ZOK && rc != ZNODEEXISTS) {
      return Status::Error(fmt::format("create {}: {}", path.substr(0, slash), zerror(rc)));
    }
  }
  int rc = zoo_create(zh_, path.c_str(), data.data(), static_cast<int>(data.size()),
                      &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
  // An existing node gets the new data; version -1 matches whatever version it has.
  if (rc == ZNODEEXISTS)
    rc = zoo_set(zh_, path.c_str(), data.data(), static_cast<int>(data.size()), -1);
  if (rc != ZOK) return Status::Error(fmt::format("create {}: {}", path, zerror(rc)));
  return Status::OK();
}

// Returns an empty list on an error as well as for a node without children.
std::vector<std::string> ZooKeeperServer::Children(const std::string& path) {
  String_vector children{};
  if (zoo_get_children(zh_, path.c_str(), 0, &children) != ZOK) return {};
  std::vector<std::string> names(children.data, children.data + children.count);
  deallocate_String_vector(&children);
  return names;
}

std::string ZooKeeperServer::LogTail() const {
  std::ifstream in(dir_ + "/server.log");
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  // Keeps the end, where the reason for a failure is likely to be: of 4100 bytes, the first 100
  // are dropped. A missing log gives an empty string.
  return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

// Each step resets its own marker, so repeated calls are harmless. The client goes first, while
// the server can still end its session, and the directory last, once nothing writes to it.
void ZooKeeperServer::Stop() {
  if (zh_ != nullptr) {
    zookeeper_close(zh_);
    zh_ = nullptr;
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
    // Returns 0 only while the child is still running; reaping it or an error ends the loop.
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    pid_ = -1;
  }
  if (!dir_.empty()) {
    // This overload reports failure through the code instead of throwing a filesystem error, which
    // matters because the destructor calls Stop.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    dir_.clear();
  }
}

}  // namespace vorpel::tools
