#include "http/validation.hpp"

#include <charconv>
#include <regex>

#include "core/text.hpp"

namespace http {
namespace {

struct Rule {
  std::string_view name;
  std::string_view param;
};

std::vector<Rule> ParseRules(std::string_view rules) {
  std::vector<Rule> parsed;
  while (!rules.empty()) {
    const auto comma = rules.find(',');
    const std::string_view rule = rules.substr(0, comma);
    const auto equals = rule.find('=');
    parsed.push_back(equals == std::string_view::npos ? Rule{rule, {}}
                                                      : Rule{rule.substr(0, equals), rule.substr(equals + 1)});
    rules = comma == std::string_view::npos ? std::string_view() : rules.substr(comma + 1);
  }
  return parsed;
}

core::Result<std::int64_t> ParamNumber(const Rule& rule) {
  std::int64_t number = 0;
  auto [end, ec] = std::from_chars(rule.param.data(), rule.param.data() + rule.param.size(), number);
  if (ec != std::errc() || end != rule.param.data() + rule.param.size()) {
    return core::Errorf("bad parameter \"{}\" of rule {}", std::string(rule.param), std::string(rule.name));
  }
  return number;
}

// Whether the value satisfies the rule; an error for a rule that cannot be applied.
core::Result<bool> Holds(const Rule& rule, const decltype(FieldCheck::value)& value) {
  static const std::regex kUsername("^[a-zA-Z0-9._]+$");
  static const std::regex kPassword("^[a-zA-Z0-9!$#%@]+$");
  const auto* text = std::get_if<const std::string*>(&value);
  const auto* number = std::get_if<const std::int64_t*>(&value);
  if (rule.name == "required") return text ? !(*text)->empty() : **number != 0;
  if (rule.name == "gt") {
    auto limit = ParamNumber(rule);
    if (!limit) return limit.error();
    return text ? static_cast<std::int64_t>(core::CountCodePoints(**text)) > *limit : **number > *limit;
  }
  if (rule.name == "username-custom" || rule.name == "password-custom") {
    if (!text) return core::Errorf("rule {} applies to text only", std::string(rule.name));
    return std::regex_match(**text, rule.name == "username-custom" ? kUsername : kPassword);
  }
  return core::Errorf("undefined validation function '{}'", std::string(rule.name));
}

}  // namespace

core::Result<wire::ValidationErrors> CheckFields(const std::vector<FieldCheck>& checks) {
  wire::ValidationErrors failures;
  for (const FieldCheck& check : checks) {
    for (const Rule& rule : ParseRules(check.rules)) {
      auto holds = Holds(rule, check.value);
      if (!holds) return holds.error();
      if (!*holds) {
        failures[check.path] = wire::ValidationErrorField{std::string(rule.name), std::string(rule.param)};
        break;  // the first failed rule of a field is the one reported
      }
    }
  }
  return failures;
}

}  // namespace http
