/*
 * Tests WriteTaskStatus against a fresh temporary directory that SetUp names through
 * QUORIX_STATUS_DIR and TearDown unsets. The tests check STATUS and its surroundings: an unset or
 * empty variable, a longer message replaced by a shorter one, the file mode, errno being kept, the
 * optional stack link, and concurrent writers watched by a reader that catches torn messages.
 * Child processes hit a short write and a full file system, and inotifywait shows that STATUS only
 * appears by rename.
 */
#include "base/auxiliary/task_status.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "absl/debugging/internal/examine_stack.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "base/child_process_test_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using ::base_testing::MakeTempDir;
using ::base_testing::ReadFileOrEmpty;

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

bool WriteText(const std::string& text, bool with_stack_link = false) {
  return WriteTaskStatus(text.data(), text.size(), with_stack_link);
}

class TaskStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("status");
    ASSERT_FALSE(dir_.empty());
    setenv("QUORIX_STATUS_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { unsetenv("QUORIX_STATUS_DIR"); }

  std::string Status() const { return ReadFileOrEmpty(dir_ + "/STATUS"); }

  std::string dir_;
};

TEST_F(TaskStatusTest, UnsetOrEmptyDirectoryWritesNothingAndSucceeds) {
  // An empty value would otherwise name /STATUS in the root directory.
  const bool root_status_existed = Exists("/STATUS");
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    if (value == nullptr) {
      unsetenv("QUORIX_STATUS_DIR");
    } else {
      setenv("QUORIX_STATUS_DIR", value, 1);
    }
    // An unusual errno beforehand shows the call leaves it unchanged, for both the unset and the
    // set-but-empty variable.
    errno = ERANGE;
    EXPECT_TRUE(WriteText("message"));
    EXPECT_EQ(errno, ERANGE);
  }
  EXPECT_EQ(Exists("/STATUS"), root_status_existed);
  EXPECT_FALSE(Exists("/STATUS.new"));
}

TEST_F(TaskStatusTest, TheLastMessageStaysWholeAndNoTemporaryFile) {
  EXPECT_TRUE(WriteText("first message, the longer one"));
  EXPECT_TRUE(WriteText("second"));
  // Only "second" remains, with no tail of the longer first message, so the file was replaced, not
  // written over in place.
  EXPECT_EQ(Status(), "second");
  EXPECT_FALSE(Exists(dir_ + "/STATUS.new"));
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/STATUS").c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and put back at once. With umask 022
  // the expected mode is 0644; with 077 it is 0600.
  const mode_t umask_now = umask(0);
  umask(umask_now);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~umask_now);
}

TEST_F(TaskStatusTest, MissingDirectoryFailsQuietlyAndKeepsErrno) {
  setenv("QUORIX_STATUS_DIR", (dir_ + "/missing").c_str(), 1);
  // stderr goes to a file during the call to show that a directory where nothing can be created
  // logs nothing; it is restored before the checks so failures print normally.
  const int saved_stderr = dup(STDERR_FILENO);
  const std::string err_path = dir_ + "/stderr";
  const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(err_fd, STDERR_FILENO);
  errno = EDOM;
  const bool ok = WriteText("message");
  const int errno_after = errno;
  dup2(saved_stderr, STDERR_FILENO);
  close(saved_stderr);
  close(err_fd);
  EXPECT_FALSE(ok);
  EXPECT_EQ(errno_after, EDOM);
  EXPECT_EQ(ReadFileOrEmpty(err_path), "");
}

// A stack-trace hook with fixed output: "frames" when given a non-null first address, else "no
// frames", then "-here".
void EmitLink(void* const stack[], int depth, absl::debugging_internal::OutputWriter* writer,
              void* writer_arg) {
  writer(depth > 0 && stack[0] != nullptr ? "frames" : "no frames", writer_arg);
  writer("-here", writer_arg);
}

TEST_F(TaskStatusTest, StackLinkOnlyWithAHook) {
  ASSERT_EQ(absl::debugging_internal::GetDebugStackTraceHook(), nullptr);
  EXPECT_TRUE(WriteText("failed", /*with_stack_link=*/true));
  EXPECT_EQ(Status(), "failed");

  absl::debugging_internal::RegisterDebugStackTraceHook(&EmitLink);
  EXPECT_TRUE(WriteText("failed", /*with_stack_link=*/true));
  EXPECT_EQ(Status(), "failed <a href=\"frames-here\"><b>stack trace</b></a>");
  EXPECT_TRUE(WriteText("flag error", /*with_stack_link=*/false));
  EXPECT_EQ(Status(), "flag error");
  absl::debugging_internal::RegisterDebugStackTraceHook(nullptr);
}

// Messages of one letter repeated, so that a mix of two is easy to see.
std::string Message(int writer, int round) {
  // Writer 2 in round 3 gives 20000 + 291 + 2 = 20293 copies of 'c'.
  return std::string(20000 + 97 * round + writer, static_cast<char>('a' + writer));
}

TEST_F(TaskStatusTest, ConcurrentWritersLeaveOneWholeMessage) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  // A reader all along: whatever STATUS holds is one writer's whole message.
  std::thread reader([&] {
    while (!done.load()) {
      const std::string s = Status();
      if (s.empty()) continue;
      ++reads;
      // Torn if the letters differ or the length belongs to another writer: with fewer than 97
      // writers, (97 * round + writer) % 97 is the writer itself.
      if (s.find_first_not_of(s[0]) != std::string::npos || (s.size() - 20000) % 97 !=
                                                                 static_cast<size_t>(s[0] - 'a') % 97) {
        ++torn;
      }
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < kThreads; ++w) {
    writers.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        // Eight writers of 40 rounds: 320 writes racing for STATUS.new, all of which must succeed.
        if (!WriteText(Message(w, r))) ++failures;
      }
    });
  }
  for (std::thread& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
  const std::string last = Status();
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.find_first_not_of(last[0]), std::string::npos);
  // Every temporary file was renamed away.
  for (int w = 0; w < kThreads; ++w) EXPECT_FALSE(Exists(dir_ + "/STATUS.new"));
}

// A writer that cannot write everything (the file-size limit stands for a
// full disk: the first write is cut short, the next fails) reports false
// and leaves the old STATUS in place.
TEST_F(TaskStatusTest, ShortWriteFailsAndKeepsTheOldStatus) {
  ASSERT_TRUE(WriteText("old status"));
  // The block runs in a child. With SIGXFSZ ignored, passing the 4096-byte limit makes the write
  // fail with EFBIG instead of killing the child; it exits 0 only if the call returned false, kept
  // errno and left the old STATUS, and its stderr must contain the logged line.
  EXPECT_EXIT(
      {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit;
        limit.rlim_cur = limit.rlim_max = 4096;
        setrlimit(RLIMIT_FSIZE, &limit);
        errno = EDOM;
        const bool ok = WriteText(std::string(64 * 1024, 'n'));
        const bool errno_kept = errno == EDOM;
        _exit(!ok && errno_kept && Status() == "old status" ? 0 : 1);
      },
      testing::ExitedWithCode(0), "Failed to write status: File too large");
  EXPECT_EQ(Status(), "old status");
}

// The same on a real full file system: a small tmpfs in a mount namespace of
// the child's own.
TEST_F(TaskStatusTest, FullFileSystemFailsAndKeepsTheOldStatus) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child takes its own mount namespace, makes / private so the mount stays there, and mounts
  // a 32 KiB tmpfs over the status directory; exit 77 means a step was refused, and the test is
  // skipped.
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=32k") != 0) {
      _exit(77);
    }
    // The tmpfs starts empty, so the old status is written anew inside it; the 256 KiB message
    // then cannot fit.
    const bool old_ok = WriteText("old status");
    const bool full_ok = WriteText(std::string(256 * 1024, 'n'));
    _exit(old_ok && !full_ok && Status() == "old status" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Seen by inotify: STATUS only ever appears by a rename, never by writing
// into it.
TEST_F(TaskStatusTest, StatusAppearsOnlyByRename) {
  if (system("command -v inotifywait >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "inotifywait (inotify-tools) is not installed";
  }
  const std::string events_path = MakeTempDir("events") + "/events";
  const std::string ready_path = events_path + ".ready";
  const std::string command = absl::StrCat(
      "inotifywait -m -q --format '%e %f' ", dir_, " > ", events_path, " 2> ", ready_path,
      " & echo $!");
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char pid_text[32] = {};
  ASSERT_NE(fgets(pid_text, sizeof(pid_text), pipe), nullptr);
  pclose(pipe);
  const pid_t watcher = atoi(pid_text);
  // inotifywait has its watch once it reacts to a file made for the purpose.
  const std::string probe = dir_ + "/probe";
  // Touches a probe file every 10 ms, up to 200 times, until it shows among the events, so the
  // watch is in place before any status is written.
  for (int i = 0; i < 200 && ReadFileOrEmpty(events_path).find("probe") == std::string::npos; ++i) {
    close(open(probe.c_str(), O_WRONLY | O_CREAT, 0644));
    usleep(10000);
  }
  for (int round = 0; round < 20; ++round) ASSERT_TRUE(WriteText(Message(round % 5, round)));
  usleep(200000);
  kill(watcher, SIGTERM);
  waitpid(watcher, nullptr, 0);
  int moved_to = 0;
  for (absl::string_view line : absl::StrSplit(ReadFileOrEmpty(events_path), '\n',
                                               absl::SkipEmpty())) {
    const std::vector<std::string> fields = absl::StrSplit(line, ' ');
    // Events on other names, such as STATUS.new or the probe, are skipped; any event on STATUS
    // itself must be MOVED_TO, one per write.
    if (fields.size() != 2 || fields[1] != "STATUS") continue;
    EXPECT_EQ(fields[0], "MOVED_TO") << line;
    ++moved_to;
  }
  EXPECT_EQ(moved_to, 20);
}

}  // namespace
