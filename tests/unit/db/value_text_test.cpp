#include "db/value_text.hpp"

#include <gtest/gtest.h>

namespace db {
namespace {

using namespace std::chrono_literals;

TEST(NormalizeNumber, WritesPlainDecimalNotation) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  for (const Case& c : {
           Case{"12.50", "12.5"},
           Case{"12.500", "12.5"},
           Case{"100", "100"},
           Case{"1200.00", "1200"},
           Case{"0", "0"},
           Case{"-0.000", "0"},
           Case{"0.5", "0.5"},
           Case{".5", "0.5"},
           Case{"-.5", "-0.5"},
           Case{"+7", "7"},
           Case{"007.0100", "7.01"},
           Case{"5.", "5"},
           Case{"1E+25", "10000000000000000000000000"},
           Case{"1.5e-3", "0.0015"},
           Case{"-1.25E2", "-125"},
           Case{"123E-1", "12.3"},
           Case{"9.9E-130", "0.00000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                            "000000000000000000000000000000000000000000099"},
           Case{"9223372036854775807", "9223372036854775807"},
           Case{" 42 ", "42"},
       }) {
    EXPECT_EQ(NormalizeNumber(c.text), c.want) << c.text;
  }
}

TEST(NormalizeNumber, KeepsTextOfAnotherShape) {
  for (std::string_view text :
       {"NaN", "Infinity", "-Infinity", "", "-", ".", "1e", "1E+", "1.2.3", "12a", "1E+99999"}) {
    EXPECT_EQ(NormalizeNumber(text), text);
  }
}

TEST(ParseInterval, ReadsPostgresAndOracleText) {
  struct Case {
    std::string_view text;
    Span want;
  };
  for (const Case& c : {
           Case{"1 day 02:03:04.5", 26h + 3min + 4500ms},
           Case{"26:03:04.5", 26h + 3min + 4500ms},
           Case{"00:00:00", 0s},
           Case{"3 days", 72h},
           Case{"-1 days -02:03:04.5", -(26h + 3min + 4500ms)},
           Case{"-00:00:00.5", -500ms},
           Case{"01:02", 1h + 2min},
           Case{"00:00:00.123456789123", 123456789ns},
           Case{"1 year 2 mons 3 days", (360 + 60 + 3) * 24h},
           Case{"-1 years +3 days -04:05:06.789", -360 * 24h + 72h - (4h + 5min + 6789ms)},
           Case{"+01 02:03:04.500000", 26h + 3min + 4500ms},
           Case{"-000000001 02:00:00", -24h + 2h},
       }) {
    auto span = ParseInterval(c.text);
    ASSERT_TRUE(span.ok()) << c.text << ": " << span.error().Text();
    EXPECT_EQ(*span, c.want) << c.text;
  }
}

TEST(ParseInterval, RefusesOtherTextAndSpansBeyondItsRange) {
  for (std::string_view text : {"", "soon", "1 fortnight", "1 day x", "12", "1:2:3:4", "01:02:03.", "P1D",
                                "1000 years", "2562048:00:00", "--1 day"}) {
    EXPECT_FALSE(ParseInterval(text).ok()) << text;
  }
}

}  // namespace
}  // namespace db
