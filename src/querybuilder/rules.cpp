#include "querybuilder/rules.hpp"

#include "core/abort.hpp"

namespace querybuilder {
namespace {

// Requests bound only the depth of a filter tree, so the tree is copied level
// by level with a work list instead of recursion.
std::vector<RuleFilter> ReqRuleFilterToRuleFilter(const std::vector<wire::RuleFilter>& filters) {
  struct Level {
    const std::vector<wire::RuleFilter>* from;
    std::vector<RuleFilter>* to;
  };
  std::vector<RuleFilter> converted;
  std::vector<Level> levels{{&filters, &converted}};
  while (!levels.empty()) {
    Level level = levels.back();
    levels.pop_back();
    level.to->reserve(level.from->size());
    for (const wire::RuleFilter& f : *level.from) {
      level.to->push_back(RuleFilter{
          .name = f.name, .action = f.action, .value = f.value, .logical = f.logical, .group_uid = f.group_uid});
    }
    // The level is complete and never grows again, so pointers into it stay valid.
    for (std::size_t i = 0; i < level.from->size(); ++i) {
      if (!(*level.from)[i].child.empty()) levels.push_back({&(*level.from)[i].child, &(*level.to)[i].child});
    }
  }
  return converted;
}

}  // namespace

std::vector<Rule> ReqRuleGroupToRuleGroup(const std::vector<wire::Rule>& rules) {
  std::vector<Rule> converted;
  converted.reserve(rules.size());
  for (const wire::Rule& r : rules) {
    Rule rule{
        .table_name = r.table_name,
        .foreign_key = r.foreign_key,
        .join_table = r.join_table,
        .join_column = r.join_column,
        .join_type = r.join_type,
        .group = r.group,
        .filter = ReqRuleFilterToRuleFilter(r.filter),
        .select = r.select,
        .limit = r.limit,
        .offset = r.offset,
    };
    for (const wire::RuleColumn& c : r.column) rule.column.push_back({.name = c.name, .as = c.as, .fun = c.fun});
    for (const wire::RuleSort& s : r.sort) rule.sort.push_back({.name = s.name, .direction = s.direction});
    converted.push_back(std::move(rule));
  }
  return converted;
}

std::string TablePath(const Rule& rule) {
  std::string path;
  for (std::size_t i = 0; i < rule.table_name.size(); ++i) {
    if (i > 0) path += '.';
    path += rule.table_name[i];
  }
  return path;
}

std::string BuildForeignKeyPath(const Rule& rule) {
  if (!rule.join_table) throw core::Abort("JoinTable is required");
  if (!rule.foreign_key) throw core::Abort("ForeignKey is required");
  std::string path;
  for (const std::string& part : rule.table_name) path.append(part).append(".");
  return path += *rule.foreign_key;
}

}  // namespace querybuilder
