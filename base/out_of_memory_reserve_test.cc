#include "base/out_of_memory_reserve.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/resource.h"
#include "gtest/gtest.h"

namespace {

constexpr size_t kMiB = size_t{1} << 20;

// Runs `body` in a forked child and returns its result as the child's exit
// status; 100 + the signal when the child was killed. For cases that lower
// the address-space limit or must not leave the table changed.
int InChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// Lowers the soft and hard address-space limit to what the process maps
// now plus `room`: from then on only `room` bytes more can be mapped.
bool LimitAddressSpace(size_t room) {
  const uint64_t mapped = MappedAddressSpace();
  if (mapped == 0) return false;
  struct rlimit limit;
  limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(mapped + room);
  return setrlimit(RLIMIT_AS, &limit) == 0;
}

TEST(OutOfMemoryReserveTest, HoldsAddressSpaceUntilReleased) {
  MappedAddressSpace();  // the reader's own buffers
  const uint64_t before = MappedAddressSpace();
  OutOfMemoryReserve reserve(64 * kMiB);
  EXPECT_TRUE(reserve.held());
  const uint64_t holding = MappedAddressSpace();
  EXPECT_GE(holding, before + 64 * kMiB);
  EXPECT_LT(holding, before + 72 * kMiB);
  reserve.Release();
  EXPECT_FALSE(reserve.held());
  EXPECT_LE(MappedAddressSpace() + 64 * kMiB, holding);
  reserve.Release();  // nothing more to give back
  EXPECT_FALSE(reserve.held());
}

// What the reserve is for: at the limit, its release makes room for a
// mapping, whether its owner or the failure path gives it back.
TEST(OutOfMemoryReserveTest, ReleaseMakesRoomAtTheAddressSpaceLimit) {
  const struct {
    const char* who;
    std::function<void(OutOfMemoryReserve&)> release;
  } cases[] = {
      {"owner", [](OutOfMemoryReserve& reserve) { reserve.Release(); }},
      {"failure path", [](OutOfMemoryReserve&) { ReleaseOutOfMemoryReserves(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    EXPECT_EQ(InChild([&] {
                OutOfMemoryReserve reserve(32 * kMiB);
                if (!reserve.held()) return 1;
                if (!LimitAddressSpace(8 * kMiB)) return 2;
                if (CanMapMemory(24 * kMiB)) return 3;
                c.release(reserve);
                if (reserve.held()) return 4;
                return CanMapMemory(24 * kMiB) ? 0 : 5;
              }),
              0);
  }
}

TEST(OutOfMemoryReserveTest, MappingThatFailsHoldsNothing) {
  EXPECT_EQ(InChild([] {
              if (!LimitAddressSpace(4 * kMiB)) return 1;
              OutOfMemoryReserve reserve(64 * kMiB);
              if (reserve.held()) return 2;
              reserve.Release();
              ReleaseOutOfMemoryReserves();
              return 0;
            }),
            0);
  OutOfMemoryReserve empty(0);
  EXPECT_FALSE(empty.held());
}

// A reserve that the failure path gave back is unmapped once: its owner's
// Release must not unmap what took its place since.
TEST(OutOfMemoryReserveTest, OwnersReleaseAfterTheFailurePathUnmapsNothing) {
  OutOfMemoryReserve reserve(16 * kMiB);
  ASSERT_TRUE(reserve.held());
  ReleaseOutOfMemoryReserves();
  EXPECT_FALSE(reserve.held());
  // The kernel gives the hole just freed to the next mapping of its size.
  void* const next =
      mmap(nullptr, 16 * kMiB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(next, MAP_FAILED);
  MappedAddressSpace();
  const uint64_t mapped = MappedAddressSpace();
  reserve.Release();
  EXPECT_EQ(MappedAddressSpace(), mapped);
  static_cast<volatile char*>(next)[16 * kMiB - 1] = 1;  // still mapped
  munmap(next, 16 * kMiB);
}

// Reserves beyond the table's size are their owners' alone; entries are
// used again once their reserves are gone.
TEST(OutOfMemoryReserveTest, TableFullLeavesTheRestToTheirOwners) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<OutOfMemoryReserve>> reserves;
    for (int i = 0; i <= kMaxOutOfMemoryReserves; ++i) {
      reserves.push_back(std::make_unique<OutOfMemoryReserve>(kMiB));
      ASSERT_TRUE(reserves.back()->held());
    }
    ReleaseOutOfMemoryReserves();
    for (int i = 0; i < kMaxOutOfMemoryReserves; ++i) EXPECT_FALSE(reserves[i]->held()) << i;
    EXPECT_TRUE(reserves.back()->held());
    reserves.back()->Release();
    EXPECT_FALSE(reserves.back()->held());
  }
}

}  // namespace
