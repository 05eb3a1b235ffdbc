// Pages of rows: the statement sent, paging and sorting, the total, and the
// JSON form of every value kind.

#include <gmock/gmock.h>

#include "unit/oracle/postgres_fixture.hpp"
#include "wire/service_error.hpp"

namespace oracle {
namespace {

using pgtest::QueryFields;

class GetRows : public pgtest::DatabaseTest {
 protected:
  core::Result<wire::GetRowsResponse> Page(std::string sql, std::int64_t limit, std::int64_t offset = 0,
                                           std::string order_by = "", int sort_order = 0) const {
    const wire::GetRowsRequest request{.connect_fields = ConnectFields(),
                                       .query_fields = QueryFields(std::move(sql)),
                                       .limit = limit,
                                       .offset = offset,
                                       .order_by = std::move(order_by),
                                       .sort_order = static_cast<wire::SortOrder>(sort_order)};
    return use_case_->GetRows(core::Context::Background(), request);
  }

  // The ids of a page, in order; empty for an absent page.
  static std::vector<std::string> Ids(const wire::GetRowsResponse& response) {
    std::vector<std::string> ids;
    if (!response.rows) return ids;
    for (std::size_t i = 0; i < response.rows->size(); ++i) ids.push_back(pgtest::Cell(*response.rows, i, "id"));
    return ids;
  }
};

// The text the server received, from the error of a statement that reveals it.
std::string SentText(const core::Result<wire::GetRowsResponse>& page) {
  EXPECT_FALSE(page.ok()) << "the statement did not reveal its text";
  return page.ok() ? std::string() : page.error().Text();
}

TEST_F(GetRows, SendsThePageAsTheSubqueryWithQuotedOrderAndPaging) {
  const std::string statement = pgtest::RevealingStatement("order by [\"]x");
  EXPECT_THAT(SentText(Page(statement, 3, 2, "x", 2)),
              testing::HasSubstr("select * from (" + statement +
                                 ") t  order by \"x\" desc OFFSET 2 ROWS FETCH NEXT 3 ROWS ONLY "));
  EXPECT_THAT(SentText(Page(statement + " ;; ", 0, 7, "x", 1)),
              testing::HasSubstr("select * from (" + statement + " ) t  order by \"x\" asc "));
}

TEST_F(GetRows, SendsTheCountOverTheSameSubquery) {
  const std::string statement = pgtest::RevealingStatement("COUNT\\(\\*\\) FROM");
  const std::string text = SentText(Page(statement, 3, 2, "x", 2));
  EXPECT_THAT(text, testing::HasSubstr("SELECT COUNT(*) FROM (" + statement + ") t "));
  EXPECT_THAT(text, testing::Not(testing::HasSubstr("order by"))) << "the count ignores the order";
  EXPECT_THAT(text, testing::Not(testing::HasSubstr("OFFSET"))) << "the count ignores the paging";
}

TEST_F(GetRows, SendsNoOrderClauseWithoutOrderBy) {
  const std::string statement = pgtest::RevealingStatement("from [(]");
  const std::string text = SentText(Page(statement, 0));
  EXPECT_THAT(text, testing::HasSubstr("select * from (" + statement + ") t  "));
  EXPECT_THAT(text, testing::Not(testing::HasSubstr("order by")));
  EXPECT_THAT(text, testing::Not(testing::HasSubstr("OFFSET")));
}

struct PageCase {
  std::string title;
  std::int64_t limit, offset;
  std::string order_by;
  int sort_order;
  std::vector<std::string> ids;
  friend void PrintTo(const PageCase& c, std::ostream* os) { *os << c.title; }
};

// Once per driver.
class GetRowsPaging : public GetRows, public testing::WithParamInterface<std::tuple<testsupport::Driver, PageCase>> {
 protected:
  testsupport::Driver driver() const override { return std::get<0>(GetParam()); }
};

TEST_P(GetRowsPaging, ReadsThePageAndTheTotal) {
  const PageCase& c = std::get<1>(GetParam());
  auto page = Page("select id, name from oracle_rows_10;", c.limit, c.offset, c.order_by, c.sort_order);
  ASSERT_TRUE(page.ok()) << page.error().Text();
  EXPECT_EQ(Ids(*page), c.ids);
  EXPECT_EQ(page->rows.has_value(), !c.ids.empty()) << "an empty page is absent";
  EXPECT_EQ(page->total, 10) << "the total ignores paging";
}

const std::vector<std::string> kAscending = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"};
const std::vector<std::string> kDescending = {"10", "9", "8", "7", "6", "5", "4", "3", "2", "1"};

INSTANTIATE_TEST_SUITE_P(
    Cases, GetRowsPaging,
    testing::Combine(testing::ValuesIn(testsupport::kDrivers),
                     testing::Values(PageCase{"sort_order_2_is_descending", 3, 2, "id", 2, {"8", "7", "6"}},
                                     PageCase{"sort_order_1_is_ascending", 3, 2, "id", 1, {"3", "4", "5"}},
                                     PageCase{"sort_order_0_is_ascending", 3, 0, "id", 0, {"1", "2", "3"}},
                                     PageCase{"sort_order_5_is_ascending", 3, 0, "id", 5, {"1", "2", "3"}},
                                     PageCase{"limit_0_reads_every_row_and_ignores_the_offset", 0, 5, "id", 2,
                                              kDescending},
                                     PageCase{"negative_limit_reads_every_row", -1, 5, "id", 1, kAscending},
                                     PageCase{"last_partial_page", 4, 8, "id", 1, {"9", "10"}},
                                     PageCase{"past_the_end_is_absent", 5, 20, "id", 1, {}},
                                     PageCase{"order_by_another_column", 2, 0, "name", 2, {"10", "9"}})),
    pgtest::DriverAndTitle<PageCase>);

class GetRowsOfEveryDriver : public pgtest::OnEveryDriver<GetRows> {};

INSTANTIATE_TEST_SUITE_P(Drivers, GetRowsOfEveryDriver, testing::ValuesIn(testsupport::kDrivers),
                         testsupport::DriverCaseName);

// Long, multi-byte and NULL values, each in its own row, in a page and in
// the whole result: every row arrives as stored, whatever the driver claims.
TEST_P(GetRowsOfEveryDriver, EveryRowArrivesAsStored) {
  const pgtest::IdsAndNotes stored = testsupport::StoredLongValues();
  for (const auto& [limit, offset] : {std::pair<std::int64_t, std::int64_t>{20, 0}, {0, 0}, {50, 333}}) {
    auto page = Page("select id, note from read_long_values", limit, offset, "id", 1);
    ASSERT_TRUE(page.ok()) << page.error().Text();
    EXPECT_EQ(page->total, testsupport::kLongValueRows);
    ASSERT_TRUE(page->rows.has_value());
    pgtest::IdsAndNotes read;
    pgtest::AppendIdsAndNotes(*page->rows, read);
    const auto first = stored.begin() + offset;
    const pgtest::IdsAndNotes want(first, limit > 0 ? std::min(first + limit, stored.end()) : stored.end());
    EXPECT_TRUE(read == want) << "a page of " << limit << " from " << offset << ": " << read.size() << " rows";
  }
}

TEST_F(GetRows, WithoutOrderByEveryRowArrives) {
  auto page = Page("select id from oracle_rows_10", 0);
  ASSERT_TRUE(page.ok()) << page.error().Text();
  EXPECT_THAT(Ids(*page), testing::UnorderedElementsAreArray(kAscending));
  EXPECT_EQ(page->total, 10);
}

TEST_F(GetRows, AStatementWithoutRowsAnswersNullAndZero) {
  auto page = Page("select id from oracle_rows_10 where 1 = 0", 10, 0, "id", 1);
  ASSERT_TRUE(page.ok()) << page.error().Text();
  EXPECT_EQ(pgtest::Json(*page), R"({"rows":null,"total":0})");
}

TEST_F(GetRows, WritesEveryValueKindInItsForm) {
  auto page = Page("select * from oracle_value_types", 0, 0, "id", 1);
  ASSERT_TRUE(page.ok()) << page.error().Text();
  EXPECT_EQ(pgtest::Json(*page),
            "{\"rows\":["
            // Dates and timestamps without fractions, NUMBER as text, RAW bytes as text.
            "{\"c_bytea\":\"\\ufffd\\u0000\\ufffdA\",\"c_date\":\"2024-03-05 00:00:00\",\"c_float8\":-2.5,"
            "\"c_interval\":\"26h3m4.5s\",\"c_numeric\":\"12.5\",\"c_text\":\"Grüße\","
            "\"c_timestamp\":\"2024-03-05 07:08:09\",\"c_timestamp0\":\"2024-03-05 07:08:09\",\"id\":\"1\"},"
            // NaN as null; empty text and bytes stay empty.
            "{\"c_bytea\":\"\",\"c_date\":null,\"c_float8\":null,\"c_interval\":\"1h0m5s\",\"c_numeric\":\"0\","
            "\"c_text\":\"\",\"c_timestamp\":null,\"c_timestamp0\":null,\"id\":\"2\"},"
            // Infinity as null, nulls as null.
            "{\"c_bytea\":null,\"c_date\":null,\"c_float8\":null,\"c_interval\":null,\"c_numeric\":null,"
            "\"c_text\":null,\"c_timestamp\":null,\"c_timestamp0\":null,\"id\":\"3\"}"
            "],\"total\":3}");
}

TEST_F(GetRows, ALaterColumnOfTheSameNameReplacesAnEarlierOne) {
  auto page = Page("select 1 as a, 'x' as b, 2 as a from dual", 0);
  ASSERT_TRUE(page.ok()) << page.error().Text();
  EXPECT_EQ(pgtest::Json(*page), R"({"rows":[{"a":"2","b":"x"}],"total":1})");
}

TEST_F(GetRows, ARowThatCannotBeReadStaysEmptyAndThePageGoesOn) {
  auto page = Page(pgtest::kThirdRowUnreadable, 0, 0, "id", 1);
  ASSERT_TRUE(page.ok()) << page.error().Text();
  EXPECT_EQ(pgtest::Json(*page), R"({"rows":[{"id":"1","span":"1s"},{"id":"2","span":"1s"},{},)"
                                 R"({"id":"4","span":"1s"}],"total":4})");
}

TEST_F(GetRows, StatementFailuresAreInternalErrors) {
  struct Case {
    std::string title, sql, order_by, database_message;
  };
  for (const Case& c : {Case{"missing table", "select * from oracle_no_such_table", "",
                             "ERROR: relation \"oracle_no_such_table\" does not exist"},
                        // Quoted, the name matches with letter case: ID is not id.
                        Case{"order_by of another letter case", "select id from oracle_rows_10", "ID",
                             "ERROR: column \"ID\" does not exist"}}) {
    auto page = Page(c.sql, 5, 0, c.order_by, 1);
    ASSERT_FALSE(page.ok()) << c.title;
    const core::Error& err = page.error();
    EXPECT_TRUE(err.Text().starts_with("module_use_case useCase GetRows Wait failed: ")) << err.Text();
    EXPECT_THAT(err.Text(), testing::HasSubstr(c.database_message)) << c.title;
    EXPECT_EQ(core::As<wire::ServiceError>(err), nullptr) << c.title << ": " << err.Text();
  }
}

TEST_F(GetRows, AFetchThatFailsPartWayIsAFailureNotAShortPage) {
  auto page = Page(pgtest::kFailsOnRow1500, 0, 0, "", 1);
  ASSERT_FALSE(page.ok()) << "a page of " << (page ? page->rows.value_or(wire::DataType()).size() : 0) << " rows";
  EXPECT_TRUE(
      page.error().Text().starts_with("module_use_case useCase GetRows Wait failed: module_use_case useCase "
                                      "GetRows getRows failed: plugin_use_case useCase getRows rows.Err failed: "))
      << page.error().Text();
  EXPECT_THAT(page.error().Text(), testing::HasSubstr("division by zero"));
}

TEST_F(GetRows, AnOrderByWithADoubleQuoteIsRefusedBeforeConnecting) {
  // Fields that cannot connect: a connection attempt would fail differently.
  const wire::GetRowsRequest request{.connect_fields = Unreachable(),
                                     .query_fields = QueryFields("select id from oracle_rows_10"),
                                     .limit = 5,
                                     .order_by = "id\" desc, (select 1) \"",
                                     .sort_order = wire::SortOrderAsc};
  auto page = use_case_->GetRows(core::Context::Background(), request);
  ASSERT_FALSE(page.ok());
  const auto* service = core::As<wire::ServiceError>(page.error());
  ASSERT_NE(service, nullptr) << page.error().Text();
  EXPECT_EQ(service->type, "bad request");
  EXPECT_EQ(service->http_code, 400);
  EXPECT_THAT(service->message, testing::HasSubstr("order_by"));
  EXPECT_FALSE(service->source) << "no connection was tried: " << service->source.Text();
}

TEST_F(GetRows, ConnectionFailuresAreWrapped) {
  const wire::GetRowsRequest request{
      .connect_fields = WrongPassword(), .query_fields = QueryFields("select 1"), .limit = 5};
  auto page = use_case_->GetRows(core::Context::Background(), request);
  ASSERT_FALSE(page.ok());
  EXPECT_TRUE(pgtest::RefusedLogin(page.error(), "module_use_case useCase GetRows Connect failed: "));
}

}  // namespace
}  // namespace oracle
