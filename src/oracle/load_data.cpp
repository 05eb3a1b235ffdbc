#include "db/statement_group.hpp"
#include "logging/system_logger.hpp"
#include "oracle/plugin_use_case.hpp"
#include "oracle/row_mapping.hpp"
#include "oracle/scan.hpp"
#include "oracle/statements.hpp"

namespace oracle {
namespace {

// Room made in a batch before it is filled, in values: the whole batch when it
// is small, so that filling it never moves what it holds; no more than this,
// so that a load of a few wide rows with a large limit does not take memory
// for rows that never come.
constexpr std::size_t kMaxReservedValues = 16384;

const core::Error& ErrContextDone() {
  static const core::Error err = core::NewError("context done");
  return err;
}

// The reader of one load: reads every row of the statement and hands out
// chunks of `limit` rows while it reads, so that memory stays bounded by about
// two chunks whatever the size of the result.
class Reader {
 public:
  Reader(std::shared_ptr<const pluginService> service, db::Handle handle, core::Context ctx,
         wire::LoadDataRequest request, usecase::LoadQueues queues)
      : service_(std::move(service)),
        handle_(std::move(handle)),
        ctx_(std::move(ctx)),
        request_(std::move(request)),
        queues_(std::move(queues)) {}

  void Run() {
    if (core::Error err = read()) handOver(err);
  }

 private:
  core::Error read() {
    HandleCloser closer(*service_, handle_, ctx_, "plugin_use_case useCase read CloseConnect failed");
    // Bound to the request: its end cancels the statement, and the reader also
    // looks at it between rows.
    auto rows =
        handle_.Query(ctx_, statements::Everything(service_->Subquery(service_->PrepareSql(request_.query_fields))));
    if (!rows) return core::Wrap("module_use_case useCase read Rows failed", rows.error());

    RowMapping mapping(rows->Columns(), *service_);
    // A negative limit is taken like 0: a batch cannot hold fewer than no rows.
    const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(request_.limit, 0));
    const auto new_batch = [&] {
      wire::DataType batch(mapping.layout());
      batch.Reserve(std::min(limit, kMaxReservedValues / std::max<std::size_t>(batch.layout().size(), 1)));
      return batch;
    };
    wire::DataType batch = new_batch();
    for (;;) {
      if (!rows->Next()) {
        // A fetch that failed part way ends the load with the failure, never with a last chunk.
        if (core::Error err = rows->Err()) return core::Wrap("module_use_case useCase read rows.Err failed", err);
        return core::Wrap("module_use_case useCase read sendData failed", sendData(std::move(batch), true));
      }
      if (ctx_.Done()) return {};
      if (core::Error err = mapping.mapScan(*rows, batch)) {
        return core::Wrap("module_use_case useCase read mapScan failed", err);
      }
      if (batch.size() == limit) {
        if (core::Error err = sendData(std::exchange(batch, new_batch()), false)) {
          return core::Wrap("module_use_case useCase read sendData failed", err);
        }
      }
    }
  }

  core::Error sendData(wire::DataType rows, bool complete) {
    if (ctx_.Done()) return ErrContextDone();
    wire::DataChunk chunk;
    chunk.data = std::move(rows);
    chunk.complete = complete;
    if (queues_.chunks.Send(ctx_, std::move(chunk))) return ErrContextDone();
    return {};
  }

  // Waits until the handler takes the failure or the request ends.
  void handOver(const core::Error& err) {
    if (ctx_.Done()) return;
    queues_.failures.Send(ctx_, err);
  }

  std::shared_ptr<const pluginService> service_;
  db::Handle handle_;
  core::Context ctx_;
  wire::LoadDataRequest request_;
  usecase::LoadQueues queues_;
};

}  // namespace

usecase::LoadQueues useCase::LoadData(const core::Context& ctx, const wire::LoadDataRequest& request) const {
  // A failure is kept until the handler takes it, also one that came before any reader ran.
  usecase::LoadQueues queues{core::Channel<wire::DataChunk>(0), core::Channel<core::Error>(1)};
  auto handle = pluginService_->Connect(ctx, request.connect_fields);
  if (!handle) {
    queues.failures.Send(ctx, core::Wrap("module_use_case useCase read Connect failed", handle.error()));
    return queues;
  }
  auto reading = std::make_shared<db::StatementGroup>(ctx, *handle);
  auto reader = std::make_shared<Reader>(pluginService_, *handle, reading->context(), request, queues);
  if (core::Error err = reading->Go([reader](const core::Context&) {
        reader->Run();
        return core::Error();
      })) {
    if (core::Error close = pluginService_->CloseConnect(*handle)) {
      logging::System().ErrorfWithCtx(ctx, "plugin_use_case useCase read CloseConnect failed: {}", close.Text());
    }
    queues.failures.Send(ctx, core::Wrap("module_use_case useCase read failed", Unavailable(err)));
    return queues;
  }
  queues.reading = std::move(reading);
  return queues;
}

}  // namespace oracle
