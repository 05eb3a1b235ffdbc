#pragma once
// The notes of the read_long_values table, the same on every test database
// (tests/support/postgres/read_long_values.sql and its MariaDB twin): 400 rows
// of NULLs, short text and text of over 5,000 characters of one to four bytes.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

inline constexpr int kLongValueRows = 400;

inline std::string Repeated(std::string_view text, int times) {
  std::string out;
  out.reserve(text.size() * static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// The note of row `id`, as stored.
inline std::optional<std::string> LongValueNote(int id) {
  if (id % 7 == 0) return std::nullopt;
  if (id % 5 == 0) return Repeated("é", 3000) + std::to_string(id) + Repeated("x", 2500);
  if (id % 3 == 0) return Repeated("€😀", 2600) + std::to_string(id);
  return "short " + std::to_string(id);
}

// (id, note) of rows of read_long_values, NULL notes as none.
using IdsAndNotes = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Every row of read_long_values as stored, in the order of id.
inline IdsAndNotes StoredLongValues() {
  IdsAndNotes stored;
  for (int id = 1; id <= kLongValueRows; ++id) stored.emplace_back(std::to_string(id), LongValueNote(id));
  return stored;
}

}  // namespace testsupport
