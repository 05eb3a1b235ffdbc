#include "http/request_context.hpp"

#include <limits>

#include <fmt/format.h>

namespace http {

namespace {

// Past any real chain: Next has nothing left to run.
constexpr std::size_t kAborted = std::numeric_limits<std::size_t>::max() / 2;

}  // namespace

RequestContext::RequestContext(Request&& request, core::Context ctx, std::shared_ptr<ResponseWriter> writer,
                               std::shared_ptr<core::Reader> body_stream)
    : request_(std::move(request)), body_(std::move(body_stream)), ctx_(std::move(ctx)), writer_(std::move(writer)) {}

core::Reader& RequestContext::Body() const {
  // Most requests never read their body as a stream: the reader is made on demand.
  if (!body_) body_ = std::make_shared<core::StringReader>(request_.body);
  return *body_;
}

std::string_view RequestContext::Param(std::string_view name) const {
  for (const auto& [key, value] : params_) {
    if (key == name) return value;
  }
  return {};
}

void RequestContext::Set(std::string key, std::any value) { keys_.insert_or_assign(std::move(key), std::move(value)); }

const std::any* RequestContext::Get(std::string_view key) const {
  auto it = keys_.find(key);
  return it == keys_.end() ? nullptr : &it->second;
}

void RequestContext::Error(core::Error err) { errors_.push_back(std::move(err)); }

std::string RequestContext::ErrorsText() const {
  std::string text;
  for (std::size_t i = 0; i < errors_.size(); ++i) {
    fmt::format_to(std::back_inserter(text), "Error #{:02d}: {}\n", i + 1, errors_[i].Text());
  }
  return text;
}

void RequestContext::Next() {
  for (++index_; index_ <= global_.size() + route_.size(); ++index_) {
    const std::size_t i = index_ - 1;
    const HandlerFunc& handler = i < global_.size() ? global_[i] : route_[i - global_.size()];
    handler(*this);
  }
}

void RequestContext::Abort() { index_ = kAborted; }

bool RequestContext::IsAborted() const { return index_ >= kAborted; }

core::Error RequestContext::Data(int status, std::string_view content_type, std::string_view body) {
  writer_->WriteHeader(status);
  writer_->Header().Set("Content-Type", content_type);
  return writer_->Write(body);
}

void RequestContext::Route(std::string_view full_path, PathParams params, std::span<const HandlerFunc> global,
                           std::span<const HandlerFunc> route) {
  full_path_ = full_path;
  params_ = std::move(params);
  global_ = global;
  route_ = route;
  index_ = 0;
}

}  // namespace http
