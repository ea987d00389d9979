/*
 * A background thread keeps exchanging two names with renameat2 RENAME_EXCHANGE and counts the
 * swaps, until Stop sets an atomic flag or a swap fails. A probe checks beforehand whether a
 * directory's file system can exchange names at all.
 */
#include "base/name_swapper_test_util.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#ifndef RENAME_EXCHANGE
// Fallback for headers that lack the flag.
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace base_testing {
namespace {

// Goes through syscall() directly and returns 0 or the errno read right after the call.
int Exchange(const std::string& a, const std::string& b) {
  return ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0
             ? 0
             : errno;
}

}  // namespace

NameSwapper::NameSwapper(std::string a, std::string b)
    : a_(std::move(a)), b_(std::move(b)), thread_([this] {
        // A relaxed load is enough here; the join in Stop orders the thread's writes before swaps_
        // and error_ are read.
        while (!stop_.load(std::memory_order_relaxed)) {
          if (const int error = Exchange(a_, b_); error != 0) {
            // Ends the thread at the first failure, and the failed swap is not counted.
            error_.store(error);
            return;
          }
          swaps_.fetch_add(1, std::memory_order_relaxed);
        }
      }) {}

NameSwapper::~NameSwapper() { Stop(); }

uint64_t NameSwapper::Stop() {
  stop_.store(true);
  // The joinable check lets Stop run again, as the destructor does, and return the same count.
  if (thread_.joinable()) thread_.join();
  return swaps_.load();
}

bool NamesCanBeExchangedIn(const std::string& directory, std::string* why) {
  const std::string a = directory + "/.exchange-probe-a";
  const std::string b = directory + "/.exchange-probe-b";
  int error = 0;
  for (const std::string& name : {a, b}) {
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Only the first creation failure's errno is kept.
    if (fd < 0 && error == 0) error = errno;
    if (fd >= 0) ::close(fd);
  }
  // The exchange is tried only when both probe files were created.
  if (error == 0) error = Exchange(a, b);
  ::unlink(a.c_str());
  ::unlink(b.c_str());
  if (error != 0) {
    *why = std::string("renameat2(RENAME_EXCHANGE) in ") + directory + ": " + std::strerror(error);
  }
  return error == 0;
}

}  // namespace base_testing
