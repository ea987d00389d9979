#include "base/pipe_test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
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
  thread_ = std::thread([this] { Run(); });
}

PipeFeeder::~PipeFeeder() { Stop(); }

int64_t PipeFeeder::Stop() {
  stop_ = true;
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
    if (fd < 0 && errno != ENXIO && errno != EINTR) return;
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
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

}  // namespace base_testing
