#pragma once
// Durations as text in the compact form used in every log line and message:
// larger units first, a decimal fraction where needed (850µs, 12.5ms, 1.2s,
// 30s, 1m30s, 26h3m4.5s, 0s).

#include <chrono>
#include <string>

namespace core {

std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace core
