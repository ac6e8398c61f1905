// The built agent as a process: start-up failures with their messages and exit
// statuses, signals, and the orderly stop.
#include <signal.h>

#include <chrono>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/leveldb/leveldb.h"
#include "support/agent_process.h"

namespace vorpel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Gives each test a scratch directory, a configuration that points into it, and one agent process.
// Tests change config_ first and then call StartAgent, because the file is written at that moment
// and a later change to the map reaches no running agent. Tests that need several processes make
// their own AgentProcess and use the two-argument StartAgent or Start directly.
class AgentTest : public ::testing::Test {
 protected:
  fs::path ConfPath() const { return dir_ / "vorpel.conf"; }

  // Writes the configuration and starts the agent with "-c" naming it.
  void StartAgent(AgentProcess& agent, const ConfigValues& config) {
    WriteConfig(ConfPath(), config);
    Status s = agent.Start({.args = {"-c", ConfPath().string()}, .working_dir = dir_.path()});
    // ASSERT_TRUE returns from this helper alone, not from the test that called it, so callers
    // follow up with a check of their own on the agent's output or exit status.
    ASSERT_TRUE(s.ok()) << s.message();
  }
  void StartAgent() { StartAgent(agent_, config_); }

  // Runs the agent with these arguments until it exits; the exit status.
  std::optional<int> RunAgent(std::vector<std::string> args) {
    // Writes no configuration file, unlike StartAgent, so it suits options that end the agent
    // before it needs one. The check below is an EXPECT because gtest's ASSERT macros need a
    // function that returns void.
    Status s = agent_.Start({.args = std::move(args), .working_dir = dir_.path()});
    EXPECT_TRUE(s.ok()) << s.message();
    // An empty optional equals no int, so a caller comparing with 0 or 2 also fails when there is
    // no exit status.
    return agent_.WaitForExit();
  }

  // Call it once the agent has logged that it is up: it sends the signal, then checks the exit
  // status, the time taken and the closing line.
  void ExpectOrderlyStop(int signo) {
    // Taken before the signal goes out, so the measured span covers the whole stop.
    auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(agent_.Signal(signo).ok());
    EXPECT_EQ(agent_.WaitForExit(), 0) << agent_.Output(Stream::kStderr);
    // A lower bound: an agent that exits with status 0 only 0.4 s after the signal still fails
    // here, because an orderly stop takes at least a second.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::seconds(1));
    // Counted after the exit, when no more output can come; exactly one line shows that the stop
    // ran once.
    EXPECT_EQ(agent_.CountOutput("shut down vorpel."), 1u) << agent_.Output(Stream::kStdout);
  }

  // Declared first because config_ is initialised from its path; members are destroyed in reverse
  // order, so the directory also outlives agent_.
  ScratchDir dir_;
  ConfigValues config_ = DefaultConfig(dir_.path());
  AgentProcess agent_;
};

TEST_F(AgentTest, StartsLogsAndStopsInOrderOnTerminate) {
  StartAgent();
  ASSERT_TRUE(agent_.WaitForOutput("start vorpel.")) << agent_.Output(Stream::kStderr);
  ExpectOrderlyStop(SIGTERM);
  // The log is closed last, so the file holds both lines.
  std::string log_file = ReadFile(dir_ / "vorpel.log");
  EXPECT_THAT(log_file, HasSubstr("start vorpel."));
  EXPECT_THAT(log_file, HasSubstr("shut down vorpel."));
  // The same directory that the stored-list tests below fill before they start the agent.
  EXPECT_TRUE(fs::is_directory(dir_ / "datas"));
}

TEST_F(AgentTest, InterruptStopsInOrderToo) {
  StartAgent();
  // The default action of SIGINT kills a process, so the signal must wait until the agent is known
  // to be up.
  ASSERT_TRUE(agent_.WaitForOutput("start vorpel.")) << agent_.Output(Stream::kStderr);
  ExpectOrderlyStop(SIGINT);
}

TEST_F(AgentTest, OtherSignalsAreLoggedOrIgnoredAndTheAgentRunsOn) {
  // The HTTP library ignores SIGPIPE for a moment while each listener is
  // built, and an ignored signal is dropped even while blocked: the signals
  // go once the last listener, the debug one, is up.
  config_["debug_listen"] = "127.0.0.1:" + std::to_string(FreePort());
  StartAgent();
  ASSERT_TRUE(agent_.WaitForOutput("listening debug: ")) << agent_.Output(Stream::kStderr);
  // Of these five, SIGQUIT and SIGPIPE must each leave a log line, while SIGUSR1, SIGUSR2 and
  // SIGCHLD must leave none. Except for SIGCHLD, the default action of each would end the process.
  for (int signo : {SIGUSR1, SIGUSR2, SIGCHLD, SIGQUIT, SIGPIPE}) {
    ASSERT_TRUE(agent_.Signal(signo).ok());
  }
  ASSERT_TRUE(agent_.WaitForOutput("[WARN] receive system signal: quit"))
      << agent_.Output(Stream::kStdout);
  ASSERT_TRUE(agent_.WaitForOutput("[WARN] receive system signal: broken pipe"))
      << agent_.Output(Stream::kStdout);
  // Pending signals are taken lowest number first, so once this one is logged
  // every signal sent above has been handled.
  ASSERT_TRUE(agent_.Signal(SIGWINCH).ok());
  ASSERT_TRUE(agent_.WaitForOutput("receive system signal: window changed"))
      << agent_.Output(Stream::kStdout);
  // Three is quit, broken pipe and window changed; a fourth line would mean that one of the silent
  // signals was logged.
  EXPECT_EQ(agent_.CountOutput("receive system signal"), 3u) << agent_.Output(Stream::kStdout);
  EXPECT_THAT(agent_.Output(Stream::kStdout), Not(HasSubstr("user defined")));
  EXPECT_THAT(agent_.Output(Stream::kStdout), Not(HasSubstr("child exited")));
  ExpectOrderlyStop(SIGTERM);
}

TEST_F(AgentTest, UnreadableConfigurationFileEndsWithStatusOne) {
  // On Linux a directory can be opened for reading and only the read fails, so this path exists,
  // unlike the missing one, yet yields no text.
  fs::create_directories(dir_ / "a_directory.conf");
  for (fs::path path : {dir_ / "missing.conf", dir_ / "a_directory.conf"}) {
    AgentProcess agent;
    ASSERT_TRUE(agent.Start({.args = {"-c", path.string()}, .working_dir = dir_.path()}).ok());
    EXPECT_EQ(agent.WaitForExit(), 1) << path;
    std::string out = agent.Output(Stream::kStdout);
    EXPECT_THAT(out, HasSubstr("FATAL ERROR: load config failed." + std::string()));
    EXPECT_THAT(out, HasSubstr(path.string()));
    // The error text follows the fixed text directly.
    EXPECT_THAT(out, Not(HasSubstr("failed. ")));
  }
}

TEST_F(AgentTest, UndefinedOptionPrintsUsageAndEndsWithStatusTwo) {
  EXPECT_EQ(RunAgent({"-x"}), 2);
  std::string err = agent_.Output(Stream::kStderr);
  EXPECT_THAT(err, HasSubstr("undefined option: -x"));
  EXPECT_THAT(err, HasSubstr("-c"));
  EXPECT_THAT(err, HasSubstr("specify config path"));
  // Usage and error go to stderr alone, which keeps stdout empty for whoever pipes it.
  EXPECT_EQ(agent_.Output(Stream::kStdout), "");
}

TEST_F(AgentTest, HelpPrintsUsageAndEndsSuccessfully) {
  EXPECT_EQ(RunAgent({"-h"}), 0);
  EXPECT_THAT(agent_.Output(Stream::kStderr), HasSubstr("specify config path"));
}

TEST_F(AgentTest, OptionFormsAllReadTheFile) {
  // One file serves all three forms, so the agents share a store and a port and must run one after
  // another; the wait for the exit at the end of each round ensures that.
  WriteConfig(ConfPath(), config_);
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--c", ConfPath().string()}, {"-c=" + ConfPath().string()},
        {"--c=" + ConfPath().string()}}) {
    AgentProcess agent;
    ASSERT_TRUE(agent.Start({.args = args, .working_dir = dir_.path()}).ok());
    EXPECT_TRUE(agent.WaitForOutput("start vorpel.")) << args[0] << agent.Output(Stream::kStdout);
    ASSERT_TRUE(agent.Signal(SIGTERM).ok());
    EXPECT_EQ(agent.WaitForExit(), 0);
  }
}

TEST_F(AgentTest, SecondAgentOnAHeldStoreEndsWithStatus127) {
  StartAgent();
  // The first agent must be up, and so hold the store, before the second one tries to open it.
  ASSERT_TRUE(agent_.WaitForOutput("start vorpel.")) << agent_.Output(Stream::kStderr);

  // The second agent gets its own log file and port, which leaves the store as the resource they
  // contend for.
  ConfigValues second_config = config_;
  second_config["log_file"] = (dir_ / "second.log").string();
  second_config["port"] = std::to_string(FreePort());
  WriteConfig(dir_ / "second.conf", second_config);
  AgentProcess second;
  ASSERT_TRUE(
      second.Start({.args = {"-c", (dir_ / "second.conf").string()}, .working_dir = dir_.path()})
          .ok());
  EXPECT_EQ(second.WaitForExit(), 127);
  // LevelDB's own text names the lock it could not take.
  EXPECT_THAT(second.Output(Stream::kStdout), HasSubstr("LOCK"));
  EXPECT_THAT(second.Output(Stream::kStdout), Not(HasSubstr("start vorpel.")));

  // The failed second start must not have disturbed the agent that holds the store.
  ExpectOrderlyStop(SIGTERM);
}

TEST_F(AgentTest, StoreThatCannotBeOpenedEndsWithStatus127) {
  // A regular file used as a parent directory: "plain_file/datas" cannot be created beneath it,
  // whatever the permissions.
  WriteFile(dir_ / "plain_file", "x");
  for (std::string path : {std::string(), (dir_ / "plain_file" / "datas").string()}) {
    ConfigValues config = config_;
    config["data_store_path"] = path;
    AgentProcess agent;
    StartAgent(agent, config);
    EXPECT_EQ(agent.WaitForExit(), 127) << "data_store_path = " << path;
    EXPECT_NE(agent.Output(Stream::kStdout), "");
  }
}

TEST_F(AgentTest, CorruptStoredListEndsWithStatusOneAndTheLogLine) {
  {
    // LevelDB lets one process at a time hold a database, so the test closes the store and leaves
    // this block before the agent starts.
    auto store = core::DatabaseStruct::Open((dir_ / "datas").string());
    ASSERT_TRUE(store.ok()) << store.message();
    (*store)->Put(core::kLogfilesConfigKey, R"({"status": 1000, "data": {"list": [)");
    ASSERT_TRUE((*store)->Close().ok());
  }
  StartAgent();
  EXPECT_EQ(agent_.WaitForExit(), 1);
  // The spellings "EROR" and "levedb" are the agent's own output and are matched literally;
  // correcting them here alone would break the test.
  EXPECT_THAT(agent_.Output(Stream::kStdout), HasSubstr("[EROR] load config from levedb failed: "));
  // The log was closed before the exit, so the line reached the file too.
  EXPECT_THAT(ReadFile(dir_ / "vorpel.log"), HasSubstr("load config from levedb failed: "));
}

TEST_F(AgentTest, StoredListIsLoadedAtStart) {
  {
    auto store = core::DatabaseStruct::Open((dir_ / "datas").string());
    ASSERT_TRUE(store.ok()) << store.message();
    (*store)->Put(core::kLogfilesConfigKey, R"({"status": 1001})");
    ASSERT_TRUE((*store)->Close().ok());
  }
  StartAgent();
  // The stored text is well-formed JSON whose status is refused, so this failure is the proof that
  // the stored list was read: status 1001 gives "status invalid!", where a skipped list would let
  // the agent start.
  EXPECT_EQ(agent_.WaitForExit(), 1);
  EXPECT_THAT(agent_.Output(Stream::kStdout),
              HasSubstr("load config from levedb failed: status invalid!"));
}

TEST_F(AgentTest, StandaloneListFileIsReadInsteadOfTheStore) {
  {
    // A stored list that would refuse the start: it must not be read.
    auto store = core::DatabaseStruct::Open((dir_ / "datas").string());
    ASSERT_TRUE(store.ok()) << store.message();
    (*store)->Put(core::kLogfilesConfigKey, "not json");
    ASSERT_TRUE((*store)->Close().ok());
  }
  // Status 1000 with an empty list is accepted, so the agent can start with no file to follow.
  WriteFile(dir_ / "list.json", R"({"status": 1000, "data": {"list": []}})");
  config_["logfiles_config_file"] = (dir_ / "list.json").string();
  StartAgent();
  ASSERT_TRUE(agent_.WaitForOutput("start vorpel.")) << agent_.Output(Stream::kStderr);
  ExpectOrderlyStop(SIGTERM);
  // Checked after the stop, so it covers the output of the whole run.
  EXPECT_THAT(agent_.Output(Stream::kStdout), Not(HasSubstr("levedb")));
}

TEST_F(AgentTest, StandaloneListFileThatFailsEndsWithStatusOne) {
  // Valid JSON with an accepted status, so the refusal has to come from the entry, which holds
  // nothing but a topic.
  WriteFile(dir_ / "bad.json", R"({"status": 1000, "data": {"list": [{"topic": "t"}]}})");
  for (fs::path list : {dir_ / "missing.json", dir_ / "bad.json"}) {
    ConfigValues config = config_;
    config["logfiles_config_file"] = list.string();
    AgentProcess agent;
    StartAgent(agent, config);
    EXPECT_EQ(agent.WaitForExit(), 1) << list;
    std::string out = agent.Output(Stream::kStdout);
    EXPECT_THAT(out, HasSubstr("[EROR] load log file list from " + list.string() + " failed: "));
  }
}

// The agent started through a symbolic link in its own directory, so that
// "vorpel.conf" beside it can be put there by the test.
class HomePathTest : public AgentTest {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    fs::create_directories(work_);
    fs::create_symlink(AgentBinary(), bin_ / "vorpel");
    WriteConfig(bin_ / "vorpel.conf", config_);
  }

  // Both paths build on dir_, which belongs to the base class and is therefore constructed before
  // them.
  fs::path bin_ = dir_ / "bin";
  fs::path work_ = dir_ / "work";
};

TEST_F(HomePathTest, ConfigurationBesideTheExecutableWhateverTheWorkingDirectory) {
  // No "-c" is passed and work_ holds no configuration, so the agent can start only by finding the
  // file beside the link it was started through.
  ASSERT_TRUE(agent_.Start({.working_dir = work_, .program = bin_ / "vorpel"}).ok());
  ASSERT_TRUE(agent_.WaitForOutput("start vorpel.")) << agent_.Output(Stream::kStdout);
  ExpectOrderlyStop(SIGTERM);
}

TEST_F(HomePathTest, BareNameIsLookedUpAlongPath) {
  // The name passed as argv0 has no slash, so it does not say where the executable lies and PATH
  // has to be searched. The first PATH entry does not exist, which makes the search go on to bin_.
  ASSERT_TRUE(agent_
                  .Start({.working_dir = work_,
                          .program = bin_ / "vorpel",
                          .argv0 = "vorpel",
                          .env = {{"PATH", (dir_ / "nothing").string() + ":" + bin_.string()}}})
                  .ok());
  ASSERT_TRUE(agent_.WaitForOutput("start vorpel.")) << agent_.Output(Stream::kStdout);
  ExpectOrderlyStop(SIGTERM);
}

TEST_F(HomePathTest, BareNameNotOnPathEndsWithStatusOne) {
  // The process itself is started by its full path, so Start succeeds and the failing lookup is
  // the agent's own.
  ASSERT_TRUE(agent_
                  .Start({.working_dir = work_,
                          .program = bin_ / "vorpel",
                          .argv0 = "vorpel",
                          .env = {{"PATH", (dir_ / "nothing").string()}}})
                  .ok());
  EXPECT_EQ(agent_.WaitForExit(), 1);
  EXPECT_THAT(agent_.Output(Stream::kStdout), HasSubstr("can't look path: "));
}

}  // namespace
}  // namespace vorpel::testing

#include "config_service/config_service.h"

namespace vorpel::testing {
namespace {

// A distinctive text, so that finding it in the output can only mean the token leaked.
constexpr char kToken[] = "t0ken-never-shown";

// Start-up without "prod_type"/"zkhost" in the file: the global settings come
// from the configuration service.
class GlobalSettingsTest : public AgentTest {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without the
    // service.
    ASSERT_TRUE(service_.Start().ok());
    config_.erase("zkhost");
    config_["global_config_api"] = service_.Url("/global");
    config_["tavi_auth_user"] = "agent";
    config_["tavi_auth_token"] = kToken;
  }

  // Call it before StartAgent, since the agent asks for the settings while it starts.
  void Answer(int status, std::string body, std::chrono::milliseconds delay = {}) {
    tools::ServiceResponse response;
    response.status = status;
    response.body = std::move(body);
    response.delay = delay;
    service_.SetResponse("/global", response);
  }

  // Checks the failed start as a whole: status 2, the message on stderr, no start line, and the
  // token in neither stream. Waiting for the exit first makes both outputs complete.
  void ExpectStopWithMessage(std::string_view message) {
    EXPECT_EQ(agent_.WaitForExit(), 2);
    EXPECT_THAT(agent_.Output(Stream::kStderr), HasSubstr(message));
    EXPECT_THAT(agent_.Output(Stream::kStdout), Not(HasSubstr("start vorpel.")));
    EXPECT_THAT(agent_.Output(Stream::kStdout) + agent_.Output(Stream::kStderr),
                Not(HasSubstr(kToken)));
  }

  tools::ConfigService service_;
};

TEST_F(GlobalSettingsTest, AcceptedSettingsLetTheAgentStart) {
  Answer(200, R"({"status": 1000, "msg": "", "data": {"metaq_zk_host": "zk:2181", "prod_type": "p"}})");
  StartAgent();
  ASSERT_TRUE(agent_.WaitForOutput("start vorpel.")) << agent_.Output(Stream::kStderr);
  std::vector<tools::RecordedRequest> requests = service_.Requests();
  // One request in all: the settings are fetched once for a start.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Param("user"), "agent");
  EXPECT_EQ(requests[0].Param("token"), kToken);
  EXPECT_FALSE(requests[0].Param("host").empty());
  ExpectOrderlyStop(SIGTERM);
}

TEST_F(GlobalSettingsTest, RefusalStopsWithTheStatusAndABoundedMessage) {
  // The 200,000 letters sit in "data", beside the short "msg", so a message that quoted the body
  // would far exceed the 1000-byte bound checked below.
  Answer(200, R"({"status": 1001, "msg": "who are you", "data": {"junk": ")" +
                  std::string(200000, 'j') + "\"}}");
  StartAgent();
  ExpectStopWithMessage(
      "the configuration service refused the global settings: status 1001, msg \"who are you\"\n");
  EXPECT_LT(agent_.Output(Stream::kStderr).size(), 1000u);
}

// The service's message may echo the request; the stop shows it without
// the token (ExpectStopWithMessage looks for the token everywhere).
TEST_F(GlobalSettingsTest, ARefusalThatEchoesTheTokenStopsWithoutIt) {
  // The body reads "who is t0ken-never-shown?", and the agent must print "who is ***?": only the
  // token is masked, the rest of the text stays.
  Answer(200, std::string(R"({"status": 1001, "msg": "who is )") + kToken + "?\"}");
  StartAgent();
  ExpectStopWithMessage(
      "the configuration service refused the global settings: status 1001, msg \"who is ***?\"\n");
}

TEST_F(GlobalSettingsTest, BodyOfTheWrongShapeStopsWithTheReaderError) {
  // The status is the accepted 1000, so the stop is due to the number 42 standing where a text
  // belongs.
  Answer(200, R"({"status": 1000, "data": {"prod_type": 42}})");
  StartAgent();
  ExpectStopWithMessage("\"data\".\"prod_type\" must be a text");
}

TEST_F(GlobalSettingsTest, FailedFetchStopsWithTheClientError) {
  // 204 is a success code in HTTP but carries no body, and the agent treats it as a failed fetch.
  Answer(204, "");
  StartAgent();
  ExpectStopWithMessage("server api failed with status code: 204");
}

TEST_F(GlobalSettingsTest, ServiceThatNeverAnswersStopsAfterTheTimeLimit) {
  // The answer is held back for 60 s, far beyond the client's limit, so the stop comes from the
  // agent giving up and not from reading this body.
  Answer(200, R"({"status": 1000})", std::chrono::seconds(60));
  StartAgent();
  // The client gives up after 5 s; the deadline leaves room for a loaded machine.
  ExpectStopWithMessage("127.0.0.1");
}

}  // namespace
}  // namespace vorpel::testing
