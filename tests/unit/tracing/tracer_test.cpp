#include "tracing/tracer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/abort.hpp"
#include "tracing/propagation.hpp"

namespace tracing {
namespace {

constexpr std::string_view kCallerTraceId = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr std::string_view kCallerSpanId = "00f067aa0ba902b7";

core::Context ExtractFrom(const core::Context& ctx, HeaderMap headers) {
  return Extract(ctx, HeaderMapCarrier(headers));
}

TEST(Tracer, RootSpanStartsANewSampledTrace) {
  auto [ctx, span] = GetTracer("cmd").Start(core::Context::Background(), "Run");

  EXPECT_EQ(span->Name(), "Run");
  EXPECT_EQ(span->Kind(), SpanKind::kInternal);
  EXPECT_FALSE(span->Parent().IsValid());
  EXPECT_TRUE(span->Context().IsValid());
  EXPECT_TRUE(span->Context().Sampled());
  EXPECT_FALSE(span->Context().remote);
  ASSERT_NE(SpanContextFrom(ctx), nullptr);
  EXPECT_EQ(SpanContextFrom(ctx)->span_id, span->Context().span_id);
  EXPECT_EQ(SpanFrom(ctx), span);
  EXPECT_EQ(TraceIdText(ctx), span->Context().trace_id.Hex());

  auto [other_ctx, other] = GetTracer("cmd").Start(core::Context::Background(), "Run");
  EXPECT_NE(other->Context().trace_id, span->Context().trace_id);
}

TEST(Tracer, ContextWithoutSpanHasZeroTraceIdText) {
  EXPECT_EQ(TraceIdText(core::Context::Background()), std::string(32, '0'));
}

TEST(Tracer, ChildOfRunSharesItsTrace) {
  auto [run_ctx, run] = GetTracer("cmd").Start(core::Context::Background(), "Run");
  auto [request_ctx, cancel] = core::WithCancel(run_ctx);  // a request context derives from the run context

  auto [ctx, span] = GetTracer("http").Start(request_ctx, "/api/v1/get-rows", SpanKind::kServer);

  EXPECT_EQ(span->Context().trace_id, run->Context().trace_id);
  EXPECT_NE(span->Context().span_id, run->Context().span_id);
  EXPECT_EQ(span->Parent().span_id, run->Context().span_id);
  EXPECT_EQ(span->Kind(), SpanKind::kServer);
  EXPECT_EQ(TraceIdText(ctx), TraceIdText(run_ctx));
  cancel();
}

TEST(Tracer, RequestWithoutTraceHeadersStaysInRunTrace) {
  auto [run_ctx, run] = GetTracer("cmd").Start(core::Context::Background(), "Run");

  core::Context request_ctx = ExtractFrom(run_ctx, {{"traceparent", "not a traceparent"}});
  auto [ctx, span] = GetTracer("http").Start(request_ctx, "/api/v1/info", SpanKind::kServer);

  EXPECT_EQ(span->Context().trace_id, run->Context().trace_id);
  EXPECT_EQ(span->Parent().span_id, run->Context().span_id);
}

TEST(Tracer, ChildOfExtractedParentJoinsCallersTrace) {
  auto [run_ctx, run] = GetTracer("cmd").Start(core::Context::Background(), "Run");
  core::Context request_ctx = ExtractFrom(
      run_ctx,
      {{"traceparent", fmt::format("00-{}-{}-01", kCallerTraceId, kCallerSpanId)}, {"tracestate", "congo=t61"}});

  // Between extraction and the server span, the context holds no local span:
  // the Run span must not pass for the caller's.
  EXPECT_EQ(SpanFrom(request_ctx), nullptr);

  auto [ctx, span] = GetTracer("http").Start(request_ctx, "/api/v1/get-rows", SpanKind::kServer);
  EXPECT_EQ(span->Context().trace_id.Hex(), kCallerTraceId);
  EXPECT_EQ(span->Parent().span_id.Hex(), kCallerSpanId);
  EXPECT_TRUE(span->Parent().remote);
  EXPECT_FALSE(span->Context().remote);
  EXPECT_EQ(span->Context().trace_state, "congo=t61");
  EXPECT_EQ(TraceIdText(ctx), kCallerTraceId);

  // An outgoing call made while serving carries the caller's trace on.
  auto [client_ctx, client] = GetTracer("http-client").Start(ctx, "HTTP PUT", SpanKind::kClient);
  HeaderMap sent;
  HeaderMapCarrier carrier(sent);
  Inject(client_ctx, carrier);
  EXPECT_EQ(sent["traceparent"], fmt::format("00-{}-{}-01", kCallerTraceId, client->Context().span_id.Hex()));
  EXPECT_EQ(sent["tracestate"], "congo=t61");
}

struct SamplerCase {
  const char* name;
  bool has_parent;
  bool parent_remote;
  bool parent_sampled;
  bool want_sampled;
};
void PrintTo(const SamplerCase& c, std::ostream* os) { *os << c.name; }

class Sampler : public testing::TestWithParam<SamplerCase> {};

TEST_P(Sampler, ChildFollowsItsParent) {
  const SamplerCase& c = GetParam();
  core::Context ctx = core::Context::Background();
  SpanContext parent;
  if (c.has_parent) {
    parent.trace_id.bytes[0] = 1;
    parent.span_id.bytes[0] = 2;
    parent.flags = c.parent_sampled ? kSampledFlag : 0;
    parent.remote = c.parent_remote;
    ctx = WithSpanContext(ctx, parent);
  }

  auto [child_ctx, span] = GetTracer("test").Start(ctx, "child");

  EXPECT_EQ(span->Context().Sampled(), c.want_sampled);
  EXPECT_EQ(span->IsRecording(), c.want_sampled);
  EXPECT_TRUE(span->Context().IsValid());  // unsampled spans still get IDs
  if (c.has_parent) {
    EXPECT_EQ(span->Context().trace_id, parent.trace_id);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Sampler,
                         testing::Values(SamplerCase{"Root", false, false, false, true},
                                         SamplerCase{"RemoteSampled", true, true, true, true},
                                         SamplerCase{"RemoteNotSampled", true, true, false, false},
                                         SamplerCase{"LocalSampled", true, false, true, true},
                                         SamplerCase{"LocalNotSampled", true, false, false, false}),
                         [](const testing::TestParamInfo<SamplerCase>& info) { return info.param.name; });

TEST(Span, StatusOkIsFinalAndDescriptionOnlyForErrors) {
  auto [ctx, span] = GetTracer("test").Start(core::Context::Background(), "op");
  EXPECT_EQ(span->GetStatus().code, StatusCode::kUnset);

  span->SetStatus(StatusCode::kError, "boom");
  EXPECT_EQ(span->GetStatus().code, StatusCode::kError);
  EXPECT_EQ(span->GetStatus().description, "boom");

  span->SetStatus(StatusCode::kUnset);
  EXPECT_EQ(span->GetStatus().code, StatusCode::kError);

  span->SetStatus(StatusCode::kOk, "ignored");
  EXPECT_EQ(span->GetStatus().code, StatusCode::kOk);
  EXPECT_EQ(span->GetStatus().description, "");

  span->SetStatus(StatusCode::kError, "too late");
  EXPECT_EQ(span->GetStatus().code, StatusCode::kOk);
}

TEST(Span, AttributesReplaceSameKeyAndFreezeAtEnd) {
  auto [ctx, span] = GetTracer("test").Start(core::Context::Background(), "op");
  span->SetAttribute("http.method", std::string("GET"));
  span->SetAttribute("http.status_code", std::int64_t{200});
  span->SetAttribute("http.status_code", std::int64_t{500});
  span->End();
  span->SetAttribute("late", true);
  span->SetStatus(StatusCode::kError, "late");
  span->End();

  EXPECT_TRUE(span->Ended());
  const std::vector<Attribute> expected = {{"http.method", std::string("GET")},
                                           {"http.status_code", std::int64_t{500}}};
  EXPECT_EQ(span->Attributes(), expected);
  EXPECT_EQ(span->GetStatus().code, StatusCode::kUnset);
}

TEST(Span, UnsampledSpanRecordsNothing) {
  SpanContext parent;
  parent.trace_id.bytes[0] = 1;
  parent.span_id.bytes[0] = 2;
  parent.remote = true;
  auto [ctx, span] = GetTracer("test").Start(WithSpanContext(core::Context::Background(), parent), "op");
  span->SetAttribute("key", std::string("value"));
  span->SetStatus(StatusCode::kError, "boom");
  EXPECT_TRUE(span->Attributes().empty());
  EXPECT_EQ(span->GetStatus().code, StatusCode::kUnset);
}

// Request tasks start children of the Run span and end their own spans while
// the run loop may end the Run span itself.
TEST(Span, StartingAndEndingFromManyTasksIsSafe) {
  auto [run_ctx, run] = GetTracer("cmd").Start(core::Context::Background(), "Run");
  std::vector<std::thread> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&, ctx = run_ctx, t] {
      for (int i = 0; i < 200; ++i) {
        auto [child_ctx, child] = GetTracer("http").Start(ctx, "request", SpanKind::kServer);
        child->SetAttribute("task", std::int64_t{t});
        child->SetStatus(StatusCode::kOk);
        child->End();
        run->SetAttribute("last.task", std::int64_t{t});
      }
      run->End();
    });
  }
  for (std::thread& task : tasks) task.join();
  EXPECT_TRUE(run->Ended());
  ASSERT_EQ(run->Attributes().size(), 1u);
}

TEST(InitTracer, InstallsServiceResourceOnce) {
  InitTracer("database-oracle", "");
  const Resource& resource = GlobalTracerProvider().GetResource();
  EXPECT_EQ(resource.attributes.at("service.name"), "database-oracle");
  EXPECT_EQ(resource.attributes.at("service.version"), "1.0.0");
  EXPECT_EQ(resource.schema_url, kSchemaUrl);
  EXPECT_THROW(InitTracer("database-oracle", "2.0.0"), core::Abort);
}

}  // namespace
}  // namespace tracing
