#pragma once
// ResponseWriter: how handlers and middlewares answer. An answer is held back
// and sent whole, with its length, when the handler chain returns; a handler
// that flushes turns it into a chunked stream, one chunk per Flush.
//
// A middleware that needs to see the answer (copy the body, record the status)
// wraps the writer: derive from ResponseWriterWrapper, override what it
// observes, install it with RequestContext::WrapWriter.

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/error.hpp"
#include "http/headers.hpp"

namespace http {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The answer's header fields; they go out as they stand when the head is
  // sent (at the first Flush, or when the chain returns).
  virtual Headers& Header() = 0;
  // Sets the status; ignored once the head is written.
  virtual void WriteHeader(int status) = 0;
  // Fixes the status: from now on the answer counts as written (Size 0).
  virtual void WriteHeaderNow() = 0;
  // Appends to the body, writing the head first. Fails once the client has gone.
  virtual core::Error Write(std::string_view data) = 0;
  // Sends the head, when not sent yet, and what was written since the last
  // flush as one chunk, and returns once it is on the wire.
  virtual core::Error Flush() = 0;

  // 200 unless a handler set another.
  virtual int Status() const = 0;
  // Body bytes written; -1 while nothing, not even the head, has been written.
  virtual std::int64_t Size() const = 0;
  virtual bool Written() const = 0;
  // True once the client has closed its connection.
  virtual bool ClientGone() const = 0;
};

// Forwards every call to the writer it wraps.
class ResponseWriterWrapper : public ResponseWriter {
 public:
  explicit ResponseWriterWrapper(std::shared_ptr<ResponseWriter> inner) : inner_(std::move(inner)) {}

  Headers& Header() override;
  void WriteHeader(int status) override;
  void WriteHeaderNow() override;
  core::Error Write(std::string_view data) override;
  core::Error Flush() override;
  int Status() const override;
  std::int64_t Size() const override;
  bool Written() const override;
  bool ClientGone() const override;

 private:
  std::shared_ptr<ResponseWriter> inner_;
};

}  // namespace http
