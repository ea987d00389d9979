// HeapProfileTable: the heap leak checker's record of every live heap
// allocation (address, size, allocating call stack), its snapshots, the
// heap-profile file and the leak report.
//
//   HeapProfileTable table(&ArenaAlloc, &ArenaFree);
//   table.RecordAlloc(ptr, size, depth, stack);        // from the allocation hook
//   table.RecordFree(ptr);                             // from the free hook
//   const void* start; size_t size;
//   if (table.FindInsideAlloc(p, 2048, &start, &size)) table.MarkAsLive(start);
//   HeapProfileTable::AllocationSnapshot* leaks = table.SnapshotUnmarked(nullptr);
//   leaks->WriteLeakReport(symbolize, print, "_main_", "/tmp/prog.1234._main_-end.heap");
//   table.FreeSnapshot(leaks);
//
// Allocations with the same call stack share one Bucket, which counts their
// allocations, frees and bytes; buckets live as long as the table. Live
// allocations are filed in an AddressMap by start address, under the
// 128-byte block of that address inside a 1 MiB cluster, so that the
// allocation containing an inner address is found by walking back a few
// blocks (FindInsideAlloc).
//
// The table never uses the process allocator: everything it owns (bucket
// table, buckets and their stack copies, map clusters and entries,
// snapshots) comes from the allocate and free functions it is given (the
// heap checker's private arena, whose calls run no allocation hook). The
// functions must not fail. Only the leak report's grouping of allocations
// by bucket uses the ordinary heap. Reports and profile files are written
// through fixed stack buffers and raw descriptors, because they may run
// while every other thread is stopped (holding any lock).
//
// Thread-safety: none of its own. The caller serialises every call (the
// heap checker holds its lock) and keeps the table from changing while a
// snapshot, dump or report runs.
#ifndef BASE_HEAP_PROFILE_TABLE_H_
#define BASE_HEAP_PROFILE_TABLE_H_

#include <cstddef>
#include <cstdint>

#include "absl/flags/declare.h"
#include "absl/functional/function_ref.h"

ABSL_DECLARE_FLAG(int32_t, heap_check_max_leaks);

namespace quorix {

class HeapProfileTable {
 public:
  using Allocator = void* (*)(size_t size);
  using DeAllocator = void (*)(void* ptr);

  // Chains of the bucket table: a prime; a stack's chain is its hash's low
  // 32 bits modulo this.
  static constexpr int kHashTableSize = 1440011;

  // The allocations, frees and bytes of one allocating call stack; also
  // the totals of a table or snapshot (with no stack).
  struct Bucket {
    int32_t allocs;
    int32_t frees;
    int64_t alloc_size;
    int64_t free_size;
    uintptr_t hash;
    int32_t depth;
    const void** stack;  // `depth` program counters, innermost first
    Bucket* next;        // in the chain of its hash
  };

  // One live allocation: its size and its bucket, whose two low bits carry
  // the marks (live: reached by the scan; ignored: made while leak checking
  // was disabled for the thread).
  class AllocValue {
   public:
    size_t bytes;

    Bucket* bucket() const { return reinterpret_cast<Bucket*>(bucket_rep_ & ~kMaskMarks); }
    void set_bucket(Bucket* bucket) { bucket_rep_ = reinterpret_cast<uintptr_t>(bucket); }
    bool live() const { return (bucket_rep_ & kLive) != 0; }
    void set_live(bool live) { bucket_rep_ = (bucket_rep_ & ~kLive) | (live ? kLive : 0); }
    bool ignored() const { return (bucket_rep_ & kIgnored) != 0; }
    void set_ignored(bool ignored) {
      bucket_rep_ = (bucket_rep_ & ~kIgnored) | (ignored ? kIgnored : 0);
    }

   private:
    static constexpr uintptr_t kLive = 1;
    static constexpr uintptr_t kIgnored = 2;
    static constexpr uintptr_t kMaskMarks = 3;
    uintptr_t bucket_rep_;
  };

  // Allocation start address -> AllocValue. Addresses are grouped in 1 MiB
  // clusters (found through a 4,096-slot hash of the cluster id) of 8,192
  // blocks of 128 bytes; an allocation is filed under the block of its
  // start address. Clusters and entries (64 per chunk) come from the given
  // functions and are recycled, never returned, until the map is destroyed.
  class AddressMap {
   public:
    AddressMap(Allocator alloc, DeAllocator dealloc);
    ~AddressMap();
    AddressMap(const AddressMap&) = delete;
    AddressMap& operator=(const AddressMap&) = delete;

    // The value filed under exactly `key`, or null.
    const AllocValue* Find(const void* key) const;
    AllocValue* FindMutable(const void* key);
    // Files `value` under `key`, replacing the value already filed there.
    void Insert(const void* key, const AllocValue& value);
    // Removes the value filed under `key` into `*removed`; false when none.
    bool FindAndRemove(const void* key, AllocValue* removed);
    // The value whose allocation contains `address` and its start, when
    // `address` lies at most `max_distance` bytes past the end of the
    // 128-byte block holding that start; else null. (A size-0 allocation is
    // found only by its own address.)
    const AllocValue* FindInside(const void* address, size_t max_distance,
                                 const void** start) const;

    // Calls f(const void* key, AllocValue* value) for every entry: cluster
    // hash slots 0 to 4095, the clusters of a slot in chain order, blocks 0
    // to 8191 of a cluster, the entries of a block in chain order. `f` may
    // change the value but not the map.
    template <typename F>
    void Iterate(F&& f) const {
      for (int slot = 0; slot < kClusterHashSize; ++slot) {
        for (const Cluster* c = hashtable_[slot]; c != nullptr; c = c->next) {
          for (int block = 0; block < kClusterBlocks; ++block) {
            for (Entry* e = c->blocks[block]; e != nullptr; e = e->next) {
              f(reinterpret_cast<const void*>(e->key), &e->value);
            }
          }
        }
      }
    }

   private:
    static constexpr int kClusterHashBits = 12;
    static constexpr int kClusterHashSize = 1 << kClusterHashBits;  // 4,096 chains
    static constexpr int kClusterBits = 20;                         // 1 MiB clusters
    static constexpr int kBlockBits = 7;                            // 128-byte blocks
    static constexpr int kClusterBlocks = 1 << (kClusterBits - kBlockBits);  // 8,192
    static constexpr int kEntriesPerChunk = 64;

    struct Entry {
      Entry* next;  // in its block, or on the free list
      uintptr_t key;
      AllocValue value;
    };
    struct Cluster {
      Cluster* next;  // in its hash chain
      uintptr_t id;   // address >> kClusterBits
      Entry* blocks[kClusterBlocks];
    };

    static int HashCluster(uintptr_t id);
    static int BlockIndex(uintptr_t address);
    Cluster* FindCluster(uintptr_t address, bool create);
    const Cluster* FindCluster(uintptr_t address) const;
    // A zeroed chunk of `bytes` after its link word, kept on chunks_.
    void* AllocChunk(size_t bytes);

    Cluster** hashtable_;
    Entry* free_;
    Allocator alloc_;
    DeAllocator dealloc_;
    void* chunks_;  // each chunk's first word links the next
  };

  class AllocationSnapshot;

  // `alloc` and `dealloc` serve every allocation of the table.
  HeapProfileTable(Allocator alloc, DeAllocator dealloc);
  ~HeapProfileTable();
  HeapProfileTable(const HeapProfileTable&) = delete;
  HeapProfileTable& operator=(const HeapProfileTable&) = delete;

  // Counts an allocation of `bytes` at `ptr` made by `call_stack` (`depth`
  // program counters, innermost first) and files it with both marks clear.
  // An address filed already gets the new value.
  void RecordAlloc(const void* ptr, size_t bytes, int depth, const void* const* call_stack);
  // Removes the allocation filed at exactly `ptr` and counts its free; an
  // address never filed is ignored.
  void RecordFree(const void* ptr);
  // The size of the allocation starting at exactly `ptr`.
  bool FindAlloc(const void* ptr, size_t* object_size) const;
  // The allocation that contains `ptr` (see AddressMap::FindInside).
  bool FindInsideAlloc(const void* ptr, size_t max_size, const void** object_ptr,
                       size_t* object_size) const;
  // Marks the allocation at exactly `ptr` live: true when it exists and was
  // not live yet.
  bool MarkAsLive(const void* ptr);
  // Marks the allocation at exactly `ptr` ignored, if there is one.
  void MarkAsIgnored(const void* ptr);

  // Calls f(const void* ptr, AllocValue* value) for every filed allocation,
  // in AddressMap order.
  template <typename F>
  void IterateAllocs(F&& f) const {
    address_map_->Iterate(f);
  }
  // Calls f(const Bucket& bucket) for every bucket.
  template <typename F>
  void IterateBuckets(F&& f) const {
    for (int i = 0; i < kHashTableSize; ++i) {
      for (const Bucket* b = bucket_table_[i]; b != nullptr; b = b->next) f(*b);
    }
  }

  // Allocation, free and byte totals of the table.
  const Bucket& total() const { return total_; }
  int num_buckets() const { return num_buckets_; }

  // Formats one bucket line, "%6d: %8d [%6d: %8d] @<extra>", its frames
  // as " 0x%08lx" and a newline, into buf[used..size). Adds the bucket's
  // counts into `stats` when given. Returns the length reached; text that
  // does not fit is left out from the first piece that does not fit, and
  // sets `*truncated`.
  static int FormatBucket(const Bucket& bucket, char* buf, int used, int size,
                          const char* extra, Bucket* stats, bool* truncated);

  // A snapshot of every allocation, values (marks included) copied.
  AllocationSnapshot* SnapshotAllocations();
  // A snapshot of the allocations not marked live and not in `base` (may be
  // null). Clears every live mark of the table on the way.
  AllocationSnapshot* SnapshotUnmarked(const AllocationSnapshot* base);
  // Frees a snapshot of this table.
  void FreeSnapshot(AllocationSnapshot* snapshot);

 private:
  Bucket* GetBucket(int depth, const void* const* call_stack);
  AllocationSnapshot* NewSnapshot();

  Allocator alloc_;
  DeAllocator dealloc_;
  Bucket total_;
  Bucket** bucket_table_;
  int num_buckets_;
  AddressMap* address_map_;
};

// A copy of part of a table's allocations, made by the table and freed
// with HeapProfileTable::FreeSnapshot.
class HeapProfileTable::AllocationSnapshot {
 public:
  // Writes the name of the function at `pc` into out[0..out_size) and says
  // whether there was one.
  using Symbolizer = absl::FunctionRef<bool(const void* pc, char* out, int out_size)>;
  // Receives each finished block of report text.
  using Printer = absl::FunctionRef<void(const char* text)>;

  // Number and bytes of the allocations in the snapshot (no frees, no
  // stack).
  const Bucket& total() const { return total_; }
  const AddressMap& map() const { return map_; }

  // Writes the heap-profile file `file_name` (created with mode 0664, or
  // truncated): the totals line, one line per allocation not marked live
  // (whose live mark is cleared instead), and the process's memory
  // mappings. False, with an ERROR line, when the file cannot be opened or
  // a write fails.
  bool DumpToFile(const char* file_name);

  // The leak report of this snapshot, in blocks of at most 2,047
  // characters: the header, the largest leaks by bytes (at most
  // --heap_check_max_leaks of them when that is above 0) with their
  // symbolized stacks, and then the heap-profile file `profile_file_name`.
  void WriteLeakReport(Symbolizer symbolizer, Printer printer, const char* checker_name,
                       const char* profile_file_name);

  // One text "leaked <size> byte object <address>" per allocation.
  void ListLeakedObjects(Printer printer) const;

 private:
  friend class HeapProfileTable;
  AllocationSnapshot(Allocator alloc, DeAllocator dealloc);
  void Add(const void* ptr, const AllocValue& value);

  Bucket total_;
  AddressMap map_;
};

}  // namespace quorix

#endif  // BASE_HEAP_PROFILE_TABLE_H_
