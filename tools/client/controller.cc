#include "tools/client/controller.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <utility>

#include "absl/strings/str_cat.h"
#include "base/scheduling/kernel_timeout.h"
#include "frontend/request_framing.h"
#include "frontend/request_limit.h"
#include "base/sleep.h"

extern char** environ;

namespace quorix_client {
namespace {

using base::scheduling::KernelTimeout;

absl::Status Errno(absl::string_view what, int error) {
  return absl::UnavailableError(absl::StrCat(what, ": ", strerror(error)));
}

// Every deadline of the client is measured on the steady clock, as the
// evaluator's are: a step of the real-time clock neither cuts a wait short
// nor stretches it.

// Milliseconds left until `deadline`, for poll(); at least 0. Rounded up, so
// that a wait ends at or after its deadline, not a little before.
int MillisLeft(const KernelTimeout& deadline) {
  const int64_t ms = absl::ToInt64Milliseconds(deadline.Remaining() + absl::Nanoseconds(999999));
  return static_cast<int>(std::clamp<int64_t>(ms, 0, 1 << 30));
}

bool Expired(const KernelTimeout& deadline) {
  return deadline.Remaining() <= absl::ZeroDuration();
}

// A listening Unix-domain socket at `path`, closed on exec.
absl::StatusOr<int> Listen(const std::string& path) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) {
    return absl::InvalidArgumentError(
        absl::StrCat("Socket path too long: ", path));
  }
  memcpy(address.sun_path, path.data(), path.size());
  // A socket left behind by an earlier run would make bind fail.
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno("socket", errno);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(fd, 1) != 0) {
    const int error = errno;
    close(fd);
    return Errno(absl::StrCat("listening on ", path), error);
  }
  return fd;
}

// --- Ending signals -----------------------------------------------------
//
// The table the handler of the ending signals reads: one slot per live
// Controller, taken in Start and given back by the destructor. A field the
// handler acts on is taken from the slot with an atomic exchange, by the
// handler or by the Controller, so that one evaluator is never ended, nor
// one directory removed, twice; and the evaluator's pid leaves the slot
// before the evaluator is reaped, so that a pid the system may give to
// another process is never signalled.

constexpr int kEndingSignals[] = {SIGHUP, SIGINT, SIGTERM};
constexpr int kSignalSlots = 16;
constexpr size_t kPathRoom = sizeof(sockaddr_un::sun_path);

struct SignalSlot {
  std::atomic<bool> taken{false};
  std::atomic<pid_t> pid{0};               // the evaluator to end; 0: none
  std::atomic<bool> remove_paths{false};   // the two paths below
  char socket_path[kPathRoom];
  char temp_dir[kPathRoom];
};

std::atomic<bool> g_end_on_signals{false};
SignalSlot g_signal_slots[kSignalSlots];

// The ending signal held back by EndingSignalsHeld: the first one that came
// while a stretch held them, 0 when none did.
std::atomic<int> g_held_signal{0};
// How many EndingSignalsHeld are alive (in the one thread that runs the
// Controllers and takes the ending signals).
std::atomic<int> g_holding{0};

void EndEvaluatorsAndRaise(int sig);

// Holds the ending signals back while alive (when they are handled at all):
// the stretches that change the table and the processes and files it names
// run whole. The first ending signal that arrives meanwhile is noted (and
// later ones dropped) by the handler, which then returns; when the last
// holder ends, that first signal is acted on, as it would have been at once.
// Signals are noted rather than blocked, since the system keeps no order
// among pending signals: two different ones blocked together would be
// delivered lowest number first, whichever came first.
class EndingSignalsHeld {
 public:
  EndingSignalsHeld() : active_(g_end_on_signals.load(std::memory_order_acquire)) {
    if (active_) g_holding.fetch_add(1);
  }
  ~EndingSignalsHeld() {
    if (!active_) return;
    // Blocked while the count drops and the noted signal is taken, so that a
    // signal arriving in between is neither lost nor acted on before it.
    sigset_t block, before;
    sigemptyset(&block);
    for (int sig : kEndingSignals) sigaddset(&block, sig);
    const bool blocked = pthread_sigmask(SIG_BLOCK, &block, &before) == 0;
    if (g_holding.fetch_sub(1) == 1) {
      const int held = g_held_signal.exchange(0);
      // Does not return: ends the program by the noted signal.
      if (held != 0) EndEvaluatorsAndRaise(held);
    }
    if (blocked) pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

 private:
  const bool active_;
};

// Takes a free slot for an evaluator whose socket path (and its temporary
// directory, when not empty) is to be removed on an ending signal. Returns
// the slot, or -1 when the signals are not handled or the table is full.
int TakeSignalSlot(const std::string& socket_path, const std::string& temp_dir) {
  if (!g_end_on_signals.load(std::memory_order_acquire)) return -1;
  for (int i = 0; i < kSignalSlots; ++i) {
    SignalSlot& slot = g_signal_slots[i];
    bool expected = false;
    if (!slot.taken.compare_exchange_strong(expected, true)) continue;
    if (!temp_dir.empty() && socket_path.size() < kPathRoom && temp_dir.size() < kPathRoom) {
      snprintf(slot.socket_path, kPathRoom, "%s", socket_path.c_str());
      snprintf(slot.temp_dir, kPathRoom, "%s", temp_dir.c_str());
      slot.remove_paths.store(true, std::memory_order_release);
    }
    return i;
  }
  return -1;
}

// Ends the evaluator `pid`: SIGTERM, SIGKILL after kSignalGrace, reaped.
// Async-signal-safe.
void EndEvaluator(pid_t pid) {
  kill(pid, SIGTERM);
  constexpr int kStepMillis = 10;
  const int64_t steps = absl::ToInt64Milliseconds(kSignalGrace) / kStepMillis;
  int status;
  for (int64_t i = 0; i < steps; ++i) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return;
    const timespec step = {0, kStepMillis * 1000 * 1000};
    nanosleep(&step, nullptr);
  }
  kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Ends every evaluator of the table, removes the directories, then ends the
// program by `sig`. Called with every ending signal blocked: from their
// handler, or by EndingSignalsHeld.
void EndEvaluatorsAndRaise(int sig) {
  for (SignalSlot& slot : g_signal_slots) {
    const pid_t pid = slot.pid.exchange(0);
    if (pid > 0) EndEvaluator(pid);
    if (slot.remove_paths.exchange(false, std::memory_order_acquire)) {
      unlink(slot.socket_path);
      rmdir(slot.temp_dir);
    }
  }
  // The program ends by `sig`, the first ending signal, here and now. One
  // that came meanwhile (SIGINT while a SIGTERM is handled) is blocked and
  // pending; were the handler to return, the system would pick among the
  // pending ones by its own order, not by their arrival. So `sig` alone is
  // unblocked, once raised with its default action: it is delivered, and
  // ends the program, before the call returns; the others stay blocked.
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(sig, &default_action, nullptr);
  raise(sig);
  sigset_t only_sig;
  sigemptyset(&only_sig);
  sigaddset(&only_sig, sig);
  sigprocmask(SIG_UNBLOCK, &only_sig, nullptr);
}

// The handler of the ending signals.
void OnEndingSignal(int sig) {
  if (g_holding.load() > 0) {
    // Noted for EndingSignalsHeld; only the first counts.
    int none = 0;
    g_held_signal.compare_exchange_strong(none, sig);
    return;
  }
  EndEvaluatorsAndRaise(sig);
}

}  // namespace

void EndEvaluatorsOnSignals() {
  g_end_on_signals.store(true, std::memory_order_release);
  for (int sig : kEndingSignals) {
    struct sigaction before;
    if (sigaction(sig, nullptr, &before) != 0) continue;
    // Choice: a signal ignored from the start (a background job's SIGINT,
    // nohup's SIGHUP) stays ignored, as the shell meant.
    if (before.sa_handler == SIG_IGN) continue;
    struct sigaction action = {};
    action.sa_handler = &OnEndingSignal;
    // A held signal's handler returns: the call it interrupted goes on.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int other : kEndingSignals) sigaddset(&action.sa_mask, other);
    sigaction(sig, &action, nullptr);
  }
}

std::string DescribeWaitStatus(int wait_status) {
  if (WIFEXITED(wait_status)) {
    return absl::StrCat("exit status ", WEXITSTATUS(wait_status));
  }
  if (WIFSIGNALED(wait_status)) {
    const int sig = WTERMSIG(wait_status);
    return absl::StrCat("killed by signal ", sig, " (", strsignal(sig), ")");
  }
  return absl::StrCat("wait status ", wait_status);
}

absl::StatusOr<std::unique_ptr<Controller>> Controller::Start(
    const ControllerOptions& options) {
  std::unique_ptr<Controller> c(new Controller());
  int listen_fd = -1;
  {
    // An ending signal waits until the evaluator and the directory it is to
    // remove are in the table.
    EndingSignalsHeld held;
    c->socket_path_ = options.socket_path;
    if (c->socket_path_.empty()) {
      char dir[] = "/tmp/quorix-client.XXXXXX";
      if (mkdtemp(dir) == nullptr) return Errno("mkdtemp", errno);
      c->temp_dir_ = dir;
      c->socket_path_ = absl::StrCat(dir, "/socket");
    }
    c->signal_slot_ = TakeSignalSlot(c->socket_path_, c->temp_dir_);

    // Without a delay or hook the socket listens before the evaluator starts,
    // so its first connection attempt succeeds.
    if (options.listen_delay <= absl::ZeroDuration() && !options.before_listening) {
      absl::StatusOr<int> fd = Listen(c->socket_path_);
      if (!fd.ok()) return fd.status();
      listen_fd = *fd;
    }

    std::vector<std::string> args = {options.evaluator_path,
                                     absl::StrCat("--pipe_address=", c->socket_path_)};
    args.insert(args.end(), options.evaluator_flags.begin(),
                options.evaluator_flags.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!options.evaluator_stderr_path.empty()) {
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO,
                                       options.evaluator_stderr_path.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    for (const int fd : options.evaluator_closed_fds) {
      posix_spawn_file_actions_addclose(&actions, fd);
    }
    // SIGPIPE at its default action in the evaluator, whatever the client's
    // own (placement_client ignores it; an ignored signal stays ignored
    // across exec): the evaluator's runtime decides for itself.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &default_signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    const int spawn_error = posix_spawn(&c->pid_, options.evaluator_path.c_str(),
                                        &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawn_error != 0) {
      c->pid_ = -1;
      if (listen_fd >= 0) close(listen_fd);
      return Errno(absl::StrCat("starting ", options.evaluator_path), spawn_error);
    }
    if (c->signal_slot_ >= 0) g_signal_slots[c->signal_slot_].pid.store(c->pid_);
  }

  if (listen_fd < 0) {
    ::SleepFor(options.listen_delay);
    if (options.before_listening) options.before_listening();
    absl::StatusOr<int> fd = Listen(c->socket_path_);
    if (!fd.ok()) return fd.status();
    listen_fd = *fd;
  }

  // Wait for the connection, watching for an evaluator that ends first.
  const KernelTimeout deadline = KernelTimeout::Relative(options.connect_timeout);
  absl::Status status;
  for (;;) {
    pollfd p = {listen_fd, POLLIN, 0};
    const int ready = poll(&p, 1, std::min(MillisLeft(deadline), 50));
    if (ready < 0 && errno != EINTR) {
      status = Errno("poll", errno);
      break;
    }
    if (ready > 0) {
      c->connection_fd_ = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c->connection_fd_ < 0) {
        status = Errno("accept", errno);
      } else {
        c->connected_ = true;
      }
      break;
    }
    if (c->TryReap().value_or(false)) {
      status = absl::FailedPreconditionError(
          absl::StrCat("The evaluator ended before it connected: ",
                       DescribeWaitStatus(c->wait_status_)));
      break;
    }
    if (Expired(deadline)) {
      status = absl::DeadlineExceededError(
          "The evaluator did not connect in time");
      break;
    }
  }
  close(listen_fd);
  if (!status.ok()) return status;  // the destructor stops the evaluator
  return c;
}

Controller::~Controller() {
  EndingSignalsHeld held;
  CloseConnection();
  SignalSlot* const slot = signal_slot_ >= 0 ? &g_signal_slots[signal_slot_] : nullptr;
  if (pid_ > 0 && !reaped_) {
    // A connected evaluator ends by itself once the connection is closed;
    // one that never connected would retry for ever.
    if (!connected_ || !WaitForExit(absl::Seconds(5)).ok()) (void)Kill();
  }
  if (!temp_dir_.empty()) {
    unlink(socket_path_.c_str());
    rmdir(temp_dir_.c_str());
  }
  if (slot != nullptr) {
    slot->remove_paths.store(false);
    slot->taken.store(false, std::memory_order_release);
  }
}

absl::StatusOr<int> Controller::Kill() {
  if (pid_ <= 0) return absl::FailedPreconditionError("No evaluator");
  // An ending signal waits until the pid has left the table and the
  // evaluator is reaped.
  EndingSignalsHeld held;
  if (!reaped_) {
    if (signal_slot_ >= 0) g_signal_slots[signal_slot_].pid.store(0);
    kill(pid_, SIGKILL);
    while (waitpid(pid_, &wait_status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  return wait_status_;
}

absl::StatusOr<bool> Controller::TryReap() {
  if (reaped_) return true;
  // Seen ended first and reaped after: its pid leaves the table of the
  // ending signals while it still names this evaluator.
  siginfo_t info = {};
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno == EINTR) return false;
    return Errno("waitid", errno);
  }
  if (info.si_pid != pid_) return false;
  if (signal_slot_ >= 0) g_signal_slots[signal_slot_].pid.store(0);
  while (waitpid(pid_, &wait_status_, 0) < 0) {
    if (errno != EINTR) return Errno("waitpid", errno);
  }
  reaped_ = true;
  return true;
}

bool Controller::ReadAvailable() {
  char buffer[65536];
  for (;;) {
    const ssize_t n = recv(connection_fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n > 0) {
      pending_.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Nothing more for now; or the end of the stream, or an error, which
    // the next send or ReadReply reports.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

absl::Status Controller::Send(absl::string_view bytes, absl::Duration timeout) {
  return SendBy(bytes, KernelTimeout::Relative(timeout), SendProgress{0, bytes.size()});
}

absl::Status Controller::SendBy(absl::string_view bytes, const KernelTimeout& deadline,
                                SendProgress progress) {
  if (connection_fd_ < 0) return absl::FailedPreconditionError("Not connected");
  size_t sent = 0;
  // MSG_NOSIGNAL: an evaluator that has gone is an error, not a signal.
  // MSG_DONTWAIT: send what fits, then wait and read again.
  // A request that fits the socket's buffer goes at once, without a wait
  // (the request of every day: one system call).
  if (!bytes.empty()) {
    const ssize_t n = send(connection_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent = static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return Errno("send", errno);
    }
  }
  bool reading = true;
  while (sent < bytes.size()) {
    pollfd p = {connection_fd_, static_cast<short>(POLLOUT | (reading ? POLLIN : 0)), 0};
    const int ready = poll(&p, 1, MillisLeft(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Errno("poll", errno);
    }
    if (ready == 0) {
      // The counts are the request's, whichever of its writes this was.
      return absl::DeadlineExceededError(
          absl::StrCat("No reply from the evaluator in time: it read only ",
                       progress.sent_before + sent, " of the ", progress.request_bytes,
                       " bytes sent"));
    }
    if (reading && (p.revents & POLLIN) != 0) reading = ReadAvailable();
    if ((p.revents & (POLLOUT | POLLERR | POLLHUP)) == 0) continue;
    const ssize_t n = send(connection_fd_, bytes.data() + sent, bytes.size() - sent,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Errno("send", errno);
    }
    sent += static_cast<size_t>(n);
  }
  return absl::OkStatus();
}

absl::StatusOr<std::string> Controller::ReadReply(absl::Duration timeout) {
  return ReadReplyBy(KernelTimeout::Relative(timeout));
}

absl::StatusOr<std::string> Controller::ReadReplyBy(const KernelTimeout& deadline) {
  if (connection_fd_ < 0) return absl::FailedPreconditionError("Not connected");
  for (;;) {
    const size_t newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    pollfd p = {connection_fd_, POLLIN, 0};
    const int ready = poll(&p, 1, MillisLeft(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Errno("poll", errno);
    }
    if (ready == 0) {
      return absl::DeadlineExceededError("No reply from the evaluator in time");
    }
    char buffer[65536];
    const ssize_t n = read(connection_fd_, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("read", errno);
    }
    if (n == 0) {
      return absl::UnavailableError("The evaluator closed the connection");
    }
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

absl::Status CheckRequestSize(uint64_t bytes) {
  if (bytes <= frontend::kMaxRequestBytes) return absl::OkStatus();
  return absl::InvalidArgumentError(
      absl::StrCat("Request of ", bytes, " bytes not sent: the evaluator reads at most ",
                   frontend::kMaxRequestBytes, " bytes as one request"));
}

absl::StatusOr<std::string> Controller::Call(absl::string_view request,
                                             absl::Duration timeout) {
  if (absl::Status size = CheckRequestSize(request.size()); !size.ok()) return size;
  const KernelTimeout deadline = KernelTimeout::Relative(timeout);
  // The evaluator takes a request's text up to its first zero byte, and a
  // piece of a long request that parses and ends at its value as the whole
  // request (frontend/request_framing.h). So what goes out is the text and
  // one zero byte: the request's own first zero byte, with nothing behind it
  // (those bytes change no reply, and could only become a request of their
  // own), or one added after a text shorter than the limit. The zero byte
  // ends the request for the evaluator, which answers it at once, whatever
  // the text ends in; the reply is the text's. The bytes around the end of
  // the text's value go in one write, so that no piece ends there.
  // Choice: a text of exactly the limit goes without a zero byte (one more
  // byte would be read as the next request); the limit ends it as well.
  const size_t zero = request.find('\0');
  const absl::string_view text = request.substr(0, zero);
  const bool with_zero = zero != absl::string_view::npos || text.size() < frontend::kMaxRequestBytes;
  const frontend::RequestJoint joint = frontend::FindRequestJoint(text, with_zero);
  // The request is `text` and then the zero byte; `joint` is copied out of it.
  char joint_bytes[frontend::kOnePieceBytes];
  const size_t joint_text_end = std::min(joint.end, text.size());
  const size_t joint_text = joint_text_end > joint.begin ? joint_text_end - joint.begin : 0;
  if (joint_text > 0) memcpy(joint_bytes, text.data() + joint.begin, joint_text);
  if (joint.end > text.size()) joint_bytes[joint_text] = '\0';  // the zero byte
  const size_t tail_begin = std::max(joint.begin, joint.end);
  const bool zero_in_joint = joint.end > text.size();
  const absl::string_view pieces[] = {
      text.substr(0, joint.begin),
      absl::string_view(joint_bytes, joint.end - joint.begin),
      text.substr(std::min(tail_begin, text.size())),
      with_zero && !zero_in_joint ? absl::string_view("\0", 1) : absl::string_view(),
  };
  SendProgress progress{0, 0};
  for (absl::string_view piece : pieces) progress.request_bytes += piece.size();
  for (absl::string_view piece : pieces) {
    if (piece.empty()) continue;
    absl::Status sent = SendBy(piece, deadline, progress);
    if (!sent.ok()) return sent;
    progress.sent_before += piece.size();
  }
  return ReadReplyBy(deadline);
}

absl::Status Controller::WaitUntilServing(absl::Duration timeout) {
  // An evaluator that ends before it answers (its netlist could not be
  // loaded) closes the connection: the read ends, or the write fails.
  return Call(kReadinessRequest, timeout).status();
}

void Controller::CloseConnection() {
  if (connection_fd_ >= 0) {
    // The evaluator's close (its end) shows as a hang-up on this end,
    // whatever is still unread.
    pollfd p = {connection_fd_, POLLRDHUP, 0};
    evaluator_closed_first_ =
        poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
    close(connection_fd_);
    connection_fd_ = -1;
  }
}

absl::StatusOr<int> Controller::WaitForExit(absl::Duration timeout) {
  if (pid_ <= 0) return absl::FailedPreconditionError("No evaluator");
  const KernelTimeout deadline = KernelTimeout::Relative(timeout);
  for (;;) {
    absl::StatusOr<bool> reaped = TryReap();
    if (!reaped.ok()) return reaped.status();
    if (*reaped) break;
    if (Expired(deadline)) {
      return absl::DeadlineExceededError("The evaluator is still running");
    }
    ::SleepFor(absl::Milliseconds(10));
  }
  return wait_status_;
}

}  // namespace quorix_client
