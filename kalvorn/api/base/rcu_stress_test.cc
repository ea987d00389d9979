// Readers and writers of one published object on two CPUs: writers replace
// it and free the old one through Defer. Under AddressSanitizer a grace
// period that ends too early shows as a use after free; every reader checks
// the object whole. Bounded by an iteration cap and a wall-clock guard.
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "kalvorn/api/base/rcu.h"

namespace {

struct Payload {
  explicit Payload(int64_t v) {
    for (int64_t& x : values) x = v;
  }
  int64_t values[16];
};

std::atomic<int64_t> freed{0};
void Free(void* p) {
  delete static_cast<Payload*>(p);
  freed.fetch_add(1, std::memory_order_relaxed);
}

TEST(RcuStressTest, ReadersNeverSeeAFreedObjectOnTwoCpus) {
  cpu_set_t two;
  CPU_ZERO(&two);
  CPU_SET(0, &two);
  if (sysconf(_SC_NPROCESSORS_ONLN) > 1) CPU_SET(1, &two);
  ASSERT_EQ(sched_setaffinity(0, sizeof(two), &two), 0);
  rcu::Domain::EnableCleanup();
  rcu::RunModuleInitializer();
  rcu::Domain domain;
  std::atomic<Payload*> current{new Payload(0)};
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0}, writes{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      int64_t n = 0;
      while (!stop.load(std::memory_order_relaxed) && n < 2'000'000) {
        rcu::Domain::ReaderToken token = domain.ReadLock();
        const Payload* p = current.load(std::memory_order_seq_cst);
        const int64_t first = p->values[0];
        for (int64_t x : p->values) ASSERT_EQ(x, first);
        // Now and then a reader moves to the other CPU inside its section.
        if (++n % 1024 == 0) {
          cpu_set_t one;
          CPU_ZERO(&one);
          CPU_SET((t + n / 1024) % 2, &one);
          sched_setaffinity(0, sizeof(one), &one);
        }
        domain.ReadUnlock(token);
        // Readers publish too, now and then, as a value that recomputes on
        // every read does.
        if (n % 16 == 0) {
          Payload* old = current.exchange(new Payload(n), std::memory_order_seq_cst);
          domain.Defer(&Free, old);
          writes.fetch_add(1);
        }
      }
      reads.fetch_add(n);
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int64_t i = 1; i <= 200'000 && std::chrono::steady_clock::now() < deadline; ++i) {
        Payload* old = current.exchange(new Payload(i * 2 + t), std::memory_order_seq_cst);
        domain.Defer(&Free, old);
        writes.fetch_add(1);
        if (i % 64 == 0) std::this_thread::yield();
      }
    });
  }
  for (size_t i = 6; i < threads.size(); ++i) threads[i].join();
  stop = true;
  for (size_t i = 0; i < 6; ++i) threads[i].join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_GT(writes.load(), 0);
  // Every retired object is freed (the domain's destructor waits too).
  const auto wait_until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (domain.PendingCallbacks() != 0 && std::chrono::steady_clock::now() < wait_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(domain.PendingCallbacks(), 0);
  // Not one retired object is lost.
  EXPECT_EQ(freed.load(), writes.load());
  delete current.load();
}

}  // namespace
