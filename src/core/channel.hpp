#pragma once
// Channel<T>: a queue between tasks. Capacity 0 is a hand-over: Send returns
// only once a receiver has taken the value. Capacity N buffers N values.
// Channel is a shared handle: copies refer to the same queue.
//
// Waiting on several channels and a context at once is Select.

#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "core/context.hpp"
#include "core/waker.hpp"

namespace core {

// Send on a closed channel.
const Error& ChannelClosed();

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = 0) : state_(std::make_shared<State>(capacity)) {}

  // Hands the value over (capacity 0) or queues it, waiting while the queue
  // is full. Fails with ctx.Err() when the context ends first, in which case
  // the value was not delivered, or with ChannelClosed().
  Error Send(const Context& ctx, T value) const {
    auto offer = std::make_shared<Offer>(Offer{std::move(value)});
    Waker waker;
    auto watch = Watch(waker);
    auto on_done = ctx.OnDone([&waker] { waker.Notify(); });
    std::unique_lock lock(state_->mu);
    bool offered = false;
    for (;;) {
      if (state_->closed) {
        if (offered) std::erase(state_->offers, offer);
        return ChannelClosed();
      }
      if (!offered && state_->buffer.size() < state_->capacity) {
        state_->buffer.push_back(std::move(offer->value));
        NotifyLocked();
        return {};
      }
      if (!offered && state_->capacity == 0) {
        state_->offers.push_back(offer);
        offered = true;
        NotifyLocked();
      }
      if (offer->taken) return {};
      if (ctx.Done()) {
        if (offered) std::erase(state_->offers, offer);
        return ctx.Err();
      }
      lock.unlock();
      waker.Wait();
      lock.lock();
    }
  }

  // How many values are queued and not yet taken.
  std::size_t Size() const {
    std::lock_guard lock(state_->mu);
    return state_->buffer.size();
  }

  // Takes a value without waiting. Sets `closed` when the channel is closed
  // and drained.
  std::optional<T> TryReceive(bool* closed = nullptr) const {
    std::lock_guard lock(state_->mu);
    if (closed) *closed = false;
    if (!state_->buffer.empty()) {
      T value = std::move(state_->buffer.front());
      state_->buffer.pop_front();
      NotifyLocked();
      return value;
    }
    if (!state_->offers.empty()) {
      auto offer = std::move(state_->offers.front());
      state_->offers.pop_front();
      offer->taken = true;
      NotifyLocked();
      return std::move(offer->value);
    }
    if (closed) *closed = state_->closed;
    return std::nullopt;
  }

  // Waits for a value. Empty when the channel is closed and drained, or when
  // the context ended first (then ctx.Done() is true).
  std::optional<T> Receive(const Context& ctx) const;

  // No further sends; receivers drain what is queued, then see the end.
  void Close() const {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    NotifyLocked();
  }

  // Registers a waker notified on every change of the channel.
  Subscription Watch(Waker& waker) const {
    std::lock_guard lock(state_->mu);
    auto it = state_->watchers.insert(state_->watchers.end(), &waker);
    std::weak_ptr<State> weak = state_;
    return Subscription([weak, it] {
      if (auto state = weak.lock()) {
        std::lock_guard lock(state->mu);
        state->watchers.erase(it);
      }
    });
  }

 private:
  struct Offer {
    T value;
    bool taken = false;
  };
  struct State {
    explicit State(std::size_t cap) : capacity(cap) {}
    std::mutex mu;
    std::size_t capacity;
    std::deque<T> buffer;
    std::deque<std::shared_ptr<Offer>> offers;
    std::list<Waker*> watchers;
    bool closed = false;
  };

  void NotifyLocked() const {
    for (Waker* waker : state_->watchers) waker->Notify();
  }

  std::shared_ptr<State> state_;
};

// One case of Select: receive from a channel and hand the value (empty when
// the channel is closed and drained) to a function.
template <typename T, typename F>
struct ReceiveCase {
  Channel<T> channel;
  F on_value;

  bool TryFire() {
    bool closed = false;
    auto value = channel.TryReceive(&closed);
    if (!value && !closed) return false;
    on_value(std::move(value));
    return true;
  }
};

template <typename T, typename F>
ReceiveCase<T, F> OnReceive(const Channel<T>& channel, F on_value) {
  return ReceiveCase<T, F>{channel, std::move(on_value)};
}

// Waits until one case can proceed and runs it; returns its index, or -1 when
// the context ended first. Ready cases are tried in the order given.
template <typename... Cases>
int Select(const Context& ctx, Cases... cases) {
  auto cases_tuple = std::make_tuple(std::move(cases)...);
  auto try_all = [&]() {
    int fired = -1;
    int index = 0;
    std::apply([&](auto&... c) { ((fired < 0 && c.TryFire() ? fired = index : 0, ++index), ...); }, cases_tuple);
    return fired;
  };
  Waker waker;
  auto watches = std::apply([&](auto&... c) { return std::make_tuple(c.channel.Watch(waker)...); }, cases_tuple);
  auto on_done = ctx.OnDone([&waker] { waker.Notify(); });
  for (;;) {
    if (int fired = try_all(); fired >= 0) return fired;
    if (ctx.Done()) return -1;
    waker.Wait();
  }
}

template <typename T>
std::optional<T> Channel<T>::Receive(const Context& ctx) const {
  std::optional<T> result;
  Select(ctx, OnReceive(*this, [&result](std::optional<T> value) { result = std::move(value); }));
  return result;
}

}  // namespace core
