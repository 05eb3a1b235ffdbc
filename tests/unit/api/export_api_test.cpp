// The export routes of the service's router, served by our server, for a
// source whose exporter writes CSV into memory.

#include "api/export_api.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "api/router.hpp"
#include "csv_exporter.hpp"
#include "http_test_client.hpp"

namespace api {
namespace {

using http::testing::Answer;
using http::testing::Fetch;
using http::testing::TestClient;
using usecase::testing::CsvExporter;

constexpr std::string_view kColumns = R"([{"name":"id","column_type":"number"},{"NAME":"label","Column_Type":"text"}])";

// The router as the service builds it, around the given source.
std::unique_ptr<http::Router> ServiceRouter(const std::shared_ptr<const usecase::Interface>& source) {
  auto rest = std::make_shared<const http::RestService>();
  RouterDeps deps;
  deps.plugin_api = std::make_shared<const Handler>(rest, source);
  deps.export_api = std::make_shared<const ExportHandler>(rest, source);
  const http::HandlerFunc unused = [](http::RequestContext&) {};
  deps.load_data_streams = deps.process_metrics = deps.exposition = deps.swagger = unused;
  deps.request_metrics = [](http::RequestContext& c) { c.Next(); };
  return NewRouter(deps);
}

// A member of an error body (service errors write "message", the internal error "Message"); "-" when absent.
std::string ErrorField(const Answer& answer, std::string_view key) {
  boost::system::error_code ec;
  boost::json::value body = boost::json::parse(answer.body, ec);
  const boost::json::value* field = !ec && body.is_object() ? body.as_object().if_contains(key) : nullptr;
  return field && field->is_string() ? std::string(field->as_string()) : "-";
}

std::string MessageOf(const Answer& answer) {
  const std::string message = ErrorField(answer, "message");
  return message != "-" ? message : ErrorField(answer, "Message");
}

class ExportApiTest : public ::testing::Test {
 protected:
  explicit ExportApiTest(CsvExporter::Settings settings = {})
      : exporter_(std::make_shared<CsvExporter>(settings)), router_(ServiceRouter(exporter_)), server_(*router_) {}

  Answer Post(std::string_view target, std::string_view body = {}) const {
    return Fetch(server_.port(), "POST", target, body);
  }

  std::shared_ptr<CsvExporter> exporter_;
  std::unique_ptr<http::Router> router_;
  http::testing::RunningServer server_;
};

TEST_F(ExportApiTest, ExportAnswersWithTheExportersFileStreamed) {
  const std::string body = std::string(kColumns) + "\n[1,\"one\"]\n[2.5, null]\n\n[3,\"a,\\\"b\\\"\"] ";
  Answer answer = Post("/api/v1/export", body);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "id,label\n1,one\n2.5,\n3,a,\"b\"\n");
  EXPECT_EQ(answer.headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(answer.headers.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(answer.headers.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(exporter_->RowsRead(), 3u);
}

TEST_F(ExportApiTest, UploadEdgeCases) {
  const struct {
    const char* name;
    std::string body;
    int status;
    std::string message;      // of the error body; empty for success
    std::size_t exporter_calls;
  } cases[] = {
      {"empty body", "", 400, "invalid json format", 0},
      {"not JSON", "not even json", 400, "invalid json format", 0},
      {"columns not a list", R"({"name":"id"})", 400, "invalid json format", 0},
      {"only the columns", std::string(kColumns), 200, "", 1},
      {"a row that is an object", std::string(kColumns) + R"([1,"a"] {"id":2})", 500, "unhandled server error", 1},
      {"a row cut short", std::string(kColumns) + R"([1,"a)", 500, "unhandled server error", 1},
      {"too many columns", std::string(kColumns) + "[1,2,3]", 400, "num of expected and actual columns mismatch", 1},
      {"too few columns", std::string(kColumns) + "[1]", 400, "num of expected and actual columns mismatch", 1},
  };
  std::size_t calls = 0;
  for (const auto& c : cases) {
    Answer answer = Post("/api/v1/export", c.body);
    EXPECT_EQ(answer.status, c.status) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(MessageOf(answer), c.message) << c.name;
    }
    EXPECT_EQ(exporter_->Calls() - calls, c.exporter_calls) << c.name;
    calls = exporter_->Calls();
  }
  // Only the column list: the exporter found the queue closed at once.
  EXPECT_EQ(Post("/api/v1/export", kColumns).body, "id,label\n");
}

TEST_F(ExportApiTest, TheMismatchErrorNamesTheActualCountFirst) {
  EXPECT_EQ(usecase::NewColumnNumberMismatchError(3, 2).Text(), "got row with 2 columns, but expected 3");
}

TEST_F(ExportApiTest, AnExporterThatStopsReadingEarlyStillGetsAnAnswer) {
  // The bad row comes first; thousands more wait behind the full queue.
  std::string body = std::string(kColumns) + "[1,2,3]\n";
  for (int i = 0; i < 20000; ++i) body += "[1,\"x\"]\n";
  Answer answer = Post("/api/v1/export", body);
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(MessageOf(answer), "num of expected and actual columns mismatch");
  EXPECT_EQ(exporter_->RowsRead(), 1u);
}

TEST_F(ExportApiTest, ArchivesGetPagesAndAreDownloaded) {
  Answer created = Post("/api/v1/archive");
  ASSERT_EQ(created.status, 200);
  EXPECT_EQ(created.body, R"({"id":"archive-1"})");

  Answer page = Post("/api/v1/archive/archive-1/first/export", std::string(kColumns) + R"([1,"a"])");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "");

  Answer download = Post("/api/v1/archive/archive-1/download");
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.body, "# first\nid,label\n1,a\n");
  EXPECT_EQ(download.headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(download.headers.Get("Transfer-Encoding"), "chunked");
}

TEST_F(ExportApiTest, ArchiveEdgeCases) {
  Post("/api/v1/archive");
  const struct {
    const char* name;
    std::string target;
    std::string body;
    int status;
    std::string message;
    std::string source;  // "-": none
  } cases[] = {
      // The exporter answers the download with the fixed error itself: no source.
      {"download of no archive", "/api/v1/archive/nope/download", "", 400,
       "archive with provided id not exist or in use", "-"},
      // It wraps the fixed error here: the source is the error unwrapped once.
      {"page of no archive", "/api/v1/archive/nope/p/export", std::string(kColumns) + "[1,\"a\"]", 400,
       "archive with provided id not exist or in use", "archive not exist or in use"},
      {"page with a short row", "/api/v1/archive/archive-1/p/export", std::string(kColumns) + "[1]", 400,
       "num of expected and actual columns mismatch", "got row with 1 columns, but expected 2"},
      {"page without columns", "/api/v1/archive/archive-1/p/export", "", 400, "invalid json format", "EOF"},
  };
  for (const auto& c : cases) {
    Answer answer = Post(c.target, c.body);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(MessageOf(answer), c.message) << c.name;
    EXPECT_EQ(ErrorField(answer, "error"), c.source) << c.name;
  }
}

TEST_F(ExportApiTest, AnEmptyArchiveIdFailsTheBindingBeforeTheExporter) {
  // The service's routes never match an empty segment: a route without the parameter stands in.
  auto rest = std::make_shared<const http::RestService>();
  auto handler = std::make_shared<const ExportHandler>(rest, exporter_);
  http::Router router;
  router.Post("/archive/download", [handler](http::RequestContext& c) { handler->DownloadArchive(c); });
  router.StreamingBody().Post("/archive/export", [handler](http::RequestContext& c) { handler->ExportToArchive(c); });
  http::testing::RunningServer server(router);
  for (const char* target : {"/archive/download", "/archive/export"}) {
    Answer answer = Fetch(server.port(), "POST", target, kColumns);
    EXPECT_EQ(answer.status, 400) << target;
    EXPECT_THAT(answer.body, ::testing::HasSubstr(R"("code":"validation error")")) << target;
  }
  EXPECT_EQ(exporter_->Calls(), 0u);
}

class LargeDownload : public ExportApiTest {
 protected:
  LargeDownload() : ExportApiTest({.download_repeats = 1'000'000}) {}
};

TEST_F(LargeDownload, AClientThatStopsReadingHalfwayEndsTheProducer) {
  Post("/api/v1/archive");
  Post("/api/v1/archive/archive-1/page/export", std::string(kColumns) + std::string(R"([1,"a"])"));
  {
    TestClient client(server_.port());
    client.SendRequest("POST", "/api/v1/archive/archive-1/download");
    EXPECT_EQ(client.ReadHead().status, 200);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(client.ReadChunk());
  }  // gone, with most of the archive unsent
  EXPECT_TRUE(exporter_->WaitForProducersToEnd());
}

// A source without the exporter contract.
class PlainSource final : public usecase::Interface {
 public:
  core::Error CheckConnection(const core::Context&, const wire::ConnectRequest&) const override { return {}; }
  core::Result<wire::GetColumnsResponse> GetColumns(const core::Context&,
                                                   const wire::GetColumnsRequest&) const override {
    return wire::GetColumnsResponse{};
  }
  wire::InfoResponse Info(const core::Context&) const override { return {}; }
  usecase::LoadQueues LoadData(const core::Context&, const wire::LoadDataRequest&) const override {
    return {core::Channel<wire::DataChunk>(), core::Channel<core::Error>()};
  }
};

TEST(ExportRoutesWithoutAnExporter, AnswerNotImplementedWithAnEmptyBodyWhateverTheBody) {
  auto router = ServiceRouter(std::make_shared<PlainSource>());
  http::testing::RunningServer server(*router);
  const std::string large = std::string(kColumns) + std::string(2 * 1024 * 1024, ' ');
  for (const char* target : {"/api/v1/export", "/api/v1/archive", "/api/v1/archive/7/page/export",
                             "/api/v1/archive/7/download"}) {
    for (const std::string& body : {std::string(), std::string("not even json"), large}) {
      Answer answer = Fetch(server.port(), "POST", target, body);
      EXPECT_EQ(answer.status, 501) << target;
      EXPECT_EQ(answer.body, "") << target;
    }
  }
}

}  // namespace
}  // namespace api
