#pragma once

#include <condition_variable>
#include <mutex>

namespace core {

// A one-shot-per-round wake-up for a thread that waits on several sources at
// once (channels, a context). Notify may come from any thread.
class Waker {
 public:
  void Notify() {
    std::lock_guard lock(mu_);
    notified_ = true;
    cv_.notify_all();
  }
  // Waits until notified since the last wait, then resets.
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return notified_; });
    notified_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool notified_ = false;
};

}  // namespace core
