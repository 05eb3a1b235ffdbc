#pragma once
// The errors of the broker connection: what the broker said when it closed a
// channel or the connection, and the use of a channel or connection that is
// no longer open.

#include <string>

#include "core/error.hpp"

namespace amqp {

// The broker closed a channel (or the whole connection) with a reply code and
// text: Exception (404) Reason: "NOT_FOUND - no exchange 'x' in vhost '/'".
class Exception final : public core::ErrorValue {
 public:
  Exception(int code, std::string reason) : code_(code), reason_(std::move(reason)) {}
  std::string Text() const override;
  int code() const { return code_; }
  const std::string& reason() const { return reason_; }

 private:
  int code_;
  std::string reason_;
};

core::Error NewException(int code, std::string reason);

// An operation on a channel or connection that has ended:
// "channel/connection is not open".
const core::Error& ErrClosed();

}  // namespace amqp
