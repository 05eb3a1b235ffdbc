#pragma once
// useCase: the plugin operations carried out against Oracle. Every operation
// opens its own handle through the connection service and closes it before
// it ends; nothing is kept between requests.

#include <memory>
#include <string>
#include <vector>

#include "core/worker_pool.hpp"
#include "oracle/plugin_service.hpp"
#include "oracle/running_tasks.hpp"
#include "usecase/contracts.hpp"

namespace oracle {

class useCase final : public usecase::TabularSourceInterface, public usecase::DatabaseInterface {
 public:
  // Two tasks for each of the 64 requests the HTTP server runs at once.
  static constexpr int kMaxTasks = 128;

  explicit useCase(std::shared_ptr<const pluginService> plugin_service);

  core::Error CheckConnection(const core::Context& ctx, const wire::ConnectRequest& request) const override;
  core::Result<wire::GetColumnsResponse> GetColumns(const core::Context& ctx,
                                                   const wire::GetColumnsRequest& request) const override;
  wire::InfoResponse Info(const core::Context& ctx) const override;
  usecase::LoadQueues LoadData(const core::Context& ctx, const wire::LoadDataRequest& request) const override;
  core::Result<wire::GetRowsResponse> GetRows(const core::Context& ctx,
                                             const wire::GetRowsRequest& request) const override;
  core::Result<wire::GetAggregateResponse> Aggregate(const core::Context& ctx,
                                                    const wire::GetAggregateRequest& request) const override;
  std::vector<std::string> AggregateFuncsImplemented() const override;
  core::Result<wire::CountAggregateResponse> CountAggregate(const core::Context& ctx,
                                                           const wire::CountAggregateRequest& request) const override;
  wire::GetDSNResponse GetDsn(const wire::GetDSNRequest& request) const override;
  core::Result<wire::TableListResponse> TableList(const wire::TableListRequest& request) const override;

 private:
  core::Result<wire::DataType> getRows(const core::Context& ctx, const db::Handle& handle,
                                       const std::string& statement, const wire::GetRowsRequest& request) const;
  core::Result<std::int64_t> getTotal(const core::Context& ctx, const db::Handle& handle,
                                      const std::string& statement) const;

  std::shared_ptr<const pluginService> pluginService_;
  // The page and count tasks and the load readers: as many as the requests
  // that can run at once want. At the end readers_ waits for the readers; the
  // pool then gives their threads a moment to end.
  core::WorkerPool tasks_{kMaxTasks, std::chrono::seconds(1)};
  RunningTasks readers_{"load readers"};  // last, so that it waits first
};

// Translates a database error by its Oracle number into the service error the
// caller sees (923: syntax, 942: missing table, others: bad request); any
// other error is returned unchanged.
core::Error parseError(const core::Error& err);

}  // namespace oracle
