#include "swagger/document.hpp"

#include <string_view>

#include "core/abort.hpp"
#include "json/writer.hpp"
#include "swagger/embedded.hpp"

namespace swagger {
namespace {

constexpr std::string_view kOpen = "{{.";
constexpr std::string_view kClose = "}}";

void AppendHostMember(std::string& out, const std::string& host) {
  if (host.empty()) return;
  out.append("\"host\": ");
  json::AppendQuoted(out, host);
  out.push_back(',');
}

void AppendValue(std::string& out, std::string_view name, const DocInfo& info) {
  if (name == "Title") return json::AppendQuoted(out, info.title);
  if (name == "Description") return json::AppendQuoted(out, info.description);
  if (name == "Version") return json::AppendQuoted(out, info.version);
  if (name == "Host") return AppendHostMember(out, info.host);
  if (name == "BasePath") return json::AppendQuoted(out, info.base_path.empty() ? "/" : info.base_path);
  if (name == "Schemes") {
    json::Writer writer(out);
    writer.BeginArray();
    for (const std::string& scheme : info.schemes) writer.String(scheme);
    writer.EndArray();
    return;
  }
  throw core::Abort("swagger RenderDocument: unknown placeholder {{." + std::string(name) +
                    "}} in the document template");
}

}  // namespace

std::string RenderDocument(const DocInfo& info) {
  const std::string_view tmpl = DocTemplate();
  std::string out;
  out.reserve(tmpl.size());
  std::size_t pos = 0;
  for (std::size_t open; (open = tmpl.find(kOpen, pos)) != std::string_view::npos;) {
    const std::size_t name_begin = open + kOpen.size();
    const std::size_t close = tmpl.find(kClose, name_begin);
    if (close == std::string_view::npos) throw core::Abort("swagger RenderDocument: unclosed placeholder in the template");
    out.append(tmpl.substr(pos, open - pos));
    AppendValue(out, tmpl.substr(name_begin, close - name_begin), info);
    pos = close + kClose.size();
  }
  out.append(tmpl.substr(pos));
  return out;
}

}  // namespace swagger
