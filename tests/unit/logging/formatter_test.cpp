#include "logging/formatter.hpp"

#include <time.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tracing/span_context.hpp"

namespace logging {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Local time in these tests is three hours ahead of UTC.
const bool kZoneSet = [] {
  setenv("TZ", "XYZ-3", 1);
  tzset();
  return true;
}();

const auto kTime = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 10h + 2min + 11s + 123ms;
constexpr std::string_view kLineStart = "time=\"2024-05-01 13:02:11\" logLevel=info";

std::string TextLine(const std::string& message, const Fields& fields) {
  Record record;
  record.time = kTime;
  record.message = message;
  record.fields = fields;
  std::string line;
  EXPECT_FALSE(NewTextFormatter()->Format(record, line));
  return line;
}

struct LineCase {
  std::string name;
  std::string message;
  Fields fields;
  std::string rest;  // what follows the level
};

void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

class TextLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(TextLineTest, WritesPairsInOrder) {
  const LineCase& c = GetParam();
  EXPECT_EQ(TextLine(c.message, c.fields), std::string(kLineStart) + c.rest + "\n");
}

const core::Error kWrapped =
    core::Wrap("module_use_case useCase GetColumns Connect failed", core::NewError("ORA-12541"));

INSTANTIATE_TEST_SUITE_P(
    Cases, TextLineTest,
    ::testing::Values(
        LineCase{"BareMessage", "plugin-service", {}, " message=plugin-service"},
        LineCase{"MessageWithBlanksIsQuoted", "plugin-service registry success", {},
                 " message=\"plugin-service registry success\""},
        LineCase{"EmptyMessageLeftOut", "", {{"serviceName", "database-oracle"}}, " serviceName=database-oracle"},
        LineCase{"BareCharacters", "a-b.c/d@e^f_g+h09", {}, " message=a-b.c/d@e^f_g+h09"},
        LineCase{"QuoteAndBackslashEscaped", "say \"hi\" \\ ok", {}, R"( message="say \"hi\" \\ ok")"},
        LineCase{"ControlCharactersEscaped", std::string("a\nb\tc\rd\x01" "e\x7f\a\b\f\v"), {},
                 R"( message="a\nb\tc\rd\x01e\x7f\a\b\f\v")"},
        LineCase{"NonAsciiKeptButQuoted", "Привет", {{"name", "naïve"}}, " message=\"Привет\" name=\"naïve\""},
        LineCase{"InvalidUtf8AndC1ControlsEscaped", "\xff\xc2\x85 \xe2\x80\xa8", {},
                 R"( message="\xff\u0085 \u2028")"},
        LineCase{"EmptyFieldQuoted", "m", {{"empty", ""}}, " message=m empty=\"\""},
        LineCase{"FieldsSortedByByteOrder", "m",
                 {{"zeta", 1}, {"traceId", "00"}, {"alpha", 2}, {"Datetime", 3}, {"instanceID", "0"}},
                 " message=m Datetime=3 alpha=2 instanceID=0 traceId=00 zeta=1"},
        LineCase{"CollidingKeysPrefixed", "real",
                 {{"message", "added"}, {"time", "t"}, {"logLevel", "l"}, {"a", 1}, {"fields.z", 2}, {"g", 3}},
                 " message=real a=1 fields.logLevel=l fields.message=added fields.time=t fields.z=2 g=3"},
        LineCase{"Durations", "m",
                 {{"a", std::chrono::milliseconds(1500)}, {"b", std::chrono::microseconds(850)}, {"c", 90s}},
                 " message=m a=1.5s b=\"850µs\" c=1m30s"},
        LineCase{"Errors", "m", {{"error", kWrapped}, {"none", core::Error()}},
                 " message=m error=\"module_use_case useCase GetColumns Connect failed: ORA-12541\" none=\"<nil>\""},
        LineCase{"Numbers", "m",
                 {{"a", -5},
                  {"b", std::numeric_limits<std::uint64_t>::max()},
                  {"c", 1.5},
                  {"d", 1e6},
                  {"e", 0.0001},
                  {"f", true}},
                 " message=m a=-5 b=18446744073709551615 c=1.5 d=1e+06 e=0.0001 f=true"}),
    [](const auto& info) { return info.param.name; });

// The last stage of a chain that cannot write.
class FailingFormatter final : public Formatter {
 public:
  core::Error Format(Record&, std::string&) const override { return core::NewError("disk on fire"); }
};

UserIdLookup UserFromContext(const core::ContextKey<std::uint64_t>& key) {
  return [&key](const core::Context& ctx) -> std::optional<std::uint64_t> {
    const auto* id = ctx.Value(key);
    return id ? std::optional(*id) : std::nullopt;
  };
}

std::string FormatWithChain(Record& record, UserIdLookup lookup = nullptr) {
  std::string line;
  EXPECT_FALSE(NewSystemFormatter(std::move(lookup))->Format(record, line));
  return line;
}

TEST(FormatterChainTest, TraceIdOfTheContextsSpan) {
  tracing::SpanContext span;
  span.trace_id.bytes = {0x4b, 0xf9, 0x2f, 0x35, 0x77, 0xb3, 0x4d, 0xa6,
                         0xa3, 0xce, 0x92, 0x9d, 0x0e, 0x0e, 0x47, 0x36};
  span.span_id.bytes = {0, 0xf0, 0x67, 0xaa, 0x0b, 0xa9, 0x02, 0xb7};
  Record record;
  record.context = tracing::WithSpanContext(core::Context::Background(), span);
  EXPECT_THAT(FormatWithChain(record), HasSubstr(" traceId=4bf92f3577b34da6a3ce929d0e0e4736"));
}

TEST(FormatterChainTest, TraceIdIsZerosWithoutContextOrSpan) {
  const std::string zeros = " traceId=" + std::string(32, '0');
  Record without_context;
  EXPECT_THAT(FormatWithChain(without_context), HasSubstr(zeros));
  Record without_span;
  without_span.context = core::Context::Background();
  EXPECT_THAT(FormatWithChain(without_span), HasSubstr(zeros));
}

TEST(FormatterChainTest, DatetimeIsAddedOnceSoEveryDestinationWritesTheSameValue) {
  Record record;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  const std::string first = FormatWithChain(record);
  const auto* datetime = record.fields.Find("Datetime");
  ASSERT_NE(datetime, nullptr);
  const auto value = std::get<std::int64_t>(datetime->value());
  EXPECT_GE(value, before);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(FormatWithChain(record), first);
}

TEST(FormatterChainTest, UserIdOnlyWhenTheContextCarriesOne) {
  static const core::ContextKey<std::uint64_t> kUserKey;
  const UserIdLookup lookup = UserFromContext(kUserKey);

  Record with_user;
  with_user.context = core::WithValue(core::Context::Background(), kUserKey, std::uint64_t{42});
  EXPECT_THAT(FormatWithChain(with_user, lookup), HasSubstr(" userId=42"));

  Record without_user;
  without_user.context = core::Context::Background();
  EXPECT_THAT(FormatWithChain(without_user, lookup), Not(HasSubstr("userId")));

  Record no_lookup;
  no_lookup.context = with_user.context;
  EXPECT_THAT(FormatWithChain(no_lookup), Not(HasSubstr("userId")));
}

TEST(FormatterChainTest, EachStageWrapsTheFailureBelowIt) {
  const auto chain = WithUserId(nullptr, WithTraceId(WithDatetime(std::make_shared<FailingFormatter>())));
  Record record;
  std::string line;
  EXPECT_EQ(chain->Format(record, line).Text(),
            "tools formatters WithUserId Format Format failed: tools formatters WithTraceId Format Format failed: "
            "tools formatters WithDatetime Format Format failed: disk on fire");
}

}  // namespace
}  // namespace logging
