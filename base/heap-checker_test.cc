#include "base/heap-checker.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "gtest/gtest.h"

#if defined(__SANITIZE_ADDRESS__)
#define QUORIX_TEST_HAVE_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORIX_TEST_HAVE_LSAN 1
#endif
#endif

namespace {

// The sanitizer's leak checker runs at exit and makes the process end with
// AddressSanitizer's exit status (1) when it finds a leak. Each case runs in a child that
// makes one unreachable object, tells the interface about it or not, and
// exits; the control case shows that the leak would be found.
constexpr int kLeakExitCode = 1;

void* volatile g_sink;

// Makes a 4 KiB object that only `g_sink` points to.
__attribute__((noinline)) void* MakeObject() {
  void* p = std::malloc(4096);
  std::memset(p, 0x5a, 4096);
  g_sink = p;
  return p;
}

__attribute__((noinline)) void ClobberStack() {
  volatile char junk[16384];
  for (size_t i = 0; i < sizeof(junk); ++i) junk[i] = 0;
}

void** MapPage() {
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) std::abort();
  return static_cast<void**>(page);
}

void ExitAfterForgetting() {
  g_sink = nullptr;
  ClobberStack();
  std::exit(0);
}

class LeakCheckInterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if !defined(QUORIX_TEST_HAVE_LSAN)
    GTEST_SKIP() << "no sanitizer leak checker in this build";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(LeakCheckInterfaceTest, AForgottenObjectIsReported) {
  EXPECT_EXIT(
      {
        MakeObject();
        ExitAfterForgetting();
      },
      ::testing::ExitedWithCode(kLeakExitCode), "");
}

TEST_F(LeakCheckInterfaceTest, AnIgnoredObjectIsNotReported) {
  EXPECT_EXIT(
      {
        quorix::IgnoreLeak(MakeObject());
        ExitAfterForgetting();
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LeakCheckInterfaceTest, AllocationsUnderADisablerAreNotReported) {
  EXPECT_EXIT(
      {
        {
          quorix::LeakCheckDisabler outer;
          quorix::LeakCheckDisabler inner;
          MakeObject();
        }
        ExitAfterForgetting();
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LeakCheckInterfaceTest, ARegisteredRangeKeepsWhatItPointsToLive) {
  EXPECT_EXIT(
      {
        // An anonymous page is not scanned for pointers unless registered.
        void** range = MapPage();
        range[0] = MakeObject();
        quorix::RegisterLivePointers(range, 64);
        ExitAfterForgetting();
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LeakCheckInterfaceTest, AnUnregisteredRangeNoLongerKeepsAnything) {
  EXPECT_EXIT(
      {
        void** range = MapPage();
        range[0] = MakeObject();
        quorix::RegisterLivePointers(range, 64);
        quorix::UnRegisterLivePointers(range, 64);
        ExitAfterForgetting();
      },
      ::testing::ExitedWithCode(kLeakExitCode), "");
}

TEST(LeakCheckInterface, NullIsIgnoredAndIgnoreLeakReturnsItsArgument) {
  int* p = nullptr;
  EXPECT_EQ(quorix::IgnoreLeak(p), nullptr);
  static int x;
  EXPECT_EQ(quorix::IgnoreLeak(&x), &x);
}

}  // namespace
