#include "db/database_error.hpp"
#include "oracle/plugin_use_case.hpp"
#include "wire/service_error.hpp"

namespace oracle {
namespace {

constexpr int kKeywordMissing = 923;
constexpr int kTableMissing = 942;

}  // namespace

core::Error parseError(const core::Error& err) {
  if (!err) return {};
  core::Error found = err;
  while (found && !dynamic_cast<const db::DatabaseError*>(found.get())) found = found.Unwrap();
  if (!found) return err;
  const auto* database = static_cast<const db::DatabaseError*>(found.get());
  switch (database->Number()) {
    case kKeywordMissing:
      return wire::NewValidationError("syntax error: " + database->Text(),
                                      {{"keyword", wire::ValidationErrorField{"syntax error", ""}}});
    case kTableMissing:
      return wire::NewValidationError("not found: " + database->Text(),
                                      {{"query", wire::ValidationErrorField{"not found", ""}}});
    default:
      return wire::NewBadRequest(database->Text(), found);
  }
}

}  // namespace oracle
