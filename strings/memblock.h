// strings::MemBlock: a block of bytes with a readable window that can be
// shortened from the front, locked into memory, unlocked and measured.
//
//   strings::NewedMemBlock block(new char[n], n);   // owns the buffer
//   block.Lock(/*shrink_on_enomem=*/true, /*chunk=*/0, /*max_bytes=*/~uint64_t{0});
//   Consume(block.data(), block.length());
//   block.Skip(header_size);                           // drop a header
//
// Two kinds: NewedMemBlock over a heap buffer it frees, MMappedMemBlock over a
// memory mapping whose pages it releases (madvise MADV_DONTNEED) and which it
// unmaps when destroyed. Locking, unlocking and releasing always act on the
// whole block from its start, whatever Skip did.
//
// Thread-compatible: a block belongs to one owner; nothing in it is locked.
#ifndef STRINGS_MEMBLOCK_H_
#define STRINGS_MEMBLOCK_H_

#include <cstdint>
#include <utility>

#include "absl/flags/declare.h"

ABSL_DECLARE_FLAG(int64_t, mmappedmemblock_madvdontneed_pages_per_call);
ABSL_DECLARE_FLAG(int64_t, mmappedmemblock_munmap_pages_per_call);

namespace strings {

class MemBlock {
 public:
  MemBlock(const MemBlock&) = delete;
  MemBlock& operator=(const MemBlock&) = delete;
  virtual ~MemBlock() = default;

  // Locks up to `max_bytes` (all-ones: the whole block) from the block start
  // with mlock, in calls of at most `chunk` bytes (rounded up to pages; 0:
  // one call). Stops before a last stretch shorter than a page. With
  // `shrink_on_enomem`, an ENOMEM retries with 90% of the failed amount, at
  // most nine times and not below ten pages, and then returns whether
  // anything is locked (and stays locked). Any other failure unlocks
  // everything and returns false. Never fatal.
  virtual bool Lock(bool shrink_on_enomem, uint64_t chunk, uint64_t max_bytes) = 0;
  // Unlocks what Lock locked; a failing munlock is a fatal check.
  virtual void Unlock() = 0;
  // (-1, block size + 48).
  virtual std::pair<int32_t, uint64_t> MemoryUsage() const = 0;

  const char* data() const { return data_; }
  uint64_t length() const { return length_; }
  // Drops the first n bytes of the window; n > length() is a fatal check.
  void Skip(uint64_t n);

 protected:
  MemBlock(char* data, uint64_t length) : data_(data), length_(length) {}

  char* data_;
  uint64_t length_;
};

namespace memblock_internal {
// Locking and accounting shared by both kinds.
class LockableMemBlock : public MemBlock {
 public:
  bool Lock(bool shrink_on_enomem, uint64_t chunk, uint64_t max_bytes) override;
  void Unlock() override;
  std::pair<int32_t, uint64_t> MemoryUsage() const override;
  uint64_t locked_bytes() const { return locked_bytes_; }

 protected:
  LockableMemBlock(char* start, uint64_t size)
      : MemBlock(start, size), block_start_(start), block_size_(size) {}

  char* const block_start_;
  const uint64_t block_size_;
  uint64_t locked_bytes_ = 0;
};
}  // namespace memblock_internal

// A heap buffer from `new char[size]`, freed (after unlocking) with
// `delete[]` when the block is destroyed.
class NewedMemBlock : public memblock_internal::LockableMemBlock {
 public:
  NewedMemBlock(char* buffer, uint64_t size) : LockableMemBlock(buffer, size) {}
  ~NewedMemBlock() override;
};

// A mapping of `length` bytes at `address` (from mmap), owned by the block.
// Destruction releases the pages with madvise(MADV_DONTNEED), in one call or,
// with --mmappedmemblock_madvdontneed_pages_per_call, in chunks with a yield
// between them; then unmaps, in one call or, when a release failed and
// --mmappedmemblock_munmap_pages_per_call asks for it, in chunks. Mlocked
// pages are unmapped with the mapping. A failing munmap is a fatal check.
class MMappedMemBlock : public memblock_internal::LockableMemBlock {
 public:
  MMappedMemBlock(void* address, uint64_t length);
  ~MMappedMemBlock() override;

 private:
  bool owns_mapping_ = true;
};

}  // namespace strings

#endif  // STRINGS_MEMBLOCK_H_
