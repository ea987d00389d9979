// The host-name cache and the production host-name scanner.
//
// Reads of the cache (RefreshingValue::Get, as machine_locality::Hostname()
// makes them) at 1, 2 and 8 threads against the baseline a cache without
// read-copy-update would be: a std::string copied under a mutex.
//  - BM_*_Steady: the value never changes; kind 4 (the ordinary case), and
//    kind 6 with the migration count unchanged (one more load per read).
//  - BM_*_Refreshing: a writer thread publishes a new value 1000 times a
//    second (kind 6: it bumps the migration count, and the next read
//    recomputes with a constant-time computation; baseline: it assigns under
//    the mutex). The counter `pending_frees` is the mean number of retired
//    strings waiting for their grace period, sampled by the writer.
//  - BM_Kind5_Read: kind 5 recomputes, publishes and retires on every read;
//    against BM_Kind4_Read.
// Each name is 27 bytes, a typical production name, beyond the short-string
// buffer, so that every copy allocates on both sides.
//
// ProdHostname::Scan against RE2::FullMatch of the same grammar (with the
// seven parts captured, and without captures), in bytes per second, on a
// short name and on one with a 4000-byte domain.
//
// Run from a Release tree: build-bench/bench/hostname_bench
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "absl/synchronization/mutex.h"
#include "benchmark/benchmark.h"
#include "kalvorn/api/base/rcu.h"
#include "production/machine_locality/lib/hostname.h"
#include "production/machine_locality/lib/prodhostname.h"
#include "re2/re2.h"
#include "zalt/zaltletlib/migration_info.h"

namespace {

using machine_locality::RefreshingValue;
using machine_locality::RefreshPolicy;

constexpr char kName[] = "abc12.rack3.prd.quorix.test";

// A migration directory whose count the writer bumps in place.
class CountFile {
 public:
  CountFile() {
    dir_ = "/tmp/hostname_bench.XXXXXX";
    if (mkdtemp(dir_.data()) == nullptr) abort();
    fd_ = open((dir_ + "/count").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    Set(1);
  }
  ~CountFile() {
    close(fd_);
    unlink((dir_ + "/count").c_str());
    rmdir(dir_.c_str());
  }
  void Set(uint32_t count) {
    if (pwrite(fd_, &count, sizeof(count), 0) != sizeof(count)) abort();
  }
  std::unique_ptr<zalt::MigrationInfo> Info() {
    return *zalt::MigrationInfo::Create(dir_);
  }

 private:
  std::string dir_;
  int fd_;
};

// The values under test live for the whole run, as the cache does, so that
// every thread count reads the same one.
struct Fixture {
  CountFile count;
  RefreshingValue kind4{[] { return std::string(kName); },
                        std::make_unique<RefreshPolicy>(RefreshPolicy::kNeverUnlessTesting)};
  RefreshingValue kind5{[] { return std::string(kName); },
                        std::make_unique<RefreshPolicy>(RefreshPolicy::kAlwaysUnlessTesting)};
  RefreshingValue kind6{[] { return std::string(kName); },
                        std::make_unique<RefreshPolicy>(RefreshPolicy::kOnMigrationUnlessTesting,
                                                        count.Info())};
  absl::Mutex mu;
  std::string guarded ABSL_GUARDED_BY(mu) = kName;
};

Fixture& F() {
  static Fixture* const fixture = new Fixture;
  return *fixture;
}

void BM_Mutex_Steady(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    std::string copy;
    {
      absl::MutexLock lock(&f.mu);
      copy = f.guarded;
    }
    benchmark::DoNotOptimize(copy);
  }
}

void BM_Kind4_Steady(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) benchmark::DoNotOptimize(f.kind4.Get());
}

void BM_Kind6_Steady(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) benchmark::DoNotOptimize(f.kind6.Get());
}

// The real function, whatever this machine's name (kind 4 here).
void BM_Hostname(benchmark::State& state) {
  machine_locality::Hostname();
  for (auto _ : state) benchmark::DoNotOptimize(machine_locality::Hostname());
}

// A writer that changes the value 1000 times a second while the readers
// run; started by thread 0 of a run, stopped by it at the end.
class Writer {
 public:
  template <typename Change>
  void Start(Change change) {
    stop_ = false;
    samples_ = 0;
    pending_sum_ = 0;
    thread_ = std::thread([this, change] {
      rcu::Domain& domain = machine_locality::hostname_internal::HostnameRcuDomain();
      auto next = std::chrono::steady_clock::now();
      for (uint32_t i = 2; !stop_.load(std::memory_order_relaxed); ++i) {
        change(i);
        pending_sum_ += domain.PendingCallbacks();
        ++samples_;
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
      }
    });
  }
  // Stops the writer; the mean number of frees pending when it sampled.
  double Stop() {
    stop_ = true;
    thread_.join();
    return samples_ == 0 ? 0 : static_cast<double>(pending_sum_) / samples_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
  int64_t samples_ = 0;
  int64_t pending_sum_ = 0;
};

Writer& TheWriter() {
  static Writer* const writer = new Writer;
  return *writer;
}

void BM_Mutex_Refreshing(benchmark::State& state) {
  Fixture& f = F();
  if (state.thread_index() == 0) {
    TheWriter().Start([&f](uint32_t i) {
      std::string fresh = kName;
      fresh[4] = static_cast<char>('0' + i % 10);
      absl::MutexLock lock(&f.mu);
      f.guarded = std::move(fresh);
    });
  }
  for (auto _ : state) {
    std::string copy;
    {
      absl::MutexLock lock(&f.mu);
      copy = f.guarded;
    }
    benchmark::DoNotOptimize(copy);
  }
  if (state.thread_index() == 0) state.counters["pending_frees"] = TheWriter().Stop();
}

void BM_Kind6_Refreshing(benchmark::State& state) {
  Fixture& f = F();
  if (state.thread_index() == 0) TheWriter().Start([&f](uint32_t i) { f.count.Set(i); });
  for (auto _ : state) benchmark::DoNotOptimize(f.kind6.Get());
  if (state.thread_index() == 0) state.counters["pending_frees"] = TheWriter().Stop();
}

void BM_Kind4_Read(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) benchmark::DoNotOptimize(f.kind4.Get());
}

void BM_Kind5_Read(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) benchmark::DoNotOptimize(f.kind5.Get());
  state.counters["pending_frees"] =
      machine_locality::hostname_internal::HostnameRcuDomain().PendingCallbacks();
}

#define READ_THREADS Threads(1)->Threads(2)->Threads(8)->UseRealTime()
BENCHMARK(BM_Mutex_Steady)->READ_THREADS;
BENCHMARK(BM_Kind4_Steady)->READ_THREADS;
BENCHMARK(BM_Kind6_Steady)->READ_THREADS;
BENCHMARK(BM_Hostname)->READ_THREADS;
BENCHMARK(BM_Mutex_Refreshing)->READ_THREADS;
BENCHMARK(BM_Kind6_Refreshing)->READ_THREADS;
BENCHMARK(BM_Kind4_Read);
BENCHMARK(BM_Kind5_Read);

// ---------------------------------------------------------------------------
// The scanner against a regular expression of the same grammar.

const RE2& Grammar() {
  static const RE2* const re = new RE2(
      "(?:([A-Za-z]{3,})|([A-Za-z]{6,10})-[A-Za-z]+)"
      "(0|[1-9][0-9]*)"
      "([A-Za-z-][A-Za-z0-9-]*)?"
      "(\\.[A-Za-z0-9.-]*)?"
      "(:(?:0|[1-9][0-9]*))?");
  return *re;
}

std::string NameOfLength(int64_t domain_length) {
  if (domain_length == 0) return "abcdef-gh12-v6.rack3.prd.quorix.test:8080";
  return "abc12-v6." + std::string(domain_length, 'd') + ":8080";
}

void BM_ScanProdHostname(benchmark::State& state) {
  const std::string name = NameOfLength(state.range(0));
  ProdHostname::Boundaries b;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ProdHostname::Scan(name.data(), name.size(), &b));
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(name.size()));
}

void BM_Re2FullMatchCaptures(benchmark::State& state) {
  const std::string name = NameOfLength(state.range(0));
  const RE2& re = Grammar();
  re2::StringPiece form1, form2, number, suffix, domain, port;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        RE2::FullMatch(name, re, &form1, &form2, &number, &suffix, &domain, &port));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(name.size()));
}

void BM_Re2FullMatch(benchmark::State& state) {
  const std::string name = NameOfLength(state.range(0));
  const RE2& re = Grammar();
  for (auto _ : state) benchmark::DoNotOptimize(RE2::FullMatch(name, re));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(name.size()));
}

BENCHMARK(BM_ScanProdHostname)->Arg(0)->Arg(4000);
BENCHMARK(BM_Re2FullMatchCaptures)->Arg(0)->Arg(4000);
BENCHMARK(BM_Re2FullMatch)->Arg(0)->Arg(4000);

}  // namespace

int main(int argc, char** argv) {
  // The callback thread that frees retired strings starts with the
  // read-copy-update module's start-up.
  rcu::Domain::EnableCleanup();
  rcu::RunModuleInitializer();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
