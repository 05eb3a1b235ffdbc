// The table list over Oracle's data dictionary (views of the same names in
// the test database).

#include <gmock/gmock.h>

#include "unit/oracle/postgres_fixture.hpp"

namespace oracle {
namespace {

class TableList : public pgtest::DatabaseTest {
 protected:
  core::Result<wire::TableListResponse> List(std::int64_t offset, std::int64_t limit) const {
    return use_case_->TableList(core::Context::Background(), {ConnectFields(), offset, limit});
  }

  // Every table the user sees, read in one page.
  std::vector<wire::TableListResponseTable> All(std::int64_t* total = nullptr) const {
    auto all = List(0, 100000);
    EXPECT_TRUE(all.ok()) << all.error().Text();
    if (!all || !all->table) return {};
    if (total) *total = all->count;
    return *all->table;
  }
};

std::string Describe(const wire::TableListResponseTable& table) {
  std::string text = table.scheme + "." + table.name + "(";
  for (const auto& column : table.columns.value_or(std::vector<wire::TableListResponseTableColumn>{})) {
    text += column.name + " " + column.type + ",";
  }
  return text + ")";
}

std::vector<std::string> Describe(const std::vector<wire::TableListResponseTable>& tables) {
  std::vector<std::string> texts;
  for (const auto& table : tables) texts.push_back(Describe(table));
  return texts;
}

TEST_F(TableList, GroupsColumnsByTableInSchemaAndNameOrder) {
  std::int64_t total = -1;
  const std::vector<std::string> tables = Describe(All(&total));
  EXPECT_EQ(total, static_cast<std::int64_t>(tables.size())) << "the count covers the tables listed";
  // Columns by name, views with tables, a table name in two schemas twice.
  EXPECT_THAT(tables, testing::IsSupersetOf(
                          {"oracle_catalogue.alpha(id integer,label text,)",
                           "oracle_catalogue.beta(amount numeric,at date,)", "oracle_catalogue.gamma(id integer,)",
                           "oracle_catalogue_2.alpha(code text,)", "oracle_test.oracle_rows_7(id integer,name text,)"}));
  EXPECT_TRUE(std::is_sorted(tables.begin(), tables.end())) << "ordered by schema, then table";
}

TEST_F(TableList, LeavesOutTheSchemasOfTheDatabaseItself) {
  for (const auto& table : All()) {
    EXPECT_FALSE(table.scheme.starts_with("pg_") || table.scheme == "information_schema" || table.scheme == "oracle" ||
                 table.scheme.starts_with("dbms_"))
        << Describe(table);
  }
}

TEST_F(TableList, PagesOverTablesNotColumns) {
  std::int64_t total = 0;
  const std::vector<std::string> all = Describe(All(&total));
  ASSERT_GT(all.size(), 5u);
  std::vector<std::string> paged;
  for (std::int64_t offset = 0; offset < total; offset += 2) {
    auto page = List(offset, 2);
    ASSERT_TRUE(page.ok()) << page.error().Text();
    ASSERT_TRUE(page->table.has_value());
    EXPECT_EQ(page->count, total) << "the count ignores paging";
    EXPECT_LE(page->table->size(), 2u);
    for (const std::string& table : Describe(*page->table)) paged.push_back(table);
  }
  EXPECT_EQ(paged, all);
}

TEST_F(TableList, APagePastTheEndIsAnEmptyList) {
  auto page = List(100000, 10);
  ASSERT_TRUE(page.ok()) << page.error().Text();
  EXPECT_THAT(pgtest::Json(*page), testing::StartsWith(R"({"rows":[],"total":)"));
  EXPECT_GT(page->count, 0);
}

TEST_F(TableList, ConnectionFailuresPassUnchanged) {
  auto page = use_case_->TableList(core::Context::Background(), {WrongPassword(), 0, 10});
  ASSERT_FALSE(page.ok());
  EXPECT_TRUE(pgtest::RefusedLogin(page.error(), "connection_service connService Connect Open failed: "));
}

// A client that left ends the listing: it neither waits for a session nor
// reads on.
TEST_F(TableList, EndsWithItsRequest) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  auto page = use_case_->TableList(ctx, {ConnectFields(), 0, 10});
  ASSERT_FALSE(page.ok());
  EXPECT_TRUE(core::Is(page.error(), core::Canceled())) << page.error().Text();
}

}  // namespace
}  // namespace oracle
