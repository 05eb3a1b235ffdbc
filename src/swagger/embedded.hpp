#pragma once
// The files compiled into the program: the API document's template and the
// viewer. Their list is kept in this folder's CMakeLists.txt, which generates
// the implementation.

#include <span>
#include <string_view>

namespace swagger {

struct EmbeddedFile {
  std::string_view name;  // as requested under /swagger/
  std::string_view bytes;
};

// The document with "{{.Name}}" placeholders (see document.hpp).
std::string_view DocTemplate();

std::span<const EmbeddedFile> ViewerFiles();

}  // namespace swagger
