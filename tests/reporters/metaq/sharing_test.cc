// Many files writing to the same MetaQ brokers share one connection per
// broker: acknowledgements reach the file that sent the request, and one file
// leaving does not disturb the others.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/clock.h"
#include "log_capture.h"
#include "metaq_broker/metaq_broker.h"
#include "outcome_recorder.h"
#include "reporters/metaq/metaq.h"

namespace vorpel::reporters::metaq {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::MakeBatch;
using testing::OutcomeRecorder;
using tools::BrokerRequest;
using tools::MetaqTestBroker;

constexpr auto kPatience = 20s;

int ProcessThreads() {
  int threads = 0;
  DIR* dir = ::opendir("/proc/self/task");
  while (const dirent* entry = ::readdir(dir)) threads += entry->d_name[0] != '.';
  ::closedir(dir);
  return threads;
}

// How every batch of one file ended.
class Outcomes : public OutcomeRecorder {
 public:
  // Each of batches 0 .. count-1 came back exactly once, as delivered.
  void ExpectAllDelivered(size_t count, const std::string& who) {
    EXPECT_EQ(Count(), count) << who;
    for (size_t id = 0; id < count; ++id) {
      auto got = Of(id);
      ASSERT_EQ(got.size(), 1u) << who << " batch " << id;
      EXPECT_TRUE(got[0].status.ok()) << who << " batch " << id << ": " << got[0].status.message();
    }
  }
};

class SharingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::Get().Clear();
    for (auto* broker : {&a_, &b_}) ASSERT_TRUE(broker->Start().ok());
  }

  MetaqInfo TwoBrokers() const {
    MetaqInfo info;
    info.brokers = {{"3", a_.address()}, {"4", b_.address()}};
    info.partition_list = {{"3", "0", "3-0"}, {"4", "0", "4-0"}};
    return info;
  }
  // A file on the manual clock, which no test moves: no acknowledgement
  // wait ends, so a request sent twice can only be a fault.
  std::unique_ptr<MetaqClient> File(const std::string& topic, Outcomes* outcomes,
                                    bool sync = false) {
    auto settings = std::make_shared<utils::HashTable>();
    settings->Set("topic", topic).Set("keepalive", 100).Set("is_sync", sync);
    return std::make_unique<MetaqClient>(settings, TwoBrokers(), outcomes->Env(&clock_));
  }
  // The puts of `topic` on `broker`, in arrival order.
  static std::vector<BrokerRequest> PutsOf(const MetaqTestBroker& broker,
                                           const std::string& topic) {
    std::vector<BrokerRequest> puts;
    for (auto& put : broker.Puts()) {
      if (put.topic == topic) puts.push_back(std::move(put));
    }
    return puts;
  }

  engine::ManualClock clock_;
  MetaqTestBroker a_;
  MetaqTestBroker b_;
};

TEST_F(SharingTest, ManyFilesShareOneConnectionPerBrokerAndNoThreadsOfTheirOwn) {
  constexpr int kFiles = 40;
  constexpr int kBatches = 6;
  std::vector<Outcomes> outcomes(kFiles);
  std::vector<std::unique_ptr<MetaqClient>> files;
  files.push_back(File("t0", &outcomes[0]));
  ASSERT_TRUE(files[0]->Start().ok());
  // The test brokers start a thread per connection: count once they have.
  ASSERT_TRUE(a_.WaitForConnections(1, kPatience));
  ASSERT_TRUE(b_.WaitForConnections(1, kPatience));
  const int threads_with_one = ProcessThreads();
  for (int f = 1; f < kFiles; ++f) {
    files.push_back(File("t" + std::to_string(f), &outcomes[f], /*sync=*/f % 4 == 0));
    ASSERT_TRUE(files.back()->Start().ok());
  }
  EXPECT_EQ(ProcessThreads(), threads_with_one) << "files brought threads of their own";

  for (int batch = 0; batch < kBatches; ++batch) {
    for (int f = 0; f < kFiles; ++f) {
      files[f]->Send(MakeBatch(
          batch, "[\"file " + std::to_string(f) + " batch " + std::to_string(batch) + "\"]"));
    }
  }
  for (int f = 0; f < kFiles; ++f) ASSERT_TRUE(outcomes[f].WaitFor(kBatches)) << "file " << f;
  for (auto& file : files) file->Quit();
  files.clear();

  EXPECT_EQ(a_.ConnectionsAccepted(), 1);
  EXPECT_EQ(b_.ConnectionsAccepted(), 1);
  for (int f = 0; f < kFiles; ++f) {
    const std::string topic = "t" + std::to_string(f);
    outcomes[f].ExpectAllDelivered(kBatches, topic);
    // Round-robin per file: even batches on broker 3, odd ones on broker 4, each once.
    auto on_a = PutsOf(a_, topic);
    auto on_b = PutsOf(b_, topic);
    ASSERT_EQ(on_a.size(), kBatches / 2) << topic;
    ASSERT_EQ(on_b.size(), kBatches / 2) << topic;
    for (int i = 0; i < kBatches / 2; ++i) {
      EXPECT_EQ(on_a[i].body,
                "[\"file " + std::to_string(f) + " batch " + std::to_string(2 * i) + "\"]");
      EXPECT_EQ(on_b[i].body,
                "[\"file " + std::to_string(f) + " batch " + std::to_string(2 * i + 1) + "\"]");
    }
  }
  EXPECT_EQ(LogCapture::Get().Count(log::Level::kWarning, "receive no ack"), 0);
  // The three threads of each link are joined when its last file leaves (the
  // test brokers' connection threads may still be ending).
  EXPECT_LE(ProcessThreads(), threads_with_one - 6)
      << "the last file to leave did not close the links";
}

// Two files whose first requests would both carry opaque 0 on one
// connection, both waiting at once: each acknowledgement finds its own file.
TEST_F(SharingTest, WaitingRequestsOfTwoFilesGetTheirOwnOpaquesAndAcks) {
  a_.SetAckDelay(300ms);
  Outcomes first_outcomes;
  Outcomes second_outcomes;
  auto first = File("first", &first_outcomes);
  auto second = File("second", &second_outcomes);
  ASSERT_TRUE(first->Start().ok());
  ASSERT_TRUE(second->Start().ok());
  first->Send(MakeBatch(0, "[\"from first\"]"));
  second->Send(MakeBatch(0, "[\"from second\"]"));
  ASSERT_TRUE(first_outcomes.WaitFor(1));
  ASSERT_TRUE(second_outcomes.WaitFor(1));
  first_outcomes.ExpectAllDelivered(1, "first");
  second_outcomes.ExpectAllDelivered(1, "second");
  auto on_first = PutsOf(a_, "first");
  auto on_second = PutsOf(a_, "second");
  ASSERT_EQ(on_first.size(), 1u);
  ASSERT_EQ(on_second.size(), 1u);
  EXPECT_EQ(on_first[0].opaque, "0") << "a file alone on its slot keeps its request number";
  EXPECT_NE(on_second[0].opaque, on_first[0].opaque);
  first->Quit();
  second->Quit();
  EXPECT_EQ(LogCapture::Get().Count(log::Level::kWarning, "receive no ack"), 0);
}

// One file sends numbered batches without a break while another sends a few
// and is given up and quits with its requests still waiting for their
// acknowledgements.
TEST_F(SharingTest, AFileThatLeavesLosesAndRepeatsNothingOfAnother) {
  constexpr int kBatches = 300;
  constexpr int kLeaving = 8;
  a_.SetAckDelay(5ms);
  Outcomes steady_outcomes;
  Outcomes leaving_outcomes;
  auto steady = File("steady", &steady_outcomes);
  auto leaving = File("leaving", &leaving_outcomes);
  ASSERT_TRUE(steady->Start().ok());
  ASSERT_TRUE(leaving->Start().ok());

  std::thread sender([&] {
    for (int i = 0; i < kBatches; ++i) steady->Send(MakeBatch(i, "[" + std::to_string(i) + "]"));
  });
  ASSERT_TRUE(a_.WaitFor(
      [](const auto& r) {
        return std::count_if(r.begin(), r.end(),
                             [](const auto& x) { return x.topic == "steady"; }) >= 20;
      },
      kPatience));
  // Its acknowledgements queue behind the other file's: some are still out.
  for (int i = 0; i < kLeaving; ++i) leaving->Send(MakeBatch(i, "[\"leaving\"]"));
  leaving->Abandon();
  leaving->Quit();
  leaving.reset();
  sender.join();
  ASSERT_TRUE(steady_outcomes.WaitFor(kBatches));
  steady->Quit();

  steady_outcomes.ExpectAllDelivered(kBatches, "steady");
  ASSERT_EQ(leaving_outcomes.Count(), static_cast<size_t>(kLeaving));
  for (int i = 0; i < kLeaving; ++i) {
    auto got = leaving_outcomes.Of(i);
    ASSERT_EQ(got.size(), 1u) << "leaving batch " << i;
    EXPECT_TRUE(got[0].status.ok() || got[0].status.code() == StatusCode::kAbandoned)
        << got[0].status.message();
  }
  // Round-robin per file: even batches on broker 3, odd ones on broker 4,
  // each once and in the order they were sent.
  std::vector<int> all;
  for (const auto* broker : {&a_, &b_}) {
    std::vector<int> numbers;
    for (const auto& put : PutsOf(*broker, "steady"))
      numbers.push_back(std::stoi(put.body.substr(1)));
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end())) << "out of order";
    all.insert(all.end(), numbers.begin(), numbers.end());
  }
  std::sort(all.begin(), all.end());
  std::vector<int> expected(kBatches);
  for (int i = 0; i < kBatches; ++i) expected[i] = i;
  EXPECT_EQ(all, expected) << "a batch of the file that stayed was lost or sent twice";
  EXPECT_LE(PutsOf(a_, "leaving").size() + PutsOf(b_, "leaving").size(),
            static_cast<size_t>(kLeaving));
  EXPECT_EQ(a_.ConnectionsAccepted(), 1);
  EXPECT_EQ(b_.ConnectionsAccepted(), 1);
  EXPECT_EQ(LogCapture::Get().Count(log::Level::kWarning, "receive no ack"), 0);
}

}  // namespace
}  // namespace vorpel::reporters::metaq
