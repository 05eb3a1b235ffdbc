#include "http/connection_slots.hpp"

#include <algorithm>

namespace http {

ConnectionSlots::Slot& ConnectionSlots::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    Release();
    slots_ = std::exchange(other.slots_, nullptr);
  }
  return *this;
}

void ConnectionSlots::Slot::Release() {
  ConnectionSlots* slots = std::exchange(slots_, nullptr);
  if (!slots) return;
  std::unique_lock lock(slots->mu_);
  --slots->taken_;
  slots->WakeAcceptor(lock);
}

ConnectionSlots::ConnectionSlots(std::size_t cap, std::function<void()> on_room)
    : cap_(std::max<std::size_t>(cap, 1)), on_room_(std::move(on_room)) {}

ConnectionSlots::Offer ConnectionSlots::Take() {
  std::lock_guard lock(mu_);
  if (taken_ < cap_) {
    ++taken_;
    return {.slot = Slot(*this)};
  }
  acceptor_waits_ = true;
  while (!idle_.empty()) {
    auto oldest = idle_.extract(idle_.begin());
    if (auto connection = oldest.mapped().lock()) return {.to_close = std::move(connection)};
  }
  return {};
}

ConnectionSlots::IdleTicket ConnectionSlots::EnterIdle(std::weak_ptr<Connection> connection) {
  std::unique_lock lock(mu_);
  const IdleTicket ticket = next_ticket_++;
  idle_.emplace(ticket, std::move(connection));
  WakeAcceptor(lock);
  return ticket;
}

bool ConnectionSlots::LeaveIdle(IdleTicket ticket) {
  std::lock_guard lock(mu_);
  return idle_.erase(ticket) > 0;
}

void ConnectionSlots::WakeAcceptor(std::unique_lock<std::mutex>& lock) {
  if (!acceptor_waits_) return;
  acceptor_waits_ = false;
  lock.unlock();
  on_room_();
}

}  // namespace http
