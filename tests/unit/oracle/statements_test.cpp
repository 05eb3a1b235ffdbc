// The statements the Oracle source sends around the user's statement, as text.

#include <gtest/gtest.h>

#include <algorithm>

#include "oracle/plugin_service.hpp"
#include "oracle/statements.hpp"
#include "support/oracle_syntax.hpp"

namespace oracle {
namespace {

// The user's statement as every operation wraps it.
std::string Subquery(std::string_view sql) {
  const pluginService service(std::make_shared<const db::SessionPool>(db::SessionSettings{}, db::PoolLimits{}));
  return service.Subquery(service.PrepareSql({{"sql", std::string(sql)}}));
}

wire::GetRowsRequest PageRequest(std::int64_t limit, std::int64_t offset, std::string order_by, int sort_order) {
  return {.limit = limit, .offset = offset, .order_by = std::move(order_by),
          .sort_order = static_cast<wire::SortOrder>(sort_order)};
}

TEST(Statements, WrapTheUsersStatement) {
  const std::string subquery = Subquery("select a from t1;");
  const core::Result<std::string> count = statements::Count(subquery);
  ASSERT_TRUE(count.ok()) << count.error().Text();
  const struct {
    std::string text, want;
  } cases[] = {
      {statements::Columns(subquery), "select * from (select a from t1) t  where 1 = 0"},
      {statements::Everything(subquery), "select * from (select a from t1) t  "},
      {*count, "SELECT COUNT(*) FROM (select a from t1) t "},
      {statements::Page(subquery, PageRequest(10, 20, "A", 2)),
       "select * from (select a from t1) t  order by \"A\" desc OFFSET 20 ROWS FETCH NEXT 10 ROWS ONLY "},
      // Every sort order but 2 is ascending; a limit of 0 or less reads every row.
      {statements::Page(subquery, PageRequest(0, 7, "A", 5)), "select * from (select a from t1) t  order by \"A\" asc "},
      {statements::Page(subquery, PageRequest(5, 0, "", 2)),
       "select * from (select a from t1) t  OFFSET 0 ROWS FETCH NEXT 5 ROWS ONLY "},
      {statements::Page(subquery, PageRequest(-1, 3, "", 0)), "select * from (select a from t1) t  "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, c.want);
    testsupport::RecordOracleStatement(c.text);
  }
}

// The table list's statements bind the offset and the limit; the syntax check
// reads Oracle's own placeholders in their place.
TEST(Statements, TableListPagesOnTablesWithTwoPlaceholders) {
  EXPECT_EQ(std::count(statements::kTableColumns.begin(), statements::kTableColumns.end(), '?'), 2);
  EXPECT_NE(statements::kTableColumns.find("OFFSET ? ROWS FETCH NEXT ? ROWS ONLY"), std::string::npos);
  EXPECT_EQ(statements::kTableCount.find('?'), std::string::npos);
  std::string columns = statements::kTableColumns;
  for (const char* bind : {":1", ":2"}) columns.replace(columns.find('?'), 1, bind);
  testsupport::RecordOracleStatement(statements::kTableCount);
  testsupport::RecordOracleStatement(columns);
}

}  // namespace
}  // namespace oracle
