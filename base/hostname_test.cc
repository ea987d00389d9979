/*
 * Tests GetHostnameUncached through FakeGethostname, which serves g_name and records every buffer
 * size, so suffix removal, NUL cutting, buffer doubling and the fatal paths run without the
 * machine's real name. HostnameTest installs the fake and resets its state before each test, then
 * restores the previous function afterwards. The CachedHostnameTest cases use the real system
 * call, and the last one sets a name inside a child's own UTS namespace.
 */
#include "base/hostname.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

// The fake system call: answers with `g_name`, reporting ENAMETOOLONG while
// the buffer cannot hold it and its NUL, and records the sizes it was given.
std::string g_name;
int g_errno = 0;  // when not 0, every call fails with it
// Each buffer length the fake was handed, in call order; it is compared with the expected doubling
// sequence.
std::vector<size_t> g_sizes;

int FakeGethostname(char* name, size_t length) {
  g_sizes.push_back(length);
  if (g_errno != 0) {
    // The death tests match this line to learn the last size that was tried.
    fprintf(stderr, "tried %zu\n", length);
    errno = g_errno;
    return -1;
  }
  // The NUL needs room too: a 256-character name fails at 256 and fits at 512.
  if (g_name.size() + 1 > length) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(name, g_name.data(), g_name.size());
  name[g_name.size()] = '\0';
  return 0;
}

class HostnameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = hostname_internal::SetGethostnameFunction(&FakeGethostname);
    g_errno = 0;
    g_sizes.clear();
  }
  void TearDown() override { hostname_internal::SetGethostnameFunction(previous_); }

 private:
  hostname_internal::GethostnameFunction previous_;
};

TEST_F(HostnameTest, SuffixIsRemovedOnlyAtTheFirstDot) {
  static_assert(sizeof(kProductionDomainSuffix) - 1 == 16);
  struct Case {
    std::string system_name;
    std::string hostname;
  };
  // The fake copies embedded NULs, so a NUL before the suffix keeps the suffix from being matched.
  const Case cases[] = {
      {"node7.prd.quorix.test", "node7"},
      {"node7.rack3.prd.quorix.test", "node7.rack3.prd.quorix.test"},
      {"node7", "node7"},
      {"node7.prd.quorix.test.", "node7.prd.quorix.test."},
      {".prd.quorix.test", ""},
      {std::string("node7\0.prd.quorix.test", 22), "node7"},  // cut at the NUL first
      {std::string("node8.prd.quorix.test\0junk", 26), "node8"},
  };
  for (const Case& c : cases) {
    g_name = c.system_name;
    EXPECT_EQ(GetHostnameUncached(), c.hostname) << c.system_name;
  }
}

TEST_F(HostnameTest, BufferDoublesForLongNames) {
  struct Case {
    size_t length;
    std::vector<size_t> sizes;
  };
  // A name of (2u << 20) - 1 characters plus its NUL fills 2097152 exactly, which is the largest
  // size tried.
  const Case cases[] = {
      {255, {256}},
      {256, {256, 512}},
      {300, {256, 512}},
      {5000, {256, 512, 1024, 2048, 4096, 8192}},
      {(2u << 20) - 1, {256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65536, 131072, 262144,
                        524288, 1048576, 2097152}},
  };
  for (const Case& c : cases) {
    g_sizes.clear();
    g_name = std::string(c.length, 'h');
    EXPECT_EQ(GetHostnameUncached(), g_name);
    EXPECT_EQ(g_sizes, c.sizes) << c.length;
  }
}

TEST_F(HostnameTest, FailuresAreRawFatal) {
  // Any error but ENAMETOOLONG is fatal at the first call, with size 256.
  g_errno = EPERM;
  EXPECT_DEATH(GetHostnameUncached(), "tried 256\n.*RAW: gethostname\\(\\) failed with error 1");
  // ENAMETOOLONG on every call drives the doubling up to 2097152, where the size cap ends it.
  g_errno = ENAMETOOLONG;
  EXPECT_DEATH(GetHostnameUncached(),
               "tried 2097152\n.*RAW: gethostname\\(\\) failed with error 36 and the buffer was "
               "already quite big");
}

TEST(CachedHostnameTest, ReadOnceAndKept) {
  const char* first = GetCachedHostname();
  EXPECT_EQ(first, GetCachedHostname());
  // TEST, not TEST_F: no fake is installed, so both readings use the real call.
  EXPECT_EQ(std::string(first), GetHostnameUncached());
  EXPECT_FALSE(std::string(first).empty());
}

// A child in its own UTS namespace, named with the production suffix, reads
// its short name through the real system call.
TEST(CachedHostnameTest, RealNameWithTheSuffixInAUtsNamespace) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    // Exit status 77 makes the parent skip the test rather than fail it.
    if (unshare(CLONE_NEWUTS) != 0) _exit(77);
    const char name[] = "node7.prd.quorix.test";
    if (sethostname(name, sizeof(name) - 1) != 0) _exit(78);
    const std::string read = GetHostnameUncached();  // the parent may have cached its own
    if (write(pipe_fds[1], read.data(), read.size()) != static_cast<ssize_t>(read.size())) {
      _exit(79);
    }
    _exit(0);
  }
  close(pipe_fds[1]);
  char buffer[256];
  const ssize_t n = read(pipe_fds[0], buffer, sizeof(buffer));
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "this machine refuses a UTS namespace";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(std::string(buffer, n > 0 ? n : 0), "node7");
}

}  // namespace
