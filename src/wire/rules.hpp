#pragma once
// The wire form of a rule group: what aggregate requests carry. An optional
// field is absent when its key is missing or null, present otherwise (even
// when empty).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/any.hpp"

namespace wire {

struct RuleColumn {
  std::string name;  // "name"
  std::string as;    // "as"; empty for none
  std::string fun;   // "fun"; empty for none
};

struct RuleSort {
  std::string name;             // "name"
  std::int64_t direction = 0;   // "direction": 1 ascending, anything else descending
};

struct RuleFilter {
  std::string name;                // "name"
  std::string action;              // "action"
  json::Any value;                 // "value"
  std::string logical;             // "logical"
  std::string group_uid;           // "group_uid"
  std::vector<RuleFilter> child;   // "child"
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
};

}  // namespace wire
