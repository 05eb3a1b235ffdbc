#include "http_test_client.hpp"

#include <poll.h>

#include <algorithm>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

namespace http::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

template <typename Fields>
Headers ToHeaders(const Fields& fields) {
  Headers headers;
  for (const auto& field : fields) headers.Add(std::string(field.name_string()), std::string(field.value()));
  return headers;
}

ServerSettings OnLoopback(ServerSettings settings) {
  settings.host = "127.0.0.1";
  return settings;
}

}  // namespace

struct TestClient::Impl {
  net::io_context ioc;
  tcp::socket socket{ioc};
  beast::flat_buffer buffer;

  std::string_view Buffered() const { return {static_cast<const char*>(buffer.data().data()), buffer.size()}; }

  // False at the end of the connection.
  bool ReadMore() {
    beast::error_code ec;
    buffer.commit(socket.read_some(buffer.prepare(64 * 1024), ec));
    return !ec;
  }

  // Moves n bytes from the front of the buffer, reading more as needed.
  std::string Take(std::size_t n) {
    while (buffer.size() < n) {
      if (!ReadMore()) throw std::runtime_error("the connection ended early");
    }
    std::string taken(Buffered().substr(0, n));
    buffer.consume(n);
    return taken;
  }

  std::string TakeLine() {
    std::size_t end;
    while ((end = Buffered().find("\r\n")) == std::string_view::npos) {
      if (!ReadMore()) throw std::runtime_error("the connection ended early");
    }
    std::string line = Take(end);
    buffer.consume(2);
    return line;
  }
};

TestClient::TestClient(std::uint16_t port, int receive_buffer) : impl_(std::make_unique<Impl>()) {
  const tcp::endpoint server(net::ip::make_address("127.0.0.1"), port);
  impl_->socket.open(server.protocol());
  // Before the connection: the buffer's size sets the window it offers.
  if (receive_buffer > 0) impl_->socket.set_option(net::socket_base::receive_buffer_size(receive_buffer));
  impl_->socket.connect(server);
}

TestClient::~TestClient() = default;

void TestClient::Send(std::string_view bytes) { net::write(impl_->socket, net::buffer(bytes.data(), bytes.size())); }

void TestClient::SendRequest(std::string_view method, std::string_view target, std::string_view body,
                             std::string_view extra_headers) {
  std::string length = body.empty() ? "" : fmt::format("Content-Length: {}\r\n", body.size());
  Send(fmt::format("{} {} HTTP/1.1\r\nHost: test\r\n{}{}\r\n{}", method, target, extra_headers, length, body));
}

Answer TestClient::Read() {
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(boost::none);
  bhttp::read(impl_->socket, impl_->buffer, parser);
  auto& message = parser.get();
  return Answer{static_cast<int>(message.result_int()), ToHeaders(message), std::move(message.body())};
}

Answer TestClient::ReadHead() {
  bhttp::response_parser<bhttp::empty_body> parser;
  bhttp::read_header(impl_->socket, impl_->buffer, parser);
  return Answer{static_cast<int>(parser.get().result_int()), ToHeaders(parser.get()), {}};
}

std::optional<std::string> TestClient::ReadChunk() {
  const std::size_t size = std::stoul(impl_->TakeLine(), nullptr, 16);
  std::string data = impl_->Take(size);
  if (impl_->TakeLine() != "") throw std::runtime_error("chunk without its line break");
  if (size == 0) return std::nullopt;
  return data;
}

std::string TestClient::ReadToEnd() {
  while (impl_->ReadMore()) {
  }
  return impl_->Take(impl_->buffer.size());
}

std::string TestClient::ReadAtMost(std::size_t count) {
  if (impl_->buffer.size() == 0) {
    beast::error_code ec;
    impl_->buffer.commit(impl_->socket.read_some(impl_->buffer.prepare(count), ec));
  }
  return impl_->Take(std::min(count, impl_->buffer.size()));
}

bool TestClient::ServerClosed() {
  if (impl_->buffer.size() > 0) return false;
  // A server that keeps the connection and says nothing fails the test instead of hanging it.
  pollfd socket{.fd = impl_->socket.native_handle(), .events = POLLIN, .revents = 0};
  if (::poll(&socket, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) <= 0) return false;
  char byte;
  beast::error_code ec;
  impl_->socket.read_some(net::buffer(&byte, 1), ec);
  return ec == net::error::eof || ec == net::error::connection_reset;
}

void TestClient::Close() {
  beast::error_code ignored;
  impl_->socket.close(ignored);
}

Answer Fetch(std::uint16_t port, std::string_view method, std::string_view target, std::string_view body,
             std::string_view extra_headers) {
  TestClient client(port);
  client.SendRequest(method, target, body, extra_headers);
  return client.Read();
}

bool CanConnect(std::uint16_t port) {
  net::io_context ioc;
  tcp::socket socket(ioc);
  beast::error_code ec;
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

RunningServer::RunningServer(const Router& router, ServerSettings settings)
    : RunningServer([&router](RequestContext& c) { router.Serve(c); }, std::move(settings),
                    core::Context::Background(),
                    [&router](Request& request) { return router.RunsWithoutBlocking(request); },
                    [&router](Request& request) { return router.StreamsBody(request); }) {}

RunningServer::RunningServer(HandlerFunc handler, ServerSettings settings, core::Context run_ctx,
                             Server::NonBlockingFunc non_blocking, Server::StreamsBodyFunc streams_body)
    : server_(OnLoopback(std::move(settings)), std::move(handler), std::move(non_blocking), std::move(streams_body)) {
  server_.SetFaultReporter([this](const std::string& report) {
    std::lock_guard lock(mu_);
    faults_.push_back(report);
  });
  std::promise<std::uint16_t> listening;
  auto port = listening.get_future();
  started_ = std::async(std::launch::async, [this, run_ctx, &listening] {
               return server_.Start(run_ctx, [&listening](std::uint16_t port) { listening.set_value(port); });
             }).share();
  if (port.wait_for(kPatience) != std::future_status::ready) throw std::runtime_error("the test server did not start");
  port_ = port.get();
}

RunningServer::~RunningServer() {
  if (!start_result_) Stop();
}

core::Error RunningServer::Stop(const core::Context& ctx) {
  core::Error err = server_.Shutdown(ctx);
  start_result_ = started_.get();
  return err;
}

core::Error RunningServer::StartResult() { return start_result_.value_or(core::Error()); }

bool RunningServer::WaitUntilStartReturns() const {
  return std::shared_future(started_).wait_for(kPatience) == std::future_status::ready;
}

std::vector<std::string> RunningServer::Faults() const {
  std::lock_guard lock(mu_);
  return faults_;
}

}  // namespace http::testing
