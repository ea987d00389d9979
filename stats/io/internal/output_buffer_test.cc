#include "stats/io/internal/output_buffer.h"

#include <memory>
#include <string>
#include <vector>

#include "base/arena.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

// Looks inside a buffer: its blocks, and the two kinds of block that only
// the status-page side makes (a tail the buffer must not extend, a spare
// descriptor).
class OutputBufferTestPeer {
 public:
  static bool HasBlocks(const OutputBuffer& b) { return b.head_ != nullptr; }
  // The allocated size of each block's storage, head first.
  static std::vector<size_t> StorageSizes(const OutputBuffer& b) {
    std::vector<size_t> sizes;
    for (const OutputBuffer::Block* block = b.head_; block != nullptr; block = block->next) {
      sizes.push_back(static_cast<size_t>(block->storage_limit - block->storage_start));
    }
    return sizes;
  }
  static void MarkTailShared(OutputBuffer* b) {
    static const int kOtherBuffer = 0;
    b->tail_->shared = &kOtherBuffer;
  }
  // Puts a new descriptor on the spare list and returns it.
  static const void* AddSpareDescriptor(OutputBuffer* b) {
    auto* block = new OutputBuffer::Block{};
    block->next = b->spare_;
    b->spare_ = block;
    ++b->spare_count_;
    return block;
  }
  static int32_t SpareCount(const OutputBuffer& b) { return b.spare_count_; }
  static const void* Tail(const OutputBuffer& b) { return b.tail_; }
};

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::unique_ptr<OutputBuffer> MakeBuffer(int32_t initial, int32_t maximum, int32_t headroom) {
  absl::StatusOr<std::unique_ptr<OutputBuffer>> made =
      OutputBuffer::Create({initial, maximum, headroom});
  EXPECT_TRUE(made.ok()) << made.status();
  return made.ok() ? *std::move(made) : nullptr;
}

size_t Allocated(size_t request) { return base_arena_internal::AllocatorRoundedSize(request); }

// Reads the unread bytes chunk by chunk: one chunk per block.
std::vector<std::string> Chunks(OutputBuffer::Reader* reader) {
  std::vector<std::string> chunks;
  for (absl::string_view chunk = reader->Peek(); !chunk.empty(); chunk = reader->Peek()) {
    chunks.emplace_back(chunk);
    reader->Consume(chunk.size());
  }
  return chunks;
}

std::string Digits(size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) text.push_back(static_cast<char>('0' + i % 10));
  return text;
}

TEST(OutputBufferTest, SizesMustBePositiveAndTheMaximumNotBelowTheStart) {
  struct Case {
    OutputBuffer::Sizes sizes;
    const char* error;  // null: accepted
  };
  for (const Case& c : std::vector<Case>{
           {{0, 16, 4}, "initial block size 0"},
           {{4, 0, 4}, "maximum block size 0"},
           {{4, 16, 0}, "headroom 0"},
           {{-1, 16, 4}, "initial block size -1"},
           {{8, 4, 4}, "maximum block size 4 is below the initial block size 8"},
           {{1, 1, 1}, nullptr},
           {OutputBuffer::kDefaultSizes, nullptr},
       }) {
    absl::StatusOr<std::unique_ptr<OutputBuffer>> made = OutputBuffer::Create(c.sizes);
    if (c.error == nullptr) {
      EXPECT_TRUE(made.ok()) << made.status();
    } else {
      EXPECT_EQ(made.status().code(), absl::StatusCode::kInvalidArgument) << c.error;
      EXPECT_THAT(made.status().message(), HasSubstr(c.error));
    }
  }
}

TEST(OutputBufferTest, NothingAppendedAllocatesNothing) {
  OutputBuffer out;
  out.Append("", 0);
  out.Append(nullptr, 0);
  EXPECT_FALSE(OutputBufferTestPeer::HasBlocks(out));
  EXPECT_EQ(out.total(), 0u);
  EXPECT_TRUE(out.reader()->Peek().empty());
  EXPECT_EQ(out.reader()->ReadAll(), "");
}

// One append of 60 bytes with blocks of 4 doubling up to 16: the blocks hold
// 4, 8, 16, 16 and 16 bytes.
TEST(OutputBufferTest, OneAppendCrossesBlocksThatDoubleUpToTheMaximum) {
  std::unique_ptr<OutputBuffer> out = MakeBuffer(4, 16, 2);
  ASSERT_NE(out, nullptr);
  const std::string text = Digits(60);
  out->Append(text);
  EXPECT_EQ(out->total(), 60u);
  EXPECT_EQ(out->block_size(), 16);
  EXPECT_THAT(OutputBufferTestPeer::StorageSizes(*out),
              ElementsAre(Allocated(4 + 2), Allocated(8), Allocated(16), Allocated(16),
                          Allocated(16)));
  std::vector<std::string> chunks = Chunks(out->reader());
  std::string joined;
  for (const std::string& chunk : chunks) joined += chunk;
  EXPECT_EQ(joined, text);
  if (Allocated(6) == 6 && Allocated(16) == 16) {  // no rounding by the allocator
    EXPECT_THAT(chunks, ElementsAre(text.substr(0, 4), text.substr(4, 8), text.substr(12, 16),
                                    text.substr(28, 16), text.substr(44, 16)));
  }
  EXPECT_EQ(out->reader()->consumed(), 60u);
}

TEST(OutputBufferTest, SmallAppendsFillTheTailBeforeANewBlock) {
  std::unique_ptr<OutputBuffer> out = MakeBuffer(8, 64, 1);
  ASSERT_NE(out, nullptr);
  for (const char* piece : {"ab", "cde", "fgh", "ij"}) out->Append(piece);
  EXPECT_EQ(out->total(), 10u);
  EXPECT_EQ(OutputBufferTestPeer::StorageSizes(*out).size(), Allocated(9) >= 11 ? 1u : 2u);
  EXPECT_EQ(out->reader()->ReadAll(), "abcdefghij");
}

TEST(OutputBufferTest, ReadersStartAtTheFirstByte) {
  std::unique_ptr<OutputBuffer> out = MakeBuffer(4, 8, 3);
  ASSERT_NE(out, nullptr);
  OutputBuffer::Reader early(out.get());
  EXPECT_TRUE(early.Peek().empty());
  out->Append("hello, world");
  OutputBuffer::Reader late(out.get());
  EXPECT_EQ(early.ReadAll(), "hello, world");
  EXPECT_EQ(late.ReadAll(), "hello, world");
  EXPECT_EQ(out->reader()->ReadAll(), "hello, world");
  // Reading resumes where it stopped once more arrives.
  out->Append("!");
  EXPECT_EQ(early.ReadAll(), "!");
  EXPECT_EQ(early.consumed(), 13u);
  EXPECT_EQ(early.offset(), 13u);
}

TEST(OutputBufferTest, AdvanceCrossesBlocks) {
  std::unique_ptr<OutputBuffer> out = MakeBuffer(2, 4, 1);
  ASSERT_NE(out, nullptr);
  out->Append("abcdefghij");  // blocks "ab", "cdef", "ghij"
  OutputBuffer::Reader reader(out.get());
  reader.Advance(2);  // to the end of the first block, not past it
  EXPECT_EQ(reader.Peek(), "cdef");
  reader.Advance(5);
  EXPECT_EQ(reader.Peek(), "hij");
  EXPECT_EQ(reader.consumed(), 0u);  // Advance counts nothing
}

// Advancing past the last byte is a broken invariant, caught before the
// reader walks off the chain.
TEST(OutputBufferDeathTest, AdvancePastTheEndIsFatal) {
  EXPECT_DEATH(
      {
        OutputBuffer out;
        OutputBuffer::Reader reader(&out);
        reader.Advance(1);
      },
      "advance by 1 on an empty output buffer");
  EXPECT_DEATH(
      {
        std::unique_ptr<OutputBuffer> out = MakeBuffer(2, 2, 1);
        out->Append("abc");
        out->reader()->Advance(4);
      },
      "advance past the end of an output buffer");
}

TEST(OutputBufferTest, PendingLineFeedIsDroppedOnlyWhenItArrives) {
  struct Case {
    std::vector<std::string> appends;  // SkipPendingLineFeed after each
    std::string read;
    bool still_pending;
  };
  for (const Case& c : std::vector<Case>{
           {{}, "", true},
           {{"\nabc"}, "abc", false},
           {{"\n\nabc"}, "\nabc", false},
           {{"abc\n"}, "abc\n", false},
           {{"", "\n", "x"}, "x", false},
           {{"x", "\n"}, "x\n", false},
       }) {
    OutputBuffer out;
    out.set_line_feed_pending();
    out.SkipPendingLineFeed();  // nothing there yet
    for (const std::string& text : c.appends) {
      out.Append(text);
      out.SkipPendingLineFeed();
    }
    EXPECT_EQ(out.line_feed_pending(), c.still_pending) << c.read;
    EXPECT_EQ(out.reader()->ReadAll(), c.read);
  }
}

// The line feed sits at the start of the next block, after everything
// before it has been read.
TEST(OutputBufferTest, PendingLineFeedIsDroppedAcrossABlockBoundary) {
  std::unique_ptr<OutputBuffer> out = MakeBuffer(4, 8, 1);
  ASSERT_NE(out, nullptr);
  out->Append(std::string(Allocated(5) - 1, 'a'));  // fills the first block
  EXPECT_EQ(out->reader()->ReadAll(), std::string(Allocated(5) - 1, 'a'));
  out->set_line_feed_pending();
  out->Append("\nbc");
  out->SkipPendingLineFeed();
  EXPECT_EQ(OutputBufferTestPeer::StorageSizes(*out).size(), 2u);
  EXPECT_FALSE(out->line_feed_pending());
  EXPECT_EQ(out->reader()->consumed(), Allocated(5));
  EXPECT_EQ(out->reader()->ReadAll(), "bc");
}

// A tail the buffer must not extend receives nothing, and the block after
// it keeps the current size.
TEST(OutputBufferTest, TailThatIsNotAppendableIsSkippedWithoutGrowth) {
  std::unique_ptr<OutputBuffer> out = MakeBuffer(8, 64, 1);
  ASSERT_NE(out, nullptr);
  out->Append("ab");
  OutputBufferTestPeer::MarkTailShared(out.get());
  out->Append("cd");
  EXPECT_EQ(out->block_size(), 8);
  EXPECT_THAT(OutputBufferTestPeer::StorageSizes(*out), ElementsAre(Allocated(9), Allocated(8)));
  EXPECT_THAT(Chunks(out->reader()), ElementsAre("ab", "cd"));
}

TEST(OutputBufferTest, NewBlocksTakeSpareDescriptorsFirst) {
  std::unique_ptr<OutputBuffer> out = MakeBuffer(4, 4, 1);
  ASSERT_NE(out, nullptr);
  out->Append("abcd");
  const void* spare = OutputBufferTestPeer::AddSpareDescriptor(out.get());
  ASSERT_EQ(OutputBufferTestPeer::SpareCount(*out), 1);
  // One byte more than the first block still holds: one new block.
  const std::string more(Allocated(5) - 1 - 4 + 1, 'x');
  out->Append(more);
  EXPECT_EQ(OutputBufferTestPeer::StorageSizes(*out).size(), 2u);
  EXPECT_EQ(OutputBufferTestPeer::Tail(*out), spare);
  EXPECT_EQ(OutputBufferTestPeer::SpareCount(*out), 0);
  EXPECT_EQ(out->reader()->ReadAll(), "abcd" + more);
}

}  // namespace
