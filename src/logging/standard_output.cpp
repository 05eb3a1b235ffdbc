#include "logging/standard_output.hpp"

#include <unistd.h>

#include "logging/line_batch.hpp"
#include "logging/output.hpp"

namespace logging {
namespace {

// Never destroyed: records may come until the process ends, and the logger
// writes out what is held at exit.
LineBatch& ProcessBatch() {
  static LineBatch* const batch =
      new LineBatch([](std::string_view bytes) { return WriteAll(STDOUT_FILENO, bytes, "standard output"); });
  return *batch;
}

}  // namespace

core::Error StandardOutput::Fire(Record& record) {
  FormattedLine line(record);
  if (line.error()) return line.error();
  return ProcessBatch().Lock().Add(line.text(), record.level <= Level::kError);
}

void StandardOutput::Flush() { ProcessBatch().Flush(); }

}  // namespace logging
