// Building and rendering the aggregate statement of a large rule group: 20
// tables joined in a chain, each with grouped and aggregated columns and
// filters of every family, one column a median. Goal: under 50 µs per
// build and render in either dialect.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "querybuilder/builder.hpp"
#include "querybuilder/render.hpp"

namespace {

using querybuilder::Rule;
using querybuilder::RuleFilter;

// One filter of each family, an OR between two of them and a sub-tree.
std::vector<RuleFilter> Filters(int table) {
  const std::string suffix = std::to_string(table);
  return {
      RuleFilter{.name = "status_" + suffix, .action = "EQ", .value = "PAID", .logical = "or"},
      RuleFilter{.name = "status_" + suffix, .action = "IN", .value = json::Array{"NEW", nullptr, "OPEN"}},
      RuleFilter{.name = "kind_" + suffix, .action = "NIN", .value = json::Array{1, 2, 3}},
      RuleFilter{.name = "note_" + suffix, .action = "LIKE_I", .value = "urgent"},
      RuleFilter{.name = "amount_" + suffix, .action = "RANGE", .value = json::Array{10.5, 1000}},
      RuleFilter{.name = "day_" + suffix, .action = "EQ", .value = "2024-02-29"},
      RuleFilter{.child = {RuleFilter{.name = "flag_" + suffix, .action = "NEQ", .value = true, .logical = "or"},
                           RuleFilter{.name = "code_" + suffix, .action = "START_LIKE", .value = "AB"}}},
  };
}

std::vector<Rule> TwentyRules() {
  std::vector<Rule> rules;
  for (int i = 0; i < 20; ++i) {
    const std::string table = "table_" + std::to_string(i);
    Rule rule{
        .table_name = {"sales", table},
        .group = {"region_" + std::to_string(i)},
        .column = {{"region_" + std::to_string(i), "", "GROUP"},
                   {"amount_" + std::to_string(i), "total_" + std::to_string(i), "SUM"},
                   {"customer_id", "", "COUNT_DISTINCT"}},
        .sort = {{"amount_" + std::to_string(i), "", i % 2 == 0 ? 1 : 2}},
        .filter = Filters(i),
    };
    if (i > 0) {
      rule.foreign_key = "id";
      rule.join_table = std::vector<std::string>{"sales", "table_" + std::to_string(i - 1)};
      rule.join_column = "table_" + std::to_string(i) + "_id";
      rule.join_type = i % 2 == 0 ? "INNER" : "LEFT";
    }
    if (i == 0) rule.column.push_back({"amount_0", "median_0", "MEDIAN"});
    if (i == 19) {
      rule.limit = 100;
      rule.offset = 200;
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

void BuildAndRender(benchmark::State& state, const char* dialect) {
  const std::vector<Rule> rules = TwentyRules();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto statement = querybuilder::BuildAggregate(dialect, rules);
    auto sql = querybuilder::ToSQL(*statement);
    if (!sql) {
      state.SkipWithError(sql.error().Text().c_str());
      return;
    }
    bytes = sql->size();
    benchmark::DoNotOptimize(sql->data());
  }
  state.counters["sql_bytes"] = static_cast<double>(bytes);
}
BENCHMARK_CAPTURE(BuildAndRender, oracle, "oracle")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BuildAndRender, postgres, "postgres")->Unit(benchmark::kMicrosecond);

// The two halves apart, to tell where the time goes.
void BuildOnly(benchmark::State& state) {
  const std::vector<Rule> rules = TwentyRules();
  for (auto _ : state) {
    auto statement = querybuilder::BuildAggregate("oracle", rules);
    benchmark::DoNotOptimize(statement);
  }
}
BENCHMARK(BuildOnly)->Unit(benchmark::kMicrosecond);

void RenderOnly(benchmark::State& state) {
  const std::vector<Rule> rules = TwentyRules();
  const auto statement = querybuilder::BuildAggregate("oracle", rules);
  for (auto _ : state) {
    auto sql = querybuilder::ToSQL(*statement);
    benchmark::DoNotOptimize(sql);
  }
}
BENCHMARK(RenderOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
