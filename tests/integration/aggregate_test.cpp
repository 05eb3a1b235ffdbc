// Aggregate rows and their count as the platform asks for them: rule groups
// posted to the running service, whose "oracle" dialect statements run on the
// test database (PostgreSQL with orafce reads those forms too).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include <boost/json.hpp>

#include "json/codec.hpp"
#include "running_service.hpp"

namespace testsupport {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::SizeIs;

constexpr std::string_view kAggregate = "/api/v1/aggregate";
constexpr std::string_view kCount = "/api/v1/count-aggregate";

constexpr std::string_view kInternalErrorBody =
    R"({"code":"internal server error","Title":"Internal server error","Message":"unhandled server error",)"
    R"("HttpCode":500,"SourceError":{},"Errors":null})";

std::string FieldsJson(const std::vector<wire::FieldValue>& fields) {
  std::string out;
  if (core::Error err = json::Write(out, fields)) ADD_FAILURE() << err.Text();
  return out;
}

// Nothing listens on port 1 of the loopback: an attempt to connect fails at once.
const std::vector<wire::FieldValue> kUnreachable = {
    {"host", "127.0.0.1"}, {"port", "1"}, {"database", "db"}, {"login", "u"}, {"password", "p"}};

// The values of one column of an aggregate answer, in row order; none for "rows": null.
std::vector<std::string> ColumnOf(const std::string& body, std::string_view column) {
  std::vector<std::string> values;
  const boost::json::value rows = boost::json::parse(body).at("rows");
  if (rows.is_null()) return values;
  for (const auto& row : rows.as_array()) values.push_back(boost::json::serialize(row.at(column)));
  return values;
}

std::vector<std::string> Quoted(std::vector<std::string> texts) {
  for (std::string& text : texts) text = boost::json::serialize(boost::json::value(text));
  return texts;
}

class AggregateServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = TestDatabaseFromEnvironment();
    if (db_) service_ = std::make_unique<RunningService>();
  }
  static void TearDownTestSuite() { service_.reset(); }

  void SetUp() override {
    if (!db_) GTEST_SKIP() << kNoTestDatabase;
    ASSERT_TRUE(service_->Listening()) << service_->process().OutputSoFar();
  }

  static http::testing::Answer Post(std::string_view route, std::string_view rule_group) {
    return Post(route, rule_group, db_->ConnectFields());
  }
  static http::testing::Answer Post(std::string_view route, std::string_view rule_group,
                                    const std::vector<wire::FieldValue>& fields) {
    return service_->Fetch("POST", route,
                           fmt::format(R"({{"connect_fields":{},"rule_group":{}}})", FieldsJson(fields), rule_group));
  }
  // The "total" of a count answer; -1 when the answer is not one.
  static std::int64_t Total(std::string_view rule_group) {
    auto answer = Post(kCount, rule_group);
    EXPECT_EQ(answer.status, 200) << answer.body;
    if (answer.status != 200) return -1;
    return boost::json::parse(answer.body).at("total").to_number<std::int64_t>();
  }

  static std::optional<TestDatabase> db_;
  static std::unique_ptr<RunningService> service_;
};

std::optional<TestDatabase> AggregateServiceTest::db_;
std::unique_ptr<RunningService> AggregateServiceTest::service_;

struct FilterCase {
  std::string_view title;
  std::string_view filter;  // the rule's "filter" list
  std::vector<std::string> names;
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.title; }

std::string TestName(const ::testing::TestParamInfo<FilterCase>& info) {
  std::string name(info.param.title);
  std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return name;
}

// The names of the table's rows that pass the filter, sorted by name.
class FilteredNames : public AggregateServiceTest, public ::testing::WithParamInterface<FilterCase> {
 protected:
  static std::string NamesWhere(std::string_view table, std::string_view filter) {
    return fmt::format(
        R"([{{"table_name":["{}"],"column":[{{"name":"name"}}],"sort":[{{"name":"name","direction":1}}],)"
        R"("filter":{}}}])",
        table, filter);
  }

  void ExpectNames(std::string_view table) const {
    const std::string group = NamesWhere(table, GetParam().filter);
    auto answer = Post(kAggregate, group);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_THAT(ColumnOf(answer.body, "name"), ElementsAreArray(Quoted(GetParam().names)));
    EXPECT_EQ(Total(group), static_cast<std::int64_t>(GetParam().names.size())) << "the count runs the same filter";
  }
};

// Names of oracle_agg_items sorted by name (the test database sorts bytes):
// Apple, Carrot, banana, bread, cheese, "milk 50%".
class FilterFamilies : public FilteredNames {};

TEST_P(FilterFamilies, SelectTheRowsTheOperatorMeans) { ExpectNames("oracle_agg_items"); }

INSTANTIATE_TEST_SUITE_P(
    Operators, FilterFamilies,
    ::testing::Values(
        FilterCase{"EQ", R"([{"name":"category","action":"EQ","value":"fruit"}])", {"Apple", "banana"}},
        FilterCase{"EQ null", R"([{"name":"category","action":"EQ","value":null}])", {"bread", "cheese"}},
        FilterCase{"EQ list", R"([{"name":"price","action":"EQ","value":[0.5,12]}])", {"banana", "cheese"}},
        // Without SQL booleans, true is 1.
        FilterCase{"EQ true", R"([{"name":"in_stock","action":"EQ","value":true}])", {"Apple", "Carrot", "bread"}},
        FilterCase{"NEQ keeps nulls",
                   R"([{"name":"category","action":"NEQ","value":"fruit"}])",
                   {"Carrot", "bread", "cheese", "milk 50%"}},
        FilterCase{"NEQ null",
                   R"([{"name":"category","action":"NEQ","value":null}])",
                   {"Apple", "Carrot", "banana", "milk 50%"}},
        FilterCase{"NEQ true", R"([{"name":"in_stock","action":"NEQ","value":true}])", {"banana", "cheese", "milk 50%"}},
        FilterCase{"GT", R"([{"name":"price","action":"GT","value":2}])", {"bread", "cheese", "milk 50%"}},
        FilterCase{"GTE", R"([{"name":"price","action":"GTE","value":2}])", {"Carrot", "bread", "cheese", "milk 50%"}},
        FilterCase{"LT", R"([{"name":"price","action":"LT","value":1.5}])", {"banana"}},
        FilterCase{"LTE", R"([{"name":"price","action":"LTE","value":1.5}])", {"Apple", "banana"}},
        FilterCase{"IN one value", R"([{"name":"category","action":"IN","value":"vegetable"}])", {"Carrot"}},
        FilterCase{"IN with null",
                   R"([{"name":"category","action":"IN","value":["fruit",null]}])",
                   {"Apple", "banana", "bread", "cheese"}},
        FilterCase{"IN only null", R"([{"name":"category","action":"IN","value":[null]}])", {"bread", "cheese"}},
        FilterCase{"IN an empty list", R"([{"name":"category","action":"IN","value":[]}])", {}},
        FilterCase{"NIN an empty list",
                   R"([{"name":"category","action":"NIN","value":[]}])",
                   {"Apple", "Carrot", "banana", "bread", "cheese", "milk 50%"}},
        FilterCase{"NIN keeps nulls",
                   R"([{"name":"category","action":"NIN","value":["fruit"]}])",
                   {"Carrot", "bread", "cheese", "milk 50%"}},
        FilterCase{"NIN with null drops nulls",
                   R"([{"name":"category","action":"NIN","value":["fruit",null]}])",
                   {"Carrot", "milk 50%"}},
        FilterCase{"NIN only null",
                   R"([{"name":"category","action":"NIN","value":[null]}])",
                   {"Apple", "Carrot", "banana", "milk 50%"}},
        FilterCase{"LIKE", R"([{"name":"name","action":"LIKE","value":"c"}])", {"cheese"}},
        FilterCase{"LIKE on a number", R"([{"name":"price","action":"LIKE","value":".5"}])", {"Apple", "banana"}},
        FilterCase{"LIKE_I", R"([{"name":"name","action":"LIKE_I","value":"c"}])", {"Carrot", "cheese"}},
        FilterCase{"NLIKE", R"([{"name":"name","action":"NLIKE","value":"a"}])", {"Apple", "cheese", "milk 50%"}},
        FilterCase{"NLIKE_I", R"([{"name":"name","action":"NLIKE_I","value":"A"}])", {"cheese", "milk 50%"}},
        FilterCase{"START_LIKE", R"([{"name":"name","action":"START_LIKE","value":"b"}])", {"banana", "bread"}},
        FilterCase{"START_LIKE_I",
                   R"([{"name":"name","action":"START_LIKE_I","value":"C"}])",
                   {"Carrot", "cheese"}},
        FilterCase{"NSTART_LIKE",
                   R"([{"name":"name","action":"NSTART_LIKE","value":"b"}])",
                   {"Apple", "Carrot", "cheese", "milk 50%"}},
        FilterCase{"END_LIKE", R"([{"name":"name","action":"END_LIKE","value":"e"}])", {"Apple", "cheese"}},
        FilterCase{"END_LIKE_I", R"([{"name":"name","action":"END_LIKE_I","value":"T"}])", {"Carrot"}},
        FilterCase{"NEND_LIKE_I",
                   R"([{"name":"name","action":"NEND_LIKE_I","value":"E"}])",
                   {"Carrot", "banana", "bread", "milk 50%"}},
        // The percent sign of the value is a wildcard too.
        FilterCase{"START_LIKE with a percent sign",
                   R"([{"name":"name","action":"START_LIKE","value":"m%0"}])",
                   {"milk 50%"}},
        FilterCase{"RANGE", R"([{"name":"price","action":"RANGE","value":[1.5,3.25]}])", {"Apple", "Carrot", "bread"}},
        FilterCase{"NRANGE",
                   R"([{"name":"price","action":"NRANGE","value":[1.5,3.25]}])",
                   {"banana", "cheese", "milk 50%"}},
        FilterCase{"DATE_RANGE",
                   R"([{"name":"sold_on","action":"DATE_RANGE","value":["2024-01-15","2024-01-31"]}])",
                   {"Apple", "Carrot", "cheese"}},
        FilterCase{"EQ a date", R"([{"name":"sold_on","action":"EQ","value":"2024-01-31"}])", {"Apple", "cheese"}},
        FilterCase{"GT a date", R"([{"name":"sold_on","action":"GT","value":"2024-01-31"}])", {"banana", "bread"}},
        FilterCase{"unknown operator",
                   R"([{"name":"category","action":"eq","value":"fruit"}])",
                   {"Apple", "Carrot", "banana", "bread", "cheese", "milk 50%"}},
        // fruit OR (price > 4 AND price < 10)
        FilterCase{"OR of a sub-tree",
                   R"([{"name":"category","action":"EQ","value":"fruit","logical":"or"},)"
                   R"({"child":[{"name":"price","action":"GT","value":4,"logical":"and"},)"
                   R"({"name":"price","action":"LT","value":10}]}])",
                   {"Apple", "banana", "milk 50%"}}),
    TestName);

// oracle_agg_events: e1 2024-03-06 23:59:59.5, e2 2024-03-07 00:00:00,
// e3 2024-03-07 11:11:11.25, e4 2024-03-07 23:59:59.999999, e5 2024-03-08
// 00:00:00, e6 null; the same instants (to the second) as Oracle DATEs and
// as ISO text. A date names its whole day, a date-time its whole second.
class DayAndSecondFilters : public FilteredNames {};

TEST_P(DayAndSecondFilters, CompareWholeDaysAndSeconds) { ExpectNames("oracle_agg_events"); }

INSTANTIATE_TEST_SUITE_P(
    Periods, DayAndSecondFilters,
    ::testing::Values(
        FilterCase{"EQ a day", R"([{"name":"at","action":"EQ","value":"2024-03-07"}])", {"e2", "e3", "e4"}},
        FilterCase{"EQ a day of DATEs", R"([{"name":"on_day","action":"EQ","value":"2024-03-07"}])",
                   {"e2", "e3", "e4"}},
        FilterCase{"EQ a day of ISO text", R"([{"name":"iso_text","action":"EQ","value":"2024-03-07"}])",
                   {"e2", "e3", "e4"}},
        FilterCase{"IN a day", R"([{"name":"at","action":"IN","value":"2024-03-07"}])", {"e2", "e3", "e4"}},
        FilterCase{"NEQ a day keeps nulls", R"([{"name":"at","action":"NEQ","value":"2024-03-07"}])",
                   {"e1", "e5", "e6"}},
        FilterCase{"NIN a day keeps nulls", R"([{"name":"on_day","action":"NIN","value":"2024-03-07"}])",
                   {"e1", "e5", "e6"}},
        FilterCase{"GT a day", R"([{"name":"at","action":"GT","value":"2024-03-07"}])", {"e5"}},
        FilterCase{"GTE a day", R"([{"name":"iso_text","action":"GTE","value":"2024-03-07"}])",
                   {"e2", "e3", "e4", "e5"}},
        FilterCase{"LT a day", R"([{"name":"at","action":"LT","value":"2024-03-07"}])", {"e1"}},
        FilterCase{"LTE a day", R"([{"name":"on_day","action":"LTE","value":"2024-03-07"}])",
                   {"e1", "e2", "e3", "e4"}},
        FilterCase{"DATE_RANGE of days",
                   R"([{"name":"at","action":"DATE_RANGE","value":["2024-03-06","2024-03-07"]}])",
                   {"e1", "e2", "e3", "e4"}},
        FilterCase{"NDATE_RANGE of one day",
                   R"([{"name":"at","action":"NDATE_RANGE","value":["2024-03-07","2024-03-07"]}])", {"e1", "e5"}},
        FilterCase{"EQ a second", R"([{"name":"at","action":"EQ","value":"2024-03-07T11:11:11.000Z"}])", {"e3"}},
        FilterCase{"GT a second", R"([{"name":"at","action":"GT","value":"2024-03-07T11:11:11.900Z"}])",
                   {"e4", "e5"}},
        FilterCase{"LTE a minute of DATEs", R"([{"name":"on_day","action":"LTE","value":"2024-03-07T0:00"}])",
                   {"e1", "e2"}},
        FilterCase{"RANGE from a second to a day",
                   R"([{"name":"at","action":"RANGE","value":["2024-03-06T23:59","2024-03-07"]}])",
                   {"e1", "e2", "e3", "e4"}},
        // LIKE reads dates as the session's ISO form and text of any length.
        FilterCase{"LIKE on a timestamp", R"([{"name":"at","action":"LIKE","value":"2024-03-07 11:"}])", {"e3"}},
        FilterCase{"END_LIKE past 4000 characters",
                   R"([{"name":"note","action":"END_LIKE","value":"end of a long note"}])", {"e3"}},
        FilterCase{"LIKE with a quote", R"([{"name":"note","action":"LIKE","value":"t's"}])", {"e2"}},
        // The underscore of the value is a wildcard too.
        FilterCase{"LIKE with an underscore", R"([{"name":"note","action":"LIKE","value":"a_b"}])", {"e4", "e5"}}),
    TestName);

// A date compared with a column that holds no dates is the database's error, not an answer.
TEST_F(AggregateServiceTest, ADateFilterOnTextThatHoldsNoDatesIsTheDatabaseError) {
  auto answer = Post(kAggregate, R"([{"table_name":["oracle_agg_events"],"column":[{"name":"name"}],)"
                                 R"("filter":[{"name":"label","action":"EQ","value":"2024-03-07"}]}])");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, kInternalErrorBody);
  EXPECT_THAT(service_->LogLines("rest-service ResponseError: ", 1), Contains(HasSubstr("invalid input syntax")));
}

// Oracle takes at most 1,000 values in a list: 5,000 values are sent as five lists.
TEST_F(AggregateServiceTest, InListsOfAnyLength) {
  std::string values = "[2,4";
  for (int n = 100; n < 5098; ++n) values += "," + std::to_string(n);
  values += "]";
  for (const auto& [action, names] : {std::pair<std::string_view, std::vector<std::string>>{"IN", {"e2", "e4"}},
                                      {"NIN", {"e1", "e3", "e5", "e6"}}}) {
    SCOPED_TRACE(action);
    const std::string group = fmt::format(
        R"([{{"table_name":["oracle_agg_events"],"column":[{{"name":"name"}}],"sort":[{{"name":"name","direction":1}}],)"
        R"("filter":[{{"name":"id","action":"{}","value":{}}}]}}])",
        action, values);
    auto answer = Post(kAggregate, group);
    ASSERT_EQ(answer.status, 200) << answer.body.substr(0, 300);
    EXPECT_THAT(ColumnOf(answer.body, "name"), ElementsAreArray(Quoted(names)));
  }
}

// Sales joined to their customers' segments: sum, median and count per
// segment, largest sum first. An inner join drops the sale of c06, whose
// customer has no segment; a left join keeps it under a null segment.
std::string SalesBySegment(std::string_view join_type) {
  return fmt::format(
      R"([{{"table_name":["oracle_sales"],)"
      R"("column":[{{"name":"amount","as":"total","fun":"SUM"}},{{"name":"amount","as":"med","fun":"MEDIAN"}},)"
      R"({{"name":"id","as":"n","fun":"COUNT"}}],"sort":[{{"name":"total","direction":2}}]}},)"
      R"({{"table_name":["oracle_agg_customers"],"foreign_key":"customer","join_table":["oracle_sales"],)"
      R"("join_column":"customer","join_type":"{}","group":["segment"],"column":[{{"name":"segment"}}]}}])",
      join_type);
}

TEST_F(AggregateServiceTest, GroupsJoinedRowsWithMedianAndKeysInByteOrder) {
  struct Case {
    std::string_view join_type;
    std::string_view body;
    std::int64_t total;
  };
  const Case cases[] = {
      {"INNER",
       R"({"rows":[{"med":32.5,"n":"2","segment":"wholesale","total":65},)"
       R"({"med":15,"n":"3","segment":"retail","total":45}]})",
       2},
      {"LEFT",
       R"({"rows":[{"med":100,"n":"1","segment":null,"total":100},{"med":32.5,"n":"2","segment":"wholesale","total":65},)"
       R"({"med":15,"n":"3","segment":"retail","total":45}]})",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.join_type);
    auto answer = Post(kAggregate, SalesBySegment(c.join_type));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(Total(SalesBySegment(c.join_type)), c.total);
  }
}

// Sums by region: East 100, North 90, South 20.
TEST_F(AggregateServiceTest, SortsByAliasOrNameAndPages) {
  struct Case {
    std::string_view sort;
    std::string_view paging;
    std::vector<std::string> regions;
  };
  const Case cases[] = {
      {R"([{"name":"total","direction":2}])", "", {"East", "North", "South"}},
      // A column name sorts by the alias of its first column.
      {R"([{"name":"amount","direction":1}])", "", {"South", "North", "East"}},
      {R"([{"name":"region","direction":1}])", "", {"East", "North", "South"}},
      // Every direction but 1 is descending.
      {R"([{"name":"region","direction":0}])", "", {"South", "North", "East"}},
      {R"([{"name":"total","direction":2}])", R"(,"limit":2)", {"East", "North"}},
      {R"([{"name":"total","direction":2}])", R"(,"offset":1)", {"North", "South"}},
      {R"([{"name":"total","direction":2}])", R"(,"limit":1,"offset":1)", {"North"}},
      {R"([{"name":"total","direction":2}])", R"(,"limit":0,"offset":0)", {"East", "North", "South"}},
      {R"([{"name":"total","direction":2}])", R"(,"limit":5,"offset":3)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("sort {} {}", c.sort, c.paging));
    const std::string group = fmt::format(
        R"([{{"table_name":["oracle_sales"],"group":["region"],)"
        R"("column":[{{"name":"region"}},{{"name":"amount","as":"total","fun":"SUM"}}],"sort":{}{}}}])",
        c.sort, c.paging);
    auto answer = Post(kAggregate, group);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_THAT(ColumnOf(answer.body, "region"), ElementsAreArray(Quoted(c.regions)));
    EXPECT_EQ(Total(group), 3) << "counts ignore paging";
  }
}

TEST_F(AggregateServiceTest, CountIgnoresPagingAndNoRowsAreNull) {
  const std::string orders_by_customer =
      R"([{"table_name":["oracle_orders"],"group":["customer"],"column":[{"name":"customer"},)"
      R"({"name":"amount","as":"s","fun":"SUM"}],"sort":[{"name":"customer","direction":1}],"limit":10}])";
  auto page = Post(kAggregate, orders_by_customer);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_THAT(ColumnOf(page.body, "customer"), SizeIs(10));
  EXPECT_EQ(Total(orders_by_customer), 25);

  const std::string none =
      R"([{"table_name":["oracle_orders"],"group":["customer"],"column":[{"name":"customer"}],)"
      R"("filter":[{"name":"amount","action":"GT","value":1000}]}])";
  auto empty = Post(kAggregate, none);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"rows":null})");
  EXPECT_EQ(Total(none), 0);
}

// An object cannot be written as a SQL value. Aggregate renders before it
// connects, so fields that could never connect still give the rendering
// failure; the count connects first.
TEST_F(AggregateServiceTest, AnObjectFilterValueIsTheInternalErrorAfterRendering) {
  const std::string group =
      R"([{"table_name":["oracle_sales"],"column":[{"name":"region"}],)"
      R"("filter":[{"name":"region","action":"EQ","value":{"a":1}}]}])";
  auto rows = Post(kAggregate, group, kUnreachable);
  EXPECT_EQ(rows.status, 500);
  EXPECT_EQ(rows.body, kInternalErrorBody);
  EXPECT_THAT(service_->LogLines("rest-service ResponseError: plugin_use_case useCase Aggregate ToSQL failed: ", 1),
              ElementsAre(HasSubstr("Unable to encode value map[a:1]")));

  auto unreachable_count = Post(kCount, group, kUnreachable);
  EXPECT_EQ(unreachable_count.status, 400) << unreachable_count.body;

  auto count = Post(kCount, group);
  EXPECT_EQ(count.status, 500);
  EXPECT_EQ(count.body, kInternalErrorBody);
  EXPECT_THAT(service_->LogLines("rest-service ResponseError: plugin_use_case useCase CountAggregate ToSQL failed: ", 1),
              SizeIs(1));
}

TEST_F(AggregateServiceTest, AnEmptyRuleGroupIsTheInternalErrorWithoutConnecting) {
  for (std::string_view route : {kAggregate, kCount}) {
    auto answer = Post(route, "[]", kUnreachable);
    EXPECT_EQ(answer.status, 500) << route;
    EXPECT_EQ(answer.body, kInternalErrorBody) << route;
  }
}

TEST_F(AggregateServiceTest, WrongConnectFieldsAreTheConnectFailure) {
  std::vector<wire::FieldValue> fields = db_->ConnectFields();
  for (wire::FieldValue& field : fields) {
    if (field.name == "password") field.value = "Wrong-Secret-42";
  }
  for (std::string_view route : {kAggregate, kCount}) {
    auto answer = Post(route, R"([{"table_name":["oracle_sales"],"column":[{"name":"region"}]}])", fields);
    EXPECT_EQ(answer.status, 400) << route;
    const boost::json::value body = boost::json::parse(answer.body);
    EXPECT_EQ(body.at("message"), "connect failed") << answer.body;
    EXPECT_THAT(std::string(body.at("error").as_string()), HasSubstr("password authentication failed"));
  }
}

}  // namespace
}  // namespace testsupport
