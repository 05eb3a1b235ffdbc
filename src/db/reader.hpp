#pragma once
// Turns an executed statement into Rows: describes and binds its columns.

#include "core/context.hpp"
#include "core/result.hpp"
#include "db/session.hpp"
#include "db/rows.hpp"
#include "db/statement.hpp"

namespace db::detail {

core::Result<Rows> StartReading(const core::Context& ctx, Lease lease, Statement statement);

}  // namespace db::detail
