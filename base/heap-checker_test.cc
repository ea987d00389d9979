#include "base/heap-checker.h"

#include <sys/mman.h>

#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "base/child_process_test_util.h"
#include "gmock/gmock.h"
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

// Writable mappings as /proc/self/maps names them: device mappings are
// never scanned as global data, but /dev/zero and shared memory files are
// plain memory.
TEST(HeapCheckerMappings, DeviceMappingsAreNotScanned) {
  struct Case {
    const char* line;
    bool scanned;
  };
  const Case cases[] = {
      {"7f0000000000-7f0000001000 rw-p 00000000 00:00 0 ", true},
      {"55d000000000-55d000021000 rw-p 00000000 00:00 0                          [heap]", true},
      {"7ffc00000000-7ffc00021000 rw-p 00000000 00:00 0                          [stack]", true},
      {"7f0000002000-7f0000003000 rw-p 00002000 fe:00 1234  /usr/lib/x86_64-linux-gnu/libc.so.6",
       true},
      {"7f0000004000-7f0000005000 rw-s 00000000 00:05 7      /dev/zero (deleted)", true},
      {"7f0000006000-7f0000007000 rw-s 00000000 00:19 8      /dev/shm/segment", true},
      {"7f0000008000-7f0000009000 rw-s 00000000 00:05 9      /dev/dri/card0", false},
      {"7f000000a000-7f000000b000 rw-s 100000000 00:05 10    /dev/nvidia0", false},
      {"7f000000c000-7f000000d000 rw-s 00000000 00:05 11     /dev/mem", false},
      {"7f000000e000-7f000000f000 rw-s 00000000 00:05 12     /dev/shm", false},
  };
  for (const Case& c : cases) {
    // The name is what follows the inode, as the maps iterator gives it.
    std::string line = c.line;
    std::istringstream fields(line);
    std::string range, permissions, offset, device, inode;
    fields >> range >> permissions >> offset >> device >> inode;
    std::string name;
    std::getline(fields, name);
    name.erase(0, name.find_first_not_of(' '));
    EXPECT_EQ(quorix::HeapCheckerScansMapping(name.c_str()), c.scanned) << c.line;
  }
}

TEST(LeakCheckInterface, OffWithoutTheFlag) {
  EXPECT_FALSE(quorix::HeapLeakChecker::IsActive());
  EXPECT_FALSE(quorix::HeapLeakChecker::WholeProgramCheckPending());
  // With checking off these record nothing and never fail.
  static char range[32];
  quorix::HeapLeakChecker::IgnoreObject(range);
  quorix::HeapLeakChecker::AddRootRange(range, sizeof(range));
  quorix::HeapLeakChecker::RemoveRootRange(range, 8);
  quorix::HeapLeakChecker::ThreadDisabler disabler;
}

TEST(LeakCheckInterface, NullIsIgnoredAndIgnoreLeakReturnsItsArgument) {
  int* p = nullptr;
  EXPECT_EQ(quorix::IgnoreLeak(p), nullptr);
  static int x;
  EXPECT_EQ(quorix::IgnoreLeak(&x), &x);
}

// The leak checker program of the heap checker's tests, built here with the
// sanitizers' allocator and without the heap checker: AddressSanitizer's
// leak report at exit lists the same leaking call sites as the heap
// checker's report does.
TEST_F(LeakCheckInterfaceTest, TheSanitizerFindsTheLeakersLeaks) {
  const base_testing::ChildResult r = base_testing::RunChild({QUORIX_LEAKER_PATH});
  ASSERT_TRUE(WIFEXITED(r.wait_status)) << r.stderr_text;
  EXPECT_NE(WEXITSTATUS(r.wait_status), 0) << r.stderr_text;
  const std::string& err = r.stderr_text;
  struct Case {
    std::string record;
    std::string function;
  };
  for (const Case& c : {Case{"Direct leak of 100 byte(s) in 1 object(s) allocated from:",
                             "LeakOneHundredBytes"},
                        Case{"Direct leak of 25 byte(s) in 3 object(s) allocated from:",
                             "LeakSmallObjects"}}) {
    SCOPED_TRACE(c.record);
    const size_t at = err.find(c.record);
    ASSERT_NE(at, std::string::npos) << err;
    const size_t end = err.find("\n\n", at);
    EXPECT_THAT(err.substr(at, end - at), ::testing::HasSubstr(c.function));
  }
  EXPECT_THAT(err, ::testing::HasSubstr("SUMMARY: AddressSanitizer: 125 byte(s) leaked in 4 "
                                        "allocation(s)."));
}

}  // namespace
