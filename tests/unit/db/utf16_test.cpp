#include "db/utf16.hpp"

#include <gtest/gtest.h>

namespace db {
namespace {

std::vector<std::uint16_t> Units(std::u16string_view text) { return {text.begin(), text.end()}; }

TEST(Utf16, RoundTripsEveryPlane) {
  const std::string text = "aé€😀Grüße";
  EXPECT_EQ(Utf8ToUtf16(text), Units(u"aé€😀Grüße"));
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(text)), text);
  for (const std::string plain : {"", "plain ASCII text", "ends in é"}) {
    EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(plain)), plain);
  }
}

TEST(Utf16, ReplacesIllFormedInput) {
  EXPECT_EQ(Utf8ToUtf16("a\xff" "b"), Units(u"a\uFFFDb"));
  EXPECT_EQ(Utf8ToUtf16("\xe2\x82"), Units(u"\uFFFD\uFFFD"));        // cut short
  EXPECT_EQ(Utf8ToUtf16("\xc0\xaf"), Units(u"\uFFFD\uFFFD"));        // overlong
  EXPECT_EQ(Utf8ToUtf16("\xed\xa0\x80"), Units(u"\uFFFD\uFFFD\uFFFD"));  // a surrogate
  const std::vector<std::uint16_t> lone_high = {'a', 0xD83D, 'b'};
  EXPECT_EQ(Utf16ToUtf8(lone_high), "a\xEF\xBF\xBD" "b");
  const std::vector<std::uint16_t> lone_low = {0xDE00};
  EXPECT_EQ(Utf16ToUtf8(lone_low), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace db
