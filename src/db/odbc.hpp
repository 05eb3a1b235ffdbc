#pragma once
// The thin ODBC layer under Handle and Rows: the process-wide environment,
// owned handles, wide strings and diagnostics. Only src/db includes it.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <sql.h>
#include <sqlext.h>

#include "core/error.hpp"

namespace db::odbc {

static_assert(std::is_same_v<SQLWCHAR, std::uint16_t>, "ODBC wide characters are expected to be UTF-16 units");

// The environment every connection is allocated from (ODBC 3 behaviour).
SQLHENV Environment();

// An ODBC handle freed with SQLFreeHandle when the owner ends.
template <SQLSMALLINT kType>
class Owned {
 public:
  Owned() = default;
  explicit Owned(SQLHANDLE handle) : handle_(handle) {}
  Owned(Owned&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { Reset(nullptr); }

  SQLHANDLE get() const { return handle_; }
  SQLHANDLE release() { return std::exchange(handle_, nullptr); }
  void Reset(SQLHANDLE handle) {
    if (handle_ != nullptr) SQLFreeHandle(kType, handle_);
    handle_ = handle;
  }

 private:
  SQLHANDLE handle_ = nullptr;
};

std::vector<SQLWCHAR> Wide(std::string_view utf8);  // NUL-terminated
std::string Narrow(const SQLWCHAR* text, std::size_t length);

// The first diagnostic record of the handle as a DatabaseError; `operation`
// names the call for the rare failure that leaves no record.
core::Error Diagnose(SQLSMALLINT handle_type, SQLHANDLE handle, std::string_view operation);

}  // namespace db::odbc
