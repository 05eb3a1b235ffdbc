#pragma once
// Field rules of request records: a record that carries rules lists them with
// ValidationChecks(); records without it have none. Rules are written as the
// platform's validator writes them: comma-separated, a name with an optional
// parameter after "=" ("required,gt=0").
//
//   struct ArchiveIDUri {
//     std::string archive_id;
//     std::vector<http::FieldCheck> ValidationChecks() const { return {{"id", &archive_id, "required,gt=0"}}; }
//   };

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "wire/service_error.hpp"

namespace http {

struct FieldCheck {
  // The field's path as the error map names it: json, form or uri name, nested
  // fields joined with "." and list indexes as ".N" (fields.0.value).
  std::string path;
  std::variant<const std::string*, const std::int64_t*> value;
  std::string_view rules;
};

template <typename T>
concept HasValidationChecks = requires(const T& record) {
  { record.ValidationChecks() } -> std::same_as<std::vector<FieldCheck>>;
};

// The failed rules by field path (a later failure of a path replaces an
// earlier one); empty when every rule holds. A rule the validator does not
// know is an error.
core::Result<wire::ValidationErrors> CheckFields(const std::vector<FieldCheck>& checks);

}  // namespace http
