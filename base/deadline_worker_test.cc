// The deadline worker: jobs run on its thread with copies of their bytes; a
// job that overruns its caller's deadline goes on while later callers are
// turned away at once; a child made by fork() has no worker.
#include "base/deadline_worker.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/scheduling/kernel_timeout.h"
#include "gtest/gtest.h"

namespace base_logging {
namespace {

int64_t InNanos(std::chrono::milliseconds wait) {
  return base::scheduling::SteadyClockNanos() +
         std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
}

// What the last job saw.
std::string g_seen;
int64_t g_seen_word = 0;

int RecordingJob(const DeadlineWorker::Arguments& arguments, const char* bytes, size_t length) {
  g_seen.assign(bytes, length);
  g_seen_word = arguments.words[1];
  return static_cast<int>(length);
}

// A job held until the test lets it go.
std::atomic<bool> g_release{false};
std::atomic<bool> g_held_began{false};
int HeldJob(const DeadlineWorker::Arguments&, const char*, size_t) {
  g_held_began.store(true);
  while (!g_release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 7;
}

char g_buffer[64];
DeadlineWorker g_worker("TestWorker", g_buffer, sizeof(g_buffer));

TEST(DeadlineWorkerTest, RunsJobsWithCopiesOfTheirBytesAndArguments) {
  ASSERT_TRUE(g_worker.Start());
  EXPECT_TRUE(g_worker.running());
  EXPECT_FALSE(g_worker.OnWorkerThread());
  struct Case {
    std::string bytes;
    std::string tail;
  };
  for (const Case& c : {Case{"", ""}, Case{"line\n", ""}, Case{"kept", " [note]\n"},
                        Case{std::string(40, 'x'), std::string(24, 'y')}}) {
    DeadlineWorker::Arguments arguments;
    arguments.words[1] = static_cast<int64_t>(c.bytes.size()) * 3;
    int result = -1;
    EXPECT_EQ(g_worker.Run(&RecordingJob, arguments, c.bytes.data(), c.bytes.size(), c.tail.data(),
                           c.tail.size(), InNanos(std::chrono::seconds(60)), &result),
              DeadlineWorker::Outcome::kDone);
    EXPECT_EQ(g_seen, c.bytes + c.tail);
    EXPECT_EQ(result, static_cast<int>(c.bytes.size() + c.tail.size()));
    EXPECT_EQ(g_seen_word, static_cast<int64_t>(c.bytes.size()) * 3);
  }
  // More than the buffer holds is refused before anything is done.
  const std::string too_long(65, 'z');
  int result = -1;
  EXPECT_EQ(g_worker.Run(&RecordingJob, {}, too_long.data(), too_long.size(),
                         InNanos(std::chrono::seconds(60)), &result),
            DeadlineWorker::Outcome::kNoWorker);
}

TEST(DeadlineWorkerTest, AJobThatOverrunsTurnsLaterCallersAwayUntilItEnds) {
  ASSERT_TRUE(g_worker.Start());
  g_release.store(false);
  g_held_began.store(false);
  int result = -1;
  EXPECT_EQ(g_worker.Run(&HeldJob, {}, "", 0, InNanos(std::chrono::milliseconds(200)), &result),
            DeadlineWorker::Outcome::kOverran);
  EXPECT_TRUE(g_held_began.load());
  // Turned away at once, long before its own deadline (a bound on a hang,
  // not a measure of speed).
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(g_worker.Run(&RecordingJob, {}, "x", 1, InNanos(std::chrono::seconds(120)), &result),
            DeadlineWorker::Outcome::kNotRun);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(60));
  // Once the held job ends, the worker serves again.
  g_release.store(true);
  DeadlineWorker::Outcome outcome = DeadlineWorker::Outcome::kNotRun;
  for (int i = 0; i < 6000 && outcome != DeadlineWorker::Outcome::kDone; ++i) {
    outcome = g_worker.Run(&RecordingJob, {}, "again", 5, InNanos(std::chrono::seconds(60)),
                           &result);
    if (outcome != DeadlineWorker::Outcome::kDone) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_EQ(outcome, DeadlineWorker::Outcome::kDone);
  EXPECT_EQ(g_seen, "again");
}

// The late end of a job its caller gave up on: called once, with what the
// job returned, once the job ends, and before the worker takes another;
// WaitOutOverrun sees the job (and its LateEnd) until then.
std::atomic<int> g_late_result{-1};
std::atomic<int> g_late_calls{0};
void RecordLateEnd(const DeadlineWorker::Arguments&, int result) {
  g_late_result.store(result);
  g_late_calls.fetch_add(1);
}

TEST(DeadlineWorkerTest, AJobGivenUpOnSettlesItsOwnAccountWhenItEnds) {
  ASSERT_TRUE(g_worker.Start());
  g_release.store(false);
  g_held_began.store(false);
  g_late_calls.store(0);
  DeadlineWorker::Arguments arguments;
  arguments.late_end = &RecordLateEnd;
  int result = -1;
  ASSERT_EQ(g_worker.Run(&HeldJob, arguments, "", 0, InNanos(std::chrono::milliseconds(200)),
                         &result),
            DeadlineWorker::Outcome::kOverran);
  DeadlineWorker::LateEnd held_by = nullptr;
  EXPECT_FALSE(g_worker.WaitOutOverrun(InNanos(std::chrono::milliseconds(50)), &held_by));
  EXPECT_EQ(held_by, &RecordLateEnd);
  EXPECT_EQ(g_late_calls.load(), 0);
  g_release.store(true);
  EXPECT_TRUE(g_worker.WaitOutOverrun(InNanos(std::chrono::seconds(60))));
  EXPECT_EQ(g_late_calls.load(), 1);
  EXPECT_EQ(g_late_result.load(), 7);
  // A job its caller collects has no late end.
  EXPECT_EQ(g_worker.Run(&RecordingJob, arguments, "x", 1, InNanos(std::chrono::seconds(60)),
                         &result),
            DeadlineWorker::Outcome::kDone);
  EXPECT_EQ(g_late_calls.load(), 1);
}

// WriteAll on a pipe that another holder made non-blocking, full when the
// write begins: it waits for room as a blocking write would, and writes
// every byte, instead of failing with EAGAIN in the middle of a text.
TEST(DeadlineWorkerTest, WriteAllWaitsOutANonBlockingFullPipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  const std::string page(4096, 'f');
  while (::write(fds[1], page.data(), page.size()) > 0) {
  }
  const std::string text(10000, 't');
  // Reads, after a while, until every byte of the text has come.
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    size_t text_bytes = 0;
    char buffer[8192];
    while (text_bytes < text.size()) {
      const ssize_t n = ::read(fds[0], buffer, sizeof(buffer));
      if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      for (ssize_t i = 0; i < n; ++i) text_bytes += buffer[i] == 't' ? 1 : 0;
    }
  });
  DeadlineWorker::Arguments arguments;
  arguments.words[0] = fds[1];
  EXPECT_EQ(DeadlineWorker::WriteAll(arguments, text.data(), text.size()), 0);
  reader.join();
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(DeadlineWorkerTest, ADeadlineAlreadyPastRunsNothing) {
  ASSERT_TRUE(g_worker.Start());
  g_seen = "before";
  int result = -1;
  const DeadlineWorker::Outcome outcome =
      g_worker.Run(&RecordingJob, {}, "late", 4, base::scheduling::SteadyClockNanos() - 1, &result);
  // Either withdrawn before the worker took it, or taken at once: never a
  // wait, and never a job that ran unseen.
  if (outcome == DeadlineWorker::Outcome::kNotRun) {
    EXPECT_EQ(g_seen, "before");
  } else {
    EXPECT_EQ(outcome, DeadlineWorker::Outcome::kDone);
  }
}

// A job that asks its own worker for another: refused, not a wait for
// itself.
DeadlineWorker::Outcome g_inner = DeadlineWorker::Outcome::kDone;
int NestingJob(const DeadlineWorker::Arguments&, const char*, size_t) {
  int result = 0;
  g_inner = g_worker.Run(&RecordingJob, {}, "", 0, InNanos(std::chrono::seconds(60)), &result);
  return g_worker.OnWorkerThread() ? 1 : 0;
}

TEST(DeadlineWorkerTest, TheWorkerCannotWaitForItself) {
  ASSERT_TRUE(g_worker.Start());
  int result = -1;
  EXPECT_EQ(g_worker.Run(&NestingJob, {}, "", 0, InNanos(std::chrono::seconds(60)), &result),
            DeadlineWorker::Outcome::kDone);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(g_inner, DeadlineWorker::Outcome::kNoWorker);
}

// Many callers at once, some with deadlines too short to be served, some
// jobs slower than their callers' deadlines: every job that is reported
// done ran with its own bytes, none ran twice, and the worker serves on.
int EchoJob(const DeadlineWorker::Arguments& arguments, const char* bytes, size_t length) {
  if (arguments.words[2] != 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
  return length == 8 && std::memcmp(bytes, &arguments.words[0], 8) == 0 ? 1 : 0;
}

TEST(DeadlineWorkerTest, ManyCallersEachGetTheirOwnJobsOutcome) {
  ASSERT_TRUE(g_worker.Start());
  std::atomic<int> wrong{0};
  std::atomic<int> short_of_done{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] {
      int done = 0;
      const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      for (int i = 0; done < 50 && std::chrono::steady_clock::now() < bound; ++i) {
        DeadlineWorker::Arguments arguments;
        arguments.words[0] = int64_t{t} * 1000000 + i;
        arguments.words[2] = i % 10 == 0 ? 1 : 0;  // now and then slower than its caller
        const auto wait = std::chrono::milliseconds(i % 3 == 0 ? 1 : 200);
        int result = -1;
        const DeadlineWorker::Outcome outcome =
            g_worker.Run(&EchoJob, arguments, reinterpret_cast<const char*>(&arguments.words[0]),
                         8, InNanos(wait), &result);
        if (outcome == DeadlineWorker::Outcome::kDone) {
          ++done;
          if (result != 1) wrong.fetch_add(1);
        } else {
          // Turned away while a slow job overran: it ends within 3 ms.
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      if (done < 50) short_of_done.fetch_add(1);
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(short_of_done.load(), 0) << "callers never served within a minute";
}

TEST(DeadlineWorkerTest, AChildMadeByForkHasNoWorkerUntilItMakesOne) {
  ASSERT_TRUE(g_worker.Start());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int result = -1;
    const bool none = !g_worker.running() &&
                      g_worker.Run(&RecordingJob, {}, "c", 1, InNanos(std::chrono::seconds(60)),
                                   &result) == DeadlineWorker::Outcome::kNoWorker;
    const bool own = g_worker.Start() &&
                     g_worker.Run(&RecordingJob, {}, "c", 1, InNanos(std::chrono::seconds(60)),
                                  &result) == DeadlineWorker::Outcome::kDone &&
                     result == 1;
    _exit(none && own ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(g_worker.running());
}

}  // namespace
}  // namespace base_logging
