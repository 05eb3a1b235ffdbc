#pragma once
// The Swagger 2.0 document of the service's API, rendered from the template
// compiled into the program. The template marks each value that varies by
// installation with a placeholder standing for a whole JSON value:
// {{.Title}}, {{.Description}}, {{.Version}}, {{.Host}}, {{.BasePath}} and
// {{.Schemes}}.

#include <string>
#include <vector>

namespace swagger {

struct DocInfo {
  std::string title;
  std::string description;
  std::string version;
  std::string host;
  std::string base_path;
  std::vector<std::string> schemes;
};

// Raises core::Abort for a placeholder it does not know: the template is ours.
std::string RenderDocument(const DocInfo& info);

}  // namespace swagger
