/*
 * Tests of the thread dump and of running code on other threads, checked through the text the dump
 * writes. ThreadZoo parks eight named threads that carry the marks a dump prints: waiting for
 * work, a fiber name, a status label and notes. Dump runs DumpAllThreads into a StringWriter and
 * appends the summary, and SectionOf and CountOf cut that text apart so each test can check its
 * headers, frame lines, counts and marks. The RunInThread tests use Target threads that can block
 * the stack-dump signal. The last two tests cover the crash report's final hook and dumps taken
 * while threads start and exit.
 */
#include "thread/thread_dump.h"

#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "absl/base/config.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "base/context.h"
#include "base/log_capture.h"
#include "base/process_state.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "thread/fiber/internal/domain_test_util.h"
#include "thread/live_thread.h"
#include "thread/notification_for_test.h"
#include "thread/run_in_thread.h"
#include "thread/thread.h"
#include "thread/thread_marks.h"

namespace thread {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using thread::testing_util::WaitUntil;

// The kernel thread id of the caller; RecordTid stores it so the tests can compare it with
// LiveThread::thread_id().
pid_t Tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Collects a dump into one string and also keeps the size of the largest piece and the path of
// each kernel stack; every accessor takes mu_ and returns a copy.
class StringWriter : public ThreadStackWriter {
 public:
  void Write(const char* text, size_t length) override {
    absl::MutexLock lock(&mu_);
    // LongTextsReachTheWriterWhole reads this to check that the printer hands over its buffer
    // before it overflows.
    largest_piece_ = std::max(largest_piece_, length);
    out_.append(text, length);
  }
  // The path is recorded in its own locked block, and the lock is released before Write is called:
  // Write takes mu_ again, and absl::Mutex is not reentrant, so holding it across the call would
  // deadlock.
  void WriteKernelStack(const char* text, size_t length, const char* path) override {
    {
      absl::MutexLock lock(&mu_);
      kernel_paths_.push_back(path);
    }
    Write(text, length);
  }
  std::string out() {
    absl::MutexLock lock(&mu_);
    return out_;
  }
  size_t largest_piece() {
    absl::MutexLock lock(&mu_);
    return largest_piece_;
  }
  std::vector<std::string> kernel_paths() {
    absl::MutexLock lock(&mu_);
    return kernel_paths_;
  }

 private:
  absl::Mutex mu_;
  std::string out_;
  size_t largest_piece_ = 0;
  std::vector<std::string> kernel_paths_;
};

// Eight named threads: four idle (waiting for work), one running a named
// fiber, one with a status label and two notes, two plain waiters.
class ThreadZoo {
 public:
  // Each thread stores its registry name and then runs its body, and every body ends in Park.
  // Waiting until ready_ reaches 8 (four idle, fibered, labelled and two busy threads) means every
  // mark is set before a test dumps.
  ThreadZoo() {
    for (int i = 0; i < 4; ++i) {
      Add(absl::StrCat("idle-", i), [this] {
        // Marks the thread as waiting for work for as long as it is parked, which is what
        // skip_waiting leaves out of the printout.
        ScopedWaitingForWork waiting;
        Park();
      });
    }
    Add("fibered", [this] {
      static constexpr char kFiber[] = "request-fiber";
      // The length leaves out the NUL: sizeof gives 14 for "request-fiber", so 13 characters are
      // passed.
      SetCurrentFiberName(kFiber, sizeof(kFiber) - 1);
      Park();
      SetCurrentFiberName(nullptr, 0);
    });
    Add("labelled", [this] {
      // The dump prints the label as the "status:" line and each note as a "note:" line, in the
      // order the notes were added.
      base::Context::Current()->set_label("serving request 42");
      CurrentLiveThread()->AddNote("client 7");
      CurrentLiveThread()->AddNote("phase 2");
      Park();
      base::Context::Current()->set_label(nullptr);
    });
    Add("busy-0", [this] { Park(); });
    Add("busy-1", [this] { Park(); });
    for (auto& thread : threads_) thread->Start();
    // An EXPECT is used because a constructor cannot stop the test; if the wait times out, the
    // tests go on with fewer parked threads.
    EXPECT_TRUE(WaitUntil([this] { return ready_.load() == 8; }));
  }
  // Release comes before the joins; otherwise Join would wait forever on threads blocked in Park.
  ~ThreadZoo() {
    release_.Notify();
    for (auto& thread : threads_) thread->Join();
  }

  // The registry names ("<prefix>/<tid>") of the zoo's threads by prefix.
  std::string NameOf(const std::string& prefix) {
    // A linear search; it returns an empty string for a prefix no thread registered.
    absl::MutexLock lock(&mu_);
    for (const auto& [p, name] : names_) {
      if (p == prefix) return name;
    }
    return "";
  }
  std::vector<std::string> Names() {
    absl::MutexLock lock(&mu_);
    std::vector<std::string> names;
    for (const auto& entry : names_) names.push_back(entry.second);
    return names;
  }

 private:
  // Threads are only created here; the constructor starts them once all eight exist. The wrapper
  // stores the name before body runs, so any thread counted by Park is already in names_.
  void Add(const std::string& prefix, std::function<void()> body) {
    threads_.push_back(std::make_unique<ClosureThread>(
        ThreadOptions().set_joinable(true), prefix, [this, prefix, body] {
          {
            absl::MutexLock lock(&mu_);
            names_.emplace_back(prefix, CurrentLiveThread()->name());
          }
          body();
        }));
  }
  void Park() {
    // The count is raised before blocking, so reaching 8 means every body has set its marks and is
    // about to wait.
    ready_.fetch_add(1);
    release_.WaitForNotification();
  }

  absl::Mutex mu_;
  std::vector<std::pair<std::string, std::string>> names_;
  std::atomic<int> ready_{0};
  thread_testing::Notification release_;
  std::vector<std::unique_ptr<ClosureThread>> threads_;
};

// The dump's section of the thread named `name`: from its header to the
// next header (or the summary).
std::string SectionOf(const std::string& dump, const std::string& name) {
  // For example, with name "busy-0/1234" the marker is " (name: busy-0/1234) stack: ---\n". The
  // section begins at the "--- Thread " before it and ends at the next header or at "----
  // Processed ", whichever comes first; an absent name gives "".
  const std::string marker = absl::StrCat(" (name: ", name, ") stack: ---\n");
  const size_t at = dump.find(marker);
  if (at == std::string::npos) return "";
  const size_t start = dump.rfind("--- Thread ", at);
  size_t end = dump.find("--- Thread ", at);
  const size_t summary = dump.find("---- Processed ", at);
  // The summary ends the section when no header follows, or when it comes before the next header;
  // if neither is found, substr runs to the end of the text.
  if (end == std::string::npos || (summary != std::string::npos && summary < end)) end = summary;
  return dump.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  // The search resumes one byte past each match, so overlapping matches would also be counted.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// How long a dump waits for each thread. Under ThreadSanitizer a signal
// reaches a thread only at its next intercepted call: a thread that waits
// in a raw futex call of the runtime's own (the "Logger" thread, the
// watchers) is not captured at all there, so the wait is shorter.
#ifdef ABSL_HAVE_THREAD_SANITIZER
constexpr int kDumpTimeoutMs = 5000;
// Decides whether the tests may require zero failures or only a non-negative count.
constexpr bool kEveryThreadAnswers = false;
#else
constexpr int kDumpTimeoutMs = 20000;
constexpr bool kEveryThreadAnswers = true;
#endif

// non_blocking stays false, so DumpAllThreads does not give up on a busy registry and failures is
// a count of at least 0.
std::string Dump(bool raw, bool skip_waiting, int* failures) {
  StringWriter writer;
  ThreadStackPrinter printer(&writer, raw, skip_waiting);
  ThreadDumpOptions options;
  options.printer = &printer;
  options.timeout_ms = kDumpTimeoutMs;
  *failures = DumpAllThreads(options, nullptr);
  printer.WriteSummary(*failures);
  return writer.out();
}

TEST(ThreadDumpTest, RawDumpShowsEveryThreadWithItsMarks) {
  ThreadZoo zoo;
  int failures = -2;
  const std::string dump = Dump(/*raw=*/true, /*skip_waiting=*/false, &failures);
  EXPECT_GE(failures, 0);
  if (kEveryThreadAnswers) {
    EXPECT_EQ(failures, 0) << dump;
  }
  ASSERT_EQ(zoo.Names().size(), 8u);
  for (const std::string& name : zoo.Names()) {
    const std::string section = SectionOf(dump, name);
    ASSERT_FALSE(section.empty()) << name << "\n" << dump;
    EXPECT_THAT(section, Not(HasSubstr("could not fetch userspace stack trace")));
    const std::vector<std::string> lines = absl::StrSplit(section, '\n', absl::SkipEmpty());
    EXPECT_TRUE(std::regex_match(lines[0],
                                 std::regex("--- Thread [0-9a-f]+ \\(name: " + name +
                                            "\\) stack: ---")))
        << lines[0];
    // The stack use is either a KiB count or "?" when it is not known.
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("stack used: (\\d+ KiB|\\?) of \\d+ KiB")))
        << lines[1];
    bool creator = false;
    int frame_lines = 0;
    for (const std::string& line : lines) {
      // The creator line is tested first because it also begins with five spaces and would
      // otherwise be counted as a frame line.
      if (line.rfind("      creator:", 0) == 0) {
        creator = true;
        EXPECT_TRUE(std::regex_match(line, std::regex("      creator:( 0x[0-9a-f]+)+"))) << line;
      } else if (line.rfind("     ", 0) == 0) {
        ++frame_lines;
        // Raw frames are addresses after five or six spaces and are wrapped so that no line passes
        // 79 columns.
        EXPECT_TRUE(std::regex_match(line, std::regex("      ?(0x[0-9a-f]+)( 0x[0-9a-f]+)*")))
            << line;
        EXPECT_LE(line.size(), 79u) << line;
      }
    }
    EXPECT_TRUE(creator) << section;
    EXPECT_GE(frame_lines, 1) << section;
  }
  const std::string fibered = SectionOf(dump, zoo.NameOf("fibered"));
  EXPECT_THAT(fibered, HasSubstr("\nfiber_name: request-fiber\n"));
  const std::string labelled = SectionOf(dump, zoo.NameOf("labelled"));
  EXPECT_THAT(labelled, HasSubstr("\nstatus: serving request 42\nnote: client 7\nnote: phase 2\n"));
  // The notes were added before the capture, so the out-of-date warning that
  // NotesNewerThanTheStackAreFlagged expects must not appear here.
  EXPECT_THAT(labelled, Not(HasSubstr("WARNING")));
  EXPECT_THAT(SectionOf(dump, zoo.NameOf("busy-0")), Not(HasSubstr("status:")));

  const int headers = CountOf(dump, "--- Thread ");
  // Nothing is skipped in this dump, so the processed count must equal the number of headers.
  EXPECT_GE(headers, 9);  // the zoo, this thread, the watchers
  EXPECT_THAT(dump, HasSubstr(absl::StrFormat("---- Processed %d threads ----\n", headers)));
  EXPECT_THAT(dump, Not(HasSubstr("---- Skipped printing")));
  // Threads without a stack trace are reported only when some capture failed.
  if (failures == 0) {
    EXPECT_THAT(dump, Not(HasSubstr("---- No stack trace")));
  }
  EXPECT_THAT(dump, HasSubstr("--- Memory map: ---\n"));
}

TEST(ThreadDumpTest, SymbolizedDumpNamesTheFunctions) {
  ThreadZoo zoo;
  int failures = -2;
  const std::string dump = Dump(/*raw=*/false, /*skip_waiting=*/false, &failures);
  EXPECT_GE(failures, 0);
  if (kEveryThreadAnswers) {
    EXPECT_EQ(failures, 0);
  }
  const std::string section = SectionOf(dump, zoo.NameOf("busy-1"));
  EXPECT_THAT(section, HasSubstr("Thread::ThreadBody"));
  // A symbolized frame reads "    @ ", the address, two spaces, then the symbol.
  EXPECT_TRUE(std::regex_search(section, std::regex("\n    @ +0x[0-9a-f]+  \\S")));
  EXPECT_TRUE(std::regex_search(section, std::regex("\ncreator:( 0x[0-9a-f]+)+\n"))) << section;
  // This thread is captured directly.
  const std::string self = SectionOf(dump, CurrentLiveThread()->name());
  // The dumping thread captures its own stack, so the frames include this test's own function.
  EXPECT_THAT(self, HasSubstr("SymbolizedDumpNamesTheFunctions"));
}

TEST(ThreadDumpTest, SkipsThreadsWaitingForWork) {
  ThreadZoo zoo;
  int failures = -2;
  const std::string dump = Dump(/*raw=*/true, /*skip_waiting=*/true, &failures);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(SectionOf(dump, zoo.NameOf(absl::StrCat("idle-", i))), "");
  }
  EXPECT_NE(SectionOf(dump, zoo.NameOf("busy-0")), "");
  std::smatch skipped;
  ASSERT_TRUE(std::regex_search(
      dump, skipped,
      std::regex("---- Skipped printing (\\d+) uninteresting threads waiting for work ----\n")));
  std::smatch processed;
  ASSERT_TRUE(std::regex_search(dump, processed, std::regex("---- Processed (\\d+) threads ----")));
  // The four idle threads and the watchers, which sleep marked as waiting.
  EXPECT_GE(std::stoi(skipped[1]), 4);
  // Each processed thread is either printed with a header or counted as skipped: headers + skipped
  // = processed.
  EXPECT_EQ(CountOf(dump, "--- Thread ") + std::stoi(skipped[1]), std::stoi(processed[1]));
}

// Returns the last record with that name, or null; the pointer is kept after the walk ends.
const LiveThread* FindRecord(const std::string& name) {
  const LiveThread* found = nullptr;
  ForEachLiveThread([&](const LiveThread& t) {
    if (name == t.name()) found = &t;
  });
  return found;
}

TEST(ThreadDumpTest, LongTextsReachTheWriterWhole) {
  ThreadZoo zoo;
  // A thread of the zoo has a creator stack; it stays registered while the
  // zoo lives.
  const LiveThread* record = FindRecord(zoo.NameOf("busy-0"));
  ASSERT_NE(record, nullptr);
  ThreadCapture capture;
  // The capture runs on the test thread but takes busy-0's record, which gives real creator
  // frames. Then 64 fake frames (0x7f0000001000 and on, 16 apart) and a 999-byte status push one
  // thread's text past the 2,048-byte buffer.
  CaptureCurrentThread(nullptr, record, &capture);
  capture.depth = ThreadCapture::kMaxFrames;
  for (int i = 0; i < ThreadCapture::kMaxFrames; ++i) {
    capture.frames[i] = reinterpret_cast<void*>(0x7f0000001000 + 16 * i);
  }
  std::string status(ThreadCapture::kMaxStatus, 's');
  // The NUL is copied too (size() + 1), so status ends at index kMaxStatus, its last slot.
  memcpy(capture.status, status.c_str(), status.size() + 1);
  // Matching the record's version keeps the out-of-date warning out of this output.
  capture.notes_version = record->notes_version();
  for (bool raw : {true, false}) {
    StringWriter writer;
    ThreadStackPrinter printer(&writer, raw, false);
    printer.Print(*record, &capture);
    const std::string out = writer.out();
    EXPECT_LE(writer.largest_piece(), 2047u);
    EXPECT_THAT(out, HasSubstr("status: " + status + "\n"));
    for (int i = 0; i < ThreadCapture::kMaxFrames; ++i) {
      EXPECT_THAT(out, HasSubstr(absl::StrFormat("%p", capture.frames[i]))) << i;
    }
    for (int i = 0; i < record->creator_depth(); ++i) {
      EXPECT_THAT(out, HasSubstr(absl::StrFormat(" %p", record->creator_frames()[i])));
    }
  }
}

TEST(ThreadDumpTest, NotesNewerThanTheStackAreFlagged) {
  LiveThread* const self = CurrentLiveThread();
  ASSERT_NE(self, nullptr);
  ThreadCapture capture;
  // The capture is taken before AddNote, so the record's notes_version moves past the capture's
  // and the printer flags the notes.
  CaptureCurrentThread(nullptr, self, &capture);
  self->AddNote("changed after the capture");
  StringWriter writer;
  ThreadStackPrinter printer(&writer, true, false);
  printer.Print(*self, &capture);
  // Notes are cleared before any check, so a failed expectation does not leave a note on this
  // thread for later tests.
  self->ClearNotes();
  const std::string out = writer.out();
  EXPECT_TRUE(std::regex_search(
      out, std::regex("\n\\(WARNING: Thread notes may be out of date with stack trace\\.[^\n]*\\)\n"
                      "note: changed after the capture\n")))
      << out;
}

TEST(ThreadDumpTest, WithoutACaptureTheKernelStackIsShown) {
  ThreadZoo zoo;
  const LiveThread* record = FindRecord(zoo.NameOf("busy-1"));
  ASSERT_NE(record, nullptr);
  StringWriter writer;
  ThreadStackPrinter printer(&writer, true, false);
  // A null capture makes the printer fall back to the kernel stack; reading that file may fail, so
  // either the error line or exactly one path is accepted.
  printer.Print(*record, nullptr);
  const std::string out = writer.out();
  EXPECT_THAT(out, HasSubstr("\nstatus: could not fetch userspace stack trace, showing kernel "
                             "stack instead.\n"));
  const std::string path = absl::StrFormat("/proc/self/task/%d/stack", record->thread_id());
  if (writer.kernel_paths().empty()) {
    EXPECT_THAT(out, HasSubstr("ERROR: Failed to read kernel stack from " + path + ". "));
  } else {
    EXPECT_EQ(writer.kernel_paths(), std::vector<std::string>{path});
  }
}

TEST(ThreadDumpTest, SummaryLinesAreCut) {
  StringWriter writer;
  ThreadStackPrinter printer(&writer, true, false);
  // -1 ends the summary after the skipped count, and with nothing skipped only the processed line
  // is written: no failed count and no memory map.
  printer.WriteSummary(-1);
  EXPECT_EQ(writer.out(), "---- Processed 0 threads ----\n");
}

// ---------------------------------------------------------------------------
// Running code on another thread.

void RecordTid(void* argument, const ucontext_t* context, const LiveThread* self) {
  // Runs on the target thread and stores that thread's id, so the caller can see where it ran.
  static_cast<std::atomic<pid_t>*>(argument)->store(Tid());
}

// A thread of the library that waits until released, with signal 30
// blocked when asked.
class Target {
 public:
  // The signal is blocked before the name is published and started_ is notified, so the mask is
  // already in place when the constructor returns. With exit_at_once the thread returns at once
  // instead of waiting for release_.
  explicit Target(bool block_signal, bool exit_at_once = false) {
    thread_ = std::make_unique<ClosureThread>(
        ThreadOptions().set_joinable(true), "target", [this, block_signal, exit_at_once] {
          if (block_signal) {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, kStackDumpSignal);
            pthread_sigmask(SIG_BLOCK, &set, nullptr);
          }
          name_ = CurrentLiveThread()->name();
          started_.Notify();
          if (!exit_at_once) release_.WaitForNotification();
        });
    thread_->Start();
    started_.WaitForNotification();
  }
  ~Target() {
    release_.Notify();
    thread_->Join();
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  thread_testing::Notification started_;
  thread_testing::Notification release_;
  std::unique_ptr<ClosureThread> thread_;
};

// Runs `body` on the record named `name` while a walk pins it.
template <typename Body>
void WithRecord(const std::string& name, Body body) {
  bool seen = false;
  // The body runs inside the walk; seen makes a missing name fail the test.
  ForEachLiveThread([&](const LiveThread& t) {
    if (name != t.name()) return;
    seen = true;
    body(t);
  });
  EXPECT_TRUE(seen) << name;
}

TEST(RunInThreadTest, RunsOnTheTarget) {
  Target target(/*block_signal=*/false);
  ASSERT_TRUE(StackDumpSignalInstalled());
  WithRecord(target.name(), [](const LiveThread& t) {
    std::atomic<pid_t> ran_on{0};
    EXPECT_TRUE(RunInThread(&t, &RecordTid, &ran_on, 20000));
    EXPECT_EQ(ran_on.load(), t.thread_id());
  });
}

TEST(RunInThreadTest, ABlockedSignalIsAFailureAndItsLateHandlerIsAbsorbed) {
  auto blocked = std::make_unique<Target>(/*block_signal=*/true);
  WithRecord(blocked->name(), [](const LiveThread& t) {
    std::atomic<pid_t> ran_on{0};
    // With the signal blocked the handler never runs, so the run fails at its 100 ms deadline and
    // ran_on stays 0.
    EXPECT_FALSE(RunInThread(&t, &RecordTid, &ran_on, 100));
    EXPECT_EQ(ran_on.load(), 0);
  });
  // The pending signal goes off when the thread exits its blocked state
  // (here: never; it is discarded at exit). Later runs are unaffected.
  blocked.reset();
  Target target(/*block_signal=*/false);
  WithRecord(target.name(), [](const LiveThread& t) {
    std::atomic<pid_t> ran_on{0};
    EXPECT_TRUE(RunInThread(&t, &RecordTid, &ran_on, 20000));
    EXPECT_EQ(ran_on.load(), t.thread_id());
  });
}

TEST(RunInThreadTest, AThreadThatExitsWhileSignalledIsAFailure) {
  std::string name;
  thread_testing::Notification named;
  ClosureThread leaving(ThreadOptions().set_joinable(true), "leaving", [&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, kStackDumpSignal);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    name = CurrentLiveThread()->name();
    named.Notify();
  });
  leaving.Start();
  named.WaitForNotification();
  // The thread may already be gone; when the walk still finds it, it is
  // pinned while it exits and the run fails at its deadline.
  ForEachLiveThread([&](const LiveThread& t) {
    if (name != t.name()) return;
    std::atomic<pid_t> ran_on{0};
    // The thread blocked the signal before exiting, so the run cannot succeed and fails after 200
    // ms.
    EXPECT_FALSE(RunInThread(&t, &RecordTid, &ran_on, 200));
  });
  leaving.Join();
}

std::atomic<bool> g_signal_self_once{false};

// Inside the caller's locked section: a late signal aimed at the caller.
void SignalSelf() {
  // exchange makes the signal go out once, however many locked sections run the hook.
  if (g_signal_self_once.exchange(false)) {
    ::syscall(SYS_tgkill, getpid(), Tid(), kStackDumpSignal);
  }
}

TEST(RunInThreadTest, ALateSignalOnTheCallerWaitsForTheLock) {
  Target target(/*block_signal=*/false);
  g_signal_self_once.store(true);
  // The hook fires inside RunInThread's locked section on the caller; the run must still succeed,
  // and the cleared flag afterwards shows the hook did fire.
  internal::SetLockedSectionHookForTesting(&SignalSelf);
  WithRecord(target.name(), [](const LiveThread& t) {
    std::atomic<pid_t> ran_on{0};
    EXPECT_TRUE(RunInThread(&t, &RecordTid, &ran_on, 20000));
    EXPECT_EQ(ran_on.load(), t.thread_id());
  });
  internal::SetLockedSectionHookForTesting(nullptr);
  EXPECT_FALSE(g_signal_self_once.load());
}

TEST(RunInThreadTest, RunOnMatchingThreadsCountsFailures) {
  Target good(/*block_signal=*/false);
  Target blocked(/*block_signal=*/true);
  struct Names {
    std::string good, blocked;
  } names{good.name(), blocked.name()};
  auto filter = [](const LiveThread& t, void* argument) {
    const auto* n = static_cast<const Names*>(argument);
    return n->good == t.name() || n->blocked == t.name();
  };
  std::atomic<int> runs{0};
  auto count = [](void* argument, const ucontext_t*, const LiveThread*) {
    static_cast<std::atomic<int>*>(argument)->fetch_add(1);
  };
  // Of the two matching threads, the blocked one fails (returned count 1) and only the good one
  // runs count; each thread gets 300 ms.
  EXPECT_EQ(RunOnMatchingThreads(filter, &names, count, &runs, 300), 1);
  EXPECT_EQ(runs.load(), 1);
}

// ---------------------------------------------------------------------------
// The crash report's final hook.

TEST(ThreadDumpTest, FinalHookLogsEveryThread) {
  ThreadZoo zoo;
  // Crash reports must end with this dump.
  EXPECT_EQ(GetFailureFinalHook(), &DumpAllThreadsToLog);
  base_logging::LogCapture capture;
  ucontext_t context;
  // A real context lets the dumping thread capture its own stack from it, as a signal handler
  // would.
  getcontext(&context);
  DumpAllThreadsToLog(&context);
  std::string logged;
  for (const auto& entry : capture.entries()) {
    // Only WARNING lines from thread.cc are kept; other log lines captured during the dump are
    // left out.
    if (entry.severity == base_logging::WARNING && entry.basename == "thread.cc") {
      logged += entry.message + "\n";
    }
  }
  for (const std::string& name : zoo.Names()) {
    EXPECT_THAT(logged, HasSubstr(absl::StrCat(" (name: ", name, ") stack: ---"))) << logged;
  }
  // The dumping thread, from the context: frames follow its header.
  const std::string self = SectionOf(logged, CurrentLiveThread()->name());
  // Either form of frame is accepted, because raw or symbolized output depends on
  // --symbolize_stacktrace.
  EXPECT_TRUE(std::regex_search(self, std::regex("\n     ( 0x[0-9a-f]+)+\n|\n    @ ")))
      << self;
  EXPECT_THAT(logged, HasSubstr("---- Processed "));
}

// ---------------------------------------------------------------------------
// Dumps while threads come and go.

TEST(ThreadDumpStressTest, DumpsWhileThreadsStartAndExit) {
  // Eight threads start and join brief threads without pause, so the registry changes during each
  // dump.
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<ClosureThread>> churners;
  for (int i = 0; i < 8; ++i) {
    churners.push_back(std::make_unique<ClosureThread>(
        ThreadOptions().set_joinable(true), absl::StrCat("churn-", i), [&stop] {
          while (!stop.load()) {
            ClosureThread brief(ThreadOptions().set_joinable(true), "brief", [] {});
            brief.Start();
            brief.Join();
          }
        }));
    churners.back()->Start();
  }
  const absl::Time deadline = absl::Now() + absl::Seconds(60);
  // At most 15 rounds, bounded by 60 seconds on a slow machine.
  for (int round = 0; round < 15 && absl::Now() < deadline; ++round) {
    StringWriter writer;
    // Rounds alternate raw and symbolized output, and every third round is non-blocking, which may
    // return -1.
    ThreadStackPrinter printer(&writer, round % 2 == 0, false);
    ThreadDumpOptions options;
    options.printer = &printer;
    options.timeout_ms = 200;
    options.non_blocking = round % 3 == 0;
    const int failures = DumpAllThreads(options, nullptr);
    printer.WriteSummary(failures);
    EXPECT_GE(failures, -1);
    // A summary that -1 cut short is not checked for its count.
    if (failures >= 0) {
      EXPECT_THAT(writer.out(), HasSubstr("---- Processed "));
    }
  }
  stop.store(true);
  for (auto& thread : churners) thread->Join();
}

}  // namespace
}  // namespace thread
