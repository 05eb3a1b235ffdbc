#pragma once
// TaskGroup: tasks that run under one context, each on a thread of its own.
// The first task that fails or aborts (throws) cancels the group's context;
// Wait waits for every task to end and release what it holds, and returns
// the first error, or raises the first abort again in the waiting thread. A
// group destroyed without Wait lets its tasks run on.

#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core/context.hpp"

namespace core {

class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // The group's context: ends with the parent or with the first failure.
  const Context& context() const { return ctx_; }

  // Go and Wait belong to the thread that owns the group.
  void Go(std::function<Error()> task);

  // Waits for every task started so far.
  Error Wait();

 private:
  struct State;
  explicit TaskGroup(std::pair<Context, std::function<void(Error)>> ctx_and_cancel);

  Context ctx_;
  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

}  // namespace core
