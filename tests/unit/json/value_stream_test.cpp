#include "json/value_stream.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace json {
namespace {

using ::testing::ElementsAreArray;

// Gives a byte at a time: every value crosses reads.
class ByteByByte final : public core::Reader {
 public:
  explicit ByteByByte(std::string_view text) : rest_(text) {}
  core::Result<std::size_t> Read(std::span<char> into) override {
    if (rest_.empty()) return std::size_t{0};
    into[0] = rest_.front();
    rest_.remove_prefix(1);
    return std::size_t{1};
  }

 private:
  std::string_view rest_;
};

TEST(ValueStream, SplitsTheStreamIntoValues) {
  const struct {
    std::string stream;
    std::vector<std::string> values;
    std::string failure;  // after the values; empty when the stream ends cleanly
  } cases[] = {
      {"", {}, ""},
      {" \n\t ", {}, ""},
      {R"([1,"a"] [2,"b"])", {R"([1,"a"])", R"([2,"b"])"}, ""},
      {"[1]\n{\"a\":[2]}\n\"x]\"\n", {"[1]", R"({"a":[2]})", R"("x]")"}, ""},
      {R"(["q\"]", "\\"])", {R"(["q\"]", "\\"])"}, ""},
      {"12 true null -3.5e2", {"12", "true", "null", "-3.5e2"}, ""},
      {"7[1]", {"7", "[1]"}, ""},
      {"]", {"]"}, ""},
      {"[1,[2]", {}, "unexpected EOF"},
      {"[1] \"open", {"[1]"}, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    ByteByByte reader(c.stream);
    ValueStream stream(reader);
    std::vector<std::string> values;
    std::string failure;
    for (;;) {
      core::Result<std::optional<std::string>> next = stream.Next();
      if (!next) {
        failure = next.error().Text();
        break;
      }
      if (!*next) break;
      values.push_back(**next);
    }
    EXPECT_THAT(values, ElementsAreArray(c.values)) << c.stream;
    EXPECT_EQ(failure, c.failure) << c.stream;
  }
}

TEST(ValueStream, DecodesValuesIntoRecordsAndReportsTheEnd) {
  core::StringReader reader(R"([1, "a", null] {"x": 1})");
  ValueStream stream(reader);
  std::vector<Any> row;
  ASSERT_FALSE(stream.Decode(row));
  EXPECT_EQ(row, (std::vector<Any>{1.0, "a", nullptr}));
  EXPECT_TRUE(stream.Decode(row));  // an object is not a row
  EXPECT_EQ(stream.Decode(row), ErrEndOfValues());
}

}  // namespace
}  // namespace json
