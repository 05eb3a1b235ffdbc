#include "db/database_error.hpp"

#include <algorithm>
#include <array>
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

// ORA-00028 session killed, 01012 not logged on, 01089 shutdown in progress,
// 02396 idle time exceeded, 03113 end-of-file on the channel, 03114 not
// connected, 03135 lost contact, 12537 and 12547 connection closed or lost,
// 12570 packet reader failure.
constexpr std::array<int, 10> kOracleConnectionLost = {28, 1012, 1089, 2396, 3113, 3114, 3135, 12537, 12547, 12570};

// ORA-12170 connect timeout occurred, 12535 operation timed out.
constexpr std::array<int, 2> kOracleTimedOut = {12170, 12535};
// What the other drivers' texts say when the host did not answer in time
// (libpq's under psqlODBC, the system's under MariaDB's driver).
constexpr std::array<std::string_view, 2> kTimedOutTexts = {"timeout expired", "timed out"};

}  // namespace

bool DatabaseError::TimedOut() const {
  if (sqlstate_ == "HYT00" || sqlstate_ == "HYT01") return true;
  if (message_.starts_with("ORA-")) return std::ranges::find(kOracleTimedOut, number_) != kOracleTimedOut.end();
  return std::ranges::any_of(kTimedOutTexts,
                             [this](std::string_view text) { return message_.find(text) != std::string::npos; });
}

bool DatabaseError::ConnectionLost() const {
  if (sqlstate_.starts_with("08") || sqlstate_ == "57P01" || sqlstate_ == "57P02" || sqlstate_ == "57P03") return true;
  return message_.starts_with("ORA-") && std::ranges::find(kOracleConnectionLost, number_) != kOracleConnectionLost.end();
}

DatabaseError::DatabaseError(std::string sqlstate, std::string_view message)
    : sqlstate_(std::move(sqlstate)),
      message_(StripDriverPrefixes(message)),
      number_(OracleNumber(sqlstate_, message_)) {}

}  // namespace db
