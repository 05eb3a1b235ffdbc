#pragma once
// useCase: the plugin operations carried out against Oracle. Every operation
// opens its own handle through the connection service and closes it before
// it ends; nothing is kept between requests.

#include <memory>
#include <string>
#include <vector>

#include "core/worker_pool.hpp"
#include "oracle/plugin_service.hpp"
#include "usecase/contracts.hpp"

namespace oracle {

class useCase final : public usecase::TabularSourceInterface, public usecase::DatabaseInterface {
 public:
  // Two tasks for each request the HTTP server runs at once (64), and for
  // each of those that wait (960): see the limits of its handler threads.
  static constexpr core::WorkerPoolLimits kTaskLimits{
      .max_running = 128, .max_waiting = 1920, .end_wait = std::chrono::seconds(5)};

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
  core::Result<wire::TableListResponse> TableList(const core::Context& ctx,
                                                  const wire::TableListRequest& request) const override;

 private:
  core::Result<wire::DataType> getRows(const core::Context& ctx, const db::Handle& handle,
                                       const std::string& statement, const wire::GetRowsRequest& request) const;
  core::Result<std::int64_t> getTotal(const core::Context& ctx, const db::Handle& handle,
                                      const std::string& statement) const;

  std::shared_ptr<const pluginService> pluginService_;
  // The page and count tasks and the load readers. At the end it waits a
  // while for those still running, so that none is left inside the database
  // driver while the process ends; a reader whose request has ended stops
  // between two rows.
  core::WorkerPool tasks_{kTaskLimits};
};

// Translates a database error by its Oracle number into the service error the
// caller sees (923: syntax, 942: missing table, others: bad request); any
// other error is returned unchanged.
core::Error parseError(const core::Error& err);

}  // namespace oracle
