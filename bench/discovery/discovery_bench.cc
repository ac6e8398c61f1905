// Times the scan of a pattern over generated trees: a directory of 100,000
// files of which 100 match, and a pattern matching 10,000 files in 100
// directories (with `*` and with `**`). Prints the wall and processor time of
// each, the median and the best of several scans (the tree stays in the page
// cache), then the same with the memory of the scan before (the agent's
// rescans: unchanged directories are not read again), and beside the
// 100,000 names a bare readdir loop over them: the floor. With "once NAME" it scans that tree once and prints nothing else,
// for counting its system calls.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "discovery/scan.h"

namespace {

using vorpel::discovery::Excludes;
using vorpel::discovery::Pattern;

double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void Touch(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  ::close(fd);
}

// The trees are made once per scratch directory.
void MakeTrees(const std::string& dir) {
  const std::string wide = dir + "/wide";
  if (::mkdir(wide.c_str(), 0755) == 0) {
    for (int i = 0; i < 100000; ++i) {
      Touch(i % 1000 == 0 ? fmt::format("{}/app-{:06}.log", wide, i)
                          : fmt::format("{}/other-{:06}.txt", wide, i));
    }
  }
  const std::string many = dir + "/many";
  if (::mkdir(many.c_str(), 0755) == 0) {
    for (int d = 0; d < 100; ++d) {
      const std::string sub = fmt::format("{}/svc-{:03}", many, d);
      ::mkdir(sub.c_str(), 0755);
      for (int i = 0; i < 100; ++i) Touch(fmt::format("{}/app-{:03}.log", sub, i));
    }
  }
}

struct Case {
  std::string name;
  std::string below;  // the pattern below the scratch directory
};

const std::vector<Case> kCases = {
    {"wide", "/wide/*.log"}, {"many", "/many/*/*.log"}, {"many-any", "/many/**/*.log"}};

Pattern Parsed(const std::string& text) {
  auto pattern = Pattern::Parse(text);
  if (!pattern.ok()) {
    std::fprintf(stderr, "%s\n", pattern.message().c_str());
    std::exit(1);
  }
  return std::move(pattern).value();
}

// With `remembered`, every walk after the first has the memory of the one
// before, as the agent's rescans do; the trees do not change meanwhile.
void Time(const std::string& dir, const Case& c, int rounds, bool remembered) {
  const Pattern pattern = Parsed(dir + c.below);
  std::vector<double> wall_ms, cpu_ms;
  size_t files = 0, directories = 0;
  vorpel::discovery::ScanMemory memory;
  memory.settle = std::chrono::seconds(0);  // the trees were just made
  if (remembered) vorpel::discovery::Scan(pattern, Excludes(), &memory);
  for (int round = 0; round < rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = CpuSeconds();
    const auto result = vorpel::discovery::Scan(pattern, Excludes(), remembered ? &memory : nullptr);
    cpu_ms.push_back((CpuSeconds() - cpu_start) * 1000);
    wall_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    files = result.files.size();
    directories = result.directories.size();
  }
  std::sort(wall_ms.begin(), wall_ms.end());
  std::sort(cpu_ms.begin(), cpu_ms.end());
  std::printf(
      "%-13s %-22s %6zu matches %4zu directories: wall %7.2f ms (best %7.2f), cpu %7.2f ms (best "
      "%7.2f)\n",
      (c.name + (remembered ? "+mem" : "")).c_str(), c.below.c_str(), files, directories, wall_ms[wall_ms.size() / 2],
      wall_ms.front(), cpu_ms[cpu_ms.size() / 2], cpu_ms.front());
}

// Reads the directory and does nothing with the names.
void TimeFloor(const std::string& dir, int rounds) {
  std::vector<double> cpu_ms;
  size_t names = 0;
  for (int round = 0; round < rounds; ++round) {
    const double cpu_start = CpuSeconds();
    DIR* directory = ::opendir((dir + "/wide").c_str());
    names = 0;
    while (::readdir(directory) != nullptr) ++names;
    ::closedir(directory);
    cpu_ms.push_back((CpuSeconds() - cpu_start) * 1000);
  }
  std::sort(cpu_ms.begin(), cpu_ms.end());
  std::printf("floor     readdir of /wide          %6zu names: cpu %7.2f ms (best %7.2f)\n", names,
              cpu_ms[cpu_ms.size() / 2], cpu_ms.front());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SCRATCH_DIR [once NAME]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  MakeTrees(dir);
  if (argc == 4 && std::string(argv[2]) == "once") {
    for (const Case& c : kCases) {
      if (c.name == argv[3]) vorpel::discovery::Scan(Parsed(dir + c.below), Excludes());
    }
    return 0;
  }
  for (const Case& c : kCases) Time(dir, c, 11, /*remembered=*/false);
  for (const Case& c : kCases) Time(dir, c, 11, /*remembered=*/true);
  TimeFloor(dir, 11);
  return 0;
}
