// OutputBuffer: the byte buffer that exported-variable printers write into.
//
// The bytes live in a chain of separately allocated blocks, so an append
// never moves what was written before; a new block is twice the size of the
// one before it, up to a maximum. Readers consume from the front of the
// chain; the buffer carries one reader of its own (reader()), which also
// swallows a line feed that the reading side has asked to drop
// (set_line_feed_pending, SkipPendingLineFeed).
//
//   OutputBuffer out;                        // the default block sizes
//   out.Append("abc");
//   std::string text = out.reader()->ReadAll();   // "abc"
//
// The status page that would build, read and free buffers in production is
// not part of this program; the constructors, Create and the readers'
// Peek/ReadAll are the way tests and test drivers do so.
//
// Thread-safety: none. A buffer and its readers belong to one thread at a
// time.
#ifndef STATS_IO_INTERNAL_OUTPUT_BUFFER_H_
#define STATS_IO_INTERNAL_OUTPUT_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

class OutputBuffer {
 private:
  struct Block;

 public:
  // The block sizes of a buffer, in bytes.
  struct Sizes {
    // Size asked for the first block (plus the headroom).
    int32_t initial_block_size;
    // Upper bound of the doubling block size.
    int32_t maximum_block_size;
    // Free bytes kept in front of the data of the first block.
    int32_t headroom;
  };
  // The sizes of a default-constructed buffer: values of a printed variable
  // are short, so the first block is small and one buffer rarely needs more
  // than two; 64 bytes of headroom leave room for a reply header in front of
  // the first block's data.
  static constexpr Sizes kDefaultSizes = {/*initial_block_size=*/512,
                                          /*maximum_block_size=*/64 * 1024,
                                          /*headroom=*/64};

  // A buffer with `sizes`. InvalidArgument when a size is 0 or negative (a
  // block size of 0 would make an append loop for ever) or the maximum block
  // size is below the initial one.
  static absl::StatusOr<std::unique_ptr<OutputBuffer>> Create(const Sizes& sizes);

  // A buffer with kDefaultSizes.
  OutputBuffer();

  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;

  // Frees every block and descriptor.
  // REQUIRES: every Reader made on this buffer is destroyed already.
  ~OutputBuffer();

  // A consumer of the buffer's bytes, from the front of the chain. A reader
  // made on a buffer that has no block yet starts at the first byte once
  // the first append arrives.
  class Reader {
   public:
    // Joins `buffer`'s readers; `buffer` must outlive the reader.
    explicit Reader(OutputBuffer* buffer);
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    // Leaves the buffer's readers.
    ~Reader();

    // The first readable chunk: the unread bytes of the first block, at or
    // after the reader's position, that holds any. Empty when everything
    // appended so far has been read. Moves nothing.
    absl::string_view Peek() const;

    // Moves the position `n` bytes forward, into following blocks as
    // needed. Counts nothing (Consume does).
    // REQUIRES: n is at most the number of unread bytes.
    void Advance(size_t n);

    // Advance(n) and adds n to both counters.
    void Consume(size_t n);

    // Copies and consumes every unread byte.
    std::string ReadAll();

    // Bytes this reader has consumed since it was made.
    uint64_t consumed() const { return consumed_; }
    // Offset of the reader's position in the buffer's byte stream.
    uint64_t offset() const { return offset_; }

   private:
    friend class OutputBuffer;
    struct Position;
    // The first block at or after the current position that has unread
    // bytes, and where in it; block null when there is none.
    Position FirstReadable() const;

    // Reader of the buffer's own, not joined to any ring (the buffer joins
    // it itself).
    Reader() = default;

    OutputBuffer* buffer_ = nullptr;
    Block* block_ = nullptr;      // null until the buffer has a block
    char* position_ = nullptr;    // within block_'s data
    Reader* ring_next_ = nullptr;  // the next reader of the ring
    uint64_t consumed_ = 0;
    uint64_t offset_ = 0;
  };

  // Appends `length` bytes from `bytes`. Fills the last block first and adds
  // blocks as needed. Appending 0 bytes to a buffer without blocks
  // allocates nothing.
  void Append(const char* bytes, size_t length) {
    Block* tail = tail_;
    if (tail != nullptr && Appendable(tail) && Room(tail) >= length) {
      CopyInto(tail, bytes, length);
    } else if (length > 0) {
      AppendSlow(bytes, length);
    }
    total_ += length;
  }
  void Append(absl::string_view text) { Append(text.data(), text.size()); }

  // When a line feed is pending and data has arrived at the own reader's
  // position: clears the flag and, if the first unread byte is '\n',
  // consumes it. Without data the flag stays set. Printers call this after
  // each append.
  void SkipPendingLineFeed() {
    if (line_feed_pending_) SkipPendingLineFeedSlow();
  }

  // The reading side sets this to have the next '\n' that arrives at the
  // own reader's position dropped.
  void set_line_feed_pending() { line_feed_pending_ = true; }
  bool line_feed_pending() const { return line_feed_pending_; }

  // The buffer's own reader.
  Reader* reader() { return &reader_; }

  // Bytes appended so far.
  uint64_t total() const { return total_; }
  // Size asked for the next new block.
  int32_t block_size() const { return block_size_; }

 private:
  friend class OutputBufferTestPeer;

  // The buffer's release function for storage it allocated.
  static void ReleaseOwnStorage(char* storage);

  // One block of the chain.
  struct Block {
    char* data_begin;     // first byte not yet consumed
    char* data_end;       // next write position
    char* storage_start;  // start of the storage
    char* storage_limit;  // end of the storage (its full allocated size)
    // Null or ReleaseOwnStorage for storage that this buffer may extend;
    // anything else marks storage that it must not extend.
    void (*release)(char* storage);
    // Non-null when the storage is shared with another buffer; such a block
    // is never appended to.
    const void* shared;
    Block* next;
  };

  explicit OutputBuffer(const Sizes& sizes);

  static bool Appendable(const Block* block) {
    return (block->release == nullptr || block->release == &ReleaseOwnStorage) &&
           block->shared == nullptr;
  }
  static size_t Room(const Block* block) {
    return static_cast<size_t>(block->storage_limit - block->data_end);
  }
  static void CopyInto(Block* block, const char* bytes, size_t length);

  // The part of Append that makes blocks.
  void AppendSlow(const char* bytes, size_t length);
  // A new block of `size` bytes (at least) of the buffer's own storage,
  // its data starting `headroom` bytes in; its descriptor from the spare
  // list when that has one.
  Block* NewBlock(size_t size, size_t headroom);
  void SkipPendingLineFeedSlow();

  Block* head_ = nullptr;
  Block* tail_ = nullptr;
  uint64_t total_ = 0;
  int32_t maximum_block_size_;
  int32_t block_size_;
  int32_t headroom_;
  int32_t spare_count_ = 0;
  Block* spare_ = nullptr;  // linked through next
  Reader* readers_;         // ring of readers, the own one included
  Reader reader_;
  bool line_feed_pending_ = false;
};

#endif  // STATS_IO_INTERNAL_OUTPUT_BUFFER_H_
