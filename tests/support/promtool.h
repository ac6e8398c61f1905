// Test support: a metrics page checked by Prometheus's own tool,
// "promtool check metrics", run as a process on the caller's thread.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vorpel::testing {

struct PromtoolVerdict {
  bool found = false;  // promtool is installed
  bool ok = false;     // it exited 0: the page parses and passes its lint
  std::string output;  // what it printed
};

inline bool PromtoolInstalled() { return std::system("command -v promtool > /dev/null 2>&1") == 0; }

// Hands `page` to "promtool check metrics" on its standard input.
inline PromtoolVerdict CheckWithPromtool(const std::string& page) {
  PromtoolVerdict verdict;
  verdict.found = PromtoolInstalled();
  if (!verdict.found) return verdict;
  char in_path[] = "/tmp/vorpel-promtool-XXXXXX";
  const int fd = ::mkstemp(in_path);
  if (fd < 0) return verdict;
  const bool written = ::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size());
  ::close(fd);
  const std::string command = std::string("promtool check metrics < ") + in_path + " 2>&1";
  if (std::FILE* pipe = written ? ::popen(command.c_str(), "r") : nullptr) {
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
      verdict.output.append(buffer, got);
    const int status = ::pclose(pipe);
    verdict.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  ::unlink(in_path);
  return verdict;
}

}  // namespace vorpel::testing
