#include "wire/plugin_client.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/codec.hpp"

namespace wire {
namespace {

template <typename T>
std::string WriteOrFail(const T& record, json::WriteOptions options = {}) {
  std::string out;
  core::Error err = json::Write(out, record, options);
  return err ? "error: " + err.Text() : out;
}

template <typename T>
T ReadOrFail(std::string_view body) {
  T record;
  core::Error err = json::Read(body, record);
  EXPECT_FALSE(err) << err.Text();
  return record;
}

DataType MakeRows(std::vector<std::string> names, const std::vector<std::vector<json::Scalar>>& rows) {
  DataType result(std::make_shared<const json::RowLayout>(std::move(names)));
  for (const auto& values : rows) std::copy(values.begin(), values.end(), result.AddRow().begin());
  return result;
}

TEST(GetColumnsResponse, ColumnsUnderTheirFieldNames) {
  GetColumnsResponse response;
  response.columns = {{"A", "A", "NUMBER", ColumnTypeNumber}, {"B", "B", "NCHAR", ColumnTypeString}};
  EXPECT_EQ(WriteOrFail(response), R"({"columns":[{"Name":"A","Path":"A","Type":"NUMBER","BaseType":1},)"
                                   R"({"Name":"B","Path":"B","Type":"NCHAR","BaseType":0}],"progress_type":null})");
  EXPECT_EQ(WriteOrFail(GetColumnsResponse{}), R"({"columns":null,"progress_type":null})");
}

TEST(LoadDataRequest, ColumnsReadFromAnyLetterCase) {
  const auto request = ReadOrFail<LoadDataRequest>(
      R"({"connect_fields":[{"name":"host","value":"db","multi_value":["a","b"]}],"query_fields":[{"name":"sql","value":"select 1"}],)"
      R"("columns":[{"name":"N","path":"p","type":"NUMBER","baseType":1},{"NAME":"D","BASETYPE":2}],"limit":5})");
  ASSERT_EQ(request.connect_fields.size(), 1u);
  EXPECT_EQ(request.connect_fields[0].multi_value, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(request.query_fields[0].value, "select 1");
  ASSERT_EQ(request.columns.size(), 2u);
  EXPECT_EQ(request.columns[0].name, "N");
  EXPECT_EQ(request.columns[0].path, "p");
  EXPECT_EQ(request.columns[0].type, "NUMBER");
  EXPECT_EQ(request.columns[0].base_type, ColumnTypeNumber);
  EXPECT_EQ(request.columns[1].name, "D");
  EXPECT_EQ(request.columns[1].base_type, ColumnTypeDate);
  EXPECT_EQ(request.limit, 5);
}

TEST(DatasetListRequest, ReadsOnlyItsCamelCaseKeys) {
  const auto snake = ReadOrFail<DatasetListRequest>(R"({"connect_fields":[{"name":"host"}]})");
  EXPECT_TRUE(snake.connect_fields.empty());
  const auto camel = ReadOrFail<DatasetListRequest>(R"({"connectFields":[{"name":"host"}],"queryfields":[{}]})");
  EXPECT_EQ(camel.connect_fields.size(), 1u);
  EXPECT_EQ(camel.query_fields.size(), 1u);
}

TEST(GetRowsRequest, SortOrderTakesAnyEightBitValue) {
  const auto request = ReadOrFail<GetRowsRequest>(R"({"limit":10,"offset":20,"order_by":"A","sort_order":-5})");
  EXPECT_EQ(request.limit, 10);
  EXPECT_EQ(request.offset, 20);
  EXPECT_EQ(request.order_by, "A");
  EXPECT_EQ(request.sort_order, -5);

  GetRowsRequest out_of_range;
  EXPECT_EQ(json::Read(R"({"sort_order":200})", out_of_range).Text(),
            R"(json: field "sort_order": the number 200 is out of range for an 8-bit integer)");
  GetRowsRequest fraction;
  EXPECT_EQ(json::Read(R"({"limit":2.5})", fraction).Text(),
            R"(json: field "limit": expected a 64-bit integer, got the number 2.5)");
}

TEST(SmallResponses, KeysAsTheProtocolNamesThem) {
  EXPECT_EQ(WriteOrFail(GetDSNResponse{"oracle://u:p@h:1521/db"}), R"({"DSN":"oracle://u:p@h:1521/db"})");
  EXPECT_EQ(WriteOrFail(CountAggregateResponse{12}), R"({"total":12})");

  TableListResponse tables;
  tables.table = {{"T1", "S", std::vector<TableListResponseTableColumn>{{"ID", "NUMBER"}}}};
  tables.count = 3;
  EXPECT_EQ(WriteOrFail(tables),
            R"({"rows":[{"name":"T1","scheme":"S","columns":[{"name":"ID","type":"NUMBER"}]}],"total":3})");
  tables.table.emplace();
  EXPECT_EQ(WriteOrFail(tables), R"({"rows":[],"total":3})");

  DatasetListResponse datasets;
  datasets.rows = {{"1", "one", std::nullopt}, {"2", "two", true}};
  EXPECT_EQ(WriteOrFail(datasets),
            R"({"rows":[{"id":"1","name":"one","next":null},{"id":"2","name":"two","next":true}],"total":0})");
}

TEST(GetRowsResponse, NonFiniteDoublesInRowsBecomeNull) {
  GetRowsResponse response;
  response.rows = MakeRows({"b", "a", "c"}, {{std::nan(""), "x", std::numeric_limits<double>::infinity()},
                                             {-std::numeric_limits<double>::infinity(), 1.25, nullptr}});
  response.total = 2;
  EXPECT_EQ(WriteOrFail(response), R"({"rows":[{"a":"x","b":null,"c":null},{"a":1.25,"b":null,"c":null}],"total":2})");
}

TEST(GetRowsResponse, UnsetRowsAreNull) { EXPECT_EQ(WriteOrFail(GetRowsResponse{}), R"({"rows":null,"total":0})"); }

TEST(DataChunk, FieldsInStreamOrder) {
  DataChunk chunk;
  chunk.data = MakeRows({"A"}, {});
  chunk.complete = true;
  EXPECT_EQ(WriteOrFail(chunk), R"({"data":[],"progress":0,"total":0,"complete":true,"error":""})");

  DataChunk failed;
  failed.error = "ORA-01017: invalid username/password";
  EXPECT_EQ(WriteOrFail(failed),
            R"({"data":null,"progress":0,"total":0,"complete":false,"error":"ORA-01017: invalid username/password"})");
}

TEST(GetAggregateResponse, NonFiniteDoubleFailsUnlessAskedToWriteNull) {
  GetAggregateResponse response;
  response.rows = json::Rows(std::make_shared<const json::RowLayout>(std::vector<std::string>{"TOTAL"}));
  response.rows->AddRow()[0] = std::nan("");
  EXPECT_EQ(WriteOrFail(response), "error: json: unsupported value: NaN");
  EXPECT_EQ(WriteOrFail(response, {.non_finite = json::NonFinite::kNull}), R"({"rows":[{"TOTAL":null}]})");
  EXPECT_EQ(WriteOrFail(GetAggregateResponse{}), R"({"rows":null})");
}

TEST(InfoResponse, EveryFieldInOrder) {
  InfoResponse info;
  info.plugin_name = "database-oracle";
  info.datasource_types = {
      {"database-oracle", "/static/connectors/oracle.svg", "", std::vector{LabelLanguage{"ru", "Oracle"}}}};
  info.version = "1.2.3";
  info.type = {std::string(PluginTypeSource)};
  info.cache_type = SourceTypeOracle;
  FieldInfo password;
  password.labels = std::vector{LabelLanguage{"en", "Password"}};
  password.type = "password";
  password.name = "password";
  password.validation = std::vector{FieldValidation{"required", ""}};
  password.keep_secure = true;
  info.connect_fields = {password};
  info.query_fields.emplace();
  EXPECT_EQ(
      WriteOrFail(info),
      R"({"plugin_name":"database-oracle","datasource_types":[{"name":"database-oracle",)"
      R"("logo_link":"/static/connectors/oracle.svg","title":"","translation":[{"region":"ru","value":"Oracle"}]}],)"
      R"("version":"1.2.3","type":["source"],"source_type":"","cache_type":"oracle","status":false,)"
      R"("connect_fields":[{"labels":[{"region":"en","value":"Password"}],"placeholder":null,"help":null,)"
      R"("string_format_parameters":null,"type":"password","name":"password","value":"","multi_value":null,)"
      R"("file_type":null,"validation":[{"type":"required","value":""}],"keep_secure":true}],)"
      R"("additional_connect_fields":null,"query_view":0,"query_fields":[]})");
}

TEST(ColumnType, ToString) {
  const std::vector<std::pair<ColumnType, std::string_view>> cases = {
      {ColumnTypeString, "string"}, {ColumnTypeNumber, "int"}, {ColumnTypeDate, "timestamp"},
      {ColumnTypeBoolean, "bool"},  {ColumnType{7}, "string"}, {ColumnType{-1}, "string"}};
  for (const auto& [type, text] : cases) EXPECT_EQ(ToString(type), text) << static_cast<std::int64_t>(type);
}

}  // namespace
}  // namespace wire
