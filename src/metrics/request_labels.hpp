#pragma once
// What the request middlewares record about one request: the label values,
// folded so that the number of series stays small whatever clients send, and
// the approximate size of the request.

#include <cstdint>
#include <string>
#include <string_view>

#include "http/request.hpp"

namespace metrics {

// The ten standard methods written all upper or all lower case, in lower
// case; "unknown" for anything else.
std::string SanitizeMethod(std::string_view method);
// The status as decimal text for 100 to 599, "200" for an unset status (0),
// "unknown" otherwise.
std::string SanitizeCode(int status);
// The URL, method and protocol, every header name and value, the host and the
// declared content length; no separators or line breaks.
std::int64_t ApproximateRequestSize(const http::Request& request);

}  // namespace metrics
