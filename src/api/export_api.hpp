#pragma once
// The export API: the platform streams rows into a file that the source's
// exporter produces, and fetches the result. The handlers only move data:
// they read the upload body as a stream of JSON values (the column list,
// then one array per row), hand the columns and a queue of rows to the
// exporter, and copy the exporter's output to the answer. A source without
// the exporter contract gets 501 with an empty body, its body unread.
//
// An upload is never held whole in memory: a producer task decodes the rows
// as the body arrives, at most kRowQueue ahead of the exporter.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/channel.hpp"
#include "http/request_context.hpp"
#include "http/rest_service.hpp"
#include "http/validation.hpp"
#include "json/fields.hpp"
#include "json/value_stream.hpp"
#include "usecase/contracts.hpp"

namespace api {

// The rows decoded ahead of the exporter, at most.
inline constexpr std::size_t kRowQueue = 10;

// A column of the upload body's first value.
struct ColumnsInfo {
  std::string names;
  std::string types;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field{"name", &ColumnsInfo::names}, json::Field{"column_type", &ColumnsInfo::types}};
  }
};

struct CreateArchiveResponse {
  std::string id;
  static constexpr auto JsonFields() { return std::tuple{json::Field{"id", &CreateArchiveResponse::id}}; }
};

struct ArchiveIDUri {
  std::string archive_id;
  static constexpr auto UriFields() { return std::tuple{http::UriField<ArchiveIDUri>{"id", &ArchiveIDUri::archive_id}}; }
  std::vector<http::FieldCheck> ValidationChecks() const { return {{"id", &archive_id, "required"}}; }
};

struct ExportToArchiveURI {
  std::string archive_id;
  std::string new_page_name;
  static constexpr auto UriFields() {
    return std::tuple{http::UriField<ExportToArchiveURI>{"id", &ExportToArchiveURI::archive_id},
                      http::UriField<ExportToArchiveURI>{"page_name", &ExportToArchiveURI::new_page_name}};
  }
  std::vector<http::FieldCheck> ValidationChecks() const {
    return {{"id", &archive_id, "required"}, {"page_name", &new_page_name, "required"}};
  }
};

// The row queue of an upload and the function that stops its producer.
struct RowsChan {
  core::Channel<usecase::Row> rows;
  // Gives the stop signal, waits for the producer to end and returns its
  // final error: none at the end of the body or after the signal, else
  // "plugin_api - getRowsChan Decode failed" around the decoding failure.
  // Called once; the producer is also stopped when the last copy goes.
  std::function<core::Error()> stop;
};

// Starts the producer that decodes the rows of the body's remaining values
// into the queue (capacity kRowQueue) and closes it at the end. The decoder
// must outlive the producer (until stop returns).
RowsChan getRowsChan(json::ValueStream& decoder);

class ExportHandler {
 public:
  ExportHandler(std::shared_ptr<const http::RestService> rest_service,
                std::shared_ptr<const usecase::Interface> plugin_use_case);

  // POST /api/v1/export: the rows as one file, streamed back.
  void Export(http::RequestContext& c) const;
  // POST /api/v1/archive: {"id": ...} of a new archive.
  void CreateArchive(http::RequestContext& c) const;
  // POST /api/v1/archive/:id/:page_name/export: the rows as a page of the archive.
  void ExportToArchive(http::RequestContext& c) const;
  // POST /api/v1/archive/:id/download: the archive, streamed back.
  void DownloadArchive(http::RequestContext& c) const;

 private:
  // The source's exporter; nullptr, after the 501 answer, when it has none.
  const usecase::ExporterInterface* exporter(http::RequestContext& c) const;
  // Answers with the exporter's file and closes it.
  void streamFile(http::RequestContext& c, core::ReadCloser& file) const;

  std::shared_ptr<const http::RestService> restService_;
  std::shared_ptr<const usecase::Interface> pluginUseCase_;
};

}  // namespace api
