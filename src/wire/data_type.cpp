#include "wire/data_type.hpp"

#include "json/writer.hpp"

namespace wire {

void WriteJson(json::Writer& writer, const DataType& rows) {
  const json::NonFinite outer = writer.non_finite();
  writer.set_non_finite(json::NonFinite::kNull);
  json::WriteJson(writer, static_cast<const json::Rows&>(rows));
  writer.set_non_finite(outer);
}

}  // namespace wire
