#pragma once
// The contracts between the plugin handlers and a data source's use case.
// Only Interface is guaranteed; a source offers the wider contracts it
// implements, and the handlers ask for them at each request (dynamic_cast).

#include <string>
#include <utility>
#include <vector>

#include "core/channel.hpp"
#include "core/context.hpp"
#include "core/result.hpp"
#include "wire/plugin_client.hpp"

namespace usecase {

// The two hand-over queues of a streaming load: chunks, and at most one failure.
struct LoadQueues {
  core::Channel<wire::DataChunk> chunks;
  core::Channel<core::Error> failures;
};

class Interface {
 public:
  virtual ~Interface() = default;
  virtual core::Error CheckConnection(const core::Context& ctx, const wire::ConnectRequest& request) const = 0;
  virtual core::Result<wire::GetColumnsResponse> GetColumns(const core::Context& ctx,
                                                           const wire::GetColumnsRequest& request) const = 0;
  // The source's description: the same for the life of the process.
  virtual wire::InfoResponse Info(const core::Context& ctx) const = 0;
  // Returns at once; the reading goes on in a task of its own.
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
  virtual core::Result<wire::TableListResponse> TableList(const wire::TableListRequest& request) const = 0;
};

}  // namespace usecase
