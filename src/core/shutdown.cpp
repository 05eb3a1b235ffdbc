#include "core/shutdown.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <exception>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "core/abort.hpp"
#include "core/duration.hpp"

namespace core {
namespace {

constexpr std::chrono::seconds kDefaultHookLimit{60};

sigset_t SignalSet(const std::vector<int>& signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : signals) sigaddset(&set, sig);
  return set;
}

std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

}  // namespace

void BlockSignals(const std::vector<int>& signals) {
  const sigset_t set = SignalSet(signals);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Waits on a signalfd in a thread of its own; an eventfd wakes it when the
// parent context ends or the coordinator goes away.
class ShutdownCoordinator::SignalWatcher {
 public:
  SignalWatcher(const Context& parent, const std::vector<int>& signals, CancelFunc cancel) {
    const sigset_t set = SignalSet(signals);
    signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC);
    wake_fd_ = eventfd(0, EFD_CLOEXEC);
    on_parent_done_ = parent.OnDone([this] { Wake(); });
    thread_ = std::thread([this, cancel = std::move(cancel)] {
      pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      while (poll(fds, 2, -1) < 0 && errno == EINTR) {
      }
      // A signal or the parent's end: either way the coordinator's context ends.
      cancel();
    });
  }
  ~SignalWatcher() {
    on_parent_done_.Release();
    Wake();
    thread_.join();
    close(signal_fd_);
    close(wake_fd_);
  }

 private:
  void Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = write(wake_fd_, &one, sizeof(one));
  }

  int signal_fd_ = -1;
  int wake_fd_ = -1;
  Subscription on_parent_done_;
  std::thread thread_;
};

std::pair<std::shared_ptr<ShutdownCoordinator>, Context> ShutdownCoordinator::Create(const Context& parent,
                                                                                     std::vector<int> signals) {
  auto [ctx, cancel] = WithCancel(parent);
  std::shared_ptr<ShutdownCoordinator> coordinator(new ShutdownCoordinator());
  coordinator->watcher_ = std::make_unique<SignalWatcher>(parent, signals, std::move(cancel));
  return {coordinator, ctx};
}

ShutdownCoordinator::~ShutdownCoordinator() = default;

void ShutdownCoordinator::SetReporter(ReportFunc report) {
  std::lock_guard lock(mu_);
  report_ = std::move(report);
}

void ShutdownCoordinator::RegisterHook(int order, std::string name, std::chrono::nanoseconds limit,
                                       HookAction action) {
  std::lock_guard lock(mu_);
  hooks_.push_back(Hook{order, std::move(name), limit, std::move(action)});
}

std::string ShutdownCoordinator::Describe(const Hook& hook) {
  const bool blank = std::all_of(hook.name.begin(), hook.name.end(), [](unsigned char c) { return std::isspace(c); });
  if (blank) return fmt::format("nameless component (order: {})", hook.order);
  return fmt::format("component: {} (order: {})", Quote(hook.name), hook.order);
}

namespace {

// The outcome of the hooks of one order; shared with the hooks' threads,
// which may outlive the stop when they run out of time.
struct OrderRun {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t unresolved = 0;

  // Only the first resolution of a hook counts; its report is written before
  // the stop may move on, so that reports come in the order of the stop.
  template <typename MakeReport>
  void Resolve(bool& resolved, const std::function<void(const std::string&)>& report, MakeReport make_report) {
    std::lock_guard lock(mu);
    if (resolved) return;
    resolved = true;
    report(make_report());
    --unresolved;
    cv.notify_all();
  }
};

}  // namespace

Error ShutdownCoordinator::Wait(const Context& trigger, std::chrono::nanoseconds overall) {
  trigger.Wait();
  const auto deadline = Clock::now() + overall;

  std::map<int, std::vector<Hook>> by_order;
  ReportFunc report_to;
  {
    std::lock_guard lock(mu_);
    for (const Hook& hook : hooks_) by_order[hook.order].push_back(hook);
    report_to = report_;
  }
  // Hooks that run out of time may report after the coordinator is gone: they hold their own copy.
  std::function<void(const std::string&)> report = [report_to](const std::string& line) {
    if (report_to) report_to(line);
  };

  for (auto& [order, hooks] : by_order) {
    auto run = std::make_shared<OrderRun>();
    run->unresolved = hooks.size();
    std::vector<Subscription> timers;
    for (Hook& hook : hooks) {
      const auto limit = hook.limit > std::chrono::nanoseconds::zero() ? hook.limit : kDefaultHookLimit;
      const auto started = Clock::now();
      auto resolved = std::make_shared<bool>(false);
      const std::string description = Describe(hook);
      auto [hook_ctx, cancel_hook] = WithTimeout(Context::Background(), limit);

      timers.push_back(RunAt(started + limit, [report, run, resolved, description, limit] {
        run->Resolve(*resolved, report, [&] {
          return fmt::format("registered hook timed out after {} for {}", FormatDuration(limit), description);
        });
      }));
      std::thread([report, run, resolved, description, limit, started, hook_ctx = hook_ctx,
                   cancel_hook = cancel_hook, action = std::move(hook.action)] {
        std::exception_ptr abort;
        try {
          action(hook_ctx);
        } catch (...) {
          abort = std::current_exception();
        }
        cancel_hook();
        const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started);
        run->Resolve(*resolved, report, [&] {
          if (abort) {
            return fmt::format("registered hook panicked after {} for {}, recovered: {}", FormatDuration(took),
                               description, FaultText(abort));
          }
          return fmt::format("registered hook finished termination in {} (out of maximum {}) for {}",
                             FormatDuration(took), FormatDuration(limit), description);
        });
      }).detach();
    }
    std::unique_lock lock(run->mu);
    if (!run->cv.wait_until(lock, deadline, [&run] { return run->unresolved == 0; })) {
      return Errorf("termination timed out after {}", FormatDuration(overall));
    }
  }
  return {};
}

}  // namespace core
