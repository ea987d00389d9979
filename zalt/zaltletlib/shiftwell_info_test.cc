#include "zalt/zaltletlib/shiftwell_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "gtest/gtest.h"
#include "zalt/zaltletlib/fake_task_test_util.h"

namespace zalt {
namespace {

using zalt_testing::FakeSession;
using zalt_testing::ScopedEnvVar;

// A regular file at `path` of `length` bytes, all of them a hole.
void MakeSparse(const std::string& path, off_t length) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(::ftruncate(fd, length), 0) << path;
  ::close(fd);
}

constexpr char kUnreadable[] =
    "can't read 'session.uid' - started or restored by old Karrow code?";

TEST(RunningUnderShiftwellTest, OnlyExactlyTrue) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"true", true}, {"TRUE", false},
      {"1", false},          {"", false},    {"true ", false},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    ScopedEnvVar env("RUNNING_UNDER_SHIFTWELL", value);
    EXPECT_EQ(RunningUnderShiftwell(), expected);
  }
}

TEST(ShiftwellSessionTest, NoWorkingDirectoryIsAnEmptyIdentifier) {
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnvVar env("SHIFTWELL_KARROW_WORKING_DIR", value);
    absl::StatusOr<std::string> uid = ReadShiftwellSessionFile("session.uid");
    ASSERT_TRUE(uid.ok()) << uid.status();
    EXPECT_EQ(*uid, "");
    EXPECT_EQ(GetShiftwellSessionUid(), "");
  }
}

TEST(ShiftwellSessionTest, TheWholeFileByteForByte) {
  const std::string content("s-1\n\0tail\n", 10);
  FakeSession session(content);
  ScopedEnvVar env("SHIFTWELL_KARROW_WORKING_DIR", session.work_dir());
  EXPECT_EQ(ReadShiftwellSessionFile("session.uid").value(), content);
  EXPECT_EQ(GetShiftwellSessionUid(), content);
  // More than one read's worth.
  const std::string large(100000, 'u');
  session.SetUid(large);
  EXPECT_EQ(GetShiftwellSessionUid(), large);
  session.SetUid("");
  EXPECT_EQ(ReadShiftwellSessionFile("session.uid").value(), "");
}

// Whatever stands in place of the file, the same status, at once.
TEST(ShiftwellSessionTest, UnreadableSessionFiles) {
  struct Case {
    const char* name;
    void (*make)(const std::string& path);
  };
  const Case cases[] = {
      {"missing", [](const std::string&) {}},
      {"directory", [](const std::string& path) { ::mkdir(path.c_str(), 0755); }},
      // No writer: a blocking open would wait forever.
      {"fifo", [](const std::string& path) { ::mkfifo(path.c_str(), 0644); }},
      {"device", [](const std::string& path) { ::symlink("/dev/zero", path.c_str()); }},
      // A regular file of 1 TiB holding nothing but a hole: never read to
      // its end.
      {"sparse", [](const std::string& path) { MakeSparse(path, off_t{1} << 40); }},
      {"one byte over the bound",
       [](const std::string& path) { MakeSparse(path, off_t{kMaxSessionFileBytes} + 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSession session(std::nullopt);
    c.make(session.uid_path());
    ScopedEnvVar env("SHIFTWELL_KARROW_WORKING_DIR", session.work_dir());
    absl::StatusOr<std::string> uid = ReadShiftwellSessionFile("session.uid");
    EXPECT_EQ(uid.status().code(), absl::StatusCode::kInternal);
    EXPECT_EQ(uid.status().message(), kUnreadable);
    // The caller's form never ends the process: an empty identifier.
    EXPECT_EQ(GetShiftwellSessionUid(), "");
  }
}

}  // namespace
}  // namespace zalt
