#include "metrics/proc_files.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace metrics {

namespace {

core::Result<std::string> ReadWhole(const std::filesystem::path& path) {
  // proc files report a size of 0, so they are read until the end.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "re"), &std::fclose);
  if (!file) return core::Errorf("open {}: {}", path.string(), std::strerror(errno));
  std::string text;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get())) text.append(buffer, n);
  if (std::ferror(file.get())) return core::Errorf("read {}: {}", path.string(), std::strerror(errno));
  return text;
}

bool ParseUint(std::string_view text, std::uint64_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (true) {
    pos = text.find_first_not_of(" \t\n", pos);
    if (pos == std::string_view::npos) return fields;
    const std::size_t end = std::min(text.find_first_of(" \t\n", pos), text.size());
    fields.push_back(text.substr(pos, end - pos));
    pos = end;
  }
}

// The first line of text that starts with prefix, without the prefix.
std::optional<std::string_view> LineAfter(std::string_view text, std::string_view prefix) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    const std::string_view line = text.substr(pos, end - pos);
    if (line.starts_with(prefix)) return line.substr(prefix.size());
    pos = end + 1;
  }
  return std::nullopt;
}

}  // namespace

core::Result<ProcessStat> ReadProcessStat(const std::filesystem::path& proc) {
  const std::filesystem::path path = proc / "self" / "stat";
  core::Result<std::string> text = ReadWhole(path);
  if (!text) return text.error();
  // The command name (field 2) is in parentheses and may hold blanks and
  // parentheses itself; the fields after the last ")" start at field 3.
  const std::size_t close = text->rfind(')');
  if (close == std::string::npos) return core::Errorf("parse {}: no command name", path.string());
  const std::vector<std::string_view> fields = Fields(std::string_view(*text).substr(close + 1));

  ProcessStat stat;
  const std::pair<int, std::uint64_t*> wanted[] = {
      {14, &stat.user_ticks}, {15, &stat.system_ticks},  {20, &stat.threads},       {22, &stat.start_ticks},
      {23, &stat.virtual_bytes}, {24, &stat.resident_pages}, {42, &stat.blkio_ticks},
  };
  for (const auto& [number, out] : wanted) {
    const std::size_t index = number - 3;
    if (index >= fields.size()) return core::Errorf("parse {}: field {} missing", path.string(), number);
    if (!ParseUint(fields[index], *out)) {
      return core::Errorf("parse {}: field {} is not a count: {:?}", path.string(), number, fields[index]);
    }
  }
  return stat;
}

core::Result<std::uint64_t> ReadMemTotal(const std::filesystem::path& proc) {
  const std::filesystem::path path = proc / "meminfo";
  core::Result<std::string> text = ReadWhole(path);
  if (!text) return text.error();
  const std::optional<std::string_view> line = LineAfter(*text, "MemTotal:");
  std::vector<std::string_view> fields;
  if (line) fields = Fields(*line);
  std::uint64_t kib = 0;
  if (fields.size() != 2 || fields[1] != "kB" || !ParseUint(fields[0], kib)) {
    return core::Errorf("parse {}: no MemTotal in kB", path.string());
  }
  return kib * 1024;
}

core::Result<std::uint64_t> ReadBootTime(const std::filesystem::path& proc) {
  const std::filesystem::path path = proc / "stat";
  core::Result<std::string> text = ReadWhole(path);
  if (!text) return text.error();
  const std::optional<std::string_view> line = LineAfter(*text, "btime ");
  std::uint64_t seconds = 0;
  if (!line || !ParseUint(*line, seconds)) return core::Errorf("parse {}: no btime", path.string());
  return seconds;
}

core::Result<std::uint64_t> ReadSoftLimit(const std::filesystem::path& proc, std::string_view name) {
  const std::filesystem::path path = proc / "self" / "limits";
  core::Result<std::string> text = ReadWhole(path);
  if (!text) return text.error();
  const std::optional<std::string_view> line = LineAfter(*text, name);
  std::vector<std::string_view> fields;
  if (line) fields = Fields(*line);
  if (fields.empty()) return core::Errorf("parse {}: no {:?} row", path.string(), name);
  if (fields[0] == "unlimited") return std::numeric_limits<std::uint64_t>::max();
  std::uint64_t limit = 0;
  if (!ParseUint(fields[0], limit)) return core::Errorf("parse {}: {:?} is not a limit", path.string(), fields[0]);
  return limit;
}

core::Result<std::uint64_t> CountOpenFds(const std::filesystem::path& proc) {
  const std::filesystem::path path = proc / "self" / "fd";
  std::error_code ec;
  std::uint64_t count = 0;
  for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) ++count;
  if (ec) return core::Errorf("read {}: {}", path.string(), ec.message());
  return count;
}

std::uint64_t ClockTicksPerSecond() {
  static const std::uint64_t ticks = static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK));
  return ticks;
}

std::uint64_t PageSize() {
  static const std::uint64_t size = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace metrics
