#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/codec.hpp"

namespace json {
namespace {

struct TextCase {
  std::string input;
  std::string expected;
};

class QuotedText : public testing::TestWithParam<TextCase> {};

TEST_P(QuotedText, IsEscapedByTheWireRules) {
  std::string out;
  AppendQuoted(out, GetParam().input);
  EXPECT_EQ(out, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Writer, QuotedText,
    testing::Values(TextCase{"", R"("")"}, TextCase{"plain text", R"("plain text")"},
                    TextCase{"a<b>&c", R"("a\u003cb\u003e\u0026c")"}, TextCase{"\"\\/", R"("\"\\/")"},
                    TextCase{"\n\r\t\b\f", R"("\n\r\t\b\f")"},
                    TextCase{std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"}, TextCase{"\x7f", "\"\x7f\""},
                    TextCase{"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
                    TextCase{"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as it is
                    TextCase{"a\xffz", R"("a\ufffdz")"}, TextCase{"a\xc3", R"("a\ufffd")"},  // cut after the lead byte
                    TextCase{"\xe2\x82", R"("\ufffd\ufffd")"},                      // each byte of a cut sequence
                    TextCase{"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
                    TextCase{"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
                    TextCase{"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
                    TextCase{"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"}));

struct DoubleCase {
  double input;
  std::string expected;
};

class Doubles : public testing::TestWithParam<DoubleCase> {};

TEST_P(Doubles, UseShortestFormWithExponentOutsideTheFixedRange) {
  std::string out;
  Writer writer(out);
  writer.Double(GetParam().input);
  EXPECT_FALSE(writer.error());
  EXPECT_EQ(out, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Writer, Doubles,
    testing::Values(DoubleCase{0.0, "0"}, DoubleCase{-0.0, "-0"}, DoubleCase{1.0, "1"}, DoubleCase{3.0, "3"},
                    DoubleCase{-1.5, "-1.5"}, DoubleCase{0.1, "0.1"}, DoubleCase{0.1 + 0.2, "0.30000000000000004"},
                    DoubleCase{123456789.125, "123456789.125"}, DoubleCase{1e-6, "0.000001"},
                    DoubleCase{1.5e-6, "0.0000015"}, DoubleCase{9.99e-7, "9.99e-7"}, DoubleCase{1e-7, "1e-7"},
                    DoubleCase{-1e-7, "-1e-7"}, DoubleCase{1.5e-10, "1.5e-10"}, DoubleCase{5e-324, "5e-324"},
                    DoubleCase{1e20, "100000000000000000000"},
                    DoubleCase{999999999999999900000.0, "999999999999999900000"}, DoubleCase{1e21, "1e+21"},
                    DoubleCase{-1e21, "-1e+21"}, DoubleCase{1.7976931348623157e308, "1.7976931348623157e+308"},
                    DoubleCase{9007199254740993.0, "9007199254740992"},
                    DoubleCase{9223372036854775808.0, "9223372036854776000"}, DoubleCase{1e16, "10000000000000000"},
                    DoubleCase{1.2345e-5, "0.000012345"}));

TEST(Writer, NonFiniteDoublesFailOrBecomeNull) {
  for (double value :
       {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    std::string out;
    Writer failing(out);
    failing.Double(value);
    EXPECT_TRUE(failing.error()) << value;

    Writer nulling(out, NonFinite::kNull);
    nulling.Double(value);
    EXPECT_FALSE(nulling.error());
    EXPECT_EQ(out, "null");
  }
  std::string out;
  Writer writer(out);
  writer.Double(-std::numeric_limits<double>::infinity());
  EXPECT_EQ(writer.error().Text(), "json: unsupported value: -Inf");
}

TEST(Writer, IntegersInDecimal) {
  std::string out;
  Writer writer(out);
  writer.BeginArray();
  writer.Int(0);
  writer.Int(-42);
  writer.Int(std::numeric_limits<std::int64_t>::min());
  writer.Uint(std::numeric_limits<std::uint64_t>::max());
  writer.EndArray();
  EXPECT_EQ(out, "[0,-42,-9223372036854775808,18446744073709551615]");
}

TEST(Writer, BytesAsPaddedStandardBase64) {
  const std::vector<std::pair<std::string, std::string>> cases = {{"", R"("")"},
                                                                  {"f", R"("Zg==")"},
                                                                  {"fo", R"("Zm8=")"},
                                                                  {"foo", R"("Zm9v")"},
                                                                  {"foob", R"("Zm9vYg==")"},
                                                                  {"\xff\xfe\xfd", R"("//79")"},
                                                                  {"\xfb\xff", R"("+/8=")"}};
  for (const auto& [input, expected] : cases) {
    std::string out;
    Writer(out).Bytes({reinterpret_cast<const std::uint8_t*>(input.data()), input.size()});
    EXPECT_EQ(out, expected);
  }
}

struct TimeCase {
  Time input;
  std::string expected;
};

class Times : public testing::TestWithParam<TimeCase> {};

TEST_P(Times, InRfc3339WithFractionOnlyWhenNotZero) {
  std::string out;
  Writer writer(out);
  writer.Time(GetParam().input);
  EXPECT_FALSE(writer.error());
  EXPECT_EQ(out, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Writer, Times,
    testing::Values(TimeCase{{2024, 3, 5, 7, 8, 9}, R"("2024-03-05T07:08:09Z")"},
                    TimeCase{{2024, 3, 5, 7, 8, 9, 500'000'000}, R"("2024-03-05T07:08:09.5Z")"},
                    TimeCase{{2024, 3, 5, 7, 8, 9, 123'456'789}, R"("2024-03-05T07:08:09.123456789Z")"},
                    TimeCase{{2024, 3, 5, 7, 8, 9, 1'000}, R"("2024-03-05T07:08:09.000001Z")"},
                    TimeCase{{1999, 12, 31, 23, 59, 59, 0, 180}, R"("1999-12-31T23:59:59+03:00")"},
                    TimeCase{{1, 1, 1, 0, 0, 0, 0, -330}, R"("0001-01-01T00:00:00-05:30")"},
                    TimeCase{{0, 1, 1, 0, 0, 0}, R"("0000-01-01T00:00:00Z")"},
                    TimeCase{{9999, 12, 31, 23, 59, 59, 999'999'999}, R"("9999-12-31T23:59:59.999999999Z")"}));

TEST(Writer, TimeOutsideFourDigitYearsFails) {
  for (std::int32_t year : {-1, 10000}) {
    std::string out;
    Writer writer(out);
    writer.Time(Time{year});
    EXPECT_TRUE(writer.error()) << year;
  }
}

TEST(Writer, SeparatesNestedValuesWithCommas) {
  std::string out;
  Writer writer(out);
  writer.BeginObject();
  writer.Key("a");
  writer.BeginArray();
  writer.BeginObject();
  writer.EndObject();
  writer.BeginArray();
  writer.EndArray();
  writer.Null();
  writer.EndArray();
  writer.Key("k<");
  writer.Bool(true);
  writer.EndObject();
  EXPECT_EQ(out, R"({"a":[{},[],null],"k\u003c":true})");
}

struct Inner {
  std::string name;
  double ratio = 0;
  static constexpr auto JsonFields() { return std::tuple{Field{"name", &Inner::name}, Field{"ratio", &Inner::ratio}}; }
};

enum Level : std::int8_t { kLow = 1 };

struct Outer {
  std::optional<std::vector<Inner>> unset;
  std::optional<std::vector<Inner>> empty = std::vector<Inner>{};
  std::vector<std::string> plain;
  std::optional<std::int64_t> absent;
  std::optional<std::int64_t> zero = 0;
  Level level = kLow;
  std::uint64_t id = 18446744073709551615u;
  Any any = Object{{"b", Array{1, "x", nullptr}}, {"a", true}};
  std::vector<Inner> inner = {{"r", 0.5}};
  static constexpr auto JsonFields() {
    return std::tuple{Field{"unset", &Outer::unset},   Field{"empty", &Outer::empty}, Field{"plain", &Outer::plain},
                      Field{"absent", &Outer::absent}, Field{"zero", &Outer::zero},   Field{"level", &Outer::level},
                      Field{"id", &Outer::id},         Field{"any", &Outer::any},     Field{"inner", &Outer::inner}};
  }
};

TEST(Write, RecordFieldsInDeclarationOrderWithNullForUnset) {
  std::string out = "prefix:";
  ASSERT_FALSE(Write(out, Outer{}));
  EXPECT_EQ(out, R"(prefix:{"unset":null,"empty":[],"plain":[],"absent":null,"zero":0,"level":1,)"
                 R"("id":18446744073709551615,"any":{"a":true,"b":[1,"x",null]},"inner":[{"name":"r","ratio":0.5}]})");
}

struct Optional {
  std::optional<std::int64_t> omitted;
  std::optional<std::int64_t> nulled;
  std::string last;
  static constexpr auto JsonFields() {
    return std::tuple{Field{"omitted", &Optional::omitted, Absent::kOmit}, Field{"nulled", &Optional::nulled},
                      Field{"last", &Optional::last}};
  }
};

TEST(Write, AnAbsentFieldMarkedOmitIsLeftOut) {
  std::string out;
  ASSERT_FALSE(Write(out, Optional{}));
  EXPECT_EQ(out, R"({"nulled":null,"last":""})");
  out.clear();
  ASSERT_FALSE(Write(out, Optional{.omitted = 0, .nulled = 1}));
  EXPECT_EQ(out, R"({"omitted":0,"nulled":1,"last":""})");
}

TEST(Write, FailureLeavesTheOutputAsItWas) {
  Outer record;
  record.inner.push_back({"nan", std::nan("")});
  std::string out = "kept";
  core::Error err = Write(out, record);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "json: unsupported value: NaN");
  EXPECT_EQ(out, "kept");

  ASSERT_FALSE(Write(out, record, {.non_finite = NonFinite::kNull}));
  EXPECT_NE(out.find(R"({"name":"nan","ratio":null})"), std::string::npos) << out;
}

}  // namespace
}  // namespace json
