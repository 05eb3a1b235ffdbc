#pragma once
// Addresses of calls to the platform's services: a service's base address
// with its path replaced by the call's.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace remote {

// The address with its path replaced (scheme, user information, host, port
// and query kept); characters a path cannot hold are percent-encoded. Fails
// for an address that is not an absolute URL.
core::Result<std::string> WithPath(std::string_view address, std::string_view path);

// The parts joined with "/" and cleaned of repeated slashes and of "." and
// ".." segments, as an absolute path.
std::string JoinPath(std::string_view base, std::string_view name);

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// The address with its path replaced and its query made of its own parameters
// and the added ones, sorted by name (repeated names in the order added), in
// the standard form of query encoding.
core::Result<std::string> WithPathAndQuery(std::string_view address, std::string_view path, const QueryParams& added);

}  // namespace remote
