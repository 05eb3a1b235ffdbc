// The network end of the client's transport chain, over libcurl.
//
// A transfer runs on the caller's thread in a multi handle of its own, so that
// the end of the request's context can wake its poll at once. Connections
// belong to a multi handle's cache: the pairs of handles are kept in a pool
// and reused, most recently idle first, which keeps connections alive across
// requests without sharing one cache between threads (libcurl does not
// support that).

#include <boost/beast/http/status.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <vector>

#include "core/abort.hpp"
#include "core/subscription.hpp"
#include "core/text.hpp"
#include "remote/http_client.hpp"

namespace remote {
namespace {

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw core::Abort("remote: libcurl failed to initialise");
  });
}

// The hosts reached without a proxy: those of the standard environment
// variable and, as with the platform's default client, loopback addresses.
std::string NoProxyHosts() {
  const char* listed = std::getenv("no_proxy");
  if (!listed || !*listed) listed = std::getenv("NO_PROXY");
  std::string hosts = listed ? listed : "";
  if (!hosts.empty()) hosts += ',';
  return hosts + "localhost,127.0.0.0/8,::1";
}

// One multi handle with its easy handle: a transfer at a time. An answer
// whose body is streamed keeps the transfer until the stream is closed.
class Transfer {
 public:
  explicit Transfer(std::string no_proxy)
      : multi_(curl_multi_init()), easy_(curl_easy_init()), no_proxy_(std::move(no_proxy)) {
    if (!multi_ || !easy_) throw core::Abort("remote: libcurl could not make a transfer handle");
  }
  ~Transfer() {
    curl_easy_cleanup(easy_);
    curl_multi_cleanup(multi_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sends the request and returns the answer: whole, or once its head has
  // arrived when the request streams it (then ReadBody gives the body and End
  // must follow).
  core::Result<Response> Run(Request& request, const std::shared_ptr<Transfer>& self);
  // The next bytes of a streamed body; 0 at its end.
  core::Result<std::size_t> ReadBody(std::span<char> into);
  // Lets the transfer go, cut short when it has not ended; the connection then goes too.
  void End();

 private:
  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user);
  static std::size_t OnUpload(char* buffer, std::size_t size, std::size_t count, void* user);

  core::Error Prepare(const Request& request);
  // Runs the transfer until `enough` holds or it has ended; fails when it
  // failed or the context ended first.
  core::Error Drive(const std::function<bool()>& enough);
  bool HeadArrived() const;
  bool BodyPending() const { return pending_offset_ < pending_.size(); }
  // The failure as the caller sees it: "<METHOD> "<url>": <cause>".
  core::Error Failure(core::Error cause) const;

  CURLM* const multi_;
  CURL* const easy_;
  const std::string no_proxy_;
  char error_text_[CURL_ERROR_SIZE] = {};
  curl_slist* header_list_ = nullptr;
  core::Context ctx_ = core::Context::Background();
  core::Subscription wake_;  // wakes the poll when the request's context ends
  std::string what_;
  Response response_;
  bool added_ = false;  // to the multi handle
  bool done_ = false;
  core::Error result_;  // of a transfer that has ended
  std::shared_ptr<core::Reader> upload_;
  core::Error upload_failure_;
  bool streaming_ = false;
  bool paused_ = false;       // libcurl holds a piece until the pending one is read
  std::string pending_;       // a piece of a streamed body
  std::size_t pending_offset_ = 0;
};

class TransferPool {
 public:
  explicit TransferPool(std::size_t max_idle) : max_idle_(max_idle), no_proxy_(NoProxyHosts()) {}

  std::shared_ptr<Transfer> Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        std::shared_ptr<Transfer> transfer = std::move(idle_.back());
        idle_.pop_back();
        return transfer;
      }
    }
    return std::make_shared<Transfer>(no_proxy_);
  }

  // Beyond the limit the transfer and its connections go.
  void Give(std::shared_ptr<Transfer> transfer) {
    std::lock_guard lock(mu_);
    if (idle_.size() < max_idle_) idle_.push_back(std::move(transfer));
  }

 private:
  const std::size_t max_idle_;
  const std::string no_proxy_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Transfer>> idle_;
};

// "HTTP/1.1 200 OK" → 200 and "200 OK". HTTP/2 sends no reason phrase: the
// standard one for the code stands in, as the status reads the same either way.
bool ParseStatusLine(std::string_view line, Response& response) {
  if (!line.starts_with("HTTP/")) return false;
  const std::size_t code_at = line.find(' ');
  if (code_at == std::string_view::npos) return false;
  std::string_view status = line.substr(code_at + 1);
  int code = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (i >= status.size() || status[i] < '0' || status[i] > '9') return false;
    code = code * 10 + (status[i] - '0');
  }
  response.status_code = code;
  response.status = std::string(status);
  if (status.size() == 3) {
    const std::string_view reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(code));
    if (!reason.empty() && reason != "<unknown-status>") response.status.append(" ").append(reason);
  }
  return true;
}

// Every header block starts with its status line: a block before the last one
// (an interim answer or a redirect) is replaced by the next.
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& response = *static_cast<Response*>(user);
  const std::string_view line = core::Trim(std::string_view(data, size * count));
  if (line.starts_with("HTTP/")) {
    response = Response{};
    ParseStatusLine(line, response);
  } else if (line.empty()) {
    response.headers_received = std::chrono::steady_clock::now();
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    response.headers.Add(std::string(line.substr(0, colon)), std::string(core::Trim(line.substr(colon + 1))));
  }
  return size * count;
}

// A redirect that libcurl follows is not the answer.
bool IsFollowedRedirect(const Response& response) {
  const int code = response.status_code;
  return (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) && response.headers.Has("Location");
}

// A streamed body is held one piece at a time: libcurl keeps the next piece
// (the transfer paused) until the pending one has been read.
std::size_t Transfer::OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!transfer.streaming_) {
    transfer.response_.body.append(data, n);
    return n;
  }
  if (transfer.BodyPending()) {
    transfer.paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  transfer.pending_.assign(data, n);
  transfer.pending_offset_ = 0;
  return n;
}

std::size_t Transfer::OnUpload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  core::Result<std::size_t> got = transfer.upload_->Read(std::span<char>(buffer, size * count));
  if (!got) {
    transfer.upload_failure_ = got.error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

core::Error Transfer::Prepare(const Request& request) {
  curl_easy_reset(easy_);
  error_text_[0] = '\0';
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_text_);
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy_, CURLOPT_NOPROXY, no_proxy_.c_str());
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &response_);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  if (request.body_stream) {
    // An upload of unknown length: chunked.
    curl_easy_setopt(easy_, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(easy_, CURLOPT_READFUNCTION, OnUpload);
    curl_easy_setopt(easy_, CURLOPT_READDATA, this);
    curl_easy_setopt(easy_, CURLOPT_INFILESIZE_LARGE, curl_off_t{-1});
  } else if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // A method that carries a body states its length even when it is empty.
  const bool carries_body = request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
  if (!request.body_stream && (!request.body.empty() || carries_body)) {
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, request.body.c_str());
  }
  // libcurl's own defaults are switched off unless the request sets them: no
  // "Accept: */*", no form content type for a body, and no "Expect:
  // 100-continue" round trip before a body.
  bool has_accept = false;
  bool has_content_type = false;
  for (const http::HeaderField& field : request.headers) {
    if (field.name.find_first_of(":\r\n") != std::string::npos ||
        field.value.find_first_of("\r\n") != std::string::npos) {
      return core::Errorf("the header {} cannot be sent: a line break in it, or a colon in its name", field.name);
    }
    has_accept = has_accept || http::EqualFold(field.name, "Accept");
    has_content_type = has_content_type || http::EqualFold(field.name, "Content-Type");
    // "Name;" is libcurl's way of sending a header with an empty value.
    const std::string line = field.value.empty() ? field.name + ";" : field.name + ": " + field.value;
    header_list_ = curl_slist_append(header_list_, line.c_str());
  }
  if (!has_accept) header_list_ = curl_slist_append(header_list_, "Accept:");
  if (!has_content_type) header_list_ = curl_slist_append(header_list_, "Content-Type:");
  header_list_ = curl_slist_append(header_list_, "Expect:");
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);
  return {};
}

bool Transfer::HeadArrived() const {
  return BodyPending() || (response_.headers_received && response_.status_code >= 200 && !IsFollowedRedirect(response_));
}

core::Error Transfer::Drive(const std::function<bool()>& enough) {
  for (;;) {
    if (enough()) return {};
    if (done_) return result_;
    int running = 0;
    if (CURLMcode code = curl_multi_perform(multi_, &running); code != CURLM_OK) {
      return core::NewError(curl_multi_strerror(code));
    }
    if (running == 0) {
      int left = 0;
      const CURLMsg* message = curl_multi_info_read(multi_, &left);
      done_ = true;
      if (message && message->msg == CURLMSG_DONE && message->data.result != CURLE_OK) {
        // A body that could not be read fails the exchange with its own failure.
        result_ = upload_failure_ ? upload_failure_
                                  : core::NewError(error_text_[0] != '\0' ? error_text_
                                                                          : curl_easy_strerror(message->data.result));
      }
      continue;
    }
    if (enough()) return {};
    if (ctx_.Done()) return ctx_.Err();
    if (CURLMcode code = curl_multi_poll(multi_, nullptr, 0, 1000, nullptr); code != CURLM_OK) {
      return core::NewError(curl_multi_strerror(code));
    }
  }
}

core::Error Transfer::Failure(core::Error cause) const {
  // A transfer cut short by the end of the context reports the context's error.
  return core::Wrap(what_, ctx_.Done() ? ctx_.Err() : std::move(cause));
}

core::Result<Response> Transfer::Run(Request& request, const std::shared_ptr<Transfer>& self) {
  what_ = fmt::format("{} \"{}\"", request.method, request.url);
  ctx_ = request.ctx;
  if (ctx_.Done()) return core::Wrap(what_, ctx_.Err());
  response_ = Response{};
  upload_ = request.body_stream;
  streaming_ = request.stream_response;
  if (core::Error err = Prepare(request)) return Failure(err);
  // The callback keeps the transfer alive: it may still be running when the
  // subscription is released.
  wake_ = ctx_.OnDone([self] { curl_multi_wakeup(self->multi_); });
  curl_multi_add_handle(multi_, easy_);
  added_ = true;
  core::Error failure = streaming_ ? Drive([this] { return HeadArrived(); }) : Drive([] { return false; });
  if (failure) return Failure(failure);
  return std::move(response_);
}

core::Result<std::size_t> Transfer::ReadBody(std::span<char> into) {
  if (!BodyPending() && paused_) {
    paused_ = false;
    curl_easy_pause(easy_, CURLPAUSE_CONT);  // may hand the held piece over at once
  }
  if (core::Error err = Drive([this] { return BodyPending(); })) return Failure(err);
  if (!BodyPending()) return std::size_t{0};  // ended
  const std::size_t n = core::CopyPrefix(std::string_view(pending_).substr(pending_offset_), into);
  pending_offset_ += n;
  return n;
}

void Transfer::End() {
  if (added_) curl_multi_remove_handle(multi_, easy_);
  added_ = false;
  curl_slist_free_all(header_list_);
  header_list_ = nullptr;
  wake_.Release();
  ctx_ = core::Context::Background();
  upload_.reset();
  upload_failure_ = {};
  result_ = {};
  done_ = streaming_ = paused_ = false;
  pending_.clear();
  pending_offset_ = 0;
}

// A streamed answer's body; closing it gives the transfer back to the pool.
class ResponseBody final : public core::ReadCloser {
 public:
  ResponseBody(std::shared_ptr<Transfer> transfer, std::shared_ptr<TransferPool> pool)
      : transfer_(std::move(transfer)), pool_(std::move(pool)) {}
  ~ResponseBody() override { Close(); }

  core::Result<std::size_t> Read(std::span<char> into) override {
    if (!transfer_) return core::NewError("remote: read of a closed response body");
    return transfer_->ReadBody(into);
  }
  core::Error Close() override {
    if (!transfer_) return {};
    transfer_->End();
    pool_->Give(std::move(transfer_));
    return {};
  }

 private:
  std::shared_ptr<Transfer> transfer_;
  std::shared_ptr<TransferPool> pool_;
};

}  // namespace

RoundTripper NetworkTransport(NetworkSettings settings) {
  InitCurlOnce();
  auto pool = std::make_shared<TransferPool>(settings.max_idle_connections);
  return [pool](Request& request) -> core::Result<Response> {
    std::shared_ptr<Transfer> transfer = pool->Take();
    core::Result<Response> response = transfer->Run(request, transfer);
    if (response && request.stream_response) {
      response->body_stream = std::make_shared<ResponseBody>(std::move(transfer), pool);
      return response;
    }
    transfer->End();
    pool->Give(std::move(transfer));
    return response;
  };
}

}  // namespace remote
