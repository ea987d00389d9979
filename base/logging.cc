#include "base/logging.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <locale>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "absl/base/attributes.h"
#include "absl/base/call_once.h"
#include "absl/debugging/stacktrace.h"
#include "absl/base/thread_annotations.h"
#include "absl/flags/flag.h"
#include "absl/hash/hash.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "base/auxiliary/task_status.h"
#include "base/commandlineflags.h"
#include "base/examine_stack.h"
#include "base/log_file_flags.h"
#include "base/logger.h"
#include "base/out_of_memory_reserve.h"
#include "thread/contention_trace.h"

namespace base_logging {
// `minloglevel`, mirrored for the raw-logging hook, which may not touch the
// flags library (it takes locks).
std::atomic<int> g_min_log_level{INFO};
// `logbuflevel`, mirrored for the log files, which read it for every line.
std::atomic<int> g_log_buf_level{INFO};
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
          "flushed one by one (-1: flush every message).")
    .OnUpdate([] {
      base_logging::g_log_buf_level.store(absl::GetFlag(FLAGS_logbuflevel),
                                          std::memory_order_relaxed);
    });

// Read by the thread library's threaded logging (thread/logger.h), which
// does nothing in a program that does not link it.
ABSL_FLAG(bool, threaded_logging, true,
          "Move logging into separate thread so that application threads do not get stuck on "
          "slow or busy disks. By default this does not enable threaded logging for severities "
          "above WARNING level. The flag -logbuflevel can be used to enable it for those levels "
          "as well. Has no effect unless //thread has been linked into binary. Has limited "
          "applicability on non-prod platforms.");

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

// The lock of the sink list: a pthread reader/writer lock that prefers
// writers. Every line takes it shared, so it is on the hot path; absl's
// Mutex as built here carries its deadlock bookkeeping into every lock and
// costs three times as much. Writers are preferred so that a sink can be
// added or removed while other threads log without pause; a thread never
// takes it shared twice (t_in_sink below), which that preference requires.
// ThreadSanitizer understands it.
class ABSL_LOCKABLE SinkListLock {
 public:
  constexpr SinkListLock() = default;
  SinkListLock(const SinkListLock&) = delete;
  SinkListLock& operator=(const SinkListLock&) = delete;

  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { pthread_rwlock_wrlock(&lock_); }
  void ReaderLock() ABSL_SHARED_LOCK_FUNCTION() { pthread_rwlock_rdlock(&lock_); }
  void Unlock() ABSL_UNLOCK_FUNCTION() { pthread_rwlock_unlock(&lock_); }
  void ReaderUnlock() ABSL_UNLOCK_FUNCTION() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_ = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
};

class ABSL_SCOPED_LOCKABLE SinkListWriterLock {
 public:
  explicit SinkListWriterLock(SinkListLock* lock) ABSL_EXCLUSIVE_LOCK_FUNCTION(lock)
      : lock_(lock) {
    lock_->Lock();
  }
  ~SinkListWriterLock() ABSL_UNLOCK_FUNCTION() { lock_->Unlock(); }

 private:
  SinkListLock* const lock_;
};

class ABSL_SCOPED_LOCKABLE SinkListReaderLock {
 public:
  explicit SinkListReaderLock(SinkListLock* lock) ABSL_SHARED_LOCK_FUNCTION(lock)
      : lock_(lock) {
    lock_->ReaderLock();
  }
  ~SinkListReaderLock() ABSL_UNLOCK_FUNCTION() { lock_->ReaderUnlock(); }

 private:
  SinkListLock* const lock_;
};

// Registered sinks. Sends take the lock shared, so sinks run in parallel;
// registration takes it exclusively and so waits for sends in flight.
ABSL_CONST_INIT SinkListLock g_sinks_lock;
std::vector<LogSink*>* g_sinks ABSL_GUARDED_BY(g_sinks_lock) = nullptr;
// Lets a line skip the mutex while no sink is registered.
std::atomic<bool> g_have_sinks{false};

// True while this thread is inside a sink's Send or Flush: whatever the sink
// logs then goes to standard error only (the shared lock is not taken twice).
constinit thread_local bool t_in_sink = false;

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
constinit thread_local TidCache t_tid;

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
  char text[kDateTimeLength] = {};
};
// Constant-initialised, as the two above: a thread's first use of them, in
// the raw-logging hook too, runs no initialiser of this file's thread-local
// data. That would register the destructor of t_message_releaser (below),
// and the C library aborts the process when it has no memory for that
// (a fatal message or a crash report of a thread that has not logged yet,
// when memory has run out).
constinit thread_local DateTimeCache t_date_time;

// "00" to "99": two digits per table look-up instead of a division each.
constexpr char kTwoDigits[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

char* WriteTwoDigits(char* out, int value) {
  std::memcpy(out, &kTwoDigits[2 * value], 2);
  return out + 2;
}

size_t DigitCount(uint64_t magnitude) {
  size_t count = 1;
  while (magnitude >= 10000) {
    magnitude /= 10000;
    count += 4;
  }
  return count + (magnitude >= 10) + (magnitude >= 100) + (magnitude >= 1000);
}

uint64_t Magnitude(int64_t value) {
  return value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
}

size_t DecimalLength(int64_t value) { return (value < 0 ? 1 : 0) + DigitCount(Magnitude(value)); }

// Writes exactly DigitCount(magnitude) characters, from the last digit back.
char* WriteUnsigned(char* out, uint64_t magnitude) {
  char* const end = out + DigitCount(magnitude);
  char* p = end;
  while (magnitude >= 100) {
    p -= 2;
    WriteTwoDigits(p, static_cast<int>(magnitude % 100));
    magnitude /= 100;
  }
  if (magnitude >= 10) {
    WriteTwoDigits(p - 2, static_cast<int>(magnitude));
  } else {
    p[-1] = static_cast<char>('0' + magnitude);
  }
  return end;
}

// Writes exactly DecimalLength(value) characters.
char* WriteDecimal(char* out, int64_t value) {
  if (value < 0) *out++ = '-';
  return WriteUnsigned(out, Magnitude(value));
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
  const void* const slash = path.empty() ? nullptr : ::memrchr(path.data(), '/', path.size());
  if (slash == nullptr) return path;
  const size_t start = static_cast<size_t>(static_cast<const char*>(slash) - path.data()) + 1;
  return path.substr(start);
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
  const int micros = static_cast<int>(micro);
  out = WriteTwoDigits(out, micros / 10000);
  out = WriteTwoDigits(out, micros / 100 % 100);
  out = WriteTwoDigits(out, micros % 100);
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
// The sinks.

// Sends `entry` to `sink`. Choice: a sink that runs out of memory (a log
// file begun at this line) loses the line, and the other sinks still get
// it: a line is never worth the process, and an exception from a message's
// destructor would end it (std::terminate). The line lost is counted with
// the other dropped lines (base/logger.h), and said at exit.
void SendToSink(LogSink* sink, const LogEntry& entry) {
  try {
    sink->Send(entry);
  } catch (const std::bad_alloc&) {
    CountDroppedLogLine();
  }
}

// The same for a sink's Flush.
void FlushSink(LogSink* sink) {
  try {
    sink->Flush();
  } catch (const std::bad_alloc&) {
  }
}

void SendToSinks(const LogEntry& entry) {
  if (!g_have_sinks.load(std::memory_order_acquire)) return;
  SinkListReaderLock lock(&g_sinks_lock);
  if (g_sinks == nullptr) return;
  t_in_sink = true;
  for (LogSink* sink : *g_sinks) SendToSink(sink, entry);
  t_in_sink = false;
}

}  // namespace

// ---------------------------------------------------------------------------
// The text of one message: a growable buffer with room for the prefix in
// front of the message, so that the prefix (known only when the message is
// finished, since AtLocation may change it) is written in place and the line
// is never copied.

namespace {

// The raw logging layer's hooks (below): its prefix, and its end of a raw
// fatal message.
bool RawLogPrefixHook(absl::LogSeverity absl_severity, const char* file, int line, char** buf,
                      int* buf_size);
void RawLogAbortHook(const char* file, int line, const char* buf_start, const char* prefix_end,
                     const char* buf_end);

}  // namespace

namespace internal {
namespace {

class LogStreamBuf final : public std::streambuf {
 public:
  LogStreamBuf() { Allocate(kInitialSize); }

  // Empties the buffer for the next message; a buffer grown beyond
  // kKeptSize by one long message is given back, unless no memory is left
  // for the small one (it runs from a message's destructor, which must not
  // throw: the large buffer is kept then).
  void Reset() {
    lost_ = false;
    if (size_ > kKeptSize) {
      if (char* small = new (std::nothrow) char[kInitialSize]) {
        data_.reset(small);
        size_ = kInitialSize;
        room_ = kPrefixRoom;
      }
    }
    setp(data_.get() + room_, data_.get() + size_ - kSpare);
  }

  // Whether the message found no memory to grow: it is then dropped whole
  // (LogMessage::Flush counts it), and the statement that logs it goes on
  // as if it had been written.
  bool lost() const { return lost_; }

  absl::string_view message() const {
    return absl::string_view(pbase(), static_cast<size_t>(pptr() - pbase()));
  }

  // Appends bytes without the stream (no virtual call while they fit).
  void Append(const char* text, size_t length) {
    if (length > static_cast<size_t>(epptr() - pptr()) && !Grow(length)) return;
    std::memcpy(pptr(), text, length);
    Advance(length);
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
    if (!Grow(1)) return traits_type::eof();
    *pptr() = traits_type::to_char_type(c);
    Advance(1);
    return c;
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (n <= 0) return 0;
    const size_t count = static_cast<size_t>(n);
    if (count > static_cast<size_t>(epptr() - pptr()) && !Grow(count)) return 0;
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

  // Makes room for `more` bytes after the current end. Without memory for
  // it the message is lost (lost_; nothing more is appended or grown for it;
  // its bytes so far stay, which a fatal message goes on with) and false is
  // returned: a log line is never worth the request that logs it, and an
  // exception out of a log statement would fail that request.
  bool Grow(size_t more) {
    if (lost_) return false;
    const size_t used = static_cast<size_t>(pptr() - data_.get());
    const size_t size = std::max(size_ * 2, used + more + kSpare);
    std::unique_ptr<char[]> bigger(new (std::nothrow) char[size]);
    if (bigger == nullptr) {
      lost_ = true;
      return false;
    }
    std::memcpy(bigger.get(), data_.get(), used);
    const size_t message_size = used - room_;
    data_ = std::move(bigger);
    size_ = size;
    setp(data_.get() + room_, data_.get() + size_ - kSpare);
    Advance(message_size);
    return true;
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
  bool lost_ = false;
};

}  // namespace

// Everything one message needs. Each thread keeps one and reuses it, so a
// line allocates nothing once its thread has logged before; a message made
// while the thread's one is busy (logging from inside a streamed value's
// operator<<, or during thread exit) gets its own.
struct LogMessageData {
  LogMessageData() : stream(&buf) {
    stream.pword(StreamDataIndex()) = this;
    stream.register_callback(&OnStreamEvent, StreamDataIndex());
    classic_locale = stream.getloc() == std::locale::classic();
  }

  // Whether streamed text and integers may skip the stream: it is in its
  // initial state (no error, no width; for integers also decimal without a
  // sign and the classic locale, whose integers have no grouping). The
  // bytes are then exactly the ones the stream would write.
  bool PlainText() const { return stream.rdstate() == std::ios_base::goodbit && stream.width() == 0; }
  bool PlainIntegers() const {
    const std::ios_base::fmtflags base = stream.flags() & std::ios_base::basefield;
    return PlainText() && classic_locale && (base == std::ios_base::dec || base == 0) &&
           (stream.flags() & std::ios_base::showpos) == 0;
  }

  template <typename Int>
  void AppendInteger(Int value) {
    char digits[24];
    char* const end = std::is_signed_v<Int> ? WriteDecimal(digits, static_cast<int64_t>(value))
                                            : WriteUnsigned(digits, static_cast<uint64_t>(value));
    buf.Append(digits, static_cast<size_t>(end - digits));
  }

  static int StreamDataIndex() {
    static const int index = std::ios_base::xalloc();
    return index;
  }
  // Keeps classic_locale right when someone imbues the stream.
  static void OnStreamEvent(std::ios_base::event event, std::ios_base& stream, int index) {
    if (event != std::ios_base::imbue_event) return;
    auto* data = static_cast<LogMessageData*>(stream.pword(index));
    if (data != nullptr) data->classic_locale = stream.getloc() == std::locale::classic();
  }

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
    extra_sink = nullptr;
    only_extra_sink = false;
    ignoring_min_level = false;
  }

  // Writes the prefix in front of the message and points the entry at the
  // finished line.
  void Finish() {
    const absl::string_view basename = Basename(entry.source_filename_);
    entry.source_basename_ = basename;
    const size_t message_length = buf.Terminate();

    const size_t length = PrefixLength(entry.tid_, basename, entry.source_line_);
    char* prefix;
    try {
      prefix = buf.PrefixRoom(length);
    } catch (const std::bad_alloc&) {
      // Choice: a prefix longer than the room in front of the message (a
      // source file name of some 80 bytes and more) with no memory for a
      // larger buffer: the line goes without its prefix.
      entry.prefix_length_ = 0;
      entry.text_ = absl::string_view(buf.message().data(), message_length);
      return;
    }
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
  // ToSinkAlso / ToSinkOnly.
  LogSink* extra_sink = nullptr;
  bool only_extra_sink = false;
  bool ignoring_min_level = false;  // IgnoringMinLogLevel
  bool owned_by_message = false;
  bool classic_locale = true;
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

// Makes the thread's kept data when it has none; throws what the
// allocation throws.
void MakeMessageDataOfThread(ThreadMessageData& slot) {
  slot.data = new LogMessageData;
  t_message_releaser.armed = true;  // registers its destructor
}

// Inlined into the message's constructor: the path of every line.
ABSL_ATTRIBUTE_ALWAYS_INLINE inline LogMessageData* AcquireMessageDataOfThread() {
  ThreadMessageData& slot = t_message;
  if (!slot.busy && !slot.gone) {
    if (slot.data == nullptr) MakeMessageDataOfThread(slot);
    slot.busy = true;
    return slot.data;
  }
  LogMessageData* data = new LogMessageData;
  data->owned_by_message = true;
  return data;
}

// Ends the process for a fatal message at `file`:`line` whose text cannot
// be kept, for want of memory: a raw line in its place, then the end a
// fatal message has (a quiet one: exit status 1; any other: the raw fatal
// path, which records the crash, writes the stack and aborts).
//
// The end begins first (the exit watcher, the end's deadline), so that the
// status file, the log files' flush and the line end by the end's
// deadline; the files are flushed before the line is copied, so that a
// standard error that takes nothing does not use up the deadline they
// need. The line is a raw line, put together here as RawLog would (its
// prefix hook, the text, a line feed), with the severity of a quiet one
// ERROR so that nothing aborts before the exit.
[[noreturn]] void DieWithoutMessage(const char* file, int line, MessageEnding ending) {
  static constexpr char kText[] = "A fatal message could not be written: no memory was left for it";
  const bool quiet = ending == MessageEnding::kQuietFatal;
  BeginTheEnd();
  WriteTaskStatus(kText, sizeof(kText) - 1, /*with_stack_link=*/!quiet);
  // The raw logging layer's buffer.
  char raw_line[3000];
  char* text = raw_line;
  int room = static_cast<int>(sizeof(raw_line));
  const bool shown = RawLogPrefixHook(quiet ? absl::LogSeverity::kError : absl::LogSeverity::kFatal,
                                      file, line, &text, &room);
  std::snprintf(text, static_cast<size_t>(room), "%s\n", kText);
  FlushAllLogFiles();
  if (shown) CopyTextToStderr(raw_line, nullptr);
  if (quiet) ::_exit(1);
  RawLogAbortHook(file, line, raw_line, text, raw_line + sizeof(raw_line));
  std::abort();  // not reached: the hook aborts
}

// The data of a FATAL message. It ends the process: the memory set aside
// for running out (base/out_of_memory_reserve.h) is given back first, as its
// room and the crash report's, and a thread that still cannot get its data
// dies without the message's text.
ABSL_ATTRIBUTE_NOINLINE ABSL_ATTRIBUTE_COLD LogMessageData* AcquireFatalMessageData(
    const char* file, int line, MessageEnding ending) {
  ReleaseOutOfMemoryReserves();
  try {
    return AcquireMessageDataOfThread();
  } catch (const std::bad_alloc&) {
    DieWithoutMessage(file, line, ending);
  }
}

// The data of a message of `severity`.
ABSL_ATTRIBUTE_ALWAYS_INLINE inline LogMessageData* AcquireMessageData(const char* file,
                                                                      int line, int severity,
                                                                      MessageEnding ending) {
  if (ABSL_PREDICT_FALSE(severity == FATAL)) return AcquireFatalMessageData(file, line, ending);
  return AcquireMessageDataOfThread();
}

void PrepareMessageDataOfThread() noexcept {
  ThreadMessageData& slot = t_message;
  if (slot.data != nullptr || slot.gone) return;
  try {
    MakeMessageDataOfThread(slot);
  } catch (const std::bad_alloc&) {
  }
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
    : data_(internal::AcquireMessageData(file, line, severity, ending)) {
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

LogMessage& LogMessage::ToSinkAlso(LogSink* sink) {
  data_->extra_sink = sink;
  data_->only_extra_sink = false;
  return *this;
}

LogMessage& LogMessage::ToSinkOnly(LogSink* sink) {
  data_->extra_sink = sink;
  data_->only_extra_sink = sink != nullptr;
  return *this;
}

LogMessage& LogMessage::WithVerbosity(int verbosity) {
  data_->entry.verbosity_ = verbosity;
  return *this;
}

LogMessage& LogMessage::IgnoringMinLogLevel() {
  data_->ignoring_min_level = true;
  return *this;
}

std::ostream& LogMessage::stream() { return data_->stream; }

LogMessage& LogMessage::operator<<(const char* text) {
  if (text != nullptr && data_->PlainText()) {
    data_->buf.Append(text, std::strlen(text));
  } else {
    data_->stream << text;
  }
  return *this;
}

LogMessage& LogMessage::operator<<(const std::string& text) {
  if (data_->PlainText()) {
    data_->buf.Append(text.data(), text.size());
  } else {
    data_->stream << text;
  }
  return *this;
}

#define BASE_LOGGING_DEFINE_INTEGER_INSERTION(Type) \
  LogMessage& LogMessage::operator<<(Type value) {  \
    if (data_->PlainIntegers()) {                   \
      data_->AppendInteger(value);                  \
    } else {                                        \
      data_->stream << value;                       \
    }                                               \
    return *this;                                   \
  }
BASE_LOGGING_DEFINE_INTEGER_INSERTION(int)
BASE_LOGGING_DEFINE_INTEGER_INSERTION(long)
BASE_LOGGING_DEFINE_INTEGER_INSERTION(long long)
BASE_LOGGING_DEFINE_INTEGER_INSERTION(unsigned int)
BASE_LOGGING_DEFINE_INTEGER_INSERTION(unsigned long)
BASE_LOGGING_DEFINE_INTEGER_INSERTION(unsigned long long)
#undef BASE_LOGGING_DEFINE_INTEGER_INSERTION

LogMessage& LogMessage::operator<<(std::ostream& (*manipulator)(std::ostream&)) {
  manipulator(data_->stream);
  return *this;
}

LogMessage& LogMessage::operator<<(std::ios_base& (*manipulator)(std::ios_base&)) {
  manipulator(data_->stream);
  return *this;
}

// Never inlined: the stack trace of a FATAL message starts at its caller.
ABSL_ATTRIBUTE_NOINLINE void LogMessage::Flush() {
  internal::LogMessageData& data = *data_;
  if (data.flushed) return;
  data.flushed = true;
  const int saved_errno = errno;
  LogEntry& entry = data.entry;
  const bool fatal = entry.severity_ == FATAL;
  if (!fatal && !data.ignoring_min_level &&
      entry.severity_ < g_min_log_level.load(std::memory_order_relaxed)) {
    errno = saved_errno;
    return;
  }
  // A message that found no memory to grow is dropped and counted; a fatal
  // one goes on with what it kept.
  if (!fatal && data.buf.lost()) {
    CountDroppedLogLine();
    errno = saved_errno;
    return;
  }
  data.Finish();
  const bool quiet = data.ending == internal::MessageEnding::kQuietFatal;
  // A line logged by a sink reaches standard error only, whatever the
  // threshold: it would be lost otherwise.
  const bool from_sink = t_in_sink;
  // The fatal message's stack trace, when its text could not be kept.
  bool trace_unkept = false;

  if (fatal) {
    // The end begins: every wait for the log files from here on (this
    // message's own lines, the sinks' flush below, the failure handler's
    // lines) ends by the end's deadline (base/logger.h), so that a thread
    // stuck in a write to a hung log device does not hold the fatal end.
    // The exit watcher counts from here too (the fatal hook says so again).
    BeginTheEnd();
    if (!g_fatal_seen.exchange(true)) {
      if (FatalMessageHook hook = g_fatal_hook.load(std::memory_order_acquire)) hook(entry);
    }
    if (!quiet) {
      // From the caller of Flush on: DumpStackTrace leaves out its own frame
      // and this one.
      try {
        data.stacktrace.assign("Stack trace:\n");
        DumpStackTrace(1, AppendToString, &data.stacktrace);
        entry.stacktrace_ = data.stacktrace;
      } catch (const std::bad_alloc&) {
        // No memory for the text: the stack goes to standard error alone,
        // straight from the walk, after the line.
        trace_unkept = true;
      }
    }
  }

  // The log files first, the durable record (a fatal message's flushed
  // there too), whatever standard error does; then the copy there.
  const bool everywhere = !data.only_extra_sink;
  if (!from_sink && everywhere) SendToSinks(entry);
  if (!from_sink && data.extra_sink != nullptr) SendToSink(data.extra_sink, entry);
  if (fatal && !from_sink) FlushLogSinks();
  // A dying process always says why on standard error. The copy holds
  // this thread no longer than a short bound of its own (once the end has
  // begun, a share of the end's: base/logger.h), never the whole of what it
  // backs up: standard error may be a pipe that nobody reads.
  if (fatal || from_sink ||
      (everywhere && (!IsLogLibraryInitialized() || entry.severity_ >= StderrThreshold()))) {
    CopyLogLineToStderr(entry.text_);
    if (!entry.stacktrace_.empty()) CopyLogLineToStderr(entry.stacktrace_);
  }
  if (trace_unkept) {
    CopyTextToStderr("Stack trace:\n", nullptr);
    DumpStackTrace(1, CopyTextToStderr, nullptr);
  }

  if (fatal) {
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

namespace internal {
namespace {

// The check of the calling thread whose text was lost (CheckTextLost), and
// the mark handed out for it.
constinit thread_local const char* t_lost_check = nullptr;
alignas(std::string) char g_lost_check_mark;

std::string* LostCheckMark() { return reinterpret_cast<std::string*>(&g_lost_check_mark); }

// Streams the text of a failed check into its fatal message, and frees it.
void TakeCheckFailure(std::string* failure, LogMessage* message) {
  if (failure == LostCheckMark()) {
    *message << "Check failed: " << (t_lost_check != nullptr ? t_lost_check : "")
             << " (its values could not be written: no memory was left for them) ";
    return;
  }
  message->stream() << *failure;
  delete failure;
}

}  // namespace

std::string* CheckTextLost(const char* expr) {
  t_lost_check = expr;
  return LostCheckMark();
}

}  // namespace internal

LogMessageFatal::LogMessageFatal(const char* file, int line, std::string* failure)
    : LogMessage(file, line, FATAL) {
  internal::TakeCheckFailure(failure, this);
}

LogMessageFatal::~LogMessageFatal() {
  Flush();
  std::abort();  // not reached: Flush aborts for FATAL
}

LogMessageQuietFatal::LogMessageQuietFatal(const char* file, int line)
    : LogMessage(file, line, FATAL, internal::MessageEnding::kQuietFatal) {}

LogMessageQuietFatal::LogMessageQuietFatal(const char* file, int line, std::string* failure)
    : LogMessage(file, line, FATAL, internal::MessageEnding::kQuietFatal) {
  internal::TakeCheckFailure(failure, this);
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
    SinkListWriterLock lock(&g_sinks_lock);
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
    SinkListWriterLock lock(&g_sinks_lock);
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
  SinkListReaderLock lock(&g_sinks_lock);
  if (g_sinks == nullptr) return;
  t_in_sink = true;
  for (LogSink* sink : *g_sinks) FlushSink(sink);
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

// ---------------------------------------------------------------------------
// Helpers of the macros.

namespace internal {

int LogBufLevel() { return g_log_buf_level.load(std::memory_order_relaxed); }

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

// Hash of a text, by its bytes, for a std::string or a string_view alike.
struct TextHash {
  using is_transparent = void;
  size_t operator()(absl::string_view text) const { return absl::Hash<absl::string_view>()(text); }
};

// The table lives as long as the process, and a statement whose new text
// finds no memory to grow it throws out of ShouldLog and must leave it
// whole. Choice: a node-based std::unordered_map, whose insertion keeps the
// table as it was when it throws (a failed rehash leaves the buckets as
// they were), rather than absl's flat table: abseil 20220623 stores a flat
// table's new capacity before it allocates the new array, so a growth that
// failed left every later lookup reading outside the array. Lookups of a
// known text, by string_view (transparent hash and equality), allocate
// nothing.
struct EveryNSecPerTextState::Table {
  absl::Mutex mu;
  std::unordered_map<std::string, int64_t, TextHash, std::equal_to<>> next_allowed_micros
      ABSL_GUARDED_BY(mu);
};

bool EveryNSecPerTextState::ShouldLog(absl::string_view text, double seconds) {
  if (!(seconds > 0)) return true;
  Table* table = table_.load(std::memory_order_acquire);
  if (ABSL_PREDICT_FALSE(table == nullptr)) {
    auto* made = new Table;
    if (table_.compare_exchange_strong(table, made, std::memory_order_acq_rel)) {
      table = made;
    } else {
      delete made;  // another thread was first; `table` holds its table
    }
  }
  const int64_t now = absl::GetCurrentTimeNanos() / 1000;
  const int64_t period = absl::ToInt64Microseconds(absl::Seconds(seconds));
  const int64_t allowed = now > INT64_MAX - period ? INT64_MAX : now + period;
  absl::MutexLock lock(&table->mu);
  auto it = table->next_allowed_micros.find(text);
  if (it == table->next_allowed_micros.end()) {
    table->next_allowed_micros.emplace(std::string(text), allowed);
    return true;
  }
  if (now < it->second) return false;
  it->second = allowed;
  return true;
}

std::atomic<StatusTextFunction> g_status_text{nullptr};

std::string* CheckOkString(const absl::Status& status, const char* expr) {
  if (ABSL_PREDICT_TRUE(status.ok())) return nullptr;
  // The process ends with this check: its text is made in the memory set
  // aside for running out (base/out_of_memory_reserve.h), or else goes
  // without the status.
  ReleaseOutOfMemoryReserves();
  try {
    const StatusTextFunction text = g_status_text.load(std::memory_order_acquire);
    return new std::string(absl::StrCat("Check failed: ", expr, " is OK (",
                                        text != nullptr ? text(status) : status.ToString(),
                                        ") "));
  } catch (const std::bad_alloc&) {
    return CheckTextLost(expr);
  }
}

}  // namespace internal

void SetStatusTextFunction(StatusTextFunction function) {
  internal::g_status_text.store(function, std::memory_order_release);
}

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
  // A raw fatal message ends the process: the end begins before its line,
  // which the raw logging layer writes with a plain write (standard error
  // that takes nothing holds it until the exit watcher, armed here, ends
  // the process), and the abort hook's steps end by the end's deadline.
  if (absl_severity == absl::LogSeverity::kFatal) BeginTheEnd();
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

// The crash record, filled once by the first fatal message; never freed.
// The texts it points to are copied here.
struct CrashRecordStorage {
  CrashReason reason;
  char filename[1024];
  char message[4096];
};
CrashRecordStorage g_crash_record;
std::atomic<bool> g_crash_record_claimed{false};
std::atomic<const CrashReason*> g_crash_reason{nullptr};

// Copies at most `capacity` - 1 bytes of `text` and a NUL; returns the
// length kept.
int32_t CopyCut(absl::string_view text, char* out, size_t capacity) {
  const size_t length = std::min(text.size(), capacity - 1);
  std::memcpy(out, text.data(), length);
  out[length] = '\0';
  return static_cast<int32_t>(length);
}

// The raw-logging abort hook: records why the process dies, flushes the log
// files, writes the stack to standard error and aborts. The files come
// first: what they buffered is the durable record, and a standard error
// that takes nothing may use up what is left of the end's deadline (the
// end has begun, see RawLogPrefixHook). Until the failure handling takes
// SIGABRT over (and flushes the files again), the abort's default action
// ends the process. Async-signal-safe.
ABSL_ATTRIBUTE_NOINLINE void RawLogAbortHook(const char* file, int line,
                                             const char* /*buf_start*/, const char* prefix_end,
                                             const char* /*buf_end*/) {
  BeginTheEnd();
  // Skips this hook and the raw logger that called it.
  RecordCrashReason(file != nullptr ? file : "", line, prefix_end != nullptr ? prefix_end : "",
                    "", 2);
  FlushAllLogFiles();
  DumpStackTrace(1, CopyTextToStderr, nullptr);
  SuppressSigabrtStackTrace();
  std::abort();
}

// Whether InstallRawLogHooks has run: until then (static initialisers that
// run before this file's) a raw line has the raw logging layer's own
// prefix and a raw fatal message no abort hook, as the layer would do.
constinit std::atomic<bool> g_raw_hooks_installed{false};

// The raw logging layer's line buffer and its mark of a cut message.
constexpr int kRawLineBytes = 3000;
constexpr char kRawCutMark[] = " ... (message truncated)\n";

// Formats into *buf (*size bytes of room) and moves both past what was
// written; returns whether the text fit. As the raw logging layer judges
// it: a text of exactly *size bytes counts as fitting (its last byte gave
// way to the NUL).
ABSL_PRINTF_ATTRIBUTE(3, 0)
bool AppendRawV(char** buf, int* size, const char* format, va_list ap) {
  const int n = std::vsnprintf(*buf, static_cast<size_t>(*size), format, ap);
  if (n < 0 || n > *size) return false;
  *size -= n;
  *buf += n;
  return true;
}

ABSL_PRINTF_ATTRIBUTE(3, 4)
bool AppendRaw(char** buf, int* size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const bool fit = AppendRawV(buf, size, format, ap);
  va_end(ap);
  return fit;
}

// The message of a raw line: as much of it as fits, and then room for the
// cut mark when it did not fit whole. Returns whether it fit.
ABSL_PRINTF_ATTRIBUTE(3, 0)
bool AppendRawMessage(char** buf, int* size, const char* format, va_list ap) {
  const int n = std::vsnprintf(*buf, static_cast<size_t>(*size), format, ap);
  if (n >= 0 && n <= *size) {
    *size -= n;
    *buf += n;
    return true;
  }
  const int kept = *size > static_cast<int>(sizeof(kRawCutMark))
                       ? *size - static_cast<int>(sizeof(kRawCutMark))
                       : 0;
  *size -= kept;
  *buf += kept;
  return false;
}

// A raw line (ABSL_RAW_LOG, ABSL_RAW_CHECK, and the raw logging layer's
// entry point called directly): see RawLog below.
ABSL_PRINTF_ATTRIBUTE(4, 0)
void RawLogV(absl::LogSeverity severity, const char* file, int line, const char* format,
             va_list ap) {
  char buffer[kRawLineBytes];
  char* buf = buffer;
  int size = kRawLineBytes;
  const bool hooked = g_raw_hooks_installed.load(std::memory_order_acquire);
  bool shown = true;
  if (hooked) {
    shown = RawLogPrefixHook(severity, file, line, &buf, &size);
  } else {
    AppendRaw(&buf, &size, "[%s : %d] RAW: ", file, line);
  }
  const char* const prefix_end = buf;
  if (shown) {
    if (AppendRawMessage(&buf, &size, format, ap)) {
      AppendRaw(&buf, &size, "\n");
    } else {
      AppendRaw(&buf, &size, "%s", kRawCutMark);
    }
  }
  const bool fatal = severity == absl::LogSeverity::kFatal;
  // A fatal line: the log files are flushed first (the prefix hook has
  // begun the end), so that what they hold does not wait for a standard
  // error that takes nothing; the abort hook flushes again, after this
  // line, for nothing but what came meanwhile.
  if (fatal && hooked) FlushAllLogFiles();
  if (shown) CopyLogLineToStderr(absl::string_view(buffer, std::strlen(buffer)));
  if (fatal) {
    if (hooked) RawLogAbortHook(file, line, buffer, prefix_end, buffer + kRawLineBytes);
    std::abort();
  }
}

}  // namespace

bool PublishCrashReason(const CrashReason* reason) {
  const CrashReason* expected = nullptr;
  return g_crash_reason.compare_exchange_strong(expected, reason, std::memory_order_acq_rel);
}

const CrashReason* GetCrashReason() { return g_crash_reason.load(std::memory_order_acquire); }

ABSL_ATTRIBUTE_NOINLINE bool RecordCrashReason(absl::string_view file, int line,
                                               absl::string_view message,
                                               absl::string_view tracing_context, int skip) {
  if (g_crash_record_claimed.exchange(true, std::memory_order_acq_rel)) return false;
  CrashRecordStorage& record = g_crash_record;
  CrashReason& reason = record.reason;
  reason.filename_len = CopyCut(file, record.filename, sizeof(record.filename));
  reason.filename = record.filename;
  reason.line = line;
  reason.message_len = CopyCut(message, record.message, sizeof(record.message));
  reason.message = record.message;
  CopyCut(tracing_context, reason.tracing_context, sizeof(reason.tracing_context));
  reason.depth = absl::GetStackTrace(reason.stack, CrashReason::kMaxDepth, skip + 1);
  PublishCrashReason(&reason);
  ABSL_BLOCK_TAIL_CALL_OPTIMIZATION();  // the frame counted above must exist
  return true;
}

void InstallRawLogHooks() {
  ABSL_CONST_INIT static absl::once_flag once;
  absl::call_once(once, [] {
    absl::raw_logging_internal::RegisterLogFilterAndPrefixHook(&RawLogPrefixHook);
    absl::raw_logging_internal::RegisterAbortHook(&RawLogAbortHook);
    g_raw_hooks_installed.store(true, std::memory_order_release);
  });
}

void PrepareThreadForLogging() noexcept { internal::PrepareMessageDataOfThread(); }

std::function<void()> Initialize() {
  if (!logging_internal::LoggingFlagsParsed()) {
    absl::raw_logging_internal::RawLog(
        absl::LogSeverity::kFatal, __FILE__, kInitializeCheckLine, "Check %s failed: %s",
        "logging_internal::LoggingFlagsParsed()",
        "base_logging::Initialize() must be called after flag parsing");
  }
  // Given explicitly, the threshold wins over the one the to-stderr flags set.
  if ((WasPresentOnCommandLine("logtostderr") || WasPresentOnCommandLine("alsologtostderr")) &&
      WasPresentOnCommandLine("stderrthreshold")) {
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

// Raw lines: the raw logging layer's out-of-line entry point, which
// ABSL_RAW_LOG and ABSL_RAW_CHECK call (and a few callers directly), is
// defined here, and the program's definition takes the place of the
// layer's own in its shared library, for every caller: the program's code
// and absl's own libraries (their raw lines, the deadlock detector's
// report, say) alike, since they reach it through the dynamic linker.
//
// The layer formats the line into a buffer on its stack and writes it with
// a plain write(2) to descriptor 2, which a standard error that takes
// nothing (a pipe that nobody reads) holds for good: the start, whose raw
// lines come before any writer thread, and the end, whose raw fatal line
// the exit watcher's SIGTRAP would end. Its hooks can filter and prefix a
// line, not redirect its write.
//
// Choice: the entry point, not a macro of the tree's own: raw lines are
// written from code that may not allocate or lock (the thread and fiber
// code, the heap check, signal handlers), and absl's libraries write them
// too; one definition brings every one of them to the bounded copy, with no
// call site changed. The line is formatted as the layer formats it (the
// same bytes on standard error: the prefix hook's prefix, or the layer's
// own before the hooks are installed, the message, and its line feed or the
// layer's cut mark), and copied with CopyLogLineToStderr (base/logger.h):
// the copy waits for the standard-error writer no longer than any copy
// does, and one not made is counted and said at the exit. A raw fatal line
// flushes the log files first, then is copied, then the abort hook records
// the crash, flushes again and copies the stack; the end has begun (the
// prefix hook), so that all of it ends by the end's deadline.
//
// Like the layer's, it allocates nothing, takes no lock and may run in a
// signal handler or before main: without the writer's thread (before it is
// made, or in a program that never makes it) the copy waits, within the
// same bound, for standard error to take bytes (base/stderr_writer.h).
// Its hooks are this file's: the layer's own registration stays (and
// reaches the layer's other paths), but this definition calls the tree's
// hooks directly, since nothing else installs any.
namespace absl {
ABSL_NAMESPACE_BEGIN
namespace raw_logging_internal {

void RawLog(absl::LogSeverity severity, const char* file, int line, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  base_logging::RawLogV(severity, file, line, format, ap);
  va_end(ap);
}

}  // namespace raw_logging_internal
ABSL_NAMESPACE_END
}  // namespace absl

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
