#pragma once
// RunningTasks: tasks that run on detached threads of their own (connect
// attempts, load readers) and may outlive the request that started them.
// Going, it waits a while for those still running, so that none is left
// inside the database driver while the process ends and tears the driver down.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace oracle {

class RunningTasks {
  struct State {
    std::mutex mu;
    std::condition_variable none_left;
    int live = 0;
  };

 public:
  // Held by a task for as long as it runs; it may outlive the RunningTasks.
  class Ticket {
   public:
    explicit Ticket(std::shared_ptr<State> state);
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

   private:
    std::shared_ptr<State> state_;
  };

  // what: the tasks' name in the error logged when some outlast the wait.
  explicit RunningTasks(std::string what) : what_(std::move(what)), state_(std::make_shared<State>()) {}
  // Waits up to five seconds for the tasks still running. Tasks whose request
  // has ended stop soon: a reader between two rows, an attempt when the server
  // answers or the driver's own time limit ends it.
  ~RunningTasks();
  RunningTasks(const RunningTasks&) = delete;
  RunningTasks& operator=(const RunningTasks&) = delete;

  std::unique_ptr<Ticket> Enter() const { return std::make_unique<Ticket>(state_); }

 private:
  std::string what_;
  std::shared_ptr<State> state_;
};

}  // namespace oracle
