// Binding, validation and the two error body shapes, answered by the real server.

#include "http/rest_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/router.hpp"
#include "http_test_client.hpp"
#include "tracing/tracer.hpp"
#include "wire/service_error.hpp"

namespace http {
namespace {

using ::testing::HasSubstr;

struct ArchiveUri {
  std::string archive_id;
  std::string owner;

  static constexpr auto UriFields() {
    return std::tuple{UriField<ArchiveUri>{"id", &ArchiveUri::archive_id},
                      UriField<ArchiveUri>{"owner", &ArchiveUri::owner}};
  }
  std::vector<FieldCheck> ValidationChecks() const {
    return {{"id", &archive_id, "required,gt=0"}, {"owner", &owner, "username-custom"}};
  }
};

TEST(Validate, FailedRulesByFieldPath) {
  const struct {
    std::string value;
    std::string_view rules;
    std::optional<wire::ValidationErrorField> failure;
  } cases[] = {
      {"", "required,gt=0", wire::ValidationErrorField{"required", ""}},
      {"x", "required,gt=0", std::nullopt},
      {"ab", "gt=2", wire::ValidationErrorField{"gt", "2"}},
      {"äöü", "gt=2", std::nullopt},
      {"john.doe_1", "username-custom", std::nullopt},
      {"john doe", "username-custom", wire::ValidationErrorField{"username-custom", ""}},
      {"p@ss#1!", "password-custom", std::nullopt},
      {"p;ss", "password-custom", wire::ValidationErrorField{"password-custom", ""}},
  };
  for (const auto& c : cases) {
    auto failures = CheckFields({{"fields.0.value", &c.value, c.rules}});
    ASSERT_TRUE(failures.ok());
    if (!c.failure) {
      EXPECT_TRUE(failures->empty()) << c.value << " " << c.rules;
      continue;
    }
    ASSERT_EQ(failures->size(), 1u) << c.value << " " << c.rules;
    EXPECT_EQ(failures->at("fields.0.value").key, c.failure->key);
    EXPECT_EQ(failures->at("fields.0.value").condition, c.failure->condition);
  }
  std::string value = "x";
  EXPECT_FALSE(CheckFields({{"id", &value, "no-such-rule"}}).ok());
}

class RestServiceTest : public ::testing::Test {
 protected:
  // Answers through ResponseError with the error the test sets, or binds the path parameters.
  RestServiceTest()
      : server_([this](RequestContext& c) {
          router_.Serve(c);
        }) {}

  void SetUp() override {
    router_.Post("/fail", [this](RequestContext& c) { rest_.ResponseError(c, error_); });
    router_.Post("/archive/:id/:owner", [this](RequestContext& c) {
      ArchiveUri uri;
      if (core::Error err = rest_.BindUri(c, uri)) return rest_.ResponseError(c, err);
      c.Data(200, "text/plain", uri.archive_id + "/" + uri.owner);
    });
    router_.Post("/traced", [this](RequestContext& c) {
      auto [ctx, span] = tracing::GetTracer("test").Start(c.ctx(), "traced");
      c.SetCtx(ctx);
      trace_id_ = span->Context().trace_id.Hex();
      rest_.ResponseError(c, wire::NewBadRequest("no"));
    });
  }

  RestService rest_;
  Router router_;
  core::Error error_;
  std::string trace_id_;
  testing::RunningServer server_;
};

TEST_F(RestServiceTest, ServiceErrorFoundThroughWrappersDecidesTheAnswer) {
  error_ = core::Wrap("outer", core::Wrap("inner", wire::NewBadRequest("bad credentials", core::NewError("refused"))));
  auto answer = testing::Fetch(server_.port(), "POST", "/fail");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(answer.body, R"({"code":"bad request","httpCode":400,"title":"Bad request","message":"bad credentials",)"
                         R"("error":"refused","traceID":"00000000000000000000000000000000"})");
}

TEST_F(RestServiceTest, ValidationErrorCarriesItsRulesAndNoSource) {
  error_ = wire::NewValidationError("validation error", {{"id", {"required", ""}}});
  auto answer = testing::Fetch(server_.port(), "POST", "/fail");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, R"({"code":"validation error","httpCode":400,"title":"Validation request error",)"
                         R"("message":"validation error","errors":{"id":{"key":"required","condition":""}},)"
                         R"("traceID":"00000000000000000000000000000000"})");
}

TEST_F(RestServiceTest, AnyOtherErrorIsTheInternalServiceErrorRecord) {
  error_ = core::Wrap("module_use_case useCase GetRows Wait failed", core::NewError("boom"));
  auto answer = testing::Fetch(server_.port(), "POST", "/fail");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body,
            R"({"code":"internal server error","Title":"Internal server error","Message":"unhandled server error",)"
            R"("HttpCode":500,"SourceError":{},"Errors":null})");
}

TEST_F(RestServiceTest, TraceIdIsThatOfTheRequestsSpan) {
  auto answer = testing::Fetch(server_.port(), "POST", "/traced");
  EXPECT_THAT(answer.body, HasSubstr("\"traceID\":\"" + trace_id_ + "\""));
}

TEST_F(RestServiceTest, BindUriFillsAndValidatesPathParameters) {
  auto good = testing::Fetch(server_.port(), "POST", "/archive/42/john.doe");
  EXPECT_EQ(good.status, 200);
  EXPECT_EQ(good.body, "42/john.doe");

  auto bad = testing::Fetch(server_.port(), "POST", "/archive/42/john%20doe");
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(bad.body, HasSubstr(R"("errors":{"owner":{"key":"username-custom","condition":""}})"));
}

}  // namespace
}  // namespace http
