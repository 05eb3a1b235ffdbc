// What the Oracle source says about itself, and how database errors become
// the service errors a caller sees.

#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/identity.hpp"
#include "db/database_error.hpp"
#include "json/codec.hpp"
#include "oracle/plugin_use_case.hpp"
#include "wire/service_error.hpp"

namespace oracle {
namespace {

useCase MakeUseCase() {
  return useCase(std::make_shared<const pluginService>(
      std::make_shared<const db::SessionPool>(db::SessionSettings{}, db::PoolLimits{})));
}

std::string Json(const auto& value) {
  std::string out;
  const core::Error err = json::Write(out, value);
  EXPECT_FALSE(err) << err.Text();
  return out;
}

TEST(Info, DescribesTheConnectorAndItsForms) {
  config::SetVersion("3.4.5");
  const wire::InfoResponse info = MakeUseCase().Info(core::Context::Background());

  EXPECT_EQ(info.plugin_name, "database-oracle");
  EXPECT_EQ(info.version, "3.4.5");
  EXPECT_EQ(Json(info.datasource_types),
            R"([{"name":"database-oracle","logo_link":"/static/connectors/oracle.svg","title":"",)"
            R"("translation":[{"region":"ru","value":"Oracle"},{"region":"en","value":"Oracle"}]}])");
  EXPECT_EQ(Json(info.type), R"(["source"])");
  EXPECT_EQ(info.source_type, "");
  EXPECT_EQ(info.cache_type, "oracle");
  EXPECT_FALSE(info.status);
  EXPECT_FALSE(info.additional_connect_fields.has_value());
  EXPECT_EQ(info.query_view, wire::PluginQueryViewFields);

  ASSERT_TRUE(info.connect_fields.has_value());
  const std::vector<wire::FieldInfo>& inputs = *info.connect_fields;
  struct Want {
    std::string name, type;
    std::size_t rules;
    bool keep_secure, has_help;
  };
  const std::vector<Want> want = {{"host", "string", 2, false, true},
                                  {"port", "string", 2, false, true},
                                  {"database", "string", 1, false, true},
                                  {"login", "string", 1, false, false},
                                  {"password", "password", 1, true, false}};
  ASSERT_EQ(inputs.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(inputs[i].name, want[i].name);
    EXPECT_EQ(inputs[i].type, want[i].type) << want[i].name;
    ASSERT_TRUE(inputs[i].validation.has_value()) << want[i].name;
    EXPECT_EQ(inputs[i].validation->size(), want[i].rules) << want[i].name;
    EXPECT_EQ(inputs[i].keep_secure, want[i].keep_secure) << want[i].name;
    EXPECT_EQ(inputs[i].help.has_value(), want[i].has_help) << want[i].name;
  }
  EXPECT_EQ(Json(inputs[0]),
            R"({"labels":[{"region":"ru","value":"Адрес сервера"},{"region":"en","value":"Server address"}],)"
            R"("placeholder":null,"help":[{"region":"ru","value":"Допустимы любые символы, кроме пробела."},)"
            R"({"region":"en","value":"Any symbols are allowed, except space."}],"string_format_parameters":null,)"
            R"("type":"string","name":"host","value":"","multi_value":null,"file_type":null,)"
            R"("validation":[{"type":"required","value":""},{"type":"forbidden_whitespace","value":""}],)"
            R"("keep_secure":false})");
  EXPECT_EQ(Json(inputs[2].help), R"([{"region":"ru","value":"В поле необходимо ввести Service Name базы данных"},)"
                                  R"({"region":"en","value":"The field must specify database Service Name"}])");
  EXPECT_EQ(Json(inputs[4]),
            R"({"labels":[{"region":"ru","value":"Пароль"},{"region":"en","value":"Password"}],)"
            R"("placeholder":null,"help":null,"string_format_parameters":null,"type":"password","name":"password",)"
            R"("value":"","multi_value":null,"file_type":null,"validation":[{"type":"required","value":""}],)"
            R"("keep_secure":true})");

  ASSERT_TRUE(info.query_fields.has_value());
  ASSERT_EQ(info.query_fields->size(), 1u);
  // The English placeholder is the Russian text as well.
  EXPECT_EQ(
      Json(info.query_fields->front()),
      R"({"labels":[{"region":"ru","value":"Строка запроса"},{"region":"en","value":"Query string"}],)"
      R"("placeholder":[{"region":"ru","value":"Введите SQL-запрос"},{"region":"en","value":"Введите SQL-запрос"}],)"
      R"("help":null,"string_format_parameters":null,"type":"textarea","name":"sql","value":"",)"
      R"("multi_value":null,"file_type":null,"validation":[{"type":"required","value":""}],"keep_secure":false})");
}

TEST(AggregateFuncsImplemented, ListsTheNineFunctionsInOrder) {
  EXPECT_THAT(MakeUseCase().AggregateFuncsImplemented(),
              testing::ElementsAre("SUM", "MIN", "MAX", "AVG", "FIRST", "LAST", "COUNT", "COUNT_DISTINCT", "MEDIAN"));
}

TEST(GetDsn, AnswersTheConnectionStringUnderDSN) {
  const wire::GetDSNResponse empty = MakeUseCase().GetDsn({});
  EXPECT_EQ(Json(empty), R"({"DSN":"oracle://:@:0/"})");
  const wire::GetDSNResponse filled = MakeUseCase().GetDsn(
      {{{"host", "db1"}, {"port", "1521"}, {"database", "ORCL"}, {"login", "scott"}, {"password", "ti/ger"}}});
  EXPECT_EQ(filled.dsn, "oracle://scott:ti%2Fger@db1:1521/ORCL");
}

core::Error OracleError(std::string_view message) {
  return core::Wrap("db query failed", core::Error(std::make_shared<db::DatabaseError>("HY000", message)));
}

struct ValidationCase {
  std::string title;
  std::string_view database_message;
  std::string message;
  std::string errors_key;
  std::string rule;
  friend void PrintTo(const ValidationCase& c, std::ostream* os) { *os << c.title; }
};

class ParseErrorValidation : public testing::TestWithParam<ValidationCase> {};

TEST_P(ParseErrorValidation, BecomesAValidationErrorWithOneEntry) {
  const ValidationCase& c = GetParam();
  const core::Error err = parseError(OracleError(c.database_message));
  const auto* service = core::As<wire::ServiceError>(err);
  ASSERT_NE(service, nullptr) << err.Text();
  EXPECT_EQ(service->type, "validation error");
  EXPECT_EQ(service->title, "Validation request error");
  EXPECT_EQ(service->message, c.message);
  EXPECT_EQ(service->http_code, 400);
  EXPECT_FALSE(service->source);
  ASSERT_TRUE(service->errors.has_value());
  ASSERT_EQ(service->errors->size(), 1u);
  const auto entry = service->errors->find(c.errors_key);
  ASSERT_NE(entry, service->errors->end());
  EXPECT_EQ(entry->second.key, c.rule);
  EXPECT_EQ(entry->second.condition, "");
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, ParseErrorValidation,
    testing::Values(ValidationCase{"keyword_missing_923", "[Oracle][ODBC][Ora]ORA-00923: FROM keyword not found",
                                   "syntax error: ORA-00923: FROM keyword not found", "keyword", "syntax error"},
                    ValidationCase{"table_missing_942", "[Oracle][ODBC][Ora]ORA-00942: table or view does not exist",
                                   "not found: ORA-00942: table or view does not exist", "query", "not found"}),
    [](const auto& info) { return info.param.title; });

TEST(ParseError, AnyOtherNumberIsABadRequestWithTheDatabaseErrorAsSource) {
  const core::Error cause = OracleError("[Oracle][ODBC][Ora]ORA-00904: \"NOPE\": invalid identifier");
  const core::Error err = parseError(cause);
  const auto* service = core::As<wire::ServiceError>(err);
  ASSERT_NE(service, nullptr) << err.Text();
  EXPECT_EQ(service->type, "bad request");
  EXPECT_EQ(service->title, "Bad request");
  EXPECT_EQ(service->message, "ORA-00904: \"NOPE\": invalid identifier");
  EXPECT_EQ(service->http_code, 400);
  EXPECT_FALSE(service->errors.has_value());
  EXPECT_EQ(core::As<db::DatabaseError>(service->source), core::As<db::DatabaseError>(cause));
}

TEST(ParseError, OtherErrorsPassUnchanged) {
  EXPECT_FALSE(parseError({}));
  const core::Error plain = core::Wrap("outer", core::NewError("not from the database"));
  EXPECT_EQ(parseError(plain), plain);
}

}  // namespace
}  // namespace oracle
