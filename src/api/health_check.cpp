#include "api/health_check.hpp"

#include "config/identity.hpp"
#include "http/rest_service.hpp"
#include "json/writer.hpp"

namespace api {

namespace {

// The same for the life of the process: written once.
std::string Answer() {
  std::string body;
  json::Writer w(body);
  w.BeginObject();
  w.Key("version");
  w.String(config::VersionOrDefault());
  w.Key("success");
  w.Int(1);
  w.EndObject();
  return body;
}

}  // namespace

void Check(http::RequestContext& c) {
  static const std::string answer = Answer();
  c.Data(200, http::kJsonContentType, answer);
}

}  // namespace api
