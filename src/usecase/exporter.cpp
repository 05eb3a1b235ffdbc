#include <fmt/format.h>

#include "usecase/contracts.hpp"

namespace usecase {

std::string ColumnNumberMismatchError::Text() const {
  return fmt::format("got row with {} columns, but expected {}", num_of_columns_actual, num_of_columns_expected);
}

core::Error NewColumnNumberMismatchError(int expected, int actual) {
  return core::Error(std::make_shared<ColumnNumberMismatchError>(expected, actual));
}

const core::Error& ErrArchiveNotExistOrInUse() {
  static const core::Error err = core::NewError("archive not exist or in use");
  return err;
}

}  // namespace usecase
