#include "base/flag_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "absl/status/status.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/child_process_test_util.h"
#include "base/fresh_process_test_util.h"
#include "base/pipe_test_util.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(ReadFlagFileTest, RegularFilesUpToTheLimitOnly) {
  const std::string dir = base_testing::MakeTempDir("flag_file");
  ASSERT_FALSE(dir.empty());
  auto write = [&dir](const std::string& name, const std::string& text) {
    std::ofstream(dir + "/" + name, std::ios::binary) << text;
    return dir + "/" + name;
  };
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string at_limit(kMaxFlagFileBytes, 'a');
  struct Case {
    std::string path;
    absl::StatusCode code;
    std::string text_or_message;
  };
  const Case cases[] = {
      {write("small", "--a=1\n# note\n"), absl::StatusCode::kOk, "--a=1\n# note\n"},
      {write("empty", ""), absl::StatusCode::kOk, ""},
      {write("at_limit", at_limit), absl::StatusCode::kOk, at_limit},
      {write("over", at_limit + "b"), absl::StatusCode::kResourceExhausted,
       "larger than 1048576 bytes"},
      // The kernel's files, regular-looking (pagemap of length 0 and far
      // longer than the limit), are no flag files: refused unread.
      {"/proc/self/pagemap", absl::StatusCode::kFailedPrecondition, "not a regular file"},
      {"/proc/version", absl::StatusCode::kFailedPrecondition, "not a regular file"},
      {"/sys/kernel/uevent_seqnum", absl::StatusCode::kFailedPrecondition, "not a regular file"},
      {"/dev/zero", absl::StatusCode::kFailedPrecondition, "not a regular file"},
      {fifo, absl::StatusCode::kFailedPrecondition, "not a regular file"},
      {dir, absl::StatusCode::kFailedPrecondition, "not a regular file"},
      {dir + "/missing", absl::StatusCode::kNotFound, "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const absl::Time start = absl::Now();
    const absl::StatusOr<std::string> text = ReadFlagFile(c.path);
    EXPECT_LT(absl::Now() - start, absl::Seconds(10));  // a pipe without writer too
    EXPECT_EQ(text.status().code(), c.code);
    if (text.ok()) {
      EXPECT_EQ(*text, c.text_or_message);
    } else {
      EXPECT_EQ(text.status().message(), c.text_or_message);
    }
  }
}

// A terminal named as a flag file is refused, and opening it to find that
// out never makes it the controlling terminal of a process that has none (a
// daemon, a session leader): a hang-up of that terminal would end it.
TEST(ReadFlagFileTest, TerminalIsRefusedAndNeverMadeTheControllingTerminal) {
  EXPECT_PASSES_IN_CHILD_PROCESS({
    ASSERT_GE(::setsid(), 0) << std::strerror(errno);
    const base_testing::PseudoTerminal terminal;
    if (terminal.slave().empty()) GTEST_SKIP() << "no pseudo-terminal: " << std::strerror(errno);
    const absl::StatusOr<std::string> text = ReadFlagFile(terminal.slave());
    EXPECT_EQ(text.status().code(), absl::StatusCode::kFailedPrecondition) << text.status();
    EXPECT_EQ(text.status().message(), "not a regular file");
    // With a controlling terminal, /dev/tty would open.
    const int tty = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    EXPECT_LT(tty, 0) << "the terminal became the controlling terminal";
    if (tty >= 0) ::close(tty);
  });
}

}  // namespace
}  // namespace base
