// The logging layer of the client's transport chain: one line per completed
// exchange, unless the request's path is on the skip table.

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <unordered_map>

#include "core/duration.hpp"
#include "remote/http_client.hpp"

namespace remote {
namespace {

struct UrlParts {
  std::string host;  // with the port when the URL names one
  std::string path;
};

// Empty parts for a URL that cannot be read.
UrlParts SplitUrl(const std::string& url) {
  UrlParts parts;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return parts;
  auto get = [&](CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(handle.get(), part, &text, 0) != CURLUE_OK) return std::string();
    std::string copy(text);
    curl_free(text);
    return copy;
  };
  parts.host = get(CURLUPART_HOST);
  if (std::string port = get(CURLUPART_PORT); !port.empty()) parts.host += ":" + port;
  parts.path = get(CURLUPART_PATH);
  return parts;
}

class LoggingLayer {
 public:
  LoggingLayer(RoundTripper next, LoggerConfig config) : next_(std::move(next)), config_(std::move(config)) {
    // A path named in both lists ends up under 200.
    for (const std::string& path : config_.skip_paths.all_statuses) skip_[path] = std::nullopt;
    for (const std::string& path : config_.skip_paths.ok_status) skip_[path] = 200;
  }

  core::Result<Response> operator()(Request& request) const {
    const auto start = std::chrono::steady_clock::now();
    core::Result<Response> response = next_(request);
    if (!response) return core::Wrap("tools logger NewTransport RoundTrip failed", response.error());
    const UrlParts url = SplitUrl(request.url);
    if (Skipped(url.path, response->status_code)) return response;
    LogParams params{
        .host = url.host,
        .url = request.url,
        .content_type = std::string(request.headers.Get("Content-Type")),
        .method = request.method,
        .status = response->status,
        .status_code = response->status_code,
        .duration = response->headers_received.value_or(std::chrono::steady_clock::now()) - start,
    };
    // The body is already in memory: the caller still receives all of it.
    if (config_.with_response) params.response = response->body;
    config_.logger->InfolnWithCtx(request.ctx, config_.formatter ? config_.formatter(params) : DefaultLogText(params));
    return response;
  }

 private:
  bool Skipped(const std::string& path, int status_code) const {
    auto it = skip_.find(path);
    return it != skip_.end() && (!it->second || *it->second == status_code);
  }

  RoundTripper next_;
  LoggerConfig config_;
  // Path → the status whose exchanges are not logged; none for every status.
  std::unordered_map<std::string, std::optional<int>> skip_;
};

}  // namespace

std::string DefaultLogText(const LogParams& params) {
  return fmt::format("{{{} {} {} {} {} {} {} {} {}}}", params.host, params.remote_addr, params.url, params.content_type,
                     params.method, params.status, params.status_code, params.response,
                     core::FormatDuration(params.duration));
}

std::string ClientRequestText(const LogParams& params) {
  std::string text = fmt::format("client request | Duration={} | Status={} | Method={} | URL={}",
                                 core::FormatDuration(params.duration), params.status, params.method, params.url);
  if (!params.response.empty()) text += " | ResponseBody=" + params.response;
  if (!params.remote_addr.empty()) text += " | RemoteAddr=" + params.remote_addr;
  return text;
}

RoundTripper NewTransport(RoundTripper next, LoggerConfig config) {
  if (!config.logger) return next;
  return LoggingLayer(std::move(next), std::move(config));
}

}  // namespace remote
