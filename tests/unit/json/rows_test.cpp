#include "json/rows.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/codec.hpp"

namespace json {
namespace {

Rows MakeRows(std::vector<std::string> names, const std::vector<std::vector<Scalar>>& rows) {
  Rows result(std::make_shared<const RowLayout>(std::move(names)));
  for (const auto& values : rows) {
    std::span<Scalar> row = result.AddRow();
    std::copy(values.begin(), values.end(), row.begin());
  }
  return result;
}

std::string WriteOrFail(const Rows& rows, NonFinite non_finite = NonFinite::kFail) {
  std::string out;
  core::Error err = Write(out, rows, {.non_finite = non_finite});
  return err ? "error: " + err.Text() : out;
}

TEST(Rows, KeysInAscendingByteOrder) {
  const Rows rows = MakeRows({"b", "a", "_", "B", "\xc3\xa9"}, {{1, 2, 3, 4, 5}});
  EXPECT_EQ(WriteOrFail(rows), "[{\"B\":4,\"_\":3,\"a\":2,\"b\":1,\"\xc3\xa9\":5}]");
}

TEST(Rows, LaterColumnOfTheSameNameWins) {
  const Rows rows = MakeRows({"x", "y", "x"}, {{"first", 2, "last"}});
  EXPECT_EQ(WriteOrFail(rows), R"([{"x":"last","y":2}])");
}

TEST(Rows, ShortenedRowHasOnlyItsFirstColumns) {
  Rows rows = MakeRows({"x", "y", "x"}, {{1, 2, 3}, {4, 5, 6}});
  rows.ShortenLastRow(2);
  rows.AddRow()[0] = 7;
  rows.ShortenLastRow(0);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(WriteOrFail(rows), R"([{"x":3,"y":2},{"x":4,"y":5},{}])");
}

TEST(Rows, EveryValueKind) {
  const Bytes bytes = {'h', 'i'};
  const Rows rows = MakeRows({"null", "bool", "int", "double", "text", "bytes", "time"},
                             {{nullptr, true, std::int64_t{-5}, 2.5, "<a&b>", bytes, Time{2024, 3, 5, 7, 8, 9}}});
  EXPECT_EQ(WriteOrFail(rows), R"([{"bool":true,"bytes":"aGk=","double":2.5,"int":-5,"null":null,)"
                               R"("text":"\u003ca\u0026b\u003e","time":"2024-03-05T07:08:09Z"}])");
}

TEST(Rows, EscapesColumnNames) { EXPECT_EQ(WriteOrFail(MakeRows({"a\"<\xff"}, {{1}})), R"([{"a\"\u003c\ufffd":1}])"); }

TEST(Rows, EmptyListAndUnsetList) {
  EXPECT_EQ(WriteOrFail(Rows()), "[]");
  EXPECT_EQ(WriteOrFail(MakeRows({"a"}, {})), "[]");
  std::string out;
  ASSERT_FALSE(Write(out, std::optional<Rows>()));
  EXPECT_EQ(out, "null");
}

TEST(Rows, NonFiniteDoubleFailsUnlessWrittenAsNull) {
  const Rows rows = MakeRows({"v", "w"}, {{std::numeric_limits<double>::infinity(), 1.5}, {std::nan(""), "x"}});
  EXPECT_EQ(WriteOrFail(rows), "error: json: unsupported value: +Inf");
  EXPECT_EQ(WriteOrFail(rows, NonFinite::kNull), R"([{"v":null,"w":1.5},{"v":null,"w":"x"}])");
}

}  // namespace
}  // namespace json
