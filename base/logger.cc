#include "base/logger.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "absl/base/const_init.h"
#include "absl/base/thread_annotations.h"
#include "absl/flags/flag.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/build_info.h"
#include "base/commandlineflags.h"
#include "base/log_escape.h"
#include "base/log_file_flags.h"
#include "base/log_sink.h"
#include "base/logging.h"
#include "base/new_file.h"
#include "base/nsscache.h"

namespace base_logging {
namespace {

// uname's node name, read once; empty when uname fails.
const std::string& NodeName() {
  static const std::string* const name = [] {
    utsname u;
    return new std::string(::uname(&u) == 0 ? u.nodename : "");
  }();
  return *name;
}

// `text` as one part of a log file's name (the host name, the user name).
// Choice: printable ASCII but '/' is kept, and every other byte becomes
// '_' (a byte each: a UTF-8 character becomes two to four). A '/' would
// turn the name into a path into a directory that does not exist, and no
// log file would be made; a control character (C0, DEL or C1, or a byte of
// no character) would be acted on wherever the name is listed. Host and
// user names are ASCII in practice, and the header names the host as it
// is, escaped.
std::string FileNamePart(absl::string_view text) {
  std::string part(text);
  for (char& c : part) {
    if (c < 0x20 || c > 0x7E || c == '/') c = '_';
  }
  return part;
}

long PageSize() {
  static const long size = ::sysconf(_SC_PAGESIZE);
  return size;
}

const char* ProgramShortName() {
  const char* name = GetArgv0Basename();
  return name != nullptr ? name : "";
}

// Allocates nothing (a literal makes no string).
void WriteStderr(absl::string_view text) {
  const ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
}

// "Could not <what> the log file '<name>': <error text>" on standard error,
// by one writev of its pieces: it allocates nothing, so that it also says
// why a file could not be begun when memory has run out.
void WriteLogFileError(const char* what, const std::string& name, int error) {
  const char* text = ::strerrordesc_np(error);
  if (text == nullptr) text = "Unknown error";
  char escaped[1024];
  const absl::string_view pieces[] = {"Could not ", what, " the log file '",
                                      base_logging::LogEscapedInto(name, escaped, sizeof(escaped)),
                                      "': ", text, "\n"};
  iovec vectors[sizeof(pieces) / sizeof(pieces[0])];
  for (size_t i = 0; i < sizeof(pieces) / sizeof(pieces[0]); ++i) {
    vectors[i].iov_base = const_cast<char*>(pieces[i].data());
    vectors[i].iov_len = pieces[i].size();
  }
  const ssize_t ignored = ::writev(STDERR_FILENO, vectors, sizeof(vectors) / sizeof(vectors[0]));
  (void)ignored;
}

// One severity's log file. Every member function but FlushUnlocked runs
// under the owning record's lock.
class LogFile {
 public:
  explicit LogFile(int severity) : severity_(severity) {}

  // `now` is the current time as the caller read it: a sink passes the
  // entry's own time, so that a line costs one clock read in all.
  void Write(bool force_flush, int64_t timestamp, const char* message, uint32_t length,
             absl::Time now);
  void Flush(absl::Time now);
  // fflush without the stream's lock, for a dying process.
  void FlushUnlocked() {
    if (FILE* f = file_.load(std::memory_order_acquire)) ::fflush_unlocked(f);
  }
  uint32_t file_length() const { return file_length_; }

 private:
  // Creates the file named by base_filename_ and `time_pid_text`, its
  // stream and `header` in it; false (nothing left behind) when it cannot.
  bool CreateLogfile(const std::string& time_pid_text, const std::string& header);
  // Begins a file for a line of time `t`; false when no directory works.
  bool BeginFile(absl::Time t);

  const int severity_;
  std::string base_filename_;
  std::string link_basename_;
  bool link_basename_set_ = false;
  std::string filename_;
  // Atomic only for FlushUnlocked.
  std::atomic<FILE*> file_{nullptr};
  uint32_t bytes_since_flush_ = 0;
  uint32_t file_length_ = 0;
  absl::Time next_flush_time_ = absl::InfinitePast();
  absl::Time last_creation_attempt_ = absl::InfinitePast();
  bool stopped_ = false;
};

bool LogFile::CreateLogfile(const std::string& time_pid_text, const std::string& header) {
  filename_.clear();
  std::string name = base_filename_ + time_pid_text;
  // Exclusive: a file of the same name (same second, same process id) is
  // someone else's, and the next directory is tried.
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0664);
  if (fd < 0) {
    WriteLogFileError("open", name, errno);
    return false;
  }
  // From here to the header's write nothing may throw: the stream's
  // allocation failing (memory has run out) closes the descriptor and
  // removes the file before anything is said, and the saying allocates
  // nothing. A file is left only with its header in it.
  FILE* file = ::fdopen(fd, "a");
  if (file == nullptr) {
    const int error = errno;
    ::close(fd);
    ::unlink(name.c_str());
    WriteLogFileError("fdopen", name, error);
    return false;
  }
  // stdio that cannot allocate the stream's buffer here writes unbuffered.
  std::fwrite(header.data(), 1, header.size(), file);
  file_.store(file, std::memory_order_release);
  filename_ = std::move(name);
  // Link failures are of no consequence to the logging itself, running out
  // of memory for their names included (Choice: the links are then left as
  // they were; the file is begun all the same).
  try {
    if (!link_basename_set_) {
      link_basename_ = ProgramShortName();
      link_basename_set_ = true;
    }
    if (!link_basename_.empty()) {
      const std::string link_name = link_basename_ + "." + LogSeverityName(severity_);
      const size_t slash = filename_.rfind('/');
      const std::string dir = slash == std::string::npos ? "" : filename_.substr(0, slash + 1);
      const std::string target =
          slash == std::string::npos ? filename_ : filename_.substr(slash + 1);
      // The log directory may be shared (/tmp): a link of this user's is
      // replaced, whatever another user put at the name stays.
      (void)quorix::PointOwnSymlink(target.c_str(), (dir + link_name).c_str());
      const std::string log_link = absl::GetFlag(FLAGS_log_link);
      if (!log_link.empty()) {
        const std::string absolute_link = log_link + "/" + link_name;
        (void)quorix::PointOwnSymlink(filename_.c_str(), absolute_link.c_str());
      }
    }
  } catch (const std::bad_alloc&) {
  }
  return true;
}

bool LogFile::BeginFile(absl::Time t) {
  static const absl::TimeZone* const zone = new absl::TimeZone(absl::LocalTimeZone());
  const std::string time_pid_text =
      absl::FormatTime("%Y%m%d-%H%M%S.", t, *zone) + std::to_string(::getpid());
  std::string user = GetCurrentUserName();
  if (user.empty()) user = "invalid-user";
  const std::string fixed = std::string(ProgramShortName()) + "." + FileNamePart(NodeName()) +
                            "." + FileNamePart(user) + ".log." + LogSeverityName(severity_) +
                            ".";
  // The header is made before the file: running out of memory while it is
  // made leaves no file behind.
  const std::string host = NodeName().empty() ? "(unknown)" : NodeName();
  const std::string header =
      absl::FormatTime("Log file created at: %Y/%m/%d %H:%M:%S\n", t, *zone) +
      "Running on machine: " + LogEscapedText(host) + "\n" + "Binary: " + std::string(BuildTimeText()) + "\n" +
      "Binary: Built at " + std::string(BuildUserHostClient()) + "\n" +
      "Binary: Built for " + std::string(BuildToolchain()) + "\n" +
      "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg\n";
  bool created = false;
  for (const std::string& dir : ListLogDirectories()) {
    if (::access(dir.c_str(), F_OK) != 0) continue;
    base_filename_ = dir + (!dir.empty() && dir.back() == '/' ? "" : "/") + fixed;
    if (CreateLogfile(time_pid_text, header)) {
      created = true;
      break;
    }
  }
  last_creation_attempt_ = t;
  if (!created) {
    WriteStderr("Could not open any log file.\n");
    return false;
  }
  file_length_ += static_cast<uint32_t>(header.size());
  bytes_since_flush_ += static_cast<uint32_t>(header.size());
  return true;
}

// The path of every line. Once a file is open it reads no flag unless a
// limit is near (the size limit from 1 MiB on, the full-disk flag after
// ENOSPC), takes no clock reading of its own and allocates nothing.
void LogFile::Write(bool force_flush, int64_t timestamp, const char* message, uint32_t length,
                    absl::Time now) {
  const absl::Time t = absl::FromUnixSeconds(timestamp);
  FILE* file = file_.load(std::memory_order_relaxed);
  // Rotation. The limit is at least 1 MiB, so a shorter file needs no look
  // at the flag. Lengths are 32-bit counts: a limit of 4096 MiB is never
  // reached.
  if (file != nullptr && (file_length_ >> 20) != 0 &&
      static_cast<int64_t>(file_length_ >> 20) >=
          std::max<int32_t>(1, absl::GetFlag(FLAGS_max_log_size)) &&
      t > last_creation_attempt_ + absl::Seconds(1)) {
    file_.store(nullptr, std::memory_order_release);
    std::fclose(file);
    file = nullptr;
    filename_.clear();
    last_creation_attempt_ = absl::InfinitePast();
    bytes_since_flush_ = 0;
    file_length_ = 0;
  }

  if (file == nullptr) {
    if (!BeginFile(t)) return;
    file = file_.load(std::memory_order_relaxed);
  }

  // While the disk is full, lines are dropped until the next flush time.
  if (stopped_ && now < next_flush_time_) return;

  errno = 0;
  // Unlocked: the record's lock serialises every use of the stream (the
  // dying process's FlushAllLogFiles aside, which takes no lock either).
  ::fwrite_unlocked(message, 1, length, file);
  if (errno == ENOSPC && absl::GetFlag(FLAGS_stop_logging_if_full_disk)) {
    stopped_ = true;
    return;
  }
  stopped_ = false;
  file_length_ += length;
  bytes_since_flush_ += length;

  if (!force_flush && bytes_since_flush_ < 1000000 && now < next_flush_time_) return;
  const uint32_t flushed = bytes_since_flush_;
  Flush(now);
  // Drop the written pages from the page cache each time the file grows
  // across a 256 KiB boundary: log files are written, rarely read.
  if ((file_length_ >> 18) > ((file_length_ - flushed) >> 18)) {
    const off_t end = static_cast<off_t>(file_length_) & ~static_cast<off_t>(PageSize() - 1);
    ::posix_fadvise(::fileno(file), 0, end, POSIX_FADV_DONTNEED);
  }
}

void LogFile::Flush(absl::Time now) {
  if (FILE* file = file_.load(std::memory_order_relaxed)) ::fflush_unlocked(file);
  bytes_since_flush_ = 0;
  next_flush_time_ = now + absl::Seconds(absl::GetFlag(FLAGS_logbufsecs));
}

// One severity's file and the lock that serialises everything done to it.
// The lock is taken for every line, so it is a plain pthread mutex: absl's
// Mutex as built here keeps deadlock bookkeeping on every lock, at ten times
// the cost.
struct SeverityLogFile {
  explicit SeverityLogFile(int severity) : severity(severity), file(severity) {}
  const int severity;
  std::mutex mu;
  LogFile file;  // guarded by mu
};
using RecordLock = std::lock_guard<std::mutex>;

int RecordIndex(int severity) { return severity < INFO ? INFO : severity > FATAL ? ERROR : severity; }

// The records, made under the mutex and never freed. Each is published with
// one atomic store, so that a dying process's flush reads them without the
// mutex (which a failure may have interrupted) and makes none.
ABSL_CONST_INIT absl::Mutex g_records_mu(absl::kConstInit);
std::atomic<SeverityLogFile*> g_records[kNumSeverities] = {};

SeverityLogFile* Record(int severity) {
  const int index = RecordIndex(severity);
  absl::MutexLock lock(&g_records_mu);
  SeverityLogFile* record = g_records[index].load(std::memory_order_relaxed);
  if (record == nullptr) {
    record = new SeverityLogFile(index);
    g_records[index].store(record, std::memory_order_release);
  }
  return record;
}

class LogFileSink final : public LogSink, public Logger {
 public:
  explicit LogFileSink(SeverityLogFile* record) : record_(record) {}

  void Send(const LogEntry& entry) override {
    const bool fatal_trace = entry.severity() == FATAL && !entry.stacktrace().empty();
    if (!fatal_trace && entry.severity() < record_->severity) return;
    // The entry's time serves as the current time too: it was read when the
    // statement began, a moment ago, and reading the clock again per line
    // would only move the flush deadlines by that moment.
    const absl::Time now = entry.timestamp();
    const int64_t seconds = absl::ToUnixSeconds(now);
    if (fatal_trace) {
      // With the entry's own time: a severity's file is often begun by this
      // very text, and its name and header carry that time.
      RecordLock lock(record_->mu);
      record_->file.Write(true, seconds, entry.stacktrace().data(),
                          static_cast<uint32_t>(entry.stacktrace().size()), now);
    }
    if (entry.severity() < record_->severity) return;
    const absl::string_view text = entry.text_message_with_prefix_and_newline();
    RecordLock lock(record_->mu);
    record_->file.Write(entry.severity() > internal::LogBufLevel(), seconds,
                        text.data(), static_cast<uint32_t>(text.size()), now);
  }

  void Flush() override {
    RecordLock lock(record_->mu);
    record_->file.Flush(absl::Now());
  }

  void Write(bool force_flush, int64_t timestamp, const char* message,
             uint32_t length) override {
    const absl::Time now = absl::Now();
    RecordLock lock(record_->mu);
    record_->file.Write(force_flush, timestamp, message, length, now);
  }

  uint32_t LogSize() override {
    RecordLock lock(record_->mu);
    return record_->file.file_length();
  }

 private:
  SeverityLogFile* const record_;
};

// Handed-out loggers (never deleted here) and the file sinks kept alive for
// the loggers handed out as themselves.
ABSL_CONST_INIT absl::Mutex g_handed_out_mu(absl::kConstInit);
std::set<Logger*>* g_handed_out ABSL_GUARDED_BY(g_handed_out_mu) = nullptr;
std::map<Logger*, std::shared_ptr<LogSink>>* g_kept_sinks ABSL_GUARDED_BY(g_handed_out_mu) =
    nullptr;

bool HandedOut(Logger* logger) {
  absl::MutexLock lock(&g_handed_out_mu);
  return g_handed_out != nullptr && g_handed_out->count(logger) != 0;
}

class LogFileSinkToLoggerBridge final : public LogSink {
 public:
  LogFileSinkToLoggerBridge(int severity, Logger* logger) : severity_(severity), logger_(logger) {}
  ~LogFileSinkToLoggerBridge() override {
    if (!HandedOut(logger_)) delete logger_;
  }

  void Send(const LogEntry& entry) override {
    if (entry.severity() < severity_) return;
    const absl::string_view text = entry.text_message_with_prefix_and_newline();
    logger_->Write(entry.severity() > internal::LogBufLevel(),
                   absl::ToUnixSeconds(entry.timestamp()), text.data(),
                   static_cast<uint32_t>(text.size()));
  }
  void Flush() override { logger_->Flush(); }

  Logger* logger() const { return logger_; }

 private:
  const int severity_;
  Logger* const logger_;
};

// The sink table: each severity's sink and whether it is registered with
// the logging layer. Registration happens under the mutex.
struct SinkSlot {
  std::shared_ptr<LogSink> sink;
  bool registered = false;
};
ABSL_CONST_INIT absl::Mutex g_sink_table_mu(absl::kConstInit);
// Never destroyed: a line that an exit handler or a later destructor of an
// object with static storage logs still finds its sink registered and
// whole (destroying the table would free a sink the logging layer still
// holds), and the process end runs no destructor of it.
union SinkTable {
  constexpr SinkTable() : slots() {}
  ~SinkTable() {}
  SinkSlot slots[kNumSeverities];
};
SinkTable g_sink_table_storage;
SinkSlot (&g_sink_table)[kNumSeverities] ABSL_GUARDED_BY(g_sink_table_mu) =
    g_sink_table_storage.slots;

std::atomic<bool> g_log_files_enabled{true};

std::shared_ptr<LogSink> GetSinkLocked(int index, bool create)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_sink_table_mu) {
  SinkSlot& slot = g_sink_table[index];
  if (slot.sink != nullptr || !create || !g_log_files_enabled.load()) return slot.sink;
  slot.sink = std::make_shared<LogFileSink>(Record(index));
  return slot.sink;
}

void RegisterLocked(SinkSlot& slot) ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_sink_table_mu) {
  if (slot.sink != nullptr && !slot.registered) {
    AddLogSink(slot.sink.get());
    slot.registered = true;
  }
}

void UnregisterLocked(SinkSlot& slot) ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_sink_table_mu) {
  if (slot.registered) {
    RemoveLogSink(slot.sink.get());
    slot.registered = false;
  }
}

// Installs `sink` for the severity; returns the old one, released by the
// caller outside the lock (a bridge's destructor may delete a logger).
std::shared_ptr<LogSink> SetSink(int index, std::shared_ptr<LogSink> sink) {
  absl::MutexLock lock(&g_sink_table_mu);
  SinkSlot& slot = g_sink_table[index];
  if (g_log_files_enabled.load()) UnregisterLocked(slot);
  std::shared_ptr<LogSink> old = std::move(slot.sink);
  slot.sink = std::move(sink);
  slot.registered = false;
  if (g_log_files_enabled.load()) RegisterLocked(slot);
  return old;
}

}  // namespace

Logger* GetLoggerForSeverity(int severity, bool create) {
  const int index = RecordIndex(severity);
  std::shared_ptr<LogSink> sink;
  {
    absl::MutexLock lock(&g_sink_table_mu);
    sink = GetSinkLocked(index, create);
  }
  if (sink == nullptr) return nullptr;
  absl::MutexLock lock(&g_handed_out_mu);
  if (g_handed_out == nullptr) {
    g_handed_out = new std::set<Logger*>;
    g_kept_sinks = new std::map<Logger*, std::shared_ptr<LogSink>>;
  }
  if (auto* bridge = dynamic_cast<LogFileSinkToLoggerBridge*>(sink.get())) {
    g_handed_out->insert(bridge->logger());
    return bridge->logger();
  }
  Logger* const logger = dynamic_cast<Logger*>(sink.get());
  if (logger != nullptr) {
    (*g_kept_sinks)[logger] = sink;
    g_handed_out->insert(logger);
  }
  return logger;
}

void SetLoggerForSeverity(int severity, Logger* logger) {
  const int index = RecordIndex(severity);
  std::shared_ptr<LogSink> sink;
  if (logger != nullptr) {
    {
      absl::MutexLock lock(&g_handed_out_mu);
      if (g_kept_sinks != nullptr) {
        auto it = g_kept_sinks->find(logger);
        if (it != g_kept_sinks->end()) sink = it->second;
      }
    }
    if (sink == nullptr) sink = std::make_shared<LogFileSinkToLoggerBridge>(index, logger);
  }
  // Released here, outside the table's lock.
  std::shared_ptr<LogSink> old = SetSink(index, std::move(sink));
}

void SetLogFilesEnabled(bool enabled) {
  absl::MutexLock lock(&g_sink_table_mu);
  g_log_files_enabled.store(enabled);
  if (!IsLogLibraryInitialized()) return;
  for (int index = 0; index < kNumSeverities; ++index) {
    if (enabled) {
      GetSinkLocked(index, /*create=*/true);
      RegisterLocked(g_sink_table[index]);
    } else {
      UnregisterLocked(g_sink_table[index]);
    }
  }
}

bool LogFilesEnabled() { return g_log_files_enabled.load(); }

void RegisterLogFileSinks() {
  absl::MutexLock lock(&g_sink_table_mu);
  if (!g_log_files_enabled.load()) return;
  for (int index = 0; index < kNumSeverities; ++index) {
    GetSinkLocked(index, /*create=*/true);
    RegisterLocked(g_sink_table[index]);
  }
}

// The records' locks are deliberately not taken. A severity without a
// record has no file to flush.
void FlushAllLogFiles() ABSL_NO_THREAD_SAFETY_ANALYSIS {
  if (!g_log_files_enabled.load()) return;
  for (const std::atomic<SeverityLogFile*>& slot : g_records) {
    // The record's own lock is not taken: its holder may be the dying thread.
    if (SeverityLogFile* record = slot.load(std::memory_order_acquire)) {
      record->file.FlushUnlocked();
    }
  }
}

}  // namespace base_logging
