#include "base/thread_lister.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "base/child_process_test_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using ::base_testing::ChildResult;
using ::base_testing::RunChild;
using ::testing::HasSubstr;
using ::testing::Not;

// The thread ids under /proc/self/task.
std::set<pid_t> TaskIds() {
  std::set<pid_t> ids;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* entry = readdir(dir)) {
    int id;
    if (absl::SimpleAtoi(entry->d_name, &id)) ids.insert(id);
  }
  closedir(dir);
  return ids;
}

// Threads that wait until told to stop.
class Sleepers {
 public:
  explicit Sleepers(int n) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        ++started_;
        while (!stop_.load()) usleep(1000);
      });
    }
    while (started_.load() < n) usleep(1000);
  }
  ~Sleepers() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> started_{0};
  std::vector<std::thread> threads_;
};

// ---------------------------------------------------------------------------
// What a callback sees, kept in static storage: the callback runs in the
// lister, where nothing may allocate.

constexpr int kMaxIds = 4096;

struct Seen {
  int count = 0;
  pid_t ids[kMaxIds];
  int lister_pid = 0;
  // Listed threads whose status shows them stopped and traced by the
  // lister.
  int stopped_by_lister = 0;
  int va_number = 0;
  char va_text[16] = {};
};
Seen g_seen;

// Raw reads: the C library's read may be a sanitizer's interceptor.
long RawReadFile(const char* path, char* buffer, size_t size) {
  const long fd = syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const long got = syscall(SYS_read, fd, buffer, size - 1);
  syscall(SYS_close, fd);
  buffer[got > 0 ? got : 0] = '\0';
  return got;
}

// Whether /proc/<pid>/task/<tid>/status says stopped under `tracer`.
bool StoppedBy(pid_t tid, int tracer) {
  char path[64];
  char* end = path;
  const auto append = [&end](const char* text) {
    while (*text != '\0') *end++ = *text++;
    *end = '\0';
  };
  char number[16];
  const auto decimal = [&number](long value) {
    char digits[16];
    int n = 0;
    do digits[n++] = static_cast<char>('0' + value % 10);
    while ((value /= 10) > 0);
    for (int i = 0; i < n; ++i) number[i] = digits[n - 1 - i];
    number[n] = '\0';
    return number;
  };
  append("/proc/");
  append(decimal(getppid()));
  append("/task/");
  append(decimal(tid));
  append("/status");
  static char status[4096];
  if (RawReadFile(path, status, sizeof(status)) <= 0) return false;
  const char* state = strstr(status, "\nState:\t");
  const char* tracer_line = strstr(status, "\nTracerPid:\t");
  if (state == nullptr || tracer_line == nullptr) return false;
  return state[8] == 't' && atoi(tracer_line + 12) == tracer;
}

int RecordAndResume(void* parameter, int count, const pid_t* ids, va_list arguments) {
  Seen& seen = *static_cast<Seen*>(parameter);
  seen.count = count;
  seen.lister_pid = static_cast<int>(syscall(SYS_getpid));
  seen.stopped_by_lister = 0;
  for (int i = 0; i < count && i < kMaxIds; ++i) {
    seen.ids[i] = ids[i];
    if (StoppedBy(ids[i], seen.lister_pid)) ++seen.stopped_by_lister;
  }
  seen.va_number = va_arg(arguments, int);
  const char* text = va_arg(arguments, const char*);
  strncpy(seen.va_text, text, sizeof(seen.va_text) - 1);
  ResumeAllThreads(count, ids);
  errno = 1234;
  return count + 1000;
}

std::set<pid_t> Listed(const Seen& seen) { return std::set<pid_t>(seen.ids, seen.ids + seen.count); }

using Lister = int (*)(void*, ListAllThreadsCallBack, ...);

class ThreadListerTest : public ::testing::TestWithParam<Lister> {};

// Every thread is listed, stopped by the lister while the callback runs and
// let go afterwards; the callback's result, errno and variable arguments
// pass through.
TEST_P(ThreadListerTest, ListsAndStopsEveryThread) {
  Sleepers sleepers(200);
  const std::set<pid_t> before = TaskIds();
  g_seen = Seen();
  errno = 0;
  const int result = GetParam()(&g_seen, &RecordAndResume, 42, "passed");
  const int error = errno;
  EXPECT_EQ(result, g_seen.count + 1000);
  EXPECT_EQ(error, 1234);
  EXPECT_EQ(Listed(g_seen), before);
  EXPECT_EQ(g_seen.count, 201);
  EXPECT_EQ(g_seen.stopped_by_lister, g_seen.count);
  EXPECT_EQ(g_seen.va_number, 42);
  EXPECT_STREQ(g_seen.va_text, "passed");
  // Let go: nothing traces them any more.
  for (const pid_t id : before) {
    const std::string status =
        base_testing::ReadFileOrEmpty(absl::StrCat("/proc/self/task/", id, "/status"));
    EXPECT_THAT(status, HasSubstr("\nTracerPid:\t0\n")) << id;
  }
}

// A thread made while the lister reads the directory is picked up by the
// pass that follows: whatever threads exist while the callback runs (none
// can start then) are all listed.
int CompareWithTaskDirectory(void* parameter, int count, const pid_t* ids, va_list) {
  Seen& seen = *static_cast<Seen*>(parameter);
  seen.count = count;
  for (int i = 0; i < count && i < kMaxIds; ++i) seen.ids[i] = ids[i];
  // The task directory as it is now, every thread stopped.
  char path[64] = "/proc/";
  char* end = path + strlen(path);
  long pid = getppid();
  char digits[16];
  int n = 0;
  do digits[n++] = static_cast<char>('0' + pid % 10);
  while ((pid /= 10) > 0);
  while (n > 0) *end++ = digits[--n];
  strcpy(end, "/task");
  const long dir = syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  seen.stopped_by_lister = 0;  // here: directory entries missing from the list
  alignas(8) static char entries[8192];
  for (long got; (got = syscall(SYS_getdents64, dir, entries, sizeof(entries))) > 0;) {
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
      at += entry->d_reclen;
      const int id = atoi(entry->d_name);
      if (id <= 0) continue;
      bool listed = false;
      for (int i = 0; i < count; ++i) listed |= ids[i] == id;
      if (!listed) ++seen.stopped_by_lister;
    }
  }
  syscall(SYS_close, dir);
  ResumeAllThreads(count, ids);
  return 0;
}

TEST_P(ThreadListerTest, PicksUpThreadsMadeDuringTheListing) {
  std::atomic<bool> stop{false};
  std::atomic<int> made{0};
  std::vector<std::thread> made_threads;
  made_threads.reserve(600);
  std::thread spawner([&] {
    while (!stop.load() && made_threads.size() < 600) {
      made_threads.emplace_back([&] {
        while (!stop.load()) usleep(1000);
      });
      ++made;
    }
  });
  while (made.load() < 10) usleep(100);
  int listings_with_new_threads = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int attempt = 0; attempt < 50 && listings_with_new_threads < 3 &&
                        std::chrono::steady_clock::now() < deadline;
       ++attempt) {
    const std::set<pid_t> before = TaskIds();
    g_seen = Seen();
    ASSERT_EQ(GetParam()(&g_seen, &CompareWithTaskDirectory), 0) << strerror(errno);
    EXPECT_EQ(g_seen.stopped_by_lister, 0) << "threads missing from the list";
    const std::set<pid_t> listed = Listed(g_seen);
    if (!std::includes(before.begin(), before.end(), listed.begin(), listed.end())) {
      ++listings_with_new_threads;
    }
  }
  stop = true;
  spawner.join();
  for (std::thread& t : made_threads) t.join();
  EXPECT_GT(listings_with_new_threads, 0);
}

int ForgetToResume(void*, int, const pid_t*, va_list) { return 0; }

int FaultAt(void* parameter, int, const pid_t*, va_list) {
  return *static_cast<volatile int*>(parameter);
}

TEST_P(ThreadListerTest, CallbackFailures) {
  Sleepers sleepers(4);
  errno = 0;
  EXPECT_EQ(GetParam()(nullptr, &ForgetToResume), -1);
  EXPECT_EQ(errno, EINVAL);
  // A fault: the threads are let go and this process goes on.
  void* const unreadable = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(unreadable, MAP_FAILED);
  errno = 0;
  EXPECT_EQ(GetParam()(unreadable, &FaultAt), -1);
  EXPECT_EQ(errno, EFAULT);
  munmap(unreadable, 4096);
  for (const pid_t id : TaskIds()) {
    const std::string status =
        base_testing::ReadFileOrEmpty(absl::StrCat("/proc/self/task/", id, "/status"));
    EXPECT_THAT(status, HasSubstr("\nTracerPid:\t0\n")) << id;
  }
  // And listing works again.
  g_seen = Seen();
  const int result = GetParam()(&g_seen, &RecordAndResume, 1, "again");
  EXPECT_EQ(g_seen.count, 5);
  EXPECT_EQ(result, 1005);
}

INSTANTIATE_TEST_SUITE_P(BothStacks, ThreadListerTest,
                         ::testing::Values(&ListAllThreads, &ListAllThreadsOnMappedStack),
                         [](const ::testing::TestParamInfo<Lister>& info) {
                           return info.param == &ListAllThreads ? "CallerStack" : "MappedStack";
                         });

// Waits in the callback far longer than any test: the time limit, or the
// death of the process, must end the listing.
int WaitForever(void*, int, const pid_t*, va_list) {
  struct timespec pause = {3600, 0};
  for (;;) syscall(SYS_nanosleep, &pause, nullptr);
}

// A callback that never returns is ended at the time limit: -1 with
// ETIMEDOUT, every thread let go and untraced, and listing works again.
TEST(ThreadListerTimeLimitTest, CallbackThatNeverReturnsEndsAtTheLimit) {
  Sleepers sleepers(4);
  const auto start = std::chrono::steady_clock::now();
  errno = 0;
  EXPECT_EQ(ListAllThreadsOnMappedStackWithin(1, nullptr, &WaitForever), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(30));
  for (const pid_t id : TaskIds()) {
    const std::string status =
        base_testing::ReadFileOrEmpty(absl::StrCat("/proc/self/task/", id, "/status"));
    EXPECT_THAT(status, HasSubstr("\nTracerPid:\t0\n")) << id;
    EXPECT_THAT(status, Not(HasSubstr("\nState:\tt"))) << id;
  }
  g_seen = Seen();
  EXPECT_EQ(ListAllThreadsOnMappedStackWithin(30, &g_seen, &RecordAndResume, 1, "again"), 1005);
  EXPECT_EQ(g_seen.count, 5);
}

// A process killed while its lister holds its threads leaves nothing
// behind: its parent reaps it, and the lister, which shares its
// descriptors, dies with it (the pipe the process held reaches its end).
TEST(ThreadListerTimeLimitTest, ListerDiesWithTheProcess) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    // Tells the parent the listing is about to start; the write end stays
    // open in the shared table while the lister lives.
    if (write(pipe_fds[1], "x", 1) != 1) _exit(2);
    ListAllThreadsOnMappedStack(nullptr, &WaitForever);
    _exit(1);
  }
  close(pipe_fds[1]);
  char byte;
  ASSERT_EQ(read(pipe_fds[0], &byte, 1), 1);
  // Until the lister has attached to the child, i.e. the child is stopped.
  const std::string status_path = absl::StrCat("/proc/", child, "/status");
  for (int i = 0; i < 1000; ++i) {
    if (base_testing::ReadFileOrEmpty(status_path).find("\nState:\tt") != std::string::npos) {
      break;
    }
    usleep(10 * 1000);
  }
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  pid_t reaped = 0;
  for (int i = 0; i < 1000 && reaped == 0; ++i) {
    reaped = waitpid(child, &status, WNOHANG);
    if (reaped == 0) usleep(10 * 1000);
  }
  EXPECT_EQ(reaped, child) << "the killed process stays a zombie";
  // End of file: no process holds the write end any more.
  pollfd p = {pipe_fds[0], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1) << "the lister outlived the process";
  EXPECT_EQ(read(pipe_fds[0], &byte, 1), 0);
  close(pipe_fds[0]);
}

// ---------------------------------------------------------------------------
// A listing from a failure handler on a 64 KiB alternate signal stack
// with the address space used up (ulimit -v), as the core writer makes
// one: the stack set aside at start-up serves it; without that reserve the
// listing fails with ENOMEM instead of taking 64 KiB of the handler's
// stack (which used to run past its end into whatever was mapped below).

struct HandlerListing {
  int result = 0;
  int error = 0;
  int count = 0;
};
HandlerListing g_handler_listing;

int CountAndResume(void* parameter, int count, const pid_t* ids, va_list) {
  static_cast<HandlerListing*>(parameter)->count = count;
  ResumeAllThreads(count, ids);
  return count;
}

void ListFromHandler(int) {
  errno = 0;
  g_handler_listing.result = ListAllThreadsOnMappedStack(&g_handler_listing, &CountAndResume);
  g_handler_listing.error = errno;
}

// Runs in a child: lists the threads from a handler on a 64 KiB alternate
// stack with an inaccessible page below it, after lowering the
// address-space limit below what is mapped. Exit status 0: listed; 1: -1
// with ENOMEM; 2: another outcome; 3: the set-up failed. A run past the
// alternate stack's end dies by SIGSEGV.
[[noreturn]] void ListOnAlternateStackWithoutAddressSpace(bool reserve) {
  if (reserve && !ReserveListerStack()) _exit(3);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t size = 64 * 1024;
  char* const mapped = static_cast<char*>(mmap(nullptr, page + size, PROT_READ | PROT_WRITE,
                                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (mapped == MAP_FAILED || mprotect(mapped, page, PROT_NONE) != 0) _exit(3);
  stack_t stack = {};
  stack.ss_sp = mapped + page;
  stack.ss_size = size;
  if (sigaltstack(&stack, nullptr) != 0) _exit(3);
  struct sigaction action = {};
  action.sa_handler = &ListFromHandler;
  action.sa_flags = SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGUSR1, &action, nullptr) != 0) _exit(3);
  // Below what is mapped already: every new mapping fails.
  const rlimit none = {page, RLIM_INFINITY};
  if (setrlimit(RLIMIT_AS, &none) != 0) _exit(3);
  if (mmap(nullptr, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) != MAP_FAILED) _exit(3);
  raise(SIGUSR1);
  if (g_handler_listing.result == 1 && g_handler_listing.count == 1) _exit(0);
  if (g_handler_listing.result == -1 && g_handler_listing.error == ENOMEM) _exit(1);
  _exit(2);
}

TEST(ThreadListerReserveTest, HandlerOnAlternateStackWithoutAddressSpace) {
  for (const bool reserve : {true, false}) {
    SCOPED_TRACE(reserve ? "with the reserve" : "without the reserve");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) ListOnAlternateStackWithoutAddressSpace(reserve);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died by signal "
                                   << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), reserve ? 0 : 1);
  }
}

bool StraceWorks() {
  const ChildResult r = RunChild({"strace", "-o", "/dev/null", "true"});
  return WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0;
}

// A thread traced by somebody else cannot be stopped: it is left out, and
// the callback runs with the others.
TEST(ThreadListerTracedTest, ThreadTracedByAHelperIsLeftOut) {
  if (!StraceWorks()) GTEST_SKIP() << "strace is missing or cannot trace here";
  std::atomic<pid_t> traced_tid{0};
  std::atomic<bool> stop{false};
  std::thread traced([&] {
    traced_tid = static_cast<pid_t>(gettid());
    while (!stop.load()) usleep(1000);
  });
  Sleepers others(3);
  while (traced_tid.load() == 0) usleep(1000);
  const pid_t helper = fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    const std::string tid = absl::StrCat(traced_tid.load());
    execlp("strace", "strace", "-o", "/dev/null", "-p", tid.c_str(), nullptr);
    _exit(127);
  }
  const std::string status_path = absl::StrCat("/proc/self/task/", traced_tid.load(), "/status");
  bool attached = false;
  for (int i = 0; i < 500 && !attached; ++i) {
    attached = base_testing::ReadFileOrEmpty(status_path).find("\nTracerPid:\t0\n") ==
               std::string::npos;
    if (!attached) usleep(10000);
  }
  ASSERT_TRUE(attached) << "strace did not attach";
  const std::set<pid_t> all = TaskIds();
  g_seen = Seen();
  const int result = ListAllThreads(&g_seen, &RecordAndResume, 0, "");
  kill(helper, SIGTERM);
  waitpid(helper, nullptr, 0);
  stop = true;
  traced.join();
  EXPECT_EQ(result, g_seen.count + 1000);
  std::set<pid_t> expected = all;
  expected.erase(traced_tid.load());
  EXPECT_EQ(Listed(g_seen), expected);
}

// In a child run under strace (which traces its main thread only): the main
// thread cannot be stopped, and the listing fails with EPERM.
TEST(ThreadListerTracedTest, TracedMainThreadFails) {
  if (getenv("THREAD_LISTER_CHILD") != nullptr) {
    Sleepers sleepers(2);
    errno = 0;
    const int result = ListAllThreads(nullptr, &ForgetToResume);
    printf("result=%d errno=%s\n", result, result == -1 && errno == EPERM ? "EPERM" : "other");
    return;
  }
  if (!StraceWorks()) GTEST_SKIP() << "strace is missing or cannot trace here";
  const ChildResult r = RunChild(
      {"strace", "-o", "/dev/null", QUORIX_THREAD_LISTER_TEST_PATH,
       "--gtest_filter=ThreadListerTracedTest.TracedMainThreadFails"},
      {"THREAD_LISTER_CHILD=1", "ASAN_OPTIONS=detect_leaks=0"});
  EXPECT_THAT(r.stdout_text, HasSubstr("result=-1 errno=EPERM")) << r.stderr_text;
}

// What a system-call tracer sees of a listing: the clone of the lister
// (sharing memory, descriptors and file-system state, untraced, no exit
// signal) and the tracer permission granted to it and withdrawn. The lister
// itself is untraced, and a process whose every thread strace -f traces
// cannot be stopped by it: the listing fails with EPERM.
TEST(ThreadListerTracedTest, CloneAndPermissionUnderStrace) {
  if (!StraceWorks()) GTEST_SKIP() << "strace is missing or cannot trace here";
  const std::string trace = base_testing::MakeTempDir("strace") + "/trace";
  const ChildResult r = RunChild(
      {"strace", "-f", "-e", "trace=ptrace,clone,prctl", "-o", trace,
       QUORIX_THREAD_LISTER_TEST_PATH, "--gtest_filter=ThreadListerTracedTest.TracedMainThreadFails"},
      {"THREAD_LISTER_CHILD=1", "ASAN_OPTIONS=detect_leaks=0"});
  EXPECT_THAT(r.stdout_text, HasSubstr("result=-1 errno=EPERM")) << r.stderr_text;
  const std::string text = base_testing::ReadFileOrEmpty(trace);
  std::smatch match;
  ASSERT_TRUE(std::regex_search(
      text, match,
      std::regex("clone\\(child_stack=0x[0-9a-f]+, "
                 "flags=CLONE_VM\\|CLONE_FS\\|CLONE_FILES\\|CLONE_UNTRACED\\) = ([0-9]+)")))
      << text;
  const std::string lister = match[1].str();
  // Granted before the lister may attach, withdrawn at the end (without a
  // ptrace restriction in the kernel the calls fail, harmlessly).
  EXPECT_THAT(text, ::testing::ContainsRegex("clone[^\n]*\n[0-9]+ +prctl\\(PR_SET_PTRACER, " +
                                             lister + "\\) +=[^\n]*\n[0-9]+ +prctl\\("
                                             "PR_SET_PTRACER, 0\\) +="))
      << text;
}

TEST(RawDescriptorTest, OpenWriteClose) {
  const std::string dir = base_testing::MakeTempDir("raw");
  const std::string path = dir + "/report";
  const int fd = RawOpenForWrite(path.c_str());
  ASSERT_GE(fd, 0);
  const std::string text(100000, 'r');
  EXPECT_TRUE(RawWriteAll(fd, text.data(), text.size()));
  RawClose(fd);
  EXPECT_EQ(base_testing::ReadFileOrEmpty(path), text);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0664 & ~mask);
  // Replaced when opened again (an own earlier file).
  const int again = RawOpenForWrite(path.c_str());
  EXPECT_TRUE(RawWriteAll(again, "x", 1));
  RawClose(again);
  EXPECT_EQ(base_testing::ReadFileOrEmpty(path), "x");

  // A planted symbolic link is refused (the name is taken), and its
  // target left alone (base/new_file_test.cc has every other case).
  const std::string target = dir + "/target";
  const std::string link = dir + "/link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  errno = 0;
  EXPECT_EQ(RawOpenForWrite(link.c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_NE(access(target.c_str(), F_OK), 0);

  // A failed write is reported.
  const int full = open("/dev/full", O_WRONLY);
  if (full >= 0) {
    errno = 0;
    EXPECT_FALSE(RawWriteAll(full, "data", 4));
    EXPECT_EQ(errno, ENOSPC);
    close(full);
  }
  const int read_only = open(path.c_str(), O_RDONLY);
  EXPECT_FALSE(RawWriteAll(read_only, "data", 4));
  EXPECT_EQ(errno, EBADF);
  close(read_only);
}

}  // namespace
