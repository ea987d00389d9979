// A one-shot notification for tests, on std::mutex and
// std::condition_variable, which ThreadSanitizer sees through its pthread
// interceptors; absl::Notification (the system's uninstrumented absl) gives
// it no order between Notify and the wait.
#ifndef THREAD_NOTIFICATION_FOR_TEST_H_
#define THREAD_NOTIFICATION_FOR_TEST_H_

#include <condition_variable>
#include <mutex>

namespace thread_testing {

class Notification {
 public:
  void Notify() {
    std::lock_guard<std::mutex> lock(mu_);
    notified_ = true;
    cv_.notify_all();
  }
  void WaitForNotification() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return notified_; });
  }
  bool HasBeenNotified() {
    std::lock_guard<std::mutex> lock(mu_);
    return notified_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool notified_ = false;
};

}  // namespace thread_testing

#endif  // THREAD_NOTIFICATION_FOR_TEST_H_
