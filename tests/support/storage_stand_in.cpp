#include "storage_stand_in.hpp"

#include <array>
#include <stdexcept>

#include <boost/json.hpp>
#include <fmt/format.h>

namespace http::testing {
namespace {

constexpr std::string_view kStorage = "/api/module/v1/storage/";
constexpr std::string_view kStatic = "/api/module/v1/static/";

struct FormPart {
  std::string name;
  std::string filename;
  std::string content;
};

// The value of `key="..."` in a Content-Disposition line.
std::string Parameter(std::string_view line, std::string_view key) {
  const std::string marker = fmt::format("{}=\"", key);
  const std::size_t at = line.find(marker);
  if (at == std::string_view::npos) return {};
  const std::size_t begin = at + marker.size();
  return std::string(line.substr(begin, line.find('"', begin) - begin));
}

// The parts of a complete multipart/form-data body; nothing when it is cut
// short or malformed.
std::optional<std::vector<FormPart>> ParseForm(std::string_view content_type, std::string_view body) {
  const std::string_view boundary_key = "boundary=";
  const std::size_t at = content_type.find(boundary_key);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string delimiter = "--" + std::string(content_type.substr(at + boundary_key.size()));
  if (!body.ends_with(delimiter + "--\r\n")) return std::nullopt;
  std::vector<FormPart> parts;
  std::size_t next = body.find(delimiter);
  while (next != std::string_view::npos) {
    const std::size_t head = next + delimiter.size();
    if (body.substr(head, 2) == "--") return parts;
    const std::size_t content = body.find("\r\n\r\n", head);
    const std::size_t end = body.find("\r\n" + delimiter, content);
    if (content == std::string_view::npos || end == std::string_view::npos) return std::nullopt;
    const std::string_view headers = body.substr(head, content - head);
    parts.push_back({Parameter(headers, "name"), Parameter(headers, "filename"),
                     std::string(body.substr(content + 4, end - content - 4))});
    next = end + 2;
  }
  return std::nullopt;
}

std::string Meta(const std::string& name, bool temporary, std::int64_t time_to_live) {
  return boost::json::serialize(boost::json::object{{"relative_path", name},
                                                    {"name", name},
                                                    {"original_name", name},
                                                    {"bucket_name", "files"},
                                                    {"is_directory", false},
                                                    {"create_date", "2026-01-02T03:04:05Z"},
                                                    {"is_temporary", temporary},
                                                    {"time_to_live_nanoseconds", time_to_live}});
}

// The last segment of a path: what the operation names.
std::string LastSegment(std::string_view path) { return std::string(path.substr(path.rfind('/') + 1)); }

}  // namespace

StorageStandIn::StorageStandIn()
    : server_([this](RequestContext& c) { Serve(c); }, {}, core::Context::Background(), {},
              [](const Request& request) { return request.method == "PUT"; }) {}

std::string StorageStandIn::Address() const { return fmt::format("http://127.0.0.1:{}", server_.port()); }

void StorageStandIn::AddFile(const std::string& relative_path, std::string content) {
  std::lock_guard lock(mu_);
  files_[relative_path] = std::move(content);
}

void StorageStandIn::AddStaticFile(const std::string& relative_path, std::string content) {
  std::lock_guard lock(mu_);
  static_files_[relative_path] = std::move(content);
}

void StorageStandIn::Answer(const std::string& method, const std::string& path, int status, std::string body) {
  std::lock_guard lock(mu_);
  answers_[{method, path}] = {status, std::move(body)};
}

void StorageStandIn::DelayAnswers(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}

void StorageStandIn::DropUploadsAfter(std::size_t bytes) {
  std::lock_guard lock(mu_);
  drop_uploads_after_ = bytes;
}

std::vector<Request> StorageStandIn::Seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::size_t StorageStandIn::Calls(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mu_);
  std::size_t calls = 0;
  for (const Request& request : seen_) calls += request.method == method && request.path == path;
  return calls;
}

std::optional<StorageStandIn::StoredFile> StorageStandIn::Stored(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = stored_.find(name);
  if (it == stored_.end()) return std::nullopt;
  return it->second;
}

std::string StorageStandIn::ReceiveUpload(RequestContext& c) {
  std::optional<std::size_t> drop_after;
  {
    std::lock_guard lock(mu_);
    drop_after = drop_uploads_after_;
  }
  std::string body;
  std::array<char, 16 * 1024> buffer;
  for (;;) {
    core::Result<std::size_t> got = c.Body().Read(buffer);
    if (!got || *got == 0) return body;
    body.append(buffer.data(), *got);
    if (drop_after && body.size() >= *drop_after) {
      Request seen = c.request();
      seen.body = body;
      std::lock_guard lock(mu_);
      seen_.push_back(std::move(seen));
      // A fault of the handler drops the client's connection.
      throw std::runtime_error("storage stand-in: the upload's connection is cut");
    }
  }
}

void StorageStandIn::Serve(RequestContext& c) {
  Request request = c.request();
  if (request.method == "PUT") request.body = ReceiveUpload(c);
  auto [status, body] = Respond(request);
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mu_);
    delay = delay_;
  }
  if (delay.count() > 0) c.ctx().WaitFor(delay);
  const bool download = request.method == "GET" && (request.path.starts_with(kStorage) ||
                                                     request.path.starts_with(kStatic));
  c.Writer().Header().Set("Content-Type", download ? "application/octet-stream" : "application/json");
  c.Writer().WriteHeader(status);
  if (!body.empty()) (void)c.Writer().Write(body);
}

std::pair<int, std::string> StorageStandIn::StoreUpload(const Request& request) {
  std::optional<std::vector<FormPart>> parts = ParseForm(request.headers.Get("Content-Type"), request.body);
  if (!parts || parts->empty() || parts->front().name != "file") return {400, R"({"error":"bad form"})"};
  StoredFile file{.content = parts->front().content};
  for (const FormPart& part : *parts) {
    file.part_names.push_back(part.name);
    if (part.name == "time_to_live_nanoseconds") file.time_to_live = part.content;
  }
  const std::string name = parts->front().filename;
  const std::int64_t time_to_live = file.time_to_live ? std::stoll(*file.time_to_live) : 0;
  const bool temporary = file.time_to_live.has_value();
  stored_[name] = std::move(file);
  return {200, Meta(name, temporary, time_to_live)};
}

std::pair<int, std::string> StorageStandIn::Respond(const Request& request) {
  std::lock_guard lock(mu_);
  seen_.push_back(request);
  if (auto it = answers_.find({request.method, request.path}); it != answers_.end()) return it->second;
  const std::string_view path = request.path;
  if (request.method == "GET" && path == "/api/health-check") return {200, R"({"status":"ok"})"};
  if (request.method == "PUT" &&
      (path == "/api/module/v1/persistent-storage" || path == "/api/module/v1/storage")) {
    return StoreUpload(request);
  }
  if (request.method == "GET" && (path.starts_with(kStorage) || path.starts_with(kStatic))) {
    const auto& files = path.starts_with(kStorage) ? files_ : static_files_;
    const std::size_t prefix = path.starts_with(kStorage) ? kStorage.size() : kStatic.size();
    auto it = files.find(std::string(path.substr(prefix)));
    if (it == files.end()) return {404, {}};
    return {200, it->second};
  }
  // The other operations name a file by their last segment and answer with its description.
  return {200, Meta(LastSegment(path), false, 0)};
}

}  // namespace http::testing
