// Throughput of the follower against a plain buffered read-and-split of the
// same file: generates a file of access-log lines, reads it from its start
// through a follower the way an engine worker does, and prints lines/s and
// MB/s of both, single-line and multi-line.
#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tail/follower.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  int64_t lines = 0;
  int64_t bytes = 0;
  double seconds = 0;
  double cpu_seconds = 0;  // user + system of every thread of the process
};

// On a loaded machine wall time depends on the neighbours; CPU time is what
// the work itself costs.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Realistic access-log lines of about 200 bytes, with quotes and now and
// then a backslash; with `record_every` > 0, every such line starts a record
// and the others look like its continuation lines.
struct Generated {
  int64_t bytes = 0;
  int64_t last_start = 0;  // where the last record, held back while the file is idle, begins
};

Generated Generate(const std::string& path, int lines, int record_every) {
  Generated generated;
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (!file) return generated;
  std::mt19937 random(7);
  const char* paths[] = {"/api/v1/orders", "/static/app.js", "/login?next=%2Fhome",
                         "/search?q=a\\\"b", "/img/logo.png"};
  const char* agents[] = {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko)",
                          "curl/7.88.1", "Go-http-client/1.1 \\\"probe\\\""};
  for (int i = 0; i < lines; ++i) {
    std::string line;
    if (record_every > 0 && i % record_every == 0) {
      line = "[2024-05-31T12:00:00Z] ";
      generated.last_start = generated.bytes;
    }
    line += fmt::format(
        "10.{}.{}.{} - - [31/May/2024:12:{:02}:{:02} +0000] \"GET {} HTTP/1.1\" {} {} "
        "\"https://shop.example.test/catalog/items?page=2&sort=price\" \"{}\" rt={}.{:03}\n",
        random() % 256, random() % 256, random() % 256, i / 60 % 60, i % 60,
        paths[random() % 5], 200 + random() % 4 * 100, random() % 100000,
        agents[random() % 3], random() % 3, random() % 1000);
    generated.bytes += static_cast<int64_t>(line.size());
    std::fwrite(line.data(), 1, line.size(), file);
  }
  std::fclose(file);
  if (record_every == 0) generated.last_start = generated.bytes;
  return generated;
}

Figures PlainReadAndSplit(const std::string& path) {
  Figures figures;
  auto start = Clock::now();
  double cpu = CpuSeconds();
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (!file) return figures;
  std::vector<char> buffer(64 * 1024);
  std::string partial;
  std::vector<std::string> lines;  // what a consumer would be handed
  size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) {
    const char* at = buffer.data();
    const char* end = at + n;
    while (const char* newline = static_cast<const char*>(std::memchr(at, '\n', end - at))) {
      partial.append(at, newline + 1);
      figures.bytes += static_cast<int64_t>(partial.size());
      lines.push_back(std::move(partial));
      partial = std::string();
      at = newline + 1;
    }
    partial.append(at, end);
    figures.lines += static_cast<int64_t>(lines.size());
    lines.clear();
  }
  std::fclose(file);
  figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  figures.cpu_seconds = CpuSeconds() - cpu;
  return figures;
}

Figures Follow(const std::string& path, const std::string& regex, int64_t expected_bytes) {
  vorpel::tail::FollowerOptions options;
  options.regex = regex;
  options.logger = vorpel::tail::DiscardingLogger();
  Figures figures;
  auto start = Clock::now();
  double cpu = CpuSeconds();
  vorpel::tail::Follower follower(path, options);
  follower.Start(0);
  vorpel::tail::Follower::Units units;
  while (figures.bytes < expected_bytes) {
    const auto progress = follower.Read(512 * 1024, units);
    for (const auto& unit : units) figures.bytes += static_cast<int64_t>(unit.size());
    figures.lines += static_cast<int64_t>(units.size());
    units.clear();
    if (!progress.more) break;
  }
  figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  figures.cpu_seconds = CpuSeconds() - cpu;
  return figures;
}

void Print(const char* name, const Figures& f) {
  std::printf("%-28s %8lld units %7.3f s %10.0f units/s %7.1f MB/s | cpu %6.3f s %5.0f ns/unit\n",
              name, static_cast<long long>(f.lines), f.seconds, f.lines / f.seconds,
              f.bytes / f.seconds / 1e6, f.cpu_seconds, f.cpu_seconds * 1e9 / f.lines);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <scratch-dir> [lines]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const int lines = argc > 2 ? std::atoi(argv[2]) : 1000000;
  const std::string single = dir + "/access.log";
  const std::string multi = dir + "/records.log";
  const Generated single_file = Generate(single, lines, 0);
  if (single_file.bytes == 0) {
    std::fprintf(stderr, "cannot write %s\n", single.c_str());
    return 2;
  }
  const Generated multi_file = Generate(multi, lines, 5);
  const int64_t single_bytes = single_file.bytes;
  std::printf("file: %d lines, %.1f MB (%.0f bytes/line)\n", lines, single_bytes / 1e6,
              static_cast<double>(single_bytes) / lines);

  Print("plain read and split", PlainReadAndSplit(single));
  Figures one = Follow(single, "", single_file.last_start);
  Print("follower, single-line", one);
  // The last record stays pending until another start line comes.
  Figures records = Follow(multi, R"(^\[\d{4}-)", multi_file.last_start);
  Print("follower, multi-line (records)", records);
  std::printf("%-28s %9lld lines/s\n", "follower, multi-line (lines)",
              static_cast<long long>(records.lines * 5 / records.seconds));

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak RSS %.1f MB\n", usage.ru_maxrss / 1024.0);
  return one.lines == lines ? 0 : 1;
}
