#include "kalvorn/api/base/pile.h"

#include <errno.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>

#include "absl/base/internal/raw_logging.h"
#include "base/heap-checker.h"

namespace rcu::internal {
namespace {

constexpr size_t kChunkBytes = 4096;

// The slice that holds `chunk`, and the chunk's place in it.
int SliceOf(int64_t chunk) { return std::bit_width(static_cast<uint64_t>(chunk + 1)) - 1; }
int64_t FirstChunkOf(int s) { return (int64_t{1} << s) - 1; }
size_t SliceBytes(int s) { return kChunkBytes << s; }

// A slice holds the arguments of callbacks still to run: the leak checker
// scans it as a root while it is mapped.
void UnmapSlice(int64_t address, int s, int cpu) {
  void* mem = reinterpret_cast<void*>(address);
  quorix::UnRegisterLivePointers(mem, SliceBytes(s));
  if (munmap(mem, SliceBytes(s)) != 0) {
    ABSL_RAW_LOG(FATAL, "Unmapping %p slice %d on %d failed: %d", mem, s, cpu, errno);
  }
}

std::atomic_ref<int64_t> Cell(percpu::Handle h, int cpu) {
  return std::atomic_ref<int64_t>(*percpu::SlotAt(h, cpu));
}

// Slices a run of `n` items needs.
int SlicesNeeded(int64_t n) { return n == 0 ? 0 : SliceOf((n - 1) / Pile::kItemsPerChunk) + 1; }

}  // namespace

void Pile::SetUp() {
  for (percpu::Handle& h : slices_) h = percpu::HandleAlloc();
  count_ = percpu::HandleAlloc();
  mapped_ = percpu::HandleAlloc();
  for (int cpu = 0; cpu < percpu::NumCpus(); ++cpu) Cell(mapped_, cpu).store(kSlices);
}

void Pile::Free() {
  if (!IsSetUp()) return;
  for (int cpu = 0; cpu < percpu::NumCpus(); ++cpu) {
    for (int s = 0; s < kSlices; ++s) {
      const int64_t address = Cell(slices_[s], cpu).exchange(0);
      if (address != 0) UnmapSlice(address, s, cpu);
    }
  }
  for (percpu::Handle& h : slices_) {
    percpu::HandleFree(h);
    h = 0;
  }
  percpu::HandleFree(count_);
  percpu::HandleFree(mapped_);
  count_ = mapped_ = 0;
}

Pile::Item* Pile::ItemAt(int cpu, int64_t index, bool map) {
  const int64_t chunk = index / kItemsPerChunk;
  const int s = SliceOf(chunk);
  std::atomic_ref<int64_t> cell = Cell(slices_[s], cpu);
  int64_t address = cell.load(std::memory_order_acquire);
  if (address == 0 && map) {
    void* mem = mmap(nullptr, SliceBytes(s), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) ABSL_RAW_LOG(FATAL, "Mapping slice %zu on %d failed: %d", static_cast<size_t>(s), cpu, errno);
    // Scanned by the leak checker before other writers can store into it.
    quorix::RegisterLivePointers(mem, SliceBytes(s));
    // Two writers of this CPU may map the slice at once: the first install
    // wins and the other gives its mapping back.
    if (cell.compare_exchange_strong(address, reinterpret_cast<int64_t>(mem), std::memory_order_acq_rel)) {
      address = reinterpret_cast<int64_t>(mem);
    } else {
      UnmapSlice(reinterpret_cast<int64_t>(mem), s, cpu);
    }
  }
  if (address == 0) return nullptr;
  const int64_t offset = (chunk - FirstChunkOf(s)) * kChunkBytes +
                         (index % kItemsPerChunk) * static_cast<int64_t>(sizeof(Item));
  return reinterpret_cast<Item*>(address + offset);
}

void Pile::Add(void (*callback)(void*), void* argument) {
  int cpu;
  int64_t h;
  for (;;) {
    cpu = percpu::CurrentCpu();
    int64_t* count = percpu::SlotAt(count_, cpu);
    h = std::atomic_ref<int64_t>(*count).load(std::memory_order_relaxed);
    if (h >= kMaxItemsPerCpu) {
      ABSL_RAW_LOG(FATAL, "Check %s failed: %s", "i < max_items_per_cpu()",
                   "used too many items in a Pile. I am truly impressed this triggered.");
    }
    if (percpu::LockedCompareAndSwap(cpu, count, h, h + 1) == cpu) break;
  }
  Item* item = ItemAt(cpu, h, /*map=*/true);
  // Release: the callback thread reads the item after the read-side
  // section that covers this call has ended.
  std::atomic_ref<void*>(item->argument).store(argument, std::memory_order_relaxed);
  std::atomic_ref<void (*)(void*)>(item->callback).store(callback, std::memory_order_release);
}

bool Pile::HasItems() const {
  for (int cpu = 0; cpu < percpu::NumCpus(); ++cpu) {
    if (Cell(count_, cpu).load(std::memory_order_acquire) != 0) return true;
  }
  return false;
}

int64_t Pile::Size() const {
  if (!IsSetUp()) return 0;
  int64_t total = 0;
  for (int cpu = 0; cpu < percpu::NumCpus(); ++cpu) total += Cell(count_, cpu).load(std::memory_order_acquire);
  return total;
}

void Pile::Run() {
  for (int cpu = 0; cpu < percpu::NumCpus(); ++cpu) {
    const int64_t n = Cell(count_, cpu).load(std::memory_order_acquire);
    int64_t ran = 0;
    for (int64_t chunk = 0; chunk * kItemsPerChunk < n && ran == chunk * kItemsPerChunk; ++chunk) {
      const int64_t end = std::min<int64_t>(n, (chunk + 1) * kItemsPerChunk);
      for (int64_t i = chunk * kItemsPerChunk; i < end; ++i) {
        Item* item = ItemAt(cpu, i, /*map=*/false);
        if (item == nullptr) break;
        auto callback = std::atomic_ref<void (*)(void*)>(item->callback).load(std::memory_order_acquire);
        callback(std::atomic_ref<void*>(item->argument).load(std::memory_order_relaxed));
        ++ran;
      }
    }
    if (ran != n) {
      ABSL_RAW_LOG(ERROR, "Unexpected remainder of %zd found: %zd %zd %zd", static_cast<ssize_t>(n - ran),
                   static_cast<ssize_t>(n), static_cast<ssize_t>(ran), static_cast<ssize_t>(cpu));
    }
    // Keep what the last two runs needed; give the rest back. The cleared
    // address makes the next Add of this epoch map the slice again.
    const int need = SlicesNeeded(n);
    const int keep = std::max<int>(need, static_cast<int>(Cell(mapped_, cpu).load()));
    for (int s = keep; s < kSlices; ++s) {
      const int64_t address = Cell(slices_[s], cpu).exchange(0);
      if (address != 0) UnmapSlice(address, s, cpu);
    }
    Cell(mapped_, cpu).store(need);
    Cell(count_, cpu).store(0, std::memory_order_release);
  }
}

uintptr_t Pile::SliceAddress(int cpu, int s) const {
  return static_cast<uintptr_t>(Cell(slices_[s], cpu).load(std::memory_order_acquire));
}

}  // namespace rcu::internal
