#include "oracle/running_tasks.hpp"

#include "logging/system_logger.hpp"

namespace oracle {

namespace {

constexpr auto kEndLimit = std::chrono::seconds(5);

}  // namespace

RunningTasks::Ticket::Ticket(std::shared_ptr<State> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mu);
  ++state_->live;
}

RunningTasks::Ticket::~Ticket() {
  std::lock_guard lock(state_->mu);
  if (--state_->live == 0) state_->none_left.notify_all();
}

RunningTasks::~RunningTasks() {
  std::unique_lock lock(state_->mu);
  if (state_->none_left.wait_for(lock, kEndLimit, [this] { return state_->live == 0; })) return;
  logging::System().Errorf("oracle: {} {} still running after {}s", state_->live, what_, kEndLimit.count());
}

}  // namespace oracle
