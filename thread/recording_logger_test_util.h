// A log destination for tests of the threaded logging (thread/logger.h):
// it records every line that reaches it, with the thread that wrote it, and
// counts its flushes.
//
//   RecordingLogger destination;
//   std::unique_ptr<base_logging::Logger> wrapper(
//       threadlogger::internal::NewThreadLogWrapperForTesting(&destination));
//   wrapper->Write(false, 17, "one\n", 4);
//   wrapper->Flush();
//   EXPECT_EQ(destination.lines()[0].text, "one\n");
//
// Thread-safety: Write, Flush and LogSize may be called from any thread;
// set_on_write before the first write.
//
// Also the reader of the note that ends a line cut at the queue's record
// limit (ReadCutNote), for these tests and the log files' end-to-end ones.
#ifndef THREAD_RECORDING_LOGGER_TEST_UTIL_H_
#define THREAD_RECORDING_LOGGER_TEST_UTIL_H_

#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "base/logger.h"

namespace threadlogger_testing {

// The calling thread's kernel id.
inline pid_t Tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// A destination that records what reaches it, and on which thread.
class RecordingLogger : public base_logging::Logger {
 public:
  struct Line {
    bool force_flush;
    int64_t timestamp;
    std::string text;
    pid_t tid;
  };

  void Write(bool force_flush, int64_t timestamp, const char* message,
             uint32_t length) override {
    {
      absl::MutexLock lock(&mu_);
      lines_.push_back({force_flush, timestamp, std::string(message, length), Tid()});
      bytes_ += length;
    }
    if (on_write_) on_write_();
  }
  void Flush() override {
    absl::MutexLock lock(&mu_);
    ++flushes_;
    flush_tid_ = Tid();
  }
  uint32_t LogSize() override {
    absl::MutexLock lock(&mu_);
    return bytes_;
  }

  std::vector<Line> lines() {
    absl::MutexLock lock(&mu_);
    return lines_;
  }
  int flushes() {
    absl::MutexLock lock(&mu_);
    return flushes_;
  }
  pid_t flush_tid() {
    absl::MutexLock lock(&mu_);
    return flush_tid_;
  }
  // Runs after each write, on the writing thread.
  void set_on_write(std::function<void()> f) { on_write_ = std::move(f); }

 private:
  absl::Mutex mu_;
  std::vector<Line> lines_;
  uint32_t bytes_ = 0;
  int flushes_ = 0;
  pid_t flush_tid_ = 0;
  std::function<void()> on_write_;
};

// A line cut at the queue's record limit: the bytes of the line kept, then
// " [line cut: N bytes not logged]\n".
struct CutLine {
  size_t kept = 0;           // bytes of the line in front of the note
  int64_t not_logged = -1;   // N
};

// Reads the note at the end of `line` (its line feed included); false when
// it ends in none.
inline bool ReadCutNote(absl::string_view line, CutLine* cut) {
  constexpr absl::string_view kHead = " [line cut: ";
  constexpr absl::string_view kTail = " bytes not logged]\n";
  if (!absl::EndsWith(line, kTail)) return false;
  const size_t head = line.rfind(kHead);
  if (head == absl::string_view::npos) return false;
  const size_t digits = head + kHead.size();
  cut->kept = head;
  return absl::SimpleAtoi(line.substr(digits, line.size() - kTail.size() - digits),
                          &cut->not_logged);
}

}  // namespace threadlogger_testing

#endif  // THREAD_RECORDING_LOGGER_TEST_UTIL_H_
