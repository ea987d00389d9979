// Pile: per-CPU storage of deferred callbacks (callback, argument) for one
// epoch of a read-copy-update domain.
//
// Each CPU's items live in up to 20 slices; slice s of a CPU is a separate
// anonymous mapping of 4096 << s bytes (2^s chunks of 256 items of 16
// bytes), mapped on first use, so item i lies in chunk i / 256, which lives
// in slice floor(log2(chunk + 1)). A CPU holds at most 268,435,200 items
// per epoch ((2^20 - 1) chunks of 256).
//
//   pile.Add(&Free, old);   // from any thread, inside a read-side section
//   pile.Run();             // the callback thread, once the epoch drained
//
// Thread-safety: Add may run concurrently from any threads (a reservation
// is a per-CPU compare-and-swap); Run, HasItems and Free belong to the one
// thread doing the grace-period work, and Run only once no Add of this
// epoch can be in progress.
#ifndef KALVORN_API_BASE_PILE_H_
#define KALVORN_API_BASE_PILE_H_

#include <cstddef>
#include <cstdint>

#include "base/percpu.h"

namespace rcu::internal {

class Pile {
 public:
  static constexpr int kSlices = 20;
  static constexpr int kItemsPerChunk = 256;
  static constexpr int64_t kMaxItemsPerCpu = ((int64_t{1} << kSlices) - 1) * kItemsPerChunk;

  struct Item {
    void (*callback)(void*);
    void* argument;
  };

  Pile() = default;
  Pile(const Pile&) = delete;
  Pile& operator=(const Pile&) = delete;

  // Allocates the per-CPU handles. REQUIRES: not set up yet.
  void SetUp();
  bool IsSetUp() const { return count_ != 0; }
  // Frees the handles and unmaps every slice.
  void Free();

  // Reserves the next item of the calling CPU and stores it. Fatal beyond
  // kMaxItemsPerCpu items or when a slice cannot be mapped.
  void Add(void (*callback)(void*), void* argument);

  // Whether some CPU holds items.
  bool HasItems() const;
  // Items held over all CPUs.
  int64_t Size() const;

  // Calls every item, CPU by CPU in order of reservation, returns the slices
  // this run no longer needs to the system and empties the pile.
  void Run();

  // The mapped address of `cpu`'s slice `s`, 0 when not mapped (tests).
  uintptr_t SliceAddress(int cpu, int s) const;

 private:
  // The item `index` of `cpu`, mapping its slice when needed.
  Item* ItemAt(int cpu, int64_t index, bool map);

  percpu::Handle slices_[kSlices] = {};  // per CPU: the slice's address
  percpu::Handle count_ = 0;             // per CPU: items reserved
  percpu::Handle mapped_ = 0;            // per CPU: slices the last run needed
};

}  // namespace rcu::internal

#endif  // KALVORN_API_BASE_PILE_H_
