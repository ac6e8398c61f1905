// The shipped Grafana dashboard against the metrics the agent exports: every
// metric its queries name is one the metrics code renders, and every query
// is valid PromQL (checked with promtool when it is installed).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "metrics/metrics.h"
#include "support/agent_process.h"

namespace vorpel::testing {
namespace {

// Every family the agent's /metrics holds when every figure is known: the
// names of its "# TYPE" lines.
std::set<std::string> ExportedMetrics() {
  core::logfile::LogFileStats file;
  file.file_name = "/var/log/app.log";
  file.reporter = "metaq";
  file.topic = "app";
  file.file_size = 100;
  file.connected_brokers = 1;
  metrics::ProcessFigures process;
  process.version = "1";
  process.open_fds = 1;
  process.threads = 1;
  process.resident_bytes = 1;
  std::set<std::string> names;
  const core::logfile::RefusedEntry refused{"/var/log/bad.log", "invalid_reporter", "missing"};
  std::istringstream lines(metrics::Render({file}, process, {refused}));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string hash, type, name;
    if (words >> hash >> type >> name && hash == "#" && type == "TYPE") names.insert(name);
  }
  return names;
}

// The query of every panel (rows' panels included) and of every variable.
void CollectQueries(const nlohmann::json& panels, std::vector<std::string>& queries) {
  for (const auto& panel : panels) {
    for (const auto& target : panel.value("targets", nlohmann::json::array())) {
      if (target.contains("expr")) queries.push_back(target["expr"]);
    }
    CollectQueries(panel.value("panels", nlohmann::json::array()), queries);
  }
}

std::vector<std::string> DashboardQueries() {
  std::ifstream in(VORPEL_DASHBOARD);
  const nlohmann::json dashboard = nlohmann::json::parse(in, nullptr, false);
  EXPECT_FALSE(dashboard.is_discarded()) << "the dashboard is not JSON";
  std::vector<std::string> queries;
  if (dashboard.is_discarded()) return queries;
  CollectQueries(dashboard.value("panels", nlohmann::json::array()), queries);
  for (const auto& variable : dashboard["templating"]["list"]) {
    if (variable["type"] == "query") queries.push_back(variable["query"]["query"]);
  }
  return queries;
}

bool NameCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Every name beginning with "vorpel_" that is not the end of a longer name.
std::set<std::string> NamedMetrics(const std::string& query) {
  std::set<std::string> names;
  for (size_t at = query.find("vorpel_"); at != std::string::npos;
       at = query.find("vorpel_", at + 1)) {
    if (at > 0 && NameCharacter(query[at - 1])) continue;
    size_t end = at;
    while (end < query.size() && NameCharacter(query[end])) ++end;
    names.insert(query.substr(at, end - at));
  }
  return names;
}

TEST(DashboardTest, EveryQueryNamesAMetricTheAgentExports) {
  const std::set<std::string> exported = ExportedMetrics();
  ASSERT_TRUE(exported.contains("vorpel_file_lines_read_total"));
  const std::vector<std::string> queries = DashboardQueries();
  ASSERT_FALSE(queries.empty());
  std::set<std::string> used;
  for (const std::string& query : queries) {
    const std::set<std::string> names = NamedMetrics(query);
    EXPECT_FALSE(names.empty()) << "a query that names no metric of the agent: " << query;
    for (const std::string& name : names) {
      used.insert(name);
      EXPECT_TRUE(exported.contains(name))
          << name << " is not exported; query: " << query;
    }
  }
  // The figures an operator looks at first are on the dashboard.
  for (const char* name : {"vorpel_file_lines_read_total", "vorpel_file_events_delivered_total",
                           "vorpel_file_size_bytes", "vorpel_file_offset_bytes",
                           "vorpel_file_state", "vorpel_file_offset_saves_failed_total"}) {
    EXPECT_TRUE(used.contains(name)) << name;
  }
}

TEST(DashboardTest, TheNameCheckCatchesAnUnknownMetric) {
  const std::set<std::string> exported = ExportedMetrics();
  const std::set<std::string> names =
      NamedMetrics("rate(vorpel_file_lines_red_total[5m]) / vorpel_pipelines + my_vorpel_x");
  EXPECT_EQ(names, (std::set<std::string>{"vorpel_file_lines_red_total", "vorpel_pipelines"}));
  EXPECT_FALSE(exported.contains("vorpel_file_lines_red_total"));
  EXPECT_TRUE(exported.contains("vorpel_pipelines"));
}

// Grafana's variables as Prometheus would see them once Grafana filled them in.
std::string Filled(std::string query) {
  for (const auto& [variable, value] :
       {std::pair<std::string, std::string>{"$__rate_interval", "5m"},
        {"$instance", ".*"},
        {"$file", ".*"}}) {
    for (size_t at; (at = query.find(variable)) != std::string::npos;)
      query.replace(at, variable.size(), value);
  }
  return query;
}

// promtool has no checker for bare queries; as recording rules they are parsed the same way.
TEST(DashboardTest, EveryQueryIsValidPromQL) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "promtool is not installed";
  ScratchDir dir;
  nlohmann::json rules = nlohmann::json::array();
  int index = 0;
  for (const std::string& query : DashboardQueries()) {
    if (query.starts_with("label_values(")) continue;  // Grafana's own function
    rules.push_back(
        {{"record", "dashboard:query_" + std::to_string(index++)}, {"expr", Filled(query)}});
  }
  ASSERT_GT(index, 0);
  // JSON is YAML: promtool reads the file as it is.
  const nlohmann::json file = {{"groups", {{{"name", "dashboard"}, {"rules", rules}}}}};
  WriteFile(dir / "dashboard-rules.yml", file.dump(2));
  const std::string command = "promtool check rules " + (dir / "dashboard-rules.yml").string() +
                              " > " + (dir / "out").string() + " 2>&1";
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(dir / "out");
}

}  // namespace
}  // namespace vorpel::testing
