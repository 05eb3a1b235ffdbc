#include "swagger/handler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <boost/json.hpp>

#include "http/router.hpp"
#include "swagger/document.hpp"
#include "http_test_client.hpp"
#include "wire/plugin_client.hpp"
#include "wire/rules.hpp"
#include "wire/types.hpp"

namespace swagger {
namespace {

namespace bjson = boost::json;
using http::testing::Answer;
using http::testing::Fetch;
using http::testing::RunningServer;
using ::testing::ElementsAreArray;

// The router as the service sets it up, on a real server.
class SwaggerRoute : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    router_ = new http::Router();
    router_->Get("/swagger/*any", Handler());
    server_ = new RunningServer([](http::RequestContext& c) { router_->Serve(c); });
  }
  static void TearDownTestSuite() {
    delete server_;
    delete router_;
  }

  static Answer Get(std::string_view target) { return Fetch(server_->port(), "GET", target); }

  static bjson::object Document() {
    Answer answer = Get("/swagger/doc.json");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.headers.Get("Content-Type"), "application/json; charset=utf-8");
    boost::system::error_code ec;
    bjson::value doc = bjson::parse(answer.body, ec);
    EXPECT_FALSE(ec) << "doc.json is not JSON: " << ec.message();
    return doc.is_object() ? doc.as_object() : bjson::object{};
  }

  static http::Router* router_;
  static RunningServer* server_;
};

http::Router* SwaggerRoute::router_ = nullptr;
RunningServer* SwaggerRoute::server_ = nullptr;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Swagger 2.0 refuses an empty "host" (it must match ^[^{}/ :\\]+(?::\d+)?$)
// and a "basePath" that does not begin with "/".
TEST_F(SwaggerRoute, DocumentLeavesTheHostToTheViewerAndServesFromTheRoot) {
  bjson::object doc = Document();
  EXPECT_EQ(doc["swagger"], "2.0");
  EXPECT_EQ(doc["info"].at("title"), "");
  EXPECT_EQ(doc["info"].at("description"), "");
  EXPECT_EQ(doc["info"].at("version"), "");
  EXPECT_FALSE(doc.contains("host")) << "without a host the viewer calls the host that served the document";
  EXPECT_EQ(doc["basePath"], "/");
  EXPECT_EQ(doc["schemes"], bjson::array{});
}

TEST_F(SwaggerRoute, DocumentDescribesEveryRouteWithItsMethod) {
  const std::map<std::string, std::string> expected = {
      {"/api/health-check", "get"},
      {"/api/ready", "get"},
      {"/api/v1/metrics", "get"},
      {"/api/v1/info", "get"},
      {"/api/v1/get-columns", "post"},
      {"/api/v1/load-data", "post"},
      {"/api/v1/dataset-list", "post"},
      {"/api/v1/dataset-table", "post"},
      {"/api/v1/get-rows", "post"},
      {"/api/v1/get-dsn", "post"},
      {"/api/v1/aggregate", "post"},
      {"/api/v1/count-aggregate", "post"},
      {"/api/v1/table-list", "post"},
      {"/api/v1/aggregate-func-implemented", "get"},
      {"/api/module/v1/check-connection", "post"},
      {"/api/v1/export", "post"},
      {"/api/v1/archive", "post"},
      {"/api/v1/archive/{id}/{page_name}/export", "post"},
      {"/api/v1/archive/{id}/download", "post"},
  };
  std::map<std::string, std::string> described;
  bjson::object doc = Document();
  for (const auto& [path, item] : doc["paths"].as_object()) {
    ASSERT_EQ(item.as_object().size(), 1u) << path;
    const auto& [method, operation] = *item.as_object().begin();
    described[std::string(path)] = std::string(method);
    // Russian: the summary holds Cyrillic letters (UTF-8 lead bytes 0xD0 and 0xD1).
    const std::string summary(operation.at("summary").as_string());
    EXPECT_TRUE(summary.find('\xD0') != std::string::npos || summary.find('\xD1') != std::string::npos)
        << path << ": " << summary;
  }
  EXPECT_EQ(described, expected);
}

TEST_F(SwaggerRoute, UploadRoutesTakeAJsonStream) {
  bjson::object doc = Document();
  const bjson::object& paths = doc["paths"].as_object();
  for (const char* path : {"/api/v1/export", "/api/v1/archive/{id}/{page_name}/export"}) {
    EXPECT_EQ(paths.at(path).at("post").at("consumes"), bjson::array{"application/x-json-stream"}) << path;
  }
}

TEST_F(SwaggerRoute, BadRequestAnswersCarryTheErrorBody) {
  bjson::object doc = Document();
  int described = 0;
  for (const auto& [path, item] : doc["paths"].as_object()) {
    for (const auto& [method, operation] : item.as_object()) {
      const bjson::object& responses = operation.at("responses").as_object();
      if (!responses.contains("400")) continue;
      ++described;
      EXPECT_EQ(responses.at("400").at("schema").at("$ref"), "#/definitions/rest_service.ResponseError") << path;
    }
  }
  EXPECT_GT(described, 0);
}

// Every "$ref" of the value, wherever it sits.
void CollectRefs(const bjson::value& value, std::set<std::string>& refs) {
  if (value.is_array()) {
    for (const bjson::value& element : value.as_array()) CollectRefs(element, refs);
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.as_object()) {
      if (key == "$ref") refs.insert(std::string(member.as_string()));
      CollectRefs(member, refs);
    }
  }
}

TEST_F(SwaggerRoute, EveryReferenceResolves) {
  bjson::object doc = Document();
  std::set<std::string> refs;
  CollectRefs(doc, refs);
  const bjson::object& definitions = doc["definitions"].as_object();
  for (const std::string& ref : refs) {
    ASSERT_THAT(ref, ::testing::StartsWith("#/definitions/"));
    EXPECT_TRUE(definitions.contains(ref.substr(std::string_view("#/definitions/").size()))) << ref;
  }
}

template <json::Record T>
std::vector<std::string> WireKeys() {
  return std::apply([](const auto&... field) { return std::vector<std::string>{std::string(field.key)...}; },
                    T::JsonFields());
}

TEST_F(SwaggerRoute, DefinitionsCarryTheWireKeysInOrder) {
  const std::map<std::string, std::vector<std::string>> records = {
      {"types.FieldValue", WireKeys<wire::FieldValue>()},
      {"types.LabelLanguage", WireKeys<wire::LabelLanguage>()},
      {"types.FieldValidation", WireKeys<wire::FieldValidation>()},
      {"types.StringFormatParameter", WireKeys<wire::StringFormatParameter>()},
      {"types.FieldInfo", WireKeys<wire::FieldInfo>()},
      {"types.AdditionalFieldInfo", WireKeys<wire::AdditionalFieldInfo>()},
      {"types.DatasourceType", WireKeys<wire::DatasourceType>()},
      {"types.ColumnInfo", WireKeys<wire::ColumnInfo>()},
      {"types.ResultDatasetList", WireKeys<wire::ResultDatasetList>()},
      {"types.Rule", WireKeys<wire::Rule>()},
      {"types.RuleColumn", WireKeys<wire::RuleColumn>()},
      {"types.RuleSort", WireKeys<wire::RuleSort>()},
      {"types.RuleFilter", WireKeys<wire::RuleFilter>()},
      {"plugin_client.ConnectRequest", WireKeys<wire::ConnectRequest>()},
      {"plugin_client.GetDSNRequest", WireKeys<wire::GetDSNRequest>()},
      {"plugin_client.GetDSNResponse", WireKeys<wire::GetDSNResponse>()},
      {"plugin_client.GetColumnsRequest", WireKeys<wire::GetColumnsRequest>()},
      {"plugin_client.GetColumnsResponse", WireKeys<wire::GetColumnsResponse>()},
      {"plugin_client.GetRowsRequest", WireKeys<wire::GetRowsRequest>()},
      {"plugin_client.GetRowsResponse", WireKeys<wire::GetRowsResponse>()},
      {"plugin_client.LoadDataRequest", WireKeys<wire::LoadDataRequest>()},
      {"plugin_client.DataChunk", WireKeys<wire::DataChunk>()},
      {"plugin_client.GetAggregateRequest", WireKeys<wire::GetAggregateRequest>()},
      {"plugin_client.GetAggregateResponse", WireKeys<wire::GetAggregateResponse>()},
      {"plugin_client.CountAggregateRequest", WireKeys<wire::CountAggregateRequest>()},
      {"plugin_client.CountAggregateResponse", WireKeys<wire::CountAggregateResponse>()},
      {"plugin_client.DatasetListRequest", WireKeys<wire::DatasetListRequest>()},
      {"plugin_client.DatasetListResponse", WireKeys<wire::DatasetListResponse>()},
      {"plugin_client.DatasetTableRequest", WireKeys<wire::DatasetTableRequest>()},
      {"plugin_client.DatasetTableResponse", WireKeys<wire::DatasetTableResponse>()},
      {"plugin_client.TableColumn", WireKeys<wire::TableColumn>()},
      {"plugin_client.TableListRequest", WireKeys<wire::TableListRequest>()},
      {"plugin_client.TableListResponse", WireKeys<wire::TableListResponse>()},
      {"plugin_client.TableListResponseTable", WireKeys<wire::TableListResponseTable>()},
      {"plugin_client.TableListResponseTableColumn", WireKeys<wire::TableListResponseTableColumn>()},
      {"plugin_client.InfoResponse", WireKeys<wire::InfoResponse>()},
      // Bodies written outside the wire model.
      {"rest_service.ResponseError", {"code", "httpCode", "title", "message", "error", "errors", "traceID"}},
      {"rest_service.ValidationErrorField", {"key", "condition"}},
      {"health_check.ResponseBody", {"version", "success"}},
      {"metrics.ResponseMetrics", {"cpu", "memory"}},
      {"export_api.ColumnsInfo", {"name", "column_type"}},
      {"export_api.CreateArchiveResponse", {"id"}},
  };
  bjson::object doc = Document();
  const bjson::object& definitions = doc["definitions"].as_object();
  for (const auto& [name, keys] : records) {
    ASSERT_TRUE(definitions.contains(name)) << name;
    std::vector<std::string> described;
    for (const auto& [key, schema] : definitions.at(name).at("properties").as_object()) described.emplace_back(key);
    EXPECT_THAT(described, ElementsAreArray(keys)) << name;
  }
}

struct ViewerFile {
  std::string name;
  std::string content_type;
  std::string source;  // the file whose bytes are served
};

class ViewerFiles : public SwaggerRoute, public ::testing::WithParamInterface<ViewerFile> {};

TEST_P(ViewerFiles, ServedWithTheirBytesAndContentType) {
  const ViewerFile& file = GetParam();
  Answer answer = Get("/swagger/" + file.name);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers.Get("Content-Type"), file.content_type);
  EXPECT_TRUE(answer.body == ReadFile(file.source)) << "the body differs from " << file.source;
}

INSTANTIATE_TEST_SUITE_P(
    Swagger, ViewerFiles,
    ::testing::Values(ViewerFile{"index.html", "text/html; charset=utf-8", SWAGGER_SOURCE_DIR "/viewer/index.html"},
                      ViewerFile{"swagger-initializer.js", "text/javascript; charset=utf-8",
                                 SWAGGER_SOURCE_DIR "/viewer/swagger-initializer.js"},
                      ViewerFile{"swagger-ui-bundle.js", "text/javascript; charset=utf-8",
                                 SWAGGER_VIEWER_DIST "/swagger-ui-bundle.js"},
                      ViewerFile{"swagger-ui.css", "text/css; charset=utf-8", SWAGGER_VIEWER_DIST "/swagger-ui.css"},
                      ViewerFile{"favicon-16x16.png", "image/png", SWAGGER_VIEWER_DIST "/favicon-16x16.png"}),
    [](const ::testing::TestParamInfo<ViewerFile>& info) {
      std::string name = info.param.name;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST_F(SwaggerRoute, EveryFileThePageLoadsIsServed) {
  const std::string page = Get("/swagger/index.html").body;
  int references = 0;
  // Every href="./name" and src="./name" of the page.
  constexpr std::string_view kPrefix = "=\"./";
  for (std::size_t at = page.find(kPrefix); at != std::string::npos; at = page.find(kPrefix, at)) {
    at += kPrefix.size();
    const std::string name = page.substr(at, page.find('"', at) - at);
    ++references;
    Answer answer = Get("/swagger/" + name);
    EXPECT_EQ(answer.status, 200) << name;
    EXPECT_FALSE(answer.body.empty()) << name;
  }
  EXPECT_GE(references, 7);
}

TEST_F(SwaggerRoute, ViewerLoadsOurDocument) {
  EXPECT_THAT(Get("/swagger/swagger-initializer.js").body, ::testing::HasSubstr("url: \"./doc.json\""));
}

TEST_F(SwaggerRoute, UnknownNamesAreNotFound) {
  for (const char* target : {"/swagger/", "/swagger/swagger-ui-bundle.js.map", "/swagger/doc.json/more",
                             "/swagger/INDEX.HTML", "/swagger/oauth2-redirect.html", "/swagger/viewer/index.html"}) {
    EXPECT_EQ(Get(target).status, 404) << target;
  }
}

TEST(RenderDocument, WritesTheInstallationValuesAsJson) {
  DocInfo info{.title = "Oracle \"connector\"",
               .description = "rows <&> pages\nsecond line",
               .version = "2.9.1",
               .host = "127.0.0.1:6054",
               .base_path = "/",
               .schemes = {"http", "https"}};
  boost::system::error_code ec;
  bjson::value doc = bjson::parse(RenderDocument(info), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(doc.at("info").at("title").as_string(), info.title);
  EXPECT_EQ(doc.at("info").at("description").as_string(), info.description);
  EXPECT_EQ(doc.at("info").at("version").as_string(), info.version);
  EXPECT_EQ(doc.at("host").as_string(), info.host);
  EXPECT_EQ(doc.at("basePath").as_string(), info.base_path);
  EXPECT_EQ(doc.at("schemes"), (bjson::array{"http", "https"}));
}

}  // namespace
}  // namespace swagger
