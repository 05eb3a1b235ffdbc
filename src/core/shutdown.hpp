#pragma once
// ShutdownCoordinator: turns SIGINT/SIGTERM into the end of a context and,
// once a trigger context ends, runs registered stop hooks in ascending order.
// Hooks of one order run at the same time; each gets a fresh context that
// expires after its own limit, and the next order starts when every hook of
// the current one has finished or run out of time. The whole stop has an
// overall limit.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/context.hpp"

namespace core {

// Blocks the signals in the calling thread and in every thread it creates
// later, so that only the coordinator's watcher receives them. Call it before
// any thread is started.
void BlockSignals(const std::vector<int>& signals);

class ShutdownCoordinator {
 public:
  using HookAction = std::function<void(const Context&)>;
  using ReportFunc = std::function<void(const std::string&)>;

  // The coordinator and a context that ends on the first of the signals (which
  // must be blocked, see BlockSignals) or when the parent ends.
  static std::pair<std::shared_ptr<ShutdownCoordinator>, Context> Create(const Context& parent,
                                                                         std::vector<int> signals);

  // Where progress of the stop is reported; nothing is reported without it.
  void SetReporter(ReportFunc report);

  // A limit of zero or less means 60 seconds.
  void RegisterHook(int order, std::string name, std::chrono::nanoseconds limit, HookAction action);

  // Blocks until `trigger` ends, then runs the hooks. Fails with "termination
  // timed out after <limit>" when the hooks take longer than `overall`.
  Error Wait(const Context& trigger, std::chrono::nanoseconds overall);

  ~ShutdownCoordinator();

 private:
  struct Hook {
    int order;
    std::string name;
    std::chrono::nanoseconds limit;
    HookAction action;
  };
  class SignalWatcher;

  ShutdownCoordinator() = default;
  static std::string Describe(const Hook& hook);

  std::mutex mu_;
  std::vector<Hook> hooks_;
  ReportFunc report_;
  std::unique_ptr<SignalWatcher> watcher_;
};

}  // namespace core
