#include "base/arena.h"

#include <unistd.h>

#include <cstring>
#include <new>
#include <numeric>

#include "base/logging.h"

// The allocator's size estimate, referenced weakly: it is there when the
// program runs on gperftools' minimal allocator (QUORIX_USE_TCMALLOC).
extern "C" size_t MallocExtension_GetEstimatedAllocatedSize(size_t size);
#pragma weak MallocExtension_GetEstimatedAllocatedSize

namespace base_arena_internal {

// The program's choice. On gperftools' allocator (QUORIX_USE_TCMALLOC) the
// allocator's size estimate (nallocx's answer, through its extension
// interface) tells the size class a request really gets. On another (the C
// library's, and always under the sanitizers) no rounding is done: glibc's
// usable sizes (16k + 8) are no rounding of the request, and the sanitizer
// allocator hands out exactly the bytes asked for.
size_t AllocatorRoundedSize(size_t size) {
  if (&MallocExtension_GetEstimatedAllocatedSize == nullptr) return size;
  return MallocExtension_GetEstimatedAllocatedSize(size);
}

}  // namespace base_arena_internal

namespace {

// The system page size, read once per process.
size_t PageSize() {
  static const size_t page_size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page_size;
}

size_t RoundUp(size_t size, size_t multiple) {
  return (size + multiple - 1) / multiple * multiple;
}

}  // namespace

BaseArena::BaseArena(char* first, size_t orig_block_size, bool page_aligned)
    : block_size_(base_arena_internal::AllocatorRoundedSize(orig_block_size)),
      first_block_externally_owned_(first != nullptr),
      page_aligned_(page_aligned),
      blocks_alloced_(1) {
  CHECK(block_size_ > static_cast<size_t>(kDefaultAlignment))
      << "orig_block_size = " << orig_block_size;
  uint64_t first_alignment = 0;
  if (page_aligned_) {
    const size_t kPageSize = PageSize();
    CHECK(kPageSize > 0 && 0 == (kPageSize & (kPageSize - 1)))
        << "kPageSize[ " << kPageSize << "] is not "
        << "correctly initialized: not a power of 2.";
    if (first != nullptr) {
      CHECK(!page_aligned_ || (reinterpret_cast<uintptr_t>(first) & (kPageSize - 1)) == 0);
    } else {
      // The condition the message quotes reads, by C++ precedence, as
      // block_size_ & ((kPageSize - 1) == 0U); the test meant is whether
      // the block size is a whole number of pages.
      if ((block_size_ & (kPageSize - 1)) != 0) {
        base_logging::LogMessageFatal(__FILE__, __LINE__)
            << "Check failed: block_size_ & (kPageSize - 1) == 0U "
            << "block_size is not a" << "multiple of kPageSize";
      }
      first = static_cast<char*>(::operator new(block_size_, std::align_val_t(kPageSize)));
      first_alignment = kPageSize;
    }
  } else if (first == nullptr) {
    first = static_cast<char*>(::operator new(block_size_));
  }
  first_blocks_[0].mem = first;
  first_blocks_[0].size = first_block_externally_owned_ ? orig_block_size : block_size_;
  first_blocks_[0].alignment = first_alignment;
  BaseArena::Reset();
}

BaseArena::~BaseArena() {
  FreeBlocks();
  if (!first_block_externally_owned_) FreeBlock(first_blocks_[0]);
}

void BaseArena::Reset() {
  FreeBlocks();
  freestart_ = first_blocks_[0].mem;
  remaining_ = first_blocks_[0].size;
  last_alloc_ = nullptr;
  total_bytes_ = block_size_;
  // A first block that is not 8-aligned loses the bytes up to the next
  // multiple of 8, at every reset.
  CHECK(SatisfyAlignment(kDefaultAlignment));
  freestart_when_empty_ = freestart_;
}

size_t BaseArena::block_count() const {
  return blocks_alloced_ + (overflow_blocks_ == nullptr ? 0 : overflow_blocks_->size());
}

const BaseArena::AllocatedBlock& BaseArena::block(size_t i) const {
  CHECK_LT(i, block_count());
  if (i < blocks_alloced_) return first_blocks_[i];
  return (*overflow_blocks_)[i - blocks_alloced_];
}

bool BaseArena::SatisfyAlignment(size_t alignment) {
  const size_t overage = reinterpret_cast<uintptr_t>(freestart_) & (alignment - 1);
  if (overage > 0) {
    const size_t waste = alignment - overage;
    if (waste >= remaining_) return false;
    freestart_ += waste;
    remaining_ -= waste;
  }
  return true;
}

BaseArena::AllocatedBlock* BaseArena::AllocNewBlock(size_t size, size_t alignment) {
  AllocatedBlock* block;
  if (blocks_alloced_ < kInlineBlocks) {
    block = &first_blocks_[blocks_alloced_++];
  } else {
    if (overflow_blocks_ == nullptr) overflow_blocks_ = new std::vector<AllocatedBlock>;
    overflow_blocks_->push_back({});
    block = &overflow_blocks_->back();
  }
  size_t adjusted_alignment;
  if (page_aligned_) {
    adjusted_alignment = std::lcm(alignment < 2 ? size_t{1} : alignment, PageSize());
  } else if (alignment < 2) {
    adjusted_alignment = 1;
  } else if (alignment == static_cast<size_t>(kDefaultAlignment)) {
    adjusted_alignment = alignment;
  } else {
    adjusted_alignment = std::lcm(alignment, static_cast<size_t>(kDefaultAlignment));
  }
  CHECK(adjusted_alignment <= 1U << 20)
      << "Alignment on boundaries greater than 1MB not supported.";
  if (adjusted_alignment <= static_cast<size_t>(kDefaultAlignment)) {
    block->mem = static_cast<char*>(::operator new(size));
  } else {
    if (adjusted_alignment < size) size = RoundUp(size, adjusted_alignment);
    if (page_aligned_) size = RoundUp(size, PageSize());
    block->mem = static_cast<char*>(::operator new(size, std::align_val_t(adjusted_alignment)));
  }
  block->size = size;
  block->alignment = adjusted_alignment;
  total_bytes_ += size;
  return block;
}

void BaseArena::FreeBlock(const AllocatedBlock& block) {
  // A sized release where the compiler offers one (clang before 19 leaves
  // sized deallocation off unless asked).
#if defined(__cpp_sized_deallocation)
  if (block.alignment <= static_cast<uint64_t>(kDefaultAlignment)) {
    ::operator delete(block.mem, block.size);
  } else {
    ::operator delete(block.mem, block.size, std::align_val_t(block.alignment));
  }
#else
  if (block.alignment <= static_cast<uint64_t>(kDefaultAlignment)) {
    ::operator delete(block.mem);
  } else {
    ::operator delete(block.mem, std::align_val_t(block.alignment));
  }
#endif
}

void BaseArena::FreeBlocks() {
  for (int i = 1; i < blocks_alloced_; ++i) {
    FreeBlock(first_blocks_[i]);
    first_blocks_[i] = {};
  }
  blocks_alloced_ = 1;
  if (overflow_blocks_ != nullptr) {
    for (const AllocatedBlock& block : *overflow_blocks_) FreeBlock(block);
    delete overflow_blocks_;
    overflow_blocks_ = nullptr;
  }
}

void* BaseArena::GetMemoryFallback(size_t size, int alignment) {
  if (size == 0) return nullptr;
  CHECK(alignment > 0 && 0 == (alignment & (alignment - 1)));
  if (size > block_size_ / 4) {
    // A block of its own; the current block keeps serving small requests.
    return AllocNewBlock(size, alignment)->mem;
  }
  if (!SatisfyAlignment(alignment) || size > remaining_) {
    const AllocatedBlock* block = AllocNewBlock(block_size_, alignment);
    freestart_ = block->mem;
    remaining_ = block->size;
    CHECK(SatisfyAlignment(alignment));
  }
  CHECK_LE(size, remaining_);
  last_alloc_ = freestart_;
  freestart_ += size;
  remaining_ -= size;
  return last_alloc_;
}

bool BaseArena::ExtendLastAllocation(char* memory, size_t new_size) {
  if (memory == nullptr || memory != last_alloc_) return false;
  char* const end = freestart_ + remaining_;
  if (static_cast<size_t>(end - memory) < new_size) return false;
  freestart_ = memory + new_size;
  remaining_ = end - freestart_;
  return true;
}

char* UnsafeArena::Realloc(char* memory, size_t old_size, size_t new_size) {
  if (ExtendLastAllocation(memory, new_size)) return memory;
  if (old_size >= new_size) return memory;
  char* fresh = Alloc(new_size);
  if (old_size > 0) memcpy(fresh, memory, old_size);
  return fresh;
}
