// "/get_info" and "/config_update_check" against a recording fake agent:
// every answer of the failure table, where "params" is read from, and the
// serialisation of reloads against each other and against the orderly stop.
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/config/config.h"
#include "core/http/control.h"
#include "log/log.h"

namespace vorpel::core::http {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Records every call in order; each step's outcome is set by the test.
class FakeAgent : public AgentControl {
 public:
  // Reading calls such as this one are not recorded, so the expected lists of calls hold only the
  // steps that act on the agent. The methods lock mu_ because handler threads and the test use the
  // fake at the same time.
  std::string StoredDocument() override {
    std::lock_guard lock(mu_);
    return document_;
  }
  std::string StoredChecksum() override {
    std::lock_guard lock(mu_);
    return checksum_;
  }
  Result<std::string> FetchList() override {
    // Record takes mu_ itself and a std::mutex cannot be locked twice by one thread, so it runs
    // before the lock below; the other recording methods keep the same order.
    Record("fetch");
    std::lock_guard lock(mu_);
    return fetch_;
  }
  Status LoadList(const std::string& document) override {
    Record("load " + document);
    std::lock_guard lock(mu_);
    return load_;
  }
  void RestorePreviousList() override { Record("restore"); }
  // Only a store that succeeds replaces the document and the checksum, and both change under one
  // lock. After a failed one the old checksum stands, so the next update is still compared with
  // it.
  Status StoreList(const std::string& document, const std::string& checksum) override {
    Record("store " + document + " " + checksum);
    std::lock_guard lock(mu_);
    if (store_.ok()) {
      document_ = document;
      checksum_ = checksum;
    }
    return store_;
  }
  // The document stays; with the checksum empty, an update that names any checksum differs from it
  // and runs again.
  Status ForgetChecksum() override {
    Record("forget");
    std::lock_guard lock(mu_);
    checksum_.clear();
    return Status::OK();
  }
  // A test can hold a reload halfway here. The entry is counted and announced first, so
  // WaitForStops returns while this call is still blocked, and the wait gives up mu_, so the test
  // can read Calls and let go through HoldStop(false).
  void StopPipelines() override {
    Record("stop");
    std::unique_lock lock(mu_);
    ++stops_entered_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !hold_stop_; });
  }
  Status StartPipelines() override {
    Record("start");
    std::lock_guard lock(mu_);
    return start_;
  }
  // Shares its outcome with StartPipelines but has its own name in the list of calls:
  // "/config_update_check" stops and starts, "/reload" replaces.
  Status ReplacePipelines() override {
    Record("replace");
    std::lock_guard lock(mu_);
    return start_;
  }
  // An empty path means the list comes from the configuration service. With a path set, Control
  // refuses updates from there and "/reload" reads the file.
  std::string ListFilePath() override {
    std::lock_guard lock(mu_);
    return list_file_;
  }
  Result<ListChanges> LoadListFile() override {
    Record("load file");
    std::lock_guard lock(mu_);
    return load_file_;
  }
  std::vector<PipelineStats> Stats() override {
    std::lock_guard lock(mu_);
    return stats_;
  }
  std::vector<RefusedEntry> Refused() override {
    std::lock_guard lock(mu_);
    return refused_;
  }
  std::vector<PatternStats> Patterns() override {
    std::lock_guard lock(mu_);
    return patterns_;
  }

  void SetListFile(std::string path, Result<ListChanges> outcome) {
    std::lock_guard lock(mu_);
    list_file_ = std::move(path);
    load_file_ = std::move(outcome);
  }
  void SetStats(std::vector<PipelineStats> stats) {
    std::lock_guard lock(mu_);
    stats_ = std::move(stats);
  }
  void SetRefused(std::vector<RefusedEntry> refused) {
    std::lock_guard lock(mu_);
    refused_ = std::move(refused);
  }
  void SetPatterns(std::vector<PatternStats> patterns) {
    std::lock_guard lock(mu_);
    patterns_ = std::move(patterns);
  }

  void SetStored(std::string document, std::string checksum) {
    std::lock_guard lock(mu_);
    document_ = std::move(document);
    checksum_ = std::move(checksum);
  }
  void SetFetch(Result<std::string> fetch) {
    std::lock_guard lock(mu_);
    fetch_ = std::move(fetch);
  }
  void SetLoad(Status s) {
    std::lock_guard lock(mu_);
    load_ = std::move(s);
  }
  void SetStore(Status s) {
    std::lock_guard lock(mu_);
    store_ = std::move(s);
  }
  void SetStart(Status s) {
    std::lock_guard lock(mu_);
    start_ = std::move(s);
  }
  void HoldStop(bool hold) {
    std::lock_guard lock(mu_);
    hold_stop_ = hold;
    changed_.notify_all();
  }
  // Counts stops that have begun, not ended. The limit of 20 seconds gives false instead of a hang
  // if no reload gets that far.
  bool WaitForStops(int count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return stops_entered_ >= count; });
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void Record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }

  // Guards the members below. changed_ signals both a stop that has begun and a change of
  // hold_stop_, so the notifiers wake all waiters and each checks its own condition.
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::string document_, checksum_;
  // The defaults let each step succeed, so a test sets only the step it wants to fail.
  Result<std::string> fetch_ = std::string(R"({"status":1000})");
  Status load_, store_, start_;
  std::string list_file_;
  Result<ListChanges> load_file_ = ListChanges{};
  std::vector<PipelineStats> stats_;
  std::vector<RefusedEntry> refused_;
  std::vector<PatternStats> patterns_;
  bool hold_stop_ = false;
  int stops_entered_ = 0;
};

// Keeps every record of the process-wide log, synchronously.
class CaptureWriter : public log::LogWriter {
 public:
  // The sink is shared with the fixture, so the records can still be read after the log has closed
  // this writer.
  explicit CaptureWriter(std::shared_ptr<std::vector<log::LogRecord>> sink) : sink_(std::move(sink)) {}
  void Close() override {}
  void LogWrite(const log::LogRecord& record) override {
    std::lock_guard lock(mu());
    sink_->push_back(record);
  }
  // One mutex for all writers and for Logged, so the fixture can lock it without holding the
  // writer, which the log owns.
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }

 private:
  std::shared_ptr<std::vector<log::LogRecord>> sink_;
};

// Runs Control with agent_ behind a real listener. A test sets the outcomes of the fake, sends a
// request and then looks at the answer, the recorded calls and the log. The tables of failures and
// of list reloads make a fresh agent and Control for each case instead.
class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log belongs to the whole process, so the filter is added before the first request and
    // TearDown closes the log again, which keeps the records of one test out of the next.
    log::Log().AddFilter("capture", log::Level::kDebug, std::make_unique<CaptureWriter>(records_));
    control_.Register(table_);
    listener_ = std::make_unique<Listener>(table_);
    ASSERT_TRUE(listener_->Bind("127.0.0.1:0").ok());
    listener_->Start();
  }
  // The listener stops first, so no handler is left that would log while the log closes.
  void TearDown() override {
    listener_->Stop();
    log::Log().Close();
  }

  // A new client for each call, so updates sent from several threads have connections of their own
  // and do not wait for each other on the client's side.
  httplib::Client Client() {
    httplib::Client client("127.0.0.1", listener_->port());
    client.set_read_timeout(20, 0);
    return client;
  }
  // POSTs "params" as a URL-encoded form.
  httplib::Result Update(const std::string& params) {
    return Client().Post("/config_update_check", httplib::Params{{"params", params}});
  }
  std::vector<std::string> Logged(log::Level level) {
    std::lock_guard lock(CaptureWriter::mu());
    std::vector<std::string> lines;
    for (const auto& r : *records_) {
      if (r.level == level) lines.push_back(r.message);
    }
    return lines;
  }

  FakeAgent agent_;
  Control control_{agent_};
  HandlerTable table_;
  std::unique_ptr<Listener> listener_;
  std::shared_ptr<std::vector<log::LogRecord>> records_ = std::make_shared<std::vector<log::LogRecord>>();
};

std::string Failure(const std::string& message) {
  return StatusBody("err", message) + "\n";
}

TEST_F(ControlTest, GetInfoEncodesTheStoredDocumentAndChecksum) {
  auto fresh = Client().Get("/get_info");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 200);
  EXPECT_EQ(fresh->body, R"({"logfile_global_sum":"","data":{"flag":"","list":null}})");
  EXPECT_EQ(fresh->get_header_value("Content-Type"), "text/plain; charset=utf-8");

  agent_.SetStored(R"({"status":1000,"data":{"flag":"v2","list":[{"z":1,"file_name":"/a<b>"}]}})", "c1");
  auto stored = Client().Get("/get_info?ignored=1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->body,
            R"({"logfile_global_sum":"c1","data":{"flag":"v2","list":[{"file_name":"/a\u003cb\u003e","z":1}]}})");
}

TEST_F(ControlTest, InvalidParamsAnswer400AndAreLogged) {
  // Each member of params must be a string or null, not just the checksum: in "object member" the
  // checksum is fine and x is named. A missing field and an empty one both end in a parser error.
  const struct {
    const char* name;
    const char* params;  // nullptr: no field at all
    const char* reason;  // a piece of the parser's text
  } cases[] = {
      {"missing", nullptr, "parse error"},
      {"empty", "", "parse error"},
      {"not json", "{logfile_global_sum:1}", "parse error"},
      {"truncated", R"({"logfile_global_sum":"a")", "parse error"},
      {"array", R"(["a"])", "params is a JSON array, not an object"},
      {"text", R"("abc")", "params is a JSON string, not an object"},
      {"number member", R"({"logfile_global_sum":12})", R"(member "logfile_global_sum" is a JSON number)"},
      {"object member", R"({"x":{"y":"z"},"logfile_global_sum":"a"})", R"(member "x" is a JSON object)"},
      {"boolean member", R"({"logfile_global_sum":true})", R"(member "logfile_global_sum" is a JSON boolean)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = c.params ? Update(c.params) : Client().Post("/config_update_check", "", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    const auto body = nlohmann::json::parse(res->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << res->body;
    EXPECT_EQ(body["status"], "err");
    const std::string msg = body["msg"];
    EXPECT_THAT(msg, StartsWith("info msg invalid: "));
    EXPECT_THAT(msg, HasSubstr(c.reason));
    // The message is taken from the body and the body rebuilt from it. That checks the exact bytes
    // without fixing the parser's wording, of which only a piece is known here.
    EXPECT_EQ(res->body, Failure(msg));
    const auto errors = Logged(log::Level::kError);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), msg);
  }
  // The parameters are checked before any step, so a bad request leaves the agent as it was.
  EXPECT_THAT(agent_.Calls(), IsEmpty());
}

// A missing checksum counts as an empty one, whether params is {}, null, has only other members or
// gives null; with nothing stored either, the two are equal.
TEST_F(ControlTest, AnEqualChecksumHasNothingToDo) {
  const struct {
    const char* name;
    std::string stored;
    std::string params;
  } cases[] = {
      {"both empty", "", "{}"},
      {"null params", "", "null"},
      {"other members only", "", R"({"flag":"x"})"},
      {"null member", "", R"({"logfile_global_sum":null})"},
      {"same checksum", "abc", R"({"logfile_global_sum":"abc","other":"y"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent_.SetStored("{}", c.stored);
    auto res = Update(c.params);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"({"status": "ok", "msg": "nothing to do."})");
  }
  EXPECT_THAT(agent_.Calls(), IsEmpty());
  EXPECT_THAT(Logged(log::Level::kDebug), IsEmpty());
}

TEST_F(ControlTest, ASuccessfulReloadRunsEveryStepInOrder) {
  agent_.SetStored("old", "c0");
  agent_.SetFetch(std::string("new-list"));
  auto res = Update(R"({"logfile_global_sum":"c1"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"status": "ok", "msg": "update succeed."})");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  // The order limits the damage of a failure: the list is fetched, loaded and saved while the old
  // pipelines still run, and they are stopped only when nothing but the start is left to fail.
  EXPECT_THAT(agent_.Calls(), ElementsAre("fetch", "load new-list", "store new-list c1", "stop", "start"));
  EXPECT_THAT(Logged(log::Level::kDebug), ElementsAre("logfile_global_sum not matched. will update config."));
  EXPECT_EQ(agent_.StoredChecksum(), "c1");
}

TEST_F(ControlTest, AStandaloneAgentRefusesUpdatesWithoutFetching) {
  agent_.SetStored("old", "c0");
  agent_.SetFetch(std::string("new-list"));
  agent_.SetListFile("/etc/vorpel/logfiles.json", ListChanges{});
  // Text that is not JSON gets the same 409, not a 400: the refusal comes before params is parsed.
  for (const char* params : {R"({"logfile_global_sum":"c1"})", "not json"}) {
    SCOPED_TRACE(params);
    auto res = Update(params);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 409);
    EXPECT_EQ(res->body, Failure(kStandaloneRefusal));
  }
  EXPECT_THAT(agent_.Calls(), IsEmpty());
  EXPECT_EQ(agent_.StoredChecksum(), "c0");
}

TEST_F(ControlTest, FailuresAnswer500AndStopWhereTheyHappen) {
  // A failed fetch or load is followed by no other call. A failed store comes after the new list
  // was loaded, so "restore" brings back the previous one. A failed start comes after c1 was
  // stored, so "forget" empties the checksum, and the same update can be tried again.
  const struct {
    const char* name;
    Result<std::string> fetch;
    Status load, store, start;
    std::string message;
    std::vector<std::string> calls;
    std::string checksum_after;
  } cases[] = {
      {"service down", Status::Error("Couldn't connect to server: http://127.0.0.1:9"), {}, {}, {},
       "Couldn't connect to server: http://127.0.0.1:9", {"fetch"}, "c0"},
      {"status code", Status::Error("server api failed with status code: 204"), {}, {}, {},
       "server api failed with status code: 204", {"fetch"}, "c0"},
      {"empty body", Status::Error("server response nothing"), {}, {}, {}, "server response nothing",
       {"fetch"}, "c0"},
      {"refused list", std::string("L"), Status::Error("status invalid!"), {}, {}, "status invalid!",
       {"fetch", "load L"}, "c0"},
      {"quote in message", std::string("L"), Status::Error(R"(syntax error near "x\)"), {}, {},
       R"(syntax error near "x\)", {"fetch", "load L"}, "c0"},
      {"store fails", std::string("L"), {}, Status::Error("IO error: disk full"), {},
       "IO error: disk full", {"fetch", "load L", "store L c1", "restore"}, "c0"},
      {"pipeline fails", std::string("L"), {}, {}, Status::Error("unknown reporter \"x\" for /f"),
       R"(can't connect to: unknown reporter "x" for /f)",
       {"fetch", "load L", "store L c1", "stop", "start", "forget"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAgent agent;
    agent.SetStored("old", "c0");
    agent.SetFetch(c.fetch);
    agent.SetLoad(c.load);
    agent.SetStore(c.store);
    agent.SetStart(c.start);
    Control control(agent);
    // The handler is called directly, without a listener, so the target is written out by hand for
    // params to be read from its query.
    httplib::Response res;
    httplib::Request req;
    req.method = "POST";
    req.target = "/config_update_check?params=" + httplib::detail::encode_query_param(R"({"logfile_global_sum":"c1"})");
    control.ConfigUpdateCheck(req, res);
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, Failure(c.message));
    EXPECT_TRUE(nlohmann::json::accept(res.body));
    EXPECT_EQ(agent.Calls(), c.calls);
    EXPECT_EQ(agent.StoredChecksum(), c.checksum_after);
  }
  EXPECT_THAT(Logged(log::Level::kError),
              ::testing::Contains(R"(can't connect to: unknown reporter "x" for /f)"));
}

// The first update stores c1, fails to start and forgets the checksum, so the second compares c1
// with nothing and runs in full. Had c1 stayed, the answer would be "nothing to do." with no
// pipelines running.
TEST_F(ControlTest, AfterAFailedPipelineTheSameChecksumReloadsAgain) {
  agent_.SetStored("old", "c0");
  agent_.SetStart(Status::Error("broker down"));
  auto first = Update(R"({"logfile_global_sum":"c1"})");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 500);
  agent_.SetStart(Status::OK());
  auto second = Update(R"({"logfile_global_sum":"c1"})");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, R"({"status": "ok", "msg": "update succeed."})");
  EXPECT_EQ(agent_.StoredChecksum(), "c1");
}

TEST_F(ControlTest, ParamsComeFromTheBodyTheQueryOrAMultipartForm) {
  agent_.SetStored("{}", "same");
  const std::string same = R"({"logfile_global_sum":"same"})";
  const std::string other = R"({"logfile_global_sum":"other"})";
  const std::string q_same = "?params=" + httplib::detail::encode_query_param(same);
  const std::string q_other = "?params=" + httplib::detail::encode_query_param(other);
  auto client = Client();
  // Every request below carries the stored checksum where it must be read,
  // so "nothing to do." proves the field was found there.
  auto body = client.Post("/config_update_check", httplib::Params{{"params", same}});
  auto query = client.Post(("/config_update_check" + q_same).c_str(), "", "text/plain");
  // A form body goes before the query, which here names the other checksum. The charset after the
  // media type must not hide that the body is a form.
  auto body_wins = client.Post(("/config_update_check" + q_other).c_str(),
                               "params=" + httplib::detail::encode_query_param(same),
                               "application/x-www-form-urlencoded; charset=utf-8");
  auto multipart = client.Post("/config_update_check",
                               httplib::MultipartFormDataItems{{"params", same, "", ""}});
  // A multipart field goes after the query, the other way round from a form body.
  auto query_before_multipart = client.Post(("/config_update_check" + q_same).c_str(),
                                            httplib::MultipartFormDataItems{{"params", other, "", ""}});
  for (auto* res : {&body, &query, &body_wins, &multipart, &query_before_multipart}) {
    ASSERT_TRUE(*res);
    EXPECT_EQ((*res)->body, R"({"status": "ok", "msg": "nothing to do."})");
  }
  // A body that is not a form is not read as one.
  auto raw = client.Post("/config_update_check", "params=" + same, "text/plain");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 400);
  EXPECT_THAT(agent_.Calls(), IsEmpty());
}

TEST_F(ControlTest, ConcurrentUpdatesAreSerialised) {
  agent_.SetStored("old", "c0");
  // Holds the first update inside StopPipelines, where it has the lock and has already stored c1.
  agent_.HoldStop(true);
  auto first = std::async(std::launch::async, [this] { return Update(R"({"logfile_global_sum":"c1"})"); });
  ASSERT_TRUE(agent_.WaitForStops(1));
  auto second = std::async(std::launch::async, [this] { return Update(R"({"logfile_global_sum":"c1"})"); });
  // The second waits for the lock: it has not fetched anything.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // "stop" is recorded before the call blocks, so it is there while "start" is not.
  EXPECT_THAT(agent_.Calls(), ElementsAre("fetch", "load {\"status\":1000}", "store {\"status\":1000} c1", "stop"));
  agent_.HoldStop(false);
  auto first_res = first.get();
  auto second_res = second.get();
  ASSERT_TRUE(first_res && second_res);
  EXPECT_EQ(first_res->body, R"({"status": "ok", "msg": "update succeed."})");
  // The second update reads the stored checksum only once it has the lock. By then it is c1, so it
  // adds no calls: the four above and the "start" of the first make five.
  EXPECT_EQ(second_res->body, R"({"status": "ok", "msg": "nothing to do."})");
  EXPECT_EQ(agent_.Calls().size(), 5u);
}

TEST_F(ControlTest, TheOrderlyStopWaitsForAReloadAndLaterOnesAreRefused) {
  agent_.SetStored("old", "c0");
  agent_.HoldStop(true);
  auto reload = std::async(std::launch::async, [this] { return Update(R"({"logfile_global_sum":"c1"})"); });
  ASSERT_TRUE(agent_.WaitForStops(1));
  auto blocked = std::async(std::launch::async, [this] { control_.BlockReloads(); });
  // BlockReloads returns only after the reload in progress has finished, so its caller can then
  // stop the pipelines without a reload starting them again.
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  agent_.HoldStop(false);
  blocked.get();
  auto reloaded = reload.get();
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->body, R"({"status": "ok", "msg": "update succeed."})");

  auto late = Update(R"({"logfile_global_sum":"c2"})");
  ASSERT_TRUE(late);
  // c2 would need a reload, but the refusal comes before any step: the five calls belong to the
  // first update, and c1 stays stored.
  EXPECT_EQ(late->status, 503);
  EXPECT_EQ(late->body, Failure("agent is stopping."));
  EXPECT_EQ(agent_.Calls().size(), 5u);
  EXPECT_EQ(agent_.StoredChecksum(), "c1");
}

TEST_F(ControlTest, ReloadOfTheListFileRestartsOnlyWhenItChangedOrAnEntryCouldNotStart) {
  const ListChanges changed{.added = {"/b.log"}, .removed = {"/a.log"}, .changed = {"/c\"d.log"}};
  // "restore" after an unchanged list puts the previous list back in place of the one just loaded.
  // A refused entry alone does not cause a restart, since the same text would be refused again;
  // one refused with kStartFailed does, since what stood in its way may be gone. The success
  // bodies are compact JSON, without the spaces of StatusBody, and give the file names with quotes
  // escaped.
  const struct {
    const char* name;
    std::string path;
    Result<ListChanges> outcome;
    Status start;
    std::vector<RefusedEntry> refused;
    int status;
    std::string body;
    std::vector<std::string> calls;
  } cases[] = {
      {"no list file", "", ListChanges{}, Status::OK(), {}, 400,
       Failure("logfiles_config_file is not set: the list comes from the configuration service."), {}},
      {"unreadable list", "/etc/list.json", Status::Error("open /etc/list.json: No such file or directory"),
       Status::OK(), {}, 500,
       Failure("reload log file list from /etc/list.json failed: open /etc/list.json: No such file or directory"),
       {"load file"}},
      {"unchanged list", "/etc/list.json", ListChanges{}, Status::OK(), {}, 200,
       R"({"status":"ok","msg":"nothing to do.","added":[],"removed":[],"changed":[]})",
       {"load file", "restore"}},
      {"unchanged list with an entry refused", "/etc/list.json", ListChanges{}, Status::OK(),
       {{"/a.log", "invalid_reporter", "bad reporter"}}, 200,
       R"({"status":"ok","msg":"nothing to do.","added":[],"removed":[],"changed":[]})",
       {"load file", "restore"}},
      {"unchanged list with an entry that could not start", "/etc/list.json", ListChanges{},
       Status::OK(), {{"/a.log", logfile::kStartFailed, "/a.log is followed already"}}, 200,
       R"({"status":"ok","msg":"reload succeed.","added":[],"removed":[],"changed":[]})",
       {"load file", "replace"}},
      {"changed list", "/etc/list.json", changed, Status::OK(), {}, 200,
       R"({"status":"ok","msg":"reload succeed.","added":["/b.log"],"removed":["/a.log"],"changed":["/c\"d.log"]})",
       {"load file", "replace"}},
      {"a pipeline that cannot be created", "/etc/list.json", changed, Status::Error("kafka: no brokers"), {}, 500,
       Failure("can't connect to: kafka: no brokers"), {"load file", "replace"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case has its own agent, Control and listener; the declaration order makes the listener
    // go first and the agent last.
    FakeAgent agent;
    agent.SetListFile(c.path, c.outcome);
    agent.SetStart(c.start);
    agent.SetRefused(c.refused);
    Control control(agent);
    HandlerTable table;
    control.Register(table);
    Listener listener(table);
    ASSERT_TRUE(listener.Bind("127.0.0.1:0").ok());
    listener.Start();
    auto res = httplib::Client("127.0.0.1", listener.port()).Post("/reload", "", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(agent.Calls(), c.calls);
  }
}

TEST_F(ControlTest, HealthAnswersDuringAReloadAndFailsOnceTheAgentStops) {
  agent_.SetStored("old", "c0");
  agent_.HoldStop(true);
  auto reload = std::async(std::launch::async, [this] { return Update(R"({"logfile_global_sum":"c1"})"); });
  ASSERT_TRUE(agent_.WaitForStops(1));
  // The reload holds the update lock now, so an answer shows that "/health" does not wait for it.
  auto during = Client().Get("/health");
  ASSERT_TRUE(during);
  EXPECT_EQ(during->status, 200);
  EXPECT_EQ(during->body, R"({"status": "ok", "msg": "alive."})");

  auto blocked = std::async(std::launch::async, [this] { control_.BlockReloads(); });
  // The stop shows at once, while the reload still holds the update lock.
  std::string stopping;
  // The other thread may not have reached BlockReloads yet, so early answers can still be 200. Up
  // to 200 tries wait for the change; the reload stays held meanwhile, so a 503 proves the stop is
  // flagged before the lock is taken.
  for (int attempt = 0; attempt < 200 && stopping.empty(); ++attempt) {
    auto res = Client().Get("/health");
    ASSERT_TRUE(res);
    if (res->status == 503) stopping = res->body;
  }
  EXPECT_EQ(stopping, Failure("agent is stopping."));
  // Must come before blocked.get(), which would otherwise wait for a reload that is still held.
  agent_.HoldStop(false);
  blocked.get();
  ASSERT_TRUE(reload.get());
  // Even with no files to wait for, a stopping agent is not ready.
  auto ready = Client().Get("/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 503);
}

TEST_F(ControlTest, ReadyListsTheFilesThatAreNeitherFollowedNorWaitedFor) {
  auto none = Client().Get("/ready");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 200) << "no files: nothing to wait for";
  EXPECT_EQ(none->body, R"({"status": "ok", "msg": "ready."})");

  // following keeps the default state, which counts as followed. Waiting for a file is normal and
  // leaves the agent ready; polling and failed do not.
  PipelineStats following, waiting, polling, failed;
  following.file_name = "/a.log";
  waiting.file_name = "/b.log";
  waiting.state = logfile::kStateWaiting;
  waiting.state_reason = "no such file";
  polling.file_name = "/c.log";
  polling.state = logfile::kStatePolling;
  polling.state_reason = "directory /c does not exist";
  failed.file_name = "/d\xff.log";
  failed.state = logfile::kStateFailed;
  failed.state_reason = "not a regular file";
  agent_.SetStats({following, waiting});
  auto ready = Client().Get("/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);

  agent_.SetStats({following, waiting, polling, failed});
  auto not_ready = Client().Get("/ready");
  ASSERT_TRUE(not_ready);
  EXPECT_EQ(not_ready->status, 503);
  EXPECT_EQ(not_ready->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(not_ready->body), nlohmann::json::parse(R"({
      "status": "err", "msg": "not ready.", "files": [
        {"file_name": "/c.log", "state": "polling", "reason": "directory /c does not exist"},
        {"file_name": "/d\ufffd.log", "state": "failed", "reason": "not a regular file"}]})"));
}

TEST_F(ControlTest, ReadyWaitsForAMissingDirectoryAndEveryRefusedEntry) {
  PipelineStats following, no_directory;
  following.file_name = "/a.log";
  no_directory.file_name = "/later/b.log";
  no_directory.state = logfile::kStateWaiting;
  no_directory.state_reason = "no such directory: /later";
  // This flag makes the difference: a file in the waiting state counts as ready while its
  // directory exists and as not ready without it.
  no_directory.directory_missing = true;
  agent_.SetStats({following, no_directory});
  agent_.SetRefused({{"/c.log", "invalid_reporter", "\"reporter\": \"x\" is not \"kafka\""}});
  auto res = Client().Get("/ready");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(res->body), nlohmann::json::parse(R"({
      "status": "err", "msg": "not ready.", "files": [
        {"file_name": "/later/b.log", "state": "waiting", "reason": "no such directory: /later"},
        {"file_name": "/c.log", "state": "refused", "reason": "\"reporter\": \"x\" is not \"kafka\"",
         "code": "invalid_reporter"}]})"));

  // The directory came, and the list was mended.
  no_directory.directory_missing = false;
  // The state is still "waiting"; only the reason and the flag have changed, and with no refused
  // entry left the agent is ready again.
  no_directory.state_reason = "no such file";
  agent_.SetStats({following, no_directory});
  agent_.SetRefused({});
  res = Client().Get("/ready");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  auto health = Client().Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->get_header_value("Content-Type"), "application/json");
}

// A pattern that leaves matches out is not ready, named with the count; one
// that follows every match it has is.
TEST_F(ControlTest, ReadyNamesAPatternThatLeavesMatchesOut) {
  // The third number decides. 1000 of 1000 files is full but leaves out nothing, so it is ready;
  // 19000 left out is not, and the second pattern, with 0, is not listed.
  agent_.SetPatterns({{"/var/log/app/*.log", 1000, 1000, 0}, {"/var/log/b/*.log", 3, 5, 0}});
  auto res = Client().Get("/ready");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << "full, but no match waits";

  agent_.SetPatterns({{"/var/log/app/*.log", 1000, 1000, 19000}, {"/var/log/b/*.log", 3, 5, 0}});
  res = Client().Get("/ready");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(nlohmann::json::parse(res->body), nlohmann::json::parse(R"({
      "status": "err", "msg": "not ready.", "files": [
        {"file_name": "/var/log/app/*.log", "state": "degraded",
         "reason": "19000 matches not followed: max_files of 1000 files is reached",
         "code": "max_files", "pattern": "/var/log/app/*.log",
         "files_followed": 1000, "matches_not_followed": 19000}]})"));
}

TEST(CompareListsTest, NamesTheFilesAddedRemovedAndChanged) {
  const auto before = LoadFileListFromJson(R"({"status":1000,"data":{"list":[
      {"file_name":"/a.log","reporter":"stdout","topic":"t"},
      {"file_name":"/b.log","reporter":"stdout","topic":"t"},
      {"file_name":"/c.log","reporter":"stdout","topic":"t"}]}})");
  // Entries are matched by file name: /a.log is gone, /d.log is new, /b.log is equal and so named
  // nowhere, and /c.log has another topic, u in place of t.
  const auto after = LoadFileListFromJson(R"({"status":1000,"data":{"list":[
      {"file_name":"/b.log","reporter":"stdout","topic":"t"},
      {"file_name":"/c.log","reporter":"stdout","topic":"u"},
      {"file_name":"/d.log","reporter":"stdout"}]}})");
  ASSERT_TRUE(before.ok()) << before.message();
  ASSERT_TRUE(after.ok()) << after.message();
  const ListChanges changes = CompareLists(*before, *after);
  EXPECT_THAT(changes.added, ElementsAre("/d.log"));
  EXPECT_THAT(changes.removed, ElementsAre("/a.log"));
  EXPECT_THAT(changes.changed, ElementsAre("/c.log"));
  EXPECT_TRUE(CompareLists(*after, *after).empty());
}

TEST(CompareListsTest, ARefusedEntryLeftOutOfTheListIsRemoved) {
  // Refused entries take part in the comparison. /bad.log was refused and is gone, which counts as
  // removed though it was never an accepted entry here; /fixed.log went from refused to accepted,
  // which counts as added; /still-bad.log is refused both times, and its new code and reason count
  // as no change.
  LogFileSet before, after;
  before.Refuse({"/bad.log", "invalid_reporter", "no reporter"});
  before.Refuse({"/fixed.log", "invalid_reporter", "no reporter"});
  before.Refuse({"/still-bad.log", "invalid_reporter", "no reporter"});
  after.Set("/fixed.log",
            std::make_shared<const utils::HashTable>(nlohmann::json{{"reporter", "stdout"}}));
  after.Refuse({"/still-bad.log", "invalid_queue_size", "too big"});
  const ListChanges changes = CompareLists(before, after);
  EXPECT_THAT(changes.added, ElementsAre("/fixed.log"));
  EXPECT_THAT(changes.removed, ElementsAre("/bad.log"));
  EXPECT_THAT(changes.changed, IsEmpty());
}

}  // namespace
}  // namespace vorpel::core::http
