/*
 * Implements the chained-block buffer. Create validates the sizes. The slow path of Append makes
 * the first block with headroom, then blocks whose requested size doubles up to the maximum.
 * Readers walk the chain by block and position. Readers form a singly linked ring that starts at
 * the buffer's own reader; new readers join right after it and leave by a linear search. The
 * destructor needs the ring to be back to the own reader alone. Block storage is sized to what the
 * allocator really returns, so Room can exceed the request.
 */
#include "stats/io/internal/output_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "base/arena.h"
#include "base/logging.h"

// Where a reader's next byte is.
struct OutputBuffer::Reader::Position {
  Block* block;
  char* at;
};

absl::StatusOr<std::unique_ptr<OutputBuffer>> OutputBuffer::Create(const Sizes& sizes) {
  if (sizes.initial_block_size <= 0 || sizes.maximum_block_size <= 0 || sizes.headroom <= 0) {
    return absl::InvalidArgumentError(absl::StrCat(
        "output buffer sizes must be above 0: initial block size ", sizes.initial_block_size,
        ", maximum block size ", sizes.maximum_block_size, ", headroom ", sizes.headroom));
  }
  // For example {8, 4, 4} fails here, after passing the positivity check above.
  if (sizes.maximum_block_size < sizes.initial_block_size) {
    return absl::InvalidArgumentError(
        absl::StrCat("output buffer maximum block size ", sizes.maximum_block_size,
                     " is below the initial block size ", sizes.initial_block_size));
  }
  return std::unique_ptr<OutputBuffer>(new OutputBuffer(sizes));
}

OutputBuffer::OutputBuffer() : OutputBuffer(kDefaultSizes) {}

OutputBuffer::OutputBuffer(const Sizes& sizes)
    : maximum_block_size_(sizes.maximum_block_size),
      block_size_(sizes.initial_block_size),
      headroom_(sizes.headroom),
      readers_(&reader_) {
  reader_.buffer_ = this;
  // The own reader is built by its private default constructor, which joins no ring, so it is
  // wired up here as a ring of one.
  reader_.ring_next_ = &reader_;
}

OutputBuffer::~OutputBuffer() {
  CHECK(reader_.ring_next_ == &reader_) << "an output buffer is freed before its readers";
  for (Block* block = head_; block != nullptr;) {
    Block* next = block->next;
    // Storage is freed only through a block's release function; a block with a null release keeps
    // its storage.
    if (block->release != nullptr) block->release(block->storage_start);
    delete block;
    block = next;
  }
  // Spare descriptors hold no storage, so only the descriptor itself is deleted.
  while (spare_ != nullptr) {
    Block* next = spare_->next;
    delete spare_;
    spare_ = next;
  }
}

void OutputBuffer::ReleaseOwnStorage(char* storage) { ::operator delete(storage); }

void OutputBuffer::CopyInto(Block* block, const char* bytes, size_t length) {
  if (length == 0) return;  // `bytes` may be null then
  memcpy(block->data_end, bytes, length);
  block->data_end += length;
}

OutputBuffer::Block* OutputBuffer::NewBlock(size_t size, size_t headroom) {
  // The allocator is asked what it really hands out for the request, and
  // exactly that is allocated: the block's storage ends where the
  // allocation does, not where the request did.
  const size_t allocated = base_arena_internal::AllocatorRoundedSize(size + headroom);
  // storage_limit below uses `allocated`, so Room also counts the allocator's rounding slack.
  char* storage = static_cast<char*>(::operator new(allocated));
  Block* block;
  if (spare_ != nullptr) {
    block = spare_;
    spare_ = spare_->next;
    --spare_count_;
  } else {
    block = new Block;
  }
  block->storage_start = storage;
  block->storage_limit = storage + allocated;
  // Only the first block gets nonzero headroom; AppendSlow asks for 0 on every later block.
  block->data_begin = block->data_end = storage + headroom;
  // Every field is reset because a descriptor taken from the spare list may hold stale values.
  block->release = &ReleaseOwnStorage;
  block->shared = nullptr;
  block->next = nullptr;
  return block;
}

void OutputBuffer::AppendSlow(const char* bytes, size_t length) {
  if (head_ == nullptr) {
    head_ = tail_ = NewBlock(static_cast<size_t>(block_size_), static_cast<size_t>(headroom_));
    // Readers made before the first byte start at it. (A reader made later
    // is placed on the head by its constructor.)
    Reader* reader = readers_;
    // A do-while works because the ring always holds at least the own reader.
    do {
      if (reader->block_ == nullptr) {
        reader->block_ = head_;
        reader->position_ = head_->data_begin;
      }
      reader = reader->ring_next_;
    } while (reader != readers_);
  }
  size_t done = 0;
  // A tail that is shared or has a foreign release receives nothing, and `done` stays 0.
  if (Appendable(tail_)) {
    done = std::min(Room(tail_), length);
    CopyInto(tail_, bytes, done);
  }
  while (done < length) {
    // The size doubles only after an appendable tail, and min in 64 bits keeps the doubling from
    // overflowing int32. With {4, 16, 2} and 60 bytes, and no allocator rounding, the blocks hold
    // 4, 8, 16, 16 and 16 bytes.
    if (block_size_ < maximum_block_size_ && Appendable(tail_)) {
      block_size_ = static_cast<int32_t>(
          std::min<int64_t>(int64_t{2} * block_size_, maximum_block_size_));
    }
    Block* block = NewBlock(static_cast<size_t>(block_size_), 0);
    tail_->next = block;
    tail_ = block;
    const size_t n = std::min(Room(block), length - done);
    CopyInto(block, bytes + done, n);
    done += n;
  }
}

void OutputBuffer::SkipPendingLineFeedSlow() {
  const Reader::Position first = reader_.FirstReadable();
  if (first.block == nullptr) return;
  line_feed_pending_ = false;
  // Only the own reader consumes the line feed, through Consume, so its counters include it and
  // other readers still see it.
  if (*first.at == '\n') reader_.Consume(1);
}

// ---------------------------------------------------------------------------
// Reader

OutputBuffer::Reader::Reader(OutputBuffer* buffer) : buffer_(buffer) {
  ring_next_ = buffer->readers_->ring_next_;
  buffer->readers_->ring_next_ = this;
  // A late reader starts at the head's first byte, not where other readers are.
  if (buffer->head_ != nullptr) {
    block_ = buffer->head_;
    position_ = block_->data_begin;
  }
}

OutputBuffer::Reader::~Reader() {
  // The own reader is a member of the buffer and never joined through this constructor, so there
  // is no ring link to undo.
  if (buffer_ == nullptr || this == &buffer_->reader_) return;
  Reader* before = buffer_->readers_;
  while (before->ring_next_ != this) before = before->ring_next_;
  before->ring_next_ = ring_next_;
}

OutputBuffer::Reader::Position OutputBuffer::Reader::FirstReadable() const {
  Block* block = block_;
  char* at = position_;
  // Blocks with nothing unread are skipped without moving the reader itself.
  while (block != nullptr && at >= block->data_end) {
    block = block->next;
    if (block != nullptr) at = block->data_begin;
  }
  return Position{block, at};
}

absl::string_view OutputBuffer::Reader::Peek() const {
  const Position first = FirstReadable();
  if (first.block == nullptr) return absl::string_view();
  return absl::string_view(first.at, static_cast<size_t>(first.block->data_end - first.at));
}

void OutputBuffer::Reader::Advance(size_t n) {
  if (n == 0) return;
  CHECK(block_ != nullptr) << "advance by " << n << " on an empty output buffer";
  // The strict less-than stops at a block's end rather than stepping into the next block. With
  // blocks "ab", "cdef" and "ghij", Advance(2) ends at the end of "ab". A following Advance(5)
  // crosses "cdef" and lands 1 byte into "ghij".
  while (static_cast<size_t>(block_->data_end - position_) < n) {
    n -= static_cast<size_t>(block_->data_end - position_);
    block_ = block_->next;
    CHECK(block_ != nullptr) << "advance past the end of an output buffer";
    position_ = block_->data_begin;
  }
  position_ += n;
}

void OutputBuffer::Reader::Consume(size_t n) {
  Advance(n);
  // Advance alone changes neither counter.
  consumed_ += n;
  offset_ += n;
}

std::string OutputBuffer::Reader::ReadAll() {
  std::string text;
  // Peek yields one block's unread bytes at a time, and an empty chunk means everything has been
  // read.
  for (absl::string_view chunk = Peek(); !chunk.empty(); chunk = Peek()) {
    text.append(chunk.data(), chunk.size());
    Consume(chunk.size());
  }
  return text;
}
