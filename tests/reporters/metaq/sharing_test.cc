// Many files writing to the same MetaQ brokers share one connection per
// broker: acknowledgements reach the file that sent the request, and one file
// leaving does not disturb the others.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "metaq_broker/metaq_broker.h"
#include "reporters/metaq/metaq.h"

namespace vorpel::reporters::metaq {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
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

Timings FastTimings() {
  Timings t;
  t.sync_retry_pause = 100ms;
  t.async_retry_pause = 200ms;
  // Long enough that no acknowledgement is missed on a loaded machine: a
  // resend would show as a batch sent twice.
  t.ack_wait = 10s;
  t.quit_ack_wait = 15s;
  t.keepalive_unit = 100ms;
  return t;
}

// How every batch of one file ended, as its confirmation reported it.
class Outcomes {
 public:
  Confirmation Recorder() {
    return [this](uint64_t seq, Status outcome) {
      std::lock_guard lock(mu_);
      by_seq_[seq].push_back(outcome.ok() ? "ok" : outcome.message());
      changed_.notify_all();
    };
  }
  bool WaitFor(size_t batches) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kPatience, [&] { return by_seq_.size() >= batches; });
  }
  // Each of batches 0 .. count-1 confirmed exactly once, as delivered.
  void ExpectAllDelivered(size_t count, const std::string& who) {
    std::lock_guard lock(mu_);
    EXPECT_EQ(by_seq_.size(), count) << who;
    for (size_t seq = 0; seq < count; ++seq) {
      EXPECT_EQ(by_seq_[seq], std::vector<std::string>{"ok"}) << who << " batch " << seq;
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<uint64_t, std::vector<std::string>> by_seq_;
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
  std::unique_ptr<MetaqClient> File(const std::string& topic, Outcomes* outcomes,
                                    bool sync = false) {
    auto settings = std::make_shared<utils::HashTable>();
    settings->Set("topic", topic).Set("keepalive", 100).Set("is_sync", sync);
    auto client =
        std::make_unique<MetaqClient>(settings, TwoBrokers(), std::stop_token{}, FastTimings());
    if (outcomes) client->SetConfirmation(outcomes->Recorder());
    return client;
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
      std::string body = "[\"file " + std::to_string(f) + " batch " + std::to_string(batch) + "\"]";
      ASSERT_TRUE(files[f]->Write(std::move(body)).ok());
    }
  }
  for (int f = 0; f < kFiles; ++f) ASSERT_TRUE(outcomes[f].WaitFor(kBatches)) << "file " << f;
  for (auto& file : files) EXPECT_TRUE(file->Quit().ok());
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
  // The two threads of each link are joined when its last file leaves (the
  // test brokers' connection threads may still be ending).
  EXPECT_LE(ProcessThreads(), threads_with_one - 4)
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
  ASSERT_TRUE(first->Write("[\"from first\"]").ok());
  ASSERT_TRUE(second->Write("[\"from second\"]").ok());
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
  EXPECT_TRUE(first->Quit().ok());
  EXPECT_TRUE(second->Quit().ok());
  EXPECT_EQ(LogCapture::Get().Count(log::Level::kWarning, "receive no ack"), 0);
}

// One file writes numbered batches without a break while another writes a
// few and quits with its requests still waiting for their acknowledgements.
TEST_F(SharingTest, QuittingOneFileLosesAndRepeatsNothingOfAnother) {
  constexpr int kBatches = 300;
  a_.SetAckDelay(5ms);
  Outcomes steady_outcomes;
  auto steady = File("steady", &steady_outcomes);
  auto leaving = File("leaving", nullptr);
  ASSERT_TRUE(steady->Start().ok());
  ASSERT_TRUE(leaving->Start().ok());

  std::thread writer([&] {
    for (int i = 0; i < kBatches; ++i) {
      EXPECT_TRUE(steady->Write("[" + std::to_string(i) + "]").ok()) << i;
    }
  });
  ASSERT_TRUE(a_.WaitFor(
      [](const auto& r) {
        return std::count_if(r.begin(), r.end(),
                             [](const auto& x) { return x.topic == "steady"; }) >= 20;
      },
      kPatience));
  // Its acknowledgements queue behind the other file's, so its Quit waits for them.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(leaving->Write("[\"leaving\"]").ok());
  EXPECT_TRUE(leaving->Quit().ok());
  leaving.reset();
  writer.join();
  ASSERT_TRUE(steady_outcomes.WaitFor(kBatches));
  EXPECT_TRUE(steady->Quit().ok());

  steady_outcomes.ExpectAllDelivered(kBatches, "steady");
  std::vector<int> numbers;
  for (const auto* broker : {&a_, &b_}) {
    for (const auto& put : PutsOf(*broker, "steady"))
      numbers.push_back(std::stoi(put.body.substr(1)));
  }
  std::sort(numbers.begin(), numbers.end());
  std::vector<int> expected(kBatches);
  for (int i = 0; i < kBatches; ++i) expected[i] = i;
  EXPECT_EQ(numbers, expected) << "a batch of the file that stayed was lost or sent twice";
  EXPECT_EQ(PutsOf(a_, "leaving").size() + PutsOf(b_, "leaving").size(), 8u);
  EXPECT_EQ(a_.ConnectionsAccepted(), 1);
  EXPECT_EQ(b_.ConnectionsAccepted(), 1);
  EXPECT_EQ(LogCapture::Get().Count(log::Level::kWarning, "receive no ack"), 0);
}

}  // namespace
}  // namespace vorpel::reporters::metaq
