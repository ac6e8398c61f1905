// A pattern entry over a real directory, store and engine: it follows at
// most "max_files" of its matches, counts the others, says so once in the
// log, and follows a waiting match once a followed one is gone.
#include "core/logfile/pattern_entry.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/logfile/logfile.h"
#include "pipeline_fixture.h"

namespace vorpel::core::logfile {
namespace {

namespace fs = std::filesystem;
using testing_support::LogCapture;
using testing_support::PipelineTest;
using testing_support::WaitUntil;

class PatternEntryTest : public PipelineTest {
 protected:
  std::string Match(int n) const { return fmt::format("{}/logs/m{:02}.log", dir_, n); }
  void Create(int n) const { std::ofstream(Match(n)) << "line\n"; }
  std::string Pattern() const { return dir_ + "/logs/*.log"; }

  // Starts one entry for Pattern() with `extra` settings.
  void StartPattern(const nlohmann::json& extra) {
    nlohmann::json settings = {{"file_name", Pattern()}, {"reporter", "stdout"}, {"type", "app"}};
    settings.update(extra);
    LogFileSet set;
    set.Set(Pattern(), Settings(settings));
    logfiles_ = std::make_unique<LogFiles>(Context());
    ASSERT_TRUE(logfiles_->Create(set).ok());
    logfiles_->StartAll();
  }
  PatternStats Counts() const {
    const std::vector<PatternStats> patterns = logfiles_->Patterns();
    EXPECT_EQ(patterns.size(), 1u);
    return patterns.empty() ? PatternStats{} : patterns[0];
  }
  std::set<std::string> Followed() const {
    std::set<std::string> files;
    for (const LogFileStats& stats : logfiles_->Stats()) files.insert(stats.file_name);
    return files;
  }
  size_t FullWarnings() const {
    const std::string said = fmt::format("pattern {}: max_files of", Pattern());
    size_t count = 0;
    for (const auto& record : LogCapture::Instance().Records()) {
      if (record.message.starts_with(said)) ++count;
    }
    return count;
  }

  void SetUp() override {
    PipelineTest::SetUp();
    fs::create_directories(dir_ + "/logs");
  }
};

struct BoundCase {
  const char* name;
  int matches;
  nlohmann::json max_files;  // null: not set
  size_t followed;
  uint64_t not_followed;
};

class PatternBound : public PatternEntryTest, public ::testing::WithParamInterface<BoundCase> {};

// At the first scan the matches are followed in the order of their paths,
// up to the bound; the rest are counted, and the entry says so.
TEST_P(PatternBound, TheFirstScanFollowsUpToMaxFiles) {
  const BoundCase& c = GetParam();
  for (int n = 0; n < c.matches; ++n) Create(n);
  StartPattern(c.max_files.is_null() ? nlohmann::json::object()
                                     : nlohmann::json{{"max_files", c.max_files}});
  ASSERT_TRUE(WaitUntil([&] {
    const PatternStats counts = Counts();
    return counts.files_followed == c.followed && counts.matches_not_followed == c.not_followed;
  })) << "followed "
      << Counts().files_followed << ", not followed " << Counts().matches_not_followed;
  std::set<std::string> first;
  for (size_t n = 0; n < c.followed; ++n) first.insert(Match(static_cast<int>(n)));
  EXPECT_EQ(Followed(), first);
  const PatternStats counts = Counts();
  EXPECT_EQ(counts.pattern, Pattern());
  EXPECT_EQ(counts.Degraded(), c.not_followed > 0);
  EXPECT_EQ(FullWarnings(), c.not_followed > 0 ? 1u : 0u);
  Stop();
}

INSTANTIATE_TEST_SUITE_P(Cases, PatternBound,
                         ::testing::Values(BoundCase{"fewer_than_the_bound", 5, 10, 5, 0},
                                           BoundCase{"as_many_as_the_bound", 10, 10, 10, 0},
                                           BoundCase{"more_than_the_bound", 25, 10, 10, 15},
                                           BoundCase{"a_bound_of_one", 3, 1, 1, 2},
                                           BoundCase{"not_set_takes_the_default", 25, nullptr, 25,
                                                     0},
                                           BoundCase{"zero_takes_the_default", 25, 0, 25, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A match that appears while the entry is full waits and is counted; once a
// followed file is gone, a rescan follows it. The log said so once only,
// however many rescans found the entry full.
TEST_F(PatternEntryTest, AWaitingMatchIsFollowedOnceAFollowedFileIsGone) {
  for (int n = 0; n < 3; ++n) Create(n);
  StartPattern({{"max_files", 3}, {"scan_interval", 1}, {"rotate_wait", 0}});
  ASSERT_TRUE(WaitUntil([&] { return Counts().files_followed == 3; }));
  Create(3);
  ASSERT_TRUE(WaitUntil([&] { return Counts().matches_not_followed == 1; }));
  EXPECT_EQ(Followed(), (std::set<std::string>{Match(0), Match(1), Match(2)}));
  // A match that appears adds to the count and one removed is taken off by
  // the next rescan only, so the count going back shows a rescan that found
  // the entry full; twice.
  for (int n : {4, 5}) {
    Create(n);
    ASSERT_TRUE(WaitUntil([&] { return Counts().matches_not_followed == 2; }));
    fs::remove(Match(n));
    ASSERT_TRUE(WaitUntil([&] { return Counts().matches_not_followed == 1; }));
  }

  fs::remove(Match(0));
  ASSERT_TRUE(WaitUntil([&] {
    return Followed() == std::set<std::string>{Match(1), Match(2), Match(3)};
  })) << Followed().size()
      << " followed";
  EXPECT_TRUE(WaitUntil([&] { return Counts().matches_not_followed == 0; }));
  EXPECT_FALSE(Counts().Degraded());
  EXPECT_EQ(FullWarnings(), 1u);
  Stop();
}

}  // namespace
}  // namespace vorpel::core::logfile
