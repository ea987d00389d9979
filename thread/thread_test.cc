/*
 * Tests the thread library in several areas: how ThreadOptions sizes become the stack and guard a
 * started thread sees, kernel and registry names, and misuse that must crash. It also covers
 * creation retries and failures injected through the start seams (a create function, a uid source
 * and a clock), the live-thread registry's walk and removal rules, and the per-thread stack
 * records. RunAndObserve starts a joinable ClosureThread that fills an Observed with what it sees
 * of itself, joins it and returns the copy. Failures come from FailingCreate with the seam_
 * counters, DelayingCreate for late starts, and RefuseStackMappings, used only inside child
 * processes of EXPECT_EXIT.
 */
#include "thread/thread.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/notification.h"
#include "base/child_process_test_util.h"
#include "base/context.h"
#include "base/process_state.h"
#include "base/thread_stack.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "thread/live_thread.h"
#include "thread/thread_stack_record.h"
#include "util/time/fake_clock.h"

namespace {

using ::testing::HasSubstr;

// The kernel thread id, as listed under /proc/self/task and used in registry names such as
// "worker/1234".
pid_t Gettid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened yields an empty string.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t Page() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }
// Example with a 4096-byte page: 5000 becomes (5000 + 4095) / 4096 = 2 pages, which is 8192.
size_t RoundUp(size_t n) { return (n + Page() - 1) / Page() * Page(); }

// The names in the live-thread registry.
std::vector<std::string> LiveNames() {
  std::vector<std::string> names;
  // Names are copied inside the visitor, since a record may go away once the walk ends.
  thread::ForEachLiveThread([&](const LiveThread& t) { names.push_back(t.name()); });
  return names;
}

// From now on, in the calling process, every mapping made for a stack
// (mmap with MAP_STACK) of `length` bytes (0: of any length) fails with
// ENOMEM, as under a used-up address space: a system-call filter. Returns
// whether the filter is in place. For a child process only.
bool RefuseStackMappings(size_t length) {
  // Each args entry is 8 bytes, so args[1] starts at +8 and args[3] at +24; the loads take the low
  // word at +8 and the high word at +12, the order of a little-endian machine.
  constexpr uint32_t kArgs = offsetof(struct seccomp_data, args);
  const uint32_t low = static_cast<uint32_t>(length);
  // Classic BPF compares only 32-bit words, so the 64-bit length is split in two.
  const uint32_t high = static_cast<uint32_t>(static_cast<uint64_t>(length) >> 32);
  // Offsets count from the next instruction. A call other than mmap jumps 8 to ALLOW; for length 0
  // the JA skips 4 to the flags load. A mismatched low or high word jumps to ALLOW, and only a set
  // MAP_STACK bit reaches the ENOMEM return.
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_mmap, 0, 8),
      // args[1] (the length), its low and high words; skipped for 0.
      BPF_JUMP(BPF_JMP | BPF_JA | BPF_K, length == 0 ? 4u : 0u, 0, 0),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArgs + 8),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, low, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArgs + 12),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, high, 0, 3),
      // args[3] (the flags).
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArgs + 24),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, MAP_STACK, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOMEM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
  // Without privileges the filter can be installed only after NO_NEW_PRIVS. The filter then stays
  // for the process's life, which is why only child processes use it.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// What a thread sees of itself.
struct Observed {
  size_t stack_size = 0;
  size_t guard_size = 0;
  std::string comm;
  std::string live_name;
  pid_t tid = 0;
  // low and high come from GetCurrentThreadStackBounds; record is a copy of the thread's
  // ThreadStackRecord.
  uint64_t low = 0;
  uint64_t high = 0;
  ThreadStackRecord record;
  stack_t altstack = {};
};

Observed RunAndObserve(const ThreadOptions& options, const std::string& prefix) {
  Observed seen;
  // Forces joinable on a copy of the options; capturing `seen` by reference holds because the
  // thread is joined before the function returns.
  ClosureThread thread(ThreadOptions(options).set_joinable(true), prefix, [&seen] {
    pthread_attr_t attr;
    // Results are not checked; on failure the fields keep their zero defaults.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &seen.stack_size);
    pthread_attr_getguardsize(&attr, &seen.guard_size);
    pthread_attr_destroy(&attr);
    seen.tid = Gettid();
    seen.comm = ReadFile(absl::StrCat("/proc/self/task/", seen.tid, "/comm"));
    seen.live_name = thread::CurrentLiveThread()->name();
    GetCurrentThreadStackBounds(&seen.low, &seen.high);
    // Copied on the thread itself, because the record belongs to the thread and is dereferenced
    // without a null check.
    seen.record = *thread::current_thread_stack_record;
    // A null new stack only queries the current alternate signal stack.
    sigaltstack(nullptr, &seen.altstack);
  });
  thread.Start();
  thread.Join();
  return seen;
}

TEST(ThreadOptionsTest, StackAndGuardSizesAsTheThreadSeesThem) {
  // The system library takes the static thread-local block out of the requested stack, so every
  // expected size adds it.
  const size_t tls = thread::internal::StaticTlsSize();
  struct Case {
    int64_t stack;
    int64_t guard;
    size_t want_stack;
    size_t want_guard;
  };
  // The system library reuses the stacks of ended threads that are up to
  // four times larger than asked for: every case asks for more than the
  // tests before it left behind, or for the same.
  const Case cases[] = {
      {1, 1, RoundUp(std::max<size_t>(1 + tls, 16384)), Page()},
      {0, 0, RoundUp(1998848 + tls), size_t{1} << 20},
      {8 << 20, 3 * 4096 + 1, RoundUp((8 << 20) + tls), RoundUp(3 * 4096 + 1)},
  };
  // Cases: 1 byte asks for the 16384 minimum and a one-page guard; 0 and 0 give 1,998,848 plus tls
  // and a 1 MiB guard; a guard of 12,289 bytes rounds up to 16,384 with 4096-byte pages.
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrCat("stack ", c.stack, " guard ", c.guard));
    // The first case expects exactly 16384 rounded up, which holds only while the thread-local
    // block plus one byte stays below it.
    ASSERT_LT(tls + 1, 16384u) << "the thread-local block is too large for this table";
    const Observed seen =
        RunAndObserve(ThreadOptions().set_stack_size(c.stack).set_stack_guard_size(c.guard), "opt");
    EXPECT_EQ(seen.stack_size, c.want_stack);
    EXPECT_EQ(seen.guard_size, c.want_guard);
  }
}

TEST(ThreadOptionsTest, DefaultsComeFromTheFlags) {
  // ThreadOptions reads the flags when it is built, so they are reset at once; later tests then
  // see 0 even if an expectation fails.
  FLAGS_default_thread_stack_size = 65536;
  FLAGS_default_thread_stack_guard = 8192;
  const ThreadOptions options;
  FLAGS_default_thread_stack_size = 0;
  FLAGS_default_thread_stack_guard = 0;
  EXPECT_EQ(options.stack_size(), 65536);
  EXPECT_EQ(options.stack_guard_size(), 8192);
  // Other defaults: scheduling class 1, realtime priority -1, and not joinable.
  EXPECT_EQ(options.scheduling_class(), 1);
  EXPECT_EQ(options.realtime_priority(), -1);
  EXPECT_FALSE(options.joinable());
}

TEST(ThreadNameTest, KernelAndRegistryNames) {
  struct Case {
    std::string prefix;
    std::string comm;
  };
  // The kernel keeps 15 characters of a thread name, so the long prefix shows as
  // "a_very-long_thr"; an empty prefix becomes "unnamed".
  const Case cases[] = {
      {"", "unnamed"},
      {"worker", "worker"},
      {"a_very-long_thread_prefix", "a_very-long_thr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    const Observed seen = RunAndObserve(ThreadOptions(), c.prefix);
    // The comm file ends with a newline, while the registry name adds "/" and the tid.
    EXPECT_EQ(seen.comm, c.comm + "\n");
    EXPECT_EQ(seen.live_name,
              absl::StrCat(c.prefix.empty() ? "unnamed" : c.prefix, "/", seen.tid));
  }
}

TEST(ThreadNameTest, ValidPrefixes) {
  // Allowed are ASCII letters, digits, - and _, with no leading digit; "ä" is rejected as
  // non-ASCII.
  const std::pair<const char*, bool> cases[] = {
      {"", true},     {"a", true},       {"_x9", true}, {"-a-", true},  {"Z09_-", true},
      {"9a", false},  {"a b", false},    {"a/b", false}, {"ä", false}, {"a.b", false},
  };
  for (const auto& [prefix, valid] : cases) {
    EXPECT_EQ(thread::IsValidThreadNamePrefix(prefix), valid) << prefix;
  }
}

TEST(ThreadNameTest, InvalidPrefixIsLoggedByTheConstructorAndKept) {
  testing::internal::CaptureStderr();
  // The constructor only logs a bad prefix and keeps it, while SetNamePrefix below dies on the
  // same prefix.
  ClosureThread thread(ThreadOptions(), "9lives", [] {});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("Thread name prefix \"9lives\" contains a disallowed character: "
                             "names may contain only A-Z, a-z, 0-9, - and _ and may not start "
                             "with a digit."));
  EXPECT_EQ(thread.name_prefix(), "9lives");
}

using ThreadDeathTest = ::testing::Test;

TEST_F(ThreadDeathTest, Misuse) {
  // The threadsafe style re-runs the test binary in the child, which is needed because threads may
  // already exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ClosureThread thread;
        thread.SetNamePrefix("9lives");
      },
      "Thread name prefix \"9lives\" contains a disallowed character\\.");
  // Each block is one misuse: Join on a thread that is not joinable, Join before Start, a second
  // Start, and SetJoinable after Start.
  EXPECT_DEATH(
      {
        ClosureThread thread(ThreadOptions(), "t", [] {});
        thread.Join();
      },
      "options_.joinable\\(\\)");
  EXPECT_DEATH(
      {
        ClosureThread thread(ThreadOptions().set_joinable(true), "t", [] {});
        thread.Join();
      },
      "Thread was not started before attempting to join");
  EXPECT_DEATH(
      {
        ClosureThread thread(ThreadOptions().set_joinable(true), "t", [] {});
        thread.Start();
        thread.Join();
        thread.Start();
      },
      "Thread is not restartable! Do not call Start\\(\\) more than once\\.");
  EXPECT_DEATH(
      {
        ClosureThread thread(ThreadOptions().set_joinable(true), "t", [] {});
        thread.Start();
        thread.SetJoinable(false);
      },
      "Check !created_ failed: Only call SetJoinable\\(\\) \\*before\\* Start!");
}

// A thread that joins itself.
class SelfJoiner : public Thread {
 public:
  SelfJoiner() : Thread(ThreadOptions().set_joinable(true), "selfjoin") {}
  // Joins its own thread, which pthread_join refuses; the library dies with the hint while the
  // main thread sleeps.
  void Run() override { Join(); }
};

TEST_F(ThreadDeathTest, SelfJoinGivesTheDeadlockHint) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SelfJoiner thread;
        thread.Start();
        sleep(30);
      },
      "Error code returned was 35\\. \\(Maybe thread tries to join itself\\?\\) See the "
      "pthread_join man page for error codes\\.");
}

TEST(ThreadTest, UnjoinedJoinableThreadLogsTheLeakLine) {
  absl::Notification ran;
  testing::internal::CaptureStderr();
  {
    // Waiting for `ran` makes sure the thread was started and ran before the destructor of an
    // unjoined joinable thread.
    ClosureThread thread(ThreadOptions().set_joinable(true), "leaky", [&ran] { ran.Notify(); });
    thread.Start();
    ran.WaitForNotification();
  }
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("Joinable thread was not joined.  This will likely leak resources "
                        "associated with the thread."));
}

TEST(ThreadTest, DetachedThreadRunsInTheCreatorsContextAndDeletesItself) {
  // The detached thread reads the creator's label; resetting it to null afterwards keeps later
  // tests on this thread unaffected.
  base::Context::Current()->set_label("creator-label");
  absl::Notification done;
  std::string label;
  StartDetachedThread("detached", [&] {
    label = base::Context::CurrentLabel();
    done.Notify();
  });
  done.WaitForNotification();
  base::Context::Current()->set_label(nullptr);
  EXPECT_EQ(label, "creator-label");
}

TEST(ThreadTest, ExitHandlersRunOnPthreadExitOnly) {
  // The handler stays registered for the rest of the process, so the counter is static.
  static std::atomic<int> handled{0};
  RegisterThreadExitHandler([] { handled.fetch_add(1); });
  {
    ClosureThread normal(ThreadOptions().set_joinable(true), "normal", [] {});
    normal.Start();
    normal.Join();
  }
  // A body that returns normally runs no exit handler.
  EXPECT_EQ(handled.load(), 0);
  testing::internal::CaptureStderr();
  {
    ClosureThread exiting(ThreadOptions().set_joinable(true), "exiting",
                          [] { pthread_exit(nullptr); });
    exiting.Start();
    exiting.Join();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  // pthread_exit runs the handler once and also writes a memory map to stderr.
  EXPECT_EQ(handled.load(), 1);
  EXPECT_THAT(err, HasSubstr("--- Memory map: ---"));
}

// The create seam: fails with `error` `failures` times, then creates.
std::atomic<int> seam_failures{0};
std::atomic<int> seam_error{0};
std::atomic<int> seam_calls{0};
// fetch_sub returns the old count, so with 20 the first 20 calls fail and the 21st creates. The
// count then stays at or below 0, so later calls create.
int FailingCreate(pthread_t* handle, const pthread_attr_t* attr, void* (*body)(void*), void* arg) {
  seam_calls.fetch_add(1);
  if (seam_failures.fetch_sub(1) > 0) return seam_error.load();
  return pthread_create(handle, attr, body, arg);
}
// uid seams: any non-zero uid for a non-root caller, 0 for root.
uid_t NotRoot() { return 1000; }
uid_t Root() { return 0; }

TEST(ThreadCreateRetryTest, EagainIsRetriedWithGrowingSleeps) {
  util::FakeClock clock(absl::UnixEpoch());
  // With the fake clock the retries record their sleeps without waiting; the 192 s of backoff take
  // no real time.
  thread::internal::ScopedStartSeamsForTesting seams({&FailingCreate, &Root, &clock});
  seam_calls = 0;
  seam_failures = 20;
  seam_error = EAGAIN;
  testing::internal::CaptureStderr();
  ClosureThread thread(ThreadOptions().set_joinable(true), "retry", [] {});
  thread.Start();
  thread.Join();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(seam_calls.load(), 21);
  const std::vector<absl::Duration> sleeps = clock.sleeps();
  ASSERT_EQ(sleeps.size(), 20u);
  absl::Duration total;
  for (size_t i = 0; i < sleeps.size(); ++i) {
    // The sleeps grow by a second each: 100 ms + i s for i = 0 to 19, a total of 20 × 0.1 + 190 =
    // 192 s.
    EXPECT_EQ(sleeps[i], absl::Milliseconds(100) + absl::Seconds(static_cast<int64_t>(i)));
    total += sleeps[i];
  }
  EXPECT_EQ(total, absl::Seconds(192));
  EXPECT_THAT(err, HasSubstr("pthread_create returned EAGAIN, trying again."));
}

// With 21 failures the retries are used up before pthread_create is reached, so the start dies.
TEST(ThreadCreateRetryDeathTest, TwentyOneEagainsAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        util::FakeClock clock(absl::UnixEpoch());
        thread::internal::ScopedStartSeamsForTesting seams({&FailingCreate, &Root, &clock});
        seam_failures = 21;
        seam_error = EAGAIN;
        ClosureThread thread(ThreadOptions(), "retry", [] {});
        thread.Start();
      },
      "pthread_create failed due to being unable to allocate resources \\(e.g. memory, tid\\) "
      "to construct the thread. This generally indicates");
}

// No clock is given: a not-permitted realtime start by a non-root user falls back to normal
// scheduling at once, so there are two calls and the policy is SCHED_OTHER.
TEST(ThreadCreateRetryTest, EpermForARealTimeThreadFallsBackWhenNotRoot) {
  thread::internal::ScopedStartSeamsForTesting seams({&FailingCreate, &NotRoot, nullptr});
  seam_calls = 0;
  seam_failures = 1;
  seam_error = EPERM;
  testing::internal::CaptureStderr();
  int policy = -1;
  ClosureThread thread(ThreadOptions().set_joinable(true).set_scheduling_class(3), "rt", [&] {
    sched_param param;
    pthread_getschedparam(pthread_self(), &policy, &param);
  });
  thread.Start();
  thread.Join();
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("###### Warning: not running as root -- can't use high-priority threads"));
  EXPECT_EQ(seam_calls.load(), 2);
  EXPECT_EQ(policy, SCHED_OTHER);
}

// As root the same EPERM is fatal, and so is any other error such as EINVAL; the message carries
// strerror's text.
TEST(ThreadCreateRetryDeathTest, EpermAsRootAndOtherErrorsAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        thread::internal::ScopedStartSeamsForTesting seams({&FailingCreate, &Root, nullptr});
        seam_failures = 1;
        seam_error = EPERM;
        ClosureThread thread(ThreadOptions().set_scheduling_class(3), "rt", [] {});
        thread.Start();
      },
      "pthread_create: Operation not permitted");
  EXPECT_DEATH(
      {
        thread::internal::ScopedStartSeamsForTesting seams({&FailingCreate, &Root, nullptr});
        seam_failures = 1;
        seam_error = EINVAL;
        ClosureThread thread(ThreadOptions(), "t", [] {});
        thread.Start();
      },
      "pthread_create: Invalid argument");
}

// A start that fails at once for a caller that can report it: no retries,
// the failure's kind, and the object as before, so that it can be started
// again.
TEST(ThreadTryStartTest, AFailedCreationIsAnErrorAndTheThreadCanBeStartedAgain) {
  struct Case {
    int error;
    absl::StatusCode code;
  };
  // EAGAIN maps to kResourceExhausted and EINVAL to kInternal; TryStart makes exactly one call and
  // no sleeps.
  for (const Case& c : {Case{EAGAIN, absl::StatusCode::kResourceExhausted},
                        Case{EINVAL, absl::StatusCode::kInternal}}) {
    SCOPED_TRACE(c.error);
    util::FakeClock clock(absl::UnixEpoch());
    thread::internal::ScopedStartSeamsForTesting seams({&FailingCreate, &Root, &clock});
    seam_calls = 0;
    seam_failures = 1;
    seam_error = c.error;
    std::atomic<int> ran{0};
    testing::internal::CaptureStderr();
    {
      ClosureThread thread(ThreadOptions().set_joinable(true), "trystart", [&ran] { ++ran; });
      int error = 0;
      const absl::Status failed = thread.TryStart(&error);
      EXPECT_EQ(failed.code(), c.code) << failed;
      EXPECT_EQ(error, c.error);
      EXPECT_THAT(failed.message(), HasSubstr(absl::StrCat("Cannot start the thread \"trystart\": ",
                                                           strerror(c.error))));
      EXPECT_EQ(seam_calls.load(), 1);
      EXPECT_TRUE(clock.sleeps().empty());
    }
    // Destroyed after the failed start: not a joinable thread left unjoined.
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::Not(HasSubstr("not joined")));
    EXPECT_EQ(ran.load(), 0);
    // The first call of `again` consumes the one failure; the second succeeds, sets error to 0,
    // and the body runs once.
    seam_failures = 1;
    ClosureThread again(ThreadOptions().set_joinable(true), "trystart", [&ran] { ++ran; });
    EXPECT_FALSE(again.TryStart().ok());
    int error = -1;
    ASSERT_TRUE(again.TryStart(&error).ok());
    EXPECT_EQ(error, 0);
    again.Join();
    EXPECT_EQ(ran.load(), 1);
  }
}

// The create seam that runs the new thread's body only after a pause, as a
// busy machine may: the thread is slow to begin.
void* (*delayed_body)(void*) = nullptr;
// Runs the real body only after 300 ms, making the new thread late to begin; the body is kept in a
// global, so only one such start may run at a time.
void* DelayedBody(void* arg) {
  absl::SleepFor(absl::Milliseconds(300));
  return delayed_body(arg);
}
int DelayingCreate(pthread_t* handle, const pthread_attr_t* attr, void* (*body)(void*),
                   void* arg) {
  delayed_body = body;
  return pthread_create(handle, attr, &DelayedBody, arg);
}

// Start returns only once the new thread runs with its records made, however
// late it begins: what it needs is taken before its creator goes on.
TEST(ThreadStartTest, StartReturnsOnceTheThreadHasItsRecords) {
  // The thread's name is checked in the registry and in the kernel's comm right after Start, with
  // no waiting.
  thread::internal::ScopedStartSeamsForTesting seams({&DelayingCreate, &Root, nullptr});
  absl::Notification stop;
  std::atomic<pid_t> tid{0};
  ClosureThread thread(ThreadOptions().set_joinable(true), "latebegin", [&] {
    tid = Gettid();
    stop.WaitForNotification();
  });
  thread.Start();
  // No wait here: the records are there when Start returns.
  const std::vector<std::string> names = LiveNames();
  bool listed = false;
  for (const std::string& name : names) listed = listed || absl::StartsWith(name, "latebegin/");
  bool named = false;
  for (const std::string& task : base_testing::DirectoryNames("/proc/self/task")) {
    named = named || ReadFile(absl::StrCat("/proc/self/task/", task, "/comm")) == "latebegin\n";
  }
  stop.Notify();
  thread.Join();
  EXPECT_TRUE(listed) << absl::StrJoin(names, " ");
  EXPECT_TRUE(named);
  EXPECT_NE(tid.load(), 0);
}

// Starts a thread and joins it: the runtime's helper threads, which the
// first start begins, run from then on.
void StartAndJoinOne() {
  // Started before any system-call filter, so the runtime's helper threads exist by the time a
  // child refuses stack mappings.
  ClosureThread first(ThreadOptions().set_joinable(true), "first", [] {});
  first.Start();
  first.Join();
}

// A thread whose alternate signal stack cannot be mapped (the mapping, and
// only it, refused as under a used-up address space, by a system-call filter
// of a child process) runs without one and says so; the process goes on and
// ends normally. A thread that cannot be created at all (its stack refused)
// is an error for TryStart, and the process goes on.
TEST(ThreadOutOfMemoryTest, NoSignalStackOrNoStackDoesNotEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // `seen` starts as its own address, a non-null value, so a body that never ran exits 4. Exit 3
  // means the filter could not be installed, and exit 0 means the thread ran without the runtime's
  // alternate stack.
  EXPECT_EXIT(
      {
        StartAndJoinOne();
        if (!RefuseStackMappings(AlternateSignalStackSize())) _exit(3);
        // (A sanitizer may give the thread an alternate stack of its own:
        // the thread's record says whether it has the runtime's.)
        void* seen = &seen;
        ClosureThread thread(ThreadOptions().set_joinable(true), "nosigstack", [&seen] {
          seen = thread::CurrentLiveThread()->alt_signal_stack_addr();
        });
        thread.Start();
        thread.Join();
        _exit(seen == nullptr ? 0 : 4);
      },
      ::testing::ExitedWithCode(0),
      "Thread \"nosigstack\": cannot map its alternate signal stack \\([0-9]+ bytes\\): Cannot "
      "allocate memory; it runs without one");
  // Length 0 refuses every MAP_STACK mapping; a 96 MiB stack cannot come from the reuse cache, so
  // creation must map it and TryStart fails with kResourceExhausted. The message is printed for
  // the expected pattern.
  EXPECT_EXIT(
      {
        StartAndJoinOne();
        if (!RefuseStackMappings(0)) _exit(3);
        std::atomic<int> ran{0};
        // Larger than any stack the system library keeps for reuse.
        ClosureThread thread(ThreadOptions().set_joinable(true).set_stack_size(int64_t{96} << 20),
                             "nostack", [&ran] { ++ran; });
        const absl::Status started = thread.TryStart();
        if (started.code() != absl::StatusCode::kResourceExhausted) _exit(4);
        fprintf(stderr, "%s\n", std::string(started.message()).c_str());
        _exit(ran.load() == 0 ? 0 : 5);
      },
      ::testing::ExitedWithCode(0),
      "Cannot start the thread \"nostack\": Resource temporarily unavailable \\(memory, the "
      "address space or the limit of processes and threads is used up\\)");
}

TEST(ThreadNameTest, GdbShowsTheKernelNames) {
  if (system("command -v gdb > /dev/null 2>&1") != 0) GTEST_SKIP() << "gdb is not installed";
  absl::Notification stop;
  std::vector<std::unique_ptr<ClosureThread>> threads;
  // The long prefix checks that the debugger shows the kernel's 15-character name.
  for (const char* prefix : {"gdbshown", "a_very-long_thread_prefix"}) {
    threads.push_back(std::make_unique<ClosureThread>(ThreadOptions().set_joinable(true), prefix,
                                                      [&stop] { stop.WaitForNotification(); }));
    threads.back()->Start();
  }
  // Let a debugger that is not this process's ancestor attach.
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  // timeout bounds a debugger that hangs, and -batch makes it detach and quit after "info
  // threads".
  const std::string command = absl::StrCat("timeout 60 gdb -nx -batch -p ", getpid(),
                                           " -ex 'info threads' 2>&1");
  const std::string output = base_testing::CommandOutput(command);
  // The threads are released and joined only after the output is in hand, so they exist while the
  // debugger looks.
  stop.Notify();
  for (auto& thread : threads) thread->Join();
  if (output.find("ptrace: Operation not permitted") != std::string::npos) {
    GTEST_SKIP() << "the machine refuses ptrace";
  }
  EXPECT_THAT(output, HasSubstr("\"gdbshown\""));
  EXPECT_THAT(output, HasSubstr("\"a_very-long_thr\""));
}

// Registry.

TEST(LiveThreadRegistryTest, MainIsRegisteredAtStartUp) {
  const std::vector<std::string> names = LiveNames();
  // The main thread's tid equals the process id, so its registry name is "main/" followed by the
  // pid.
  EXPECT_THAT(names, testing::Contains(absl::StrCat("main/", getpid())));
  ASSERT_NE(thread::current_thread_stack_record, nullptr);
  // The main thread's record has start 0, since the library did not create its stack.
  EXPECT_EQ(thread::current_thread_stack_record->stack_start, 0u);
  // The main thread reads the main bounds, which hold this frame.
  EXPECT_TRUE(CurrentThreadUsesMainStack());
  uint64_t low = 0;
  uint64_t high = 0;
  ASSERT_TRUE(GetCurrentThreadStackBounds(&low, &high));
  const uint64_t frame = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
  // The current frame must lie strictly inside the reported bounds.
  EXPECT_LT(low, frame);
  EXPECT_GT(high, frame);
}

TEST(LiveThreadRegistryTest, RegisterCurrentThreadOnceAndRemovedAtExit) {
  pid_t tid = 0;
  std::vector<std::string> during;
  std::thread raw([&] {
    tid = Gettid();
    thread::RegisterCurrentThread("raw");
    LiveThread* const first = thread::CurrentLiveThread();
    // A second registration on the same thread keeps the first record.
    thread::RegisterCurrentThread("again");  // does nothing
    EXPECT_EQ(thread::CurrentLiveThread(), first);
    EXPECT_NE(thread::current_thread_stack_record, nullptr);
    during = LiveNames();
  });
  raw.join();
  const std::string name = absl::StrCat("raw/", tid);
  EXPECT_THAT(during, testing::Contains(name));
  // After the thread has exited, its name is gone from the registry.
  EXPECT_THAT(LiveNames(), testing::Not(testing::Contains(name)));
}

TEST(LiveThreadRegistryTest, AWalkSkipsThreadsRegisteredAfterItBeganAndRemovalWaitsForIt) {
  absl::Notification in_visitor;
  absl::Notification release_visitor;
  absl::Notification registered;
  absl::Notification exit_now;
  std::atomic<bool> exited{false};
  pid_t late_tid = 0;
  std::vector<std::string> visited;
  std::thread late;
  std::thread walker([&] {
    bool first = true;
    thread::ForEachLiveThread([&](const LiveThread& t) {
      visited.push_back(t.name());
      if (first) {
        first = false;
        in_visitor.Notify();
        release_visitor.WaitForNotification();
      }
    });
  });
  // The walker is now blocked in its first visit.
  in_visitor.WaitForNotification();
  // Registered while the walk runs: not visited.
  late = std::thread([&] {
    late_tid = Gettid();
    thread::RegisterCurrentThread("late");
    registered.Notify();
    exit_now.WaitForNotification();
  });
  // late_tid is read only after `registered`, which orders it after the write on the late thread.
  registered.WaitForNotification();
  release_visitor.Notify();
  walker.join();
  // A walk does not see a thread registered after it began, but the next walk does.
  EXPECT_THAT(visited, testing::Not(testing::Contains(absl::StrCat("late/", late_tid))));
  EXPECT_THAT(LiveNames(), testing::Contains(absl::StrCat("late/", late_tid)));

  // A thread that exits while a visitor holds its record waits for it.
  absl::Notification holding;
  absl::Notification let_go;
  std::thread holder([&] {
    thread::ForEachLiveThread([&](const LiveThread& t) {
      // The visitor blocks only on the late thread's record, keeping it held.
      if (t.thread_id() != late_tid) return;
      holding.Notify();
      let_go.WaitForNotification();
    });
  });
  holding.WaitForNotification();
  std::thread exiter([&] {
    exit_now.Notify();
    late.join();
    exited = true;
  });
  // During this pause the late thread must still be stuck in its exit, waiting for the visitor to
  // let its record go.
  absl::SleepFor(absl::Milliseconds(200));
  EXPECT_FALSE(exited.load()) << "the record was freed while a visitor held it";
  let_go.Notify();
  holder.join();
  exiter.join();
  EXPECT_TRUE(exited.load());
  // With no walk left running, the non-blocking walk is expected to succeed.
  EXPECT_TRUE(thread::TryForEachLiveThread([](const LiveThread&) {}));
}

// Stack records.

TEST(ThreadStackRecordTest, BoundsAreThoseOfTheRealMappingAndTheAltStackGoesAway) {
  // A 1 MiB stack, with the default guard of 1 MiB from the flag defaults shown above.
  const Observed seen = RunAndObserve(ThreadOptions().set_stack_size(1 << 20), "stackrec");
  EXPECT_EQ(seen.low, seen.record.stack_start + seen.record.guard_size);
  // The usable range starts just above the guard, and the top reported bound is 8 bytes below the
  // mapping's end.
  EXPECT_EQ(seen.high, seen.record.stack_start + seen.record.stack_size - 8);
  EXPECT_EQ(seen.record.guard_size, size_t{1} << 20);
  // The stack mapping and the guard below it, as the kernel lists them.
  EXPECT_EQ(seen.altstack.ss_size, AlternateSignalStackSize());
  // While the thread ran, it had an enabled alternate stack of the runtime's size.
  EXPECT_EQ(seen.altstack.ss_flags & SS_DISABLE, 0);
  const std::string maps = ReadFile("/proc/self/maps");
  char needle[64];
  // Formatted as the start and end of a line in /proc/self/maps; a match after the join would mean
  // the alternate stack outlived its thread.
  snprintf(needle, sizeof(needle), "%lx-%lx ", reinterpret_cast<unsigned long>(seen.altstack.ss_sp),
           reinterpret_cast<unsigned long>(seen.altstack.ss_sp) + seen.altstack.ss_size);
  EXPECT_THAT(maps, testing::Not(HasSubstr(needle))) << "alternate stack still mapped";
}

// Whether the mappings of `maps` cover [low, high) without a gap, all with
// permissions `perms` (the kernel may list one range as several entries).
bool Covered(const std::string& maps, uintptr_t low, uintptr_t high, const std::string& perms) {
  // Lines are taken in the file's order, which is ascending address. `at` moves to each entry's
  // end, so entries 1000-2000 and 2000-3000 cover [1000, 3000); a gap or other permissions end the
  // walk with false.
  uintptr_t at = low;
  for (const absl::string_view line : absl::StrSplit(maps, '\n')) {
    unsigned long lo = 0;
    unsigned long hi = 0;
    char p[5] = {};
    // Lines that do not start with a range and permissions, such as the empty last line, are
    // skipped.
    if (sscanf(std::string(line).c_str(), "%lx-%lx %4s", &lo, &hi, p) != 3) continue;
    if (lo <= at && at < hi) {
      if (perms != p) return false;
      at = hi;
      if (at >= high) return true;
    }
  }
  return false;
}

TEST(ThreadStackRecordTest, TheRecordMatchesTheMapping) {
  std::string maps;
  ThreadStackRecord record;
  ClosureThread thread(ThreadOptions().set_joinable(true), "maps", [&] {
    record = *thread::current_thread_stack_record;
    maps = ReadFile("/proc/self/maps");
  });
  thread.Start();
  thread.Join();
  // The guard must be mapped with no access, and the rest up to the stack's end readable and
  // writable.
  EXPECT_TRUE(Covered(maps, record.stack_start, record.stack_start + record.guard_size, "---p"));
  EXPECT_TRUE(Covered(maps, record.stack_start + record.guard_size,
                      record.stack_start + record.stack_size, "rw-p"));
  // The guard at stack_start is not rw-p, so a range starting a page below it must not count as
  // covered.
  EXPECT_FALSE(Covered(maps, record.stack_start - Page(), record.stack_start + record.stack_size,
                       "rw-p"));
}

TEST(ThreadStackRecordTest, AnUnknownThreadIsReported) {
  // A thread the library neither started nor registered has no record: the bounds call fails and
  // sets low to 0, the size is -1, and stderr names the thread's tid.
  std::thread raw([] {
    testing::internal::CaptureStderr();
    uint64_t low = 1;
    uint64_t high = 1;
    EXPECT_FALSE(GetCurrentThreadStackBounds(&low, &high));
    EXPECT_EQ(low, 0u);
    EXPECT_EQ(GetCurrentThreadStackSize(), -1);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr(absl::StrCat("Unable to find current thread ", Gettid())));
  });
  raw.join();
}

}  // namespace
