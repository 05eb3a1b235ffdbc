#include "core/context.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace core {

const Error& Canceled() {
  static const Error err = NewError("context canceled");
  return err;
}

const Error& DeadlineExceeded() {
  static const Error err = NewError("context deadline exceeded");
  return err;
}

namespace detail {

// A node either owns a cancellation state (cancellable) or only adds a value
// and forwards everything else to its parent.
//
// A cancellable node hears of its ancestors' end only once something waits
// on it (OnDone, Wait): until then Done and Err look up the chain instead, so
// that a context nobody waits on costs an allocation and nothing else (most
// requests' contexts are such).
struct ContextNode {
  std::shared_ptr<ContextNode> parent;

  // Value nodes.
  const void* key = nullptr;
  std::shared_ptr<const void> value;

  // Cancellable nodes.
  bool cancellable = false;
  std::optional<Clock::time_point> deadline;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::atomic<bool> ended{false};  // done, readable without the lock
  bool linked = false;             // registered for the end of the nearest cancellable ancestor
  Error err;
  Error cause;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_callback = 1;
  // The callback the cancelling thread runs now (0: none), and that thread:
  // a release of it from another thread waits until it has returned, so that
  // nothing it uses goes while it runs.
  std::uint64_t running_callback = 0;
  std::thread::id running_thread;
  std::condition_variable callback_returned;
  Subscription parent_link;
  Subscription timer;

  // The node that answers for cancellation: this or the nearest cancellable ancestor.
  const ContextNode* State() const {
    const ContextNode* node = this;
    while (node && !node->cancellable) node = node->parent.get();
    return node;
  }
  ContextNode* State() { return const_cast<ContextNode*>(std::as_const(*this).State()); }

  // The nearest cancellable node, this or an ancestor, that has ended; null
  // when none has.
  const ContextNode* Ended() const {
    for (const ContextNode* state = State(); state; state = state->parent ? state->parent->State() : nullptr) {
      if (state->ended.load(std::memory_order_acquire)) return state;
    }
    return nullptr;
  }

  void Cancel(Error error, Error why) {
    Subscription link, deadline_timer;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      ended.store(true, std::memory_order_release);
      err = std::move(error);
      cause = why ? std::move(why) : err;
      link = std::move(parent_link);
      deadline_timer = std::move(timer);
      cv.notify_all();
    }
    // The links are released outside the lock: they take the parent's or the timer's lock.
    link.Release();
    deadline_timer.Release();
    // One callback at a time, outside the lock; one released meanwhile is not called.
    std::unique_lock lock(mu);
    while (!callbacks.empty()) {
      auto next = callbacks.begin();
      std::function<void()> fn = std::move(next->second);
      running_callback = next->first;
      running_thread = std::this_thread::get_id();
      callbacks.erase(next);
      lock.unlock();
      fn();
      fn = nullptr;  // what it holds goes before its release may return
      lock.lock();
      running_callback = 0;
      callback_returned.notify_all();
    }
  }

  // Drops a callback: it is not called, or has returned, when this returns
  // (unless it is the running callback releasing itself).
  void Release(std::uint64_t id) {
    std::unique_lock lock(mu);
    callbacks.erase(id);
    callback_returned.wait(lock, [&] {
      return running_callback != id || running_thread == std::this_thread::get_id();
    });
  }

  // Registers owner, a cancellable node, for the end of its nearest
  // cancellable ancestor, once: from then on that end cancels it, and so
  // reaches its waiters. An ancestor that has ended already cancels it at once.
  static void Link(const std::shared_ptr<ContextNode>& owner) {
    {
      std::lock_guard lock(owner->mu);
      if (owner->linked || owner->done) return;
      owner->linked = true;
    }
    std::shared_ptr<ContextNode> above = owner->parent;
    while (above && !above->cancellable) above = above->parent;
    if (!above) return;  // only the background context above: nothing ends it
    std::weak_ptr<ContextNode> weak = owner;
    // The child keeps its ancestors alive through its parent, so the raw
    // pointer is safe whenever the ancestor runs the callback.
    const ContextNode* ancestor = above.get();
    owner->Keep(&ContextNode::parent_link, Context(std::move(above)).OnDone([weak, ancestor] {
      if (auto child = weak.lock()) {
        Error err, cause;
        {
          std::lock_guard lock(ancestor->mu);
          err = ancestor->err;
          cause = ancestor->cause;
        }
        child->Cancel(err, cause);
      }
    }));
  }

  // Keeps a registration with the parent or the timer unless the node has already ended.
  void Keep(Subscription ContextNode::*slot, Subscription subscription) {
    std::unique_lock lock(mu);
    if (done) {
      lock.unlock();
      return;  // subscription released here, outside the lock
    }
    this->*slot = std::move(subscription);
  }
};

}  // namespace detail

using detail::ContextNode;

Context Context::Background() {
  static const Context background(std::make_shared<ContextNode>());
  return background;
}

bool Context::Done() const { return node_->Ended() != nullptr; }

Error Context::Err() const {
  const ContextNode* ended = node_->Ended();
  if (!ended) return {};
  std::lock_guard lock(ended->mu);
  return ended->err;
}

Error Context::Cause() const {
  const ContextNode* ended = node_->Ended();
  if (!ended) return {};
  std::lock_guard lock(ended->mu);
  return ended->cause;
}

std::optional<Clock::time_point> Context::Deadline() const {
  const ContextNode* state = node_->State();
  return state ? state->deadline : std::nullopt;
}

// The node that answers for cancellation, registered for its ancestors' end:
// someone is about to wait on it. Null under the background context alone.
std::shared_ptr<ContextNode> Context::Waitable() const {
  std::shared_ptr<ContextNode> owner = node_;
  while (owner && !owner->cancellable) owner = owner->parent;
  if (owner) ContextNode::Link(owner);
  return owner;
}

void Context::Wait() const {
  std::shared_ptr<ContextNode> state = Waitable();
  if (!state) {
    // Background never ends.
    std::mutex never;
    std::unique_lock lock(never);
    std::condition_variable().wait(lock, [] { return false; });
  }
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&state] { return state->done; });
}

bool Context::WaitFor(Clock::duration timeout) const { return WaitUntil(Clock::now() + timeout); }

bool Context::WaitUntil(Clock::time_point when) const {
  std::shared_ptr<ContextNode> state = Waitable();
  if (!state) {
    std::this_thread::sleep_until(when);
    return false;
  }
  std::unique_lock lock(state->mu);
  return state->cv.wait_until(lock, when, [&state] { return state->done; });
}

Subscription Context::OnDone(std::function<void()> fn) const {
  std::shared_ptr<ContextNode> owner = Waitable();
  if (!owner) return {};
  ContextNode* state = owner.get();
  std::unique_lock lock(state->mu);
  if (state->done) {
    lock.unlock();
    fn();
    return {};
  }
  const std::uint64_t id = state->next_callback++;
  state->callbacks.emplace(id, std::move(fn));
  std::weak_ptr<ContextNode> weak = owner;
  return Subscription([weak, id] {
    if (auto node = weak.lock()) node->Release(id);
  });
}

const void* Context::FindValue(const void* key) const {
  for (const ContextNode* node = node_.get(); node; node = node->parent.get()) {
    if (node->key == key) return node->value.get();
  }
  return nullptr;
}

namespace {

std::shared_ptr<ContextNode> NewCancellable(const Context& parent, const std::shared_ptr<ContextNode>& parent_node) {
  auto node = std::make_shared<ContextNode>();
  node->parent = parent_node;
  node->cancellable = true;
  node->deadline = parent.Deadline();
  return node;
}

}  // namespace

std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent) {
  auto node = NewCancellable(parent, parent.node_);
  return {Context(node), [node](Error cause) { node->Cancel(Canceled(), std::move(cause)); }};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto node = NewCancellable(parent, parent.node_);
  return {Context(node), [node] { node->Cancel(Canceled(), Error()); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point when) {
  auto [ctx, cancel] = WithCancel(parent);
  auto parent_deadline = parent.Deadline();
  if (parent_deadline && *parent_deadline <= when) return {ctx, cancel};
  ContextNode* node = ctx.node_.get();
  {
    std::lock_guard lock(node->mu);
    if (node->done) return {ctx, cancel};
    node->deadline = when;
  }
  std::weak_ptr<ContextNode> weak = ctx.node_;
  node->Keep(&ContextNode::timer, RunAt(when, [weak] {
    if (auto node = weak.lock()) node->Cancel(DeadlineExceeded(), Error());
  }));
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto node = std::make_shared<ContextNode>();
  node->parent = parent.node_;
  node->key = key;
  node->value = std::move(value);
  return Context(node);
}

}  // namespace core
