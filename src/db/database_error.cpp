#include "db/database_error.hpp"

#include <cctype>
#include <charconv>

namespace db {
namespace {

// Drivers put their names in front of the text: "[Oracle][ODBC][Ora]ORA-00942: ...",
// "[unixODBC][Driver Manager]Can't open lib ...".
std::string_view StripDriverPrefixes(std::string_view message) {
  while (true) {
    while (!message.empty() && message.front() == ' ') message.remove_prefix(1);
    if (!message.starts_with('[')) break;
    const std::size_t close = message.find(']');
    if (close == std::string_view::npos) break;
    message.remove_prefix(close + 1);
  }
  while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back()))) message.remove_suffix(1);
  return message;
}

int OracleNumber(std::string_view sqlstate, std::string_view message) {
  if (message.starts_with("ORA-")) {
    int number = 0;
    const char* begin = message.data() + 4;
    auto [end, ec] = std::from_chars(begin, message.data() + message.size(), number);
    if (ec == std::errc() && end != begin) return number;
  }
  if (sqlstate == "42S02" || sqlstate == "42P01") return 942;
  if (sqlstate == "42000" || sqlstate == "42601") return 923;
  return 0;
}

}  // namespace

DatabaseError::DatabaseError(std::string sqlstate, std::string_view message)
    : sqlstate_(std::move(sqlstate)),
      message_(StripDriverPrefixes(message)),
      number_(OracleNumber(sqlstate_, message_)) {}

}  // namespace db
