/*
 * Tests the signal-handler rules. A table of flag settings is checked against
 * SignalHandlerEnabled, along with the alternate-stack choice, and a forked child checks the
 * installer's flags and its respect for existing handlers. Further tests cover
 * CanInstallSignalHandler over SIGUSR2 and the parsing done by BoolFromEnvironment. Tests that
 * change flags use absl::FlagSaver, and the signal tests either restore or isolate the actions
 * they change.
 */
#include "base/signal-handler.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "absl/flags/reflection.h"
#include "base/coreutil.h"
#include "base/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

TEST(SignalHandlerEnabledTest, GroupRules) {
  // Each case sets both flags and asks about one group and signal: "-pipe" asked for hup matches
  // no item, so hup keeps its starting true, while in "failure,,bogus,999999999" only "failure"
  // matches signal 6.
  struct Case {
    bool install;
    const char* named;
    const char* group;
    int signal;
    bool enabled;
  } cases[] = {
      {true, "failure,profiling,stackdump", "failure", 11, true},
      {true, "failure,profiling,stackdump", "stackdump", 30, true},
      {true, "failure,profiling,stackdump", "hup", 1, true},
      {true, "failure,profiling,stackdump", "pipe", 13, true},
      {true, "failure,-11", "failure", 11, false},
      {true, "failure,-11", "failure", 4, true},
      {true, "-11,failure", "failure", 11, true},  // the last match wins
      {true, "-hup", "hup", 1, false},
      {true, "-pipe", "hup", 1, true},
      {true, "", "failure", 11, false},
      {true, "", "hup", 1, true},
      {true, "11", "failure", 11, true},
      {true, "11", "failure", 4, false},
      {true, "11", "profiling", 27, false},
      {true, "failure, profiling", "profiling", 27, false},  // no trimming
      {true, "failure,,bogus,999999999", "failure", 6, true},
      {true, "-failure,6", "failure", 6, true},
      {true, "failure,-failure", "failure", 6, false},
      {false, "failure,profiling,stackdump", "failure", 11, false},
      {false, "failure,profiling,stackdump", "hup", 1, true},
      {false, "-hup,-pipe", "pipe", 13, false},
  };
  // The saver restores both flags when the test ends, so the loop's assignments do not leak into
  // later tests.
  absl::FlagSaver saver;
  for (const Case& c : cases) {
    // Cases with install false still expect hup and pipe to be true unless negated, as
    // "-hup,-pipe" shows for pipe.
    FLAGS_install_signal_handlers = c.install;
    FLAGS_install_named_signal_handlers = c.named;
    EXPECT_EQ(SignalHandlerEnabled(c.group, std::strlen(c.group), c.signal), c.enabled)
        << c.install << " '" << c.named << "' " << c.group << " " << c.signal;
  }
}

TEST(SignalHandlerEnabledTest, AlternateStackOnlyForTheFailureSignals) {
  absl::FlagSaver saver;
  // This relies on --use_alternate_stack_for_signal_handlers defaulting to true.
  for (const int signal : kFailureSignals) EXPECT_TRUE(UseAlternateSignalStack(signal)) << signal;
  // 30 is the stack-dump signal; none of these is a failure signal, so each gets false.
  for (const int signal : {SIGALRM, SIGPROF, 30, SIGHUP, SIGUSR1}) {
    EXPECT_FALSE(UseAlternateSignalStack(signal)) << signal;
  }
  FLAGS_use_alternate_stack_for_signal_handlers = false;
  EXPECT_FALSE(UseAlternateSignalStack(SIGSEGV));
}

void TestHandler(int, siginfo_t*, void*) {}
void ForeignHandler(int) {}

// The installer in a child process: its own signal actions are its to
// change. The child reports through its exit code: 0 when every check held.
int InstallInChild(bool infinite_loop_mode) {
  // Forking keeps the test process's own signal actions unchanged; only the child changes and
  // checks them.
  const pid_t pid = fork();
  if (pid == 0) {
    // A handler someone installed first stays.
    signal(SIGTERM, &ForeignHandler);
    // Back to the default, whatever a sanitizer put there.
    for (const int signal : kFailureSignals) {
      // SIGTERM keeps ForeignHandler, so the installer must leave it alone.
      if (signal != SIGTERM) ::signal(signal, SIG_DFL);
    }
    // "-8" drops SIGFPE, signal 8 on Linux, from the failure group, so its action should stay at
    // the default.
    FLAGS_install_named_signal_handlers = "failure,-8";
    InstallFailureSignalHandlers(infinite_loop_mode, &TestHandler);
    struct sigaction action;
    sigaction(SIGTERM, nullptr, &action);
    // Each distinct exit code names the check that failed.
    if (action.sa_handler != &ForeignHandler) _exit(1);
    sigaction(SIGFPE, nullptr, &action);
    if (action.sa_handler != SIG_DFL) _exit(2);
    for (const int signal : {SIGSEGV, SIGILL, SIGBUS, SIGTRAP}) {
      sigaction(signal, nullptr, &action);
      if (action.sa_sigaction != &TestHandler) _exit(3);
      // SA_ONSTACK is expected because each of these is a failure signal and the alternate-stack
      // flag is on by default.
      const int expected = SA_SIGINFO | SA_ONSTACK | (infinite_loop_mode ? 0 : SA_NODEFER);
      if ((action.sa_flags & (SA_SIGINFO | SA_ONSTACK | SA_NODEFER)) != expected) _exit(4);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Returns -1 when the child did not exit normally, for example when a signal killed it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(InstallFailureSignalHandlersTest, KeepsForeignHandlersAndSetsFlags) {
  EXPECT_EQ(InstallInChild(false), 0);
  // Running both modes checks that SA_NODEFER appears only outside infinite-loop mode.
  EXPECT_EQ(InstallInChild(true), 0);
}

TEST(CanInstallSignalHandlerTest, OnlyOverDefaultOrIgnore) {
  absl::FlagSaver saver;
  struct sigaction saved;
  sigaction(SIGUSR2, nullptr, &saved);
  // "12" is SIGUSR2's number on Linux x86; group "x" matches no item, so only the number decides.
  FLAGS_install_named_signal_handlers = "12";
  signal(SIGUSR2, SIG_DFL);
  // This also needs install_signal_handlers to be true, since "x" is neither hup nor pipe.
  EXPECT_TRUE(CanInstallSignalHandler("x", 1, SIGUSR2));
  signal(SIGUSR2, SIG_IGN);
  EXPECT_TRUE(CanInstallSignalHandler("x", 1, SIGUSR2));
  signal(SIGUSR2, &ForeignHandler);
  // A real handler blocks installation even though the flags enable the signal.
  EXPECT_FALSE(CanInstallSignalHandler("x", 1, SIGUSR2));
  signal(SIGUSR2, SIG_DFL);
  FLAGS_install_named_signal_handlers = "-12";
  EXPECT_FALSE(CanInstallSignalHandler("x", 1, SIGUSR2));
  sigaction(SIGUSR2, &saved, nullptr);
}

TEST(BoolFromEnvironmentTest, UnsetTrueParsedOrTrue) {
  struct Case {
    const char* value;  // null: unset
    bool expected;
  } cases[] = {{nullptr, true}, {"false", false}, {"0", false}, {"no", false},
               {"true", true},  {"1", true},      {"maybe", true}, {"", true}};
  // Only values parsed as false give false; unset, empty and unparsable text such as "maybe" all
  // give true.
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      unsetenv("QUORIX_TEST_BOOL");
    } else {
      setenv("QUORIX_TEST_BOOL", c.value, 1);
    }
    EXPECT_EQ(BoolFromEnvironment("QUORIX_TEST_BOOL"), c.expected)
        << (c.value == nullptr ? "(unset)" : c.value);
  }
  unsetenv("QUORIX_TEST_BOOL");
}

}  // namespace
