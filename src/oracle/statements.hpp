#pragma once
// The statements the operations send around the user's statement, written in
// one place. `subquery` is the user's statement as pluginService::Subquery
// gives it: "(<statement>) t ".

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "wire/plugin_client.hpp"

namespace oracle::statements {

// Described, never read: the condition that is never true returns no rows.
std::string Columns(std::string_view subquery);

// Every row, without order or paging.
std::string Everything(std::string_view subquery);

// One page: ordered by the quoted column when there is one ("desc" for sort
// order 2, "asc" otherwise) and paged when the limit is above 0.
std::string Page(std::string_view subquery, const wire::GetRowsRequest& request);

// SELECT COUNT(*) over the subquery, written by the statement builder.
core::Result<std::string> Count(std::string_view subquery);

// The table list: the number of tables and views the user sees, and the
// columns of a page of them, the offset and the limit bound to the two "?".
extern const std::string kTableCount;
extern const std::string kTableColumns;

}  // namespace oracle::statements
