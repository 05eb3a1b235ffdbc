#pragma once
// The client of the platform's file storage service: temporary and permanent
// files, the static area, buckets and archives it unpacks. Every call finds
// the service through the discovery service under the name "file-storage"
// and goes out through the shared HTTP client; a call that gets no answer is
// tried again, up to three attempts, after a new lookup of the address.
//
//   storage::Client storage(http, discovery, "database-oracle", {storage::ClientWithLogger(&SystemLogger())});
//   core::Result<storage::ResponseFileMeta> meta =
//       storage.PutFileTmp(ctx, {{.file = csv_stream, .filename = "rows.csv"}, kOneHour});
//   core::Result<storage::Download> file = storage.GetFromStorage(ctx, meta->relative_path, false);
//   if (!file && core::Is(file.error(), storage::ErrFileNotFound())) ...
//
// Uploads stream the file: it is read once, while the request goes out. An
// upload is therefore tried again only while none of the file has been read
// (no connection, for example); once part of it has gone, a failure ends the
// upload, so that no attempt ever stores a truncated file.
//
// Ids and paths are placed in the request path as given (with "/" kept);
// one holding a "." or ".." segment is refused without a request, since it
// would reach another path of the service.
//
// Safe for concurrent use; every operation makes its own request.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/context.hpp"
#include "core/reader.hpp"
#include "core/result.hpp"
#include "json/fields.hpp"
#include "remote/discovery_wrapper.hpp"
#include "remote/http_client.hpp"

namespace remote::storage {

// The storage service's registry name.
inline constexpr std::string_view kServiceName = "file-storage";

// What the service answers about a stored file. The date is kept as the
// RFC 3339 text received.
struct ResponseFileMeta {
  std::string relative_path;
  std::string name;
  std::string original_name;
  std::string bucket_name;
  bool is_directory = false;
  std::string create_date;
  bool is_temporary = false;
  std::int64_t time_to_live_nanoseconds = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field{"relative_path", &ResponseFileMeta::relative_path},
                      json::Field{"name", &ResponseFileMeta::name},
                      json::Field{"original_name", &ResponseFileMeta::original_name},
                      json::Field{"bucket_name", &ResponseFileMeta::bucket_name},
                      json::Field{"is_directory", &ResponseFileMeta::is_directory},
                      json::Field{"create_date", &ResponseFileMeta::create_date},
                      json::Field{"is_temporary", &ResponseFileMeta::is_temporary},
                      json::Field{"time_to_live_nanoseconds", &ResponseFileMeta::time_to_live_nanoseconds}};
  }
};

struct RequestPutFile {
  std::shared_ptr<core::Reader> file;  // read once
  std::string filename;
};

struct RequestPutFileTmp {
  RequestPutFile put;
  std::int64_t time_to_live_nanoseconds = 0;
};

struct RequestMoveToStaticStorage {
  std::string relative_static_path;
  std::string bucket_name;
  std::string file_name;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field{"relative_static_path", &RequestMoveToStaticStorage::relative_static_path},
                      json::Field{"bucket_name", &RequestMoveToStaticStorage::bucket_name},
                      json::Field{"file_name", &RequestMoveToStaticStorage::file_name}};
  }
};

// The body of MakeTmp: its JSON key is the member's own name.
struct RequestMakeTemporary {
  std::int64_t time_to_live_nanoseconds = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field{"TimeToLiveNanoseconds", &RequestMakeTemporary::time_to_live_nanoseconds}};
  }
};

// A file as the service sends it: read as it arrives. The caller must close it.
struct Download {
  std::shared_ptr<core::ReadCloser> body;
  std::int64_t content_length = -1;  // as the answer declared it; -1 when it did not
};

// "file not found": GetFromStorage of a file the service does not have.
const core::Error& ErrFileNotFound();

struct ClientSettings {
  const Logger* logger = &DefaultLogger();  // must outlive the client
};
using ClientOption = std::function<void(ClientSettings&)>;
ClientOption ClientWithLogger(const Logger* logger);

class Client {
 public:
  // Sends no request. module_name goes out as "Module-Name" with every call
  // but HealthCheck and PutFileTmp.
  Client(std::shared_ptr<const HTTPClientService> http, std::shared_ptr<const discovery::Client> discovery,
         std::string module_name, const std::vector<ClientOption>& options = {});

  core::Error Delete(const core::Context& ctx, std::string_view id) const;
  core::Result<ResponseFileMeta> GetFileInfo(const core::Context& ctx, std::string_view id) const;
  core::Result<Download> GetFromStatic(const core::Context& ctx, std::string_view path, bool zip) const;
  // ErrFileNotFound (wrapped) when the service answers 404.
  core::Result<Download> GetFromStorage(const core::Context& ctx, std::string_view path, bool zip) const;
  // Fails only when no answer arrives: any status will do.
  core::Error HealthCheck(const core::Context& ctx) const;
  core::Error MakePermanent(const core::Context& ctx, std::string_view id) const;
  core::Error MakeTmp(const core::Context& ctx, std::string_view id, std::int64_t time_to_live_nanoseconds) const;
  core::Result<ResponseFileMeta> MoveToStaticStorage(const core::Context& ctx,
                                                     const RequestMoveToStaticStorage& request) const;
  core::Result<ResponseFileMeta> PutFile(const core::Context& ctx, const RequestPutFile& request) const;
  core::Result<ResponseFileMeta> PutFileTmp(const core::Context& ctx, const RequestPutFileTmp& request) const;
  core::Result<ResponseFileMeta> SaveFileToBucket(const core::Context& ctx, std::string_view id) const;
  core::Result<ResponseFileMeta> UnpackZip(const core::Context& ctx, std::string_view id) const;

 private:
  struct Call;
  // Runs the call through the wrapper; the answer it accepted (status 200,
  // or any status for HealthCheck), its JSON body read into meta when given.
  core::Result<Response> Exchange(const core::Context& ctx, const Call& call, ResponseFileMeta* meta = nullptr) const;
  core::Result<ResponseFileMeta> MetaOf(const core::Context& ctx, const Call& call) const;
  core::Result<Download> DownloadOf(const core::Context& ctx, const Call& call) const;
  // A temporary file when it has a time to live, else a permanent one.
  core::Result<ResponseFileMeta> Upload(const core::Context& ctx, const RequestPutFile& request,
                                        std::optional<std::int64_t> time_to_live_nanoseconds) const;

  std::shared_ptr<const HTTPClientService> http_;
  std::string module_name_;
  ClientSettings settings_;
  // Keeps the service's address; Do changes it.
  mutable discovery::DiscoveryWrapper wrapper_;
};

}  // namespace remote::storage
