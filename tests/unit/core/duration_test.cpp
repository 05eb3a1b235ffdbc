#include "core/duration.hpp"

#include <gtest/gtest.h>

namespace core {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(FormatDuration, CompactForms) {
  const struct {
    nanoseconds in;
    const char* out;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {microseconds(850), "850\u00b5s"},
      {nanoseconds(1'500), "1.5\u00b5s"},
      {microseconds(12'500), "12.5ms"},
      {milliseconds(1), "1ms"},
      {milliseconds(1'200), "1.2s"},
      {seconds(30), "30s"},
      {seconds(10), "10s"},
      {seconds(90), "1m30s"},
      {minutes(1), "1m0s"},
      {hours(1) + seconds(5), "1h0m5s"},
      {hours(26) + minutes(3) + milliseconds(4'500), "26h3m4.5s"},
      {-seconds(90), "-1m30s"},
      {-microseconds(1), "-1\u00b5s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.out) << c.in.count();
}

}  // namespace
}  // namespace core
