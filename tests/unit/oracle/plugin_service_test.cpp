// The connection service's pure parts: the connection string, the statement
// taken from the query fields, the sub-query form and the type tables.

#include "oracle/plugin_service.hpp"

#include <gtest/gtest.h>

namespace oracle {
namespace {

using Fields = std::vector<wire::FieldValue>;

Fields ConnectFields(std::string host, std::string port, std::string database = "ORCL", std::string login = "scott",
                     std::string password = "tiger") {
  return {{"host", std::move(host)},
          {"port", std::move(port)},
          {"database", std::move(database)},
          {"login", std::move(login)},
          {"password", std::move(password)}};
}

struct DsnCase {
  std::string title;
  Fields fields;
  std::string dsn;
  friend void PrintTo(const DsnCase& c, std::ostream* os) { *os << c.title; }
};

class GetDSN : public testing::TestWithParam<DsnCase> {};

TEST_P(GetDSN, BuildsTheConnectionString) {
  const pluginService service(std::make_shared<const db::SessionPool>(db::SessionSettings{}, db::PoolLimits{}));
  EXPECT_EQ(service.GetDSN(GetParam().fields), GetParam().dsn);
}

INSTANTIATE_TEST_SUITE_P(
    Escaping, GetDSN,
    testing::Values(
        DsnCase{"slash_in_password_is_escaped_at_sign_is_not",
                ConnectFields("db1", " 1521 ", "ORCL", "scott", "p@ss/w"), "oracle://scott:p@ss%2Fw@db1:1521/ORCL"},
        DsnCase{"reserved_bytes_and_blank_are_escaped", ConnectFields("db1", "1521", "db", "u", "a b;c,d?e%f#g"),
                "oracle://u:a%20b%3Bc%2Cd%3Fe%25f%23g@db1:1521/db"},
        DsnCase{"sub_delimiters_stay", ConnectFields("db1", "1521", "db", "u", "$&+:=@-_.~"),
                "oracle://u:$&+:=@-_.~@db1:1521/db"},
        DsnCase{"every_byte_of_non_ascii_is_escaped_upper_case", ConnectFields("db1", "1521", "Grüße", "ü", "€"),
                "oracle://%C3%BC:%E2%82%AC@db1:1521/Gr%C3%BC%C3%9Fe"},
        DsnCase{"database_and_login_are_escaped_too", ConnectFields("db1", "1521", "a/b?c", "x y", "p"),
                "oracle://x%20y:p@db1:1521/a%2Fb%3Fc"},
        DsnCase{"host_is_used_unchanged", ConnectFields(" db 1/", "1521"), "oracle://scott:tiger@ db 1/:1521/ORCL"},
        DsnCase{"ipv6_host_is_bracketed", ConnectFields("::1", "1521"), "oracle://scott:tiger@[::1]:1521/ORCL"},
        DsnCase{"no_fields_at_all", {}, "oracle://:@:0/"}),
    [](const auto& info) { return info.param.title; });

INSTANTIATE_TEST_SUITE_P(
    Port, GetDSN,
    testing::Values(DsnCase{"blanks_around_are_trimmed", ConnectFields("db1", "\t 1521\n"),
                            "oracle://scott:tiger@db1:1521/ORCL"},
                    DsnCase{"plus_sign", ConnectFields("db1", "+1521"), "oracle://scott:tiger@db1:1521/ORCL"},
                    DsnCase{"minus_sign", ConnectFields("db1", "-1"), "oracle://scott:tiger@db1:-1/ORCL"},
                    DsnCase{"missing", {{"host", "db1"}}, "oracle://:@db1:0/"},
                    DsnCase{"empty", ConnectFields("db1", ""), "oracle://scott:tiger@db1:0/ORCL"},
                    DsnCase{"non_numeric", ConnectFields("db1", "abc"), "oracle://scott:tiger@db1:0/ORCL"},
                    DsnCase{"trailing_junk", ConnectFields("db1", "1521x"), "oracle://scott:tiger@db1:0/ORCL"},
                    DsnCase{"inner_blank", ConnectFields("db1", "15 21"), "oracle://scott:tiger@db1:0/ORCL"},
                    DsnCase{"hexadecimal", ConnectFields("db1", "0x10"), "oracle://scott:tiger@db1:0/ORCL"},
                    DsnCase{"sign_alone", ConnectFields("db1", "-"), "oracle://scott:tiger@db1:0/ORCL"},
                    DsnCase{"two_signs", ConnectFields("db1", "+-1"), "oracle://scott:tiger@db1:0/ORCL"},
                    DsnCase{"beyond_int64_is_the_limit", ConnectFields("db1", "99999999999999999999"),
                            "oracle://scott:tiger@db1:9223372036854775807/ORCL"},
                    DsnCase{"beyond_int64_negative_is_the_limit", ConnectFields("db1", "-99999999999999999999"),
                            "oracle://scott:tiger@db1:-9223372036854775808/ORCL"},
                    DsnCase{"int64_min_exactly", ConnectFields("db1", "-9223372036854775808"),
                            "oracle://scott:tiger@db1:-9223372036854775808/ORCL"},
                    DsnCase{"overflowing_with_junk_is_not_a_number", ConnectFields("db1", "99999999999999999999x"),
                            "oracle://scott:tiger@db1:0/ORCL"}),
    [](const auto& info) { return info.param.title; });

INSTANTIATE_TEST_SUITE_P(FieldLookup, GetDSN,
                         testing::Values(DsnCase{"first_field_of_a_name_wins",
                                                 {{"host", "first"}, {"port", "1"}, {"host", "second"}, {"port", "2"}},
                                                 "oracle://:@first:1/"},
                                         DsnCase{"names_are_compared_with_letter_case",
                                                 {{"Host", "db1"}, {"PORT", "1521"}, {"Login", "scott"}},
                                                 "oracle://:@:0/"}),
                         [](const auto& info) { return info.param.title; });

struct SqlCase {
  std::string title;
  Fields query_fields;
  std::string statement;
  friend void PrintTo(const SqlCase& c, std::ostream* os) { *os << c.title; }
};

class PrepareSql : public testing::TestWithParam<SqlCase> {};

TEST_P(PrepareSql, TakesTheStatementFromTheQueryFields) {
  const pluginService service(std::make_shared<const db::SessionPool>(db::SessionSettings{}, db::PoolLimits{}));
  EXPECT_EQ(service.PrepareSql(GetParam().query_fields), GetParam().statement);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrepareSql,
    testing::Values(SqlCase{"blanks_around_are_trimmed", {{"sql", " \n\tselect 1 from dual \n"}}, "select 1 from dual"},
                    SqlCase{"a_run_of_semicolons_is_removed", {{"sql", "select 1 from dual;; "}}, "select 1 from dual"},
                    SqlCase{"blank_before_the_semicolon_stays", {{"sql", "select 1 ;"}}, "select 1 "},
                    SqlCase{"semicolons_between_blanks_stay", {{"sql", "select 1; ;"}}, "select 1; "},
                    SqlCase{"inner_semicolons_stay", {{"sql", "select ';' from dual"}}, "select ';' from dual"},
                    SqlCase{"only_semicolons", {{"sql", ";;;"}}, ""},
                    SqlCase{"missing_field", {{"query", "select 1"}}, ""},
                    SqlCase{"upper_case_name_is_another_field", {{"SQL", "select 1"}}, ""},
                    SqlCase{"first_field_wins", {{"sql", "select 1"}, {"sql", "select 2"}}, "select 1"}),
    [](const auto& info) { return info.param.title; });

TEST(Subquery, WrapsTheStatementWithTheAliasAndATrailingBlank) {
  const pluginService service(std::make_shared<const db::SessionPool>(db::SessionSettings{}, db::PoolLimits{}));
  EXPECT_EQ(service.Subquery("select 1 from dual"), "(select 1 from dual) t ");
  EXPECT_EQ(service.Subquery(""), "() t ");
}

TEST(DetectBaseType, LooksUpWholeNamesWithLetterCase) {
  const pluginService service(std::make_shared<const db::SessionPool>(db::SessionSettings{}, db::PoolLimits{}));
  const std::vector<std::pair<std::string, wire::ColumnType>> cases = {
      {"NUMBER", wire::ColumnTypeNumber},
      {"DOUBLE", wire::ColumnTypeNumber},
      {"IBDouble", wire::ColumnTypeNumber},
      {"IBFloat", wire::ColumnTypeNumber},
      {"DATE", wire::ColumnTypeDate},
      {"TimeStampDTY", wire::ColumnTypeDate},
      {"TimeStampTZ_DTY", wire::ColumnTypeDate},
      {"TIMESTAMP WITH LOCAL TIME ZONE", wire::ColumnTypeDate},
      {"number", wire::ColumnTypeString},
      {"VARCHAR2", wire::ColumnTypeString},
      {"NCHAR", wire::ColumnTypeString},
      {"TimeStampLTZ_DTY", wire::ColumnTypeString},
      {"NUMBER ", wire::ColumnTypeString},
      {"", wire::ColumnTypeString},
  };
  for (const auto& [name, base_type] : cases) EXPECT_EQ(service.DetectBaseType(name), base_type) << name;
}

TEST(ExcludeType, ExcludesOnlyTheListedNames) {
  const pluginService service(std::make_shared<const db::SessionPool>(db::SessionSettings{}, db::PoolLimits{}));
  for (const char* name : {"BLOB", "BFILE", "OBJECT"}) EXPECT_TRUE(service.ExcludeType(name)) << name;
  for (const char* name : {"blob", "OCIBlobLocator", "OCIFileLocator", "XMLType", "NUMBER", ""}) {
    EXPECT_FALSE(service.ExcludeType(name)) << name;
  }
}

TEST(CloseConnect, AnAbsentHandleSucceeds) {
  const pluginService service(std::make_shared<const db::SessionPool>(db::SessionSettings{}, db::PoolLimits{}));
  EXPECT_FALSE(service.CloseConnect(std::nullopt));
}

}  // namespace
}  // namespace oracle
