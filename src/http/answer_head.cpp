#include "http/answer_head.hpp"

#include <charconv>
#include <ctime>
#include <string_view>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "core/text.hpp"

namespace http {
namespace {

// The Date header's form (RFC 9110, IMF-fixdate), independent of the locale.
// It changes once a second: each thread keeps the text of the current one.
const std::string& HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t formatted_second = -1;
  thread_local std::string formatted;
  const std::time_t now = std::time(nullptr);
  if (now != formatted_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    formatted = fmt::format("{}, {:02d} {} {} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                            kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    formatted_second = now;
  }
  return formatted;
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

void AppendNumber(std::string& out, std::size_t number) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof(digits), number).ptr;
  out.append(digits, end);
}

}  // namespace

bool BodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

void AppendAnswerHead(std::string& out, int status, const Headers& headers, Framing framing, bool closes) {
  out.append("HTTP/1.1 ");
  AppendNumber(out, static_cast<std::size_t>(status));
  out.push_back(' ');
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  out.append(reason.data(), reason.size());
  out.append("\r\n");
  bool dated = false;
  for (const HeaderField& field : headers) {
    if (EqualFold(field.name, "Content-Length") || EqualFold(field.name, "Transfer-Encoding")) continue;
    if (closes && EqualFold(field.name, "Connection")) continue;
    dated = dated || EqualFold(field.name, "Date");
    AppendField(out, field.name, core::Trim(field.value, core::kBlanks));
  }
  if (!dated) AppendField(out, "Date", HttpDate());
  switch (framing.kind) {
    case Framing::Kind::kLength:
      if (BodyAllowed(status)) {
        out.append("Content-Length: ");
        AppendNumber(out, framing.length);
        out.append("\r\n");
      }
      break;
    case Framing::Kind::kChunked:
      AppendField(out, "Transfer-Encoding", "chunked");
      break;
    case Framing::Kind::kUntilClose:
      break;
  }
  if (closes) AppendField(out, "Connection", "close");
  out.append("\r\n");
}

}  // namespace http
