#include "base/logging.h"

#include <execinfo.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "absl/base/attributes.h"
#include "absl/base/call_once.h"
#include "absl/debugging/stacktrace.h"
#include "absl/flags/commandlineflag.h"
#include "absl/flags/reflection.h"
#include "absl/base/thread_annotations.h"
#include "absl/debugging/symbolize.h"
#include "absl/flags/flag.h"
#include "absl/flags/internal/private_handle_accessor.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "base/auxiliary/task_status.h"
#include "base/examine_stack.h"
#include "base/log_file_flags.h"
#include "base/logger.h"
#include "thread/contention_trace.h"

namespace base_logging {
// `minloglevel`, mirrored for the raw-logging hook, which may not touch the
// flags library (it takes locks).
std::atomic<int> g_min_log_level{INFO};
}  // namespace base_logging

namespace {

// The standard-error threshold follows `stderrthreshold` unless one of the
// two to-stderr flags is on.
void ApplyStderrFlags();

}  // namespace

ABSL_FLAG(bool, logtostderr, false, "Log messages go to standard error instead of log files.")
    .OnUpdate([] {
      base_logging::SetLogFilesEnabled(!absl::GetFlag(FLAGS_logtostderr));
      ApplyStderrFlags();
    });
ABSL_FLAG(bool, alsologtostderr, false,
          "Log messages go to standard error as well as to log files.")
    .OnUpdate(ApplyStderrFlags);
ABSL_FLAG(int, stderrthreshold, base_logging::ERROR,
          "Log messages at or above this severity are copied to standard error as well as "
          "to log files (0 INFO, 1 WARNING, 2 ERROR, 3 FATAL).")
    .OnUpdate([] { base_logging::SetStderrThreshold(absl::GetFlag(FLAGS_stderrthreshold)); });
ABSL_FLAG(int, minloglevel, base_logging::INFO,
          "Log messages below this severity are dropped (0 INFO, 1 WARNING, 2 ERROR, 3 "
          "FATAL); FATAL messages are never dropped.")
    .OnUpdate([] {
      base_logging::g_min_log_level.store(absl::GetFlag(FLAGS_minloglevel),
                                          std::memory_order_relaxed);
    });
ABSL_FLAG(int, logbuflevel, base_logging::INFO,
          "Log messages at or below this severity may be buffered; messages above it are "
          "flushed one by one (-1: flush every message).");

namespace base_logging {
namespace {

// ---------------------------------------------------------------------------
// Process-wide state of the library.

std::atomic<int> g_stderr_threshold{ERROR};

// Set once by InitializeLogLibrary; until then the prefix shows UTC. Its
// being set is what "initialised" means.
std::atomic<const absl::TimeZone*> g_local_zone{nullptr};

std::atomic<FatalMessageHook> g_fatal_hook{nullptr};
std::atomic<bool> g_fatal_seen{false};
std::atomic<bool> g_suppress_sigabrt_trace{false};
std::atomic<bool> g_symbolize_fatal_trace{true};

// Registered sinks. Sends take the mutex shared, so sinks run in parallel;
// registration takes it exclusively and so waits for sends in flight.
ABSL_CONST_INIT absl::Mutex g_sinks_mu(absl::kConstInit);
std::vector<LogSink*>* g_sinks ABSL_GUARDED_BY(g_sinks_mu) = nullptr;
// Lets a line skip the mutex while no sink is registered.
std::atomic<bool> g_have_sinks{false};

// True while this thread is inside a sink's Send or Flush: whatever the sink
// logs then goes to standard error only (the shared lock is not taken twice).
thread_local bool t_in_sink = false;

// ---------------------------------------------------------------------------
// Thread id, cached per thread. A forked child's thread has a new id: the
// fork handler moves the generation on, which invalidates every cache.

std::atomic<uint32_t> g_fork_generation{0};

void OnForkInChild() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

struct TidCache {
  bool valid = false;
  uint32_t generation = 0;
  pid_t tid = 0;
};
thread_local TidCache t_tid;

pid_t CurrentThreadId() {
  static const bool fork_handler_installed = [] {
    pthread_atfork(nullptr, nullptr, &OnForkInChild);
    return true;
  }();
  (void)fork_handler_installed;
  const uint32_t generation = g_fork_generation.load(std::memory_order_relaxed);
  TidCache& cache = t_tid;
  if (!cache.valid || cache.generation != generation) {
    cache.tid = static_cast<pid_t>(::syscall(SYS_gettid));
    cache.generation = generation;
    cache.valid = true;
  }
  return cache.tid;
}

// ---------------------------------------------------------------------------
// Prefix formatting. The "mmdd hh:mm:ss" part changes once a second; each
// thread keeps the last one it formatted.

constexpr size_t kDateTimeLength = 13;  // "mmdd hh:mm:ss"

struct DateTimeCache {
  int64_t second = INT64_MIN;
  const absl::TimeZone* zone = nullptr;  // null: UTC
  char text[kDateTimeLength];
};
thread_local DateTimeCache t_date_time;

char* WriteTwoDigits(char* out, int value) {
  out[0] = static_cast<char>('0' + value / 10);
  out[1] = static_cast<char>('0' + value % 10);
  return out + 2;
}

size_t DecimalLength(int64_t value) {
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  size_t length = value < 0 ? 2 : 1;
  while (magnitude >= 10) {
    magnitude /= 10;
    ++length;
  }
  return length;
}

// Writes exactly DecimalLength(value) characters.
char* WriteDecimal(char* out, int64_t value) {
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  if (value < 0) *out++ = '-';
  char digits[20];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

const char* DateTimeText(int64_t second, const absl::TimeZone* zone) {
  DateTimeCache& cache = t_date_time;
  if (cache.second != second || cache.zone != zone) {
    const absl::CivilSecond civil = absl::ToCivilSecond(
        absl::FromUnixSeconds(second), zone != nullptr ? *zone : absl::UTCTimeZone());
    char* out = cache.text;
    out = WriteTwoDigits(out, civil.month());
    out = WriteTwoDigits(out, civil.day());
    *out++ = ' ';
    out = WriteTwoDigits(out, civil.hour());
    *out++ = ':';
    out = WriteTwoDigits(out, civil.minute());
    *out++ = ':';
    WriteTwoDigits(out, civil.second());
    cache.second = second;
    cache.zone = zone;
  }
  return cache.text;
}

absl::string_view Basename(absl::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == absl::string_view::npos ? path : path.substr(slash + 1);
}

// Bytes of the prefix "Lmmdd hh:mm:ss.uuuuuu threadid file:line] ".
size_t PrefixLength(pid_t tid, absl::string_view basename, int line) {
  return 1 + kDateTimeLength + 1 + 6 + 1 + DecimalLength(tid) + 1 + basename.size() + 1 +
         DecimalLength(line) + 2;
}

// Writes the prefix (exactly PrefixLength bytes, no NUL) at `out` and returns
// its end. Allocates nothing and takes no lock, so the raw-logging hook may
// use it in a signal handler.
char* WritePrefix(char* out, int severity, int64_t unix_micros, pid_t tid,
                  absl::string_view basename, int line) {
  int64_t second = unix_micros / 1000000;
  int64_t micro = unix_micros % 1000000;
  if (micro < 0) {
    micro += 1000000;
    --second;
  }
  *out++ = LogSeverityLetter(severity);
  std::memcpy(out, DateTimeText(second, g_local_zone.load(std::memory_order_acquire)),
              kDateTimeLength);
  out += kDateTimeLength;
  *out++ = '.';
  for (int divisor = 100000; divisor > 0; divisor /= 10) {
    *out++ = static_cast<char>('0' + (micro / divisor) % 10);
  }
  *out++ = ' ';
  out = WriteDecimal(out, tid);
  *out++ = ' ';
  std::memcpy(out, basename.data(), basename.size());
  out += basename.size();
  *out++ = ':';
  out = WriteDecimal(out, line);
  *out++ = ']';
  *out++ = ' ';
  return out;
}

// ---------------------------------------------------------------------------
// Standard error and the fatal path.

void WriteToStderr(absl::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (written == 0) return;
    text.remove_prefix(static_cast<size_t>(written));
  }
}

// The stack of the calling thread as text: "Stack trace:\n", then one line
// "    @ <address>  <function>\n" per frame, from the caller of the
// message's Flush on. The unwinding goes through the C library (its unwinder
// reads the call-frame tables, so frames without a frame pointer are no
// obstacle); names come from the symbolizer of the absl library.
ABSL_ATTRIBUTE_NOINLINE std::string FatalStackTrace() {
  constexpr int kMaxFrames = 128;
  void* frames[kMaxFrames];
  const int depth = ::backtrace(frames, kMaxFrames);
  // The trace starts after the frame that returns into Flush (wherever it
  // is: a sanitizer adds a frame of its own for backtrace).
  const void* const into_flush = __builtin_return_address(0);
  int first = 1;
  for (int i = 0; i < depth; ++i) {
    if (frames[i] == into_flush) {
      first = i + 1;
      break;
    }
  }
  const bool symbolize = g_symbolize_fatal_trace.load(std::memory_order_relaxed);
  std::string trace = "Stack trace:\n";
  for (int i = first; i < depth; ++i) {
    char symbol[1024];
    char line[sizeof(symbol) + 64];
    if (symbolize) {
      // A return address points after the call: its caller's line is the
      // one before.
      const char* pc = static_cast<const char*>(frames[i]);
      const bool found = absl::Symbolize(pc - 1, symbol, sizeof(symbol)) ||
                         absl::Symbolize(pc, symbol, sizeof(symbol));
      snprintf(line, sizeof(line), "    @ %*p  %s\n", 18, frames[i], found ? symbol : "(unknown)");
    } else {
      snprintf(line, sizeof(line), "    @ %*p\n", 18, frames[i]);
    }
    trace += line;
  }
  return trace;
}

void SendToSinks(const LogEntry& entry) {
  if (!g_have_sinks.load(std::memory_order_acquire)) return;
  absl::ReaderMutexLock lock(&g_sinks_mu);
  if (g_sinks == nullptr) return;
  t_in_sink = true;
  for (LogSink* sink : *g_sinks) sink->Send(entry);
  t_in_sink = false;
}

}  // namespace

// ---------------------------------------------------------------------------
// The text of one message: a growable buffer with room for the prefix in
// front of the message, so that the prefix (known only when the message is
// finished, since AtLocation may change it) is written in place and the line
// is never copied.

namespace internal {
namespace {

class LogStreamBuf final : public std::streambuf {
 public:
  LogStreamBuf() { Allocate(kInitialSize); }

  // Empties the buffer for the next message; a buffer grown beyond
  // kKeptSize by one long message is given back.
  void Reset() {
    if (size_ > kKeptSize) {
      Allocate(kInitialSize);
    } else {
      setp(data_.get() + room_, data_.get() + size_ - kSpare);
    }
  }

  absl::string_view message() const {
    return absl::string_view(pbase(), static_cast<size_t>(pptr() - pbase()));
  }

  // Returns where a prefix of `length` bytes goes: right before the message,
  // which moves (with the bytes of Terminate) when the room in front of it is
  // too small.
  char* PrefixRoom(size_t length) {
    if (length > room_) {
      const size_t message_size = static_cast<size_t>(pptr() - pbase());
      std::unique_ptr<char[]> bigger(new char[length + message_size + kSpare]);
      // With the newline and NUL that Terminate may have put after it.
      std::memcpy(bigger.get() + length, pbase(), message_size + kSpare);
      data_ = std::move(bigger);
      size_ = length + message_size + kSpare;
      room_ = length;
      setp(data_.get() + room_, data_.get() + size_ - kSpare);
      Advance(message_size);
    }
    return pbase() - length;
  }

  // Ends the message with "\n" unless it ends with one already, and a NUL
  // after that (the kSpare bytes beyond the put area make room for both).
  // Returns the message's length with the newline.
  size_t Terminate() {
    char* end = pptr();
    if (end == pbase() || end[-1] != '\n') *end++ = '\n';
    *end = '\0';
    return static_cast<size_t>(end - pbase());
  }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    Grow(1);
    *pptr() = traits_type::to_char_type(c);
    Advance(1);
    return c;
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (n <= 0) return 0;
    const size_t count = static_cast<size_t>(n);
    if (count > static_cast<size_t>(epptr() - pptr())) Grow(count);
    std::memcpy(pptr(), s, count);
    Advance(count);
    return n;
  }

 private:
  static constexpr size_t kPrefixRoom = 128;      // fits any prefix of a file name up to ~80 bytes
  static constexpr size_t kInitialSize = 2048;
  static constexpr size_t kKeptSize = 64 * 1024;
  static constexpr size_t kSpare = 2;             // newline and NUL

  void Allocate(size_t size) {
    data_.reset(new char[size]);
    size_ = size;
    room_ = kPrefixRoom;
    setp(data_.get() + room_, data_.get() + size_ - kSpare);
  }

  // Makes room for `more` bytes after the current end.
  void Grow(size_t more) {
    const size_t used = static_cast<size_t>(pptr() - data_.get());
    const size_t size = std::max(size_ * 2, used + more + kSpare);
    std::unique_ptr<char[]> bigger(new char[size]);
    std::memcpy(bigger.get(), data_.get(), used);
    const size_t message_size = used - room_;
    data_ = std::move(bigger);
    size_ = size;
    setp(data_.get() + room_, data_.get() + size_ - kSpare);
    Advance(message_size);
  }

  // pbump takes an int; a message may be longer.
  void Advance(size_t n) {
    while (n > 0) {
      const int step = static_cast<int>(std::min<size_t>(n, INT_MAX));
      pbump(step);
      n -= static_cast<size_t>(step);
    }
  }

  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t room_ = 0;  // bytes in front of the message
};

}  // namespace

// Everything one message needs. Each thread keeps one and reuses it, so a
// line allocates nothing once its thread has logged before; a message made
// while the thread's one is busy (logging from inside a streamed value's
// operator<<, or during thread exit) gets its own.
struct LogMessageData {
  LogMessageData() : stream(&buf) {}

  void Start(const char* file, int line, int severity, MessageEnding how) {
    entry.severity_ = NormalizeLogSeverity(severity);
    entry.timestamp_ = absl::Now();
    entry.tid_ = CurrentThreadId();
    entry.source_filename_ = file != nullptr ? absl::string_view(file) : absl::string_view();
    entry.source_line_ = line;
    entry.verbosity_ = LogEntry::kNoVerbosityLevel;
    entry.stacktrace_ = absl::string_view();
    ending = how;
    flushed = false;
  }

  // Writes the prefix in front of the message and points the entry at the
  // finished line.
  void Finish() {
    const absl::string_view basename = Basename(entry.source_filename_);
    entry.source_basename_ = basename;
    const size_t message_length = buf.Terminate();

    const size_t length = PrefixLength(entry.tid_, basename, entry.source_line_);
    char* const prefix = buf.PrefixRoom(length);
    WritePrefix(prefix, entry.severity_, absl::ToUnixMicros(entry.timestamp_), entry.tid_,
                basename, entry.source_line_);
    entry.prefix_length_ = length;
    entry.text_ = absl::string_view(prefix, length + message_length);
  }

  // Ready for the next message of the thread.
  void Reset() {
    buf.Reset();
    stream.clear();
    stream.flags(std::ios_base::skipws | std::ios_base::dec);
    stream.precision(6);
    stream.width(0);
    stream.fill(' ');
  }

  LogEntry entry;
  LogStreamBuf buf;
  std::ostream stream;
  std::string stacktrace;
  MessageEnding ending = MessageEnding::kNormal;
  bool flushed = false;
  bool owned_by_message = false;
};

namespace {

struct ThreadMessageData {
  LogMessageData* data = nullptr;
  bool busy = false;
  bool gone = false;  // the thread is exiting; its data has been freed
};
thread_local ThreadMessageData t_message;

// Frees the thread's data when the thread ends.
struct ThreadMessageDataReleaser {
  ~ThreadMessageDataReleaser() {
    delete t_message.data;
    t_message.data = nullptr;
    t_message.gone = true;
  }
  bool armed = false;
};
thread_local ThreadMessageDataReleaser t_message_releaser;

LogMessageData* AcquireMessageData() {
  ThreadMessageData& slot = t_message;
  if (!slot.busy && !slot.gone) {
    if (slot.data == nullptr) {
      slot.data = new LogMessageData;
      t_message_releaser.armed = true;  // registers its destructor
    }
    slot.busy = true;
    return slot.data;
  }
  LogMessageData* data = new LogMessageData;
  data->owned_by_message = true;
  return data;
}

void ReleaseMessageData(LogMessageData* data) {
  if (data->owned_by_message) {
    delete data;
    return;
  }
  data->Reset();
  t_message.busy = false;
}

}  // namespace
}  // namespace internal

// ---------------------------------------------------------------------------
// LogMessage.

LogMessage::LogMessage(const char* file, int line, int severity)
    : LogMessage(file, line, severity, internal::MessageEnding::kNormal) {}

LogMessage::LogMessage(const char* file, int line, int severity, internal::MessageEnding ending)
    : data_(internal::AcquireMessageData()) {
  data_->Start(file, line, severity, ending);
}

LogMessage::~LogMessage() {
  Flush();
  internal::ReleaseMessageData(data_);
}

LogMessage& LogMessage::AtLocation(absl::string_view file, int line) {
  data_->entry.source_filename_ = file;
  data_->entry.source_line_ = line;
  return *this;
}

LogMessage& LogMessage::WithVerbosity(int verbosity) {
  data_->entry.verbosity_ = verbosity;
  return *this;
}

std::ostream& LogMessage::stream() { return data_->stream; }

LogMessage& LogMessage::operator<<(std::ostream& (*manipulator)(std::ostream&)) {
  manipulator(data_->stream);
  return *this;
}

LogMessage& LogMessage::operator<<(std::ios_base& (*manipulator)(std::ios_base&)) {
  manipulator(data_->stream);
  return *this;
}

void LogMessage::Flush() {
  internal::LogMessageData& data = *data_;
  if (data.flushed) return;
  data.flushed = true;
  const int saved_errno = errno;
  LogEntry& entry = data.entry;
  const bool fatal = entry.severity_ == FATAL;
  if (!fatal && entry.severity_ < absl::GetFlag(FLAGS_minloglevel)) {
    errno = saved_errno;
    return;
  }
  data.Finish();
  const bool quiet = data.ending == internal::MessageEnding::kQuietFatal;
  // A line logged by a sink reaches standard error only, whatever the
  // threshold: it would be lost otherwise.
  const bool from_sink = t_in_sink;

  if (fatal) {
    if (!g_fatal_seen.exchange(true)) {
      if (FatalMessageHook hook = g_fatal_hook.load(std::memory_order_acquire)) hook(entry);
    }
    if (!quiet) {
      data.stacktrace = FatalStackTrace();
      entry.stacktrace_ = data.stacktrace;
    }
  }

  // A dying process always says why on standard error.
  if (fatal || from_sink || !IsLogLibraryInitialized() || entry.severity_ >= StderrThreshold()) {
    WriteToStderr(entry.text_);
    WriteToStderr(entry.stacktrace_);
  }
  if (!from_sink) SendToSinks(entry);

  if (fatal) {
    if (!from_sink) FlushLogSinks();
    if (quiet) {
      std::fflush(nullptr);
      ::_exit(1);
    }
    SuppressSigabrtStackTrace();
    std::abort();
  }
  errno = saved_errno;
}

LogMessageFatal::LogMessageFatal(const char* file, int line) : LogMessage(file, line, FATAL) {}

LogMessageFatal::LogMessageFatal(const char* file, int line, std::string* failure)
    : LogMessage(file, line, FATAL) {
  stream() << *failure;
  delete failure;
}

LogMessageFatal::~LogMessageFatal() {
  Flush();
  std::abort();  // not reached: Flush aborts for FATAL
}

LogMessageQuietFatal::LogMessageQuietFatal(const char* file, int line)
    : LogMessage(file, line, FATAL, internal::MessageEnding::kQuietFatal) {}

LogMessageQuietFatal::LogMessageQuietFatal(const char* file, int line, std::string* failure)
    : LogMessage(file, line, FATAL, internal::MessageEnding::kQuietFatal) {
  stream() << *failure;
  delete failure;
}

LogMessageQuietFatal::~LogMessageQuietFatal() {
  Flush();
  ::_exit(1);  // not reached: Flush exits for a quiet fatal
}

// ---------------------------------------------------------------------------
// Sinks.

void AddLogSink(LogSink* sink) {
  bool duplicate = false;
  {
    absl::MutexLock lock(&g_sinks_mu);
    if (g_sinks == nullptr) g_sinks = new std::vector<LogSink*>;
    if (std::find(g_sinks->begin(), g_sinks->end(), sink) != g_sinks->end()) {
      duplicate = true;
    } else {
      g_sinks->push_back(sink);
      g_have_sinks.store(true, std::memory_order_release);
    }
  }
  // Outside the lock: the fatal path flushes the sinks.
  if (duplicate) LOG(FATAL) << "A log sink was added twice";
}

void RemoveLogSink(LogSink* sink) {
  bool found = false;
  {
    absl::MutexLock lock(&g_sinks_mu);
    if (g_sinks != nullptr) {
      auto it = std::find(g_sinks->begin(), g_sinks->end(), sink);
      if (it != g_sinks->end()) {
        g_sinks->erase(it);
        found = true;
      }
      g_have_sinks.store(!g_sinks->empty(), std::memory_order_release);
    }
  }
  if (!found) LOG(FATAL) << "A log sink that is not registered was removed";
}

void FlushLogSinks() {
  if (t_in_sink || !g_have_sinks.load(std::memory_order_acquire)) return;
  absl::ReaderMutexLock lock(&g_sinks_mu);
  if (g_sinks == nullptr) return;
  t_in_sink = true;
  for (LogSink* sink : *g_sinks) sink->Flush();
  t_in_sink = false;
}

// ---------------------------------------------------------------------------
// Library state.

void InitializeLogLibrary() {
  if (g_local_zone.load(std::memory_order_acquire) != nullptr) return;
  auto* zone = new absl::TimeZone(absl::LocalTimeZone());
  const absl::TimeZone* expected = nullptr;
  if (!g_local_zone.compare_exchange_strong(expected, zone, std::memory_order_acq_rel)) {
    delete zone;  // another thread was first
  }
}

bool IsLogLibraryInitialized() {
  return g_local_zone.load(std::memory_order_acquire) != nullptr;
}

int StderrThreshold() { return g_stderr_threshold.load(std::memory_order_relaxed); }

void SetStderrThreshold(int severity) {
  g_stderr_threshold.store(severity, std::memory_order_relaxed);
}

void SetFatalMessageHook(FatalMessageHook hook) {
  g_fatal_hook.store(hook, std::memory_order_release);
}

void SuppressSigabrtStackTrace() { g_suppress_sigabrt_trace.store(true); }

bool TakeSigabrtStackTraceSuppression() { return g_suppress_sigabrt_trace.exchange(false); }

void SetFatalStackTraceSymbolization(bool symbolize) {
  g_symbolize_fatal_trace.store(symbolize, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Helpers of the macros.

namespace internal {

bool FirstNState::ShouldLog(int64_t n) {
  if (count_.load(std::memory_order_relaxed) >= n) return false;
  return count_.fetch_add(1, std::memory_order_relaxed) < n;
}

bool EveryNState::ShouldLog(int64_t n) {
  const int64_t count = count_.fetch_add(1, std::memory_order_relaxed);
  return n <= 1 || count % n == 0;
}

bool EveryNSecState::ShouldLog(double seconds) {
  if (!(seconds > 0)) return true;
  const int64_t now = absl::GetCurrentTimeNanos() / 1000;
  int64_t next = next_allowed_micros_.load(std::memory_order_relaxed);
  if (now < next) return false;
  // Saturating: a period of years (or infinity) logs once.
  const int64_t period = absl::ToInt64Microseconds(absl::Seconds(seconds));
  const int64_t allowed = now > INT64_MAX - period ? INT64_MAX : now + period;
  // Of the threads that saw the period expire, one logs.
  return next_allowed_micros_.compare_exchange_strong(next, allowed, std::memory_order_relaxed);
}

std::string* CheckOkString(const absl::Status& status, const char* expr) {
  if (ABSL_PREDICT_TRUE(status.ok())) return nullptr;
  return new std::string(absl::StrCat("Check failed: ", expr, " is OK (", status.ToString(), ") "));
}

}  // namespace internal
}  // namespace base_logging

namespace {

void ApplyStderrFlags() {
  if (absl::GetFlag(FLAGS_logtostderr) || absl::GetFlag(FLAGS_alsologtostderr)) {
    base_logging::SetStderrThreshold(base_logging::INFO);
  } else {
    base_logging::SetStderrThreshold(absl::GetFlag(FLAGS_stderrthreshold));
  }
}

}  // namespace

ABSL_FLAG(bool, status_messages_to_status_file, false,
          "When StatusMessage is called, echo status to ./STATUS for zalt to see.");

void WriteStatusFileMessage(absl::string_view message) {
  // The line the message shows in its prefix is part of its known form.
  constexpr int kStatusFileWarningLine = 165;
  if (!WriteTaskStatus(message.data(), message.size(), /*with_stack_link=*/false)) {
    base_logging::LogMessage(__FILE__, kStatusFileWarningLine, base_logging::WARNING)
        << "Couldn't write status file, msg: " << message;
  }
}

// ---------------------------------------------------------------------------
// Start-up of logging, raw logging and the assertion entry points.

namespace logging_internal {
namespace {
std::atomic<bool> g_logging_flags_parsed{false};
}  // namespace

bool LoggingFlagsParsed() { return g_logging_flags_parsed.load(std::memory_order_acquire); }

void SetLoggingFlagsParsed() { g_logging_flags_parsed.store(true, std::memory_order_release); }

}  // namespace logging_internal

namespace base_logging {
namespace {

// The line numbers that the fixed messages below show in their prefix; they
// are part of those messages' known form, whatever line the code is on.
constexpr int kAssertFailLine = 62;
constexpr int kAssertPerrorFailLine = 70;
constexpr int kInitializeCheckLine = 178;

bool FlagGivenOnCommandLine(absl::string_view name) {
  const absl::CommandLineFlag* flag = absl::FindCommandLineFlag(name);
  return flag != nullptr &&
         absl::flags_internal::PrivateHandleAccessor::IsSpecifiedOnCommandLine(*flag);
}

// Base name after the last '/' or '\\'.
const char* RawBasename(const char* file) {
  const char* base = file;
  for (const char* p = file; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  return base;
}

// The raw-logging prefix hook. Runs wherever RAW_LOG does, signal handlers
// included: it reads atomics only, allocates nothing and takes no lock.
bool RawLogPrefixHook(absl::LogSeverity absl_severity, const char* file, int line, char** buf,
                      int* buf_size) {
  const int severity = static_cast<int>(absl_severity);
  if (severity < StderrThreshold() && (severity == INFO || severity == WARNING) &&
      IsLogLibraryInitialized()) {
    return false;
  }
  if (severity < g_min_log_level.load(std::memory_order_relaxed)) return false;

  timespec now;
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) now = timespec{};
  const int64_t micros = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
  const absl::string_view basename = file != nullptr ? RawBasename(file) : "";
  static constexpr absl::string_view kRaw = "RAW: ";
  const size_t length = PrefixLength(tid, basename, line) + kRaw.size();
  // The buffer (a few KiB) holds any sane prefix; a monstrous file name goes
  // without one rather than overrun it.
  if (*buf_size < 0 || length >= static_cast<size_t>(*buf_size)) return true;
  char* out = WritePrefix(*buf, severity, micros, tid, basename, line);
  std::memcpy(out, kRaw.data(), kRaw.size());
  *buf += length;
  *buf_size -= static_cast<int>(length);
  return true;
}

// Filled by the first fatal raw message; never freed.
CrashReason g_crash_reason_record;
std::atomic<bool> g_crash_reason_claimed{false};
std::atomic<const CrashReason*> g_crash_reason{nullptr};

// The raw-logging abort hook: records why the process dies, writes the stack
// to standard error and aborts. Async-signal-safe.
ABSL_ATTRIBUTE_NOINLINE void RawLogAbortHook(const char* file, int line,
                                             const char* /*buf_start*/, const char* prefix_end,
                                             const char* /*buf_end*/) {
  if (!g_crash_reason_claimed.exchange(true)) {
    CrashReason& reason = g_crash_reason_record;
    reason.filename = file;
    reason.filename_len = file != nullptr ? static_cast<int32_t>(std::strlen(file)) : 0;
    reason.line = line;
    reason.message = prefix_end;
    reason.message_len = prefix_end != nullptr ? static_cast<int32_t>(std::strlen(prefix_end)) : 0;
    // Skips this hook and the raw logger that called it.
    reason.depth = absl::GetStackTrace(reason.stack, CrashReason::kMaxDepth, 2);
    PublishCrashReason(&reason);
  }
  DumpStackTrace(1, ::WriteToStderr, nullptr);
  SuppressSigabrtStackTrace();
  // Until the failure handling takes SIGABRT over (and flushes the log files
  // itself), its default action ends the process.
  FlushAllLogFiles();
  std::abort();
}

}  // namespace

bool PublishCrashReason(const CrashReason* reason) {
  const CrashReason* expected = nullptr;
  return g_crash_reason.compare_exchange_strong(expected, reason, std::memory_order_acq_rel);
}

const CrashReason* GetCrashReason() { return g_crash_reason.load(std::memory_order_acquire); }

void InstallRawLogHooks() {
  ABSL_CONST_INIT static absl::once_flag once;
  absl::call_once(once, [] {
    absl::raw_logging_internal::RegisterLogFilterAndPrefixHook(&RawLogPrefixHook);
    absl::raw_logging_internal::RegisterAbortHook(&RawLogAbortHook);
  });
}

std::function<void()> Initialize() {
  if (!logging_internal::LoggingFlagsParsed()) {
    absl::raw_logging_internal::RawLog(
        absl::LogSeverity::kFatal, __FILE__, kInitializeCheckLine, "Check %s failed: %s",
        "logging_internal::LoggingFlagsParsed()",
        "base_logging::Initialize() must be called after flag parsing");
  }
  // Given explicitly, the threshold wins over the one the to-stderr flags set.
  if ((FlagGivenOnCommandLine("logtostderr") || FlagGivenOnCommandLine("alsologtostderr")) &&
      FlagGivenOnCommandLine("stderrthreshold")) {
    SetStderrThreshold(absl::GetFlag(FLAGS_stderrthreshold));
  }
  SetContentionTraceDirectories(ListLogDirectories());
  RegisterLogFileSinks();
  InitializeLogLibrary();
  // An external logging set-up hook is deliberately not offered: nothing in
  // this program would provide one.
  return nullptr;
}

void LogInternalMessage(absl::LogSeverity severity, const char* file, int line,
                        const std::string& message) {
  // LogMessage maps 4 and above onto ERROR and below 0 onto INFO.
  LogMessage(__FILE__, __LINE__, static_cast<int>(severity)).AtLocation(file, line) << message;
}

namespace {

// Installed before main, so that raw lines of other static initialisers carry
// the standard prefix as early as possible.
const bool g_raw_hooks_at_start_up = [] {
  InstallRawLogHooks();
  absl::raw_logging_internal::RegisterInternalLogFunction(&LogInternalMessage);
  return true;
}();

}  // namespace
}  // namespace base_logging

// The C library's assertion failures become FATAL log messages, so a failed
// assert in any code linked into the program (libraries too) is reported and
// dumps its stack like a failed CHECK.
extern "C" void __assert_fail(const char* assertion, const char* file, unsigned int line,
                              const char* function) noexcept {
  base_logging::LogMessageFatal(__FILE__, base_logging::kAssertFailLine)
      << "assert.h assertion failed at " << file << ":" << line
      << (function != nullptr ? " in " : "") << (function != nullptr ? function : "") << ": "
      << assertion;
}

extern "C" void __assert_perror_fail(int errnum, const char* file, unsigned int line,
                                     const char* function) noexcept {
  char buffer[256];
  const char* text = ::strerror_r(errnum, buffer, sizeof(buffer));
  base_logging::LogMessageFatal(__FILE__, base_logging::kAssertPerrorFailLine)
      << "assert.h assert_perror failed at " << file << ":" << line << " "
      << (function != nullptr ? function : "") << ": " << text << " [" << errnum << "]";
}
