#include "http/server.hpp"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "core/descriptors.hpp"
#include "core/processors.hpp"
#include "http/connection.hpp"

namespace http {

namespace {

constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(50);
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr const char* kStartFailed = "HttpServer Start ListenAndServe failed";

std::uint32_t HeaderLimit(int max_header_size_mib) {
  const std::uint64_t bytes = static_cast<std::uint64_t>(std::max(max_header_size_mib, 1)) * kMiB;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, std::numeric_limits<std::uint32_t>::max()));
}

std::size_t ConnectionCap(int max_connections) {
  if (max_connections > 0) return static_cast<std::size_t>(max_connections);
  return static_cast<std::size_t>(core::DescriptorLimit() / 4 * 3);
}

// A limit left to read_timeout when it is zero or less, as Go's server does.
std::chrono::nanoseconds OrReadTimeout(std::chrono::nanoseconds limit, std::chrono::nanoseconds read_timeout) {
  return limit > std::chrono::nanoseconds::zero() ? limit : read_timeout;
}

}  // namespace

const core::Error& ServerClosed() {
  static const core::Error err = core::NewError("http: Server closed");
  return err;
}

struct Server::Impl {
  enum class Phase { kBuilt, kServing, kClosed };

  Impl(ServerSettings settings_in, HandlerFunc handler, NonBlockingFunc non_blocking, StreamsBodyFunc streams_body)
      : settings(std::move(settings_in)),
        // The I/O threads never block, so one per usable processor keeps them
        // all busy. Each runs an I/O context of its own and serves the
        // connections it was given alone, so a connection needs no strand.
        contexts(MakeContexts(core::UsableProcessors())),
        state({.threads = settings.handler_threads, .max_queued = settings.max_queued_requests}, ConnectionCap(settings.max_connections),
              [this] { net::post(acceptor.get_executor(), [this] { Resume(); }); }),
        acceptor(*contexts.front()),
        accept_retry(*contexts.front()) {
    state.handler = std::move(handler);
    state.non_blocking = std::move(non_blocking);
    state.streams_body = std::move(streams_body);
    state.header_limit = HeaderLimit(settings.max_header_size_mib);
    state.read_timeout = std::max(settings.read_timeout, std::chrono::nanoseconds::zero());
    state.read_header_timeout = OrReadTimeout(settings.read_header_timeout, state.read_timeout);
    state.idle_timeout = OrReadTimeout(settings.idle_timeout, state.read_timeout);
    state.write_timeout = settings.write_timeout;
  }

  static std::vector<std::unique_ptr<net::io_context>> MakeContexts(int count) {
    std::vector<std::unique_ptr<net::io_context>> made;
    for (int i = 0; i < count; ++i) {
      made.push_back(std::make_unique<net::io_context>(1));
      // A context opens the descriptors of its reactor with its first I/O
      // object. Opened now, they cannot be wanting when that object is the
      // first connection it is given, accepted as the process runs out of
      // descriptors: the failure would be thrown out of the acceptor's thread.
      net::steady_timer opens_the_reactor(*made.back());
    }
    return made;
  }

  std::string Address() const { return fmt::format("{}:{}", settings.host, settings.port); }
  // The I/O contexts take new connections in turn.
  net::io_context& NextContext() { return *contexts[next_context++ % contexts.size()]; }
  core::Error Listen();
  core::Error ListenOn(const tcp::endpoint& endpoint);
  // Waits for a caller in the backlog, then takes a slot for it and accepts.
  void Accept();
  void OnCaller(beast::error_code ec);
  void OnAccept(beast::error_code ec, tcp::socket socket, ConnectionSlots::Slot slot);
  // Accepting fails for want of descriptors and the like: it is tried again
  // after a pause instead of in a busy loop, and never given up.
  void AcceptLater();
  // Accepts again once a slot may have come back.
  void Resume();
  void StopAccepting();
  void EndAccepting();
  // True when every connection has ended before ctx.
  bool WaitForConnections(const core::Context& ctx);

  ServerSettings settings;
  std::vector<std::unique_ptr<net::io_context>> contexts;  // one per I/O thread
  std::size_t next_context = 0;                            // only the acceptor's thread uses it
  ServingState state;
  tcp::acceptor acceptor;
  net::steady_timer accept_retry;
  // Every slot is taken: accepting waits for one (the acceptor's thread only).
  bool paused = false;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  std::vector<std::thread> io_threads;

  std::mutex mu;
  std::condition_variable accepting_ended;
  Phase phase = Phase::kBuilt;
  bool accepting = false;
};

core::Error Server::Impl::Listen() {
  std::vector<tcp::endpoint> endpoints;
  if (settings.host.empty()) {
    // Both families through one IPv6 socket where the system has IPv6.
    endpoints = {tcp::endpoint(tcp::v6(), settings.port), tcp::endpoint(tcp::v4(), settings.port)};
  } else {
    beast::error_code ec;
    tcp::resolver resolver(*contexts.front());
    auto results = resolver.resolve(settings.host, std::to_string(settings.port),
                                     tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) return core::Errorf("listen tcp {}: lookup {}: {}", Address(), settings.host, ec.message());
    for (const auto& result : results) endpoints.push_back(result.endpoint());
  }
  core::Error err;
  for (const auto& endpoint : endpoints) {
    err = ListenOn(endpoint);
    if (!err) return {};
  }
  return err;
}

core::Error Server::Impl::ListenOn(const tcp::endpoint& endpoint) {
  beast::error_code ec;
  std::string_view step = "socket";
  acceptor.open(endpoint.protocol(), ec);
  if (!ec && endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
    step = "setsockopt";
    acceptor.set_option(net::ip::v6_only(false), ec);
  }
  if (!ec) {
    step = "setsockopt";
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
  }
  if (!ec) {
    step = "bind";
    acceptor.bind(endpoint, ec);
  }
  if (!ec) {
    step = "listen";
    acceptor.listen(net::socket_base::max_listen_connections, ec);
  }
  if (!ec) return {};
  beast::error_code ignored;
  acceptor.close(ignored);
  return core::Errorf("listen tcp {}: {}: {}", Address(), step, ec.message());
}

void Server::Impl::Accept() {
  if (!acceptor.is_open()) return EndAccepting();
  acceptor.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) { OnCaller(ec); });
}

void Server::Impl::OnCaller(beast::error_code ec) {
  if (!acceptor.is_open()) return EndAccepting();
  if (ec) return AcceptLater();
  ConnectionSlots::Offer offer = state.slots.Take();
  if (!offer.slot) {
    paused = true;
    if (offer.to_close) offer.to_close->CloseIfIdle();
    return;
  }
  acceptor.async_accept(NextContext(), [this, slot = std::move(offer.slot)](beast::error_code ec,
                                                                            tcp::socket socket) mutable {
    OnAccept(ec, std::move(socket), std::move(slot));
  });
}

void Server::Impl::OnAccept(beast::error_code ec, tcp::socket socket, ConnectionSlots::Slot slot) {
  if (!acceptor.is_open()) return EndAccepting();
  if (ec) return AcceptLater();
  auto connection = std::make_shared<Connection>(std::move(socket), std::move(slot), state);
  if (state.Register(connection)) connection->Start();
  Accept();
}

void Server::Impl::AcceptLater() {
  accept_retry.expires_after(kAcceptRetryDelay);
  accept_retry.async_wait([this](beast::error_code ec) {
    if (ec) return EndAccepting();
    Accept();
  });
}

void Server::Impl::Resume() {
  if (!paused) return;
  paused = false;
  Accept();
}

void Server::Impl::StopAccepting() {
  beast::error_code ignored;
  acceptor.close(ignored);
  accept_retry.cancel();
  // Nothing of the acceptor's is on its way to end accepting.
  if (std::exchange(paused, false)) EndAccepting();
}

void Server::Impl::EndAccepting() {
  std::lock_guard lock(mu);
  accepting = false;
  accepting_ended.notify_all();
}

bool Server::Impl::WaitForConnections(const core::Context& ctx) {
  auto wake = ctx.OnDone([this] {
    std::lock_guard lock(state.mu);
    state.connection_ended.notify_all();
  });
  std::unique_lock lock(state.mu);
  state.connection_ended.wait(lock, [&] { return state.connections.empty() || ctx.Done(); });
  return state.connections.empty();
}

Server::Server(ServerSettings settings, HandlerFunc handler, NonBlockingFunc non_blocking, StreamsBodyFunc streams_body)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(handler), std::move(non_blocking),
                                   std::move(streams_body))) {}

Server::~Server() {
  Impl& s = *impl_;
  if (s.io_threads.empty()) return;
  auto [ended, end] = core::WithCancel(core::Context::Background());
  end();
  Shutdown(ended);
  // Handlers still running learnt of the end through their contexts; their
  // writes need the I/O threads until they return.
  s.WaitForConnections(core::Context::Background());
  s.work.clear();
  for (auto& thread : s.io_threads) thread.join();
}

std::string Server::Address() const { return impl_->Address(); }

std::size_t Server::MaxConnections() const { return impl_->state.slots.cap(); }

void Server::SetFaultReporter(FaultFunc report) { impl_->state.report_fault = std::move(report); }

core::Error Server::Start(const core::Context& requests_parent, ListeningFunc on_listening) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.phase != Impl::Phase::kBuilt) return core::Wrap(kStartFailed, ServerClosed());
    s.phase = Impl::Phase::kServing;
  }
  s.state.requests_parent = requests_parent;
  if (auto err = s.Listen()) {
    std::lock_guard lock(s.mu);
    s.phase = Impl::Phase::kClosed;
    return core::Wrap(kStartFailed, err);
  }
  if (on_listening) on_listening(s.acceptor.local_endpoint().port());
  std::unique_lock lock(s.mu);
  if (s.phase == Impl::Phase::kClosed) {  // shut down while it was starting
    s.acceptor.close();
    return core::Wrap(kStartFailed, ServerClosed());
  }
  for (const auto& context : s.contexts) {
    s.work.push_back(net::make_work_guard(*context));
    s.io_threads.emplace_back([&context = *context] { context.run(); });
  }
  s.accepting = true;
  net::post(s.acceptor.get_executor(), [&s] { s.Accept(); });
  s.accepting_ended.wait(lock, [&s] { return !s.accepting; });
  return core::Wrap(kStartFailed, ServerClosed());
}

core::Error Server::Shutdown(const core::Context& ctx) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    const bool serving = s.accepting;
    s.phase = Impl::Phase::kClosed;
    if (!serving && s.io_threads.empty()) return {};
  }
  {
    std::lock_guard lock(s.state.mu);
    s.state.shutting_down = true;
  }
  net::post(s.acceptor.get_executor(), [&s] { s.StopAccepting(); });
  for (const auto& connection : s.state.Live()) connection->CloseIfIdle();
  if (s.WaitForConnections(ctx)) return {};
  for (const auto& connection : s.state.Live()) connection->CancelRequest();
  auto [grace, end_grace] = core::WithTimeout(core::Context::Background(), kCancelGrace);
  if (!s.WaitForConnections(grace)) {
    for (const auto& connection : s.state.Live()) connection->ForceClose();
  }
  end_grace();
  return ctx.Err();
}

}  // namespace http
