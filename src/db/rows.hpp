#pragma once
// The result of a statement, read row by row. A Rows holds one of its
// handle's connections until it is closed or has been read to the end.

#include <memory>
#include <vector>

#include "core/error.hpp"
#include "db/column_type.hpp"
#include "db/value.hpp"

namespace db {

namespace detail {
struct RowsState;
}

class Rows {
 public:
  explicit Rows(std::unique_ptr<detail::RowsState> state);  // made by Handle::Query
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  const std::vector<Column>& Columns() const;

  // Advances to the next row. False at the end, after a failure (see Err),
  // or once the statement's context has ended; the statement and its
  // connection are released then.
  bool Next();

  // The current row's values, one per column, into `values`; once per row.
  // A value that cannot be read fails only this call: reading goes on.
  core::Error Scan(std::vector<Value>& values);

  // What ended the reading early: a fetch failure, or the context's error
  // when the context ended. Empty after a complete read.
  core::Error Err() const;

  // Releases the statement and the connection; the destructor does the same.
  void Close();

 private:
  std::unique_ptr<detail::RowsState> state_;
};

}  // namespace db
