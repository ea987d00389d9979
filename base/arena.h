// Block arenas: memory handed out from large blocks and given back all at
// once, on Reset or destruction.
//
//   UnsafeArena arena(4096);
//   char* a = arena.Alloc(24);            // a pointer bump, no alignment
//   a = arena.Realloc(a, 24, 40);         // grows in place while it can
//   arena.Reset();                        // every allocation is gone
//
// Allocation is a pointer bump in the common case. Ordinary blocks have the
// arena's block size (rounded up to what the allocator really hands out for
// such a request); a request of more than a quarter of the block size gets a
// block of its own and leaves the current block as it is. The records of the
// first 16 blocks live inside the arena object; later ones go to an overflow
// vector that exists only from the 17th block on.
//
// Memory from an arena is never freed one allocation at a time. Broken
// preconditions (a block size of 8 or less, a bad alignment, a page size
// that is not a power of two) end the process with a failed check.
//
// Thread-safety: none. An arena belongs to one thread at a time.
#ifndef BASE_ARENA_H_
#define BASE_ARENA_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace base_arena_internal {
// The size the allocator really hands out for a request of `size` bytes;
// see arena.cc for the two ways it is known.
size_t AllocatorRoundedSize(size_t size);
}  // namespace base_arena_internal

class BaseArena {
 public:
  // One block: its memory, size and the alignment it was obtained with (0,
  // 1 or 8 for plain allocations, larger for aligned ones).
  struct AllocatedBlock {
    char* mem;
    uint64_t size;
    uint64_t alignment;
  };

  // Every allocation is aligned to this at least by GetMemoryFallback.
  static constexpr int kDefaultAlignment = 8;
  // Inline block records; the 17th block's record is the first overflow one.
  static constexpr int kInlineBlocks = 16;

  BaseArena(const BaseArena&) = delete;
  BaseArena& operator=(const BaseArena&) = delete;

  // Releases every block except a first block that belongs to the caller.
  virtual ~BaseArena();

  // Frees every block but the first and empties the first one. Afterwards
  // the arena is as it was right after construction.
  virtual void Reset();

  // `size` unaligned bytes, or null for 0.
  virtual char* Alloc(size_t size) = 0;
  // Resizes an allocation of `old_size` bytes to `new_size` bytes and
  // returns where it now lives (see UnsafeArena::Realloc).
  virtual char* Realloc(char* memory, size_t old_size, size_t new_size) = 0;
  // The arena itself, for code that holds a derived arena through another
  // interface.
  virtual BaseArena* arena() { return this; }

  // Resizes the most recent allocation in place. Returns false, changing
  // nothing, when `memory` is null or not the last allocation, or when the
  // current block cannot hold `new_size` bytes from `memory` on.
  bool ExtendLastAllocation(char* memory, size_t new_size);

  // The allocation path taken when the current block cannot serve a
  // request: `size` bytes aligned to `alignment` (a power of two), from a
  // block of their own when `size` exceeds a quarter of the block size,
  // else from the current block or a new ordinary one. Null for size 0.
  void* GetMemoryFallback(size_t size, int alignment);

  // Block size after the last reset plus the size of every block obtained
  // since.
  uint64_t bytes_allocated() const { return total_bytes_; }
  uint64_t block_size() const { return block_size_; }
  uint64_t remaining() const { return remaining_; }
  // Blocks currently held, the first one included.
  size_t block_count() const;
  // Whether the overflow vector exists (only from the 17th block on).
  bool has_overflow_blocks() const { return overflow_blocks_ != nullptr; }
  // The record of block `i` (0 is the first block). REQUIRES: i < block_count().
  const AllocatedBlock& block(size_t i) const;

 protected:
  // `first_block`: memory of `block_size` bytes that stays the caller's (it
  // is never freed), or null for a block of the arena's own. `block_size`
  // is rounded up to what the allocator hands out; it must exceed 8. A
  // page-aligned arena obtains only page-aligned blocks of whole pages; its
  // block size must then be a multiple of the page size, and a given first
  // block must be page-aligned.
  BaseArena(char* first_block, size_t block_size, bool page_aligned);

  // Bump state, shared with the derived allocators.
  uint64_t total_bytes_ = 0;
  uint64_t remaining_ = 0;
  uint64_t block_size_ = 0;
  char* freestart_ = nullptr;
  char* freestart_when_empty_ = nullptr;
  char* last_alloc_ = nullptr;

 private:
  AllocatedBlock* AllocNewBlock(size_t size, size_t alignment);
  void FreeBlocks();
  static void FreeBlock(const AllocatedBlock& block);
  // Moves freestart_ up to a multiple of `alignment`, taking the skipped
  // bytes from remaining_; false when the skip does not fit.
  bool SatisfyAlignment(size_t alignment);

  std::vector<AllocatedBlock>* overflow_blocks_ = nullptr;
  bool first_block_externally_owned_ = false;
  bool page_aligned_ = false;
  uint8_t blocks_alloced_ = 0;
  AllocatedBlock first_blocks_[kInlineBlocks] = {};
};

// The arena without locking, for one owner.
class UnsafeArena : public BaseArena {
 public:
  explicit UnsafeArena(size_t block_size) : BaseArena(nullptr, block_size, false) {}
  UnsafeArena(size_t block_size, bool page_aligned)
      : BaseArena(nullptr, block_size, page_aligned) {}
  // `first_block` of `block_size` bytes stays the caller's; see BaseArena.
  UnsafeArena(char* first_block, size_t block_size)
      : BaseArena(first_block, block_size, false) {}
  UnsafeArena(char* first_block, size_t block_size, bool page_aligned)
      : BaseArena(first_block, block_size, page_aligned) {}

  // A pointer bump of `size` bytes without alignment while the current
  // block has room; otherwise GetMemoryFallback(size, 1). Null for 0.
  char* Alloc(size_t size) override {
    if (size != 0 && size <= remaining_) {
      last_alloc_ = freestart_;
      freestart_ += size;
      remaining_ -= size;
      return last_alloc_;
    }
    return static_cast<char*>(GetMemoryFallback(size, 1));
  }

  // The last allocation is resized in place when the block allows (growth
  // or shrinkage); otherwise a shrink returns `memory` unchanged and a
  // growth copies `old_size` bytes into a new allocation (the old bytes stay
  // in the arena until Reset).
  char* Realloc(char* memory, size_t old_size, size_t new_size) override;

  // Memory is never given back one allocation at a time: this does
  // nothing, by contract; it exists for code written against arenas that
  // track frees. The bytes return to the arena at Reset.
  virtual void Free(void* memory, size_t size) {}
};

#endif  // BASE_ARENA_H_
