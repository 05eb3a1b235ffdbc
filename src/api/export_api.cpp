#include "api/export_api.hpp"

#include <future>
#include <mutex>
#include <thread>

#include "api/plugin_api.hpp"
#include "logging/system_logger.hpp"
#include "wire/service_error.hpp"

namespace api {
namespace {

// The producer of a RowsChan and what it shares with the stop function.
struct RowProducer {
  explicit RowProducer(core::Channel<usecase::Row> queue) : rows(std::move(queue)) {}
  // Whoever holds the producer last stops it, so that no task outlives its request.
  ~RowProducer() { (void)Stop(); }

  core::Error Stop() {
    std::call_once(stopped, [this] {
      stop_signal.second();
      result = final_error.get_future().get();  // the hand-over: the producer ends right after it
      task.join();
    });
    return result;
  }

  void Run(json::ValueStream& decoder) {
    core::Error failure;
    while (!stop_signal.first.Done()) {
      usecase::Row row;
      core::Result<bool> decoded = decoder.DecodeNext(row);
      if (!decoded) {
        failure = core::Wrap("plugin_api - getRowsChan Decode failed", decoded.error());
        break;
      }
      // The end of the body; or the stop signal while the queue was full.
      if (!*decoded || rows.Send(stop_signal.first, std::move(row))) break;
    }
    rows.Close();  // first, so that the exporter's loop ends
    final_error.set_value(std::move(failure));
  }

  core::Channel<usecase::Row> rows;
  std::pair<core::Context, core::CancelFunc> stop_signal = core::WithCancel(core::Context::Background());
  std::promise<core::Error> final_error;
  std::thread task;
  std::once_flag stopped;
  core::Error result;
};

// The failures of the exporter and of the reader, when both failed.
class BothFailed final : public core::ErrorValue {
 public:
  BothFailed(core::Error exporter, core::Error reader) : exporter_(std::move(exporter)), reader_(std::move(reader)) {}
  std::string Text() const override { return exporter_.Text() + "\n" + reader_.Text(); }
  core::Error Unwrap() const override { return exporter_; }

 private:
  core::Error exporter_;
  core::Error reader_;
};

core::Error Combined(core::Error exporter, core::Error reader) {
  if (!exporter) return reader;
  if (!reader) return exporter;
  return core::Error(std::make_shared<BothFailed>(std::move(exporter), std::move(reader)));
}

// The ColumnNumberMismatchError in the chain, as an error of its own.
core::Error MismatchIn(const core::Error& err) {
  for (core::Error e = err; e; e = e.Unwrap()) {
    if (dynamic_cast<const usecase::ColumnNumberMismatchError*>(e.get())) return e;
  }
  return {};
}

// The typed answer for a row of the wrong length, found in what an upload's
// exporter or reader returned; both failures as they are otherwise.
core::Error UploadFailure(const core::Error& exporter, const core::Error& reader) {
  for (const core::Error& err : {exporter, reader}) {
    if (core::Error mismatch = MismatchIn(err)) {
      return wire::NewBadRequest("num of expected and actual columns mismatch", mismatch);
    }
  }
  return Combined(exporter, reader);
}

// The typed answer for an archive that does not exist or is busy, its source
// the error unwrapped once; nothing for any other error.
core::Error ArchiveFailure(const core::Error& exporter) {
  if (!core::Is(exporter, usecase::ErrArchiveNotExistOrInUse())) return {};
  return wire::NewBadRequest("archive with provided id not exist or in use", exporter.Unwrap());
}

// The column list at the head of an upload body, converted in order.
core::Result<std::vector<usecase::ColumnInfo>> readColumns(json::ValueStream& decoder) {
  std::vector<ColumnsInfo> wire_columns;
  if (core::Error err = decoder.Decode(wire_columns)) return wire::NewBadRequest("invalid json format", err);
  std::vector<usecase::ColumnInfo> columns;
  columns.reserve(wire_columns.size());
  for (ColumnsInfo& column : wire_columns) columns.push_back({std::move(column.names), std::move(column.types)});
  return columns;
}

}  // namespace

RowsChan getRowsChan(json::ValueStream& decoder) {
  auto producer = std::make_shared<RowProducer>(core::Channel<usecase::Row>(kRowQueue));
  // The task holds the producer by reference: the stop function, which owns
  // it, joins the task before the producer goes.
  producer->task = std::thread([&producer = *producer, &decoder] { producer.Run(decoder); });
  return RowsChan{producer->rows, [producer] { return producer->Stop(); }};
}

ExportHandler::ExportHandler(std::shared_ptr<const http::RestService> rest_service,
                             std::shared_ptr<const usecase::Interface> plugin_use_case)
    : restService_(std::move(rest_service)), pluginUseCase_(std::move(plugin_use_case)) {}

const usecase::ExporterInterface* ExportHandler::exporter(http::RequestContext& c) const {
  const auto* exporter = dynamic_cast<const usecase::ExporterInterface*>(pluginUseCase_.get());
  if (!exporter) NotImplemented(c);  // the body is not read
  return exporter;
}

void ExportHandler::Export(http::RequestContext& c) const {
  const usecase::ExporterInterface* source = exporter(c);
  if (!source) return;
  json::ValueStream decoder(c.Body());
  core::Result<std::vector<usecase::ColumnInfo>> columns = readColumns(decoder);
  if (!columns) return restService_->ResponseError(c, columns.error());
  RowsChan rows = getRowsChan(decoder);
  core::Result<std::shared_ptr<core::ReadCloser>> file = source->Export(c.ctx(), {std::move(*columns), rows.rows});
  core::Error reader_err = rows.stop();
  if (!file || reader_err) {
    if (file) (void)(*file)->Close();  // unused: the upload failed
    return restService_->ResponseError(c, UploadFailure(file.error(), reader_err));
  }
  streamFile(c, **file);
}

void ExportHandler::CreateArchive(http::RequestContext& c) const {
  const usecase::ExporterInterface* source = exporter(c);
  if (!source) return;
  core::Result<std::string> id = source->CreateArchive(c.ctx());
  if (!id) return restService_->ResponseError(c, id.error());
  http::WriteJsonAnswer(*restService_, c, CreateArchiveResponse{*id});
}

void ExportHandler::ExportToArchive(http::RequestContext& c) const {
  const usecase::ExporterInterface* source = exporter(c);
  if (!source) return;
  ExportToArchiveURI uri;
  if (core::Error err = restService_->BindUri(c, uri)) return restService_->ResponseError(c, err);
  json::ValueStream decoder(c.Body());
  core::Result<std::vector<usecase::ColumnInfo>> columns = readColumns(decoder);
  if (!columns) return restService_->ResponseError(c, columns.error());
  RowsChan rows = getRowsChan(decoder);
  core::Error export_err = source->ExportToArchive(c.ctx(), {uri.archive_id, uri.new_page_name},
                                                   {std::move(*columns), rows.rows});
  core::Error reader_err = rows.stop();
  if (export_err || reader_err) {
    core::Error archive_err = ArchiveFailure(export_err);
    return restService_->ResponseError(c, archive_err ? archive_err : UploadFailure(export_err, reader_err));
  }
  c.Writer().WriteHeader(200);  // no body
}

void ExportHandler::DownloadArchive(http::RequestContext& c) const {
  const usecase::ExporterInterface* source = exporter(c);
  if (!source) return;
  ArchiveIDUri uri;
  if (core::Error err = restService_->BindUri(c, uri)) return restService_->ResponseError(c, err);
  core::Result<std::shared_ptr<core::ReadCloser>> archive = source->DownloadArchive(c.ctx(), uri.archive_id);
  if (!archive) {
    core::Error archive_err = ArchiveFailure(archive.error());
    return restService_->ResponseError(c, archive_err ? archive_err : archive.error());
  }
  streamFile(c, **archive);
}

void ExportHandler::streamFile(http::RequestContext& c, core::ReadCloser& file) const {
  http::ResponseWriter& writer = c.Writer();
  http::Headers& headers = writer.Header();
  headers.Set("Content-Type", "application/octet-stream");
  headers.Set("Cache-Control", "no-cache");
  headers.Set("Connection", "keep-alive");
  headers.Set("Transfer-Encoding", "chunked");
  writer.WriteHeader(200);
  writer.WriteHeaderNow();
  const logging::SystemLogger& log = logging::System();
  // The head goes out at once; the file follows in pieces as it is read,
  // each piece on the wire before the next is read.
  core::Error copy_err = writer.Flush();
  if (!copy_err) {
    copy_err = core::Copy(file, [&writer](std::string_view piece) {
      if (core::Error err = writer.Write(piece)) return err;
      return writer.Flush();
    });
  }
  if (copy_err) log.ErrorfWithCtx(c.ctx(), "plugin_api Export Copy failed: {}", copy_err.Text());
  if (core::Error err = file.Close()) log.ErrorfWithCtx(c.ctx(), "plugin_api Export Close failed: {}", err.Text());
}

}  // namespace api
