// The test configuration service run as its own process, the way end-to-end
// tests of the agent binary use it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/http/client.h"

extern char** environ;

namespace vorpel::core::http {
namespace {

// Runs the service program with its standard output on a pipe. Construction can fail without a
// word, so started() has to be checked before Terminate: pid_ is then still -1, and kill on -1
// signals every process the user may signal.
class ServiceProcess {
 public:
  explicit ServiceProcess(std::vector<std::string> args) {
    const char* bin = std::getenv("VORPEL_BINARY_DIR");
    if (bin == nullptr) return;
    std::string program = std::string(bin) + "/tools/config_service/vorpel-test-config-service";
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not change from here until the
    // spawn.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy made on standard output does
    // not carry the flag and stays open there.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~ServiceProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // The next line of the service's output, or "" after 20 s without one.
  std::string ReadLine() {
    // One deadline covers the whole line, however many chunks it comes in. The end of the output
    // and a failed poll also give "".
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[512];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return "";
      // Bytes past the line feed stay here for the next call, as one read may bring several lines.
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Sends SIGTERM and returns the exit status (-1 when it did not exit normally).
  int Terminate() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The child is reaped and its number may be reused, so the destructor must not signal it
    // again.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

TEST(ConfigServiceProcess, ServesPathsReportsRequestsAndStopsOnSigterm) {
  setenv("no_proxy", "127.0.0.1", 1);
  auto body_file = std::filesystem::temp_directory_path() /
                   ("vorpel-service-body-" + std::to_string(::getpid()));
  std::ofstream(body_file) << R"({"status":1000,"data":{"list":[]}})";
  // The options before the first --path answer unlisted paths, here with 503; those after a --path
  // belong to that path.
  ServiceProcess service({"--status", "503", "--body", "down",                   //
                          "--path", "/list", "--body-file", body_file.string(),  //
                          "--path", "/moved", "--status", "302", "--location", "/list"});
  ASSERT_TRUE(service.started());
  std::string first = service.ReadLine();
  // The /list body is fetched after this, so the service must not need the file once it has
  // printed its port.
  std::filesystem::remove(body_file);
  ASSERT_EQ(first.rfind("port ", 0), 0u) << first;
  std::string base = "http://127.0.0.1:" + first.substr(5);

  auto list = GetConfigFromServer(base + "/moved", "web 01", "ops", "tok&en");
  ASSERT_TRUE(list.ok()) << list.message();
  EXPECT_EQ(*list, R"({"status":1000,"data":{"list":[]}})");
  auto other = GetConfigFromServer(base + "/else", "web 01", "ops", "tok&en");
  EXPECT_EQ(other.message(), "server api failed with status code: 503");

  // One JSON line per request, in order: /moved, the /list it led to, then /else.
  nlohmann::json moved = nlohmann::json::parse(service.ReadLine(), nullptr, false);
  nlohmann::json followed = nlohmann::json::parse(service.ReadLine(), nullptr, false);
  nlohmann::json unknown = nlohmann::json::parse(service.ReadLine(), nullptr, false);
  EXPECT_EQ(moved["path"], "/moved");
  EXPECT_EQ(moved["params"],
            (nlohmann::json{{"host", "web 01"}, {"user", "ops"}, {"token", "tok&en"}}));
  EXPECT_EQ(followed["path"], "/list");
  EXPECT_EQ(unknown["path"], "/else");
  EXPECT_EQ(unknown["method"], "GET");
  EXPECT_EQ(service.Terminate(), 0);
}

}  // namespace
}  // namespace vorpel::core::http
