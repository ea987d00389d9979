/*
 * Drives the channel through its blocking calls and through hand-built select cases, checking the
 * ordering and completion rules the header promises. Several tests use two threads and rely on
 * Pause letting the other thread block first, so a given path, hand-off or queueing, is taken. The
 * death tests check that each misuse ends the process with its message.
 */
#include "thread/fiber/channel.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "thread/notification_for_test.h"
#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "thread/select.h"

namespace thread::internal {
namespace {

// Gives another thread time to block in its select.
void Pause() { absl::SleepFor(absl::Milliseconds(30)); }

TEST(ChannelTest, CapacityZeroIsARendezvous) {
  ChannelState<int> channel(0);
  int value = 0;
  bool ok = false;
  const SelectCase read[] = {channel.reader()->OnRead(&value, &ok)};
  // With a deadline already past the select returns -1 when no case can complete at once; here the
  // empty rendezvous channel has nothing to read.
  EXPECT_EQ(SelectUntil(nullptr, absl::InfinitePast(), read), -1);
  int source = 5;
  const SelectCase write[] = {channel.writer()->OnWrite(&source)};
  EXPECT_EQ(SelectUntil(nullptr, absl::InfinitePast(), write), -1) << "nobody to hand off to";
  // A queued writer hands off to a reader that arrives later, and the
  // other way round.
  std::thread writer([&] { channel.Write(11); });
  // The writer should be queued by now, so this read takes the direct hand-off from it.
  Pause();
  EXPECT_TRUE(channel.Read(&value));
  EXPECT_EQ(value, 11);
  writer.join();
  // Now the reader queues first and Write finds it through FindReader.
  std::thread reader([&] { EXPECT_TRUE(channel.Read(&value)); });
  Pause();
  channel.Write(12);
  reader.join();
  EXPECT_EQ(value, 12);
}

TEST(ChannelTest, CapacityOneTwoWritersNoReader) {
  ChannelState<int> channel(1);
  channel.Write(1);
  std::atomic<bool> second_done{false};
  std::thread second([&] {
    channel.Write(2);
    second_done = true;
  });
  Pause();
  // The second write must be blocked, since count equals capacity 1.
  EXPECT_FALSE(second_done.load());
  int value = 0;
  ASSERT_TRUE(channel.Read(&value));
  EXPECT_EQ(value, 1);
  // Read moved the blocked writer's 2 into the freed slot and woke it, so the join returns before
  // the second Read.
  second.join();
  ASSERT_TRUE(channel.Read(&value));
  EXPECT_EQ(value, 2);
}

TEST(ChannelTest, CloseWithBufferedElementsThenOkFalse) {
  ChannelState<int> channel(3);
  for (int i : {4, 5, 6}) channel.Write(i);
  // Closing with a full buffer is legal; the elements still come out in order, and every read
  // after them reports false.
  channel.Close();
  int value = 0;
  for (int want : {4, 5, 6}) {
    ASSERT_TRUE(channel.Read(&value));
    EXPECT_EQ(value, want);
  }
  EXPECT_FALSE(channel.Read(&value));
  EXPECT_FALSE(channel.Read(&value));
}

TEST(ChannelTest, CloseWakesBlockedReadersWithOkFalse) {
  ChannelState<bool> channel(0);
  std::vector<std::thread> readers;
  std::atomic<int> closed_seen{0};
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      bool value = true;
      bool ok = true;
      const SelectCase cases[] = {channel.reader()->OnRead(&value, &ok)};
      // Index 0 is the one read case; Close completes each queued reader with ok false.
      if (Select(cases) == 0 && !ok) closed_seen.fetch_add(1);
    });
  }
  Pause();
  channel.Close();
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(closed_seen.load(), 3);
}

TEST(ChannelTest, ASelectNeverPairsWithItself) {
  ChannelState<int> channel(0);
  int value = 0;
  bool ok = false;
  int source = 3;
  const SelectCase cases[] = {channel.reader()->OnRead(&value, &ok),
                              channel.writer()->OnWrite(&source)};
  // The read and the write could pair only with each other, which FindPartner forbids, so the
  // select times out.
  EXPECT_EQ(SelectUntil(nullptr, absl::Now() + absl::Milliseconds(30), cases), -1);
}

TEST(ChannelTest, ADecidedWriterIsSkippedAndCloseIsLegal) {
  // A writer's select queued on the channel and then decided by another of
  // its cases stays listed until its select unlinks it: readers skip it and
  // the channel may be closed meanwhile. The select is played by hand to
  // hold it between its decision and its unlink.
  ChannelState<int> channel(0);
  int source = 9;
  const SelectCase write = channel.writer()->OnWrite(&source);
  Selector sel;
  Waiter w;
  w.c = &write;
  w.index = 0;
  w.sel = &sel;
  // With no reader the write cannot complete and is linked into the writer list.
  ASSERT_FALSE(channel.writer()->TrySelect(&w, /*enqueue=*/true));
  ASSERT_NE(w.prev, nullptr) << "the writer is queued";
  {
    absl::MutexLock lock(&sel.mu);
    sel.picked = 1;  // another case won
  }
  int value = 0;
  bool ok = true;
  const SelectCase read[] = {channel.reader()->OnRead(&value, &ok)};
  // The reader's search skips the writer whose select is decided.
  EXPECT_EQ(SelectUntil(nullptr, absl::InfinitePast(), read), -1) << "paired with a decided writer";
  channel.Close();  // legal: nobody is blocked
  // Closed and empty, so the read is false at once.
  EXPECT_FALSE(channel.Read(&value));
  // This stands in for the select's own unlink step, which clears prev.
  channel.writer()->Unlink(&w);
  EXPECT_EQ(w.prev, nullptr);
}

TEST(ChannelTest, FunctionsAreMovedThrough) {
  ChannelState<std::function<void()>> channel(2);
  std::string log;
  channel.Write([&] { log += "a"; });
  std::thread reader([&] {
    std::function<void()> f;
    while (channel.Read(&f)) f();
  });
  channel.Write([&] { log += "b"; });
  channel.Write([&] { log += "c"; });
  // Elements still buffered at Close are read after it, so the log is complete either way.
  Pause();
  channel.Close();
  reader.join();
  EXPECT_EQ(log, "abc");
}

TEST(ChannelTest, ManyProducersKeepTheirOrderAtCapacity200) {
  ChannelState<int> channel(200);
  constexpr int kProducers = 4;
  constexpr int kEach = 5000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) channel.Write(p * kEach + i);
    });
  }
  std::vector<int> last(kProducers, -1);
  int value = 0;
  for (int n = 0; n < kProducers * kEach; ++n) {
    ASSERT_TRUE(channel.Read(&value));
    // Producer p writes p*5000 through p*5000+4999, so division recovers it: 12345 / 5000 = 2.
    const int p = value / kEach;
    // One producer's elements must arrive in increasing order even as writers block and are moved
    // into the ring.
    EXPECT_GT(value, last[static_cast<size_t>(p)]);
    last[static_cast<size_t>(p)] = value;
  }
  for (auto& producer : producers) producer.join();
}

using ChannelDeathTest = ::testing::Test;

TEST_F(ChannelDeathTest, Misuse) {
  // The threadsafe style re-runs the test binary for each death statement, which suits the threads
  // made inside them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ChannelState<int> channel(1);
        channel.Close();
        channel.Write(1);
      },
      "Calling Write\\(\\) on closed channel");
  EXPECT_DEATH(
      {
        ChannelState<int> channel(1);
        channel.Close();
        channel.Close();
      },
      "Calling Close\\(\\) on closed channel");
  // A detached writer blocks on the rendezvous channel; after the sleep Close finds its undecided
  // select.
  EXPECT_DEATH(
      {
        ChannelState<int> channel(0);
        std::thread([&] { channel.Write(1); }).detach();
        absl::SleepFor(absl::Milliseconds(100));
        channel.Close();
      },
      "Calling Close\\(\\) on channel with blocked writers");
  // ~size_t{0} is the largest size_t, rejected by the constructor's CHECK.
  EXPECT_DEATH({ ChannelState<int> channel(~size_t{0}); },
               "capacity_ < std::numeric_limits<size_t>::max\\(\\)");
}

}  // namespace
}  // namespace thread::internal
