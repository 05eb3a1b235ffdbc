#pragma once
// useCase: the plugin operations carried out against Oracle. Every operation
// opens its own handle through the connection service and closes it before
// it ends; nothing is kept between requests. The statements run on the
// statement threads of their database host (db::StatementGroup); the
// request's thread waits for them.

#include <memory>
#include <string>
#include <vector>

#include "oracle/plugin_service.hpp"
#include "usecase/contracts.hpp"

namespace oracle {

class useCase final : public usecase::TabularSourceInterface, public usecase::DatabaseInterface {
 public:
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
  // On a statement thread: the page and the total of get-rows.
  static core::Result<wire::DataType> getRows(const core::Context& ctx, const pluginService& service,
                                              const db::Handle& handle, const std::string& statement,
                                              const wire::GetRowsRequest& request);
  static core::Result<std::int64_t> getTotal(const core::Context& ctx, const pluginService& service,
                                             const db::Handle& handle, const std::string& statement);

  std::shared_ptr<const pluginService> pluginService_;
};

// Translates a database error by its Oracle number into the service error the
// caller sees (923: syntax, 942: missing table, others: bad request); any
// other error is returned unchanged.
core::Error parseError(const core::Error& err);

}  // namespace oracle
