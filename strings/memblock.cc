/*
 * Manages a block of bytes whose readable window shrinks from the front, whose prefix can be
 * locked into memory, and whose storage is given back on destruction. The shared base locks from
 * the block start with mlock and keeps the locked length in locked_bytes_, so Unlock undoes it
 * with one munlock. The heap kind unlocks before freeing; the mapped kind releases its pages with
 * madvise and then unmaps them, each in one call or in chunks sized by two flags.
 */
#include "strings/memblock.h"

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "absl/flags/flag.h"
#include "base/logging.h"

ABSL_FLAG(int64_t, mmappedmemblock_madvdontneed_pages_per_call, 0,
          "Number of pages to pass to each call of madvise when releasing the memory held by "
          "MMappedMemBlock. Set to 0 to pass the whole region tomadvise in one call (default "
          "behaviour).");
ABSL_FLAG(int64_t, mmappedmemblock_munmap_pages_per_call, 0,
          "Number of pages to pass to each call of munmap when destroying an MMappedMemBlock. "
          "Set to 0 to pass the whole region to munmap in one call (default behaviour).");

namespace strings {
namespace {

uint64_t PageSize() { return static_cast<uint64_t>(sysconf(_SC_PAGESIZE)); }

const void* Hex(const void* p) { return p; }  // operator<< of a pointer writes hex

// An error line naming the failed call and the system's text for errno.
void LogCallError(const char* call) { LOG(ERROR) << call << ": " << std::strerror(errno); }

}  // namespace

void MemBlock::Skip(uint64_t n) {
  CHECK(n <= length());
  data_ += n;
  length_ -= n;
}

namespace memblock_internal {

bool LockableMemBlock::Lock(bool shrink_on_enomem, uint64_t chunk, uint64_t max_bytes) {
  const uint64_t page = PageSize();
  // A nonzero chunk is rounded up to a multiple of the page size; with 4096-byte pages, 1 becomes
  // 4096.
  if (chunk != 0) chunk = (chunk + page - 1) / page * page;
  const uint64_t limit = max_bytes == ~uint64_t{0} ? block_size_ : std::min(block_size_, max_bytes);
  int reductions = 0;
  // The loop runs while at least a page remains under limit: with limit 2 pages + 5 and one-page
  // chunks it locks two pages and leaves the 5 bytes. With chunk 0 the first call covers
  // everything, partial page included.
  while (locked_bytes_ + page <= limit) {
    uint64_t len = limit - locked_bytes_;
    if (chunk != 0) len = std::min(len, chunk);
    const int rc = mlock(block_start_ + locked_bytes_, len);
    // errno is read at once, before the logging can change it.
    const int error = errno;
    VLOG(1) << "mlock: " << len << ": " << rc;
    if (rc == 0) {
      locked_bytes_ += len;
      continue;
    }
    if (shrink_on_enomem && error == ENOMEM) {
      if (reductions == 9 || len < 10 * page) return locked_bytes_ > 0;
      ++reductions;
      // The retry takes 90% of the failed length, rounded up to pages, so 64 pages become 58;
      // whatever earlier calls locked stays locked.
      chunk = (len / 10 * 9 + page - 1) / page * page;
      VLOG(3) << "Reducing mlock amount to " << chunk;
      continue;
    }
    VLOG(1) << "mlock error: " << std::strerror(error);
    Unlock();
    return false;
  }
  VLOG(3) << "Mlocked " << locked_bytes_;
  return true;
}

void LockableMemBlock::Unlock() {
  if (locked_bytes_ == 0) return;
  const int r = munlock(block_start_, locked_bytes_);
  const int error = errno;
  VLOG(1) << "munlock: " << locked_bytes_ << ": " << r;
  CHECK(r == 0) << " Could not unlock memory " << Hex(block_start_) << " " << locked_bytes_ << " "
                << std::strerror(error);
  VLOG(3) << "Unlocked memory at " << Hex(block_start_) << " " << locked_bytes_;
  locked_bytes_ = 0;
}

std::pair<int32_t, uint64_t> LockableMemBlock::MemoryUsage() const {
  return {-1, block_size_ + 48};
}

}  // namespace memblock_internal

NewedMemBlock::~NewedMemBlock() {
  Unlock();
  delete[] block_start_;
}

MMappedMemBlock::MMappedMemBlock(void* address, uint64_t length)
    : LockableMemBlock(static_cast<char*>(address), length) {
  VLOG(3) << "Created MMappedMemBlock: address=" << Hex(address) << ", length=" << length;
}

MMappedMemBlock::~MMappedMemBlock() {
  if (!owns_mapping_) return;
  const uint64_t page = PageSize();
  char* const begin = block_start_;
  const uint64_t total = block_size_;
  bool released = true;

  // A call over the whole block or over its last part: EINVAL (locked
  // pages, say) is expected and not logged; any failure counts.
  auto release_rest = [&](char* start, uint64_t size) {
    if (madvise(start, size, MADV_DONTNEED) != 0) {
      if (errno != EINVAL) LogCallError("madvise(MADV_DONTNEED)");
      released = false;
    }
  };

  const int64_t madvise_pages = absl::GetFlag(FLAGS_mmappedmemblock_madvdontneed_pages_per_call);
  // Blocks under two pages go in one call, since the chunked path probes with a unit past the
  // first.
  if (madvise_pages == 0 || total < 2 * page) {
    release_rest(begin, total);
  } else {
    // The smallest unit (a page, or a huge page) that madvise accepts here.
    uint64_t unit = page;
    bool probed = false;
    // The probe releases the second unit, doubling the unit from one page while madvise refuses it
    // and two units still fit; the first success gives the smallest size accepted here.
    while (total >= 2 * unit) {
      if (madvise(begin + unit, unit, MADV_DONTNEED) == 0) {
        probed = true;
        break;
      }
      unit *= 2;
    }
    if (!probed) {
      release_rest(begin, total);
    } else {
      if (madvise(begin, unit, MADV_DONTNEED) != 0) {
        LogCallError("madvise(MADV_DONT_NEED)");
        released = false;
      }
      const uint64_t chunk = unit * static_cast<uint64_t>(madvise_pages);
      uint64_t offset = 2 * unit;
      // From unit 2 on come equal chunks with a yield after each, then the rest at once. With 64
      // pages and 4 per call: probe, page 0, fifteen chunks and two pages, 18 calls.
      while (total - offset >= chunk) {
        if (madvise(begin + offset, chunk, MADV_DONTNEED) != 0) {
          LogCallError("madvise()");
          released = false;
        }
        if (sched_yield() != 0) LogCallError("sched_yield()");
        offset += chunk;
      }
      if (offset < total) release_rest(begin + offset, total - offset);
    }
  }

  const int64_t munmap_pages = absl::GetFlag(FLAGS_mmappedmemblock_munmap_pages_per_call);
  // Chunked unmapping happens only after a failed release; otherwise one munmap covers the block.
  if (released || munmap_pages == 0 || total < 2 * page) {
    // A zero-length munmap fails, which the check would turn fatal.
    if (total == 0) return;
    char* start = begin;
    const uint64_t size = total;
    CHECK(munmap(start, size) == 0) << std::strerror(errno);
    return;
  }
  uint64_t unit = page;
  while (true) {
    if (total < 2 * unit) {
      char* start = begin;
      const uint64_t size = total;
      CHECK(munmap(start, size) == 0) << std::strerror(errno);
      return;
    }
    if (munmap(begin + unit, unit) == 0) break;
    // Only EINVAL moves the probe on to a larger unit; any other failure is fatal.
    CHECK(errno == EINVAL) << std::strerror(errno);
    unit *= 2;
  }
  {
    // The probe already unmapped the second unit; this unmaps the first.
    char* start = begin;
    const uint64_t page_size = unit;
    CHECK(munmap(start, page_size) == 0) << std::strerror(errno);
  }
  const uint64_t chunk_size = unit * static_cast<uint64_t>(munmap_pages);
  uint64_t offset = 2 * unit;
  while (total - offset >= chunk_size) {
    char* start = begin + offset;
    CHECK(munmap(start, chunk_size) == 0) << std::strerror(errno);
    offset += chunk_size;
  }
  if (offset < total) {
    char* start = begin + offset;
    const uint64_t size = total - offset;
    CHECK(munmap(start, size) == 0) << std::strerror(errno);
  }
}

}  // namespace strings
