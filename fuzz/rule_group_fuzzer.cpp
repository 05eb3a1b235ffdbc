// Any request body, read as the aggregate routes read it, then converted,
// built and rendered in both dialects the service knows: nothing may crash,
// trip a sanitizer or abort. A rule group that is read builds unless it is
// empty; rendering may refuse a name or a value, never fail otherwise.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/codec.hpp"
#include "querybuilder/builder.hpp"
#include "querybuilder/render.hpp"
#include "wire/plugin_client.hpp"

namespace {

using Build = core::Result<querybuilder::Statement> (*)(std::string_view, const std::vector<querybuilder::Rule>&,
                                                        const std::vector<querybuilder::Option>&);

void BuildAndRender(Build build, std::string_view dialect, const std::vector<querybuilder::Rule>& rules) {
  core::Result<querybuilder::Statement> statement = build(dialect, rules, {});
  // Only the empty rule group cannot be built.
  if (statement.ok() == rules.empty()) __builtin_trap();
  if (!statement) return;
  core::Result<std::string> sql = querybuilder::ToSQL(*statement);
  if (sql && !sql->starts_with("SELECT ")) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  wire::GetAggregateRequest request;
  if (json::Read(std::string_view(reinterpret_cast<const char*>(data), size), request)) return 0;
  const std::vector<querybuilder::Rule> rules = querybuilder::ReqRuleGroupToRuleGroup(request.rule_group);
  for (std::string_view dialect : {"postgres", "oracle"}) {
    BuildAndRender(querybuilder::BuildAggregate, dialect, rules);
    BuildAndRender(querybuilder::BuildAggregateCount, dialect, rules);
  }
  return 0;
}
