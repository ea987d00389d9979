// Test helpers for readers and writers of streams at another party's pace:
// the writing end of a named pipe, played by a thread of its own, for tests
// of readers that a pipe feeds for ever or slowly; and a pseudo-terminal,
// whose user the test plays.
//
//   base_testing::PipeFeeder feeder(fifo, "# header\n", "8 0.5 30 - 0\n",
//                                   std::chrono::milliseconds(0));
//   ... the code under test reads `fifo` ...
//   const int64_t taken = feeder.Stop();
//   EXPECT_FALSE(feeder.ran_out());
//
// For tests only. Making a feeder sets SIGPIPE to be ignored in the whole
// process, so that a write to a pipe whose reader has gone fails with
// EPIPE instead of ending the test. Stop and the destructor are for the
// thread that made the feeder.
#ifndef BASE_PIPE_TEST_UTIL_H_
#define BASE_PIPE_TEST_UTIL_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace base_testing {

class PipeFeeder {
 public:
  // Starts the thread. It opens the named pipe `path` for writing as soon
  // as a reader has it open, writes `first`, then `line` again and again,
  // sleeping `pause` after each (with no pause it writes the lines as fast
  // as the reader takes them, some 64 KiB at a time), until the reader has
  // gone, Stop is called, or `limit` has passed since now: a reader that
  // never gives up cannot hold the test for ever. An empty `line` holds
  // the pipe open after `first` without writing more.
  PipeFeeder(std::string path, std::string first, std::string line,
             std::chrono::milliseconds pause,
             std::chrono::milliseconds limit = std::chrono::seconds(20));
  PipeFeeder(const PipeFeeder&) = delete;
  PipeFeeder& operator=(const PipeFeeder&) = delete;
  ~PipeFeeder();

  // Ends the feeding, the pipe closed, and waits for the thread; returns
  // how many bytes the pipe took. Later calls return the same.
  int64_t Stop();

  // Whether the feeding ended because `limit` passed: the reader went on
  // reading, or waiting, all that time. Meaningful after Stop.
  bool ran_out() const { return ran_out_.load(); }

 private:
  void Run();

  const std::string path_;
  const std::string first_;
  const std::string line_;
  const std::chrono::milliseconds pause_;
  const std::chrono::steady_clock::time_point end_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ran_out_{false};
  int64_t taken_ = 0;  // written by the thread, read after it is joined
  std::thread thread_;
};

// A pseudo-terminal in raw mode (no echo, no line editing, bytes as they
// are): the test plays its user on master(); slave() is the name of the
// terminal that the code under test opens, as a user's terminal would be
// named to it. A descriptor of the terminal stays open for the helper's
// life, so that it is never hung up between the opens of the code under
// test. None of it becomes a controlling terminal.
class PseudoTerminal {
 public:
  PseudoTerminal();
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  // The terminal's name; empty when none could be made (errno tells why).
  const std::string& slave() const { return slave_; }
  int master() const { return master_; }

  // Reads what the terminal's output holds, without waiting for more;
  // returns how many bytes that was.
  int64_t Drain();

 private:
  int master_ = -1;
  int held_ = -1;
  std::string slave_;
};

// A named pipe that nobody reads, for the standard error or output of a
// program under test that must not be held by it (a reader that has
// stopped). The helper holds it open for reading and writing
// (non-blocking), so that a writer's open does not wait for a reader; Fill
// fills it until a write would wait, after which a program's write blocks
// as into a pipe whose reader stopped. Removed when the helper goes.
//
//   base_testing::FullFifo err(dir + "/stderr");
//   ASSERT_TRUE(err.Fill()) << err.error();  // or after the program started
//   ... the program is started with its standard error opened on err.path() ...
class FullFifo {
 public:
  // Makes the named pipe `path` and opens it.
  explicit FullFifo(std::string path);
  ~FullFifo();
  FullFifo(const FullFifo&) = delete;
  FullFifo& operator=(const FullFifo&) = delete;

  // Whether the pipe was made and is open; else error() says why.
  bool ok() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }

  // Writes into the pipe until it takes no byte more. Returns whether it
  // is full.
  bool Fill();

  // Reads what it holds now, without waiting for more, and appends it to
  // `*out` (Fill's bytes first, then what writers wrote).
  void Drain(std::string* out);

 private:
  const std::string path_;
  std::string error_;
  int fd_ = -1;
};

}  // namespace base_testing

#endif  // BASE_PIPE_TEST_UTIL_H_
