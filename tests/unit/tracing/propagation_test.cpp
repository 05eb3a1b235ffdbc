#include "tracing/propagation.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tracing/baggage.hpp"
#include "tracing/span_context.hpp"

namespace tracing {
namespace {

constexpr std::string_view kTraceId = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr std::string_view kSpanId = "00f067aa0ba902b7";
const std::string kValidTraceParent = fmt::format("00-{}-{}-01", kTraceId, kSpanId);

core::Context ExtractFrom(HeaderMap headers) { return Extract(core::Context::Background(), HeaderMapCarrier(headers)); }

HeaderMap Injected(const core::Context& ctx) {
  HeaderMap headers;
  HeaderMapCarrier carrier(headers);
  Inject(ctx, carrier);
  return headers;
}

struct TraceParentCase {
  std::string name;
  std::string header;
  bool want_sampled;
};
void PrintTo(const TraceParentCase& c, std::ostream* os) { *os << c.name; }

class ValidTraceParent : public testing::TestWithParam<TraceParentCase> {};

TEST_P(ValidTraceParent, IsExtractedAndInjectedAsVersion00) {
  const TraceParentCase& c = GetParam();
  core::Context ctx = ExtractFrom({{"traceparent", c.header}});

  const SpanContext* span = SpanContextFrom(ctx);
  ASSERT_NE(span, nullptr);
  EXPECT_EQ(span->trace_id.Hex(), kTraceId);
  EXPECT_EQ(span->span_id.Hex(), kSpanId);
  EXPECT_EQ(span->Sampled(), c.want_sampled);
  EXPECT_TRUE(span->remote);
  // Passed on as the version this side knows, with the undefined flags cleared.
  EXPECT_EQ(Injected(ctx),
            (HeaderMap{{"traceparent", fmt::format("00-{}-{}-{}", kTraceId, kSpanId, c.want_sampled ? "01" : "00")}}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ValidTraceParent,
    testing::Values(TraceParentCase{"Sampled", kValidTraceParent, true},
                    TraceParentCase{"NotSampled", fmt::format("00-{}-{}-00", kTraceId, kSpanId), false},
                    TraceParentCase{"OtherFlagsMasked", fmt::format("00-{}-{}-09", kTraceId, kSpanId), true},
                    TraceParentCase{"OnlyUnknownFlags", fmt::format("00-{}-{}-fe", kTraceId, kSpanId), false},
                    TraceParentCase{"FutureVersion", fmt::format("cc-{}-{}-01", kTraceId, kSpanId), true},
                    TraceParentCase{"FutureVersionWithMoreFields",
                                    fmt::format("cc-{}-{}-01-what-the-future-holds", kTraceId, kSpanId), true}),
    [](const testing::TestParamInfo<TraceParentCase>& info) { return info.param.name; });

class InvalidTraceParent : public testing::TestWithParam<TraceParentCase> {};

TEST_P(InvalidTraceParent, IsIgnoredWithItsTraceState) {
  core::Context ctx = ExtractFrom({{"traceparent", GetParam().header}, {"tracestate", "congo=t61rcWkgMzE"}});
  EXPECT_EQ(SpanContextFrom(ctx), nullptr);
  EXPECT_TRUE(Injected(ctx).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InvalidTraceParent,
    testing::Values(
        TraceParentCase{"Empty", ""}, TraceParentCase{"Garbage", "not a traceparent"},
        TraceParentCase{"OneCharacterShort", kValidTraceParent.substr(0, 54)},
        TraceParentCase{"Version00WithMoreFields", kValidTraceParent + "-01"},
        TraceParentCase{"Version00WithTrailingBlank", kValidTraceParent + " "},
        TraceParentCase{"FutureVersionFollowedByOtherThanDash", fmt::format("cc-{}-{}-01x", kTraceId, kSpanId)},
        TraceParentCase{"VersionFF", fmt::format("ff-{}-{}-01", kTraceId, kSpanId)},
        TraceParentCase{"UpperCaseVersion", fmt::format("0A-{}-{}-01", kTraceId, kSpanId)},
        TraceParentCase{"UpperCaseTraceId", fmt::format("00-4BF92F3577B34DA6A3CE929D0E0E4736-{}-01", kSpanId)},
        TraceParentCase{"UpperCaseSpanId", fmt::format("00-{}-00F067AA0BA902B7-01", kTraceId)},
        TraceParentCase{"UpperCaseFlags", fmt::format("00-{}-{}-0A", kTraceId, kSpanId)},
        TraceParentCase{"NonHexSpanId", fmt::format("00-{}-00f067aa0ba902bz-01", kTraceId)},
        TraceParentCase{"NonHexFlags", fmt::format("00-{}-{}-0g", kTraceId, kSpanId)},
        TraceParentCase{"ZeroTraceId", fmt::format("00-{}-{}-01", std::string(32, '0'), kSpanId)},
        TraceParentCase{"ZeroSpanId", fmt::format("00-{}-{}-01", kTraceId, std::string(16, '0'))},
        TraceParentCase{"BadFirstSeparator", fmt::format("00_{}-{}-01", kTraceId, kSpanId)},
        TraceParentCase{"BadSecondSeparator", fmt::format("00-{}_{}-01", kTraceId, kSpanId)},
        TraceParentCase{"BadThirdSeparator", fmt::format("00-{}-{}_01", kTraceId, kSpanId)},
        TraceParentCase{"ShiftedFields", fmt::format("00-{}-{}0-1", kTraceId, kSpanId)},
        TraceParentCase{"ShortTraceIdLongFlags", fmt::format("00-{}-{}-011", kTraceId.substr(1), kSpanId)}),
    [](const testing::TestParamInfo<TraceParentCase>& info) { return info.param.name; });

struct TraceStateCase {
  std::string name;
  std::string header;  // repeated fields arrive joined with ","
  std::string want;    // empty: no tracestate is passed on
};
void PrintTo(const TraceStateCase& c, std::ostream* os) { *os << c.name; }

class TraceState : public testing::TestWithParam<TraceStateCase> {};

TEST_P(TraceState, IsPassedOnWholeOrNotAtAll) {
  const TraceStateCase& c = GetParam();
  HeaderMap headers = Injected(ExtractFrom({{"traceparent", kValidTraceParent}, {"tracestate", c.header}}));
  EXPECT_EQ(headers.count("tracestate") ? headers["tracestate"] : "", c.want);
  EXPECT_EQ(headers["traceparent"], kValidTraceParent);  // a bad tracestate never spoils the traceparent
}

std::string Entries(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += fmt::format("{}bar{:02}={:02}", out.empty() ? "" : ",", i + 1, i + 1);
  return out;
}

// Printable ASCII but "," and "=": every character a value may hold.
std::string AllValueCharacters() {
  std::string value;
  for (char c = 0x20; c <= 0x7e; ++c) {
    if (c != ',' && c != '=') value += c;
  }
  return value;
}

// The cases of the W3C Trace Context test suite (level 2), by its test names,
// and the members the recommendation allows around them.
INSTANTIATE_TEST_SUITE_P(
    Cases, TraceState,
    testing::Values(
        TraceStateCase{"AsReceived", "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE", "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE"},
        TraceStateCase{"Absent", "", ""},
        // test_tracestate_empty_header: an empty field beside another.
        TraceStateCase{"EmptyHeaderBesideAnother", ",foo=1", "foo=1"},
        // test_tracestate_ows_handling, and empty and blank members.
        TraceStateCase{"BlanksAroundMembers", "foo=1 \t , \t bar=2, \t baz=3", "foo=1,bar=2,baz=3"},
        TraceStateCase{"BlankAndEmptyMembers", " rojo=1 ,\t, ,,congo=2\t", "rojo=1,congo=2"},
        TraceStateCase{"LeadingBlankOfValueKept", "rojo= 1", "rojo= 1"},
        // test_tracestate_multiple_headers_different_keys.
        TraceStateCase{"FieldsJoinedInOrder", "foo=1,bar=2,rojo=1,congo=2,baz=3", "foo=1,bar=2,rojo=1,congo=2,baz=3"},
        // test_tracestate_all_allowed_characters.
        TraceStateCase{"AllAllowedCharacters", "abcdefghijklmnopqrstuvwxyz0123456789_-*/=" + AllValueCharacters(),
                       "abcdefghijklmnopqrstuvwxyz0123456789_-*/=" + AllValueCharacters()},
        TraceStateCase{"AllAllowedCharactersMultiTenant",
                       "abcdefghijklmnopqrstuvwxyz0123456789_-*/@a-z0-9_-*/=" + AllValueCharacters(),
                       "abcdefghijklmnopqrstuvwxyz0123456789_-*/@a-z0-9_-*/=" + AllValueCharacters()},
        TraceStateCase{"MultiTenantKeys", "fw529a3039@dt=1,0tenant@sys=2", "fw529a3039@dt=1,0tenant@sys=2"},
        // One entry per key: a repeated key's later members are dropped, as the recommendation allows.
        TraceStateCase{"RepeatedKeyKeepsFirst", "a=1,b=2,a=3", "a=1,b=2"},
        // test_tracestate_member_count_limit.
        TraceStateCase{"ThirtyTwoMembers", Entries(32), Entries(32)},
        TraceStateCase{"ThirtyThreeMembersDropTheHeader", Entries(33), ""},
        TraceStateCase{"ThirtyTwoMembersAndEmptyOnes", Entries(32) + ", ,", Entries(32)},
        // test_tracestate_key_illegal_characters.
        TraceStateCase{"KeyWithABlankDropsTheHeader", "foo =1,bar=2", ""},
        TraceStateCase{"UpperCaseKeyDropsTheHeader", "FOO=1,bar=2", ""},
        TraceStateCase{"KeyWithADotDropsTheHeader", "foo.bar=1,bar=2", ""},
        TraceStateCase{"NoEqualsDropsTheHeader", "rojo,ok=8", ""},
        TraceStateCase{"NoKeyDropsTheHeader", "=7,ok=8", ""},
        // Keys: a lower-case letter or a digit, then up to 255 of a-z 0-9 _ - * / @.
        // "@" is a key character like the others: no tenant or system part
        // has a length or a shape of its own.
        TraceStateCase{"DigitFirst", "0foo=1", "0foo=1"},
        TraceStateCase{"EmptySystemKept", "foo@=1,bar=2", "foo@=1,bar=2"},
        TraceStateCase{"TwoAtSignsKept", "foo@@bar=1,bar=2", "foo@@bar=1,bar=2"},
        TraceStateCase{"TwoSystemsKept", "foo@bar@baz=1,bar=2", "foo@bar@baz=1,bar=2"},
        TraceStateCase{"SystemStartingWithADigitKept", "t@0v=1", "t@0v=1"},
        TraceStateCase{"TenantOf242Kept", "foo=1," + std::string(242, 't') + "@v=1",
                       "foo=1," + std::string(242, 't') + "@v=1"},
        TraceStateCase{"SystemOf15Kept", "foo=1,t@" + std::string(15, 'v') + "=1",
                       "foo=1,t@" + std::string(15, 'v') + "=1"},
        TraceStateCase{"AtKeyOf256", "foo=1,t@" + std::string(254, 'v') + "=1",
                       "foo=1,t@" + std::string(254, 'v') + "=1"},
        TraceStateCase{"AtKeyOf257DropsTheHeader", "foo=1,t@" + std::string(255, 'v') + "=1", ""},
        TraceStateCase{"AtFirstDropsTheHeader", "@foo=1,bar=2", ""},
        TraceStateCase{"UnderscoreFirstDropsTheHeader", "_foo=1,bar=2", ""},
        TraceStateCase{"UpperCaseSystemDropsTheHeader", "foo@Bar=1,bar=2", ""},
        // test_tracestate_key_length_limit.
        TraceStateCase{"KeyOf256", "foo=1," + std::string(256, 'z') + "=1", "foo=1," + std::string(256, 'z') + "=1"},
        TraceStateCase{"KeyOf257DropsTheHeader", "foo=1," + std::string(257, 'z') + "=1", ""},
        // test_tracestate_value_illegal_characters.
        TraceStateCase{"EqualsInAValueDropsTheHeader", "foo=bar=baz", ""},
        TraceStateCase{"EmptyValueDropsTheHeader", "foo=,bar=3", ""},
        TraceStateCase{"TabInAValueDropsTheHeader", "ok=8,c=tab\there", ""},
        TraceStateCase{"NonAsciiValueDropsTheHeader", "ok=8,d=caf\xc3\xa9", ""},
        TraceStateCase{"LongestValue", "a=" + std::string(256, 'v'), "a=" + std::string(256, 'v')},
        TraceStateCase{"ValueOf257DropsTheHeader", "a=" + std::string(257, 'v') + ",ok=8", ""}),
    [](const testing::TestParamInfo<TraceStateCase>& info) { return info.param.name; });

TEST(Baggage, RoundTripsThroughExtractAndInject) {
  core::Context ctx =
      ExtractFrom({{"baggage",
                    "key1=value1;property1;property2, key2 = value2, key3=value3; propertyKey=propertyValue,"
                    "serverNode=DF%2028,percent=100%25"}});

  const Baggage* baggage = BaggageFrom(ctx);
  ASSERT_NE(baggage, nullptr);
  ASSERT_EQ(baggage->size(), 5u);
  EXPECT_EQ((*baggage)[0].properties.size(), 2u);
  EXPECT_EQ((*baggage)[0].properties[1].key, "property2");
  EXPECT_FALSE((*baggage)[0].properties[1].value.has_value());
  EXPECT_EQ((*baggage)[1].value, "value2");
  EXPECT_EQ((*baggage)[2].properties[0].value, "propertyValue");
  EXPECT_EQ((*baggage)[3].value, "DF 28");
  EXPECT_EQ((*baggage)[4].value, "100%");

  // Baggage travels without a traceparent too.
  EXPECT_EQ(Injected(ctx),
            (HeaderMap{{"baggage",
                        "key1=value1;property1;property2,key2=value2,key3=value3;propertyKey=propertyValue,"
                        "serverNode=DF%2028,percent=100%25"}}));
}

TEST(Baggage, InvalidMembersAreDropped) {
  const Baggage baggage = ParseBaggage(
      "good=1,bad key=2,=3,noequals,quote=a\"b,escape=%zz,cut=%2,emptyprop=2;,blankprop=2; ;x,"
      "badprop=2;p=a b,,empty=,last=3");
  EXPECT_EQ(FormatBaggage(baggage), "good=1,empty=,last=3");
}

TEST(Baggage, InvalidUtf8IsReplaced) {
  const Baggage baggage = ParseBaggage("k=%FFA%C3%A9");
  ASSERT_EQ(baggage.size(), 1u);
  EXPECT_EQ(baggage[0].value,
            "\xef\xbf\xbd"
            "A\xc3\xa9");
  EXPECT_EQ(FormatBaggage(baggage), "k=%EF%BF%BDA%C3%A9");
}

TEST(Baggage, MembersPastTheLimitsAreDropped) {
  std::string many;
  for (std::size_t i = 0; i <= kMaxBaggageMembers; ++i) many += fmt::format("{}k{}=v", i ? "," : "", i);
  const Baggage counted = ParseBaggage(many);
  ASSERT_EQ(counted.size(), kMaxBaggageMembers);
  EXPECT_EQ(counted.back().key, fmt::format("k{}", kMaxBaggageMembers - 1));

  // 8 members of 1000 bytes fit in 8192; the next big one does not, a small one still does.
  std::string big;
  for (int i = 0; i < 9; ++i) big += fmt::format("b{}={},", i, std::string(997, 'v'));
  const Baggage sized = ParseBaggage(big + "small=1");
  ASSERT_EQ(sized.size(), 9u);
  EXPECT_EQ(sized[7].key, "b7");
  EXPECT_EQ(sized[8].key, "small");
  EXPECT_LE(FormatBaggage(sized).size(), kMaxBaggageBytes);
}

TEST(Propagation, NothingIsInjectedWithoutSpanOrBaggage) {
  EXPECT_TRUE(Injected(core::Context::Background()).empty());
  EXPECT_TRUE(Injected(ExtractFrom({{"baggage", "=broken"}})).empty());
}

}  // namespace
}  // namespace tracing
