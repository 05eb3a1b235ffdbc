#pragma once

#include <cstdint>
#include <string_view>

namespace logging {

// From most to least severe; a threshold lets through every level at or below it.
enum class Level : std::uint32_t { kPanic = 0, kFatal = 1, kError = 2, kWarning = 3, kInfo = 4, kDebug = 5, kTrace = 6 };

constexpr std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  return "unknown";
}

// The levels a destination takes.
class LevelSet {
 public:
  constexpr LevelSet() = default;
  static constexpr LevelSet All() { return LevelSet(0x7F); }

  constexpr bool Has(Level level) const { return (mask_ >> static_cast<std::uint32_t>(level)) & 1U; }
  constexpr LevelSet With(Level level) const {
    return LevelSet(static_cast<std::uint8_t>(mask_ | (1U << static_cast<std::uint32_t>(level))));
  }

 private:
  constexpr explicit LevelSet(std::uint8_t mask) : mask_(mask) {}
  std::uint8_t mask_ = 0;
};

}  // namespace logging
