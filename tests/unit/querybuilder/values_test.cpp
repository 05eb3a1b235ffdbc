#include "querybuilder/values.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace querybuilder {
namespace {

using Strings = std::vector<std::string>;

TEST(DefaultText, WritesValuesAsLikePatternsNeedThem) {
  struct Case {
    FilterValue value;
    std::string text;
  };
  const Case cases[] = {
      {json::Any(2.5), "2.5"},
      {json::Any(100000), "100000"},
      {json::Any(123456.5), "123456.5"},
      {json::Any(1000000), "1e+06"},
      {json::Any(1234567), "1.234567e+06"},
      {json::Any(0.0001), "0.0001"},
      {json::Any(0.00001), "1e-05"},
      {json::Any(-0.000015), "-1.5e-05"},
      {json::Any(1e21), "1e+21"},
      {json::Any(0), "0"},
      {json::Any(true), "true"},
      {json::Any(nullptr), "<nil>"},
      {json::Any("50%"), "50%"},
      {json::Any(json::Array{1, "a", nullptr, json::Array{}}), "[1 a <nil> []]"},
      {json::Any(json::Object{{"b", 1}, {"a", json::Array{1, 2}}}), "map[a:[1 2] b:1]"},
      {Strings{"x", "y"}, "[x y]"},
      {Date{"2024-01-31"}, "2024-01-31"},
  };
  for (const Case& c : cases) EXPECT_EQ(DefaultText(c.value), c.text);
}

TEST(SqlNumber, WritesShortestExactDecimalWithoutExponent) {
  struct Case {
    double number;
    std::string text;
  };
  const Case cases[] = {
      {10, "10"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.0001, "0.0001"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"},
      {123456789, "123456789"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0, "0"},
      // Whole numbers on both sides of 2^53, where the exact-integer shortcut ends.
      {-0.0, "-0"},
      {-1000, "-1000"},
      {9007199254740991, "9007199254740991"},
      {9007199254740992, "9007199254740992"},
      {-9007199254740994, "-9007199254740994"},
  };
  for (const Case& c : cases) EXPECT_EQ(SqlNumber(c.number), c.text) << c.text;
  EXPECT_FALSE(SqlNumber(std::nan("")));
  EXPECT_FALSE(SqlNumber(std::numeric_limits<double>::infinity()));
}

TEST(IsValidValue, RejectsNullsEmptyListsAndEmptyDates) {
  struct Case {
    FilterValue value;
    bool valid;
  };
  const Case cases[] = {
      {json::Any(nullptr), false},
      {json::Any(""), true},
      {json::Any(0), true},
      {json::Any(false), true},
      {json::Any(json::Object{}), true},
      {json::Any(json::Array{}), false},
      {json::Any(json::Array{json::Array{}}), false},
      {json::Any(json::Array{1, nullptr}), false},
      {json::Any(json::Array{1, json::Array{"a"}}), true},
      {Strings{}, false},
      {Strings{""}, true},
      {Date{""}, false},
      {Date{"2024-01-01"}, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(IsValidValue(cases[i].value), cases[i].valid) << i;
}

TEST(IsValueDate, AcceptsRealCalendarDaysAsStringsOrListsOfStrings) {
  struct Case {
    FilterValue value;
    bool date;
  };
  const Case cases[] = {
      {json::Any("2024-02-29"), true},
      {json::Any("2000-02-29"), true},
      {json::Any("1900-02-29"), false},
      {json::Any("2023-02-29"), false},
      {json::Any("2024-02-30"), false},
      {json::Any("2024-04-31"), false},
      {json::Any("2024-13-01"), false},
      {json::Any("2024-00-10"), false},
      {json::Any("2024-1-01"), false},
      {json::Any(" 2024-01-01"), false},
      {json::Any("2024-01-01 "), false},
      {json::Any("2024-01-01T00:00"), false},
      {json::Any(json::Array{"2024-01-01"}), false},
      {json::Any(20240101), false},
      {Strings{"2024-01-01", "2024-12-31"}, true},
      {Strings{"2024-01-01", "x"}, false},
      {Strings{}, false},
      {Date{"2024-01-01"}, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(IsValueDate(cases[i].value), cases[i].date) << i;
}

TEST(IsValueDatetime, AcceptsTheTwoFormsInRange) {
  struct Case {
    std::string text;
    bool datetime;
  };
  const Case cases[] = {
      {"2024-05-01T10:20:30.123Z", true},   {"2024-05-01T10:20", true},          {"2024-05-01T1:20", true},
      {"2024-05-01T9:05:00.000Z", true},    {"2024-05-01T23:59:59.999Z", true},  {"2024-05-01T24:00", false},
      {"2024-05-01T10:60", false},          {"2024-05-01T10:20:60.000Z", false}, {"2024-05-01T10:2", false},
      {"2024-05-01T10:20:30", false},       {"2024-05-01T10:20:30Z", false},     {"2024-05-01T10:20:30.12Z", false},
      {"2024-05-01T10:20:30.1234Z", false}, {"2024-05-01T10:20:30.123", false},  {"2024-05-01T10:20Z", false},
      {"2024-02-30T10:20", false},          {"2024-05-01 10:20", false},         {"2024-05-01", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValueDatetime(json::Any(c.text)), c.datetime) << c.text;
  EXPECT_FALSE(IsValueDatetime(Strings{"2024-05-01T10:20"}));
}

TEST(IsValueDateTimeArray, YieldsOnlyNonEmptyListsOfStringsThatAreAllDatetimes) {
  EXPECT_EQ(IsValueDateTimeArray(Strings{"2024-05-01T10:20", "2024-05-02T10:20:30.123Z"}),
            (Strings{"2024-05-01T10:20", "2024-05-02T10:20:30.123Z"}));
  EXPECT_FALSE(IsValueDateTimeArray(Strings{"2024-05-01T10:20", "2024-05-02"}));
  EXPECT_FALSE(IsValueDateTimeArray(Strings{}));
  EXPECT_FALSE(IsValueDateTimeArray(json::Any(json::Array{"2024-05-01T10:20"})));
  EXPECT_FALSE(IsValueDateTimeArray(json::Any("2024-05-01T10:20")));
}

TEST(FilterNull, RemovesNullsBySwappingWithTheLastElement) {
  NullFiltered swapped = FilterNull({1, nullptr, 2, 3});
  EXPECT_TRUE(swapped.valid);
  EXPECT_TRUE(swapped.had_null);
  EXPECT_EQ(swapped.values, (json::Array{1, 3, 2}));

  NullFiltered trailing_nulls = FilterNull({nullptr, 1, nullptr, nullptr});
  EXPECT_EQ(trailing_nulls.values, (json::Array{1}));
  EXPECT_TRUE(trailing_nulls.had_null);

  NullFiltered only_nulls = FilterNull({nullptr, nullptr});
  EXPECT_TRUE(only_nulls.valid);
  EXPECT_TRUE(only_nulls.had_null);
  EXPECT_TRUE(only_nulls.values.empty());

  NullFiltered none = FilterNull({});
  EXPECT_TRUE(none.valid);
  EXPECT_FALSE(none.had_null);

  EXPECT_FALSE(FilterNull({1, json::Array{}}).valid);
  EXPECT_FALSE(FilterNull({nullptr, json::Array{}}).valid);
}

}  // namespace
}  // namespace querybuilder
