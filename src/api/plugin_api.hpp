#pragma once
// The plugin API handler: turns the plugin protocol's HTTP requests into calls
// of the source's use case and the results into JSON answers. It knows only
// the use-case contracts; a source that lacks the contract a route needs gets
// 501 with an empty body.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/request_context.hpp"
#include "http/rest_service.hpp"
#include "usecase/contracts.hpp"

namespace api {

class Handler {
 public:
  Handler(std::shared_ptr<const http::RestService> rest_service,
          std::shared_ptr<const usecase::Interface> plugin_use_case);

  void Info(http::RequestContext& c) const;
  void CheckConnection(http::RequestContext& c) const;
  void GetColumns(http::RequestContext& c) const;
  void GetRows(http::RequestContext& c) const;
  void DatasetList(http::RequestContext& c) const;
  void DatasetTable(http::RequestContext& c) const;
  void GetDsn(http::RequestContext& c) const;
  void Aggregate(http::RequestContext& c) const;
  void CountAggregate(http::RequestContext& c) const;
  void TableList(http::RequestContext& c) const;
  void AggregateFuncsImplemented(http::RequestContext& c) const;
  // POST /api/v1/load-data runs these two in order: bind and start the answer, then stream.
  void LoadDataMiddleware(http::RequestContext& c) const;
  void LoadData(http::RequestContext& c) const;

 private:
  // Asks for the contract, binds the request, calls the use case and answers.
  template <typename Contract, typename Request, typename Call>
  void Serve(http::RequestContext& c, Call call, json::WriteOptions options = {}) const;

  // The JSON of the source's description, written on first use: the
  // description never changes, and monitoring asks for it often.
  const core::Result<std::string>& infoBody(const core::Context& ctx) const;

  std::shared_ptr<const http::RestService> restService_;
  std::shared_ptr<const usecase::Interface> pluginUseCase_;
  mutable std::once_flag infoWritten_;
  mutable std::optional<core::Result<std::string>> infoBody_;
};

// Writes one chunk of the stream as compact JSON (non-finite doubles in rows as
// null), rendered in body: the stream's buffer, kept from chunk to chunk so that
// it does not grow again for every chunk.
core::Error writeChunk(http::ResponseWriter& writer, const wire::DataChunk& chunk, std::string& body);

// Answers 501 with an empty body: the source does not offer what the route needs.
void NotImplemented(http::RequestContext& c);

}  // namespace api
