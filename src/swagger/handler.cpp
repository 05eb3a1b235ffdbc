#include "swagger/handler.hpp"

#include <string_view>
#include <utility>

#include "swagger/document.hpp"
#include "swagger/embedded.hpp"

namespace swagger {
namespace {

std::string_view ContentType(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kByExtension[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".png", "image/png"},
  };
  for (const auto& [extension, content_type] : kByExtension) {
    if (name.ends_with(extension)) return content_type;
  }
  return "application/octet-stream";
}

void Serve(http::RequestContext& c) {
  std::string_view name = c.Param("any");
  if (name.starts_with('/')) name.remove_prefix(1);
  // A client gone before the answer leaves nothing to do, so Data's error is not looked at.
  if (name == "doc.json") {
    // The installation's values stay empty: with no host the viewer sends
    // its requests to the host that served the document.
    c.Data(200, "application/json; charset=utf-8", RenderDocument(DocInfo{}));
    return;
  }
  for (const EmbeddedFile& file : ViewerFiles()) {
    if (file.name == name) {
      c.Data(200, ContentType(file.name), file.bytes);
      return;
    }
  }
  c.Data(404, "text/plain; charset=utf-8", "404 page not found");
}

}  // namespace

http::HandlerFunc Handler() { return Serve; }

}  // namespace swagger
