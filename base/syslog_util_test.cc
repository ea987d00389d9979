/*
 * Tests the Unix-socket sender, the flag-addressed usage-log send and UsageRecord's value forms.
 * Each receiving case starts socat on an abstract socket named with this process's id and waits
 * until /proc/net/unix lists it. It then sends and polls socat's output file for the bytes.
 * Without /usr/bin/socat those cases are skipped.
 */
#include "base/syslog_util.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/strings/str_cat.h"
#include "base/child_process_test_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

// Handed to posix_spawn so that socat runs with this test's environment.
extern char** environ;

namespace {

using ::base_testing::MakeTempDir;
using ::base_testing::ReadFileOrEmpty;
using ::testing::ElementsAre;
using ::testing::Pair;

// A name in the abstract namespace that no other test process uses.
std::string AbstractName(const std::string& stem) {
  return absl::StrCat("quorix-syslog-test-", getpid(), "-", stem);
}

bool Listening(const std::string& name) {
  // Abstract sockets appear there as "@name" at the end of a line; matching the space before and
  // the newline after keeps one name from matching a longer one that starts with it.
  return ReadFileOrEmpty("/proc/net/unix").find(" @" + name + "\n") != std::string::npos;
}

// socat receiving on the abstract socket `name` into `out_path`.
class Socat {
 public:
  Socat(const std::string& address, const std::string& out_path) {
    const std::string socat = "/usr/bin/socat";
    std::vector<std::string> args = {socat, "-u", address, "CREATE:" + out_path};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // No executable socat: pid_ stays -1, so started() is false and the test skips.
    if (access(socat.c_str(), X_OK) != 0) return;
    if (posix_spawn(&pid_, socat.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Socat() {
    // Killing and reaping here frees the socket name and leaves no zombie between cases.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

std::string WaitForContent(const std::string& path, size_t size) {
  std::string content;
  // At most 500 polls 10 ms apart, about 5 s. The content is returned even when short, so a failed
  // comparison shows what arrived.
  for (int i = 0; i < 500; ++i) {
    content = ReadFileOrEmpty(path);
    if (content.size() >= size) break;
    usleep(10000);
  }
  return content;
}

TEST(SendToUnixSocketTest, DatagramWithoutNulStreamWithNul) {
  struct Case {
    std::string kind;  // socat's address type
    std::string name;
    bool nul;
  } cases[] = {
      {"ABSTRACT-RECV", AbstractName("dgram"), false},
      {"ABSTRACT-LISTEN", AbstractName("stream"), true},
      // The longest address: "@" and 107 bytes of name are 108 bytes.
      {"ABSTRACT-RECV", AbstractName("long") + std::string(107 - AbstractName("long").size(), 'x'),
       false},
  };
  const std::string dir = MakeTempDir("syslog");
  for (const Case& c : cases) {
    // The two ABSTRACT-RECV cases differ only in name length (the "dgram" name against 107 bytes),
    // so the length keeps their output files apart.
    const std::string out = dir + "/" + c.kind + std::to_string(c.name.size());
    Socat socat(c.kind + ":" + c.name, out);
    if (!socat.started()) GTEST_SKIP() << "socat is not installed";
    // A send with nothing bound fails, so this waits up to about 5 s for socat to bind.
    for (int i = 0; i < 500 && !Listening(c.name); ++i) usleep(10000);
    ASSERT_TRUE(Listening(c.name)) << c.kind;
    const std::string address = "@" + c.name;
    ASSERT_LE(address.size(), 108u);
    EXPECT_TRUE(SendToUnixSocket(address.c_str(), "<11>prog: text", false)) << c.kind;
    // 15 bytes on a stream: the 14 of the text and its NUL.
    const std::string expected = c.nul ? std::string("<11>prog: text\0", 15) : "<11>prog: text";
    EXPECT_EQ(WaitForContent(out, expected.size()), expected) << c.kind;
  }
}

TEST(SendToUnixSocketTest, FailuresAreFalse) {
  // One byte over the limit: refused before any socket is made.
  const std::string too_long = "@" + std::string(108, 'y');
  // "@" and 108 bytes make 109, one over the 108 a path may hold.
  EXPECT_FALSE(SendToUnixSocket(too_long.c_str(), "text", false));
  // Nothing listens.
  EXPECT_FALSE(SendToUnixSocket(("@" + AbstractName("nobody")).c_str(), "text", false));
  // A path under a missing directory, taking the failure-handler branch as well.
  EXPECT_FALSE(SendToUnixSocket("/nonexistent/socket", "text", true));
}

TEST(SendToUnixSocketTest, ReceiverClosingEarlyIsFalse) {
  const std::string name = AbstractName("early");
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // The zeroed sun_path[0] makes the name abstract. The length, name size + 3, is 2 for
  // sun_family, 1 for that NUL and the name, the same as SendToUnixSocket computes from "@" +
  // name.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address),
                 static_cast<socklen_t>(name.size() + 3)),
            0);
  ASSERT_EQ(listen(listener, 1), 0);
  std::thread receiver([listener] {
    const int fd = accept(listener, nullptr, nullptr);
    // The sender's remaining send then fails rather than taking the whole text, so the result is
    // false.
    close(fd);  // reads nothing
  });
  // More than the socket buffers hold, so the send is still going on when
  // the receiver closes.
  const std::string text(8 << 20, 't');
  EXPECT_FALSE(SendToUnixSocket(("@" + name).c_str(), text.c_str(), false));
  receiver.join();
  close(listener);
}

TEST(SendUsageLogRecordTest, SendsToTheFlagsAddress) {
  const std::string name = AbstractName("flag");
  const std::string out = MakeTempDir("syslog_flag") + "/out";
  Socat socat("ABSTRACT-RECV:" + name, out);
  if (!socat.started()) GTEST_SKIP() << "socat is not installed";
  for (int i = 0; i < 500 && !Listening(name); ++i) usleep(10000);
  // The flag's update handler copies this address into the buffer SendUsageLogRecord reads.
  absl::SetFlag(&FLAGS_syslog_util_log_sockaddr, "@" + name);
  EXPECT_TRUE(SendUsageLogRecord("<11>prog: caught SIGSEGV, dumping core", true));
  // 38 is the length of the text; a datagram carries no NUL.
  EXPECT_EQ(WaitForContent(out, 38), "<11>prog: caught SIGSEGV, dumping core");
  // 109 bytes, over the limit, so the send is refused.
  absl::SetFlag(&FLAGS_syslog_util_log_sockaddr, "@" + std::string(108, 'z'));
  EXPECT_FALSE(SendUsageLogRecord("x", true));
  // Restores the default so later cases see the usual address.
  absl::SetFlag(&FLAGS_syslog_util_log_sockaddr, "/dev/log");
}

TEST(UsageRecordTest, ValuesInTheirJsonForm) {
  UsageRecord record;
  record.AddString("argv", "prog");
  record.AddString("argv", "--name=a\"b\\c\n");
  record.AddString("argv", "{\"kept\": 1}");
  record.AddString("argv", "\"quoted already\"");
  record.AddInt("build_timestamp", -42);
  record.AddString("os", "linux \"as is\"");
  // An empty value has no first byte to keep it verbatim, so it becomes two quotes.
  record.AddString("version", "");
  EXPECT_THAT(record.entries(),
              ElementsAre(Pair("argv", ElementsAre("\"prog\"", "\"--name=a\\\"b\\\\c\\n\"",
                                                   "{\"kept\": 1}", "\"quoted already\"")),
                          Pair("build_timestamp", ElementsAre("-42")),
                          Pair("os", ElementsAre("linux \"as is\"")),
                          Pair("version", ElementsAre("\"\""))));
  SendStartupUsageRecord(record);  // goes nowhere; must merely accept it
}

}  // namespace
