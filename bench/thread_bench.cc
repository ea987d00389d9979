// The thread library against plain baselines measured in the same run:
// Thread start and join against pthread_create + pthread_join; ThreadLocal
// hits against a C++ thread_local and pthread_getspecific; select on a
// ready event and 4-case against 5-case selects; channel throughput at
// capacities 0, 1 and 200 with 1x1 and 4x4 threads for int and
// std::function against a mutex-and-condition-variable bounded queue; and
// TimedCall schedule + cancel with 10^2 and 10^4 pending timers.
#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "benchmark/benchmark.h"
#include "thread/fiber/channel.h"
#include "thread/select.h"
#include "thread/thread.h"
#include "thread/thread_local.h"
#include "thread/timedcall.h"

namespace {

void BM_ThreadStartJoin(benchmark::State& state) {
  for (auto _ : state) {
    ClosureThread thread(ThreadOptions().set_joinable(true), "bench", [] {});
    thread.Start();
    thread.Join();
  }
}
BENCHMARK(BM_ThreadStartJoin)->UseRealTime();

void BM_PthreadCreateJoin(benchmark::State& state) {
  for (auto _ : state) {
    pthread_t handle;
    pthread_create(&handle, nullptr, [](void*) -> void* { return nullptr; }, nullptr);
    pthread_join(handle, nullptr);
  }
}
BENCHMARK(BM_PthreadCreateJoin)->UseRealTime();

void BM_ThreadLocalGet(benchmark::State& state) {
  static ThreadLocal<int>* const var = new ThreadLocal<int>;
  for (auto _ : state) {
    int* value = var->Get();
    benchmark::DoNotOptimize(value);
    ++*value;
  }
}
BENCHMARK(BM_ThreadLocalGet);

thread_local int cxx_value = 0;
void BM_CxxThreadLocal(benchmark::State& state) {
  for (auto _ : state) {
    int* value = &cxx_value;
    benchmark::DoNotOptimize(value);
    ++*value;
  }
}
BENCHMARK(BM_CxxThreadLocal);

void BM_PthreadGetspecific(benchmark::State& state) {
  static pthread_key_t key = [] {
    pthread_key_t k;
    pthread_key_create(&k, nullptr);
    return k;
  }();
  static thread_local int slot = 0;
  pthread_setspecific(key, &slot);
  for (auto _ : state) {
    int* value = static_cast<int*>(pthread_getspecific(key));
    benchmark::DoNotOptimize(value);
    ++*value;
  }
}
BENCHMARK(BM_PthreadGetspecific);

void BM_SelectReadyEvent(benchmark::State& state) {
  thread::PermanentEvent event;
  event.Notify();
  const thread::internal::SelectCase cases[] = {event.OnNotified()};
  for (auto _ : state) benchmark::DoNotOptimize(thread::Select(cases));
}
BENCHMARK(BM_SelectReadyEvent);

// One ready event among n - 1 that never fire, without waiting.
void BM_SelectCases(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<thread::PermanentEvent> events(static_cast<size_t>(n));
  events.back().Notify();
  std::vector<thread::internal::SelectCase> cases;
  for (auto& event : events) cases.push_back(event.OnNotified());
  for (auto _ : state) {
    benchmark::DoNotOptimize(thread::SelectUntil(nullptr, absl::InfinitePast(), cases));
  }
}
BENCHMARK(BM_SelectCases)->Arg(4)->Arg(5);

// The baseline queue: a mutex, two condition variables and a deque.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  void Write(T value) {
    std::unique_lock<std::mutex> lock(mu_);
    not_full_.wait(lock, [&] { return items_.size() < capacity_; });
    items_.push_back(std::move(value));
    not_empty_.notify_one();
  }
  bool Read(T* value) {
    std::unique_lock<std::mutex> lock(mu_);
    not_empty_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return false;
    *value = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return true;
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;
  bool closed_ = false;
};

template <typename T>
T MakeItem(int i) {
  if constexpr (std::is_same_v<T, int>) {
    return i;
  } else {
    return [i] { benchmark::DoNotOptimize(i); };
  }
}

constexpr int kItems = 20000;

// Moves kItems through `Queue` with `threads` writers and as many readers.
template <typename Queue, typename T>
void Pump(benchmark::State& state) {
  const size_t capacity = static_cast<size_t>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  for (auto _ : state) {
    auto queue = std::make_unique<Queue>(capacity);
    std::vector<std::thread> workers;
    for (int w = 0; w < threads; ++w) {
      workers.emplace_back([&] {
        for (int i = 0; i < kItems / threads; ++i) queue->Write(MakeItem<T>(i));
      });
    }
    std::vector<std::thread> readers;
    for (int r = 0; r < threads; ++r) {
      readers.emplace_back([&] {
        T value{};
        while (queue->Read(&value)) benchmark::DoNotOptimize(value);
      });
    }
    for (auto& w : workers) w.join();
    queue->Close();
    for (auto& r : readers) r.join();
  }
  state.SetItemsProcessed(state.iterations() * (kItems / threads) * threads);
}

void ChannelArgs(benchmark::internal::Benchmark* b) {
  for (int capacity : {0, 1, 200}) {
    for (int threads : {1, 4}) b->Args({capacity, threads});
  }
  b->UseRealTime();
}

void BM_ChannelInt(benchmark::State& state) { Pump<thread::internal::ChannelState<int>, int>(state); }
BENCHMARK(BM_ChannelInt)->Apply(ChannelArgs);
void BM_QueueInt(benchmark::State& state) { Pump<BoundedQueue<int>, int>(state); }
BENCHMARK(BM_QueueInt)->Apply(ChannelArgs);
void BM_ChannelFunction(benchmark::State& state) {
  Pump<thread::internal::ChannelState<std::function<void()>>, std::function<void()>>(state);
}
BENCHMARK(BM_ChannelFunction)->Apply(ChannelArgs);
void BM_QueueFunction(benchmark::State& state) {
  Pump<BoundedQueue<std::function<void()>>, std::function<void()>>(state);
}
BENCHMARK(BM_QueueFunction)->Apply(ChannelArgs);

// Schedule + cancel of one timer while `pending` others wait far ahead.
void BM_TimedCallScheduleCancel(benchmark::State& state) {
  const double far = absl::ToDoubleSeconds(absl::Now() - absl::UnixEpoch()) + 3600;
  std::vector<std::unique_ptr<TimedCall>> pending;
  for (int64_t i = 0; i < state.range(0); ++i) {
    pending.push_back(std::make_unique<TimedCall>());
    pending.back()->Schedule([] {}, false, far + static_cast<double>(i));
  }
  // Earlier than every pending timer: the push climbs to the top and the
  // cancel's removal sifts the last element all the way down.
  TimedCall timer;
  for (auto _ : state) {
    timer.Schedule([] {}, false, far - 1);
    timer.Schedule(nullptr, false, 0);
  }
}
BENCHMARK(BM_TimedCallScheduleCancel)->Arg(100)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
