#include <gtest/gtest.h>

#include <string>

#include "json/codec.hpp"

namespace json {
namespace {

enum Order : std::int8_t {};

struct Item {
  std::string name;
  std::int64_t count = 0;
  static constexpr auto JsonFields() { return std::tuple{Field{"name", &Item::name}, Field{"count", &Item::count}}; }
};

struct Sample {
  std::string value;
  std::string upper;
  bool flag = false;
  std::int64_t number = 0;
  Order order{};
  std::uint64_t id = 0;
  std::optional<std::int64_t> limit;
  std::vector<std::string> names;
  std::vector<Item> items;
  Any any;
  static constexpr auto JsonFields() {
    return std::tuple{Field{"value", &Sample::value},   Field{"Value", &Sample::upper}, Field{"flag", &Sample::flag},
                      Field{"number", &Sample::number}, Field{"order", &Sample::order}, Field{"id", &Sample::id},
                      Field{"limit", &Sample::limit},   Field{"names", &Sample::names}, Field{"items", &Sample::items},
                      Field{"any", &Sample::any}};
  }
};

Sample ReadOrFail(std::string_view body) {
  Sample sample;
  core::Error err = Read(body, sample);
  EXPECT_FALSE(err) << body << ": " << err.Text();
  return sample;
}

std::string ReadError(std::string_view body) {
  Sample sample;
  return Read(body, sample).Text();
}

TEST(Read, ExactKeyFirstThenIgnoringCase) {
  EXPECT_EQ(ReadOrFail(R"({"Value":"upper"})").upper, "upper");
  EXPECT_EQ(ReadOrFail(R"({"value":"lower"})").value, "lower");
  // Without an exact match, the first field that matches ignoring case.
  const Sample folded = ReadOrFail(R"({"VALUE":"x","FLAG":true,"Number":7})");
  EXPECT_EQ(folded.value, "x");
  EXPECT_EQ(folded.upper, "");
  EXPECT_TRUE(folded.flag);
  EXPECT_EQ(folded.number, 7);
}

TEST(Read, UnknownKeysIgnoredAndLaterKeysWin) {
  const Sample sample = ReadOrFail(R"({"unknown":{"deep":[1,2,{"x":1e999}]},"number":1,"NUMBER":2})");
  EXPECT_EQ(sample.number, 2);
}

TEST(Read, NullLeavesTheZeroValue) {
  const Sample sample =
      ReadOrFail(R"({"value":null,"flag":null,"number":null,"limit":null,"names":null,"items":[null],"any":null})");
  EXPECT_EQ(sample.value, "");
  EXPECT_FALSE(sample.limit.has_value());
  EXPECT_TRUE(sample.names.empty());
  ASSERT_EQ(sample.items.size(), 1u);
  EXPECT_EQ(sample.items[0].name, "");
  EXPECT_TRUE(sample.any.IsNull());
  EXPECT_EQ(ReadOrFail(R"({"limit":0})").limit, std::optional<std::int64_t>(0));
  EXPECT_EQ(ReadOrFail("null").value, "");
}

TEST(Read, IntegersAtTheirLimits) {
  const Sample sample = ReadOrFail(
      R"({"number":-9223372036854775808,"order":-128,"id":18446744073709551615,"limit":9223372036854775807})");
  EXPECT_EQ(sample.number, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(sample.order, -128);
  EXPECT_EQ(sample.id, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(sample.limit, std::numeric_limits<std::int64_t>::max());
}

TEST(Read, AnyKeepsJsonValuesWithNumbersAsDoubles) {
  const Sample sample = ReadOrFail(R"({"any":{"n":3,"f":3.0,"big":18446744073709551616,"list":[true,"s",null,{}]}})");
  const Object& object = *sample.any.Get<Object>();
  EXPECT_EQ(object.at("n"), Any(3.0));
  EXPECT_EQ(object.at("n"), object.at("f"));
  EXPECT_EQ(object.at("big"), Any(18446744073709551616.0));
  EXPECT_EQ(object.at("list"), Any(Array{true, "s", nullptr, Object{}}));
  EXPECT_EQ(ReadOrFail(R"({"any":0.1})").any, Any(0.1));
  EXPECT_EQ(ReadOrFail(R"({"any":2.4703282292062328e-324})").any, Any(5e-324));
}

struct ErrorCase {
  std::string body;
  std::string error;
};

class ReadErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(ReadErrors, NameTheFieldAndTheExpectedKind) { EXPECT_EQ(ReadError(GetParam().body), GetParam().error); }

INSTANTIATE_TEST_SUITE_P(
    Read, ReadErrors,
    testing::Values(
        ErrorCase{R"({"number":"5"})", R"(json: field "number": expected a 64-bit integer, got a string)"},
        ErrorCase{R"({"number":3.0})", R"(json: field "number": expected a 64-bit integer, got the number 3.0)"},
        ErrorCase{R"({"number":1e2})", R"(json: field "number": expected a 64-bit integer, got the number 1e2)"},
        ErrorCase{R"({"number":9223372036854775808})",
                  R"(json: field "number": the number 9223372036854775808 is out of range for a 64-bit integer)"},
        ErrorCase{R"({"order":128})", R"(json: field "order": the number 128 is out of range for an 8-bit integer)"},
        ErrorCase{R"({"id":-1})", R"(json: field "id": the number -1 is out of range for an unsigned 64-bit integer)"},
        ErrorCase{R"({"value":5})", R"(json: field "value": expected a string, got the number 5)"},
        ErrorCase{R"({"flag":"true"})", R"(json: field "flag": expected a boolean, got a string)"},
        ErrorCase{R"({"names":"a"})", R"(json: field "names": expected an array, got a string)"},
        ErrorCase{R"({"names":["a",1]})", R"(json: field "names[1]": expected a string, got the number 1)"},
        ErrorCase{R"({"items":[{},{"count":true}]})",
                  R"(json: field "items[1].count": expected a 64-bit integer, got a boolean)"},
        ErrorCase{R"({"any":{"a":[1e400]}})",
                  R"(json: field "any.a[0]": the number 1e400 is out of range for a double)"},
        ErrorCase{R"([])", R"(json: body: expected an object, got an array)"}));

TEST(Read, IgnoresWhatFollowsTheFirstValue) {
  EXPECT_EQ(ReadOrFail(R"({"value":"a"} trailing garbage)").value, "a");
  EXPECT_EQ(ReadOrFail(R"({"value":"a"}{"value":"b"})").value, "a");
  EXPECT_EQ(ReadOrFail(" \n{\"value\":\"a\"}{").value, "a");
}

TEST(Read, MalformedBodiesFailCleanly) {
  const std::string too_deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  for (std::string body : {std::string(), std::string("  "), std::string(R"({"value":)"), std::string(R"({"value":"a)"),
                           std::string(R"({"value":})"), std::string("{'value':1}"), std::string(R"({"value":"a",})"),
                           std::string("{\"value\":\"\xff\"}"), std::string(R"({"value":"\x"})"), too_deep}) {
    const std::string error = ReadError(body);
    EXPECT_TRUE(error.starts_with("json: cannot parse the body at byte ")) << body.substr(0, 40) << ": " << error;
  }
}

TEST(Read, ParseErrorsSayWhatIsWrong) {
  EXPECT_EQ(ReadError("{\"value\":\"a\xff\"}"), "json: cannot parse the body at byte 11: invalid UTF-8");
  EXPECT_EQ(ReadError("{\"value\":\"a\xc3\"}"), "json: cannot parse the body at byte 11: invalid UTF-8");
  EXPECT_EQ(ReadError("{\xc3\xa9:1}"), "json: cannot parse the body at byte 1: syntax error");
  EXPECT_EQ(ReadError(R"({"value":)"), "json: cannot parse the body at byte 9: incomplete JSON");
  EXPECT_EQ(ReadError(std::string(kMaxDepth + 1, '[')), "json: cannot parse the body at byte 1000: too deep");
}

TEST(Read, DeepNestingWithinTheLimitIsRead) {
  const std::size_t depth = kMaxDepth - 2;
  const std::string body = R"({"any":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  const Sample sample = ReadOrFail(body);
  const Any* level = &sample.any;
  std::size_t seen = 0;
  while (const Array* array = level->Get<Array>()) {
    ++seen;
    if (array->empty()) break;
    level = &array->front();
  }
  EXPECT_EQ(seen, depth);
}

}  // namespace
}  // namespace json
