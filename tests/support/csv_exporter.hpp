#pragma once
// A small exporter for tests of the export API: rows become CSV text in
// memory (a header line of column names, then one line per row); archives
// keep their pages in memory. An archive's download is produced piece by
// piece by a task of its own, which ends when the reader closes it, so that
// a test can see no producer outlive its request.
//
// It offers the exporter contract only: the other plugin operations fail.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "usecase/contracts.hpp"

namespace usecase::testing {

// What a CsvExporter does beyond writing CSV.
struct CsvExporterSettings {
  // False: Export keeps only a count of what it wrote (for uploads too
  // large to keep), and answers with that count.
  bool keep_output = true;
  // A download repeats the archive's pages this many times.
  std::size_t download_repeats = 1;
};

class CsvExporter final : public Interface, public ExporterInterface {
 public:
  using Settings = CsvExporterSettings;

  explicit CsvExporter(Settings settings = {}) : settings_(settings) {}

  core::Error CheckConnection(const core::Context& ctx, const wire::ConnectRequest& request) const override;
  core::Result<wire::GetColumnsResponse> GetColumns(const core::Context& ctx,
                                                   const wire::GetColumnsRequest& request) const override;
  wire::InfoResponse Info(const core::Context& ctx) const override;
  LoadQueues LoadData(const core::Context& ctx, const wire::LoadDataRequest& request) const override;

  core::Result<std::string> CreateArchive(const core::Context& ctx) const override;
  // An id no archive has: ErrArchiveNotExistOrInUse itself.
  core::Result<std::shared_ptr<core::ReadCloser>> DownloadArchive(const core::Context& ctx,
                                                                  const std::string& id) const override;
  core::Result<std::shared_ptr<core::ReadCloser>> Export(const core::Context& ctx,
                                                         const ExportParams& params) const override;
  // An id no archive has: an error wrapping ErrArchiveNotExistOrInUse.
  core::Error ExportToArchive(const core::Context& ctx, const ArchiveParams& archive,
                              const ExportParams& params) const override;

  // How many exporter operations were called.
  std::size_t Calls() const { return calls_; }
  // The rows the last Export or ExportToArchive took from the queue.
  std::size_t RowsRead() const { return rows_read_; }
  // Waits until no download producer runs; false when one still runs after the test's patience.
  bool WaitForProducersToEnd() const;

 private:
  struct Written {
    std::string csv;  // empty unless kept
    std::size_t bytes = 0;
    std::size_t rows = 0;
  };
  // Reads the rows into CSV; ColumnNumberMismatchError for a row of the wrong
  // length, after which it reads no more.
  core::Result<Written> WriteCsv(const ExportParams& params) const;

  const Settings settings_;
  mutable std::atomic<std::size_t> calls_{0};
  mutable std::atomic<std::size_t> rows_read_{0};
  mutable std::mutex mu_;
  mutable std::map<std::string, std::map<std::string, std::string>> archives_;  // id → page → CSV
  mutable std::size_t next_archive_ = 1;
  // Download producers running; shared with them.
  struct Producers {
    std::mutex mu;
    std::condition_variable ended;
    int running = 0;
  };
  std::shared_ptr<Producers> producers_ = std::make_shared<Producers>();
};

}  // namespace usecase::testing
