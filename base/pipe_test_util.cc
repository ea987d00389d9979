/*
 * Test helpers for stream endpoints. PipeFeeder's thread opens a named pipe for writing and feeds
 * it until Stop, a time limit or the reader's departure. PseudoTerminal opens a raw
 * pseudo-terminal and keeps its terminal side open. FullFifo makes a named pipe that it holds open
 * both ways and can fill. Each class closes its own descriptors in its destructor.
 */
#include "base/pipe_test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace base_testing {

PipeFeeder::PipeFeeder(std::string path, std::string first, std::string line,
                       std::chrono::milliseconds pause, std::chrono::milliseconds limit)
    : path_(std::move(path)),
      first_(std::move(first)),
      line_(std::move(line)),
      pause_(pause),
      end_(std::chrono::steady_clock::now() + limit) {
  ::signal(SIGPIPE, SIG_IGN);
  // Started last, because Run reads every other member.
  thread_ = std::thread([this] { Run(); });
}

PipeFeeder::~PipeFeeder() { Stop(); }

int64_t PipeFeeder::Stop() {
  stop_ = true;
  // taken_ is read only after the join; a later call finds the thread unjoinable and returns the
  // same count.
  if (thread_.joinable()) thread_.join();
  return taken_;
}

void PipeFeeder::Run() {
  const auto go_on = [&] {
    if (stop_.load()) return false;
    if (std::chrono::steady_clock::now() >= end_) {
      ran_out_ = true;
      return false;
    }
    return true;
  };
  // Non-blocking, so that neither a reader that has not come nor one that
  // stops reading keeps the thread from seeing Stop or the limit.
  int fd = -1;
  while (fd < 0) {
    if (!go_on()) return;
    fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // ENXIO means no reader has the pipe open yet, so it retries every 2 ms; any other error ends
    // the thread with nothing written.
    if (fd < 0 && errno != ENXIO && errno != EINTR) return;
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // With no pause, copies of the line are joined to at least 64 KiB: a 13-byte line gives 5042
  // copies, 65546 bytes.
  std::string lines = line_;
  while (pause_.count() == 0 && !line_.empty() && lines.size() < 65536) lines += line_;
  // Writes `text` whole; false when the feeding is to end.
  const auto write_all = [&](const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      if (!go_on()) return false;
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        taken_ += n;
      } else if (n < 0 && errno == EAGAIN) {
        // The pipe is full: wait up to 50 ms, then recheck Stop and the limit.
        struct pollfd wanted = {fd, POLLOUT, 0};
        ::poll(&wanted, 1, 50);
      } else if (!(n < 0 && errno == EINTR)) {
        return false;  // the reader has gone (EPIPE)
      }
    }
    return true;
  };
  if (write_all(first_)) {
    if (lines.empty()) {
      while (go_on()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else {
      while (write_all(lines)) {
        if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
      }
    }
  }
  ::close(fd);
}

PseudoTerminal::PseudoTerminal() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  // On any failure slave_ stays empty, and the destructor closes whatever did open.
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
  char name[128];
  if (::ptsname_r(master_, name, sizeof(name)) != 0) return;
  held_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  struct termios raw;
  if (held_ < 0 || ::tcgetattr(held_, &raw) != 0) return;
  ::cfmakeraw(&raw);
  if (::tcsetattr(held_, TCSANOW, &raw) != 0) return;
  slave_ = name;
}

PseudoTerminal::~PseudoTerminal() {
  if (held_ >= 0) ::close(held_);
  if (master_ >= 0) ::close(master_);
}

int64_t PseudoTerminal::Drain() {
  int64_t total = 0;
  char buffer[4096];
  for (;;) {
    struct pollfd ready = {master_, POLLIN, 0};
    if (::poll(&ready, 1, 0) != 1 || (ready.revents & POLLIN) == 0) return total;
    const ssize_t n = ::read(master_, buffer, sizeof(buffer));
    if (n <= 0) return total;
    total += n;
  }
}

FullFifo::FullFifo(std::string path) : path_(std::move(path)) {
  // Fails when `path` already exists; fd_ then stays -1, so Fill and Drain do nothing.
  if (::mkfifo(path_.c_str(), 0600) != 0) {
    error_ = "mkfifo " + path_ + ": " + std::strerror(errno);
    return;
  }
  // On Linux this open does not wait for another party, and because the descriptor is itself a
  // reader, writers never get EPIPE.
  fd_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) error_ = "open " + path_ + ": " + std::strerror(errno);
}

FullFifo::~FullFifo() {
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
}

bool FullFifo::Fill() {
  if (fd_ < 0) return false;
  // Whole pages first, then single bytes: a write of up to a page is
  // refused whole when less room is left, and the bytes fill that room.
  const std::string page(4096, 'x');
  while (::write(fd_, page.data(), page.size()) > 0) {
  }
  // If the page loop stopped for any reason other than a full pipe, the byte loop is skipped and
  // that error is reported.
  int error = errno;
  while (error == EAGAIN && ::write(fd_, "x", 1) == 1) {
  }
  error = errno;
  if (error != EAGAIN) {
    error_ = "filling " + path_ + ": " + std::strerror(error);
    return false;
  }
  return true;
}

void FullFifo::Drain(std::string* out) {
  if (fd_ < 0) return;
  char buffer[65536];
  // Because this descriptor is also a writer, read never sees end of file; an empty pipe ends the
  // loop with EAGAIN.
  for (ssize_t got; (got = ::read(fd_, buffer, sizeof(buffer))) > 0;) {
    out->append(buffer, static_cast<size_t>(got));
  }
}

}  // namespace base_testing
