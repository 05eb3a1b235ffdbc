#pragma once
// Errors are values: an immutable chain of messages shared by reference.
// A wrapped error reads "message: cause"; sentinels are compared by identity
// through any number of wrappers (Is), typed errors are found with As<T>.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace core {

class Error;

// Base of every error value. Typed errors (a service error, a database error)
// derive from it and are found in a chain with As<T>.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  // The whole text, causes included.
  virtual std::string Text() const = 0;
  // The error this one wraps; empty when it wraps nothing.
  virtual Error Unwrap() const;
};

class Error {
 public:
  Error() = default;
  Error(std::shared_ptr<const ErrorValue> value) : value_(std::move(value)) {}

  explicit operator bool() const { return value_ != nullptr; }
  std::string Text() const { return value_ ? value_->Text() : std::string(); }
  Error Unwrap() const;
  const ErrorValue* get() const { return value_.get(); }

  // Identity: two errors are the same when they are the same value.
  friend bool operator==(const Error& a, const Error& b) { return a.value_ == b.value_; }

 private:
  std::shared_ptr<const ErrorValue> value_;
};

inline Error ErrorValue::Unwrap() const { return {}; }
inline Error Error::Unwrap() const { return value_ ? value_->Unwrap() : Error(); }

// A plain error with a fixed text; keep the result to use it as a sentinel.
Error NewError(std::string message);

template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return NewError(fmt::format(format, std::forward<Args>(args)...));
}

// "message: cause". Wrapping no error gives no error, and costs no copy of the
// message: readers wrap the error of every row they read.
Error Wrap(std::string_view message, Error cause);

// True when err or anything it wraps is target.
bool Is(const Error& err, const Error& target);

// The first value of type T in the chain, or nullptr.
template <typename T>
const T* As(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (auto* typed = dynamic_cast<const T*>(e.get())) return typed;
  }
  return nullptr;
}

// The end of the chain: the error every wrapper was put around.
Error Innermost(const Error& err);

}  // namespace core

template <>
struct fmt::formatter<core::Error> : fmt::formatter<std::string_view> {
  auto format(const core::Error& err, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Text(), ctx);
  }
};
