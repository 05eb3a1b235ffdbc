// The file storage client against the stand-in storage service, found
// through the stand-in discovery service.

#include "remote/storage_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "discovery_stand_in.hpp"
#include "recording_logger.hpp"
#include "storage_stand_in.hpp"
#include "test_discovery_client.hpp"
#include "wire/authentication.hpp"
#include "wire/service_error.hpp"

namespace remote::storage {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Nothing listens there: connections are refused.
constexpr std::string_view kNobody = "http://127.0.0.1:1";
constexpr std::string_view kAttemptsEnded = "tools discovery_client DiscoveryWrapper Do failed: attempts ended: ";

class StorageClientTest : public ::testing::Test {
 protected:
  StorageClientTest() { discovery_.AddService(std::string(kServiceName), storage_.Address()); }

  // The one request the stand-in received.
  http::Request OnlyRequest() const {
    std::vector<http::Request> seen = storage_.Seen();
    EXPECT_EQ(seen.size(), 1u);
    return seen.empty() ? http::Request{} : seen.front();
  }

  static std::string ReadDownload(Download& download) {
    core::Result<std::string> content = core::ReadAll(*download.body);
    EXPECT_FALSE(download.body->Close());
    return content ? *content : "failed: " + content.error().Text();
  }

  http::testing::DiscoveryStandIn discovery_;
  http::testing::StorageStandIn storage_;
  testing::RecordingLogger logger_;
  Client client_{std::make_shared<const HTTPClientService>(remote::Client(NetworkTransport())),
                 testing::TestDiscoveryClient(discovery_.Address(), &logger_), "database-oracle",
                 {ClientWithLogger(&logger_)}};
  const wire::AuthenticationInfo caller_{.id = 7, .username = "ann"};
  const core::Context ctx_ = core::WithValue(core::Context::Background(), wire::kAuthenticationInfoKey, caller_);
};

TEST_F(StorageClientTest, EveryOperationSendsItsMethodPathHeadersAndBody) {
  storage_.AddFile("a/b.txt", "stored");
  storage_.AddStaticFile("logo.png", "static");
  const struct {
    const char* name;
    std::function<core::Error(const Client&, const core::Context&)> call;
    const char* method;
    const char* target;
    bool identified;
    const char* content_type;
    const char* body;
  } cases[] = {
      {"HealthCheck", [](const Client& c, const core::Context& ctx) { return c.HealthCheck(ctx); }, "GET",
       "/api/health-check", false, "", ""},
      {"GetFileInfo", [](const Client& c, const core::Context& ctx) { return c.GetFileInfo(ctx, "id 1").error(); },
       "GET", "/api/module/v1/storage-meta/id%201", true, "", ""},
      {"MakePermanent", [](const Client& c, const core::Context& ctx) { return c.MakePermanent(ctx, "f1"); }, "POST",
       "/api/module/v1/storage/make-permanent/f1", true, "", ""},
      {"MakeTmp", [](const Client& c, const core::Context& ctx) { return c.MakeTmp(ctx, "f1", 3600000000000); },
       "POST", "/api/module/v1/storage/make-temporary/f1", true, "application/json; charset=utf-8",
       R"({"TimeToLiveNanoseconds":3600000000000})"},
      {"MoveToStaticStorage",
       [](const Client& c, const core::Context& ctx) {
         return c.MoveToStaticStorage(ctx, {"img/a.png", "pictures", "a.png"}).error();
       },
       "POST", "/api/module/v1/storage/move-to-static/img/a.png", true, "text/plain; charset=utf-8",
       R"({"relative_static_path":"img/a.png","bucket_name":"pictures","file_name":"a.png"})"},
      {"SaveFileToBucket", [](const Client& c, const core::Context& ctx) { return c.SaveFileToBucket(ctx, "f1").error(); },
       "POST", "/api/module/v1/storage/save-to-bucket/f1", true, "", ""},
      {"Delete", [](const Client& c, const core::Context& ctx) { return c.Delete(ctx, "f1"); }, "DELETE",
       "/api/module/v1/storage/f1", true, "", ""},
      {"UnpackZip", [](const Client& c, const core::Context& ctx) { return c.UnpackZip(ctx, "f1").error(); }, "POST",
       "/api/module/v1/storage/unpack/f1", true, "", ""},
      {"GetFromStorage",
       [](const Client& c, const core::Context& ctx) {
         core::Result<Download> file = c.GetFromStorage(ctx, "a/b.txt", false);
         if (file) { EXPECT_EQ(ReadDownload(*file), "stored"); }
         return file.error();
       },
       "GET", "/api/module/v1/storage/a/b.txt?zip=false", true, "", ""},
      {"GetFromStatic",
       [](const Client& c, const core::Context& ctx) {
         core::Result<Download> file = c.GetFromStatic(ctx, "logo.png", true);
         if (file) { EXPECT_EQ(ReadDownload(*file), "static"); }
         return file.error();
       },
       "GET", "/api/module/v1/static/logo.png?zip=true", true, "", ""},
  };
  const std::string authentication = wire::ToBase64(caller_);
  std::size_t seen = 0;
  for (const auto& c : cases) {
    core::Error err = c.call(client_, ctx_);
    EXPECT_FALSE(err) << c.name << ": " << err.Text();
    const std::vector<http::Request> requests = storage_.Seen();
    ASSERT_EQ(requests.size(), ++seen) << c.name;
    const http::Request& request = requests.back();
    EXPECT_EQ(request.method, c.method) << c.name;
    EXPECT_EQ(request.target, c.target) << c.name;
    EXPECT_EQ(request.headers.Get("Module-Name"), c.identified ? "database-oracle" : "") << c.name;
    EXPECT_EQ(request.headers.Has("Authentication"), c.identified) << c.name;
    if (c.identified) { EXPECT_EQ(request.headers.Get("Authentication"), authentication) << c.name; }
    EXPECT_EQ(request.headers.Get("Content-Type"), c.content_type) << c.name;
    EXPECT_EQ(request.body, c.body) << c.name;
  }
}

TEST_F(StorageClientTest, AnswersAreDecodedIntoTheFileDescription) {
  core::Result<ResponseFileMeta> meta = client_.UnpackZip(ctx_, "archive.zip");
  ASSERT_TRUE(meta) << meta.error().Text();
  EXPECT_EQ(meta->relative_path, "archive.zip");
  EXPECT_EQ(meta->bucket_name, "files");
  EXPECT_EQ(meta->create_date, "2026-01-02T03:04:05Z");
  EXPECT_FALSE(meta->is_temporary);
}

TEST_F(StorageClientTest, UploadsSendTheFileAsAStreamedForm) {
  const std::string content(300 * 1024, 'r');
  core::Result<ResponseFileMeta> permanent =
      client_.PutFile(ctx_, {.file = std::make_shared<core::StringReader>(content), .filename = "rows.csv"});
  ASSERT_TRUE(permanent) << permanent.error().Text();
  EXPECT_EQ(permanent->name, "rows.csv");
  const http::Request put = storage_.Seen().back();
  EXPECT_EQ(put.target, "/api/module/v1/persistent-storage");
  EXPECT_THAT(std::string(put.headers.Get("Content-Type")), StartsWith("multipart/form-data; boundary="));
  EXPECT_EQ(put.headers.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(put.headers.Get("Module-Name"), "database-oracle");
  EXPECT_EQ(storage_.Stored("rows.csv")->content, content);
  EXPECT_THAT(storage_.Stored("rows.csv")->part_names, ElementsAre("file"));

  core::Result<ResponseFileMeta> temporary = client_.PutFileTmp(
      ctx_, {{.file = std::make_shared<core::StringReader>("temporary"), .filename = "t.csv"}, 3600000000000});
  ASSERT_TRUE(temporary) << temporary.error().Text();
  EXPECT_TRUE(temporary->is_temporary);
  EXPECT_EQ(temporary->time_to_live_nanoseconds, 3600000000000);
  const http::Request put_tmp = storage_.Seen().back();
  EXPECT_EQ(put_tmp.target, "/api/module/v1/storage");
  EXPECT_FALSE(put_tmp.headers.Has("Module-Name"));
  EXPECT_FALSE(put_tmp.headers.Has("Authentication"));
  const auto stored = storage_.Stored("t.csv");
  EXPECT_EQ(stored->content, "temporary");
  EXPECT_THAT(stored->part_names, ElementsAre("file", "time_to_live_nanoseconds"));
  EXPECT_EQ(stored->time_to_live, "3600000000000");
}

TEST_F(StorageClientTest, ADownloadStreamsTheBodyWithItsDeclaredLength) {
  std::string content;
  for (int i = 0; content.size() < 2 * 1024 * 1024; ++i) content += std::to_string(i) + ",";
  storage_.AddFile("big.csv", content);
  core::Result<Download> file = client_.GetFromStorage(ctx_, "big.csv", false);
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_EQ(file->content_length, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(ReadDownload(*file), content);
}

TEST_F(StorageClientTest, AMissingFileIsErrFileNotFoundThroughTheWrappers) {
  core::Result<Download> missing = client_.GetFromStorage(ctx_, "gone.csv", false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::Is(missing.error(), ErrFileNotFound()));
  EXPECT_EQ(missing.error().Text(),
            "tools storage_client client Get Do failed: " + std::string(kAttemptsEnded) + "file not found");
  EXPECT_EQ(storage_.Calls("GET", "/api/module/v1/storage/gone.csv"), 1u);  // not tried again

  // From the static area, a 404 is an ordinary status failure.
  core::Result<Download> missing_static = client_.GetFromStatic(ctx_, "gone.png", false);
  ASSERT_FALSE(missing_static);
  EXPECT_FALSE(core::Is(missing_static.error(), ErrFileNotFound()));
  EXPECT_EQ(missing_static.error().Text(), "tools storage_client client GetFromStatic Do failed: " +
                                               std::string(kAttemptsEnded) +
                                               "tools storage_client client GetFromStatic response failed: "
                                               "status code 404 Not Found - response ");
}

TEST_F(StorageClientTest, StatusFailuresEndTheCallAndUnreadableAnswersAreTriedAgain) {
  const std::string info = "/api/module/v1/storage-meta/f1";
  const struct {
    int status;
    const char* body;
    std::size_t calls;
    std::string error;  // the end of the error text; empty for success
  } cases[] = {
      {500, "boom", 1,
       "tools storage_client client GetFileInfo response failed: status code 500 Internal Server Error - response boom"},
      {404, "", 1, "status code 404 Not Found - response "},
      {201, "{}", 1, "status code 201 Created - response {}"},
      {200, "not json", 3, ""},
      {204, "", 1, "status code 204 No Content - response "},
  };
  for (const auto& c : cases) {
    storage_.Answer("GET", info, c.status, c.body);
    const std::size_t before = storage_.Calls("GET", info);
    core::Result<ResponseFileMeta> meta = client_.GetFileInfo(ctx_, "f1");
    ASSERT_FALSE(meta) << c.status;
    EXPECT_EQ(storage_.Calls("GET", info) - before, c.calls) << c.status;
    if (c.error.empty()) {
      EXPECT_THAT(meta.error().Text(), HasSubstr("tools storage_client client GetFileInfo Get failed: ")) << c.status;
    } else {
      EXPECT_THAT(meta.error().Text(), ::testing::EndsWith(c.error)) << c.status;
    }
  }
  // The health check takes any answer.
  storage_.Answer("GET", "/api/health-check", 500, "down");
  EXPECT_FALSE(client_.HealthCheck(ctx_));
}

TEST_F(StorageClientTest, AnUploadThatFoundNoServiceIsTriedAgainWhole) {
  discovery_.AddService(std::string(kServiceName), {std::string(kNobody), storage_.Address()});
  const std::string content(200 * 1024, 'w');
  core::Result<ResponseFileMeta> meta =
      client_.PutFile(ctx_, {.file = std::make_shared<core::StringReader>(content), .filename = "retried.csv"});
  ASSERT_TRUE(meta) << meta.error().Text();
  EXPECT_EQ(storage_.Stored("retried.csv")->content, content);
  EXPECT_EQ(storage_.Calls("PUT", "/api/module/v1/persistent-storage"), 1u);
  std::vector<std::string> messages = logger_.Messages();
  EXPECT_THAT(messages, Contains(StartsWith("tools discovery_client DiscoveryWrapper Do failed [0/3]: "
                                            "tools storage_client client PutFile Put failed: ")));
}

TEST_F(StorageClientTest, AnUploadCutShortStoresNothingAndIsNotTriedAgain) {
  storage_.DropUploadsAfter(64 * 1024);
  const std::string content(1024 * 1024, 'c');
  core::Result<ResponseFileMeta> meta = client_.PutFileTmp(
      ctx_, {{.file = std::make_shared<core::StringReader>(content), .filename = "cut.csv"}, 60});
  ASSERT_FALSE(meta);
  EXPECT_THAT(meta.error().Text(), StartsWith("tools storage_client client PutFileTmp Do failed: " +
                                              std::string(kAttemptsEnded) +
                                              "tools storage_client client PutFileTmp Put failed: "));
  EXPECT_EQ(storage_.Calls("PUT", "/api/module/v1/storage"), 1u);
  EXPECT_EQ(storage_.Stored("cut.csv"), std::nullopt);
}

TEST_F(StorageClientTest, AFileStreamThatFailsFailsTheUpload) {
  class Failing final : public core::Reader {
   public:
    core::Result<std::size_t> Read(std::span<char>) override { return core::NewError("disk gone"); }
  };
  core::Result<ResponseFileMeta> meta =
      client_.PutFile(ctx_, {.file = std::make_shared<Failing>(), .filename = "broken.csv"});
  ASSERT_FALSE(meta);
  EXPECT_THAT(meta.error().Text(), ::testing::EndsWith(": disk gone"));
  EXPECT_EQ(storage_.Stored("broken.csv"), std::nullopt);
}

TEST_F(StorageClientTest, AnIdWithADotSegmentIsRefusedWithoutARequest) {
  for (const char* id : {"..", "a/../b", "./x", "a/."}) {
    core::Error err = client_.Delete(ctx_, id);
    EXPECT_EQ(err.Text(), fmt::format("tools storage_client client Delete Do failed: the id or path \"{}\" holds a "
                                      "\".\" or \"..\" segment",
                                      id));
  }
  EXPECT_THAT(storage_.Seen(), IsEmpty());
}

TEST_F(StorageClientTest, ACallerWhoseContextEndsWhileTheServiceIsSlowGetsTheUnreachableAnswer) {
  storage_.DelayAnswers(std::chrono::milliseconds(http::testing::kPatience));
  auto [ctx, cancel] = core::WithTimeout(ctx_, std::chrono::milliseconds(200));
  core::Result<ResponseFileMeta> meta = client_.GetFileInfo(ctx, "slow");
  cancel();
  ASSERT_FALSE(meta);
  const auto* answer = core::As<wire::ServiceError>(meta.error());
  ASSERT_NE(answer, nullptr) << meta.error().Text();
  EXPECT_EQ(answer->http_code, 502);
  EXPECT_EQ(answer->message, "file-storage can't be reached");
}

}  // namespace
}  // namespace remote::storage
