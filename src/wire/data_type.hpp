#pragma once
// DataType: the rows of GetRowsResponse and DataChunk. A plain list of row
// objects, except that a NaN or infinite double in a row is written as null
// where any other record would fail to be written.

#include "json/rows.hpp"

namespace json {
class Writer;
}

namespace wire {

class DataType : public json::Rows {
 public:
  using json::Rows::Rows;
};

void WriteJson(json::Writer& writer, const DataType& rows);

}  // namespace wire
