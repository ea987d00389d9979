#include "base/out_of_memory_reserve.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

namespace {

// A table entry is one word, so that taking a mapping out of the table and
// knowing its extent is one atomic exchange: the mapping's start and length
// in units of 4 KiB (every page size is a multiple), the start above
// kLengthBits bits of length.
constexpr int kLengthBits = 24;  // up to 64 GiB
constexpr uint64_t kUnit = 4096;

// The entry of no reserve.
constexpr uint64_t kFree = 0;
// The entry of a reserve that the failure path gave back: still its
// owner's until the owner's Release frees it. No mapping word is 1: its
// start is above the first page.
constexpr uint64_t kGivenBack = 1;

std::atomic<uint64_t> g_reserves[kMaxOutOfMemoryReserves] = {};

// The word of the mapping [start, start + bytes); kFree when it has no word.
uint64_t Encode(void* start, size_t bytes) {
  const uint64_t address = reinterpret_cast<uintptr_t>(start);
  const uint64_t units = bytes / kUnit;
  const uint64_t word = (address / kUnit) << kLengthBits | units;
  if (address % kUnit != 0 || bytes % kUnit != 0 || units >= (uint64_t{1} << kLengthBits) ||
      (word >> kLengthBits) * kUnit != address) {
    return kFree;
  }
  return word;
}

void Unmap(uint64_t word) {
  void* const start = reinterpret_cast<void*>((word >> kLengthBits) * kUnit);
  const size_t bytes = (word & ((uint64_t{1} << kLengthBits) - 1)) * kUnit;
  munmap(start, bytes);
}

}  // namespace

OutOfMemoryReserve::OutOfMemoryReserve(size_t bytes) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t length = (bytes + page - 1) / page * page;
  if (length == 0) return;
  void* const start =
      mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (start == MAP_FAILED) return;
  mapping_ = Encode(start, length);
  if (mapping_ == kFree) {
    // Choice: a mapping the table cannot describe (beyond 64 GiB, or above
    // the addresses a word holds) is not kept: no reserve needs to be so
    // large, and one the failure path cannot find would keep its room from
    // the report.
    munmap(start, length);
    return;
  }
  for (int i = 0; i < kMaxOutOfMemoryReserves; ++i) {
    uint64_t expected = kFree;
    if (g_reserves[i].compare_exchange_strong(expected, mapping_, std::memory_order_acq_rel)) {
      entry_ = i;
      return;
    }
  }
}

OutOfMemoryReserve::~OutOfMemoryReserve() { Release(); }

void OutOfMemoryReserve::Release() {
  if (mapping_ == kFree) return;
  // The entry holds the mapping's word, or kGivenBack when the failure path
  // has unmapped it.
  if (entry_ < 0 ||
      g_reserves[entry_].exchange(kFree, std::memory_order_acq_rel) == mapping_) {
    Unmap(mapping_);
  }
  mapping_ = kFree;
  entry_ = -1;
}

bool OutOfMemoryReserve::held() const {
  return mapping_ != kFree &&
         (entry_ < 0 || g_reserves[entry_].load(std::memory_order_acquire) == mapping_);
}

void ReleaseOutOfMemoryReserves() {
  for (std::atomic<uint64_t>& entry : g_reserves) {
    uint64_t word = entry.load(std::memory_order_acquire);
    while (word != kFree && word != kGivenBack) {
      if (entry.compare_exchange_weak(word, kGivenBack, std::memory_order_acq_rel)) {
        Unmap(word);
        break;
      }
    }
  }
}

bool CanMapMemory(size_t bytes) {
  void* const start =
      mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (start == MAP_FAILED) return false;
  munmap(start, bytes);
  return true;
}
