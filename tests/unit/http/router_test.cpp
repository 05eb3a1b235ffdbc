#include "http/router.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "core/abort.hpp"
#include "http_test_client.hpp"

namespace http {
namespace {

using testing::Answer;
using testing::Fetch;
using testing::RunningServer;

// Answers with the matched pattern and the path parameters: "pattern|name=value,...".
void Echo(RequestContext& c) {
  std::string text = std::string(c.FullPath()) + "|";
  for (const auto& [name, value] : c.Params()) text += name + "=" + value + ",";
  c.Data(200, "text/plain", text);
}

struct RouteCase {
  std::string method;
  std::string target;
  int status;
  std::string body;
  std::string location;
};

class RoutingTable : public ::testing::TestWithParam<RouteCase> {
 protected:
  static void SetUpTestSuite() {
    router_ = new Router();
    router_->Get("/api/health-check", Echo);
    auto v1 = router_->Group("/api/v1");
    v1.Get("/info", Echo);
    v1.Post("/get-rows", Echo);
    v1.Post("/archive", Echo);
    v1.Post("/archive/:id/download", Echo);
    v1.Post("/archive/:id/:page_name/export", Echo);
    router_->Group("/api").Group("module/v1").Post("/check-connection", Echo);
    router_->Get("/swagger/*any", Echo);
    router_->Get("/files/special", Echo);
    router_->Get("/files/:name", Echo);
    server_ = new RunningServer([](RequestContext& c) { router_->Serve(c); });
  }
  static void TearDownTestSuite() {
    delete server_;
    delete router_;
  }

  static Router* router_;
  static RunningServer* server_;
};

Router* RoutingTable::router_ = nullptr;
RunningServer* RoutingTable::server_ = nullptr;

TEST_P(RoutingTable, AnswersTheMatchedRoute) {
  const RouteCase& route = GetParam();
  Answer answer = Fetch(server_->port(), route.method, route.target);
  EXPECT_EQ(answer.status, route.status);
  EXPECT_EQ(answer.body, route.body);
  EXPECT_EQ(answer.headers.Get("Location"), route.location);
}

const std::string kNotFound = "404 page not found";

INSTANTIATE_TEST_SUITE_P(
    Routes, RoutingTable,
    ::testing::Values(
        RouteCase{"GET", "/api/health-check", 200, "/api/health-check|", ""},
        RouteCase{"GET", "/api/v1/info?is_local=true", 200, "/api/v1/info|", ""},
        RouteCase{"GET", "http://test/api/v1/info", 200, "/api/v1/info|", ""},
        RouteCase{"POST", "/api/v1/archive", 200, "/api/v1/archive|", ""},
        RouteCase{"POST", "/api/v1/archive/7/download", 200, "/api/v1/archive/:id/download|id=7,", ""},
        RouteCase{"POST", "/api/v1/archive/%37/download", 200, "/api/v1/archive/:id/download|id=7,", ""},
        RouteCase{"POST", "/api/v1/archive/7/p1/export", 200, "/api/v1/archive/:id/:page_name/export|id=7,page_name=p1,",
                  ""},
        RouteCase{"POST", "/api/module/v1/check-connection", 200, "/api/module/v1/check-connection|", ""},
        RouteCase{"GET", "/swagger/index.html", 200, "/swagger/*any|any=/index.html,", ""},
        RouteCase{"GET", "/swagger/dist/ui.js", 200, "/swagger/*any|any=/dist/ui.js,", ""},
        RouteCase{"GET", "/swagger/", 200, "/swagger/*any|any=/,", ""},
        RouteCase{"GET", "/files/special", 200, "/files/special|", ""},
        RouteCase{"GET", "/files/other", 200, "/files/:name|name=other,", ""},
        // Unmatched paths and methods alike are 404.
        RouteCase{"POST", "/api/v1/check-connection", 404, kNotFound, ""},
        RouteCase{"GET", "/api/v1/get-rows", 404, kNotFound, ""},
        RouteCase{"GET", "/api/v1/archive/7/download", 404, kNotFound, ""},
        RouteCase{"POST", "/api/v1/archive//download", 404, kNotFound, ""},
        RouteCase{"GET", "/swagger", 404, kNotFound, ""},
        RouteCase{"GET", "/nowhere/", 404, kNotFound, ""},
        // A trailing slash leads to the route without it.
        RouteCase{"POST", "/api/v1/get-rows/", 307, "", "/api/v1/get-rows"},
        RouteCase{"GET", "/api/v1/info/?is_local=true", 301,
                  "<a href=\"/api/v1/info?is_local=true\">Moved Permanently</a>.\n\n", "/api/v1/info?is_local=true"}));

TEST(Router, NotFoundIsPlainText) {
  Router router;
  RunningServer server([&router](RequestContext& c) { router.Serve(c); });
  Answer answer = Fetch(server.port(), "GET", "/missing");
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.headers.Get("Content-Type"), "text/plain");
  EXPECT_EQ(answer.body, kNotFound);
}

TEST(Router, TellsWhichRequestsRunWithoutBlocking) {
  Router router;
  router.Post("/api/v1/get-rows", Echo);
  const RouterGroup quick = router.NonBlocking();
  quick.Get("/api/health-check", Echo);
  quick.Group("/api/v1").Get("/archive/:id", Echo);
  router.Group("/api").Get("/slow", Echo);  // a group made before stays blocking

  struct Case {
    std::string method;
    std::string path;
    bool non_blocking;
  };
  const Case cases[] = {
      {"GET", "/api/health-check", true},
      {"GET", "/api/v1/archive/7", true},
      {"POST", "/api/v1/get-rows", false},
      {"GET", "/api/slow", false},
      {"GET", "/missing", true},            // the 404 runs only the global middlewares
      {"GET", "/api/health-check/", true},  // so does the redirect
      {"DELETE", "/api/v1/get-rows", true},
  };
  for (const Case& c : cases) {
    Request request{.method = c.method, .path = c.path};
    EXPECT_EQ(router.RunsWithoutBlocking(request), c.non_blocking) << c.method << " " << c.path;
  }
}

TEST(Router, RefusesBadPatterns) {
  Router router;
  router.Post("/archive/:id/download", Echo);
  EXPECT_THROW(router.Post("/archive/:id/download", Echo), core::Abort);
  EXPECT_THROW(router.Post("/archive/:key/export", Echo), core::Abort);
  EXPECT_THROW(router.Get("/swagger/*any/more", Echo), core::Abort);
  EXPECT_NO_THROW(router.Get("/archive/:id/download", Echo));  // another method
}

// Records what a request does as it passes the chain.
class Trace {
 public:
  void Add(std::string step) {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(step));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(steps_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> steps_;
};

HandlerFunc Step(Trace& trace, std::string name) {
  return [&trace, name](RequestContext& c) {
    trace.Add(name + " before " + std::string(c.FullPath()));
    c.Next();
    trace.Add(name + " after");
  };
}

class Chain : public ::testing::Test {
 protected:
  Chain() {
    router_.Use(Step(trace_, "outer"), Step(trace_, "inner"));
    router_.Post("/load-data",
                 [this](RequestContext& c) {
                   trace_.Add("bind");
                   c.Set("body", std::string("request"));
                 },
                 [this](RequestContext& c) {
                   const std::any* body = c.Get("body");
                   trace_.Add("stream " + (body ? std::any_cast<std::string>(*body) : "nothing"));
                   c.Data(200, "text/plain", "streamed");
                 });
    router_.Post("/guarded",
                 [this](RequestContext& c) {
                   trace_.Add("guard");
                   c.Abort();
                   c.Data(401, "text/plain", "no");
                 },
                 [this](RequestContext&) { trace_.Add("never"); });
  }

  Trace trace_;
  Router router_;
  RunningServer server_{[this](RequestContext& c) { router_.Serve(c); }};
};

TEST_F(Chain, RunsGlobalMiddlewaresAroundTheRouteHandlers) {
  Answer answer = Fetch(server_.port(), "POST", "/load-data");
  EXPECT_EQ(answer.body, "streamed");
  EXPECT_THAT(trace_.Take(), ::testing::ElementsAre("outer before /load-data", "inner before /load-data", "bind",
                                                    "stream request", "inner after", "outer after"));
}

TEST_F(Chain, AbortStopsTheRestButTheOuterHandlersFinish) {
  Answer answer = Fetch(server_.port(), "POST", "/guarded");
  EXPECT_EQ(answer.status, 401);
  EXPECT_THAT(trace_.Take(), ::testing::ElementsAre("outer before /guarded", "inner before /guarded", "guard",
                                                    "inner after", "outer after"));
}

TEST_F(Chain, UnmatchedRequestsPassTheGlobalMiddlewares) {
  Answer answer = Fetch(server_.port(), "GET", "/load-data");
  EXPECT_EQ(answer.status, 404);
  EXPECT_THAT(trace_.Take(), ::testing::ElementsAre("outer before ", "inner before ", "inner after", "outer after"));
}

TEST_F(Chain, RedirectsSkipTheMiddlewares) {
  Answer answer = Fetch(server_.port(), "POST", "/load-data/");
  EXPECT_EQ(answer.status, 307);
  EXPECT_THAT(trace_.Take(), ::testing::IsEmpty());
}

// What a middleware sees of the answer once the chain has returned.
struct Seen {
  int status = 0;
  std::int64_t size = 0;
  bool written = false;
  std::string errors;
};

struct WriterCase {
  std::string name;
  HandlerFunc handler;
  Seen seen;
  int wire_status;
  std::string wire_body;
};

class WriterState : public ::testing::TestWithParam<WriterCase> {};

TEST_P(WriterState, IsVisibleAfterTheChain) {
  const WriterCase& test = GetParam();
  std::promise<Seen> observed;
  Router router;
  router.Use([&observed](RequestContext& c) {
    c.Next();
    observed.set_value({c.Writer().Status(), c.Writer().Size(), c.Writer().Written(), c.ErrorsText()});
  });
  router.Get("/route", test.handler);
  RunningServer server([&router](RequestContext& c) { router.Serve(c); });

  Answer answer = Fetch(server.port(), "GET", test.name == "unmatched" ? "/elsewhere" : "/route");
  const Seen seen = observed.get_future().get();
  EXPECT_EQ(seen.status, test.seen.status);
  EXPECT_EQ(seen.size, test.seen.size);
  EXPECT_EQ(seen.written, test.seen.written);
  EXPECT_EQ(seen.errors, test.seen.errors);
  EXPECT_EQ(answer.status, test.wire_status);
  EXPECT_EQ(answer.body, test.wire_body);
  EXPECT_EQ(answer.headers.Get("Content-Length"), std::to_string(test.wire_body.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, WriterState,
    ::testing::Values(
        WriterCase{"status_only", [](RequestContext& c) { c.Writer().WriteHeader(200); }, {200, -1, false, ""}, 200, ""},
        WriterCase{"data", [](RequestContext& c) { c.Data(201, "text/plain", "abc"); }, {201, 3, true, ""}, 201, "abc"},
        WriterCase{"head_now",
                   [](RequestContext& c) {
                     c.Writer().WriteHeader(202);
                     c.Writer().WriteHeaderNow();
                   },
                   {202, 0, true, ""},
                   202,
                   ""},
        WriterCase{"status_after_body_is_ignored",
                   [](RequestContext& c) {
                     (void)c.Writer().Write("x");
                     c.Writer().WriteHeader(500);
                   },
                   {200, 1, true, ""},
                   200,
                   "x"},
        WriterCase{"private_errors",
                   [](RequestContext& c) {
                     c.Error(core::NewError("first"));
                     c.Error(core::Wrap("second", core::NewError("cause")));
                   },
                   {200, -1, false, "Error #01: first\nError #02: second: cause\n"},
                   200,
                   ""},
        // The body of a 404 is written after the middlewares have returned.
        WriterCase{"unmatched", Echo, {404, -1, false, ""}, 404, kNotFound}),
    [](const auto& info) { return info.param.name; });

// Copies every body write, as a logging middleware would.
class CopyingWriter : public ResponseWriterWrapper {
 public:
  using ResponseWriterWrapper::ResponseWriterWrapper;
  core::Error Write(std::string_view data) override {
    copy += data;
    return ResponseWriterWrapper::Write(data);
  }
  std::string copy;
};

TEST(ResponseWriterWrapper, SeesEveryBodyWrite) {
  std::promise<std::string> copied;
  Router router;
  router.Use([&copied](RequestContext& c) {
    CopyingWriter& writer = c.WrapWriter<CopyingWriter>();
    c.Next();
    copied.set_value(writer.copy);
  });
  router.Get("/json", [](RequestContext& c) {
    c.Writer().Header().Set("Content-Type", "application/json; charset=utf-8");
    (void)c.Writer().Write("{\"a\":");
    (void)c.Writer().Write("1}");
  });
  RunningServer server([&router](RequestContext& c) { router.Serve(c); });

  Answer answer = Fetch(server.port(), "GET", "/json");
  EXPECT_EQ(answer.body, "{\"a\":1}");
  EXPECT_EQ(answer.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(copied.get_future().get(), "{\"a\":1}");
}

}  // namespace
}  // namespace http
