#include "cmd/connectors.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ConnectorServiceNames, OneDiscoveryNamePerRowOfTheTable) {
  const std::vector<std::string> names = ConnectorServiceNames();
  ASSERT_EQ(names.size(), 14U);
  EXPECT_EQ(names.front(), "database-clickhouse");
  EXPECT_EQ(names[8], "database-oracle");
  EXPECT_EQ(names.back(), "file-xml");
  EXPECT_THAT(ConnectorServiceNames(R"({"file_csv": {}, "database_oracle": {}})"),
              ElementsAre("file-csv", "database-oracle"));
  EXPECT_THAT(ConnectorServiceNames("not json"), IsEmpty());
}

}  // namespace
}  // namespace cmd
