#pragma once
// The head of an answer as it goes on the wire, written in one piece into a
// buffer the connection keeps: the status line; the handler's fields in their
// order, values trimmed of blanks; Date unless the handler set one; the
// framing, which is the server's to state (a handler's Content-Length and
// Transfer-Encoding are left out); and "Connection: close", in place of the
// handler's Connection field, when the connection ends after the answer.
// Internal to the server.

#include <cstddef>
#include <string>

#include "http/headers.hpp"

namespace http {

struct Framing {
  enum class Kind { kLength, kChunked, kUntilClose };
  Kind kind = Kind::kLength;
  std::size_t length = 0;  // for kLength
};

// Appends the head to out, blank line included.
void AppendAnswerHead(std::string& out, int status, const Headers& headers, Framing framing, bool closes);

// Whether an answer with this status may have a body (and so a length).
bool BodyAllowed(int status);

}  // namespace http
