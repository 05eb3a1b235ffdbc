#include "http/connection.hpp"

#include <algorithm>
#include <array>
#include <future>
#include <limits>
#include <string>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "core/text.hpp"
#include "http/answer_head.hpp"

namespace http {

namespace {

// How long a closing connection waits for the client to read the last answer
// and stop sending: closing a socket with unread input resets it, and the
// client may then lose the answer.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kDrainChunk = 16 * 1024;
// Room for what one read of a streamed body takes from the socket: the
// reader reads as much as the buffer has room for, and the buffer keeps the
// small size the request head left it, so it would go a few hundred bytes
// a time, each a hand-over between threads.
constexpr std::size_t kBodyPiece = 64 * 1024;
// What an idle connection reads at once when a request begins: most heads whole.
constexpr std::size_t kFirstRead = 4 * 1024;

constexpr std::string_view kBusyBody =
    "service busy: no request handler thread is free and the queue of requests waiting for one is full; try again "
    "in a moment\n";

// Each I/O thread keeps the body buffers of answers it sent for the answers
// it starts next, so that steady answers allocate none: a few, none large.
constexpr std::size_t kKeptBodies = 16;
constexpr std::size_t kKeptBodyCapacity = 64 * 1024;
thread_local std::vector<std::string> spare_bodies;

std::string TakeSpareBody() {
  if (spare_bodies.empty()) return {};
  std::string body = std::move(spare_bodies.back());
  spare_bodies.pop_back();
  return body;
}

void KeepSpareBody(std::string& body) {
  const bool allocated = body.capacity() > std::string().capacity();
  if (!allocated || body.capacity() > kKeptBodyCapacity || spare_bodies.size() >= kKeptBodies) return;
  body.clear();
  spare_bodies.push_back(std::move(body));
}

// "address:port" of the client; empty when the system no longer knows it.
std::string RemoteOf(const tcp::socket& socket) {
  beast::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  if (ec) return {};
  const auto address = endpoint.address();
  return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), endpoint.port())
                         : fmt::format("{}:{}", address.to_string(), endpoint.port());
}

using Deadline = std::optional<std::chrono::steady_clock::time_point>;  // none: never

// `from` plus `limit`; never for a limit of zero or less.
Deadline After(std::chrono::steady_clock::time_point from, std::chrono::nanoseconds limit) {
  if (limit <= std::chrono::nanoseconds::zero()) return std::nullopt;
  return from + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
}

Deadline Earlier(Deadline a, Deadline b) {
  if (!a || !b) return a ? a : b;
  return std::min(*a, *b);
}

// Whether the handler's Connection field asks to close the connection after the answer.
bool AsksToClose(const Headers& headers) {
  for (const HeaderField& field : headers) {
    if (!EqualFold(field.name, "Connection")) continue;
    for (std::string_view rest = field.value; !rest.empty();) {
      const std::size_t comma = rest.find(',');
      if (EqualFold(core::Trim(rest.substr(0, comma), core::kBlanks), "close")) return true;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return false;
}

bool IsParseError(beast::error_code ec) {
  static const auto& parse_errors = bhttp::make_error_code(bhttp::error::bad_target).category();
  return ec.category() == parse_errors && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// Whether c may stand in a path or a query as it is, undecoded: the
// unreserved characters, the sub-delimiters, ":", "@", "/" and "?".
constexpr bool IsPlainTargetChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=:@/?").find(c) != std::string_view::npos;
}

// Splits the target into the decoded path and the raw query; false when it is
// neither a path (the usual form) nor an absolute URI (the form sent to proxies).
bool ParseTarget(Request& request) {
  const std::string_view target = request.target;
  // The usual target, a path and a query without escapes, needs no decoding.
  if (target.starts_with('/') && std::all_of(target.begin(), target.end(), IsPlainTargetChar)) {
    const std::size_t question = target.find('?');
    request.path = target.substr(0, question);
    request.raw_query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
    return true;
  }
  auto url = target.starts_with('/') ? boost::urls::parse_origin_form(target) : boost::urls::parse_absolute_uri(target);
  if (!url) return false;
  request.path = url->path();
  if (request.path.empty()) request.path = "/";
  request.raw_query = url->encoded_query();
  return true;
}

}  // namespace

// The body of a streamed request, pulled from the connection as the handler
// reads. It holds the connection weakly: a closed connection goes, and a
// later read fails.
class Connection::BodyStream final : public core::Reader {
 public:
  explicit BodyStream(std::weak_ptr<Connection> connection) : connection_(std::move(connection)) {}

  core::Result<std::size_t> Read(std::span<char> into) override {
    while (offset_ == piece_.size()) {
      if (ended_) return std::size_t{0};
      std::shared_ptr<Connection> connection = connection_.lock();
      if (!connection) return core::NewError("http: the connection closed before the request body ended");
      core::Result<std::optional<std::string>> piece = connection->NextBodyPiece();
      if (!piece) return piece.error();
      ended_ = !piece->has_value();
      piece_ = ended_ ? std::string() : std::move(**piece);
      offset_ = 0;
    }
    const std::size_t n = core::CopyPrefix(std::string_view(piece_).substr(offset_), into);
    offset_ += n;
    return n;
  }

 private:
  std::weak_ptr<Connection> connection_;
  std::string piece_;
  std::size_t offset_ = 0;
  bool ended_ = false;
};

// One request and its answer. The I/O thread sets it up before the chain
// starts; what the chain writes is the handler thread's until the chain is
// done, and the I/O thread's after (a streamed write: while the handler waits).
struct Connection::Exchange {
  Exchange(Request&& request, std::pair<core::Context, core::CancelFunc> ctx, ResponseSink& sink,
           std::shared_ptr<core::Reader> body_stream)
      : cancel(std::move(ctx.second)),
        response(std::make_shared<BufferedResponse>(sink)),
        context(std::move(request), std::move(ctx.first), response, std::move(body_stream)) {}

  core::CancelFunc cancel;  // any thread
  std::shared_ptr<BufferedResponse> response;
  RequestContext context;
  // Any thread. False while a streamed body has more to come: the connection
  // cannot carry another request before it has been read.
  std::atomic<bool> body_complete{true};
  // Fixed before the chain starts.
  bool keep_alive = false;  // the client asked to keep the connection
  bool http10 = false;
  bool head = false;

  // An answer sent whole: the body that goes after the head (empty for HEAD).
  std::string_view answer_body;
  bool answer_keeps_alive = false;
  // A streamed answer.
  std::string chunk_head;
  bool stream_keeps_alive = false;
};

bool ServingState::Register(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mu);
  if (shutting_down) return false;
  connections.emplace(connection.get(), connection);
  return true;
}

void ServingState::Unregister(Connection* connection) {
  std::lock_guard lock(mu);
  connections.erase(connection);
  connection_ended.notify_all();
}

std::vector<std::shared_ptr<Connection>> ServingState::Live() {
  std::lock_guard lock(mu);
  std::vector<std::shared_ptr<Connection>> live;
  for (const auto& [raw, weak] : connections) {
    if (auto connection = weak.lock()) live.push_back(std::move(connection));
  }
  return live;
}

Connection::Connection(tcp::socket socket, ConnectionSlots::Slot slot, ServingState& state)
    : state_(state),
      slot_(std::move(slot)),
      stream_(std::move(socket)),
      write_watch_(stream_.socket(), state.write_timeout,
                   [this] {
                     client_gone_ = true;
                     Close();  // ends the write on its way and the request's context
                   }),
      hang_up_watch_(stream_.socket()),
      remote_(RemoteOf(stream_.socket())) {}

Connection::~Connection() {
  // The socket closes before its slot goes back, and both before the server,
  // which may end once its last connection has gone, hears of it.
  beast::error_code ignored;
  stream_.socket().close(ignored);
  slot_.Release();
  state_.Unregister(this);
}

void Connection::Start() {
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    if (self->phase_ != Phase::kClosed) self->AwaitRequest();
  });
}

void Connection::CloseIfIdle() {
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    if (self->phase_ == Phase::kIdle || self->phase_ == Phase::kLingering) self->Close();
  });
}

void Connection::CancelRequest() {
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    if (self->exchange_) self->exchange_->cancel();
  });
}

void Connection::ForceClose() {
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->Close(); });
}

void Connection::AwaitRequest() {
  const bool first = exchanges_ == 0;
  // Pipelined: the request is here already.
  if (buffer_.size() > 0) return ReadHead(first ? accepted_at_ : Clock::now());
  phase_ = Phase::kIdle;
  idle_ = state_.slots.EnterIdle(weak_from_this());
  // The first request is due in full within the head's time limit from the
  // accept: a client that connects and says nothing holds its connection no
  // longer. A kept-alive connection waits for the idle time limit.
  if (first) {
    SetDeadline(Earlier(After(accepted_at_, state_.read_header_timeout), After(accepted_at_, state_.read_timeout)));
  } else {
    SetDeadline(After(Clock::now(), state_.idle_timeout));
  }
  stream_.async_read_some(buffer_.prepare(kFirstRead), [self = shared_from_this()](beast::error_code ec,
                                                                                  std::size_t bytes) {
    self->OnRequestBegins(ec, bytes);
  });
}

void Connection::OnRequestBegins(beast::error_code ec, std::size_t bytes) {
  if (phase_ == Phase::kClosed) return;
  // Picked to make room for a new connection just as the request began: it closes all the same.
  if (!LeaveIdle()) return Close();
  if (ec) return Close();  // the client went away, or said nothing in time
  buffer_.commit(bytes);
  ReadHead(exchanges_ == 0 ? accepted_at_ : Clock::now());
}

bool Connection::LeaveIdle() {
  if (!idle_) return true;
  return state_.slots.LeaveIdle(*std::exchange(idle_, std::nullopt));
}

void Connection::ReadHead(Clock::time_point began) {
  phase_ = Phase::kReading;
  request_deadline_ = After(began, state_.read_timeout);
  SetDeadline(Earlier(After(began, state_.read_header_timeout), request_deadline_));
  parser_.emplace();
  parser_->header_limit(state_.header_limit);
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());  // as small as they are, bodies have no set limit
  bhttp::async_read_header(stream_, buffer_, *parser_,
                           [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
}

void Connection::SetDeadline(Deadline deadline) {
  if (deadline) {
    stream_.expires_at(*deadline);
  } else {
    stream_.expires_never();
  }
}

void Connection::OnHeader(beast::error_code ec) {
  if (ec) return OnReadError(ec);
  if (!ParseTarget(parser_->request())) return Refuse("400 Bad Request");
  // The head's time limit does not bind the body.
  SetDeadline(request_deadline_);
  if (parser_->is_done()) return Dispatch(false);  // no body to wait for
  if (parser_->version() < 11 || !EqualFold(parser_->request().headers.Get("Expect"), "100-continue")) {
    return ReceiveBody();
  }
  // The client waits for leave before it sends the body.
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                   [self = shared_from_this()](beast::error_code ec, std::size_t) {
                     if (ec) return self->Close();
                     self->ReceiveBody();
                   });
}

void Connection::ReceiveBody() {
  if (state_.streams_body && state_.streams_body(parser_->request())) return Dispatch(true);
  ReadBody();
}

void Connection::ReadBody() {
  bhttp::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) return self->OnReadError(ec);
    self->Dispatch(false);
  });
}

void Connection::OnReadError(beast::error_code ec) {
  if (phase_ == Phase::kClosed) return;
  if (ec == bhttp::error::header_limit) return Refuse("431 Request Header Fields Too Large");
  if (IsParseError(ec)) return Refuse("400 Bad Request");
  Close();  // the client went away, or took longer than a read time limit
}

void Connection::Dispatch(bool streamed) {
  Request request = std::move(parser_->request());
  request.remote_address = remote_;
  // Already on the connection's I/O thread: a chain that never blocks answers at once.
  const bool quick = !streamed && state_.non_blocking && state_.non_blocking(request);
  const bool keep_alive = parser_->keep_alive();
  const bool http10 = parser_->version() == 10;
  const bool head = parser_->method() == bhttp::verb::head;
  std::shared_ptr<core::Reader> body_stream;
  if (streamed) {
    // The parser stays to read the rest; what it parses next is the handler's.
    parser_->request().body.clear();
    body_stream = std::make_shared<BodyStream>(weak_from_this());
  } else {
    parser_.reset();
  }

  ResponseSink& sink = *this;
  ++exchanges_;
  exchange_ = std::make_shared<Exchange>(std::move(request), core::WithCancel(state_.requests_parent), sink,
                                         std::move(body_stream));
  exchange_->response->Body() = TakeSpareBody();
  exchange_->body_complete = !streamed;
  exchange_->keep_alive = keep_alive;
  exchange_->http10 = http10;
  exchange_->head = head;
  phase_ = Phase::kHandling;
  if (!streamed) {
    stream_.expires_never();
    if (quick) return OnChainDone(RunChain(*exchange_));
  }
  const bool taken = state_.workers.Post([self = shared_from_this(), exchange = exchange_] {
    const bool faulted = self->RunChain(*exchange);
    net::post(self->stream_.get_executor(), [self, faulted] { self->OnChainDone(faulted); });
  });
  if (!taken) return AnswerBusy();
  // The chain's end is posted to this thread: the watch is on before it.
  // A streamed body is still under the read time limit, and its reads notice
  // a client that goes away; the watch starts once it has ended.
  if (!streamed) WatchClient();
}

void Connection::AnswerBusy() {
  // Answered here and now, without the handlers, so without their log line
  // and metrics: under such a load the answer must cost next to nothing. The
  // connection goes on as after any answer, unless the request's body is
  // still unread.
  exchange_->cancel();
  BufferedResponse& response = *exchange_->response;
  response.Header().Set("Content-Type", "text/plain; charset=utf-8");
  response.Header().Set("Retry-After", "1");
  response.WriteHeader(503);
  response.Body().assign(kBusyBody);
  PrepareAnswer(*exchange_);
  OnChainDone(false);
}

bool Connection::RunChain(Exchange& exchange) {
  std::optional<std::string> fault;
  try {
    state_.handler(exchange.context);
    PrepareAnswer(exchange);
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown exception";
  }
  // Whatever the request started must stop with it.
  exchange.cancel();
  if (fault && state_.report_fault) state_.report_fault(fmt::format("http: panic serving {}: {}", remote_, *fault));
  return fault.has_value();
}

void Connection::PrepareAnswer(Exchange& exchange) {
  BufferedResponse& response = *exchange.response;
  if (response.FinishStream()) return;
  const int status = response.Status();
  const std::string_view body = BodyAllowed(status) ? std::string_view(response.Body()) : std::string_view();
  exchange.answer_keeps_alive = KeepAlive(exchange, !AsksToClose(response.Header()));
  head_.clear();
  AppendAnswerHead(head_, status, response.Header(), {.kind = Framing::Kind::kLength, .length = body.size()},
                   !exchange.answer_keeps_alive);
  exchange.answer_body = exchange.head ? std::string_view() : body;  // HEAD: the length, without the answer
}

template <typename T, typename Operation>
T Connection::AwaitOnIoThread(Operation start) {
  std::promise<T> result;
  net::post(stream_.get_executor(), [self = shared_from_this(), &result, &start] {
    start([&result](T value) { result.set_value(std::move(value)); });
  });
  return result.get_future().get();
}

core::Result<std::optional<std::string>> Connection::NextBodyPiece() {
  using Piece = core::Result<std::optional<std::string>>;
  auto failure = [this](beast::error_code ec) {
    return Piece(core::Errorf("http: reading the request body from {} failed: {}", remote_, ec.message()));
  };
  return AwaitOnIoThread<Piece>([this, failure](auto done) {
    if (phase_ == Phase::kClosed) return done(failure(net::error::not_connected));
    if (!parser_) return done(std::optional<std::string>());  // read to its end already
    buffer_.reserve(kBodyPiece);
    bhttp::async_read_some(stream_, buffer_, *parser_,
                           [self = shared_from_this(), done, failure](beast::error_code ec, std::size_t) {
                             // A client that went away, a malformed body or the read time limit: the
                             // connection cannot go on.
                             if (ec) {
                               self->Close();
                               return done(failure(ec));
                             }
                             std::string data = std::move(self->parser_->request().body);
                             self->parser_->request().body.clear();
                             if (self->parser_->is_done()) self->OnBodyEnd();
                             done(std::optional<std::string>(std::move(data)));
                           });
  });
}

void Connection::OnBodyEnd() {
  parser_.reset();
  exchange_->body_complete = true;
  stream_.expires_never();
  if (phase_ == Phase::kHandling) WatchClient();
}

void Connection::OnChainDone(bool faulted) {
  if (phase_ == Phase::kClosed) return;
  // An answer cut short by a fault must not look complete: drop the connection.
  if (faulted) return Close();
  phase_ = Phase::kAnswering;
  stream_.expires_never();  // a streamed body's read time limit does not bind the answer
  if (exchange_->response->Streaming()) return AfterAnswer(exchange_->stream_keeps_alive, {});
  write_watch_.WriteStarted(shared_from_this());
  const std::array<net::const_buffer, 2> answer{net::buffer(head_), net::buffer(exchange_->answer_body)};
  net::async_write(stream_, answer,
                   [self = shared_from_this(), keep_alive = exchange_->answer_keeps_alive](beast::error_code ec,
                                                                                             std::size_t) {
                     self->write_watch_.WriteDone();
                     self->AfterAnswer(keep_alive, ec);
                   });
}

bool Connection::KeepAlive(const Exchange& exchange, bool answer_allows) const {
  return answer_allows && exchange.keep_alive && exchange.body_complete && !client_gone_ && !state_.shutting_down;
}

void Connection::AfterAnswer(bool keep_alive, beast::error_code ec) {
  if (phase_ == Phase::kClosed) return;
  hang_up_watch_.Stop();
  KeepSpareBody(exchange_->response->Body());  // the chain has ended: nothing writes to it any more
  exchange_.reset();
  if (ec) return Close();
  // A shutdown that began while the answer was on its way finds no idle
  // connection to close later: this one closes itself.
  if (!keep_alive || state_.shutting_down) return Linger();
  AwaitRequest();
}

void Connection::WatchClient() {
  hang_up_watch_.Start(shared_from_this(), [this] {
    client_gone_ = true;
    exchange_->cancel();
  });
}

void Connection::Refuse(std::string_view status) {
  phase_ = Phase::kLingering;
  refusal_ = fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
                         status, status);
  stream_.expires_after(kLingerTime);
  net::async_write(stream_, net::buffer(refusal_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) return self->Close();
    self->Linger();
  });
}

void Connection::Linger() {
  phase_ = Phase::kLingering;
  beast::error_code ignored;
  stream_.socket().cancel(ignored);
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(kLingerTime);
  Drain();
}

void Connection::Drain() {
  stream_.async_read_some(buffer_.prepare(kDrainChunk), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) return self->Close();  // the client closed too, or the time is up
    self->Drain();
  });
}

void Connection::Close() {
  if (phase_ == Phase::kClosed) return;
  LeaveIdle();
  phase_ = Phase::kClosed;
  closed_ = true;
  if (exchange_) exchange_->cancel();
  write_watch_.Stop();
  hang_up_watch_.Stop();
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.close();
  slot_.Release();
}

template <typename StartWrite>
core::Error Connection::WaitForWrite(StartWrite start) {
  const beast::error_code ec = AwaitOnIoThread<beast::error_code>([this, &start](auto done) {
    if (phase_ == Phase::kClosed) return done(net::error::not_connected);
    stream_.expires_never();  // a streamed body's read time limit does not bind the answer
    write_watch_.WriteStarted(shared_from_this());
    start([this, done](beast::error_code ec, std::size_t) {
      write_watch_.WriteDone();
      if (ec) Close();
      done(ec);
    });
  });
  if (!ec) return {};
  return core::Errorf("http: write to {} failed: {}", remote_, ec.message());
}

core::Error Connection::SendStreamHead(int status, const Headers& headers) {
  // Runs on the handler's thread, before the head goes to the I/O thread.
  Exchange& exchange = *exchange_;
  // An HTTP/1.0 client knows no chunks: the stream ends when the connection does.
  exchange.stream_keeps_alive = !exchange.http10 && KeepAlive(exchange, !AsksToClose(headers));
  head_.clear();
  AppendAnswerHead(head_, status, headers, {.kind = exchange.http10 ? Framing::Kind::kUntilClose : Framing::Kind::kChunked},
                   !exchange.stream_keeps_alive);
  return WaitForWrite(
      [this](auto on_written) { net::async_write(stream_, net::buffer(head_), std::move(on_written)); });
}

core::Error Connection::SendStreamChunk(std::string_view data) {
  Exchange& exchange = *exchange_;
  const std::array<net::const_buffer, 1> raw{net::buffer(data.data(), data.size())};
  if (exchange.http10) {
    return WaitForWrite([this, raw](auto on_written) { net::async_write(stream_, raw, std::move(on_written)); });
  }
  exchange.chunk_head = fmt::format("{:x}\r\n", data.size());
  const std::array<net::const_buffer, 3> chunk{net::buffer(exchange.chunk_head), raw[0], net::buffer("\r\n", 2)};
  return WaitForWrite([this, chunk](auto on_written) { net::async_write(stream_, chunk, std::move(on_written)); });
}

core::Error Connection::EndStream() {
  // HTTP/1.0: nothing to send; the closing of the connection ends the stream.
  if (exchange_->http10) return {};
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";
  return WaitForWrite([this](auto on_written) {
    net::async_write(stream_, net::buffer(kLastChunk.data(), kLastChunk.size()), std::move(on_written));
  });
}

}  // namespace http
