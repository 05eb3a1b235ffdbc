// The Grafana dashboard and the Prometheus alert rules under deploy/ name
// only metrics and labels that the running service exposes at /metrics_v2 (in
// selectors and in by/without/on/ignoring lists): a metric or label renamed in
// the code fails here, naming the panel or rule. Every rule waits before it
// fires and links its runbook; a database's failure is counted apart from
// the service's own, as the rules expect.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "running_service.hpp"
#include "silent_server.hpp"

namespace testsupport {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;

const fs::path kDeploy = DEPLOY_DIR;
const fs::path kDashboard = kDeploy / "grafana" / "database-oracle.json";
const fs::path kRules = kDeploy / "prometheus" / "database-oracle.rules.yml";
const fs::path kRunbooks = kDeploy / "prometheus" / "runbooks.md";

// Series Prometheus makes itself for every scrape, and labels it adds to every series.
const std::set<std::string> kScrapeSeries = {"up"};
const std::set<std::string> kTargetLabels = {"instance", "job"};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// An expression of the dashboard or the rules, and where it stands.
struct Expression {
  std::string where;
  std::string promql;
};

std::vector<Expression> DashboardExpressions() {
  std::vector<Expression> out;
  const boost::json::value dashboard = boost::json::parse(ReadFile(kDashboard));
  for (const auto& panel : dashboard.at("panels").as_array()) {
    const boost::json::object& object = panel.as_object();
    if (!object.contains("targets")) continue;
    for (const auto& target : object.at("targets").as_array()) {
      out.push_back({"panel \"" + std::string(object.at("title").as_string()) + "\"",
                     std::string(target.at("expr").as_string())});
    }
  }
  // label_values(<selector>, <label>): the selector is PromQL, the label one of the target's.
  static const std::regex kLabelValues(R"(label_values\((.*),\s*(instance|job)\s*\))");
  for (const auto& variable : dashboard.at("templating").at("list").as_array()) {
    if (variable.at("type").as_string() != "query") continue;
    const std::string definition(variable.at("definition").as_string());
    std::smatch match;
    EXPECT_TRUE(std::regex_match(definition, match, kLabelValues)) << definition;
    out.push_back({"variable \"" + std::string(variable.at("name").as_string()) + "\"", match[1].str()});
  }
  return out;
}

std::vector<Expression> RuleExpressions() {
  std::vector<Expression> out;
  for (const YAML::Node& group : YAML::LoadFile(kRules.string())["groups"]) {
    for (const YAML::Node& rule : group["rules"]) {
      out.push_back({"rule " + rule["alert"].as<std::string>(), rule["expr"].as<std::string>()});
    }
  }
  return out;
}

// A selector's metric name and the label names it matches on.
struct Selector {
  std::string metric;
  std::set<std::string> labels;
};

// What an expression names: its selectors, and the labels of its grouping
// lists (by, without, on, ignoring, group_left, group_right).
struct Named {
  std::vector<Selector> selectors;
  std::set<std::string> grouping;
};

// The metric names of a PromQL expression (Grafana's variables included),
// with the labels each selector matches on and the labels it groups by: what
// is left once strings, range durations, label lists and matchers are taken
// out, less function names (a name before a parenthesis) and keywords.
Named Names(std::string promql) {
  static const std::regex kString(R"("(\\.|[^"\\])*")");
  static const std::regex kRange(R"(\[[^\]]*\])");
  static const std::regex kLabelList(R"(\b(by|without|on|ignoring|group_left|group_right)\s*\(([^)]*)\))");
  static const std::regex kListedLabel(R"([A-Za-z_][A-Za-z0-9_]*)");
  static const std::regex kMatchers(R"(([A-Za-z_:][A-Za-z0-9_:]*)?\s*\{([^}]*)\})");
  static const std::regex kMatcher(R"(([A-Za-z_][A-Za-z0-9_]*)\s*(=~|!~|!=|=))");
  static const std::regex kName(R"((^|[^A-Za-z0-9_:.$])([A-Za-z_:][A-Za-z0-9_:]*))");
  static const std::set<std::string> kKeywords = {"and", "or", "unless", "bool", "offset", "inf", "nan"};

  Named named;
  promql = std::regex_replace(promql, kString, "\"\"");
  promql = std::regex_replace(promql, kRange, " ");
  for (std::sregex_iterator it(promql.cbegin(), promql.cend(), kLabelList), end; it != end; ++it) {
    const std::string list = (*it)[2].str();
    for (std::sregex_iterator label(list.cbegin(), list.cend(), kListedLabel); label != end; ++label) {
      named.grouping.insert(label->str());
    }
  }
  promql = std::regex_replace(promql, kLabelList, " ");
  std::string rest;
  auto last = promql.cbegin();
  for (std::sregex_iterator it(promql.cbegin(), promql.cend(), kMatchers), end; it != end; ++it) {
    Selector selector{(*it)[1].str(), {}};
    const std::string matchers = (*it)[2].str();
    for (std::sregex_iterator m(matchers.cbegin(), matchers.cend(), kMatcher); m != end; ++m) {
      if ((*m)[1] != "__name__") selector.labels.insert((*m)[1].str());
    }
    if (!selector.metric.empty()) named.selectors.push_back(std::move(selector));
    rest.append(last, (*it)[0].first);
    rest += ' ';
    last = (*it)[0].second;
  }
  rest.append(last, promql.cend());
  for (std::sregex_iterator it(rest.cbegin(), rest.cend(), kName), end; it != end; ++it) {
    const std::string name = (*it)[2].str();
    const std::size_t after = rest.find_first_not_of(" \t\n", it->position(2) + it->length(2));
    const bool function = after != std::string::npos && rest[after] == '(';
    if (!function && !kKeywords.count(name)) named.selectors.push_back({name, {}});
  }
  return named;
}

// Series names of the exposition, each with the label names it carries.
std::map<std::string, std::set<std::string>> ExposedSeries(const std::string& exposition) {
  static const std::regex kLabel(R"(([A-Za-z_][A-Za-z0-9_]*)=")");
  std::map<std::string, std::set<std::string>> series;
  std::istringstream in(exposition);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.starts_with('#')) continue;
    const std::size_t brace = line.find('{');
    const std::size_t name_end = std::min(brace, line.find(' '));
    std::set<std::string>& labels = series[line.substr(0, name_end)];
    if (brace != name_end) continue;
    const std::string matchers = line.substr(brace, line.find('}') - brace);
    for (std::sregex_iterator it(matchers.cbegin(), matchers.cend(), kLabel), end; it != end; ++it) {
      labels.insert((*it)[1].str());
    }
  }
  return series;
}

class MonitoringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.Listening()) << service_.process().OutputSoFar();
    // The request metrics show from the first request they count.
    ASSERT_EQ(service_.Fetch("GET", "/api/v1/info").status, 200);
    const auto scrape = service_.Fetch("GET", "/metrics_v2");
    ASSERT_EQ(scrape.status, 200) << scrape.body;
    exposed_ = ExposedSeries(scrape.body);
  }

  // What the expressions name that the exposition lacks: one line per miss.
  // A grouping label must be carried by one of the expression's metrics.
  std::vector<std::string> Unexposed(const std::vector<Expression>& expressions) const {
    std::vector<std::string> misses;
    for (const Expression& expression : expressions) {
      const Named named = Names(expression.promql);
      std::set<std::string> carried = kTargetLabels;
      for (const Selector& selector : named.selectors) {
        if (kScrapeSeries.count(selector.metric)) continue;
        const auto found = exposed_.find(selector.metric);
        if (found == exposed_.end()) {
          misses.push_back(expression.where + ": metric " + selector.metric + " in " + expression.promql);
          continue;
        }
        carried.insert(found->second.begin(), found->second.end());
        for (const std::string& label : selector.labels) {
          if (kTargetLabels.count(label) || found->second.count(label)) continue;
          misses.push_back(expression.where + ": label " + label + " of " + selector.metric + " in " +
                           expression.promql);
        }
      }
      for (const std::string& label : named.grouping) {
        if (!carried.count(label)) {
          misses.push_back(expression.where + ": grouping label " + label + " in " + expression.promql);
        }
      }
    }
    return misses;
  }

  RunningService service_;
  std::map<std::string, std::set<std::string>> exposed_;
};

TEST(PromqlNames, FindsTheMetricsTheirMatchersAndTheGroupingLabelsButNoFunction) {
  const Named named = Names(
      R"(histogram_quantile(0.95, sum by (le, path) (rate(http_request_duration_seconds_bucket{service="a}b", )"
      R"(instance=~"$instance"}[$__rate_interval]))) / ignoring(code) up > bool y and absent (x_total == 1e3) )"
      R"(+ sum without(reason)(z))");
  std::map<std::string, std::set<std::string>> found;
  for (const Selector& selector : named.selectors) {
    found[selector.metric].insert(selector.labels.begin(), selector.labels.end());
  }
  const std::map<std::string, std::set<std::string>> expected = {
      {"http_request_duration_seconds_bucket", {"service", "instance"}}, {"up", {}}, {"y", {}}, {"x_total", {}},
      {"z", {}}};
  EXPECT_EQ(found, expected);
  EXPECT_EQ(named.grouping, (std::set<std::string>{"le", "path", "code", "reason"}));
}

// Each rule waits before it fires (a scrape that failed once alerts nobody)
// and links the section of the runbooks that explains it.
std::string Lower(std::string_view text) {
  std::string lower;
  for (const char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

TEST(AlertRules, EachWaitsHasASeverityAndLinksItsRunbook) {
  std::set<std::string> sections;  // as anchors: the heading in lower case
  std::istringstream lines(ReadFile(kRunbooks));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("## ")) sections.insert(Lower(line.substr(3)));
  }
  for (const YAML::Node& group : YAML::LoadFile(kRules.string())["groups"]) {
    for (const YAML::Node& rule : group["rules"]) {
      const std::string name = rule["alert"].as<std::string>();
      EXPECT_TRUE(rule["for"]) << name << " has no for:";
      const std::string severity = rule["labels"]["severity"].as<std::string>("");
      EXPECT_TRUE(severity == "warning" || severity == "critical") << name << ": severity \"" << severity << "\"";
      const std::string url = rule["annotations"]["runbook_url"].as<std::string>("");
      EXPECT_TRUE(url.ends_with("/runbooks.md#" + Lower(name))) << name << ": runbook_url \"" << url << "\"";
      EXPECT_TRUE(sections.count(Lower(name))) << "runbooks.md has no section " << name;
    }
  }
}

TEST_F(MonitoringTest, TheDashboardNamesOnlyExposedMetricsAndLabels) {
  const std::vector<Expression> expressions = DashboardExpressions();
  ASSERT_GT(expressions.size(), 20u);
  EXPECT_THAT(Unexposed(expressions), IsEmpty());
}

TEST_F(MonitoringTest, TheAlertRulesNameOnlyExposedMetricsAndLabels) {
  const std::vector<Expression> expressions = RuleExpressions();
  ASSERT_GT(expressions.size(), 5u);
  EXPECT_THAT(Unexposed(expressions), IsEmpty());
}

// A customer's database host that does not answer fails the request with a
// 500 that is the database's, not the service's: the rule on the service's
// own failures leaves it out.
TEST(ServerErrorsByCause, ASilentDatabaseHostIsTheDatabasesFailure) {
  if (!TestDatabaseFromEnvironment()) GTEST_SKIP() << kNoTestDatabase;
  RunningService service(std::map<std::string, std::string>{{"TESSARONYX_PLUGIN_ORACLE_DATABASE_CONNECT_TIMEOUT", "1"}});
  ASSERT_TRUE(service.Listening()) << service.process().OutputSoFar();
  SilentServer silent;
  const std::string body = fmt::format(
      R"({{"connect_fields":[{{"name":"host","value":"127.0.0.1"}},{{"name":"port","value":"{}"}},)"
      R"({{"name":"database","value":"db"}},{{"name":"login","value":"u"}},{{"name":"password","value":"p"}}],)"
      R"("query_fields":[{{"name":"sql","value":"select 1 from dual"}}]}})",
      silent.port());
  EXPECT_EQ(service.Fetch("POST", "/api/v1/get-rows", body).status, 500);

  const std::string scrape = service.Fetch("GET", "/metrics_v2").body;
  const std::string labels = R"(method="post",path="/api/v1/get-rows",service="database-oracle"})";
  EXPECT_THAT(scrape, ::testing::HasSubstr(R"(http_request_failures_total{cause="database",)" + labels + " 1"));
  EXPECT_THAT(scrape, ::testing::HasSubstr(R"(http_request_failures_total{cause="service",)" + labels + " 0"));
}

}  // namespace
}  // namespace testsupport
