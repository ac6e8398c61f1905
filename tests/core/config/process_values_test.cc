#include <arpa/inet.h>
#include <netinet/in.h>

#include <deque>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "core/config/config.h"
#include "support/agent_process.h"

namespace vorpel::core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Builds an address list shaped like the one getifaddrs returns.
class InterfaceList {
 public:
  // Adds an interface and returns the list, so calls can be chained. An address is needed for
  // AF_INET and AF_INET6; with any other family ifa_addr stays null, as it can in a real list for
  // an interface without an address. The entry only points at its name and address, so both are
  // kept in containers of this class.
  InterfaceList& Add(const char* name, int family, const char* address = nullptr) {
    ifaddrs& entry = entries_.emplace_back();
    names_.emplace_back(name);
    entry.ifa_name = names_.back().data();
    if (family == AF_INET) {
      sockaddr_in& in = v4_.emplace_back();
      in.sin_family = AF_INET;
      inet_pton(AF_INET, address, &in.sin_addr);
      entry.ifa_addr = reinterpret_cast<sockaddr*>(&in);
    } else if (family == AF_INET6) {
      sockaddr_in6& in6 = v6_.emplace_back();
      in6.sin6_family = AF_INET6;
      inet_pton(AF_INET6, address, &in6.sin6_addr);
      entry.ifa_addr = reinterpret_cast<sockaddr*>(&in6);
    }
    return *this;
  }
  // Links the entries and returns the first, or null for an empty list. Linking waits until here,
  // so it has to be called after the last Add. The last entry keeps the null ifa_next it was
  // created with. Writing the bound as i + 1 avoids the wrap-around that size() - 1 would have on
  // an empty list.
  const ifaddrs* head() {
    for (size_t i = 0; i + 1 < entries_.size(); ++i) entries_[i].ifa_next = &entries_[i + 1];
    return entries_.empty() ? nullptr : &entries_.front();
  }

 private:
  // deques keep element addresses stable as entries are added
  std::deque<ifaddrs> entries_;
  // A deque for the same reason as above: a short string keeps its characters inside the object,
  // so moving it would leave ifa_name dangling.
  std::deque<std::string> names_;
  std::deque<sockaddr_in> v4_;
  std::deque<sockaddr_in6> v6_;
};

TEST(DefaultIPTest, FirstIPv4OfAnEnpOrEthInterface) {
  InterfaceList list;
  list.Add("lo", AF_INET, "127.0.0.1")
      .Add("eth", AF_UNSPEC)                      // no address at all
      .Add("wlan0", AF_INET, "192.168.1.5")       // name does not qualify
      .Add("en", AF_INET, "10.9.9.9")             // shorter than three characters
      .Add("enp3s0", AF_INET6, "fe80::1")         // not IPv4
      .Add("docker0", AF_INET, "172.17.0.1")
      .Add("enp3s0", AF_INET, "10.1.2.3")
      .Add("eth0", AF_INET, "10.4.5.6");
  Result<std::string> ip = DefaultIPFrom(list.head());
  ASSERT_TRUE(ip.ok()) << ip.message();
  EXPECT_EQ(*ip, "10.1.2.3");
}

// The name is matched by its beginning, so the ":1" of an alias does no harm.
TEST(DefaultIPTest, EthAliasCountsAsEth) {
  InterfaceList list;
  list.Add("eth0:1", AF_INET, "10.0.0.7");
  Result<std::string> ip = DefaultIPFrom(list.head());
  ASSERT_TRUE(ip.ok()) << ip.message();
  EXPECT_EQ(*ip, "10.0.0.7");
}

// "wlp2s0" has a usable address, but the name decides. An empty list, passed as null, gives the
// same error as a list without a match.
TEST(DefaultIPTest, NoQualifyingAddressIsAnError) {
  InterfaceList list;
  list.Add("lo", AF_INET, "127.0.0.1").Add("wlp2s0", AF_INET, "192.168.0.2");
  Result<std::string> ip = DefaultIPFrom(list.head());
  ASSERT_FALSE(ip.ok());
  EXPECT_EQ(ip.message(), "ipv4 addr not found");
  EXPECT_EQ(DefaultIPFrom(nullptr).message(), "ipv4 addr not found");
}

// Depends on the machine it runs on, so both outcomes are allowed; what is ruled out is any other
// error, or a success whose text does not parse as an IPv4 address.
TEST(DefaultIPTest, LiveScanAnswersWithAnAddressOrTheNotFoundError) {
  Result<std::string> ip = GetDefaultIP();
  if (ip.ok()) {
    in_addr parsed;
    EXPECT_EQ(inet_pton(AF_INET, ip->c_str(), &parsed), 1) << *ip;
  } else {
    EXPECT_EQ(ip.message(), "ipv4 addr not found");
  }
}

struct CommandOutputCase {
  const char* name;
  const char* output;
  // Doubles as the switch for the expected number of scans in the test below.
  const char* zarn_ip;  // "scan" when the interface scan must answer
};

class ZarnIPOutputTest : public ::testing::TestWithParam<CommandOutputCase> {};

// Besides the chosen text, counts the calls of the scan: it must run exactly once when the output
// holds no address and not at all when it does.
TEST_P(ZarnIPOutputTest, TakesOnlyTheLinesThatAreAddresses) {
  int scans = 0;
  auto scan = [&]() -> Result<std::string> {
    ++scans;
    return std::string("scan");
  };
  EXPECT_EQ(ChooseZarnIP(GetParam().output, scan), GetParam().zarn_ip);
  EXPECT_EQ(scans, std::string(GetParam().zarn_ip) == "scan" ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, ZarnIPOutputTest,
    ::testing::Values(
        CommandOutputCase{"one_address", "10.1.1.1", "10.1.1.1"},
        CommandOutputCase{"two_addresses", "10.1.1.1\n10.2.2.2", "10.1.1.1\n10.2.2.2"},
        CommandOutputCase{"profile_noise_first", "profile noise: root\n10.1.1.1", "10.1.1.1"},
        CommandOutputCase{"noise_between", "10.1.1.1\nwelcome\n10.2.2.2", "10.1.1.1\n10.2.2.2"},
        CommandOutputCase{"blanks_and_carriage_returns", "  10.1.1.1 \r\n", "10.1.1.1"},
        CommandOutputCase{"ipv6", "fd00::1", "fd00::1"},
        CommandOutputCase{"only_noise", "bash: ip: command not found", "scan"},
        CommandOutputCase{"address_inside_a_line", "src 10.1.1.1 dev eth0", "scan"},
        CommandOutputCase{"not_quite_an_address", "10.1.1.256\n10.1.1", "scan"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ZarnIPTest, EmptyOutputFallsBackToTheScanThenLoopback) {
  EXPECT_EQ(ChooseZarnIP("", [] { return Result<std::string>(std::string("10.0.0.1")); }),
            "10.0.0.1");
  EXPECT_EQ(ChooseZarnIP("", [] { return Result<std::string>(Status::Error("none")); }),
            "127.0.0.1");
}

// Walks through the order of preference by creating the files one after another, so the steps
// cannot be reordered: each expectation depends on which files exist by then.
TEST(ConfigFilePathTest, OptionWinsElseBesideTheExecutableElseThePackagedOne) {
  testing::ScratchDir dir;
  const std::string home = (dir / "bin").string();
  const std::string packaged = (dir / "etc" / "vorpel.conf").string();
  // The option wins although no such file has been created, so a mistyped path shows up as an
  // error instead of quietly falling back.
  EXPECT_EQ(ConfigFilePath("/etc/x.conf", home, packaged), "/etc/x.conf");
  // Neither exists: the error will name the file beside the executable.
  EXPECT_EQ(ConfigFilePath("", home, packaged), home + "/vorpel.conf");
  testing::WriteFile(packaged, "port = 1\n");
  // The packaged file is chosen only now that it exists and the one beside the executable does
  // not.
  EXPECT_EQ(ConfigFilePath("", home, packaged), packaged);
  testing::WriteFile(dir / "bin" / "vorpel.conf", "port = 2\n");
  // With both present, the one beside the executable goes first.
  EXPECT_EQ(ConfigFilePath("", home, packaged), home + "/vorpel.conf");
  EXPECT_EQ(ConfigFilePath("/etc/x.conf", home, packaged), "/etc/x.conf");
}

TEST(FillDefaultsTest, AddsOnlyAbsentKeys) {
  config::Config conf;
  // An empty value is still a value: the key is present, and the defaults must not replace it.
  conf.ParseText("log_file =\nport = 2000\n");
  FillDefaults(conf);
  EXPECT_EQ(conf.Get("log_file"), "");  // present and empty stays empty
  EXPECT_TRUE(conf.Has("log_file"));
  EXPECT_EQ(conf.Get("port"), "2000");
  EXPECT_EQ(conf.Get("log_level"), "info");
  EXPECT_EQ(conf.Get("enable_log_rotate"), "false");
  EXPECT_EQ(conf.Get("log_rotate_size"), "32");
  EXPECT_EQ(conf.Get("log_rotate_keep"), "5");
  EXPECT_EQ(conf.Get("listen"), "127.0.0.1");
  EXPECT_EQ(conf.Get("config_api"), "http://127.0.0.1:9999/");
  EXPECT_EQ(conf.Get("global_config_api"), "http://127.0.0.1:10000/");
  // These keys get no default, because their absence means something. GetZKHostAndProdType, for
  // one, asks the service when "prod_type" or "zkhost" is missing, and a default would keep it
  // from doing so.
  for (const char* key : {"data_store_path", "prod_type", "zkhost", "tavi_auth_user",
                          "tavi_auth_token"}) {
    EXPECT_FALSE(conf.Has(key)) << key;
  }
}

TEST(FillDefaultsTest, FileLogDefaultWhenAbsent) {
  config::Config conf;
  FillDefaults(conf);
  EXPECT_EQ(conf.Get("log_file"), "./vorpel.log");
  EXPECT_EQ(conf.Get("port"), "10193");
}

// The file has to supply both keys to spare the request. The hosts are split as in the service's
// answer, so the blank after the comma stays in " zk2:2181".
TEST(GetZKHostAndProdTypeTest, TakenFromTheFileWhenBothKeysArePresent) {
  config::Config conf;
  conf.ParseText("prod_type = shop\nzkhost = zk1:2181, zk2:2181\n");
  // An endpoint nobody listens on: asking the service would fail.
  conf.Set("global_config_api", "http://127.0.0.1:1/");
  ProcessValues values;
  Status s = GetZKHostAndProdType(conf, values);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(values.prod_type, "shop");
  EXPECT_THAT(values.zk_host, ElementsAre("zk1:2181", " zk2:2181"));
}

// What counts is that the keys are there, not what they hold. Empty values are taken as they are,
// and the empty host text again becomes one empty string.
TEST(GetZKHostAndProdTypeTest, EmptyValuesCountAsPresent) {
  config::Config conf;
  conf.ParseText("prod_type =\nzkhost =\n");
  conf.Set("global_config_api", "http://127.0.0.1:1/");
  ProcessValues values;
  ASSERT_TRUE(GetZKHostAndProdType(conf, values).ok());
  EXPECT_EQ(values.prod_type, "");
  EXPECT_THAT(values.zk_host, ElementsAre(""));
}

}  // namespace
}  // namespace vorpel::core

#include "config_service/config_service.h"

namespace vorpel::core {
namespace {

// Runs a local configuration service and points the settings at it, so the tests go through the
// real request and not a replaced function. The credentials and host name set here are what the
// request is expected to carry.
class GlobalSettingsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.Start().ok());
    conf_.Set("global_config_api", service_.Url("/global"));
    conf_.Set("tavi_auth_user", "agent");
    conf_.Set("tavi_auth_token", "s3cret-token");
    values_.hostname = "host-1";
  }

  // Sets what the service answers until the next call. The number is the HTTP status; the "status"
  // inside the body is a separate one, and each can signal a failure by itself.
  void Answer(int status, std::string body) {
    tools::ServiceResponse response;
    response.status = status;
    response.body = std::move(body);
    service_.SetResponse("/global", response);
  }

  tools::ConfigService service_;
  config::Config conf_;
  ProcessValues values_;
};

TEST_F(GlobalSettingsServiceTest, AsksTheServiceWhenOneKeyIsMissing) {
  Answer(200, R"({"status": 1000, "msg": "ok", "data": {
      "metaq_zk_host": "zk1:2181,zk2:2181", "prod_type": "shop"}})");
  conf_.Set("prod_type", "from-file");  // without "zkhost" the file's value is not taken
  Status s = GetZKHostAndProdType(conf_, values_);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(values_.prod_type, "shop");
  EXPECT_THAT(values_.zk_host, ElementsAre("zk1:2181", "zk2:2181"));

  // Exactly one request, with the host name from the process values and the user and token from
  // the configuration.
  std::vector<tools::RecordedRequest> requests = service_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/global");
  EXPECT_EQ(requests[0].Param("host"), "host-1");
  EXPECT_EQ(requests[0].Param("user"), "agent");
  EXPECT_EQ(requests[0].Param("token"), "s3cret-token");
}

// The three answers fail at different levels: a refusal in the body under HTTP 200, an HTTP error
// whose body is not looked into for the message, and a body that is not JSON.
TEST_F(GlobalSettingsServiceTest, RefusalAndFailuresAreErrors) {
  Answer(200, R"({"status": 1001, "msg": "unknown host"})");
  EXPECT_EQ(GetZKHostAndProdType(conf_, values_).message(),
            "the configuration service refused the global settings: status 1001, msg \"unknown host\"");

  Answer(500, "down");
  EXPECT_EQ(GetZKHostAndProdType(conf_, values_).message(),
            "server api failed with status code: 500");

  Answer(200, "<html>");
  EXPECT_THAT(GetZKHostAndProdType(conf_, values_).message(),
              ::testing::StartsWith("[json.exception.parse_error"));
}

// A service may echo the request it refuses, token and all, as it read it or
// as the query carried it; the error goes to standard error.
TEST_F(GlobalSettingsServiceTest, AnErrorNeverShowsTheTokenInAnyFormTheServiceEchoes) {
  // Picked for characters that look different in each form: the quotes are escaped in JSON, and
  // the slash, plus, ampersand and blank are percent-encoded in a query.
  const std::string token = "s3cr/t+tok&n \"q\"";
  conf_.Set("tavi_auth_token", token);
  struct Case {
    std::string body;
    std::string shown;  // part of the error
  };
  // In the first row the JSON escapes are undone before the token is looked for, leaving "bad
  // token ***!". The next two differ only in the case of the hex digits, since either may be
  // echoed. The last body ends inside a string because its final quote is escaped, so the parser
  // fails with the token as the text it read last.
  const std::vector<Case> cases = {
      {R"({"status": 1001, "msg": "bad token s3cr/t+tok&n \"q\"!"})", "msg \"bad token ***!\""},
      {R"({"status": 1001, "msg": "token=s3cr%2Ft%2Btok%26n%20%22q%22"})", "msg \"token=***\""},
      {R"({"status": 1001, "msg": "token=s3cr%2ft%2btok%26n%20%22q%22"})", "msg \"token=***\""},
      // The reader's complaint quotes what it last read.
      {R"({"status": 1001, "msg": "s3cr/t+tok&n \"q\")", "parse_error"},
  };
  for (const Case& c : cases) {
    Answer(200, c.body);
    const std::string error = GetZKHostAndProdType(conf_, values_).message();
    EXPECT_THAT(error, HasSubstr(c.shown)) << c.body;
    // Looks for the first four characters only, so a token hidden in part is caught too.
    EXPECT_THAT(error, Not(HasSubstr("s3cr"))) << c.body;
  }
}

}  // namespace
}  // namespace vorpel::core
