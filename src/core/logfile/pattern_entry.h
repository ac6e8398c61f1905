// The followed files of one list entry whose file name is a pattern. It
// finds the matches (a scan when it starts, then every name that appears in
// the directories the scan walked, and a rescan every "scan_interval" for
// what the watches miss), gives each match a pipeline of its own with the
// entry's settings, and ends the pipeline of a match that is gone once all
// of it was read, delivered and its offset saved.
//
// Threads: none of its own. It is a task of the file engine (a listener of
// the walked directories), run on one worker at a time; its pipelines are
// tasks of the same engine. Stats is safe from any thread; Start and Stop
// are called by the owner of the pipelines (start-up, a reload, the stop).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "core/logfile/file_claims.h"
#include "core/logfile/logfile.h"
#include "discovery/pattern.h"
#include "discovery/scan.h"
#include "engine/engine.h"
#include "utils/status.h"

namespace vorpel::core::logfile {

// How often a pattern is looked for again when its entry sets no
// "scan_interval": new files are found at once through the watches; the
// rescan is for what they miss.
inline constexpr int64_t kDefaultScanIntervalSeconds = 10;
// How long the stored offset of a file no longer followed is kept when the
// entry sets no "clean_removed".
inline constexpr int64_t kDefaultCleanRemovedSeconds = 3600;
// How many files a pattern follows at most when its entry sets no
// "max_files": whoever may create files where a pattern looks would
// otherwise decide how many descriptors, how much memory and how many
// metric series the agent spends.
inline constexpr int64_t kDefaultMaxFiles = 10'000;

// The entry's "clean_removed", or its default.
std::chrono::seconds CleanRemovedOf(const FileSettings& settings);

class PatternEntry final : public engine::Task {
 public:
  // Fails when the entry's pattern or excludes cannot be used.
  static Result<std::unique_ptr<PatternEntry>> Make(FileSettings settings,
                                                    const PipelineContext& context,
                                                    FileClaims& claims);
  ~PatternEntry() override;
  PatternEntry(const PatternEntry&) = delete;
  PatternEntry& operator=(const PatternEntry&) = delete;

  // Scans at once, on a worker. Files there now start as a named file does
  // (at their end when nothing is stored), unless "read_from_head" is set;
  // files found later are read from their first byte. At most "max_files"
  // matches are followed at once: the first in the order of their paths at
  // a scan, then those that appear while there is room; the others wait
  // until a followed one is gone and a rescan finds them.
  void Start();
  // No file is added or ended after it returns. The pipelines, still
  // running, are handed over to be closed and waited for; their paths are
  // released with the entry's "clean_removed".
  std::vector<std::unique_ptr<LogFile>> Stop();

  const FileSettings& settings() const { return settings_; }
  const std::string& pattern() const { return pattern_.text(); }
  std::vector<LogFileStats> Stats() const;
  // How many matches are followed and how many wait for room. Safe from any
  // thread.
  PatternStats Counts() const;

  engine::Clock::time_point Run(engine::Turn& turn) override;

 private:
  PatternEntry(FileSettings settings, discovery::Pattern pattern, discovery::Excludes excludes,
               const PipelineContext& context, FileClaims& claims);

  void Rescan(engine::Clock::time_point now);
  void Appeared(const std::vector<std::string>& paths, engine::Clock::time_point now);
  // Gives the path a pipeline, unless it has one. False when it has none
  // because the entry follows "max_files" files already.
  bool Follow(const std::string& path, bool from_head);
  void LeftOut(uint64_t matches, bool since_the_scan);
  void EndGone();

  const FileSettings settings_;
  const discovery::Pattern pattern_;
  const discovery::Excludes excludes_;
  const PipelineContext context_;
  FileClaims& claims_;
  engine::Clock& clock_;
  const bool read_from_head_;
  const std::chrono::seconds scan_interval_;
  const std::chrono::seconds clean_removed_;
  const size_t max_files_;

  // Runs the entry when one of its files is gone; turned off by Stop, as
  // the pipelines outlive the entry's registration.
  struct Waker {
    std::mutex mu;
    engine::Engine* engine = nullptr;
    engine::Engine::Handle* handle = nullptr;
    void Wake();
    void Off();
  };
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
  engine::Engine::Handle* handle_ = nullptr;
  // Only the worker running the entry touches these.
  bool scanned_ = false;
  engine::Clock::time_point next_scan_{};
  std::vector<std::string> directories_;
  discovery::ScanMemory scan_memory_;  // directories unchanged since are not read again
  std::string cut_;  // why the last scan left part of the tree out
  std::set<std::string> unfollowable_;  // said once each
  bool said_full_ = false;
  // Closed because gone, waiting to finish.
  std::vector<std::unique_ptr<LogFile>> ending_;

  mutable std::mutex mu_;  // guards files_ and not_followed_ against Stats
  std::map<std::string, std::unique_ptr<LogFile>> files_;
  uint64_t not_followed_ = 0;  // matches left out at the last scan, and since
};

}  // namespace vorpel::core::logfile
