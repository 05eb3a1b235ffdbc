#include "api/readiness.hpp"

#include "http/rest_service.hpp"

namespace api {

void Readiness::Check(http::RequestContext& c) const {
  if (Ready()) {
    c.Data(200, http::kJsonContentType, R"({"ready":true})");
  } else {
    c.Data(503, http::kJsonContentType, R"({"ready":false})");
  }
}

}  // namespace api
