#pragma once
// BufferedResponse: the server's own response writer. The answer stays in
// memory until the handler chain returns and then goes out whole, with its
// length; the first Flush sends the head instead and makes the rest a chunked
// stream. Internal to the server.

#include <cstdint>
#include <string>
#include <string_view>

#include "http/response_writer.hpp"

namespace http {

// The connection an answer goes out on. The calls return once the bytes are
// on the wire, or failed: that is the stream's back-pressure.
class ResponseSink {
 public:
  virtual core::Error SendStreamHead(int status, const Headers& headers) = 0;
  virtual core::Error SendStreamChunk(std::string_view data) = 0;
  virtual core::Error EndStream() = 0;
  virtual bool ClientGone() const = 0;

 protected:
  ~ResponseSink() = default;
};

class BufferedResponse final : public ResponseWriter {
 public:
  explicit BufferedResponse(ResponseSink& sink) : sink_(sink) {}

  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override;
  void WriteHeaderNow() override;
  core::Error Write(std::string_view data) override;
  core::Error Flush() override;
  int Status() const override { return status_; }
  std::int64_t Size() const override { return size_; }
  bool Written() const override { return size_ >= 0; }
  bool ClientGone() const override { return sink_.ClientGone(); }

  // After the chain: ends a stream with what is left. False when the answer
  // was not streamed and still has to be sent whole.
  bool FinishStream();
  bool Streaming() const { return streaming_; }
  // The body of an answer that was not streamed.
  std::string& Body() { return pending_; }

 private:
  ResponseSink& sink_;
  int status_ = 200;
  Headers headers_;
  std::int64_t size_ = -1;
  bool streaming_ = false;
  std::string pending_;  // written but not sent yet
};

}  // namespace http
