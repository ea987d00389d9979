/*
 * Checks the directory list, the two environment-driven flag defaults and the fixed defaults and
 * help texts. Flag defaults and the directory list are settled at most once per process, so each
 * case runs inside EXPECT_EXIT. With the "threadsafe" style, that child is a fresh run of the test
 * binary. The child sets its environment and flags before anything reads them, then reports
 * through its exit status.
 */
#include "base/log_file_flags.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "absl/strings/str_join.h"
#include "gtest/gtest.h"

namespace {

// Flag defaults and the directory list are fixed once per process, so each
// case runs in a fresh child process (the test binary run again by the
// death-test machinery). `setup` prepares the environment and the flags;
// the child exits 0 when `observe` gives `expected`, else prints both and
// exits 1.
struct Env {
  const char* name;
  const char* value;  // null: unset
};

// Entries are applied in order, so a later entry for the same name wins over an earlier one.
void SetEnv(const std::vector<Env>& env) {
  for (const Env& e : env) {
    if (e.value == nullptr) {
      unsetenv(e.name);
    } else {
      setenv(e.name, e.value, 1);
    }
  }
}

// _exit ends the child without running atexit handlers or static destructors. The exit code is all
// the parent checks, since each EXPECT_EXIT here matches standard error against "".
[[noreturn]] void ExpectInChild(const std::function<std::string()>& observe,
                                const std::string& expected) {
  const std::string got = observe();
  if (got == expected) _exit(0);
  std::fprintf(stderr, "got      [%s]\nexpected [%s]\n", got.c_str(), expected.c_str());
  _exit(1);
}

class LogFileFlagsTest : public ::testing::Test {
 protected:
  // "threadsafe" makes each death-test child re-execute the binary instead of forking, so the
  // child starts with unread flag defaults and no directory list.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

std::string Dirs() { return absl::StrJoin(base_logging::ListLogDirectories(), ","); }

TEST_F(LogFileFlagsTest, DirectoryList) {
  struct Case {
    std::vector<Env> env;
    const char* log_dir;  // null: the flag keeps its default
    std::string expected;
  };
  // Unsets all four variables so that, for example, a TEST_TMPDIR set by the test runner cannot
  // reach a case.
  const std::vector<Env> none = {
      {"QUORIX_LOG_DIR", nullptr}, {"TEST_TMPDIR", nullptr}, {"TMPDIR", nullptr}, {"TMP", nullptr}};
  // Appends after `none`; because SetEnv goes in order, with({{"TMPDIR", "/scratch"}}) first
  // unsets TMPDIR and then sets it to /scratch.
  auto with = [&none](std::vector<Env> more) {
    std::vector<Env> env = none;
    env.insert(env.end(), more.begin(), more.end());
    return env;
  };
  // An explicit `--log_dir=""` ignores the default and falls through to the candidates: "/t/" is
  // kept, TMPDIR "" is skipped and "/m" becomes "/m/".
  const Case cases[] = {
      // log_dir alone and unchanged: no '/' added, nothing else listed.
      {with({{"TMPDIR", "/scratch"}}), "/var/log/x", "/var/log/x"},
      {none, "/var/log/x/", "/var/log/x/"},
      {with({{"TMPDIR", "/scratch"}}), nullptr, "/scratch/,/var/tmp/,/tmp/"},
      {none, nullptr, "/var/tmp/,/tmp/"},
      // Order TEST_TMPDIR, TMPDIR, TMP; empty ones skipped; '/' only when
      // missing.
      {with({{"TEST_TMPDIR", "/t/"}, {"TMPDIR", ""}, {"TMP", "/m"}}), "",
       "/t/,/m/,/var/tmp/,/tmp/"},
      // The log_dir default follows QUORIX_LOG_DIR, else TEST_TMPDIR.
      {with({{"TEST_TMPDIR", "/t"}}), nullptr, "/t"},
      {with({{"QUORIX_LOG_DIR", "/q"}, {"TEST_TMPDIR", "/t"}}), nullptr, "/q"},
      {with({{"QUORIX_LOG_DIR", ""}, {"TEST_TMPDIR", "/t"}, {"TMP", "/m"}}), nullptr, "/t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // The flag is set inside the child, before Dirs makes the first ListLogDirectories call, so
    // the build sees it.
    EXPECT_EXIT(
        {
          SetEnv(c.env);
          if (c.log_dir != nullptr) absl::SetFlag(&FLAGS_log_dir, c.log_dir);
          ExpectInChild(Dirs, c.expected);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// Exit 2 means the list existed before the first ListLogDirectories; exit 3 means the built list
// differs from the first copy after TMPDIR and `--log_dir` changed.
TEST_F(LogFileFlagsTest, DirectoryListIsBuiltOnce) {
  EXPECT_EXIT(
      {
        SetEnv({{"TEST_TMPDIR", nullptr}, {"TMP", nullptr}, {"TMPDIR", "/a"}});
        absl::SetFlag(&FLAGS_log_dir, "");
        if (base_logging::GetLogDirectories() != nullptr) _exit(2);
        const std::string first = Dirs();
        setenv("TMPDIR", "/b", 1);
        absl::SetFlag(&FLAGS_log_dir, "/c");
        const std::vector<std::string>* built = base_logging::GetLogDirectories();
        if (built == nullptr || absl::StrJoin(*built, ",") != first) _exit(3);
        ExpectInChild(Dirs, "/a/,/var/tmp/,/tmp/");
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LogFileFlagsTest, MaxLogSizeDefault) {
  struct Case {
    const char* env;  // QUORIX_MAX_LOG_MB; null: unset
    std::string expected;
  };
  // "0" and "-3" come back exactly as parsed; MaxLogSizeDefault neither raises nor clamps them.
  const Case cases[] = {{nullptr, "200"}, {"64", "64"}, {"0", "0"}, {"-3", "-3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EXIT(
        {
          SetEnv({{"QUORIX_MAX_LOG_MB", c.env}});
          ExpectInChild([] { return absl::FindCommandLineFlag("max_log_size")->DefaultValue(); },
                        c.expected);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(LogFileFlagsTest, MalformedMaxLogSizeExitsWithStatusOne) {
  // "" is rejected too (unlike in NonEmptyEnv), "12MB" has trailing text and "4294967296" is 2^32,
  // past int32.
  for (const char* bad : {"abc", "", "12MB", "4294967296"}) {
    SCOPED_TRACE(bad);
    // GetFlag forces the default to be computed; reaching _exit(0) instead gives status 0 and
    // fails the match against status 1.
    EXPECT_EXIT(
        {
          setenv("QUORIX_MAX_LOG_MB", bad, 1);
          (void)absl::GetFlag(FLAGS_max_log_size);
          _exit(0);
        },
        ::testing::ExitedWithCode(1),
        // "[file : line] RAW:" without the logging library's prefix hook,
        // "... file:line] RAW:" where a test links it.
        "log_file_flags.cc ?: ?20\\] RAW: Check absl::ParseFlag\\(val, &dflt, &err\\) failed: ");
  }
}

// Runs in the test process itself, which works because these defaults do not depend on the
// environment.
TEST(LogFileFlagsDefaults, HelpTextsAndPlainDefaults) {
  struct Case {
    const char* name;
    const char* default_value;
    const char* help;
  };
  const Case cases[] = {
      {"logbufsecs", "30",
       "When logging a new message, force a flush if any buffered messages are older than "
       "this. NOTE: this does *not* imply buffered log messages get flushed after this many "
       "seconds, or ever -- they don't, unless a new log message arrives."},
      {"stop_logging_if_full_disk", "false", "Stop attempting to log to disk if the disk is full."},
      {"log_link", "",
       "Put additional links to the log files in this directory. Has limited applicability "
       "on non-prod platforms."},
  };
  for (const Case& c : cases) {
    const absl::CommandLineFlag* flag = absl::FindCommandLineFlag(c.name);
    ASSERT_NE(flag, nullptr) << c.name;
    EXPECT_EQ(flag->DefaultValue(), c.default_value) << c.name;
    EXPECT_EQ(flag->Help(), c.help) << c.name;
  }
  // Only the help texts are checked for `log_dir` and `max_log_size`, since their defaults depend
  // on the environment.
  EXPECT_EQ(absl::FindCommandLineFlag("log_dir")->Help(),
            "If specified, logfiles are written into this directory instead of the default "
            "logging directory.");
  EXPECT_EQ(absl::FindCommandLineFlag("max_log_size")->Help(),
            "Approximate maximum log file size (in MB). A value of 0 will be silently "
            "overridden to 1.");
}

}  // namespace
