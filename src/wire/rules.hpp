#pragma once
// The wire form of a rule group: what aggregate requests carry. An optional
// field is absent when its key is missing or null, present otherwise (even
// when empty).

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/any.hpp"
#include "json/fields.hpp"

namespace wire {

struct RuleColumn {
  std::string name;  // "name"
  std::string as;    // "as"; empty for none
  std::string fun;   // "fun"; empty for none

  static constexpr auto JsonFields() {
    return std::tuple{json::Field{"name", &RuleColumn::name}, json::Field{"as", &RuleColumn::as},
                      json::Field{"fun", &RuleColumn::fun}};
  }
};

struct RuleSort {
  std::string name;            // "name"
  std::int64_t direction = 0;  // "direction": 1 ascending, anything else descending

  static constexpr auto JsonFields() {
    return std::tuple{json::Field{"name", &RuleSort::name}, json::Field{"direction", &RuleSort::direction}};
  }
};

struct RuleFilter {
  std::string name;               // "name"
  std::string action;             // "action"
  json::Any value;                // "value"
  std::string logical;            // "logical"
  std::string group_uid;          // "group_uid"
  std::vector<RuleFilter> child;  // "child"

  static constexpr auto JsonFields() {
    return std::tuple{json::Field{"name", &RuleFilter::name},           json::Field{"action", &RuleFilter::action},
                      json::Field{"value", &RuleFilter::value},         json::Field{"logical", &RuleFilter::logical},
                      json::Field{"group_uid", &RuleFilter::group_uid}, json::Field{"child", &RuleFilter::child}};
  }
};

struct Rule {
  std::vector<std::string> table_name;                 // "table_name"
  std::optional<std::string> foreign_key;              // "foreign_key"
  std::optional<std::vector<std::string>> join_table;  // "join_table"
  std::optional<std::string> join_column;              // "join_column"
  std::optional<std::string> join_type;                // "join_type"
  std::vector<std::string> group;                      // "group"
  std::vector<RuleColumn> column;                      // "column"
  std::vector<RuleSort> sort;                          // "sort"
  std::vector<RuleFilter> filter;                      // "filter"
  std::vector<std::string> select;                     // "select"
  std::optional<std::int64_t> limit;                   // "limit"
  std::optional<std::int64_t> offset;                  // "offset"

  static constexpr auto JsonFields() {
    return std::tuple{json::Field{"table_name", &Rule::table_name}, json::Field{"foreign_key", &Rule::foreign_key},
                      json::Field{"join_table", &Rule::join_table}, json::Field{"join_column", &Rule::join_column},
                      json::Field{"join_type", &Rule::join_type},   json::Field{"group", &Rule::group},
                      json::Field{"column", &Rule::column},         json::Field{"sort", &Rule::sort},
                      json::Field{"filter", &Rule::filter},         json::Field{"select", &Rule::select},
                      json::Field{"limit", &Rule::limit},           json::Field{"offset", &Rule::offset}};
  }
};

}  // namespace wire
