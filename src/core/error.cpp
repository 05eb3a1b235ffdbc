#include "core/error.hpp"

namespace core {
namespace {

class MessageError final : public ErrorValue {
 public:
  explicit MessageError(std::string message) : message_(std::move(message)) {}
  std::string Text() const override { return message_; }

 private:
  std::string message_;
};

class WrappedError final : public ErrorValue {
 public:
  WrappedError(std::string message, Error cause) : message_(std::move(message)), cause_(std::move(cause)) {}
  std::string Text() const override { return message_ + ": " + cause_.Text(); }
  Error Unwrap() const override { return cause_; }

 private:
  std::string message_;
  Error cause_;
};

}  // namespace

Error NewError(std::string message) { return Error(std::make_shared<MessageError>(std::move(message))); }

Error Wrap(std::string_view message, Error cause) {
  if (!cause) return {};
  return Error(std::make_shared<WrappedError>(std::string(message), std::move(cause)));
}

bool Is(const Error& err, const Error& target) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (e == target) return true;
  }
  return false;
}

Error Innermost(const Error& err) {
  Error last = err;
  for (Error e = err.Unwrap(); e; e = e.Unwrap()) last = e;
  return last;
}

}  // namespace core
