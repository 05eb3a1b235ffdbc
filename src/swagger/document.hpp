#pragma once
// The Swagger 2.0 document of the service's API, rendered from the template
// compiled into the program. The template marks each value that varies by
// installation with a placeholder standing for a whole JSON value:
// {{.Title}}, {{.Description}}, {{.Version}}, {{.BasePath}} and {{.Schemes}};
// {{.Host}} stands for the whole "host" member with its comma.
//
// Swagger 2.0 refuses an empty host or base path. Without a host the document
// has no "host" member, and clients send their requests to the host that
// served it; an empty base path is written "/", the root of that host.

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
