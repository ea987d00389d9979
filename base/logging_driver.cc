// A small program for the tests of the logging start-up, raw logging, the
// assertion entry points and the log files, which must be seen from outside
// a process: its standard error, its files and how it ends.
//
//   logging_driver <command> [flags...]
//
// Commands:
//   raw                  RAW_LOG lines of each severity below FATAL before and
//                        after start-up
//   raw-fatal            start-up, then RAW_LOG(FATAL)
//   assert               start-up, then a failing assert(x > 0)
//   assert-perror        start-up, then a failing assert_perror(ENOENT)
//   initialize-unparsed  base_logging::Initialize() before the flags are parsed
//   severities           start-up, then one LOG line per severity below FATAL
//   bulk <n>             start-up, then n INFO lines of 1 KiB over about 2.5
//                        seconds
//   fatal                start-up, then LOG(FATAL)
//   full-disk <filler>   start-up, then 2000 INFO lines "before <i>" (more than
//                        the log file's disk holds), removes <filler>, at once
//                        20 lines "stopped <i>", then after `--logbufsecs` and
//                        one second more 20 lines "after <i>"
//   bad-env-number       Int32FromEnv("QUORIX_TEST_NUMBER", 0) (a flag error
//                        when the variable does not parse), before start-up
//   throw                start-up, then an exception nobody catches
//   log-then-throw       start-up, one INFO line "before the throw" (buffered in
//                        its file), then an exception nobody catches
//   pure-virtual         start-up, then a pure virtual method called from the
//                        constructor of its class
//
// Assertions stay on whatever the build type.
#undef NDEBUG
#include <assert.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include "absl/flags/flag.h"
#include "base/commandlineflags.h"
#include "base/init_quorix.h"
#include "base/log_file_flags.h"
#include "base/logging.h"

// Calls its pure virtual method while the object is still a Shape.
//
// Outside the anonymous namespace: with the whole class tree in view, the
// optimiser knows that Square::Sides is the only method a call can reach
// (calling a pure virtual one being undefined) and calls it directly.
namespace logging_driver {

class Shape {
 public:
  Shape() { Describe(this); }
  virtual ~Shape() = default;
  virtual int Sides() const = 0;

 private:
  // Through a pointer the compiler cannot follow, so that the call goes
  // through the object's virtual table as a call on a freed object would.
  // The barrier also makes the constructor store Shape's table before the
  // call: the derived constructor overwrites it, and an optimiser that saw
  // through the call could drop the store.
  static void Describe(Shape* self) {
    __asm__ volatile("" : "+r"(self) : : "memory");
    self->sides_ = self->Sides();
  }
  int sides_ = 0;
};

class Square : public Shape {
 public:
  int Sides() const override { return 4; }
};

}  // namespace logging_driver

namespace {

int CheckedValue(int x) {
  assert(x > 0);
  return x;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <command> [flags...]\n", argv[0]);
    return 2;
  }
  const std::string command = argv[1];
  if (command == "initialize-unparsed") {
    base_logging::Initialize();
    return 0;
  }
  if (command == "bad-env-number") return Int32FromEnv("QUORIX_TEST_NUMBER", 0);
  if (command == "raw") RAW_LOG(INFO, "raw info before start-up");
  InitQuorix(argv[0], &argc, &argv, /*remove_flags=*/true);
  if (command == "raw") {
    RAW_LOG(INFO, "raw info after start-up");
    RAW_LOG(WARNING, "raw warning after start-up");
    RAW_LOG(ERROR, "raw error after start-up");
  } else if (command == "raw-fatal") {
    RAW_LOG(FATAL, "raw fatal %d", 7);
  } else if (command == "assert") {
    return CheckedValue(argc - 100);
  } else if (command == "assert-perror") {
    assert_perror(ENOENT);
  } else if (command == "bulk" && argc >= 3) {
    const int n = std::atoi(argv[2]);
    const std::string payload(1000, 'b');
    for (int i = 0; i < n; ++i) {
      LOG(INFO) << i << " " << payload;
      // Spread over about 2.5 seconds, so that the one-second grace of a
      // new file (counted in whole seconds) passes while lines keep coming.
      if (i % (n / 25 + 1) == 0) usleep(100000);
    }
  } else if (command == "throw") {
    throw std::runtime_error("nobody catches this");
  } else if (command == "log-then-throw") {
    LOG(INFO) << "before the throw";
    throw std::runtime_error("nobody catches this");
  } else if (command == "pure-virtual") {
    logging_driver::Square square;
    return square.Sides();
  } else if (command == "full-disk" && argc >= 3) {
    const std::string payload(40, 'f');
    for (int i = 0; i < 2000; ++i) LOG(INFO) << "before " << i << " " << payload;
    if (unlink(argv[2]) != 0) {
      std::perror(argv[2]);
      return 2;
    }
    for (int i = 0; i < 20; ++i) LOG(INFO) << "stopped " << i;
    sleep(static_cast<unsigned>(absl::GetFlag(FLAGS_logbufsecs)) + 1);
    for (int i = 0; i < 20; ++i) LOG(INFO) << "after " << i;
  } else if (command == "fatal") {
    LOG(FATAL) << "fatal line";
  } else if (command == "severities") {
    LOG(INFO) << "info line";
    LOG(WARNING) << "warning line";
    LOG(ERROR) << "error line";
  } else {
    std::fprintf(stderr, "unknown command %s\n", command.c_str());
    return 2;
  }
  return 0;
}
