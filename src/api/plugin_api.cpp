#include "api/plugin_api.hpp"

#include "core/abort.hpp"
#include "logging/system_logger.hpp"

namespace api {

Handler::Handler(std::shared_ptr<const http::RestService> rest_service,
                 std::shared_ptr<const usecase::Interface> plugin_use_case)
    : restService_(std::move(rest_service)), pluginUseCase_(std::move(plugin_use_case)) {}

void NotImplemented(http::RequestContext& c) {
  c.Writer().WriteHeader(501);
  c.Abort();
}

template <typename Contract, typename Request, typename Call>
void Handler::Serve(http::RequestContext& c, Call call, json::WriteOptions options) const {
  const auto* contract = dynamic_cast<const Contract*>(pluginUseCase_.get());
  if (!contract) {
    NotImplemented(c);  // the body is not read
    return;
  }
  Request request;
  if (core::Error err = restService_->Bind(c, request)) {
    restService_->ResponseError(c, err);
    return;
  }
  auto result = call(*contract, request);
  if (!result) {
    restService_->ResponseError(c, result.error());
    return;
  }
  http::WriteJsonAnswer(*restService_, c, *result, options);
}

const core::Result<std::string>& Handler::infoBody(const core::Context& ctx) const {
  std::call_once(infoWritten_, [&] {
    std::string body;
    core::Error err = json::Write(body, pluginUseCase_->Info(ctx));
    infoBody_ = err ? core::Result<std::string>(core::Wrap("rest_service WriteJson failed", err))
                    : core::Result<std::string>(std::move(body));
  });
  return *infoBody_;
}

void Handler::Info(http::RequestContext& c) const {
  const core::Result<std::string>& body = infoBody(c.ctx());
  if (!body) {
    restService_->ResponseError(c, body.error());
    return;
  }
  c.Data(200, http::kJsonContentType, *body);
}

void Handler::CheckConnection(http::RequestContext& c) const {
  wire::ConnectRequest request;
  core::Error err = restService_->Bind(c, request);
  if (!err) err = pluginUseCase_->CheckConnection(c.ctx(), request);
  if (err) {
    restService_->ResponseError(c, err);
    return;
  }
  c.Writer().WriteHeader(200);  // no body
}

void Handler::GetColumns(http::RequestContext& c) const {
  Serve<usecase::Interface, wire::GetColumnsRequest>(
      c, [&](const usecase::Interface& source, const auto& request) { return source.GetColumns(c.ctx(), request); });
}

void Handler::GetRows(http::RequestContext& c) const {
  Serve<usecase::TabularSourceInterface, wire::GetRowsRequest>(
      c, [&](const auto& source, const auto& request) { return source.GetRows(c.ctx(), request); });
}

void Handler::DatasetList(http::RequestContext& c) const {
  Serve<usecase::ApiInterfaceList, wire::DatasetListRequest>(
      c, [&](const auto& source, const auto& request) { return source.DatasetList(c.ctx(), request); });
}

void Handler::DatasetTable(http::RequestContext& c) const {
  Serve<usecase::ApiInterfaceTable, wire::DatasetTableRequest>(
      c, [&](const auto& source, const auto& request) { return source.DatasetTable(c.ctx(), request); });
}

void Handler::GetDsn(http::RequestContext& c) const {
  Serve<usecase::DatabaseInterface, wire::GetDSNRequest>(c, [](const auto& source, const auto& request) {
    return core::Result<wire::GetDSNResponse>(source.GetDsn(request));
  });
}

void Handler::Aggregate(http::RequestContext& c) const {
  // Values arrive as the database delivers them; a NaN or an infinity is written as null.
  Serve<usecase::DatabaseInterface, wire::GetAggregateRequest>(
      c, [&](const auto& source, const auto& request) { return source.Aggregate(c.ctx(), request); },
      json::WriteOptions{json::NonFinite::kNull});
}

void Handler::CountAggregate(http::RequestContext& c) const {
  Serve<usecase::DatabaseInterface, wire::CountAggregateRequest>(
      c, [&](const auto& source, const auto& request) { return source.CountAggregate(c.ctx(), request); });
}

void Handler::TableList(http::RequestContext& c) const {
  Serve<usecase::DatabaseInterface, wire::TableListRequest>(
      c, [&](const auto& source, const auto& request) { return source.TableList(c.ctx(), request); });
}

void Handler::AggregateFuncsImplemented(http::RequestContext& c) const {
  const auto* source = dynamic_cast<const usecase::DatabaseInterface*>(pluginUseCase_.get());
  if (!source) {
    NotImplemented(c);
    return;
  }
  http::WriteJsonAnswer(*restService_, c, source->AggregateFuncsImplemented());
}

core::Error writeChunk(http::ResponseWriter& writer, const wire::DataChunk& chunk, std::string& body) {
  body.clear();
  if (core::Error err = json::Write(body, chunk)) return core::Wrap("module_api - writeChunk Marshal failed", err);
  return core::Wrap("module_api - writeChunk Write failed", writer.Write(body));
}

void Handler::LoadDataMiddleware(http::RequestContext& c) const {
  wire::LoadDataRequest request;
  if (core::Error err = restService_->Bind(c, request)) {
    restService_->ResponseError(c, err);
    return;
  }
  c.Set("body", std::move(request));
  http::Headers& headers = c.Writer().Header();
  headers.Set("Content-Type", "application/x-ndjson");
  headers.Set("Cache-Control", "no-cache");
  headers.Set("Connection", "keep-alive");
  headers.Set("Transfer-Encoding", "chunked");
  c.Writer().WriteHeader(200);
  c.Writer().WriteHeaderNow();
  // The status line and headers reach the client now, before the first row is read.
  c.Writer().Flush();
}

void Handler::LoadData(http::RequestContext& c) const {
  const std::any* stored = c.Get("body");
  if (!stored) throw core::Abort("Key \"body\" does not exist");
  const auto& request = std::any_cast<const wire::LoadDataRequest&>(*stored);
  const core::Context& ctx = c.ctx();
  auto queues = pluginUseCase_->LoadData(ctx, request);
  http::ResponseWriter& writer = c.Writer();
  const logging::SystemLogger& log = logging::System();
  std::string body;

  for (bool more = true; more;) {
    if (writer.ClientGone()) {
      log.ErrorlnWithCtx(ctx, "client gone in middle of stream");
      return;
    }
    const int fired = core::Select(
        ctx,
        core::OnReceive(queues.chunks,
                        [&](std::optional<wire::DataChunk> chunk) {
                          if (core::Error err = writeChunk(writer, *chunk, body)) {
                            log.ErrorlnWithCtx(ctx, core::Wrap("plugin_api Handler LoadData writeChunk failed", err).Text());
                            more = false;
                            return;
                          }
                          more = !chunk->complete;
                        }),
        // The reader never closes its channels: a received value is always there.
        core::OnReceive(queues.failures, [&](std::optional<core::Error> received) {
          const core::Error& failure = received.value();
          log.ErrorlnWithCtx(ctx, failure.Text());
          // The innermost cause: the error every wrapper of the reader was put around.
          wire::DataChunk last;
          last.error = core::Innermost(failure).Text();
          if (core::Error err = writeChunk(writer, last, body)) {
            log.ErrorlnWithCtx(ctx, core::Wrap("plugin_api Handler LoadData writeChunk failed", err).Text());
          }
          more = false;
        }));
    if (fired < 0) {
      log.ErrorlnWithCtx(ctx, ctx.Err().Text());
      return;
    }
    writer.Flush();
  }
}

}  // namespace api
