#include "base/logger.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "absl/base/const_init.h"
#include "absl/base/thread_annotations.h"
#include "absl/flags/flag.h"
#include "absl/strings/str_format.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/build_info.h"
#include "base/deadline_worker.h"
#include "base/commandlineflags.h"
#include "base/examine_stack.h"
#include "base/log_escape.h"
#include "base/log_file_flags.h"
#include "base/log_sink.h"
#include "base/logging.h"
#include "base/new_file.h"
#include "base/nsscache.h"
#include "base/scheduling/kernel_timeout.h"
#include "base/signal-handler.h"
#include "base/stderr_writer.h"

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

// The logging layer's own notices on standard error are written by the
// standard-error writer (base/stderr_writer.h) within its shortest bound
// (WriteToStderrWithin with no wait of its own): whichever thread says one
// (a request's, the "Logger" thread) is never held long by standard error
// that does not take it; such a notice is skipped, the counts it would
// announce still said at exit. The exit's line waits for standard error
// kExitLineWaitMs at most, also for a copy still held in the writer.
constexpr int kNoticeWaitMs = 0;
constexpr int kExitLineWaitMs = 1000;

// The system's text for `error`, without allocating.
const char* ErrorText(int error) {
  const char* text = ::strerrordesc_np(error);
  return text != nullptr ? text : "Unknown error";
}

// The room of a line put together from pieces (JoinPieces).
constexpr size_t kJoinedLineBytes = 1536;

// The pieces as one line in `line`, cut at its end (which ends the line): it
// allocates nothing, so that it also speaks when memory has run out.
template <size_t N>
absl::string_view JoinPieces(const absl::string_view (&pieces)[N],
                             char (&line)[kJoinedLineBytes]) {
  size_t used = 0;
  for (const absl::string_view piece : pieces) {
    const size_t n = std::min(piece.size(), sizeof(line) - used);
    std::memcpy(line + used, piece.data(), n);
    used += n;
  }
  if (used == sizeof(line)) line[used - 1] = '\n';
  return absl::string_view(line, used);
}

// Writes the pieces as one line on standard error (JoinPieces).
template <size_t N>
void WritePiecesToStderr(const absl::string_view (&pieces)[N]) {
  char line[kJoinedLineBytes];
  WriteToStderrWithin(JoinPieces(pieces, line), kNoticeWaitMs);
}

// "Could not <what> the log file '<name>': <error text>" on standard error,
// so that it also says why a file could not be begun when memory has run
// out.
void WriteLogFileError(const char* what, const std::string& name, int error) {
  char escaped[1024];
  const absl::string_view pieces[] = {"Could not ", what, " the log file '",
                                      base_logging::LogEscapedInto(name, escaped, sizeof(escaped)),
                                      "': ", ErrorText(error), "\n"};
  WritePiecesToStderr(pieces);
}

// The end (base/logger.h): its wait, its deadline (steady-clock
// nanoseconds), what the exit made of the files, and the lines dropped.
std::atomic<int64_t> g_end_wait_ns{absl::ToInt64Nanoseconds(absl::Seconds(10))};
std::atomic<int64_t> g_end_deadline_ns{kNoLogEndDeadline};
// What the exit has made of the files (EndLogFilesAtExit).
enum class FilesState : int {
  kOpen,
  // The exit's last flush came in time: a line logged after it (an exit
  // handler's, a static destructor's) is written through at once, since
  // nothing flushes the files later.
  kWriteThrough,
  // The end's deadline passed: nothing writes the files again.
  kEnded,
};
std::atomic<FilesState> g_files_state{FilesState::kOpen};
std::atomic<bool> g_exit_left_to_writer{false};
std::atomic<bool> g_exit_done{false};

// A count of lines that reached no file (or, for standard error, were not
// copied there), which the exit's line says once. The exit closes it as it
// reads it (one atomic exchange): a line counted after that would be in no
// count, so Add then returns -1 and its caller says the line on standard
// error itself, where no count comes later. Allocates nothing;
// async-signal-safe.
class LineCount {
 public:
  // Adds `lines`: the count before, or -1 when the count is closed (no
  // count will say them).
  int64_t Add(int64_t lines) noexcept {
    const int64_t before = value_.fetch_add(lines, std::memory_order_relaxed);
    return (before & kClosed) != 0 ? -1 : before;
  }
  // Takes back `lines` added before (a gauge: lines waiting); false when
  // the count was closed meanwhile, so that those lines were counted.
  bool Sub(int64_t lines) noexcept {
    return (value_.fetch_sub(lines, std::memory_order_relaxed) & kClosed) == 0;
  }
  // The lines counted so far, for a report before the exit's.
  int64_t Get() const noexcept { return value_.load(std::memory_order_relaxed) & ~kClosed; }
  // Back to an open count of 0 (a child made by fork()).
  void Reset() noexcept { value_.store(0, std::memory_order_relaxed); }
  // Closes the count and returns it.
  int64_t Close() noexcept {
    return value_.fetch_or(kClosed, std::memory_order_acq_rel) & ~kClosed;
  }

 private:
  static constexpr int64_t kClosed = int64_t{1} << 62;
  std::atomic<int64_t> value_{0};
};

LineCount g_dropped_lines;
LineCount g_failed_lines;
// Lines the end gave up on: not written by the end's deadline (refused
// after it, or not taken by the end's worker in time), or logged once the
// files had ended.
LineCount g_unwritten_lines;
// Copies of lines that standard error did not take in time (CopyLogLineToStderr).
LineCount g_uncopied_lines;
// The notices of the first loss of each kind, said once standard error
// takes them (OnceOnStderr).
constinit OnceOnStderr g_failure_notice;
constinit OnceOnStderr g_uncopied_notice;
constinit OnceOnStderr g_dropped_notice;

// A line counted after the exit's line said the counts: said on standard
// error at once, alone, since no count comes later.
void SayLateLine(const char* what) noexcept {
  const absl::string_view pieces[] = {"A log line was logged after the exit counted its lines, and ",
                                      what, "\n"};
  WritePiecesToStderr(pieces);
}

// Takes `mu` unless it stays held until `deadline` (steady clock); tried
// every millisecond, slept for on the steady clock (nanosleep's), so that a
// step of the wall clock moves nothing.
bool LockBefore(std::mutex& mu, int64_t deadline) {
  while (!mu.try_lock()) {
    if (SteadyNowNanos() >= deadline) return false;
    struct timespec pause = {0, 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
  return true;
}

// The lines (line feeds) in `n` bytes at `data`: a line written in part
// counts.
int64_t LinesIn(const char* data, size_t n) {
  int64_t lines = 0;
  for (const char* at = data, *const end = data + n;
       (at = static_cast<const char*>(std::memchr(at, '\n', end - at))) != nullptr; ++at) {
    ++lines;
  }
  return lines;
}

// Counts `lines` that the end gave up on (g_unwritten_lines).
void CountUnwrittenLines(int64_t lines) noexcept {
  if (lines > 0 && g_unwritten_lines.Add(lines) < 0) {
    SayLateLine("it was not written: the end's bound for the log files had passed");
  }
}

// Whether the end has begun and its deadline has passed: from then on
// nothing writes, begins or ends a log file, by any thread (the device a
// writer hangs on may be theirs).
bool PastTheEnd() noexcept {
  const int64_t deadline = LogEndDeadline();
  return deadline != kNoLogEndDeadline && SteadyNowNanos() >= deadline;
}

// No line was cut by a failed write (WriteAll's `cut`).
constexpr int64_t kNoLineCut = -1;

// Writes all `n` bytes at `data` (whole lines) to `fd`. Returns 0, or the
// error number of the write that failed: what was not written is then
// given up, and its lines (the line feeds that end them, a line written in
// part among them) are counted as lines that failed (CountFailedLogLines);
// when a line was written in part, *cut gets how many of its bytes were
// not (its line feed aside), so that the next line does not go on the end
// of it. `note_end`: the bytes of `data` up to and through the line feed of
// such a line's note at its start (0: none), which is no line of its own.
// Past the end's deadline nothing is written: ETIMEDOUT, the lines counted
// as not written in time.
int WriteAll(int fd, const char* data, size_t n, std::atomic<int64_t>* cut, size_t note_end) {
  const char* const start = data;
  // The lines of what is left from `data` on; a cut line's note at the
  // start, whose line feed ends a line counted when it was cut, is no line.
  auto lines_left = [&] {
    return LinesIn(data, n) - (static_cast<size_t>(data - start) < note_end ? 1 : 0);
  };
  if (n > 0 && PastTheEnd()) {
    CountUnwrittenLines(lines_left());
    return ETIMEDOUT;
  }
  bool some = false;
  while (n > 0) {
    const ssize_t written = ::write(fd, data, n);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      const int error = written < 0 ? errno : EIO;
      if (some && data[-1] != '\n') {
        const void* end = std::memchr(data, '\n', n);
        cut->store(end != nullptr ? static_cast<const char*>(end) - data
                                  : static_cast<int64_t>(n),
                   std::memory_order_relaxed);
      }
      base_logging::CountFailedLogLines(lines_left(), error);
      return error;
    }
    some = true;
    data += written;
    n -= static_cast<size_t>(written);
  }
  return 0;
}

// The note that ends a line cut by `cut` bytes, in `note`
// (kCutLogLineNoteBytes of room); returns its length.
size_t CutNote(int64_t cut, char* note) {
  const int written = absl::SNPrintF(note, kCutLogLineNoteBytes,
                                     " [line cut: %d bytes not logged]\n", cut);
  return written > 0 ? std::min(static_cast<size_t>(written), kCutLogLineNoteBytes - 1) : 0;
}

// One severity's log file: a descriptor of a file this process created
// (never one it found at the name) and the bytes buffered for it. Every
// member function runs under the owning record's lock but WriteOutBuffered
// for a dying process, and the counts read at exit.
//
// Choice: a buffer of the file's own (kLogFileBufferBytes) rather than a
// stdio stream: the C library's exit flush writes every stream from the main
// thread, without this file's lock, and on a hung log device it would hang
// the end past every bound, or write the bytes the "Logger" thread is
// writing a second time.
class LogFile {
 public:
  explicit LogFile(int severity) : severity_(severity) {}

  // `now` is the current time as the caller read it: a sink passes the
  // entry's own time, so that a line costs one clock read in all.
  void Write(bool force_flush, int64_t timestamp, const char* message, uint32_t length,
             absl::Time now);
  void Flush(absl::Time now);
  // Writes out what is buffered, claimed first: the bytes a write took are
  // no longer buffered, so that nobody writes them again (the dying
  // process's flush, which may run beside a stuck holder of the lock).
  int WriteOutBuffered() {
    const uint32_t n = buffered_.exchange(0, std::memory_order_acq_rel);
    const int fd = fd_.load(std::memory_order_acquire);
    if (n == 0 || fd < 0) return 0;
    return WriteAll(fd, buffer_, n, &line_cut_,
                    note_end_.exchange(0, std::memory_order_relaxed));
  }
  // The exit's last flush: everything given to the file is written (or
  // failed) when it returns.
  void FlushForExit() {
    WriteOutBuffered();
    pending_lines_.store(0, std::memory_order_relaxed);
  }
  // A child made by fork(): what the parent had buffered is the parent's to
  // write.
  void ForgetBufferedInChild() {
    buffered_.store(0, std::memory_order_relaxed);
    pending_lines_.store(0, std::memory_order_relaxed);
    note_end_.store(0, std::memory_order_relaxed);
  }
  uint32_t file_length() const { return file_length_.load(std::memory_order_relaxed); }
  // Lines given to the file whose bytes have not all been written to it
  // (buffered, or in a write that has not returned). Read without the lock.
  int64_t pending_lines() const { return pending_lines_.load(std::memory_order_relaxed); }

 private:
  // Creates the file named by base_filename_ and `time_pid_text`, and
  // `header` in its buffer; false (nothing left behind) when it cannot.
  bool CreateLogfile(const std::string& time_pid_text, const std::string& header);
  // Begins a file for a line of time `t`; false when no directory works.
  bool BeginFile(absl::Time t);
  // Closes the current file, its buffer written first.
  void CloseFile();
  // Appends `n` bytes: to the buffer, written out first when they do not
  // fit; bytes larger than the buffer go straight to the file. Returns 0 or
  // the error number of a write that failed.
  int Append(const char* bytes, size_t n);
  void SetPendingLines(int64_t n) { pending_lines_.store(n, std::memory_order_relaxed); }

  const int severity_;
  std::string base_filename_;
  std::string link_basename_;
  bool link_basename_set_ = false;
  std::string filename_;
  // Atomic for the dying process's flush, which may take no lock.
  std::atomic<int> fd_{-1};
  std::atomic<uint32_t> buffered_{0};
  std::atomic<int64_t> pending_lines_{0};
  // The bytes of a line that a failed write left in part at the file's
  // end, or kNoLineCut: the next line written begins with the note that
  // ends it (CutNote).
  std::atomic<int64_t> line_cut_{kNoLineCut};
  // The length of such a note at the start of the buffer (0: none).
  std::atomic<uint32_t> note_end_{0};
  // Atomic for LogSize, which takes no lock (the lock's holder may be stuck
  // in a write).
  std::atomic<uint32_t> file_length_{0};
  uint32_t bytes_since_flush_ = 0;
  absl::Time next_flush_time_ = absl::InfinitePast();
  absl::Time last_creation_attempt_ = absl::InfinitePast();
  bool stopped_ = false;
  char buffer_[kLogFileBufferBytes];
};

int LogFile::Append(const char* bytes, size_t n) {
  int error = 0;
  if (n > kLogFileBufferBytes - buffered_.load(std::memory_order_relaxed)) {
    error = WriteOutBuffered();
  }
  if (n > kLogFileBufferBytes) {
    const int direct = WriteAll(fd_.load(std::memory_order_relaxed), bytes, n, &line_cut_, 0);
    return direct != 0 ? direct : error;
  }
  const uint32_t used = buffered_.load(std::memory_order_relaxed);
  std::memcpy(buffer_ + used, bytes, n);
  buffered_.store(used + static_cast<uint32_t>(n), std::memory_order_release);
  return error;
}

void LogFile::CloseFile() {
  WriteOutBuffered();
  const int fd = fd_.exchange(-1, std::memory_order_acq_rel);
  if (fd >= 0) ::close(fd);
}

bool LogFile::CreateLogfile(const std::string& time_pid_text, const std::string& header) {
  filename_.clear();
  std::string name = base_filename_ + time_pid_text;
  // Exclusive: a file of the same name (same second, same process id) is
  // someone else's, and the next directory is tried. O_EXCL with O_CREAT
  // also refuses a symbolic link at the name, even a dangling one: the file
  // opened is always one this open created, so no check of the name comes
  // before it; the descriptor is checked after (a regular file, as it must
  // be, whose writes the "Logger" thread bounds by its queue).
  // O_APPEND, as the stream this replaced had: a file cut short from
  // outside (a copy-and-truncate rotation) goes on at its new end rather
  // than at the old offset behind a run of NUL bytes.
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_APPEND, 0664);
  if (fd < 0) {
    WriteLogFileError("open", name, errno);
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int error = errno != 0 ? errno : EINVAL;
    ::close(fd);
    WriteLogFileError("check", name, error);
    return false;
  }
  // From here on nothing may throw before the file is in place: the header
  // goes to the buffer, which needs no memory.
  fd_.store(fd, std::memory_order_release);
  buffered_.store(0, std::memory_order_relaxed);
  line_cut_.store(kNoLineCut, std::memory_order_relaxed);
  note_end_.store(0, std::memory_order_relaxed);
  Append(header.data(), header.size());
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
      // replaced, whatever another user put at the name stays. The name is
      // looked at and then replaced by a rename, never opened: what another
      // user swaps in meanwhile is at worst unlinked, never written
      // (base/new_file.h).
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
  // The first directory in which the file can be created: the exclusive
  // create is the test of the directory (the look at its name only skips
  // one that does not exist, without a message).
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
    WriteToStderrWithin("Could not open any log file.\n", kNoticeWaitMs);
    return false;
  }
  file_length_.store(file_length() + static_cast<uint32_t>(header.size()),
                     std::memory_order_relaxed);
  bytes_since_flush_ += static_cast<uint32_t>(header.size());
  return true;
}

// The path of every line. Once a file is open it reads no flag unless a
// limit is near (the size limit from 1 MiB on, the full-disk flag after
// ENOSPC), takes no clock reading of its own and allocates nothing.
void LogFile::Write(bool force_flush, int64_t timestamp, const char* message, uint32_t length,
                    absl::Time now) {
  // Past the end's bound no file is written, begun or rotated.
  if (PastTheEnd()) {
    CountUnwrittenLines(1);
    return;
  }
  const absl::Time t = absl::FromUnixSeconds(timestamp);
  bool open = fd_.load(std::memory_order_relaxed) >= 0;
  const uint32_t file_length = this->file_length();
  // The line is counted pending from the start: a rotation's or a new
  // file's write or open may hang, and the line must not be counted
  // nowhere meanwhile (the "Logger" thread leaves it to this file to count).
  SetPendingLines(pending_lines() + 1);
  // Rotation. The limit is at least 1 MiB, so a shorter file needs no look
  // at the flag. Lengths are 32-bit counts: a limit of 4096 MiB is never
  // reached.
  if (open && (file_length >> 20) != 0 &&
      static_cast<int64_t>(file_length >> 20) >=
          std::max<int32_t>(1, absl::GetFlag(FLAGS_max_log_size)) &&
      t > last_creation_attempt_ + absl::Seconds(1)) {
    CloseFile();
    SetPendingLines(1);  // this line only
    open = false;
    filename_.clear();
    last_creation_attempt_ = absl::InfinitePast();
    bytes_since_flush_ = 0;
    file_length_.store(0, std::memory_order_relaxed);
  }

  bool begun = open;
  if (!open) {
    try {
      begun = BeginFile(t);
    } catch (const std::bad_alloc&) {
      // No memory to begin the file: the line is no longer pending here;
      // whoever catches this counts it (once).
      SetPendingLines(pending_lines() - 1);
      throw;
    }
  }
  if (!begun) {
    SetPendingLines(pending_lines() - 1);
    CountFailedLogLines(1, 0);
    return;
  }

  // While the disk is full, lines are dropped until the next flush time.
  if (stopped_ && now < next_flush_time_) {
    SetPendingLines(pending_lines() - 1);
    CountFailedLogLines(1, ENOSPC);
    return;
  }

  // A line a failed write left in part is ended first, by its note.
  // (Looked at first: a line costs no atomic exchange unless one was cut.)
  if (line_cut_.load(std::memory_order_relaxed) != kNoLineCut) {
    const int64_t cut = line_cut_.exchange(kNoLineCut, std::memory_order_relaxed);
    if (cut != kNoLineCut) {
      char note[kCutLogLineNoteBytes];
      const size_t note_length = CutNote(cut, note);
      // The buffer went out with the cut line: the note begins it.
      const bool at_start = buffered_.load(std::memory_order_relaxed) == 0;
      Append(note, note_length);
      if (at_start) note_end_.store(static_cast<uint32_t>(note_length), std::memory_order_relaxed);
      file_length_.store(this->file_length() + static_cast<uint32_t>(note_length),
                         std::memory_order_relaxed);
    }
  }
  const uint32_t before = buffered_.load(std::memory_order_relaxed);
  const int error = Append(message, length);
  const uint32_t after = buffered_.load(std::memory_order_relaxed);
  // When the buffer went out to make room, only this line can be left in it.
  if (after != before + length) SetPendingLines(after == 0 ? 0 : 1);
  if (error == ENOSPC && absl::GetFlag(FLAGS_stop_logging_if_full_disk)) {
    stopped_ = true;
    return;
  }
  stopped_ = false;
  const uint32_t grown = this->file_length() + length;
  file_length_.store(grown, std::memory_order_relaxed);
  bytes_since_flush_ += length;

  if (!force_flush && bytes_since_flush_ < 1000000 && now < next_flush_time_) return;
  const uint32_t flushed = bytes_since_flush_;
  Flush(now);
  // Drop the written pages from the page cache each time the file grows
  // across a 256 KiB boundary: log files are written, rarely read.
  if ((grown >> 18) > ((grown - flushed) >> 18)) {
    const off_t end = static_cast<off_t>(grown) & ~static_cast<off_t>(PageSize() - 1);
    ::posix_fadvise(fd_.load(std::memory_order_relaxed), 0, end, POSIX_FADV_DONTNEED);
  }
}

void LogFile::Flush(absl::Time now) {
  WriteOutBuffered();
  SetPendingLines(0);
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

// Lines whose threads wait, with no deadline yet, for a file's lock that
// another thread holds: they are in no file and in no other count, and the
// exit counts them as not written (a holder stuck in a write to a hung
// device keeps them waiting past the end). A line whose wait ends after the
// exit counted it is not written then: it is in the count already.
LineCount g_lines_awaiting_files;

// Holds a record's lock for the scope, when it could be had: at once, or,
// once the end has begun (BeginLogEnd), by its deadline; a holder stuck in
// a write to a hung device then costs the line, not the end. A hold for a
// line (`for_line`) that waits before the end has begun is counted in
// g_lines_awaiting_files while it waits.
class RecordHold {
 public:
  explicit RecordHold(SeverityLogFile* record, bool for_line = false) : mu_(record->mu) {
    held_ = mu_.try_lock();
    if (held_) return;
    const int64_t deadline = LogEndDeadline();
    if (deadline == kNoLogEndDeadline) {
      // A line whose wait the exit's count can no longer take (it was
      // closed meanwhile) waits uncounted, and is written, or counted as
      // late, by its file once it has the lock.
      const bool awaiting = for_line && g_lines_awaiting_files.Add(1) >= 0;
      mu_.lock();
      held_ = true;
      if (awaiting && !g_lines_awaiting_files.Sub(1)) {
        // The exit has counted this line among those not written.
        mu_.unlock();
        held_ = false;
        counted_ = true;
      }
    } else {
      held_ = LockBefore(mu_, deadline);
    }
  }
  ~RecordHold() {
    if (held_) mu_.unlock();
  }
  RecordHold(const RecordHold&) = delete;
  RecordHold& operator=(const RecordHold&) = delete;
  bool held() const { return held_; }
  // Not held, and the line is counted already.
  bool counted() const { return counted_; }

 private:
  std::mutex& mu_;
  bool held_;
  bool counted_ = false;
};

int RecordIndex(int severity) { return severity < INFO ? INFO : severity > FATAL ? ERROR : severity; }

// The records, made under the mutex and never freed. Each is published with
// one atomic store, so that a dying process's flush reads them without the
// mutex (which a failure may have interrupted) and makes none.
ABSL_CONST_INIT absl::Mutex g_records_mu(absl::kConstInit);
std::atomic<SeverityLogFile*> g_records[kNumSeverities] = {};

void EndLogFilesAtOwnExit() noexcept;
void ForgetBufferedInChild() noexcept;

// The end's worker: once the end has begun, everything done to a log file
// (a line, its file's beginning or rotation, a flush) is done by this
// thread, and the thread that asked (the fatal message's, the exit's, a
// static destructor's) waits for it no longer than the end's deadline. A
// log device that hangs every operation then holds the worker, not the end
// (base/deadline_worker.h). Made by StartEndWriters, before the end: the
// end makes no thread. Where there is none (a program that did not make
// it, a thread that could not be made, a child made by fork()), the end
// does the work itself, as before there was one.
//
// Its buffer holds the longest line a log file is given whole
// (kMaxLogLineBytes); a longer line logged at the end is cut to it, and
// says so (CutLogLine).
char g_end_buffer[kMaxLogLineBytes];
constexpr char kEndWorkerName[] = "LogFilesAtEnd";
constinit DeadlineWorker g_end_worker(kEndWorkerName, g_end_buffer, sizeof(g_end_buffer));

SeverityLogFile* Record(int severity) {
  const int index = RecordIndex(severity);
  absl::MutexLock lock(&g_records_mu);
  // With the first record: nothing else writes the files at exit (they
  // have no stdio stream), and a child made by fork() must not write what
  // the parent buffered.
  static const bool exit_handler_registered = [] {
    std::atexit(&EndLogFilesAtOwnExit);
    pthread_atfork(nullptr, nullptr, &ForgetBufferedInChild);
    return true;
  }();
  (void)exit_handler_registered;
  SeverityLogFile* record = g_records[index].load(std::memory_order_relaxed);
  if (record == nullptr) {
    record = new SeverityLogFile(index);
    g_records[index].store(record, std::memory_order_release);
  }
  return record;
}

// A line for a record's file, where the work is done (the calling thread,
// or the end's worker): dropped and counted when the file's lock cannot be
// had by the end's deadline; a line that no memory is left to begin its
// file for is dropped and counted too.
void WriteLineToRecord(SeverityLogFile* record, bool force_flush, int64_t timestamp,
                       const char* message, uint32_t length, absl::Time now) {
  RecordHold hold(record, /*for_line=*/true);
  if (!hold.held()) {
    if (!hold.counted()) CountDroppedLogLine();
    return;
  }
  // The exit may have come while the line waited for the lock.
  const FilesState state = g_files_state.load(std::memory_order_acquire);
  if (state == FilesState::kEnded) {
    CountUnwrittenLines(1);
    return;
  }
  record->file.Write(force_flush || state == FilesState::kWriteThrough, timestamp, message,
                     length, now);
}

void FlushAllLogFilesHere() noexcept;

// The operations the end hands to its worker (Arguments::words[0]).
enum EndOperation : int64_t { kEndWrite, kEndFlush, kEndFlushForExit, kEndFlushAll };

// The job of the end's worker: Arguments::pointer is the record (never
// freed), words[1] the line's force flag, words[2] its time in seconds,
// words[3] the current time in nanoseconds. Returns 0. Throws nothing: a
// line that runs out of memory is dropped and counted.
int EndJob(const DeadlineWorker::Arguments& arguments, const char* bytes, size_t length) {
  auto* const record = static_cast<SeverityLogFile*>(arguments.pointer);
  const absl::Time now = absl::FromUnixNanos(arguments.words[3]);
  switch (arguments.words[0]) {
    case kEndWrite:
      try {
        WriteLineToRecord(record, arguments.words[1] != 0, arguments.words[2], bytes,
                          static_cast<uint32_t>(length), now);
      } catch (const std::bad_alloc&) {
        CountDroppedLogLine();
      }
      break;
    case kEndFlush: {
      RecordHold hold(record);
      if (hold.held()) record->file.Flush(now);
      break;
    }
    case kEndFlushForExit:
      if (LockBefore(record->mu, LogEndDeadline())) {
        record->file.FlushForExit();
        record->mu.unlock();
      }
      break;
    case kEndFlushAll:
      FlushAllLogFilesHere();
      break;
  }
  return 0;
}

// Hands `operation` (with the line of `length` bytes at `message` for a
// write) to the end's worker, once the end has begun, and waits for it no
// longer than the end's deadline. Returns false when the caller is to do
// it itself: the end has not begun, or there is no worker (or the caller
// is the worker). A line the worker did not take in time (it is busy with
// an operation that overran, or the deadline has passed) is counted as not
// written; one it took is its file's to count.
bool HandToEndWorker(EndOperation operation, SeverityLogFile* record, bool force_flush,
                     int64_t timestamp, const char* message, uint32_t length, absl::Time now) {
  const int64_t deadline = LogEndDeadline();
  if (deadline == kNoLogEndDeadline) return false;
  DeadlineWorker::Arguments arguments;
  arguments.pointer = record;
  arguments.words[0] = operation;
  arguments.words[1] = force_flush ? 1 : 0;
  arguments.words[2] = timestamp;
  arguments.words[3] = absl::ToUnixNanos(now);
  // A line longer than the worker's buffer is cut to it, and ends with a
  // note that says so and its line feed.
  char note[kCutLogLineNoteBytes];
  size_t note_length = 0;
  size_t kept = length;
  if (length > g_end_worker.buffer_bytes()) {
    note_length = CutLogLine(message, length, g_end_worker.buffer_bytes(), note, &kept);
  }
  int result = 0;
  const DeadlineWorker::Outcome outcome = g_end_worker.Run(
      &EndJob, arguments, message, kept, note, note_length, deadline, &result);
  switch (outcome) {
    case DeadlineWorker::Outcome::kDone:
    case DeadlineWorker::Outcome::kOverran:
      return true;
    case DeadlineWorker::Outcome::kNotRun:
      if (operation == kEndWrite) CountUnwrittenLines(1);
      return true;
    case DeadlineWorker::Outcome::kNoWorker:
      return false;
  }
  return false;
}

// A severity's log file as a sink and as a destination. Once the files
// have ended (EndLogFilesAtExit, past the end's deadline) nothing reaches
// them, and after an exit that flushed them in time each line is written
// through; a line whose file's lock cannot be had by the end's deadline is
// dropped and counted. Once the end has begun, the work is the end's
// worker's (HandToEndWorker).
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
      WriteLine(true, seconds, entry.stacktrace().data(),
                static_cast<uint32_t>(entry.stacktrace().size()), now);
    }
    if (entry.severity() < record_->severity) return;
    const absl::string_view text = entry.text_message_with_prefix_and_newline();
    WriteLine(entry.severity() > internal::LogBufLevel(), seconds, text.data(),
              static_cast<uint32_t>(text.size()), now);
  }

  void Flush() override {
    if (g_files_state.load(std::memory_order_relaxed) == FilesState::kEnded) return;
    const absl::Time now = absl::Now();
    if (HandToEndWorker(kEndFlush, record_, false, 0, nullptr, 0, now)) return;
    RecordHold hold(record_);
    if (hold.held()) record_->file.Flush(now);
  }

  void Write(bool force_flush, int64_t timestamp, const char* message,
             uint32_t length) override {
    WriteLine(force_flush, timestamp, message, length, absl::Now());
  }

  // Without the lock: its holder may be stuck in a write.
  uint32_t LogSize() override { return record_->file.file_length(); }

 private:
  void WriteLine(bool force_flush, int64_t timestamp, const char* message, uint32_t length,
                 absl::Time now) {
    const FilesState state = g_files_state.load(std::memory_order_relaxed);
    if (state != FilesState::kOpen) {
      if (state == FilesState::kEnded) {
        CountUnwrittenLines(1);
        return;
      }
      force_flush = true;
    }
    if (HandToEndWorker(kEndWrite, record_, force_flush, timestamp, message, length, now)) return;
    WriteLineToRecord(record_, force_flush, timestamp, message, length, now);
  }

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

  // As the file sink: a fatal message's stack trace goes to every severity's
  // destination, ahead of its line, whatever the severity of the
  // destination (the "Logger" thread's among them).
  void Send(const LogEntry& entry) override {
    const int64_t seconds = absl::ToUnixSeconds(entry.timestamp());
    if (entry.severity() == FATAL && !entry.stacktrace().empty()) {
      logger_->Write(true, seconds, entry.stacktrace().data(),
                     static_cast<uint32_t>(entry.stacktrace().size()));
    }
    if (entry.severity() < severity_) return;
    const absl::string_view text = entry.text_message_with_prefix_and_newline();
    logger_->Write(entry.severity() > internal::LogBufLevel(), seconds, text.data(),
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

namespace {

// The log files' own exit handler: the exit's last step, unless a thread
// that writes the files takes it (LeaveLogFilesExitToWriter).
void EndLogFilesAtOwnExit() noexcept {
  if (g_exit_left_to_writer.load(std::memory_order_acquire)) return;
  EndLogFilesAtExit(LogWriterAccount{});
}

// A child made by fork(): the parent's buffered bytes are the parent's to
// write; a flush in the child (its exit's) would write them twice.
void ForgetBufferedInChild() noexcept {
  for (const std::atomic<SeverityLogFile*>& slot : g_records) {
    if (SeverityLogFile* record = slot.load(std::memory_order_acquire)) {
      record->file.ForgetBufferedInChild();
    }
  }
  // The parent's counts are the parent's to say: a child's exit says its
  // own.
  for (LineCount* count : {&g_dropped_lines, &g_failed_lines, &g_unwritten_lines,
                           &g_uncopied_lines, &g_lines_awaiting_files}) {
    count->Reset();
  }
}

}  // namespace

void RegisterLogFileSinks() {
  absl::MutexLock lock(&g_sink_table_mu);
  if (!g_log_files_enabled.load()) return;
  for (int index = 0; index < kNumSeverities; ++index) {
    GetSinkLocked(index, /*create=*/true);
    RegisterLocked(g_sink_table[index]);
  }
}

// A record whose lock is free is flushed under it; one whose lock is held
// (by the dying thread, or by a thread in a write) without it: what the
// holder had buffered is claimed before it is written (LogFile's
// WriteOutBuffered), so that no byte is written twice by the two.
namespace {

void FlushAllLogFilesHere() noexcept ABSL_NO_THREAD_SAFETY_ANALYSIS {
  for (const std::atomic<SeverityLogFile*>& slot : g_records) {
    if (SeverityLogFile* record = slot.load(std::memory_order_acquire)) {
      if (record->mu.try_lock()) {
        record->file.WriteOutBuffered();
        record->mu.unlock();
      } else {
        record->file.WriteOutBuffered();
      }
    }
  }
}

}  // namespace

void FlushAllLogFiles() {
  if (!g_log_files_enabled.load() ||
      g_files_state.load(std::memory_order_acquire) == FilesState::kEnded) {
    return;
  }
  // Once the end has begun (a fatal message's failure handler), by the
  // end's worker, within the end's deadline.
  if (HandToEndWorker(kEndFlushAll, nullptr, false, 0, nullptr, 0, absl::InfinitePast())) return;
  FlushAllLogFilesHere();
}

size_t CutLogLine(const char* line, size_t length, size_t limit, char* note,
                  size_t* kept) noexcept {
  static constexpr char kHead[] = " [line cut: ";
  static constexpr char kTail[] = " bytes not logged]\n";
  if (length <= limit) {
    *kept = length;
    return 0;
  }
  // The note's room with as many digits as `length` has (the count it says
  // is smaller): what is kept is what is left.
  int digits = 1;
  for (size_t rest = length; rest >= 10; rest /= 10) ++digits;
  const size_t room = sizeof(kHead) - 1 + static_cast<size_t>(digits) + sizeof(kTail) - 1;
  *kept = limit > room ? limit - room : 0;
  // Back to a character's first byte: a UTF-8 character has at most three
  // bytes after it.
  for (int back = 0; back < 3 && *kept > 0 &&
                     (static_cast<unsigned char>(line[*kept]) & 0xC0) == 0x80;
       ++back) {
    --*kept;
  }
  // The bytes after those kept, but the line's own line feed: the note
  // ends the line with its own.
  return CutNote(static_cast<int64_t>(length - *kept - 1), note);
}

int64_t StderrCopyDeadline() noexcept {
  const int64_t now = SteadyNowNanos();
  if (LogEndDeadline() == kNoLogEndDeadline) {
    return now + absl::ToInt64Nanoseconds(kStderrCopyWait);
  }
  return now + g_end_wait_ns.load(std::memory_order_relaxed) / kShareOfTheEnd;
}

namespace {

constexpr char kUncopiedNotice[] =
    "A log line's copy on standard error was not made: standard error did not take it in "
    "time (the line is whole in the log files); so is every copy that meets the same "
    "(their number is said at exit)\n";

// A copy that standard error did not take: counted, and said.
void CountUncopiedLine() noexcept {
  if (g_uncopied_lines.Add(1) < 0) {
    SayLateLine("standard error did not take its copy in time");
  } else {
    g_uncopied_notice.Say(kUncopiedNotice);
  }
}

// The end of a copy that the writer was still writing when its caller gave
// up on it: one whose write failed was not made whole, and is counted. On
// the writer's thread, which says nothing itself (its notice is said by the
// next copy); a copy the exit's count has taken already (it was still being
// written then, see EndLogFilesAtExit) is not counted again.
void CopyEndedLate(const DeadlineWorker::Arguments& /*arguments*/, int result) noexcept {
  if (result != 0) g_uncopied_lines.Add(1);
}

}  // namespace

bool CopyLogLineToStderr(absl::string_view text) noexcept {
  bool still_writing = false;
  if (WriteToStderrBefore(text, StderrCopyDeadline(), /*wait_out_overrun=*/false, &CopyEndedLate,
                          &still_writing)) {
    // A notice owed by a copy that was not made: said now that standard
    // error takes lines again.
    if (!g_uncopied_notice.said() && g_uncopied_lines.Get() > 0) {
      g_uncopied_notice.Say(kUncopiedNotice);
    }
    return true;
  }
  // Still being written: whole, unless its write fails (CopyEndedLate).
  if (!still_writing) CountUncopiedLine();
  return false;
}

void CopyTextToStderr(const char* text, void* /*argument*/) noexcept {
  WriteToStderrBefore(absl::string_view(text, std::strlen(text)), StderrCopyDeadline());
}

void CopyLineToStderr(std::initializer_list<absl::string_view> pieces) noexcept {
  char line[kJoinedCopyBytes];
  size_t filled = 0;
  size_t length = 0;
  for (const absl::string_view piece : pieces) {
    const size_t n = std::min(piece.size(), sizeof(line) - filled);
    std::memcpy(line + filled, piece.data(), n);
    filled += n;
    length += piece.size();
  }
  char note[kCutLogLineNoteBytes];
  size_t kept = 0;
  const size_t note_length = CutLogLine(line, length, sizeof(line), note, &kept);
  if (note_length > 0) {
    std::memcpy(line + kept, note, note_length);
    kept += note_length;
  }
  WriteToStderrBefore(absl::string_view(line, kept), StderrCopyDeadline());
}

namespace {

// The worker of RunForTheEnd. Choice: 64 KiB of bytes per job, a pipe's
// buffer: a status message, or a piece of a file written in pieces.
char g_other_end_buffer[kBytesForTheEnd];
constexpr char kOtherEndWorkerName[] = "EndFiles";
constinit DeadlineWorker g_other_end_worker(kOtherEndWorkerName, g_other_end_buffer,
                                            sizeof(g_other_end_buffer));

}  // namespace

bool StartWorkerForTheEnd() noexcept { return g_other_end_worker.Start(); }

bool StartEndWriters(ThreadNotMade* not_made) noexcept {
  const bool files = g_end_worker.Start();
  const int files_error = errno;
  const bool other = StartWorkerForTheEnd();
  const int other_error = errno;
  // (StartStderrWriter leaves the reason of a failure in errno, as
  // DeadlineWorker::Start does.)
  const bool writer = StartStderrWriter();
  const int writer_error = errno;
  if (not_made != nullptr) {
    if (!files) {
      *not_made = {kEndWorkerName, files_error};
    } else if (!other) {
      *not_made = {kOtherEndWorkerName, other_error};
    } else if (!writer) {
      *not_made = {"StderrWriter", writer_error};
    }
  }
  return writer && files && other;
}

void RefuseToStartWithoutThread(const char* name, int error) {
  LOG(QFATAL) << "Cannot start the runtime's " << name << " thread: " << strerror(error)
              << (error == EAGAIN ? " (the limit of processes and threads, ulimit -u, may be "
                                    "reached)"
                                  : "");
  ::_exit(1);  // not reached: a quiet fatal message exits
}

DeadlineWorker::Outcome RunForTheEnd(DeadlineWorker::Job job,
                                     const DeadlineWorker::Arguments& arguments,
                                     const char* bytes, size_t length, const char* tail,
                                     size_t tail_length, int* result) noexcept {
  const int64_t end = LogEndDeadline();
  if (end == kNoLogEndDeadline || length > kBytesForTheEnd ||
      tail_length > kBytesForTheEnd - length) {
    return DeadlineWorker::Outcome::kNoWorker;
  }
  // A tenth of the end's bound at most (see the header).
  const int64_t share = g_end_wait_ns.load(std::memory_order_relaxed) / kShareOfTheEnd;
  const int64_t deadline = std::min(end, SteadyNowNanos() + share);
  int done = 0;
  const DeadlineWorker::Outcome outcome = g_other_end_worker.Run(
      job, arguments, bytes, length, tail, tail_length, deadline, &done);
  if (outcome == DeadlineWorker::Outcome::kDone && result != nullptr) *result = done;
  return outcome;
}

int64_t SteadyNowNanos() noexcept { return base::scheduling::SteadyClockNanos(); }

absl::Duration LogEndWait() noexcept {
  return absl::Nanoseconds(g_end_wait_ns.load(std::memory_order_relaxed));
}

void SetLogEndWait(absl::Duration wait) noexcept {
  g_end_wait_ns.store(absl::ToInt64Nanoseconds(wait), std::memory_order_relaxed);
}

int64_t BeginLogEnd() noexcept {
  const int64_t now = SteadyNowNanos();
  const int64_t wait = g_end_wait_ns.load(std::memory_order_relaxed);
  const int64_t deadline = wait > kNoLogEndDeadline - 1 - now ? kNoLogEndDeadline - 1 : now + wait;
  int64_t expected = kNoLogEndDeadline;
  if (g_end_deadline_ns.compare_exchange_strong(expected, deadline, std::memory_order_acq_rel)) {
    return deadline;
  }
  return expected;
}

int64_t LogEndDeadline() noexcept { return g_end_deadline_ns.load(std::memory_order_acquire); }

int64_t BeginTheEnd() noexcept {
  SetProcessExiting();
  return BeginLogEnd();
}

void CountDroppedLogLine() noexcept {
  if (g_dropped_lines.Add(1) < 0) {
    SayLateLine("it was dropped: no room was left for it");
  } else {
    g_dropped_notice.Say(
        "A log line was dropped: no room was left for it (the log queue was full, memory had "
        "run out, or its log file was held by a write that did not end); so is every line that "
        "meets the same (their number is said at exit)\n");
  }
}

int64_t DroppedLogLines() noexcept { return g_dropped_lines.Get(); }

void CountFailedLogLines(int64_t lines, int error) noexcept {
  if (lines <= 0) return;
  if (g_failed_lines.Add(lines) < 0) {
    SayLateLine("it could not be written: its log file's write failed");
    return;
  }
  // Said once, at the first failure that has a system error to name (a
  // file that could not be begun has said why already) that standard error
  // takes.
  if (error == 0 || g_failure_notice.said()) return;
  const absl::string_view pieces[] = {
      "A log file could not be written: ", ErrorText(error),
      "; its lines, and every line that meets the same, are counted at exit\n"};
  char line[kJoinedLineBytes];
  g_failure_notice.Say(JoinPieces(pieces, line));
}

int64_t FailedLogLines() noexcept { return g_failed_lines.Get(); }

void LeaveLogFilesExitToWriter() noexcept {
  g_exit_left_to_writer.store(true, std::memory_order_release);
}

void EndLogFilesAtExit(const LogWriterAccount& writer) noexcept {
  if (g_exit_done.exchange(true, std::memory_order_acq_rel)) return;
  const int64_t deadline = BeginLogEnd();
  // Once the deadline has passed, not even a free file is written: the
  // device its writer hangs on may be this one's. No line enters a file
  // from then on; the lines buffered, or in a write that has begun, are
  // counted below. In time, a line logged from now on is written through
  // (nothing flushes later), and this flush writes what is buffered.
  const bool in_time = SteadyNowNanos() < deadline;
  g_files_state.store(in_time ? FilesState::kWriteThrough : FilesState::kEnded,
                      std::memory_order_release);
  int64_t not_written = writer.not_written;
  for (const std::atomic<SeverityLogFile*>& slot : g_records) {
    SeverityLogFile* const record = slot.load(std::memory_order_acquire);
    if (record == nullptr) continue;
    // By the end's worker, which a hung log device holds instead of this
    // thread; by this thread where there is none.
    if (in_time && !HandToEndWorker(kEndFlushForExit, record, false, 0, nullptr, 0,
                                    absl::InfinitePast()) &&
        LockBefore(record->mu, deadline)) {
      record->file.FlushForExit();
      record->mu.unlock();
    }
    not_written += record->file.pending_lines();
  }
  // A copy the standard-error writer is still writing (its caller gave up
  // on it: a reader that came back late, or never) is made or not by its
  // own end, which the count must say: it is waited for first, within the
  // exit line's own wait.
  const int64_t line_deadline = SteadyNowNanos() + int64_t{kExitLineWaitMs} * 1000000;
  DeadlineWorker::LateEnd held_by = nullptr;
  if (!WaitForStderrWriter(/*deadline=*/0, &held_by) && held_by == &CopyEndedLate) {
    held_by = nullptr;
    WaitForStderrWriter(line_deadline, &held_by);
  }
  // Still being written: not made by now, and counted here (its own end
  // no longer counts: the count is closed). The line below would wait
  // behind it, and is not written.
  const bool copy_still_held = held_by == &CopyEndedLate;
  // Each count is closed as it is read: a line counted later is said on
  // standard error on its own (SayLateLine).
  not_written += g_lines_awaiting_files.Close() + g_unwritten_lines.Close();
  const int64_t dropped = g_dropped_lines.Close();
  const int64_t lost = writer.lost;
  const int64_t failed = g_failed_lines.Close();
  const int64_t uncopied = g_uncopied_lines.Close() + (copy_still_held ? 1 : 0);
  const int64_t total = not_written + dropped + lost + failed + uncopied;
  if (total <= 0) return;
  const bool only =
      (not_written > 0) + (dropped > 0) + (lost > 0) + (failed > 0) + (uncopied > 0) == 1;
  const double waited = absl::ToDoubleSeconds(LogEndWait());
  // One line, put together without an allocation: each kind of loss is
  // named in full when it is the only one, else with its own number.
  char line[640];
  size_t used = 0;
  // SNPrintF returns the length it would have written: `used` stops at the
  // end of the line.
  auto append = [&](int length) {
    if (length > 0) used = std::min(sizeof(line), used + static_cast<size_t>(length));
  };
  append(absl::SNPrintF(line, sizeof(line), "Exiting with %d log lines not written: ", total));
  const char* separator = "";
  if (not_written > 0) {
    if (writer.present && only) {
      append(absl::SNPrintF(line + used, sizeof(line) - used,
                                "the \"Logger\" thread did not write them within %gs", waited));
    } else if (writer.present) {
      append(absl::SNPrintF(line + used, sizeof(line) - used,
                                "the \"Logger\" thread did not write %d of them within %gs",
                                not_written, waited));
    } else if (only) {
      append(absl::SNPrintF(line + used, sizeof(line) - used,
                                "they were not written within %gs", waited));
    } else {
      append(absl::SNPrintF(line + used, sizeof(line) - used,
                                "%d were not written within %gs", not_written, waited));
    }
    separator = "; ";
  }
  if (dropped > 0) {
    constexpr char kWhy[] =
        "no room was left for them (the log queue was full, memory had run out, or their log "
        "file was held by a write that did not end)";
    append(only ? absl::SNPrintF(line + used, sizeof(line) - used, "they were dropped: %s",
                                     kWhy)
                    : absl::SNPrintF(line + used, sizeof(line) - used, "%s%d were dropped: %s",
                                     separator, dropped, kWhy));
    separator = "; ";
  }
  if (lost > 0) {
    append(only ? absl::SNPrintF(line + used, sizeof(line) - used,
                                     "the \"Logger\" thread ran out of memory writing them")
                    : absl::SNPrintF(line + used, sizeof(line) - used,
                                     "%s%d were lost: the \"Logger\" thread ran out of memory "
                                     "writing them",
                                     separator, lost));
    separator = "; ";
  }
  if (failed > 0) {
    constexpr char kWhy[] = "no log file could be begun for them, or its write failed";
    append(only ? absl::SNPrintF(line + used, sizeof(line) - used, "%s", kWhy)
                : absl::SNPrintF(line + used, sizeof(line) - used,
                                 "%s%d could not be written: %s", separator, failed, kWhy));
    separator = "; ";
  }
  if (uncopied > 0) {
    const double copy_wait = absl::ToDoubleSeconds(kStderrCopyWait);
    append(only ? absl::SNPrintF(line + used, sizeof(line) - used,
                                 "standard error did not take their copies within %gs",
                                 copy_wait)
                : absl::SNPrintF(line + used, sizeof(line) - used,
                                 "%s%d were not copied to standard error: it did not take them "
                                 "within %gs",
                                 separator, uncopied, copy_wait));
  }
  if (used >= sizeof(line)) used = sizeof(line) - 1;
  line[used++] = '\n';
  if (copy_still_held) return;
  // Within kExitLineWaitMs, whatever is left of the end's bound: another
  // text that standard error held past its own bound (a notice) may end
  // meanwhile, and one that stays held costs the end no more.
  WriteToStderrBefore(absl::string_view(line, used), line_deadline, /*wait_out_overrun=*/true);
}

}  // namespace base_logging
