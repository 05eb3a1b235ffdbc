#include "config/identity.hpp"
#include "oracle/plugin_use_case.hpp"

namespace oracle {
namespace {

using wire::FieldInfo;
using wire::FieldValidation;
using wire::LabelLanguage;

std::vector<LabelLanguage> RuEn(std::string ru, std::string en) {
  return {LabelLanguage{"ru", std::move(ru)}, LabelLanguage{"en", std::move(en)}};
}

std::vector<FieldValidation> Rules(std::initializer_list<const char*> types) {
  std::vector<FieldValidation> rules;
  for (const char* type : types) rules.push_back(FieldValidation{type, ""});
  return rules;
}

FieldInfo Input(std::string name, std::string type, std::vector<LabelLanguage> labels,
                std::optional<std::vector<LabelLanguage>> help, std::vector<FieldValidation> validation,
                bool keep_secure = false) {
  FieldInfo field;
  field.labels = std::move(labels);
  field.help = std::move(help);
  field.type = std::move(type);
  field.name = std::move(name);
  field.validation = std::move(validation);
  field.keep_secure = keep_secure;
  return field;
}

wire::InfoResponse BuildInfo() {
  const auto no_blanks_help =
      RuEn("Допустимы любые символы, кроме пробела.", "Any symbols are allowed, except space.");

  wire::InfoResponse info;
  info.plugin_name = std::string(config::kServiceName);
  info.datasource_types = std::vector<wire::DatasourceType>{
      wire::DatasourceType{"database-oracle", "/static/connectors/oracle.svg", "", RuEn("Oracle", "Oracle")}};
  info.version = config::Version();
  info.type = std::vector<wire::PluginType>{std::string(wire::PluginTypeSource)};
  info.cache_type = std::string(wire::SourceTypeOracle);
  info.status = false;
  info.connect_fields = std::vector<FieldInfo>{
      Input("host", "string", RuEn("Адрес сервера", "Server address"), no_blanks_help,
            Rules({"required", "forbidden_whitespace"})),
      Input("port", "string", RuEn("Порт сервера", "Port"), no_blanks_help, Rules({"required", "forbidden_whitespace"})),
      Input("database", "string", RuEn("База данных", "Database"),
            RuEn("В поле необходимо ввести Service Name базы данных", "The field must specify database Service Name"),
            Rules({"required"})),
      Input("login", "string", RuEn("Имя пользователя", "Username"), std::nullopt, Rules({"required"})),
      Input("password", "password", RuEn("Пароль", "Password"), std::nullopt, Rules({"required"}), true),
  };
  info.query_view = wire::PluginQueryViewFields;
  FieldInfo sql = Input("sql", "textarea", RuEn("Строка запроса", "Query string"), std::nullopt, Rules({"required"}));
  // The English placeholder is the Russian text too.
  sql.placeholder = RuEn("Введите SQL-запрос", "Введите SQL-запрос");
  info.query_fields = std::vector<FieldInfo>{std::move(sql)};
  return info;
}

}  // namespace

wire::InfoResponse useCase::Info(const core::Context&) const {
  // Built on first use: the version is known only once start-up has read it.
  static const wire::InfoResponse info = BuildInfo();
  return info;
}

std::vector<std::string> useCase::AggregateFuncsImplemented() const {
  return {"SUM", "MIN", "MAX", "AVG", "FIRST", "LAST", "COUNT", "COUNT_DISTINCT", "MEDIAN"};
}

}  // namespace oracle
