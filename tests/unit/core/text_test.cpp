#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace core {
namespace {

TEST(Trim, StripsTheGivenCharactersAtBothEndsOnly) {
  EXPECT_EQ(Trim(" \t\r\n a b \v\f"), "a b");
  EXPECT_EQ(Trim(" \t "), "");
  EXPECT_EQ(Trim(""), "");
  EXPECT_EQ(Trim("\t a\n ", kBlanks), "a\n") << "blanks leave line breaks";
}

TEST(DecodeUtf8, WellFormedSequencesAndWhatIsNot) {
  const std::vector<std::tuple<std::string, std::size_t, char32_t>> cases = {
      {"a", 1, U'a'},
      {"é", 2, U'é'},
      {"€", 3, U'€'},
      {"😀", 4, U'😀'},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},      // the last code point
      {"\xC0\xAF", 0, 0},                      // overlong
      {"\xE0\x80\xAF", 0, 0},                  // overlong
      {"\xED\xA0\x80", 0, 0},                  // a surrogate
      {"\xF4\x90\x80\x80", 0, 0},              // above U+10FFFF
      {"\xE2\x82", 0, 0},                      // cut short
      {"\x82", 0, 0},                          // a continuation byte first
      {"\xE2\x28\xA1", 0, 0},                  // not continued
  };
  for (const auto& [text, length, code_point] : cases) {
    const Utf8Sequence sequence = DecodeUtf8(text);
    EXPECT_EQ(sequence.length, length) << text;
    if (length > 0) { EXPECT_EQ(sequence.code_point, code_point) << text; }
  }
}

TEST(AppendUtf8, WritesWhatDecodeUtf8Reads) {
  for (const char32_t code_point : {U'a', U'é', U'€', U'😀', char32_t{0x10FFFF}}) {
    std::string text;
    AppendUtf8(text, code_point);
    const Utf8Sequence sequence = DecodeUtf8(text);
    EXPECT_EQ(sequence.length, text.size());
    EXPECT_EQ(sequence.code_point, code_point);
  }
}

TEST(CountCodePoints, CountsCharactersNotBytes) {
  EXPECT_EQ(CountCodePoints(""), 0u);
  EXPECT_EQ(CountCodePoints("aé€😀"), 4u);
}

}  // namespace
}  // namespace core
