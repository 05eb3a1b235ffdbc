#include "api/health_check.hpp"

#include "config/identity.hpp"
#include "http/rest_service.hpp"
#include "json/writer.hpp"

namespace api {

void Check(http::RequestContext& c) {
  std::string body;
  json::Writer w(body);
  w.BeginObject();
  w.Key("version");
  w.String(config::VersionOrDefault());
  w.Key("success");
  w.Int(1);
  w.EndObject();
  c.Data(200, http::kJsonContentType, body);
}

}  // namespace api
