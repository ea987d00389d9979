/*
 * Keeps, for the leak checker, per-call-stack allocation counts and a record of each filed
 * allocation, and turns snapshots of those records into profile files and leak reports.
 * RecordAlloc finds or makes the stack's Bucket through GetBucket and files an AllocValue in the
 * AddressMap; RecordFree removes that value and adds to the bucket's free counts. A heap scan
 * marks reached allocations through FindInsideAlloc and MarkAsLive, and SnapshotUnmarked then
 * copies the unmarked ones into an AllocationSnapshot while clearing the marks. A snapshot's
 * DumpToFile and WriteLeakReport build their lines with FormatBucket and write them through fixed
 * buffers.
 */
#include "base/heap-profile-table.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/strings/str_format.h"
#include "base/log_escape.h"
#include "base/logging.h"
#include "base/proc_maps.h"
#include "base/raw_buffer_writer.h"
#include "base/thread_lister.h"

// Read by WriteLeakReport; a value of 0 or below lists every leak.
ABSL_FLAG(int32_t, heap_check_max_leaks, 20, "The maximum number of leak reports to print.");

namespace quorix {

// ---------------------------------------------------------------------------
// AddressMap

HeapProfileTable::AddressMap::AddressMap(Allocator alloc, DeAllocator dealloc)
    : hashtable_(nullptr), free_(nullptr), alloc_(alloc), dealloc_(dealloc), chunks_(nullptr) {
  // Coming from AllocChunk, the cluster hash table starts zeroed (every chain empty) and is freed
  // with the other chunks.
  hashtable_ = static_cast<Cluster**>(AllocChunk(kClusterHashSize * sizeof(Cluster*)));
}

HeapProfileTable::AddressMap::~AddressMap() {
  // The hash table, clusters and entry arrays all sit on this one chunk list, so destruction frees
  // them without walking clusters, blocks or the free list.
  while (chunks_ != nullptr) {
    void* next = *static_cast<void**>(chunks_);
    dealloc_(chunks_);
    chunks_ = next;
  }
}

void* HeapProfileTable::AddressMap::AllocChunk(size_t bytes) {
  // With 8-byte pointers, the 4,096-slot hash table asks for 32,768 bytes and gets a 32,776-byte
  // chunk.
  const size_t total = sizeof(void*) + bytes;
  void* chunk = alloc_(total);
  // The zeroing is what leaves a new Cluster's 8,192 block chains empty.
  memset(chunk, 0, total);
  *static_cast<void**>(chunk) = chunks_;
  chunks_ = chunk;
  return static_cast<char*>(chunk) + sizeof(void*);
}

int HeapProfileTable::AddressMap::HashCluster(uintptr_t id) {
  // Only the low 32 bits of the id are multiplied, and the top 12 bits of the 32-bit product pick
  // the slot; ids sharing a slot are told apart by the id comparison in FindCluster.
  const uint32_t product = static_cast<uint32_t>(id) * 0x9E3779B9u;
  return static_cast<int>(product >> (32 - kClusterHashBits));
}

int HeapProfileTable::AddressMap::BlockIndex(uintptr_t address) {
  // Bits 7 to 19 of the address: 0x12345 >> 7 is 582, and masking with 8,191 keeps 582 as the
  // block in its cluster.
  return static_cast<int>((address >> kBlockBits) & (kClusterBlocks - 1));
}

const HeapProfileTable::AddressMap::Cluster* HeapProfileTable::AddressMap::FindCluster(
    uintptr_t address) const {
  const uintptr_t id = address >> kClusterBits;
  for (const Cluster* c = hashtable_[HashCluster(id)]; c != nullptr; c = c->next) {
    if (c->id == id) return c;
  }
  return nullptr;
}

HeapProfileTable::AddressMap::Cluster* HeapProfileTable::AddressMap::FindCluster(
    uintptr_t address, bool create) {
  const uintptr_t id = address >> kClusterBits;
  const int slot = HashCluster(id);
  for (Cluster* c = hashtable_[slot]; c != nullptr; c = c->next) {
    if (c->id == id) return c;
  }
  // A new cluster goes to the head of its chain and stays there even after all its entries are
  // removed.
  if (!create) return nullptr;
  auto* c = static_cast<Cluster*>(AllocChunk(sizeof(Cluster)));
  c->id = id;
  c->next = hashtable_[slot];
  hashtable_[slot] = c;
  return c;
}

const HeapProfileTable::AllocValue* HeapProfileTable::AddressMap::Find(const void* key) const {
  const auto address = reinterpret_cast<uintptr_t>(key);
  const Cluster* c = FindCluster(address);
  if (c == nullptr) return nullptr;
  for (const Entry* e = c->blocks[BlockIndex(address)]; e != nullptr; e = e->next) {
    if (e->key == address) return &e->value;
  }
  return nullptr;
}

HeapProfileTable::AllocValue* HeapProfileTable::AddressMap::FindMutable(const void* key) {
  // The const_cast only undoes the const added by calling Find, since this map is not const here.
  return const_cast<AllocValue*>(Find(key));
}

void HeapProfileTable::AddressMap::Insert(const void* key, const AllocValue& value) {
  const auto address = reinterpret_cast<uintptr_t>(key);
  Cluster* c = FindCluster(address, /*create=*/true);
  Entry** block = &c->blocks[BlockIndex(address)];
  // A key already filed keeps its entry and chain position; only its value is replaced.
  for (Entry* e = *block; e != nullptr; e = e->next) {
    if (e->key == address) {
      e->value = value;
      return;
    }
  }
  // When the free list is empty, a chunk of 64 entries is threaded into a new free list; entries
  // are reused from its front and never handed back to the allocator.
  if (free_ == nullptr) {
    auto* entries = static_cast<Entry*>(AllocChunk(kEntriesPerChunk * sizeof(Entry)));
    for (int i = 0; i < kEntriesPerChunk - 1; ++i) entries[i].next = &entries[i + 1];
    entries[kEntriesPerChunk - 1].next = nullptr;
    free_ = entries;
  }
  Entry* e = free_;
  free_ = e->next;
  e->key = address;
  e->value = value;
  // New entries go to the head of their block's chain, so Iterate meets a block's newest entry
  // first.
  e->next = *block;
  *block = e;
}

bool HeapProfileTable::AddressMap::FindAndRemove(const void* key, AllocValue* removed) {
  const auto address = reinterpret_cast<uintptr_t>(key);
  Cluster* c = FindCluster(address, /*create=*/false);
  if (c == nullptr) return false;
  // Walking by link pointer lets a head entry and a later entry be unlinked the same way.
  for (Entry** link = &c->blocks[BlockIndex(address)]; *link != nullptr; link = &(*link)->next) {
    Entry* e = *link;
    if (e->key == address) {
      *removed = e->value;
      *link = e->next;
      // The removed entry is pushed on the free list for the next Insert; its cluster stays.
      e->next = free_;
      free_ = e;
      return true;
    }
  }
  return false;
}

const HeapProfileTable::AllocValue* HeapProfileTable::AddressMap::FindInside(
    const void* address, size_t max_distance, const void** start) const {
  // Starts at the block holding `a` and steps back one block, then one cluster, at a time,
  // stopping at the first block that holds any entry starting at or below `a`.
  const auto a = reinterpret_cast<uintptr_t>(address);
  constexpr uintptr_t kBlockMask = (uintptr_t{1} << kBlockBits) - 1;
  constexpr uintptr_t kClusterSize = uintptr_t{1} << kClusterBits;
  uintptr_t n = a;
  for (;;) {
    if (const Cluster* c = FindCluster(n)) {
      for (;;) {
        const int block = BlockIndex(n);
        bool smaller = false;
        for (const Entry* e = c->blocks[block]; e != nullptr; e = e->next) {
          // A block's entries are in no order, so each one is checked; one starting above `a`
          // cannot contain it.
          if (e->key > a) continue;
          // The equality test lets a zero-byte allocation match its own address; otherwise the
          // allocation must end beyond `a`.
          if (e->key == a || e->key + e->value.bytes > a) {
            *start = reinterpret_cast<const void*>(e->key);
            return &e->value;
          }
          smaller = true;
        }
        // The allocation just before `a` ends before it.
        if (smaller) return nullptr;
        if (block == 0) break;
        // For n = 0x1234: (0x1234 | 0x7F) - 0x80 = 0x11FF, the last byte of the block ending at
        // 0x1200.
        n = (n | kBlockMask) - (kBlockMask + 1);  // the last address of the previous block
        // With a = 0x1234 and max_distance 100, block 0x1180 is scanned (a - 0x11FF = 53), but the
        // next step gives 181 and stops.
        if (a - n > max_distance) return nullptr;
      }
    }
    // Cluster 0 has no predecessor, and this test keeps the next subtraction from wrapping.
    if (n < kClusterSize) return nullptr;
    // For a = 0x100050 (block 0 of cluster 1): (a | 0xFFFFF) - 0x100000 = 0xFFFFF, 81 bytes back,
    // so with max_distance 200 the search goes on into cluster 0's last block.
    n = (n | (kClusterSize - 1)) - kClusterSize;  // the last address of the previous cluster
    if (a - n > max_distance) return nullptr;
  }
}

// ---------------------------------------------------------------------------
// HeapProfileTable

HeapProfileTable::HeapProfileTable(Allocator alloc, DeAllocator dealloc)
    : alloc_(alloc), dealloc_(dealloc), total_{}, bucket_table_(nullptr), num_buckets_(0),
      address_map_(nullptr) {
  // 1,440,011 chain heads, about 11.5 MB with 8-byte pointers.
  const size_t table_bytes = kHashTableSize * sizeof(Bucket*);
  bucket_table_ = static_cast<Bucket**>(alloc_(table_bytes));
  memset(bucket_table_, 0, table_bytes);
  // Placement new keeps the map object itself in alloc_ memory; the destructor undoes it with an
  // explicit destructor call and dealloc_.
  address_map_ = new (alloc_(sizeof(AddressMap))) AddressMap(alloc_, dealloc_);
}

HeapProfileTable::~HeapProfileTable() {
  for (int i = 0; i < kHashTableSize; ++i) {
    for (Bucket* b = bucket_table_[i]; b != nullptr;) {
      Bucket* next = b->next;
      // A depth-0 bucket has no stack copy.
      if (b->stack != nullptr) dealloc_(b->stack);
      dealloc_(b);
      b = next;
    }
  }
  dealloc_(bucket_table_);
  address_map_->~AddressMap();
  dealloc_(address_map_);
}

HeapProfileTable::Bucket* HeapProfileTable::GetBucket(int depth, const void* const* call_stack) {
  // The hash in unsigned 64-bit arithmetic: h = (h + pc) * 1025, then
  // h ^= h >> 6 per frame; h * 9, then h ^= h >> 11 after a non-empty stack.
  uint64_t h = 0;
  // For one frame with pc 1: 1 becomes 1025, then 1041 after the shift-xor; the final steps give
  // 9,369 and then 9,373, which is also its chain index.
  for (int i = 0; i < depth; ++i) {
    h += reinterpret_cast<uintptr_t>(call_stack[i]);
    h += h << 10;
    h ^= h >> 6;
  }
  if (depth >= 1) {
    h += h << 3;
    h ^= h >> 11;
  }
  const size_t key_bytes = sizeof(call_stack[0]) * static_cast<size_t>(depth);
  // Only the low 32 bits choose the chain; the full hash, depth and frames are then compared, so
  // colliding stacks still get separate buckets.
  const int index = static_cast<int>(static_cast<uint32_t>(h) % kHashTableSize);
  for (Bucket* b = bucket_table_[index]; b != nullptr; b = b->next) {
    if (b->hash == h && b->depth == depth &&
        (depth == 0 || memcmp(b->stack, call_stack, key_bytes) == 0)) {
      return b;
    }
  }
  const void** stack = nullptr;
  if (depth > 0) {
    // The bucket keeps its own copy of the frames, so the caller's array need not outlive this
    // call.
    stack = static_cast<const void**>(alloc_(key_bytes));
    memcpy(stack, call_stack, key_bytes);
  }
  auto* b = static_cast<Bucket*>(alloc_(sizeof(Bucket)));
  *b = Bucket{};
  b->hash = h;
  b->depth = depth;
  b->stack = stack;
  b->next = bucket_table_[index];
  bucket_table_[index] = b;
  ++num_buckets_;
  return b;
}

void HeapProfileTable::RecordAlloc(const void* ptr, size_t bytes, int depth,
                                   const void* const* call_stack) {
  // Counts are added before filing, so an address recorded twice adds a second allocation to the
  // counts while the map keeps one entry.
  Bucket* b = GetBucket(depth, call_stack);
  b->allocs++;
  b->alloc_size += static_cast<int64_t>(bytes);
  total_.allocs++;
  total_.alloc_size += static_cast<int64_t>(bytes);
  AllocValue value;
  value.bytes = bytes;
  value.set_bucket(b);  // both marks clear
  address_map_->Insert(ptr, value);
}

void HeapProfileTable::RecordFree(const void* ptr) {
  AllocValue value;
  // An address not filed changes neither its bucket nor the totals.
  if (!address_map_->FindAndRemove(ptr, &value)) return;
  Bucket* b = value.bucket();
  b->frees++;
  b->free_size += static_cast<int64_t>(value.bytes);
  total_.frees++;
  total_.free_size += static_cast<int64_t>(value.bytes);
}

bool HeapProfileTable::FindAlloc(const void* ptr, size_t* object_size) const {
  const AllocValue* value = address_map_->Find(ptr);
  if (value == nullptr) return false;
  *object_size = value->bytes;
  return true;
}

bool HeapProfileTable::FindInsideAlloc(const void* ptr, size_t max_size, const void** object_ptr,
                                       size_t* object_size) const {
  const AllocValue* value = address_map_->FindInside(ptr, max_size, object_ptr);
  if (value == nullptr) return false;
  *object_size = value->bytes;
  return true;
}

bool HeapProfileTable::MarkAsLive(const void* ptr) {
  AllocValue* value = address_map_->FindMutable(ptr);
  // False for an allocation already live lets a scan tell its first reach of an object from a
  // repeat.
  if (value == nullptr || value->live()) return false;
  value->set_live(true);
  return true;
}

void HeapProfileTable::MarkAsIgnored(const void* ptr) {
  // Only an exact start address is marked; inner addresses are ignored.
  if (AllocValue* value = address_map_->FindMutable(ptr)) value->set_ignored(true);
}

// ---------------------------------------------------------------------------
// Snapshots

HeapProfileTable::AllocationSnapshot::AllocationSnapshot(Allocator alloc, DeAllocator dealloc)
    : total_{}, map_(alloc, dealloc) {}

void HeapProfileTable::AllocationSnapshot::Add(const void* ptr, const AllocValue& value) {
  // Snapshot totals count allocations only; frees and free bytes stay 0.
  total_.allocs++;
  total_.alloc_size += static_cast<int64_t>(value.bytes);
  map_.Insert(ptr, value);
}

HeapProfileTable::AllocationSnapshot* HeapProfileTable::NewSnapshot() {
  return new (alloc_(sizeof(AllocationSnapshot))) AllocationSnapshot(alloc_, dealloc_);
}

HeapProfileTable::AllocationSnapshot* HeapProfileTable::SnapshotAllocations() {
  AllocationSnapshot* snapshot = NewSnapshot();
  address_map_->Iterate(
      [snapshot](const void* ptr, AllocValue* value) { snapshot->Add(ptr, *value); });
  return snapshot;
}

HeapProfileTable::AllocationSnapshot* HeapProfileTable::SnapshotUnmarked(
    const AllocationSnapshot* base) {
  AllocationSnapshot* snapshot = NewSnapshot();
  address_map_->Iterate([snapshot, base](const void* ptr, AllocValue* value) {
    // Marks are cleared in the same pass that skips them, so a second call without a new scan
    // returns every allocation not in `base`.
    if (value->live()) {
      value->set_live(false);  // the next scan starts from none
      return;
    }
    // `base` is matched by exact start address.
    if (base != nullptr && base->map_.Find(ptr) != nullptr) return;
    snapshot->Add(ptr, *value);
  });
  return snapshot;
}

void HeapProfileTable::FreeSnapshot(AllocationSnapshot* snapshot) {
  snapshot->~AllocationSnapshot();  // its map frees its chunks
  // The memory goes back through dealloc_, so only a snapshot made by this table may be passed.
  dealloc_(snapshot);
}

namespace {

// Appends the formatted text to buf[*used..size) when it fits whole, NUL
// included; otherwise sets `*truncated` and leaves `*used`.
template <typename... Args>
bool AppendWhole(char* buf, int* used, int size, bool* truncated,
                 const absl::FormatSpec<Args...>& format, const Args&... args) {
  // No room at all counts as truncation without calling SNPrintF.
  const int room = size - *used;
  const int printed =
      room > 0 ? absl::SNPrintF(buf + *used, static_cast<size_t>(room), format, args...) : -1;
  // A result equal to `room` means the NUL did not fit, so that piece is dropped whole.
  if (printed < 0 || printed >= room) {
    *truncated = true;
    return false;
  }
  *used += printed;
  return true;
}

}  // namespace

int HeapProfileTable::FormatBucket(const Bucket& bucket, char* buf, int used, int size,
                                   const char* extra, Bucket* stats, bool* truncated) {
  // `stats` gains the counts even when the text is truncated.
  if (stats != nullptr) {
    stats->allocs += bucket.allocs;
    stats->alloc_size += bucket.alloc_size;
    stats->frees += bucket.frees;
    stats->free_size += bucket.free_size;
  }
  // The first pair is what is still in use: 5 allocs of 500 bytes with 2 frees of 200 bytes print
  // "     3:      300 [     5:      500] @" and then `extra`.
  if (!AppendWhole(buf, &used, size, truncated, "%6d: %8d [%6d: %8d] @%s",
                   bucket.allocs - bucket.frees, bucket.alloc_size - bucket.free_size,
                   bucket.allocs, bucket.alloc_size, extra)) {
    return used;
  }
  for (int d = 0; d < bucket.depth; ++d) {
    if (!AppendWhole(buf, &used, size, truncated, " 0x%08x",
                     reinterpret_cast<uintptr_t>(bucket.stack[d]))) {
      return used;
    }
  }
  // If the newline does not fit, the line is returned without it and `*truncated` is set.
  AppendWhole(buf, &used, size, truncated, "\n");
  return used;
}

// ---------------------------------------------------------------------------
// Profile files and reports

bool HeapProfileTable::AllocationSnapshot::DumpToFile(const char* file_name) {
  const int fd = RawOpenForWrite(file_name);
  if (fd < 0) {
    char shown[1024];  // the name comes from a flag or the environment: escaped
    RAW_LOG(ERROR, "Failed dumping filtered heap profile to %s",
            base_logging::LogEscapedInto(file_name, shown, sizeof(shown)));
    return false;
  }
  // A failed write (a full disk) fails the dump: the file is not a whole
  // profile. Nothing more is written after the first failure. The lines
  // are gathered and written 16 KiB at a time: at the end of the process
  // each write is a job of the end's worker (base/thread_lister.h).
  bool written = true;
  char pending[16 << 10];
  size_t used = 0;
  const auto write_out = [&] {
    // After the first failed write `written` stays false and nothing more reaches the file; `used`
    // is reset either way.
    if (written && used > 0) written = RawWriteAll(fd, pending, used);
    used = 0;
  };
  const auto write = [&](const char* data, size_t length) {
    if (!written || length == 0) return;
    // A piece that would overflow the buffer first flushes what is pending, keeping the file's
    // order.
    if (used + length > sizeof(pending)) write_out();
    // A piece larger than the whole 16 KiB buffer goes straight to the descriptor.
    if (length > sizeof(pending)) {
      if (written) written = RawWriteAll(fd, data, length);
      return;
    }
    std::memcpy(pending + used, data, length);
    used += length;
  };
  static constexpr char kHeader[] = "heap profile: ";
  write(kHeader, sizeof(kHeader) - 1);
  {
    char buffer[512];
    bool truncated = false;
    // For a snapshot the frees are 0, so both halves of the totals line show the same numbers.
    const int length =
        FormatBucket(total_, buffer, 0, sizeof(buffer), " heapprofile", nullptr, &truncated);
    write(buffer, static_cast<size_t>(length));
  }
  map_.Iterate([&](const void*, AllocValue* value) {
    // The mark cleared here is the snapshot's copy, not the table's.
    if (value->live()) {
      value->set_live(false);
      return;
    }
    // One allocation's line is its bucket line with a count of 1.
    const Bucket* owner = value->bucket();
    // Each allocation gets its own line of count 1 and its own size, with its bucket's stack.
    Bucket one{};
    one.allocs = 1;
    one.alloc_size = static_cast<int64_t>(value->bytes);
    one.depth = owner->depth;
    one.stack = owner->stack;
    char buffer[1024];
    bool truncated = false;
    const int length = FormatBucket(one, buffer, 0, sizeof(buffer), "", nullptr, &truncated);
    write(buffer, static_cast<size_t>(length));
  });
  static constexpr char kMappedLibraries[] = "\nMAPPED_LIBRARIES:\n";
  write(kMappedLibraries, sizeof(kMappedLibraries) - 1);
  {
    char maps_buffer[ProcMapsIterator::kBufferSize];
    char line[ProcMapsIterator::kBufferSize];
    ProcMapsIterator maps(0, maps_buffer);
    uint64_t start, end, offset, device;
    int64_t inode;
    char* permissions;
    char* filename;
    // Each memory mapping of the process becomes one line.
    while (maps.NextExt(&start, &end, &permissions, &offset, &inode, &filename, &device)) {
      const int length = ProcMapsIterator::FormatLine(line, sizeof(line), start, end, permissions,
                                                      offset, inode, filename, device);
      write(line, static_cast<size_t>(length));
    }
  }
  // The final flush; its result joins `written`, and the descriptor is closed either way.
  write_out();
  RawClose(fd);
  return written;
}

void HeapProfileTable::AllocationSnapshot::WriteLeakReport(Symbolizer symbolizer, Printer printer,
                                                           const char* checker_name,
                                                           const char* profile_file_name) {
  // Every printed block is rebuilt in this one 2,048-byte buffer, reset before each block.
  char buffer[2048];
  RawBufferWriter writer;
  writer.Reset(buffer, sizeof(buffer));
  writer.Append("Leak check %s detected leaks of %zu bytes in %zu objects", checker_name,
                total_.alloc_size, total_.allocs);
  printer(writer.text());

  // One entry per allocating stack. Bytes are summed in 64 bits: a stack
  // that leaks 2 GiB or more still sorts and prints as what it is.
  struct Leak {
    int32_t count = 0;
    int64_t bytes = 0;
    const Bucket* bucket = nullptr;
  };
  std::map<const Bucket*, Leak> grouping;  // from the ordinary heap
  map_.Iterate([&grouping](const void*, AllocValue* value) {
    // Keyed by bucket pointer, so allocations from the same stack merge into one leak.
    Leak& leak = grouping[value->bucket()];
    leak.bucket = value->bucket();
    leak.count++;
    leak.bytes += static_cast<int64_t>(value->bytes);
  });
  {
    std::vector<Leak> leaks;  // in ascending bucket address
    leaks.reserve(grouping.size());
    for (const auto& [bucket, leak] : grouping) leaks.push_back(leak);
    // Larger first; equal sizes in no defined order.
    std::sort(leaks.begin(), leaks.end(),
              [](const Leak& a, const Leak& b) { return a.bytes > b.bytes; });
    const int total = static_cast<int>(leaks.size());
    const int32_t max_leaks = absl::GetFlag(FLAGS_heap_check_max_leaks);
    // With 45 leaking stacks and the flag at 20, 20 are listed; with the flag at 0, all 45 are
    // listed.
    const int listed = max_leaks > 0 && max_leaks < total ? max_leaks : total;

    writer.Reset(buffer, sizeof(buffer));
    writer.Append("The %d largest leaks:", listed);
    printer(writer.text());
    for (int i = 0; i < listed; ++i) {
      const Leak& leak = leaks[i];
      writer.Reset(buffer, sizeof(buffer));
      writer.Append("Leak of %d bytes in %d objects allocated", leak.bytes, leak.count);
      if (leak.bucket->depth > 0) writer.Append(" from:");
      writer.Append("\n");
      for (int d = 0; d < leak.bucket->depth; ++d) {
        const void* pc = leak.bucket->stack[d];
        char name[1024];
        name[0] = '\0';
        // A failed symbolizer leaves an empty name, and the next line keeps the name terminated
        // even when it filled the whole buffer.
        if (!symbolizer(pc, name, sizeof(name))) name[0] = '\0';
        name[sizeof(name) - 1] = '\0';
        writer.Append("\t@ %p %s\n", pc, name);
      }
      printer(writer.text());
    }
    // The skipped leaks are numbered from 0, so with 20 of 45 listed this logs 20..44.
    if (listed < total) RAW_LOG(ERROR, "Skipping leaks numbered %d..%d", listed, total - 1);
  }
  // The profile is written after the report, and writing it clears any live marks in this
  // snapshot.
  if (!DumpToFile(profile_file_name)) {
    writer.Reset(buffer, sizeof(buffer));
    writer.Append("Could not write pprof profile to %s", profile_file_name);
    printer(writer.text());
  }
}

void HeapProfileTable::AllocationSnapshot::ListLeakedObjects(Printer printer) const {
  // One printer call per allocation, in AddressMap order.
  map_.Iterate([&printer](const void* ptr, AllocValue* value) {
    char buffer[256];
    RawBufferWriter writer;
    writer.Reset(buffer, sizeof(buffer));
    writer.Append("leaked %zu byte object %p", value->bytes, ptr);
    printer(writer.text());
  });
}

}  // namespace quorix
