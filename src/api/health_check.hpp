#pragma once

#include "http/request_context.hpp"

namespace api {

// GET /api/health-check: answers as long as the process serves HTTP.
void Check(http::RequestContext& c);

}  // namespace api
