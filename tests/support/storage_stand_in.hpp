#pragma once
// A stand-in for the platform's file storage service, on our own HTTP server:
// it keeps uploaded files in memory and answers the paths the storage client
// uses with the statuses the client expects. Knobs make it answer a path
// with a status of the test's choosing, hold every answer back, or cut the
// connection part way through an upload; it counts the calls it receives.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http_test_client.hpp"

namespace http::testing {

class StorageStandIn {
 public:
  struct StoredFile {
    std::string content;
    std::optional<std::string> time_to_live;  // the form field of a temporary file
    std::vector<std::string> part_names;      // the form's parts in the order received
  };

  StorageStandIn();

  // "http://127.0.0.1:<port>".
  std::string Address() const;
  // Makes a file known to downloads, in the storage or the static area.
  void AddFile(const std::string& relative_path, std::string content);
  void AddStaticFile(const std::string& relative_path, std::string content);
  // Answers requests with this method and path (no query) with the status and body.
  void Answer(const std::string& method, const std::string& path, int status, std::string body = {});
  // Holds every answer back this long, or until the client leaves.
  void DelayAnswers(std::chrono::milliseconds delay);
  // Cuts the connection of every upload once this many body bytes have arrived.
  void DropUploadsAfter(std::size_t bytes);

  // The requests received (uploads with the body as far as it was read).
  std::vector<Request> Seen() const;
  // How many requests came with this method and path.
  std::size_t Calls(const std::string& method, const std::string& path) const;
  // A file stored by an upload, by its name.
  std::optional<StoredFile> Stored(const std::string& name) const;

 private:
  void Serve(RequestContext& c);
  // Reads the upload's body; nothing when the knob cuts the connection.
  std::string ReceiveUpload(RequestContext& c);
  std::pair<int, std::string> Respond(const Request& request);
  std::pair<int, std::string> StoreUpload(const Request& request);

  mutable std::mutex mu_;
  std::vector<Request> seen_;
  std::map<std::string, StoredFile> stored_;          // by file name
  std::map<std::string, std::string> files_;          // downloads, by relative path
  std::map<std::string, std::string> static_files_;   // by relative path
  std::map<std::pair<std::string, std::string>, std::pair<int, std::string>> answers_;
  std::chrono::milliseconds delay_{0};
  std::optional<std::size_t> drop_uploads_after_;
  RunningServer server_;
};

}  // namespace http::testing
