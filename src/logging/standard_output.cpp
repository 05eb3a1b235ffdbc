#include "logging/standard_output.hpp"

#include <unistd.h>

#include "logging/output.hpp"

namespace logging {

core::Error StandardOutput::Fire(Record& record) {
  FormattedLine line(record);
  if (line.error()) return line.error();
  return WriteAll(STDOUT_FILENO, line.text(), "standard output");
}

}  // namespace logging
