// The CPU profile handler. Its settings are read once per process, so every
// case but the frequency table runs in a child: this test program itself,
// filtered to ProfileHandlerChild.Registers with PROFILE_HANDLER_CHILD set,
// which registers the main thread and two more and prints what the process
// looks like (its timers from /proc/self/timers, its ignored signals, the
// interval timer). Some children run under strace.
#include "base/profile-handler.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>

#include <cstdint>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/barrier.h"
#include "base/child_process_test_util.h"
#include "base/commandlineflags.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using ::base_testing::ChildResult;
using ::base_testing::ReadFileOrEmpty;
using ::base_testing::RunChild;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

// This process's POSIX timers that notify one thread with `signal`.
int ThreadTimersWithSignal(int signal) {
  const std::string timers = ReadFileOrEmpty("/proc/self/timers");
  int count = 0;
  std::vector<std::string> lines = absl::StrSplit(timers, '\n');
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (absl::StartsWith(lines[i], absl::StrCat("signal: ", signal, "/")) &&
        absl::StartsWith(lines[i + 1], "notify: signal/tid.")) {
      ++count;
    }
  }
  return count;
}

// Whether `signal` is in the SigIgn mask of /proc/self/status.
bool Ignored(int signal) {
  const std::string status = ReadFileOrEmpty("/proc/self/status");
  const size_t at = status.find("\nSigIgn:\t");
  if (at == std::string::npos) return false;
  uint64_t mask = 0;
  if (!absl::SimpleHexAtoi(status.substr(at + 9, 16), &mask)) return false;
  return (mask >> (signal - 1)) & 1;
}

long IntervalMicroseconds(int which) {
  struct itimerval value;
  getitimer(static_cast<__itimer_which>(which), &value);
  return value.it_interval.tv_sec * 1000000 + value.it_interval.tv_usec;
}

bool Running(int which) {
  struct itimerval value;
  getitimer(static_cast<__itimer_which>(which), &value);
  return value.it_value.tv_sec != 0 || value.it_value.tv_usec != 0;
}

// The child's body.
TEST(ProfileHandlerChild, Registers) {
  if (getenv("PROFILE_HANDLER_CHILD") == nullptr) GTEST_SKIP() << "runs as a child only";
  if (const char* groups = getenv("PROFILE_HANDLER_CHILD_GROUPS")) {
    SetFlagValue("install_named_signal_handlers", groups);
  }
  quorix::ProfileHandler::RegisterThread();  // as start-up does
  quorix::ProfileHandler::RegisterThread();  // a second time: nothing
  quorix::ProfileHandler* handler = quorix::ProfileHandler::Instance();
  const int which = handler->timer_type();
  printf("signal=%d timer=%d frequency=%d allowed=%d per_thread=%d\n", handler->signal_number(),
         which, handler->frequency(), handler->allowed(), handler->per_thread_timers());
  printf("first: running=%d interval_us=%ld scope=%d\n", Running(which),
         IntervalMicroseconds(which), static_cast<int>(handler->timer_scope()));
  {
    absl::Barrier* registered = new absl::Barrier(3);
    absl::Barrier* looked = new absl::Barrier(3);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&] {
        quorix::ProfileHandlerRegisterThread();  // as the thread library does
        if (registered->Block()) delete registered;
        if (looked->Block()) delete looked;
      });
    }
    if (registered->Block()) delete registered;
    printf("threads: timers=%d running=%d scope=%d\n",
           ThreadTimersWithSignal(handler->signal_number()), Running(which),
           static_cast<int>(handler->timer_scope()));
    if (looked->Block()) delete looked;
    for (std::thread& thread : threads) thread.join();
  }
  printf("after exit: timers=%d ignored=%d default=%d\n",
         ThreadTimersWithSignal(handler->signal_number()), Ignored(handler->signal_number()),
         [&] {
           struct sigaction action;
           sigaction(handler->signal_number(), nullptr, &action);
           return action.sa_handler == SIG_DFL ? 1 : 0;
         }());
  fflush(stdout);
}

ChildResult RunHandlerChild(std::vector<std::string> env, std::vector<std::string> prefix = {}) {
  env.push_back("PROFILE_HANDLER_CHILD=1");
  std::vector<std::string> argv = std::move(prefix);
  argv.push_back(QUORIX_PROFILE_HANDLER_TEST_PATH);
  argv.push_back("--gtest_filter=ProfileHandlerChild.Registers");
  return RunChild(argv, env);
}

// A tick of the process-wide CPU-time timer that a child cannot use up
// before its second thread registers. The CPU time the kernel charges a
// process grows by whole scheduler ticks (4 ms at 250 Hz), and a CPU-time
// interval timer's expiry is handled only when the charged thread next
// returns to user space: in between, the timer's remaining time reads zero.
// Once the process has used its first profile tick, a registration may
// fall into that window (often under strace, whose stops hold the charged
// thread, and on a loaded machine, where it waits for a core), take the
// running timer for a stopped one and restart it. A sanitized child uses
// about 10 ms of CPU time up to its second registration, 25 ms under
// strace; one third of a second of CPU time it never reaches. Three ticks a
// second also make the interval's whole microseconds and nanoseconds
// truncated values.
constexpr const char* kLongTick = "CPUPROFILE_FREQUENCY=3";

// The environment's variables that the handler reads, removed.
const std::vector<std::string> kClean = {
    "-CPUPROFILE_FREQUENCY", "-FREQUENCY", "-CPUPROFILE_REALTIME",
    "-CPUPROFILE_USE_PER_THREAD_TIMERS", "-PROFILE_HANDLER_CHILD_GROUPS"};

std::vector<std::string> Env(std::vector<std::string> extra) {
  std::vector<std::string> env = kClean;
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

TEST(ProfileHandlerTest, FrequencyTable) {
  const struct {
    const char* cpuprofile_frequency;  // null: unset
    const char* frequency;
    int expected;
  } cases[] = {
      {nullptr, nullptr, 100}, {"250", nullptr, 250}, {"5000", nullptr, 4000},
      {"4000", nullptr, 4000}, {"1", nullptr, 1},    {"0", nullptr, 100},
      {"-3", nullptr, 100},    {"word", nullptr, 100}, {"12x", nullptr, 100},
      {"12 ", nullptr, 100},   {"", nullptr, 100},    {nullptr, "50", 50},
      {"250", "50", 250},      {"bad", "50", 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(absl::StrCat(c.cpuprofile_frequency ? c.cpuprofile_frequency : "(unset)", " ",
                              c.frequency ? c.frequency : "(unset)"));
    if (c.cpuprofile_frequency) {
      setenv("CPUPROFILE_FREQUENCY", c.cpuprofile_frequency, 1);
    } else {
      unsetenv("CPUPROFILE_FREQUENCY");
    }
    if (c.frequency) {
      setenv("FREQUENCY", c.frequency, 1);
    } else {
      unsetenv("FREQUENCY");
    }
    EXPECT_EQ(quorix::profile_handler_internal::FrequencyFromEnvironment(), c.expected);
  }
  unsetenv("CPUPROFILE_FREQUENCY");
  unsetenv("FREQUENCY");
}

TEST(ProfileHandlerTest, DefaultsWithoutEnvironment) {
  const ChildResult r = RunHandlerChild(Env({}));
  ASSERT_TRUE(WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0) << r.stderr_text;
  EXPECT_THAT(r.stdout_text, HasSubstr("signal=27 timer=2 frequency=100 allowed=1 per_thread=0\n"));
  EXPECT_THAT(r.stdout_text, HasSubstr("first: running=1 interval_us=10000 scope=1\n"));
  // The second registration stops the running timer (scope 2), or, when
  // the child has used 24 ms of CPU time by then and the registration reads
  // the remaining time as zero (kLongTick), restarts it (scope 3). The case
  // below pins the first with a tick the child cannot use up.
  EXPECT_THAT(r.stdout_text,
              ContainsRegex("threads: timers=0 running=(0 scope=2|1 scope=3)\n"));
  EXPECT_THAT(r.stdout_text, HasSubstr("after exit: timers=0 ignored=1 default=0\n"));
}

TEST(ProfileHandlerTest, ProcessWideTimerStartedByTheFirstThreadAndStoppedByTheSecond) {
  const ChildResult r = RunHandlerChild(Env({kLongTick}));
  ASSERT_TRUE(WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0) << r.stderr_text;
  EXPECT_THAT(r.stdout_text, HasSubstr("signal=27 timer=2 frequency=3 allowed=1 per_thread=0\n"));
  EXPECT_THAT(r.stdout_text, HasSubstr("first: running=1 interval_us=333333 scope=1\n"));
  EXPECT_THAT(r.stdout_text, HasSubstr("threads: timers=0 running=0 scope=2\n"));
  EXPECT_THAT(r.stdout_text, HasSubstr("after exit: timers=0 ignored=1 default=0\n"));
}

TEST(ProfileHandlerTest, PerThreadTimersOneForEachRegisteredThread) {
  const ChildResult r =
      RunHandlerChild(Env({"CPUPROFILE_USE_PER_THREAD_TIMERS=1", kLongTick}));
  ASSERT_TRUE(WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0) << r.stderr_text;
  EXPECT_THAT(r.stdout_text, HasSubstr("signal=27 timer=2 frequency=3 allowed=1 per_thread=1\n"));
  EXPECT_THAT(r.stdout_text, HasSubstr("first: running=1 interval_us=333333 scope=1\n"));
  // The main thread's and the two threads' timers; the threads' go with
  // them. The second registration finds the process-wide timer running and
  // stops it.
  EXPECT_THAT(r.stdout_text, HasSubstr("threads: timers=3 running=0 scope=2\n"));
  EXPECT_THAT(r.stdout_text, HasSubstr("after exit: timers=1 ignored=1 default=0\n"));
}

TEST(ProfileHandlerTest, ExcludedProfilingGroupArmsNothing) {
  const ChildResult r = RunHandlerChild(Env({"CPUPROFILE_USE_PER_THREAD_TIMERS=1",
                                             "PROFILE_HANDLER_CHILD_GROUPS=failure,stackdump"}));
  ASSERT_TRUE(WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0) << r.stderr_text;
  EXPECT_THAT(r.stdout_text, HasSubstr("allowed=0"));
  EXPECT_THAT(r.stdout_text, HasSubstr("first: running=0 interval_us=0 scope=0\n"));
  EXPECT_THAT(r.stdout_text, HasSubstr("threads: timers=0 running=0 scope=0\n"));
  EXPECT_THAT(r.stdout_text, HasSubstr("after exit: timers=0 ignored=0 default=1\n"));
}

TEST(ProfileHandlerTest, RealTimeSelectsSigalrmAndTheRealTimer) {
  // Present, even empty: the value is not read.
  const ChildResult r = RunHandlerChild(
      Env({"CPUPROFILE_REALTIME=", "CPUPROFILE_USE_PER_THREAD_TIMERS=1", "FREQUENCY=50"}));
  ASSERT_TRUE(WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0) << r.stderr_text;
  EXPECT_THAT(r.stdout_text, HasSubstr("signal=14 timer=0 frequency=50 allowed=1 per_thread=0\n"));
  // The kernel re-arms a real interval timer only when its SIGALRM is
  // taken, which an ignored one never is: it fires once, 20 ms of wall time
  // after the first registration. A second registration before that finds
  // it running and stops it (scope 2, and it stays stopped); one after it,
  // which a loaded machine may delay that long, finds it stopped and starts
  // it again, as the third does (scope 3, running until its next tick). The
  // first line is read right after the start, which has seen that tick
  // only when the second registration has too.
  EXPECT_THAT(r.stdout_text,
              ContainsRegex("first: running=1 interval_us=20000 scope=1\n"
                            "threads: timers=0 running=0 scope=2\n|"
                            "first: running=[01] interval_us=20000 scope=1\n"
                            "threads: timers=0 running=[01] scope=3\n"));
  EXPECT_THAT(r.stdout_text, HasSubstr("after exit: timers=0 ignored=1 default=0\n"));
}

bool StraceWorks() {
  const ChildResult r = RunChild({"strace", "-o", "/dev/null", "true"});
  return WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0;
}

TEST(ProfileHandlerTest, TimerCallsUnderStrace) {
  if (!StraceWorks()) GTEST_SKIP() << "strace is missing or cannot trace here";
  const std::string trace = base_testing::MakeTempDir("strace") + "/trace";
  const ChildResult r = RunHandlerChild(
      Env({"CPUPROFILE_USE_PER_THREAD_TIMERS=1", kLongTick, "ASAN_OPTIONS=detect_leaks=0"}),
      {"strace", "-f", "-e", "trace=setitimer,timer_create,timer_settime,timer_delete", "-o",
       trace});
  ASSERT_TRUE(WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0) << r.stderr_text;
  const std::string text = ReadFileOrEmpty(trace);
  // "<tid> <call>(...) = <result>", in the order the calls were made.
  struct Call {
    std::string tid, text;
  };
  std::vector<Call> calls;
  static const std::regex kLine(R"(^([0-9]+) +((setitimer|timer_create|timer_settime|timer_delete)\(.*)$)");
  for (const std::string& line : std::vector<std::string>(absl::StrSplit(text, '\n'))) {
    std::smatch match;
    if (std::regex_match(line, match, kLine)) calls.push_back({match[1], match[2]});
  }
  std::vector<Call> setitimers, creates, settimes, deletes;
  for (const Call& call : calls) {
    if (absl::StartsWith(call.text, "setitimer(")) setitimers.push_back(call);
    if (absl::StartsWith(call.text, "timer_create(")) creates.push_back(call);
    if (absl::StartsWith(call.text, "timer_settime(")) settimes.push_back(call);
    if (absl::StartsWith(call.text, "timer_delete(")) deletes.push_back(call);
  }
  ASSERT_EQ(setitimers.size(), 2u) << text;
  EXPECT_THAT(setitimers[0].text,
              HasSubstr("setitimer(ITIMER_PROF, {it_interval={tv_sec=0, tv_usec=333333}, "
                        "it_value={tv_sec=0, tv_usec=333333}}"));
  EXPECT_THAT(setitimers[1].text,
              HasSubstr("setitimer(ITIMER_PROF, {it_interval={tv_sec=0, tv_usec=0}, "
                        "it_value={tv_sec=0, tv_usec=0}}"));
  EXPECT_NE(setitimers[0].tid, setitimers[1].tid) << "the second thread stops it";
  // One CPU-time timer per registered thread, each armed once with a
  // one-third-second interval; the two threads' deleted at their exit.
  ASSERT_EQ(creates.size(), 3u) << text;
  for (const Call& create : creates) {
    EXPECT_THAT(create.text, HasSubstr("sigev_signo=SIGPROF")) << text;
    EXPECT_THAT(create.text, HasSubstr("SIGEV_THREAD_ID")) << text;
  }
  EXPECT_EQ(creates[0].tid, setitimers[0].tid) << "the main thread registers first";
  ASSERT_EQ(settimes.size(), 3u) << text;
  for (const Call& settime : settimes) {
    EXPECT_THAT(settime.text, HasSubstr("it_interval={tv_sec=0, tv_nsec=333333333}")) << text;
  }
  EXPECT_EQ(deletes.size(), 2u) << text;
}

TEST(ProfileHandlerTest, NoProfilerIsRegistered) {
  EXPECT_FALSE(quorix::ProfilingRegistrationActive());
}

}  // namespace
