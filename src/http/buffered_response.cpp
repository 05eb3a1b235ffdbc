#include "http/buffered_response.hpp"

namespace http {

namespace {

// A stream that is written without flushing sends a chunk at this size, so
// that its memory stays bounded.
constexpr std::size_t kMaxPendingChunk = 64 * 1024;

}  // namespace

void BufferedResponse::WriteHeader(int status) {
  if (status > 0 && !Written()) status_ = status;
}

void BufferedResponse::WriteHeaderNow() {
  if (!Written()) size_ = 0;
}

core::Error BufferedResponse::Write(std::string_view data) {
  if (sink_.ClientGone()) return core::NewError("http: write to a connection the client has closed");
  WriteHeaderNow();
  pending_.append(data);
  size_ += static_cast<std::int64_t>(data.size());
  if (streaming_ && pending_.size() >= kMaxPendingChunk) return Flush();
  return {};
}

core::Error BufferedResponse::Flush() {
  WriteHeaderNow();
  if (!streaming_) {
    if (auto err = sink_.SendStreamHead(status_, headers_)) return err;
    streaming_ = true;
  }
  if (pending_.empty()) return {};
  auto err = sink_.SendStreamChunk(pending_);
  pending_.clear();
  return err;
}

bool BufferedResponse::FinishStream() {
  if (!streaming_) return false;
  if (!Flush()) sink_.EndStream();
  return true;
}

}  // namespace http
