// The bulk runner on fibers: each task a closure fiber under one dynamic
// fiber per run, the index channel a ChannelState<int>, the caller's
// cancellation its current fiber's and its deadline its execution
// context's.
#include <functional>
#include <memory>
#include <utility>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "file/base/bulk_runner.h"
#include "thread/fiber/channel.h"
#include "thread/fiber/fiber.h"
#include "thread/select.h"

namespace file::bulk_internal {
namespace {

// The tasks are children of a dynamic fiber made for the group; joining the
// group finishes and joins it, which waits for every child.
class FiberGroup : public Runner::Group {
 public:
  FiberGroup() : parent_(thread::NewDynamicFiber()) {}
  ~FiberGroup() override {
    Join();
    thread::DeleteFiber(parent_);
  }

  void Start(std::function<void()> task) override {
    // The fiber deletes itself once it has run.
    new thread::Fiber(parent_, std::move(task));
  }

  void Join() override {
    if (joined_) return;
    joined_ = true;
    thread::FinishAndJoin(parent_);
  }

 private:
  thread::Fiber* const parent_;
  bool joined_ = false;
};

class FiberChannel : public Runner::IndexChannel {
 public:
  explicit FiberChannel(int capacity) : channel_(static_cast<size_t>(capacity)) {}

  // A select over the calling fiber's cancellation and the write, bounded
  // by `deadline`: a case ready at once wins even past the deadline.
  bool Write(int index, absl::Time deadline) override {
    int value = index;
    const thread::internal::SelectCase cases[] = {thread::OnCancel(),
                                                  channel_.writer()->OnWrite(&value)};
    return thread::SelectUntil(nullptr, deadline, cases) == 1;
  }

  bool Read(int* index) override { return channel_.Read(index); }

  void Close() override { channel_.Close(); }

 private:
  thread::internal::ChannelState<int> channel_;
};

class FiberRunner : public Runner {
 public:
  std::unique_ptr<Group> NewGroup() override { return std::make_unique<FiberGroup>(); }
  std::unique_ptr<IndexChannel> NewChannel(int capacity) override {
    return std::make_unique<FiberChannel>(capacity);
  }
  bool Cancelled() override { return thread::Cancelled(); }
  absl::Time Deadline() override { return base::Context::Current()->deadline(); }
  absl::Time Now() override { return absl::Now(); }
};

}  // namespace

Runner* DefaultRunner() {
  static Runner* const runner = new FiberRunner;
  return runner;
}

}  // namespace file::bulk_internal
