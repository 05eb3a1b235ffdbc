#pragma once
// The contracts between the plugin handlers and a data source's use case.
// Only Interface is guaranteed; a source offers the wider contracts it
// implements, and the handlers ask for them at each request (dynamic_cast).

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/channel.hpp"
#include "core/context.hpp"
#include "core/reader.hpp"
#include "core/result.hpp"
#include "json/any.hpp"
#include "wire/plugin_client.hpp"

namespace usecase {

// The two hand-over queues of a streaming load: chunks, and at most one
// failure; and what reads the rows, which its holder lets go once the load
// is answered (its end may wait a moment for the reader to stop).
struct LoadQueues {
  core::Channel<wire::DataChunk> chunks;
  core::Channel<core::Error> failures;
  std::shared_ptr<void> reading;
};

class Interface {
 public:
  virtual ~Interface() = default;
  virtual core::Error CheckConnection(const core::Context& ctx, const wire::ConnectRequest& request) const = 0;
  virtual core::Result<wire::GetColumnsResponse> GetColumns(const core::Context& ctx,
                                                           const wire::GetColumnsRequest& request) const = 0;
  // The source's description: the same for the life of the process.
  virtual wire::InfoResponse Info(const core::Context& ctx) const = 0;
  // Returns once a session is there, or with the failure queued; the reading
  // goes on in a task of its own.
  virtual LoadQueues LoadData(const core::Context& ctx, const wire::LoadDataRequest& request) const = 0;
};

class TabularSourceInterface : public virtual Interface {
 public:
  virtual core::Result<wire::GetRowsResponse> GetRows(const core::Context& ctx,
                                                     const wire::GetRowsRequest& request) const = 0;
};

class ApiInterfaceList : public virtual Interface {
 public:
  virtual core::Result<wire::DatasetListResponse> DatasetList(const core::Context& ctx,
                                                             const wire::DatasetListRequest& request) const = 0;
};

class ApiInterfaceTable : public virtual Interface {
 public:
  virtual core::Result<wire::DatasetTableResponse> DatasetTable(const core::Context& ctx,
                                                               const wire::DatasetTableRequest& request) const = 0;
};

class DatabaseInterface : public virtual Interface {
 public:
  virtual core::Result<wire::GetAggregateResponse> Aggregate(const core::Context& ctx,
                                                            const wire::GetAggregateRequest& request) const = 0;
  virtual std::vector<std::string> AggregateFuncsImplemented() const = 0;
  virtual core::Result<wire::CountAggregateResponse> CountAggregate(
      const core::Context& ctx, const wire::CountAggregateRequest& request) const = 0;
  virtual wire::GetDSNResponse GetDsn(const wire::GetDSNRequest& request) const = 0;
  // Runs without the request's context: ending the request does not end it.
  virtual core::Result<wire::TableListResponse> TableList(const core::Context& ctx,
                                                          const wire::TableListRequest& request) const = 0;
};

// A column of an export, as the platform describes it.
struct ColumnInfo {
  std::string name;
  std::string column_type;
  friend bool operator==(const ColumnInfo&, const ColumnInfo&) = default;
};

// One row of an export: a JSON value per column (numbers as doubles).
using Row = std::vector<json::Any>;

struct ExportParams {
  std::vector<ColumnInfo> columns_info;
  // The rows in the order of the upload; closed after the last one.
  core::Channel<Row> rows_chan;
};

struct ArchiveParams {
  std::string id;
  std::string new_page_name;
};

// A row whose length differs from the number of columns.
class ColumnNumberMismatchError final : public core::ErrorValue {
 public:
  ColumnNumberMismatchError(int expected, int actual)
      : num_of_columns_expected(expected), num_of_columns_actual(actual) {}
  // "got row with <actual> columns, but expected <expected>".
  std::string Text() const override;

  int num_of_columns_expected;
  int num_of_columns_actual;
};
core::Error NewColumnNumberMismatchError(int expected, int actual);

// "archive not exist or in use": no archive has the id, or it is busy.
// Exporters return it or an error wrapping it.
const core::Error& ErrArchiveNotExistOrInUse();

// Writing rows into files the platform downloads: a source may offer it.
// The file formats are the exporter's business.
class ExporterInterface {
 public:
  virtual ~ExporterInterface() = default;
  // The id of a new, empty archive.
  virtual core::Result<std::string> CreateArchive(const core::Context& ctx) const = 0;
  // The archive's content; the caller closes it.
  virtual core::Result<std::shared_ptr<core::ReadCloser>> DownloadArchive(const core::Context& ctx,
                                                                          const std::string& id) const = 0;
  // The rows as one file; the caller closes it. Before it returns the
  // exporter has read the rows to their end, or as far as it went before it
  // gave up with an error: rows left in the queue are lost.
  virtual core::Result<std::shared_ptr<core::ReadCloser>> Export(const core::Context& ctx,
                                                                 const ExportParams& params) const = 0;
  // The rows as a new page of the archive; reads the rows as Export does.
  virtual core::Error ExportToArchive(const core::Context& ctx, const ArchiveParams& archive,
                                      const ExportParams& params) const = 0;
};

}  // namespace usecase
