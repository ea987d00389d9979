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
#include <utility>

#include "absl/strings/str_cat.h"
#include "frontend/request_limit.h"
#include "base/sleep.h"

extern char** environ;

namespace quorix_client {
namespace {

absl::Status Errno(absl::string_view what, int error) {
  return absl::UnavailableError(absl::StrCat(what, ": ", strerror(error)));
}

// Milliseconds left until `deadline`, for poll(); at least 0.
int MillisUntil(absl::Time deadline) {
  const int64_t ms = absl::ToInt64Milliseconds(deadline - absl::Now());
  return static_cast<int>(std::clamp<int64_t>(ms, 0, 1 << 30));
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

}  // namespace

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
  c->socket_path_ = options.socket_path;
  if (c->socket_path_.empty()) {
    char dir[] = "/tmp/quorix-client.XXXXXX";
    if (mkdtemp(dir) == nullptr) return Errno("mkdtemp", errno);
    c->temp_dir_ = dir;
    c->socket_path_ = absl::StrCat(dir, "/socket");
  }

  int listen_fd = -1;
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
  const int spawn_error = posix_spawn(&c->pid_, options.evaluator_path.c_str(),
                                      &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawn_error != 0) {
    c->pid_ = -1;
    if (listen_fd >= 0) close(listen_fd);
    return Errno(absl::StrCat("starting ", options.evaluator_path), spawn_error);
  }

  if (listen_fd < 0) {
    ::SleepFor(options.listen_delay);
    if (options.before_listening) options.before_listening();
    absl::StatusOr<int> fd = Listen(c->socket_path_);
    if (!fd.ok()) return fd.status();
    listen_fd = *fd;
  }

  // Wait for the connection, watching for an evaluator that ends first.
  const absl::Time deadline = absl::Now() + options.connect_timeout;
  absl::Status status;
  for (;;) {
    pollfd p = {listen_fd, POLLIN, 0};
    const int ready = poll(&p, 1, std::min(MillisUntil(deadline), 50));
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
    if (waitpid(c->pid_, &c->wait_status_, WNOHANG) == c->pid_) {
      c->reaped_ = true;
      status = absl::FailedPreconditionError(
          absl::StrCat("The evaluator ended before it connected: ",
                       DescribeWaitStatus(c->wait_status_)));
      break;
    }
    if (absl::Now() >= deadline) {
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
  CloseConnection();
  if (pid_ > 0 && !reaped_) {
    // A connected evaluator ends by itself once the connection is closed;
    // one that never connected would retry for ever.
    if (!connected_ || !WaitForExit(absl::Seconds(5)).ok()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &wait_status_, 0);
      reaped_ = true;
    }
  }
  if (!temp_dir_.empty()) {
    unlink(socket_path_.c_str());
    rmdir(temp_dir_.c_str());
  }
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

absl::Status Controller::Send(absl::string_view bytes) {
  if (connection_fd_ < 0) return absl::FailedPreconditionError("Not connected");
  size_t sent = 0;
  bool reading = true;
  while (sent < bytes.size()) {
    pollfd p = {connection_fd_, static_cast<short>(POLLOUT | (reading ? POLLIN : 0)), 0};
    if (poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return Errno("poll", errno);
    }
    if (reading && (p.revents & POLLIN) != 0) reading = ReadAvailable();
    if ((p.revents & (POLLOUT | POLLERR | POLLHUP)) == 0) continue;
    // MSG_NOSIGNAL: an evaluator that has gone is an error, not a signal.
    // MSG_DONTWAIT: send what fits, then read again.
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
  if (connection_fd_ < 0) return absl::FailedPreconditionError("Not connected");
  const absl::Time deadline = absl::Now() + timeout;
  for (;;) {
    const size_t newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    pollfd p = {connection_fd_, POLLIN, 0};
    const int ready = poll(&p, 1, MillisUntil(deadline));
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
  absl::Status sent = Send(request);
  if (!sent.ok()) return sent;
  return ReadReply(timeout);
}

void Controller::CloseConnection() {
  if (connection_fd_ >= 0) {
    close(connection_fd_);
    connection_fd_ = -1;
  }
}

absl::StatusOr<int> Controller::WaitForExit(absl::Duration timeout) {
  if (pid_ <= 0) return absl::FailedPreconditionError("No evaluator");
  const absl::Time deadline = absl::Now() + timeout;
  while (!reaped_) {
    const pid_t r = waitpid(pid_, &wait_status_, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      break;
    }
    if (r < 0 && errno != EINTR) return Errno("waitpid", errno);
    if (absl::Now() >= deadline) {
      return absl::DeadlineExceededError("The evaluator is still running");
    }
    ::SleepFor(absl::Milliseconds(10));
  }
  return wait_status_;
}

}  // namespace quorix_client
