#pragma once
// Context: a cancellation tree with deadlines and values. A context ends when
// it is cancelled, when its deadline passes or when its parent ends; the end
// reaches every descendant. Contexts are cheap shared handles.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/error.hpp"
#include "core/subscription.hpp"
#include "core/timer.hpp"

namespace core {

// The error of a context that was cancelled: "context canceled".
const Error& Canceled();
// The error of a context whose deadline passed: "context deadline exceeded".
const Error& DeadlineExceeded();

// A typed key for values stored in a context; compared by address.
template <typename T>
class ContextKey {
 public:
  ContextKey() = default;
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
};

namespace detail {
struct ContextNode;
}

class Context {
 public:
  // The root: never ends, holds no values.
  static Context Background();

  bool Done() const;
  // Canceled() or DeadlineExceeded() once done; empty before.
  Error Err() const;
  // The cause given to the cancellation (see WithCancelCause); Err() when none was given.
  Error Cause() const;
  std::optional<Clock::time_point> Deadline() const;

  void Wait() const;
  // True when the context ended within the time.
  bool WaitFor(Clock::duration timeout) const;
  bool WaitUntil(Clock::time_point when) const;

  // Calls fn once when the context ends (at once, on this thread, when it has already ended). Releasing the
  // subscription before then drops the call; released while fn runs elsewhere, it waits until fn has returned.
  Subscription OnDone(std::function<void()> fn) const;

  template <typename T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }

 private:
  friend struct detail::ContextNode;
  friend std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context&);
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
  friend Context WithValueErased(const Context&, const void*, std::shared_ptr<const void>);

  explicit Context(std::shared_ptr<detail::ContextNode> node) : node_(std::move(node)) {}
  const void* FindValue(const void* key) const;
  std::shared_ptr<detail::ContextNode> Waitable() const;

  std::shared_ptr<detail::ContextNode> node_;
};

using CancelFunc = std::function<void()>;

// A child that ends when cancel is called (its error then Canceled()).
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// Like WithCancel; the function records a cause that Cause() reports.
std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent);
// A child that ends at `when` at the latest (its error then DeadlineExceeded()).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point when);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value);

template <typename T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return WithValueErased(parent, &key, std::make_shared<const T>(std::move(value)));
}

}  // namespace core
