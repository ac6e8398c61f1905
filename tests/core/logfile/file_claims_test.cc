// The claims on followed paths over a real store, on a manual clock, run as
// the engine runs them: a path is followed once, and the stored keys of a
// released path go once its time has passed, unless it is claimed again
// first.
#include "core/logfile/file_claims.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "core/leveldb/leveldb.h"
#include "core/logfile/checkpoint.h"
#include "engine/engine.h"

namespace vorpel::core::logfile {
namespace {

namespace fs = std::filesystem;

class FileClaimsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vorpel_claims_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    auto store = DatabaseStruct::Open(dir_ + "/store");
    ASSERT_TRUE(store.ok()) << store.status().message();
    store_ = std::move(store).value();
    claims_ = std::make_unique<FileClaims>(store_.get(), clock_);
  }
  void TearDown() override {
    claims_.reset();
    store_.reset();
    fs::remove_all(dir_);
  }
  void Store(const std::string& path) {
    store_->PutInt(OffsetKey(path), 42);
    store_->Put(IdentityKey(path), "identity");
  }
  bool Stored(const std::string& path) const {
    return !store_->Get(OffsetKey(path)).empty() || !store_->Get(IdentityKey(path)).empty();
  }
  // What the engine does when the time the claims asked for has come.
  engine::Clock::time_point RunClaims() {
    engine::Turn turn;
    return claims_->Run(turn);
  }

  std::string dir_;
  engine::ManualClock clock_;
  std::unique_ptr<DatabaseStruct> store_;
  std::unique_ptr<FileClaims> claims_;
};

TEST_F(FileClaimsTest, APathIsClaimedOnceUntilReleased) {
  EXPECT_TRUE(claims_->Claim("/var/log/a.log"));
  EXPECT_FALSE(claims_->Claim("/var/log/a.log"));
  EXPECT_TRUE(claims_->Claim("/var/log/b.log"));
  claims_->Release("/var/log/a.log", std::chrono::seconds(0));
  EXPECT_FALSE(claims_->Claimed("/var/log/a.log"));
  EXPECT_TRUE(claims_->Claim("/var/log/a.log"));
}

TEST_F(FileClaimsTest, AReleasedPathsKeysGoWhenItsTimeHasPassed) {
  Store("/logs/gone.log");
  Store("/logs/kept.log");
  Store("/logs/back.log");
  for (const char* path : {"/logs/gone.log", "/logs/kept.log", "/logs/back.log"}) {
    ASSERT_TRUE(claims_->Claim(path));
  }
  claims_->Release("/logs/gone.log", std::chrono::seconds(60));
  claims_->Release("/logs/kept.log", std::chrono::seconds(0));
  claims_->Release("/logs/back.log", std::chrono::seconds(60));
  EXPECT_EQ(claims_->PendingRemovals(), 2u);
  const auto due = clock_.Now() + std::chrono::seconds(60);

  clock_.Advance(std::chrono::seconds(30));
  ASSERT_TRUE(claims_->Claim("/logs/back.log")) << "followed again: its removal is called off";
  EXPECT_EQ(claims_->PendingRemovals(), 1u);
  EXPECT_EQ(RunClaims(), due) << "asks to run again when the removal is due";
  EXPECT_TRUE(Stored("/logs/gone.log")) << "not yet";

  clock_.Advance(std::chrono::seconds(30));
  EXPECT_EQ(RunClaims(), engine::Clock::time_point::max());
  EXPECT_EQ(claims_->PendingRemovals(), 0u);
  EXPECT_FALSE(Stored("/logs/gone.log"));
  EXPECT_TRUE(Stored("/logs/kept.log")) << "0 keeps the keys";
  EXPECT_TRUE(Stored("/logs/back.log"));
}

}  // namespace
}  // namespace vorpel::core::logfile
