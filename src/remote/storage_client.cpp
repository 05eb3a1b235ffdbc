#include "remote/storage_client.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "json/codec.hpp"
#include "remote/multipart.hpp"
#include "remote/service_url.hpp"
#include "wire/authentication.hpp"

namespace remote::storage {
namespace {

constexpr std::string_view kStoragePath = "/api/module/v1/storage/";

// JSON answers are read only for success statuses with content.
bool HasJsonBody(int status_code) { return status_code >= 200 && status_code < 300 && status_code != 204; }

// A "." or ".." segment would take the request to another path of the service.
core::Error CheckPathArgument(std::string_view argument) {
  std::string_view rest = argument;
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment == "." || segment == "..") {
      return core::Errorf("the id or path \"{}\" holds a \".\" or \"..\" segment", argument);
    }
    if (slash == std::string_view::npos) return {};
    rest.remove_prefix(slash + 1);
  }
}

std::int64_t DeclaredLength(const Response& response) {
  const std::string_view text = response.headers.Get("Content-Length");
  std::int64_t length = -1;
  if (text.empty() || std::from_chars(text.data(), text.data() + text.size(), length).ec != std::errc()) return -1;
  return length;
}

ClientSettings Settings(const std::vector<ClientOption>& options) {
  ClientSettings settings;
  for (const ClientOption& option : options) option(settings);
  return settings;
}

void CloseBody(const Response& response) {
  if (response.body_stream) (void)response.body_stream->Close();  // nothing was read: nothing to lose
}

}  // namespace

// One operation as it goes out and how its answer is judged.
struct Client::Call {
  std::string_view name;  // in the messages: "tools storage_client client <name> ..."
  std::string_view verb;  // of the failure to send: "<name> <verb> failed"
  std::string method;
  std::string path;      // the operation's path, with the id or path argument at its end
  std::string argument;  // that argument alone, checked before anything is sent
  QueryParams query;
  bool identified = true;  // sends Module-Name and Authentication
  bool any_status = false;
  bool not_found_is_missing_file = false;
  bool stream_answer = false;
  std::string content_type;
  std::string body;
  // A multipart body, made anew for each attempt.
  std::function<std::shared_ptr<MultipartForm>()> form;
};

const core::Error& ErrFileNotFound() {
  static const core::Error err = core::NewError("file not found");
  return err;
}

ClientOption ClientWithLogger(const Logger* logger) {
  return [logger](ClientSettings& settings) { settings.logger = logger; };
}

Client::Client(std::shared_ptr<const HTTPClientService> http, std::shared_ptr<const discovery::Client> discovery,
               std::string module_name, const std::vector<ClientOption>& options)
    : http_(std::move(http)),
      module_name_(std::move(module_name)),
      settings_(Settings(options)),
      wrapper_(std::move(discovery), std::string(kServiceName),
               {discovery::DiscoveryWithLogger(settings_.logger)}) {}

core::Result<Response> Client::Exchange(const core::Context& ctx, const Call& call, ResponseFileMeta* meta) const {
  const std::string what = fmt::format("tools storage_client client {}", call.name);
  if (core::Error err = CheckPathArgument(call.argument)) return core::Wrap(what + " Do failed", err);
  const std::string send_failure = fmt::format("{} {} failed", what, call.verb);
  std::optional<Response> accepted;
  auto attempt = [&](const core::Context& attempt_ctx, const std::string& base_url) -> std::pair<bool, core::Error> {
    core::Result<std::string> url = WithPathAndQuery(base_url, call.path, call.query);
    if (!url) return {true, core::Wrap(send_failure, url.error())};
    Request request{.method = call.method,
                    .url = std::move(*url),
                    .body = call.body,
                    .stream_response = call.stream_answer,
                    .ctx = attempt_ctx};
    if (call.identified) {
      request.headers.Set("Module-Name", module_name_);
      request.headers.Set("Authentication", wire::MustGetAuthenticatedInfoAsBase64(attempt_ctx));
    }
    if (!call.content_type.empty()) request.headers.Set("Content-Type", call.content_type);
    std::shared_ptr<MultipartForm> form = call.form ? call.form() : nullptr;
    if (form) {
      request.headers.Set("Content-Type", form->ContentType());
      request.body_stream = form;
    }
    core::Result<Response> response = http_->GetClient().Do(std::move(request));
    // A file partly sent cannot be sent again: the upload ends with the failure.
    const bool may_retry = !form || !form->ContentRead();
    if (!response) return {may_retry, core::Wrap(send_failure, response.error())};
    if (meta && HasJsonBody(response->status_code)) {
      if (core::Error err = json::Read(response->body, *meta)) return {may_retry, core::Wrap(send_failure, err)};
    }
    if (call.not_found_is_missing_file && response->status_code == 404) {
      CloseBody(*response);
      return {false, ErrFileNotFound()};
    }
    if (!call.any_status && response->status_code != 200) {
      CloseBody(*response);
      return {false, core::Wrap(what + " response failed", core::Errorf("status code {} - response {}",
                                                                        response->status, response->body))};
    }
    accepted = std::move(*response);
    return {false, {}};
  };
  if (core::Error err = wrapper_.Do(ctx, attempt)) return core::Wrap(what + " Do failed", err);
  return std::move(*accepted);
}

core::Result<ResponseFileMeta> Client::MetaOf(const core::Context& ctx, const Call& call) const {
  ResponseFileMeta meta;
  core::Result<Response> response = Exchange(ctx, call, &meta);
  if (!response) return response.error();
  return meta;
}

core::Result<Download> Client::DownloadOf(const core::Context& ctx, const Call& call) const {
  Call streamed = call;
  streamed.stream_answer = true;
  core::Result<Response> response = Exchange(ctx, streamed);
  if (!response) return response.error();
  return Download{response->body_stream, DeclaredLength(*response)};
}

core::Error Client::HealthCheck(const core::Context& ctx) const {
  return Exchange(ctx, {.name = "HealthCheck",
                        .verb = "Get",
                        .method = "GET",
                        .path = "/api/health-check",
                        .identified = false,
                        .any_status = true})
      .error();
}

core::Result<ResponseFileMeta> Client::GetFileInfo(const core::Context& ctx, std::string_view id) const {
  return MetaOf(ctx, {.name = "GetFileInfo",
                      .verb = "Get",
                      .method = "GET",
                      .path = fmt::format("/api/module/v1/storage-meta/{}", id),
                      .argument = std::string(id)});
}

core::Result<ResponseFileMeta> Client::PutFile(const core::Context& ctx, const RequestPutFile& request) const {
  return Upload(ctx, request, std::nullopt);
}

core::Result<ResponseFileMeta> Client::PutFileTmp(const core::Context& ctx, const RequestPutFileTmp& request) const {
  return Upload(ctx, request.put, request.time_to_live_nanoseconds);
}

core::Result<ResponseFileMeta> Client::Upload(const core::Context& ctx, const RequestPutFile& request,
                                              std::optional<std::int64_t> time_to_live_nanoseconds) const {
  const bool temporary = time_to_live_nanoseconds.has_value();
  return MetaOf(ctx, {.name = temporary ? "PutFileTmp" : "PutFile",
                      .verb = "Put",
                      .method = "PUT",
                      .path = temporary ? "/api/module/v1/storage" : "/api/module/v1/persistent-storage",
                      // A temporary file goes out with its form's type alone.
                      .identified = !temporary,
                      .form = [&request, time_to_live_nanoseconds] {
                        auto form = std::make_shared<MultipartForm>();
                        form->AddFile("file", request.filename, request.file);
                        if (time_to_live_nanoseconds) {
                          form->AddField("time_to_live_nanoseconds", std::to_string(*time_to_live_nanoseconds));
                        }
                        return form;
                      }});
}

core::Error Client::MakePermanent(const core::Context& ctx, std::string_view id) const {
  return Exchange(ctx, {.name = "MakePermanent",
                        .verb = "Post",
                        .method = "POST",
                        .path = fmt::format("{}make-permanent/{}", kStoragePath, id),
                        .argument = std::string(id)})
      .error();
}

core::Error Client::MakeTmp(const core::Context& ctx, std::string_view id,
                            std::int64_t time_to_live_nanoseconds) const {
  std::string body;
  (void)json::Write(body, RequestMakeTemporary{time_to_live_nanoseconds});  // a number always writes
  return Exchange(ctx, {.name = "MakeTmp",
                        .verb = "Post",
                        .method = "POST",
                        .path = fmt::format("{}make-temporary/{}", kStoragePath, id),
                        .argument = std::string(id),
                        .content_type = "application/json; charset=utf-8",
                        .body = std::move(body)})
      .error();
}

core::Result<ResponseFileMeta> Client::MoveToStaticStorage(const core::Context& ctx,
                                                           const RequestMoveToStaticStorage& request) const {
  std::string body;
  if (core::Error err = json::Write(body, request)) {
    return core::Wrap("tools storage_client client MoveToStaticStorage Do failed",
                      core::Wrap("tools storage_client client MoveToStaticStorage Marshal failed", err));
  }
  return MetaOf(ctx, {.name = "MoveToStaticStorage",
                      .verb = "Post",
                      .method = "POST",
                      .path = fmt::format("{}move-to-static/{}", kStoragePath, request.relative_static_path),
                      .argument = request.relative_static_path,
                      // The type content sniffing gives a JSON text.
                      .content_type = "text/plain; charset=utf-8",
                      .body = std::move(body)});
}

core::Result<ResponseFileMeta> Client::SaveFileToBucket(const core::Context& ctx, std::string_view id) const {
  return MetaOf(ctx, {.name = "SaveFileToBucket",
                      .verb = "Post",
                      .method = "POST",
                      .path = fmt::format("{}save-to-bucket/{}", kStoragePath, id),
                      .argument = std::string(id)});
}

core::Error Client::Delete(const core::Context& ctx, std::string_view id) const {
  return Exchange(ctx, {.name = "Delete",
                        .verb = "Delete",
                        .method = "DELETE",
                        .path = fmt::format("{}{}", kStoragePath, id),
                        .argument = std::string(id)})
      .error();
}

core::Result<ResponseFileMeta> Client::UnpackZip(const core::Context& ctx, std::string_view id) const {
  return MetaOf(ctx, {.name = "UnpackZip",
                      .verb = "Post",
                      .method = "POST",
                      .path = fmt::format("{}unpack/{}", kStoragePath, id),
                      .argument = std::string(id)});
}

core::Result<Download> Client::GetFromStorage(const core::Context& ctx, std::string_view path, bool zip) const {
  return DownloadOf(ctx, {.name = "Get",
                          .verb = "Get",
                          .method = "GET",
                          .path = fmt::format("{}{}", kStoragePath, path),
                          .argument = std::string(path),
                          .query = {{"zip", zip ? "true" : "false"}},
                          .not_found_is_missing_file = true});
}

core::Result<Download> Client::GetFromStatic(const core::Context& ctx, std::string_view path, bool zip) const {
  return DownloadOf(ctx, {.name = "GetFromStatic",
                          .verb = "Get",
                          .method = "GET",
                          .path = fmt::format("/api/module/v1/static/{}", path),
                          .argument = std::string(path),
                          .query = {{"zip", zip ? "true" : "false"}}});
}

}  // namespace remote::storage
