#pragma once
// ConnectionSlots: the open connections of a server against their cap, so
// that accepting never takes the descriptors the rest of the process needs.
// The acceptor takes a slot for each connection it accepts; the connection
// gives it back when its socket closes. A connection that waits for a
// request, its first or the next one on a kept-alive connection, is idle:
// when every slot is taken, the acceptor closes the connection idle longest to
// make room, and when none is idle it waits until a slot comes back (callers
// wait in the kernel's backlog meanwhile).
//
//   ConnectionSlots slots(768, [&] { net::post(acceptor_executor, [&] { Resume(); }); });
//   // the acceptor, when a caller waits:
//   ConnectionSlots::Offer offer = slots.Take();
//   if (offer.slot) { /* accept; the connection keeps offer.slot */ }
//   else if (offer.to_close) offer.to_close->CloseIfIdle();  // on_room follows
//   // a connection, on its own I/O thread:
//   ticket = slots.EnterIdle(weak_from_this());
//   ... the first bytes of a request arrive ...
//   if (!slots.LeaveIdle(ticket)) Close();  // picked to make room meanwhile
//
// Thread-safe: the acceptor and the connections' I/O threads call it at once.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace http {

class Connection;

class ConnectionSlots {
 public:
  // One open connection's place, given back when released or destroyed.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : slots_(std::exchange(other.slots_, nullptr)) {}
    Slot& operator=(Slot&& other) noexcept;
    ~Slot() { Release(); }

    explicit operator bool() const { return slots_ != nullptr; }
    void Release();

   private:
    friend class ConnectionSlots;
    explicit Slot(ConnectionSlots& slots) : slots_(&slots) {}

    ConnectionSlots* slots_ = nullptr;
  };

  // A slot, or else the idle connection to close to make room: none when
  // every connection is busy.
  struct Offer {
    Slot slot;
    std::shared_ptr<Connection> to_close;
  };

  using IdleTicket = std::uint64_t;

  // cap: at least 1. on_room runs once after each Take that found no slot,
  // on the thread that gave a slot back or turned a connection idle; it must
  // not call back into the slots.
  ConnectionSlots(std::size_t cap, std::function<void()> on_room);
  ConnectionSlots(const ConnectionSlots&) = delete;
  ConnectionSlots& operator=(const ConnectionSlots&) = delete;

  std::size_t cap() const { return cap_; }

  // For the acceptor, when a caller waits. A connection handed back to be
  // closed is no longer counted idle: it closes even if its request begins.
  Offer Take();

  // For a connection that waits for a request.
  IdleTicket EnterIdle(std::weak_ptr<Connection> connection);
  // For the same connection once a request begins or it closes: false when
  // the acceptor picked it to close meanwhile.
  bool LeaveIdle(IdleTicket ticket);

 private:
  // Calls on_room if the acceptor waits; releases the lock first.
  void WakeAcceptor(std::unique_lock<std::mutex>& lock);

  const std::size_t cap_;
  const std::function<void()> on_room_;

  std::mutex mu_;
  std::size_t taken_ = 0;
  bool acceptor_waits_ = false;
  IdleTicket next_ticket_ = 0;
  // Tickets grow with time: the first is the connection idle longest.
  std::map<IdleTicket, std::weak_ptr<Connection>> idle_;
};

}  // namespace http
