// The tracing, request-log and recovery middlewares in a real server, their
// lines caught by a destination of the system logger.

#include "http/middlewares.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/router.hpp"
#include "http_test_client.hpp"
#include "logging/system_logger.hpp"
#include "tracing/span_context.hpp"
#include "unit/logging/logging_fixtures.hpp"

namespace http {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kCallerTrace = "4bf92f3577b34da6a3ce929d0e0e4736";

class MiddlewaresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::System().Core().ReplaceDestinations({hook_});
    router_.Use(Tracing(), LogMiddleware({formatter, {"/quiet"}, with_response_}), RecoveryMiddleware());
    router_.Get("/ok", [this](RequestContext& c) {
      trace_ids_.push_back(tracing::TraceIdText(c.ctx()));
      c.Data(200, "application/json; charset=utf-8", R"({"a":1})");
    });
    router_.Get("/quiet", [](RequestContext& c) { c.Data(200, "text/plain", "shh"); });
    router_.Get("/fault", [](RequestContext&) { throw std::runtime_error("handler fault"); });
    router_.Get("/private", [](RequestContext& c) {
      c.Error(core::NewError("first"));
      c.Error(core::NewError("second"));
      c.Data(200, "text/plain", "");
    });
  }
  void TearDown() override { logging::System().Core().ReplaceDestinations({}); }

  std::vector<std::string> RequestLines() const {
    std::vector<std::string> lines;
    for (const auto& line : hook_->Lines()) {
      if (line.find("incoming request") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  bool with_response_ = false;
  std::shared_ptr<logging_test::MemoryHook> hook_ = std::make_shared<logging_test::MemoryHook>();
  Router router_;
  std::vector<std::string> trace_ids_;
  core::Context run_ctx_ = tracing::WithSpanContext(
      core::Context::Background(),
      tracing::SpanContext{tracing::TraceId{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
                           tracing::SpanId{{1, 1, 1, 1, 1, 1, 1, 1}}, 1});
  testing::RunningServer server_{[this](RequestContext& c) { router_.Serve(c); }, {}, run_ctx_};
};

TEST_F(MiddlewaresTest, RequestsWithoutTraceHeadersJoinTheRunTrace) {
  testing::Fetch(server_.port(), "GET", "/ok");
  testing::Fetch(server_.port(), "GET", "/ok?x=1",  {},
                 fmt::format("traceparent: 00-{}-00f067aa0ba902b7-01\r\n", kCallerTrace));
  ASSERT_EQ(trace_ids_.size(), 2u);
  EXPECT_EQ(trace_ids_[0], "0102030405060708090a0b0c0d0e0f10");
  EXPECT_EQ(trace_ids_[1], kCallerTrace);

  auto lines = RequestLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr(R"(logLevel=info message="incoming request | StatusCode=200 | Method=GET | Path=/ok")"));
  EXPECT_THAT(lines[0], HasSubstr("traceId=0102030405060708090a0b0c0d0e0f10"));
  EXPECT_THAT(lines[1], HasSubstr("Path=/ok?x=1\""));
  EXPECT_THAT(lines[1], HasSubstr(fmt::format("traceId={}", kCallerTrace)));
}

TEST_F(MiddlewaresTest, SkippedPathsLeaveNoLine) {
  testing::Fetch(server_.port(), "GET", "/quiet");
  EXPECT_TRUE(RequestLines().empty());
}

TEST_F(MiddlewaresTest, PrivateErrorsRaiseTheLineToErrorLevel) {
  testing::Fetch(server_.port(), "GET", "/private");
  auto lines = RequestLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(R"(logLevel=error message="incoming request | StatusCode=200 | Method=GET | )"
                                  R"(Path=/private | Error=Error #01: first\nError #02: second\n")"));
}

TEST_F(MiddlewaresTest, FaultIsAnsweredWith500AndReported) {
  auto answer = testing::Fetch(server_.port(), "GET", "/fault");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, R"({"Message":"internal server error"})");
  EXPECT_EQ(testing::Fetch(server_.port(), "GET", "/ok").status, 200) << "the server goes on";

  auto lines = hook_->Lines();
  const auto report = std::find_if(lines.begin(), lines.end(),
                                   [](const auto& line) { return line.find("[Recovery] ") != std::string::npos; });
  ASSERT_NE(report, lines.end());
  EXPECT_THAT(*report, HasSubstr("panic recovered:"));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const auto& line) { return line.find("handler fault") != std::string::npos; }));
  EXPECT_THAT(RequestLines().front(), HasSubstr("StatusCode=500 | Method=GET | Path=/fault"));
}

TEST(LogMiddlewareFormatter, AppendsErrorAndBodyWhenPresent) {
  LogParams params;
  params.status_code = 201;
  params.method = "POST";
  params.path = "/api/v1/get-dsn";
  EXPECT_EQ(formatter(params), "incoming request | StatusCode=201 | Method=POST | Path=/api/v1/get-dsn");
  params.error_message = "Error #01: x\n";
  params.response_body = "{}";
  EXPECT_EQ(formatter(params),
            "incoming request | StatusCode=201 | Method=POST | Path=/api/v1/get-dsn | Error=Error #01: x\n"
            " | ResponseBody={}");
}

}  // namespace
}  // namespace http
