#include "core/duration.hpp"

#include <cstdint>

namespace core {
namespace {

// Writes the fraction v / 10^precision (".125"), trailing zeros and a bare
// point left out, in front of `end`; returns the new start and the integer part.
char* PutFraction(char* end, std::uint64_t& v, int precision) {
  bool print = false;
  for (int i = 0; i < precision; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) *--end = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--end = '.';
  return end;
}

char* PutInteger(char* end, std::uint64_t v) {
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  return end;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::int64_t count = d.count();
  if (count == 0) return "0s";
  const bool negative = count < 0;
  // Two's complement negation works for the most negative value too.
  std::uint64_t u = negative ? ~static_cast<std::uint64_t>(count) + 1 : static_cast<std::uint64_t>(count);

  char buf[40];
  char* end = buf + sizeof(buf);
  char* w = end;
  *--w = 's';
  if (u < 1'000'000'000) {
    int precision = 0;
    if (u < 1'000) {
      *--w = 'n';
    } else if (u < 1'000'000) {
      precision = 3;
      *--w = '\xB5';  // U+00B5 MICRO SIGN in UTF-8
      *--w = '\xC2';
    } else {
      precision = 6;
      *--w = 'm';
    }
    w = PutFraction(w, u, precision);
    w = PutInteger(w, u);
  } else {
    w = PutFraction(w, u, 9);
    w = PutInteger(w, u % 60);
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = PutInteger(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        w = PutInteger(w, u);
      }
    }
  }
  if (negative) *--w = '-';
  return std::string(w, end);
}

}  // namespace core
