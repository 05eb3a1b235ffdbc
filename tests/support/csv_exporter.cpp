#include "csv_exporter.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "json/codec.hpp"

namespace usecase::testing {
namespace {

constexpr auto kPatience = std::chrono::seconds(30);

const core::Error& NotOffered() {
  static const core::Error err = core::NewError("csv exporter: only the exporter contract is offered");
  return err;
}

std::string CsvValue(const json::Any& value) {
  if (value.IsNull()) return "";
  if (const std::string* text = value.Get<std::string>()) return *text;
  std::string written;
  (void)json::Write(written, value);
  return written;
}

std::string CsvLine(const std::vector<std::string>& values) {
  std::string line;
  for (const std::string& value : values) line += (line.empty() ? "" : ",") + value;
  return line + "\n";
}

// A text owned by the stream.
class TextFile final : public core::ReadCloser {
 public:
  explicit TextFile(std::string text) : text_(std::move(text)), reader_(text_) {}
  core::Result<std::size_t> Read(std::span<char> into) override { return reader_.Read(into); }
  core::Error Close() override { return {}; }

 private:
  std::string text_;
  core::StringReader reader_;
};

// Pieces handed over one at a time by a producer task; closing stops the task and waits for it.
class ProducedFile final : public core::ReadCloser {
 public:
  template <typename Produce>
  explicit ProducedFile(Produce produce) {
    task_ = std::thread([this, produce] {
      produce(stop_.first, pieces_);
      pieces_.Close();
    });
  }
  ~ProducedFile() override { (void)Close(); }

  core::Result<std::size_t> Read(std::span<char> into) override {
    while (offset_ == piece_.size()) {
      std::optional<std::string> next = pieces_.Receive(core::Context::Background());
      if (!next) return std::size_t{0};
      piece_ = std::move(*next);
      offset_ = 0;
    }
    const std::size_t n = std::min(into.size(), piece_.size() - offset_);
    std::copy_n(piece_.data() + offset_, n, into.data());
    offset_ += n;
    return n;
  }

  core::Error Close() override {
    if (!task_.joinable()) return {};
    stop_.second();
    task_.join();
    return {};
  }

 private:
  core::Channel<std::string> pieces_;  // a hand-over: the producer is never ahead
  std::pair<core::Context, core::CancelFunc> stop_ = core::WithCancel(core::Context::Background());
  std::string piece_;
  std::size_t offset_ = 0;
  std::thread task_;
};

}  // namespace

core::Error CsvExporter::CheckConnection(const core::Context&, const wire::ConnectRequest&) const {
  return NotOffered();
}
core::Result<wire::GetColumnsResponse> CsvExporter::GetColumns(const core::Context&,
                                                              const wire::GetColumnsRequest&) const {
  return NotOffered();
}
wire::InfoResponse CsvExporter::Info(const core::Context&) const { return {}; }
LoadQueues CsvExporter::LoadData(const core::Context&, const wire::LoadDataRequest&) const {
  LoadQueues queues{core::Channel<wire::DataChunk>(), core::Channel<core::Error>(1)};
  (void)queues.failures.Send(core::Context::Background(), NotOffered());
  return queues;
}

core::Result<CsvExporter::Written> CsvExporter::WriteCsv(const ExportParams& params) const {
  Written written;
  auto put = [&](std::string line) {
    written.bytes += line.size();
    if (settings_.keep_output) written.csv += line;
  };
  std::vector<std::string> names;
  for (const ColumnInfo& column : params.columns_info) names.push_back(column.name);
  put(CsvLine(names));
  const int expected = static_cast<int>(names.size());
  while (std::optional<Row> row = params.rows_chan.Receive(core::Context::Background())) {
    rows_read_ = ++written.rows;
    if (static_cast<int>(row->size()) != expected) {
      return NewColumnNumberMismatchError(expected, static_cast<int>(row->size()));
    }
    std::vector<std::string> values;
    for (const json::Any& value : *row) values.push_back(CsvValue(value));
    put(CsvLine(values));
  }
  return written;
}

core::Result<std::string> CsvExporter::CreateArchive(const core::Context&) const {
  ++calls_;
  std::lock_guard lock(mu_);
  std::string id = fmt::format("archive-{}", next_archive_++);
  archives_[id];
  return id;
}

core::Result<std::shared_ptr<core::ReadCloser>> CsvExporter::Export(const core::Context&,
                                                                   const ExportParams& params) const {
  ++calls_;
  rows_read_ = 0;
  core::Result<Written> written = WriteCsv(params);
  if (!written) return written.error();
  std::string file = settings_.keep_output ? std::move(written->csv)
                                           : fmt::format("rows={} bytes={}", written->rows, written->bytes);
  return std::shared_ptr<core::ReadCloser>(std::make_shared<TextFile>(std::move(file)));
}

core::Error CsvExporter::ExportToArchive(const core::Context&, const ArchiveParams& archive,
                                         const ExportParams& params) const {
  ++calls_;
  rows_read_ = 0;
  {
    std::lock_guard lock(mu_);
    if (!archives_.contains(archive.id)) {
      return core::Wrap(fmt::format("csv exporter ExportToArchive {}", archive.id), ErrArchiveNotExistOrInUse());
    }
  }
  core::Result<Written> written = WriteCsv(params);
  if (!written) return written.error();
  std::lock_guard lock(mu_);
  archives_[archive.id][archive.new_page_name] = std::move(written->csv);
  return {};
}

core::Result<std::shared_ptr<core::ReadCloser>> CsvExporter::DownloadArchive(const core::Context&,
                                                                           const std::string& id) const {
  ++calls_;
  std::vector<std::string> pages;
  {
    std::lock_guard lock(mu_);
    auto it = archives_.find(id);
    if (it == archives_.end()) return ErrArchiveNotExistOrInUse();
    for (const auto& [name, csv] : it->second) pages.push_back(fmt::format("# {}\n{}", name, csv));
  }
  {
    std::lock_guard lock(producers_->mu);
    ++producers_->running;
  }
  auto produce = [pages = std::move(pages), repeats = settings_.download_repeats, producers = producers_](
                     const core::Context& stop, const core::Channel<std::string>& out) {
    [&] {
      for (std::size_t i = 0; i < repeats; ++i) {
        for (const std::string& page : pages) {
          if (out.Send(stop, page)) return;  // stopped: the reader closed the file
        }
      }
    }();
    std::lock_guard lock(producers->mu);
    --producers->running;
    producers->ended.notify_all();
  };
  return std::shared_ptr<core::ReadCloser>(std::make_shared<ProducedFile>(std::move(produce)));
}

bool CsvExporter::WaitForProducersToEnd() const {
  std::unique_lock lock(producers_->mu);
  return producers_->ended.wait_for(lock, kPatience, [this] { return producers_->running == 0; });
}

}  // namespace usecase::testing
