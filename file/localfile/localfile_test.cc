// Local files through file::Open: reads, writes, flushes, seeks, stats,
// mappings, the sticky status, opening (named pipes within their bounds)
// and the legacy forms.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "absl/strings/cord.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "base/child_process_test_util.h"
#include "base/log_capture.h"
#include "base/pipe_test_util.h"
#include "base/quorixinit.h"
#include "base/scheduling/recording_downcalls.h"
#include "file/base/file.h"
#include "file/base/fileops.h"
#include "file/localfile/localfile.h"
#include "file/localfile/localfile_internal.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "util/task/errno_mapping.h"
#include "util/task/status.h"

DECLARE_MODULE_INITIALIZER(localfile);

namespace file::localfile {
namespace {

using ::testing::HasSubstr;

struct CloseFile {
  void operator()(File* f) const { f->Close(file::Defaults()).IgnoreError(); }
};
using FilePtr = std::unique_ptr<File, CloseFile>;

void WriteAll(const std::string& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

int CountOpenDescriptors() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (::readdir(dir) != nullptr) ++count;
  ::closedir(dir);
  return count;
}

class LocalFileOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start-up runs the module; the call is a no-op once it has run.
    REQUIRE_MODULE_INITIALIZED(localfile);
    dir_ = base_testing::MakeTempDir("localfile");
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  FilePtr OpenOrDie(const std::string& path, const std::string& mode,
                    const Options& options = file::Defaults()) {
    File* f = nullptr;
    const absl::Status status = file::Open(path, mode, &f, options);
    EXPECT_TRUE(status.ok()) << path << " " << mode << ": " << status;
    return FilePtr(f);
  }

  std::string dir_;
};

// --- Scheduling domains ------------------------------------------------------

// On a thread that a scheduling domain runs, every blocking call of a local
// read is a potentially blocking region reported to the domain, and the
// error such a call leaves still reaches the status although the domain's
// end of region changes errno.
TEST_F(LocalFileOpsTest, BlockingCallsAreReportedToTheThreadsDomain) {
  ASSERT_TRUE(file::SetContents(Path("reported"), "some bytes", file::Defaults()).ok());
  base::scheduling::RecordingDowncalls domain;
  base::scheduling::SetDowncalls(&domain);
  base::scheduling::SetCurrentSchedulable(domain.self());
  std::string contents;
  const absl::Status read = file::GetContents(Path("reported"), &contents, file::Defaults());
  const absl::Status missing =
      file::GetContents(Path("missing"), &contents, file::Defaults());
  base::scheduling::SetCurrentSchedulable(nullptr);
  base::scheduling::SetDowncalls(nullptr);

  EXPECT_TRUE(read.ok()) << read;
  EXPECT_GE(domain.start_pbr.load(), 3);  // open, read, close at least
  EXPECT_EQ(domain.end_pbr.load(), domain.start_pbr.load());
  EXPECT_EQ(missing.code(), absl::StatusCode::kNotFound) << missing;
  EXPECT_THAT(std::string(missing.message()), testing::HasSubstr("No such file or directory"));
}

// --- Reads -------------------------------------------------------------------

TEST_F(LocalFileOpsTest, ReadEdges) {
  const std::string path = Path("digits");
  WriteAll(path, "0123456789");
  Options partial = file::Defaults();
  partial.mutable_read()->set_allow_partial_reads(true);
  struct Case {
    int64_t seek;
    int64_t n;
    bool partial;
    std::string bytes;
    absl::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {0, 0, false, "", absl::StatusCode::kOk, ""},
      {0, -1, false, "", absl::StatusCode::kInvalidArgument,
       "Number of bytes to be read must be nonnegative but was -1"},
      {0, 10, false, "0123456789", absl::StatusCode::kOk, ""},
      {6, 10, false, "6789", absl::StatusCode::kOutOfRange,
       "Requested 10 bytes but only read 4 from " + path + "."},
      {6, 10, true, "6789", absl::StatusCode::kOk, ""},
      {10, 10, true, "", absl::StatusCode::kOutOfRange,
       "Requested 10 bytes but only read 0 from " + path + "."},
      {10, 10, false, "", absl::StatusCode::kOutOfRange,
       "Requested 10 bytes but only read 0 from " + path + "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrCat("seek ", c.seek, " read ", c.n, c.partial ? " partial" : ""));
    FilePtr f = OpenOrDie(path, "r");
    ASSERT_TRUE(f->Seek(c.seek, file::Defaults()).ok());
    absl::Cord out("kept:");
    const absl::Status status = f->Read(&out, c.n, c.partial ? partial : file::Defaults());
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message(), c.message);
    EXPECT_EQ(std::string(out), "kept:" + c.bytes);
  }
}

// The bounded whole-file read: a file of exactly the limit is read, a
// larger one is refused before reading when its length is known, and a
// source whose length is not known (a device, a /proc file) as soon as the
// reading passes the limit.
TEST_F(LocalFileOpsTest, BoundedGetContents) {
  WriteAll(Path("ten"), "0123456789");
  struct Case {
    std::string path;
    int64_t max_size;
    std::string message;  // empty: read whole
  };
  const Case cases[] = {
      {Path("ten"), 10, ""},
      {Path("ten"), 11, ""},
      {Path("ten"), 9, Path("ten") + ": file of 10 bytes exceeds the limit of 9 bytes"},
      {"/dev/zero", 4096, "/dev/zero: file exceeds the limit of 4096 bytes"},
      {"/proc/self/maps", 16, "/proc/self/maps: file exceeds the limit of 16 bytes"},
      {"/dev/null", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.max_size));
    std::string contents = "before";
    const absl::Status read = file::GetContents(c.path, &contents, file::Defaults(), c.max_size);
    if (c.message.empty()) {
      ASSERT_TRUE(read.ok()) << read;
      EXPECT_EQ(contents, c.path == "/dev/null" ? "" : "0123456789");
    } else {
      EXPECT_EQ(read.code(), absl::StatusCode::kResourceExhausted);
      EXPECT_EQ(read.message(), c.message);
      EXPECT_EQ(contents, "before");
    }
  }
}

TEST_F(LocalFileOpsTest, PositionalReadEdges) {
  const std::string path = Path("digits");
  WriteAll(path, "0123456789");
  FilePtr f = OpenOrDie(path, "r");
  struct Case {
    int64_t position;
    int64_t n;
    std::string bytes;
    absl::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {3, 0, "", absl::StatusCode::kOk, ""},
      {-1, 0, "", absl::StatusCode::kOk, ""},  // a count of 0 is checked first
      {3, -2, "", absl::StatusCode::kInvalidArgument,
       "Number of bytes to be read must be nonnegative but was -2"},
      {-1, 3, "", absl::StatusCode::kInvalidArgument,
       "Position from which to read must be nonnegative but was -1"},
      {2, 3, "234", absl::StatusCode::kOk, ""},
      {6, 10, "6789", absl::StatusCode::kOutOfRange,
       "Requested 10 bytes but only read 4 from " + path + "."},
      {20, 5, "", absl::StatusCode::kOutOfRange,
       "Requested 5 bytes but only read 0 from " + path + "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrCat("pread ", c.n, " at ", c.position));
    absl::Cord out;
    const absl::Status status = f->PRead(c.position, &out, c.n, file::Defaults());
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message(), c.message);
    EXPECT_EQ(std::string(out), c.bytes);
  }
  // Positional reads leave the stream's position alone.
  int64_t position = -1;
  ASSERT_TRUE(f->Tell(&position, file::Defaults()).ok());
  EXPECT_EQ(position, 0);
}

// Each pass reads into one buffer of at most the flag's size (at least
// 64 KiB); a full buffer becomes a cord fragment without a copy.
TEST_F(LocalFileOpsTest, ReadPassesFollowTheBufferFlag) {
  const std::string path = Path("five_mib");
  constexpr int64_t kMiB = 1 << 20;
  WriteAll(path, std::string(5 * kMiB, 'z'));
  struct Case {
    int64_t flag;
    std::vector<size_t> fragments;
  };
  const Case cases[] = {
      {2097152, {2 * kMiB, 2 * kMiB, kMiB}},
      {1000, std::vector<size_t>(80, 65536)},
      {3 * kMiB, {3 * kMiB, 2 * kMiB}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    absl::FlagSaver saver;
    absl::SetFlag(&FLAGS_localfile_max_read_buffer_size, c.flag);
    FilePtr f = OpenOrDie(path, "r");
    absl::Cord out;
    ASSERT_TRUE(f->Read(&out, 5 * kMiB, file::Defaults()).ok());
    std::vector<size_t> fragments;
    for (absl::string_view chunk : out.Chunks()) fragments.push_back(chunk.size());
    EXPECT_EQ(fragments, c.fragments);
  }
}

// --- Writes, flushes and closes ------------------------------------------------

// A file of several MiB written with Write and PWrite, read back with Read
// and PRead, equals what an independent writer makes (compared with cmp).
TEST_F(LocalFileOpsTest, LargeWriteAndReadBack) {
  constexpr size_t kSize = 6 * (1 << 20) + 12345;
  std::string expected(kSize, '\0');
  std::mt19937 random(17);
  for (char& c : expected) c = static_cast<char>(random());
  const std::string path = Path("large");
  {
    FilePtr f = OpenOrDie(path, "w");
    // Sequential writes in uneven cords, the last one of several fragments.
    size_t done = 0;
    for (size_t step = 1; done < kSize; step = step * 3 + 7) {
      const size_t n = std::min(step, kSize - done);
      absl::Cord piece;
      piece.Append(expected.substr(done, n / 2));
      piece.Append(expected.substr(done + n / 2, n - n / 2));
      int64_t written = -2;
      ASSERT_TRUE(f->Write(piece, &written, file::Defaults()).ok());
      ASSERT_EQ(written, static_cast<int64_t>(n));
      done += n;
    }
    // Then positional writes over part of it.
    for (size_t position : {size_t{0}, size_t{4095}, size_t{3 << 20}, kSize - 100}) {
      std::string patch(100, '\0');
      for (char& c : patch) c = static_cast<char>(random());
      expected.replace(position, 100, patch);
      int64_t written = -2;
      ASSERT_TRUE(f->PWrite(position, absl::Cord(patch), &written, file::Defaults()).ok());
      EXPECT_EQ(written, 100);
    }
    ASSERT_TRUE(f->Flush(file::FlushFromMachineOptions()).ok());
  }
  const std::string independent = Path("independent");
  WriteAll(independent, expected);
  const base_testing::ChildResult cmp = base_testing::RunChild({"cmp", path, independent});
  EXPECT_TRUE(WIFEXITED(cmp.wait_status) && WEXITSTATUS(cmp.wait_status) == 0)
      << cmp.stdout_text << cmp.stderr_text;

  FilePtr f = OpenOrDie(path, "r");
  absl::Cord all;
  ASSERT_TRUE(f->Read(&all, kSize, file::Defaults()).ok());
  EXPECT_TRUE(std::string(all) == base_testing::ReadFileOrEmpty(independent));
  for (int64_t position : {int64_t{0}, int64_t{1} << 20, int64_t{kSize} - 5000}) {
    absl::Cord part;
    ASSERT_TRUE(f->PRead(position, &part, 5000, file::Defaults()).ok());
    EXPECT_TRUE(std::string(part) == expected.substr(position, 5000)) << position;
  }
}

// /dev/full takes no byte: neither a flush nor a close may report success.
TEST_F(LocalFileOpsTest, FlushAndCloseOnAFullDeviceNeverSucceed) {
  {
    FilePtr f = OpenOrDie("/dev/full", "w");
    ASSERT_TRUE(f->Write(absl::Cord("x"), nullptr, file::Defaults()).ok());  // buffered
    const absl::Status first = f->Flush(file::Defaults());
    EXPECT_EQ(first.code(), absl::StatusCode::kResourceExhausted);
    EXPECT_EQ(first.message(), "fflush: No space left on device");
    // The stream's error indicator stays set: a second flush has nothing to
    // write but still fails, also from the machine.
    EXPECT_FALSE(f->Flush(file::Defaults()).ok());
    EXPECT_FALSE(f->Flush(file::FlushFromMachineOptions()).ok());
    EXPECT_FALSE(f.release()->Close(file::Defaults()).ok());
  }
  {
    FilePtr f = OpenOrDie("/dev/full", "w");
    ASSERT_TRUE(f->Write(absl::Cord("x"), nullptr, file::Defaults()).ok());
    const absl::Status closed = f.release()->Close(file::Defaults());
    EXPECT_EQ(closed.code(), absl::StatusCode::kResourceExhausted);
    EXPECT_EQ(closed.message(), "fclose: No space left on device");
  }
}

// A failed write leaves the stream's error indicator set; every writable
// mode reports it at Close, "rb+" and "rt+" included.
TEST_F(LocalFileOpsTest, WriteErrorSurfacesAtClose) {
  for (const char* mode : {"w", "r+", "rb+", "rt+", "r+b", "a", "wb"}) {
    SCOPED_TRACE(mode);
    FilePtr f = OpenOrDie("/dev/full", mode);
    int64_t written = 0;
    const absl::Status write =
        f->Write(absl::Cord(std::string(1 << 20, 'w')), &written, file::Defaults());
    EXPECT_EQ(write.code(), absl::StatusCode::kResourceExhausted);
    EXPECT_EQ(written, -1);
    EXPECT_EQ(f->GetCurrentErrorMessage(),
              "canonical: LocalFile::SharedWrite: No space left on device");
    const absl::Status closed = f.release()->Close(file::Defaults());
    EXPECT_FALSE(closed.ok());
  }
}

// A cord of small fragments: the first ones fit the stream's buffer, and the
// fwrite that has to empty it comes back short once the device refuses the
// bytes (the buffer's contents are dropped). That write fails at once, with
// the system's error, and nothing later reports success.
TEST_F(LocalFileOpsTest, ShortStreamWriteIsAnError) {
  static const std::string* const kPiece = new std::string(1000, 's');
  absl::Cord pieces;
  // External fragments stay separate fragments of the cord.
  for (int i = 0; i < 64; ++i) {
    pieces.Append(absl::MakeCordFromExternal(*kPiece, [](absl::string_view) {}));
  }
  ASSERT_GT(std::distance(pieces.Chunks().begin(), pieces.Chunks().end()), 8);
  FilePtr f = OpenOrDie("/dev/full", "w");
  int64_t written = 0;
  const absl::Status write = f->Write(pieces, &written, file::Defaults());
  EXPECT_EQ(write.code(), absl::StatusCode::kResourceExhausted);
  EXPECT_EQ(write.message(), "LocalFile::SharedWrite: No space left on device");
  EXPECT_EQ(written, -1);
  EXPECT_FALSE(f->Flush(file::Defaults()).ok());
  EXPECT_FALSE(f.release()->Close(file::Defaults()).ok());
}

TEST_F(LocalFileOpsTest, PWriteOnAnAppendingFileIsRefused) {
  for (const char* mode : {"a", "a+", "ab"}) {
    SCOPED_TRACE(mode);
    const std::string path = Path("appended");
    WriteAll(path, "hello");
    FilePtr f = OpenOrDie(path, mode);
    int64_t written = 0;
    const absl::Status status = f->PWrite(0, absl::Cord("J"), &written, file::Defaults());
    EXPECT_EQ(status.code(), absl::StatusCode::kFailedPrecondition);
    EXPECT_EQ(status.message(), "PWrite on a file opened for append: " + path);
    EXPECT_EQ(written, -1);
    EXPECT_TRUE(f.release()->Close(file::Defaults()).ok());
    EXPECT_EQ(base_testing::ReadFileOrEmpty(path), "hello");
  }
}

// A pwrite that writes nothing of a non-empty piece ends the write with an
// error instead of being retried for ever.
TEST_F(LocalFileOpsTest, PwriteThatWritesNothingIsAnError) {
  static int calls;
  calls = 0;
  internal::SetPwriteForTesting([](int, const void*, size_t, off_t) -> ssize_t {
    if (++calls > 100) {  // a loop: fail so that the test ends
      errno = EDEADLK;
      return -1;
    }
    return 0;
  });
  const std::string path = Path("zero_pwrite");
  FilePtr f = OpenOrDie(path, "w");
  int64_t written = 0;
  const absl::Status status = f->PWrite(0, absl::Cord("abc"), &written, file::Defaults());
  internal::SetPwriteForTesting(nullptr);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(status.message(), "LocalFile::SharedWrite: Input/output error");
  EXPECT_EQ(written, -1);
  EXPECT_EQ(f->GetCurrentErrorMessage(), "canonical: LocalFile::SharedWrite: Input/output error");
}

// --- Seeks, positions, stats -----------------------------------------------------

TEST_F(LocalFileOpsTest, SeekEdges) {
  const std::string path = Path("ten");
  WriteAll(path, "0123456789");
  FilePtr f = OpenOrDie(path, "r");
  EXPECT_TRUE(f->Seek(10, file::Defaults()).ok());
  const absl::Status past = f->Seek(11, file::Defaults());
  EXPECT_EQ(past.code(), absl::StatusCode::kOutOfRange);
  EXPECT_EQ(past.message(), "Attempt to seek past eof");
  const absl::Status negative = f->Seek(-1, file::Defaults());
  EXPECT_EQ(negative.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(negative.message(), "Seek position must be non-negative");
  EXPECT_EQ(f->GetCurrentErrorMessage(), "") << "refusals are not system errors";

  // Files under /proc/ and /sys/ report no size; the seek is not refused.
  for (const char* special : {"/proc/self/status", "/sys/devices/system/cpu/online"}) {
    SCOPED_TRACE(special);
    File* g = nullptr;
    if (!file::Open(special, "r", &g, file::Defaults()).ok()) {
      ADD_FAILURE() << "cannot open " << special;
      continue;
    }
    EXPECT_TRUE(g->Seek(100000, file::Defaults()).ok());
    g->Close(file::Defaults()).IgnoreError();
  }
}

// A named pipe is read waiting for its writer only within the bounds: no
// writer at all, or one that writes part and then nothing, fails the read
// saying so (what came before kept out of the contents); a writer that
// comes late, or that opens and closes without writing, is read as ever.
// A pipe opened for writing with no reader fails its open saying so.
TEST_F(LocalFileOpsTest, NamedPipesWaitForTheOtherEndOnlyWithinBounds) {
  const std::string fifo = Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  enum class Writer { kNone, kStops, kLate, kEmpty };
  struct Case {
    std::string label;
    Writer writer;
    absl::Duration wait;  // short where it is to run out, generous where not
    std::string message;  // empty: read whole
  };
  const std::vector<Case> cases = {
      {"no writer", Writer::kNone, absl::Milliseconds(300),
       "read failed for " + fifo +
           ": Resource temporarily unavailable: no writer wrote to the pipe within 300ms"},
      {"a writer that stops after 5 bytes", Writer::kStops, absl::Milliseconds(300),
       "read failed for " + fifo +
           ": Resource temporarily unavailable: the writer wrote nothing for 300ms after the "
           "first 5 bytes"},
      {"a writer that comes late", Writer::kLate, absl::Seconds(120), ""},
      {"a writer that writes nothing", Writer::kEmpty, absl::Seconds(120), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    internal::SetStreamProgressWaitForTesting(c.wait);
    std::atomic<bool> done{false};
    std::thread writer;
    if (c.writer == Writer::kStops) {
      // Written before the read begins (a reader held open meanwhile), so
      // that only the writer's stop decides.
      const int holder = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(holder, 0) << std::strerror(errno);
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      ASSERT_EQ(::write(fd, "piped", 5), 5);
      ::close(holder);
      writer = std::thread([&, fd] {
        while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ::close(fd);
      });
    } else if (c.writer != Writer::kNone) {
      writer = std::thread([&] {
        if (c.writer == Writer::kLate) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        if (c.writer == Writer::kLate && ::write(fd, "piped", 5) != 5) ADD_FAILURE() << "write";
        ::close(fd);
      });
    }
    std::string contents = "before";
    const absl::Status status = file::GetContents(fifo, &contents, file::Defaults());
    done = true;
    if (writer.joinable()) writer.join();
    if (c.message.empty()) {
      EXPECT_TRUE(status.ok()) << status;
      EXPECT_EQ(contents, c.writer == Writer::kEmpty ? "" : "piped");
    } else {
      EXPECT_EQ(status.code(), absl::StatusCode::kDeadlineExceeded) << status;
      EXPECT_EQ(status.message(), c.message);
      EXPECT_EQ(contents, "before");
    }
  }
  internal::SetStreamProgressWaitForTesting(absl::ZeroDuration());

  internal::SetStreamOpenWaitForTesting(absl::Milliseconds(300));
  File* f = nullptr;
  const absl::Status opened = file::Open(fifo, "w", &f, file::Defaults());
  internal::SetStreamOpenWaitForTesting(absl::ZeroDuration());
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(opened.code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_EQ(opened.message(),
            "open failed for " + fifo +
                ": No such device or address: no reader opened the named pipe within 300ms");

  // A socket gives the same errno, and is no pipe to wait for.
  const std::string socket_path = Path("socket");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)), 0);
  internal::SetStreamOpenWaitForTesting(absl::Seconds(120));
  const absl::Status socket_opened = file::Open(socket_path, "w", &f, file::Defaults());
  internal::SetStreamOpenWaitForTesting(absl::ZeroDuration());
  ::close(listener);
  EXPECT_EQ(socket_opened.message(),
            "open failed for " + socket_path + ": No such device or address");
}

// Sets the bounds of waits on a pipe's other end for one scope, the
// production bounds back after it.
class PipeBounds {
 public:
  PipeBounds(absl::Duration open, absl::Duration transfer, absl::Duration progress) {
    internal::SetStreamOpenWaitForTesting(open);
    internal::SetStreamTransferWaitForTesting(transfer);
    internal::SetStreamProgressWaitForTesting(progress);
  }
  ~PipeBounds() {
    internal::SetStreamOpenWaitForTesting(absl::ZeroDuration());
    internal::SetStreamTransferWaitForTesting(absl::ZeroDuration());
    internal::SetStreamProgressWaitForTesting(absl::ZeroDuration());
  }
};

// The failure of a read of `name` (a `noun`: "pipe", "terminal") at a
// transfer's bound of one second, after `got` bytes came.
std::string ReadOverranText(const std::string& name, const char* noun, int64_t got) {
  return absl::StrCat("read failed for ", name, ": Resource temporarily unavailable: ",
                      got > 0 ? absl::StrCat("the writer did not finish within 1s of the ", noun,
                                             "'s opening, after the first ", got, " bytes")
                              : absl::StrCat("no writer wrote to the ", noun, " within 1s"));
}

// The failure of a write to `name` at a transfer's bound of one second,
// after it took `taken` bytes.
std::string WriteOverranText(const std::string& name, const char* noun, int64_t taken) {
  return absl::StrCat(
      "write failed for ", name, ": Resource temporarily unavailable: ",
      taken > 0 ? absl::StrCat("the reader did not read everything within 1s of the ", noun,
                               "'s opening; ", name, " got only the first ", taken,
                               " bytes written")
                : absl::StrCat("the reader read nothing for 1s; ", name,
                               " got nothing of what was written"));
}

// A named pipe's bound holds for its whole transfer, from the open to the
// last byte, whatever the other end does meanwhile: a writer that never
// stops, or one that writes a line every 100 ms (each pause far within the
// bound of one wait), fails the read at the transfer's bound, saying how
// much came; a reader that takes 4 KiB every 100 ms fails a write, through
// an open for writing and through a save alike, saying how much the pipe
// took, which is exactly what the reader gets. A transfer that ends within
// the bound is whole. (On a machine so loaded that the other end has not
// run within the bound, nothing has moved, and the texts say so.)
TEST_F(LocalFileOpsTest, NamedPipesEndWithinTheBoundOfTheirWholeTransfer) {
  using std::chrono::milliseconds;
  const std::string fifo = Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Only the transfer's bound is short: no single wait comes near the others.
  const PipeBounds bounds(absl::Seconds(120), absl::Seconds(1), absl::Seconds(120));

  for (const milliseconds pause : {milliseconds(0), milliseconds(100)}) {
    SCOPED_TRACE(absl::StrCat("a writer that pauses ", pause.count(), " ms after each line"));
    FilePtr f = OpenOrDie(fifo, "r");
    base_testing::PipeFeeder feeder(fifo, "", "8 0.5 30 - 0\n", pause);
    int64_t got = 0;
    absl::Status status;
    while (status.ok()) {
      absl::Cord piece;
      status = f->Read(&piece, 65536, file::AllowPartialReadsOptions());
      got += static_cast<int64_t>(piece.size());
    }
    f.reset();
    feeder.Stop();
    EXPECT_FALSE(feeder.ran_out()) << "the read went on for the feeder's whole limit";
    EXPECT_EQ(status.code(), absl::StatusCode::kDeadlineExceeded) << status;
    EXPECT_EQ(std::string(status.message()), ReadOverranText(fifo, "pipe", got));
  }

  // Larger than a pipe holds, so that the reader's pace decides.
  const absl::Cord content(std::string(4 << 20, 'w'));
  for (const bool save : {false, true}) {
    SCOPED_TRACE(save ? "a save" : "an open for writing");
    std::atomic<bool> ended{false};
    int64_t received = 0;
    std::thread reader([&] {
      // Waits for the writer; then 4 KiB every 100 ms until the write has
      // ended, and the rest at once.
      const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      char buffer[4096];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof(buffer))) > 0;) {
        received += n;
        if (!ended.load()) std::this_thread::sleep_for(milliseconds(100));
      }
      ::close(fd);
    });
    absl::Status status;
    if (save) {
      std::unique_ptr<Replacement> replacement;
      status = file::OpenReplacement(fifo, &replacement, file::Defaults());
      if (status.ok()) {
        status = replacement->file()->Write(content, nullptr, file::Defaults());
      }
    } else {
      FilePtr f = OpenOrDie(fifo, "w");
      if (f != nullptr) status = f->Write(content, nullptr, file::Defaults());
    }
    ended = true;
    // A reader still waiting for a writer that never came is let go.
    if (const int release = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        release >= 0) {
      ::close(release);
    }
    reader.join();
    EXPECT_LT(received, static_cast<int64_t>(content.size()));
    EXPECT_EQ(status.code(), absl::StatusCode::kDeadlineExceeded) << status;
    EXPECT_EQ(std::string(status.message()), WriteOverranText(fifo, "pipe", received));
  }

  // Within the bound, a writer that pauses is read whole.
  const PipeBounds generous(absl::Seconds(120), absl::Seconds(120), absl::Seconds(120));
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    for (int i = 0; i < 3; ++i) {
      if (::write(fd, "line\n", 5) != 5) ADD_FAILURE() << "write";
      std::this_thread::sleep_for(milliseconds(50));
    }
    ::close(fd);
  });
  std::string contents;
  const absl::Status read = file::GetContents(fifo, &contents, file::Defaults());
  writer.join();
  EXPECT_TRUE(read.ok()) << read;
  EXPECT_EQ(contents, "line\nline\nline\n");
}

// A terminal is read and written at its user's pace, as a pipe is, so it
// gets a pipe's bounds: a terminal nobody types on, one typed on for ever,
// and one whose output nobody reads (its buffer full), opened for writing
// or saved to, each fail at the bound of the whole transfer, saying what
// went through; a terminal whose output is read takes a large write
// whole. The memory devices keep their plain blocking stream (their
// failures keep their texts: the tests of /dev/full above).
TEST_F(LocalFileOpsTest, TerminalsGetThePipesBounds) {
  using std::chrono::milliseconds;
  base_testing::PseudoTerminal terminal;
  if (terminal.slave().empty()) {
    GTEST_SKIP() << "no pseudo-terminal can be made here: " << std::strerror(errno);
  }
  const std::string& tty = terminal.slave();
  const PipeBounds bounds(absl::Seconds(120), absl::Seconds(1), absl::Seconds(120));

  for (const bool typed : {false, true}) {
    SCOPED_TRACE(typed ? "a user who types a line every 20 ms" : "a user who types nothing");
    std::atomic<bool> done{false};
    std::thread typist([&] {
      while (typed && !done.load()) {
        if (::write(terminal.master(), "8 0.5 30 - 0\n", 13) != 13) return;
        std::this_thread::sleep_for(milliseconds(20));
      }
    });
    FilePtr f = OpenOrDie(tty, "r");
    int64_t got = 0;
    absl::Status status;
    while (status.ok() && f != nullptr) {
      absl::Cord piece;
      status = f->Read(&piece, 65536, file::AllowPartialReadsOptions());
      got += static_cast<int64_t>(piece.size());
    }
    done = true;
    typist.join();
    EXPECT_EQ(status.code(), absl::StatusCode::kDeadlineExceeded) << status;
    EXPECT_EQ(std::string(status.message()), ReadOverranText(tty, "terminal", got));
    f.reset();
    // What was typed after the read's end is not the next case's.
    ::tcflush(terminal.master(), TCIOFLUSH);
  }

  // Far more than a terminal's buffer holds: nobody reads it. Through an
  // open for writing and through a save (written in place, as a stream).
  const absl::Cord content(std::string(4 << 20, 'w'));
  for (const bool save : {false, true}) {
    SCOPED_TRACE(save ? "a save" : "an open for writing");
    absl::Status status;
    std::unique_ptr<Replacement> replacement;
    FilePtr f;
    if (save) {
      status = file::OpenReplacement(tty, &replacement, file::Defaults());
      if (status.ok()) status = replacement->file()->Write(content, nullptr, file::Defaults());
    } else {
      f = OpenOrDie(tty, "w");
      ASSERT_NE(f, nullptr);
      status = f->Write(content, nullptr, file::Defaults());
    }
    const int64_t taken = terminal.Drain();
    EXPECT_EQ(status.code(), absl::StatusCode::kDeadlineExceeded) << status;
    EXPECT_EQ(std::string(status.message()), WriteOverranText(tty, "terminal", taken));
  }

  // Read as it comes, the same write goes through whole.
  const PipeBounds generous(absl::Seconds(120), absl::Seconds(120), absl::Seconds(120));
  std::atomic<bool> written{false};
  int64_t received = 0;
  std::thread reader([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(100);
    while (received < static_cast<int64_t>(content.size()) &&
           std::chrono::steady_clock::now() < deadline) {
      received += terminal.Drain();
      if (written.load() && received == static_cast<int64_t>(content.size())) break;
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  {
    FilePtr f = OpenOrDie(tty, "w");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->Write(content, nullptr, file::Defaults()).ok());
    EXPECT_TRUE(f.release()->Close(file::Defaults()).ok());
  }
  written = true;
  reader.join();
  EXPECT_EQ(received, static_cast<int64_t>(content.size()));

  // The memory devices are no peer streams: read to their end at once.
  std::string contents = "before";
  EXPECT_TRUE(file::GetContents("/dev/null", &contents, file::Defaults()).ok());
  EXPECT_EQ(contents, "");
}

// The sticky status: recorded by a failed seek (here on a named pipe, which
// cannot seek), kept through later successes, cleared only by ClearError.
TEST_F(LocalFileOpsTest, StickyStatus) {
  const std::string fifo = Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  FilePtr f = OpenOrDie(fifo, "r+");  // read-write: the open does not wait
  EXPECT_EQ(f->GetCurrentErrorMessage(), "");
  EXPECT_EQ(f->GetCurrentErrorCode(), 0);
  const absl::Status seek = f->Seek(0, file::Defaults());
  EXPECT_EQ(seek.message(), "lseek: Illegal seek");
  EXPECT_EQ(f->GetCurrentErrorMessage(), "canonical: lseek: Illegal seek");
  EXPECT_NE(f->GetCurrentErrorCode(), 0);
  ASSERT_TRUE(f->Write(absl::Cord("ok"), nullptr, file::Defaults()).ok());
  ASSERT_TRUE(f->Flush(file::Defaults()).ok());
  EXPECT_EQ(f->GetCurrentErrorMessage(), "canonical: lseek: Illegal seek");
  f->ClearError();
  EXPECT_EQ(f->GetCurrentErrorMessage(), "");
  EXPECT_EQ(f->GetCurrentErrorCode(), 0);
}

TEST_F(LocalFileOpsTest, PositionAfterOpen) {
  const std::string path = Path("positions");
  struct Case {
    const char* mode;
    int64_t position;
  };
  for (const Case c : {Case{"r", 0}, Case{"r+", 0}, Case{"a", 10}, Case{"ab", 10},
                       Case{"a+", 0}, Case{"w", 0}}) {
    SCOPED_TRACE(c.mode);
    WriteAll(path, "0123456789");
    FilePtr f = OpenOrDie(path, c.mode);
    int64_t position = -1;
    ASSERT_TRUE(f->Tell(&position, file::Defaults()).ok());
    EXPECT_EQ(position, c.position);
  }
}

TEST_F(LocalFileOpsTest, StatOfAnOpenFile) {
  const std::string path = Path("stat");
  FilePtr f = OpenOrDie(path, "w");
  ASSERT_TRUE(f->Write(absl::Cord("12345"), nullptr, file::Defaults()).ok());
  // The length asks for a flush first, so buffered bytes count.
  EXPECT_EQ(f->Size(), 5);
  FileStat record;
  ASSERT_TRUE(f->Stat(&record, file::Defaults()).ok());
  EXPECT_EQ(record.length, 5);
  EXPECT_FALSE(record.owner.empty());

  // A file touched to the year 2300: its nanosecond time is held at the
  // int64 range.
  constexpr int64_t kYear2300 = 10413792000;
  const struct timespec times[2] = {{kYear2300, 0}, {kYear2300, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << std::strerror(errno);
  tech::file::StatProto proto;
  ASSERT_TRUE(f->Stat(&proto, file::Defaults()).ok());
  EXPECT_EQ(proto.mtime_nsecs(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(proto.length(), 5);
}

TEST_F(LocalFileOpsTest, LegacyPositionalReadFlushesWritableFiles) {
  const std::string path = Path("legacy");
  WriteAll(path, "xyz");
  {
    FilePtr f = OpenOrDie(path, "r+");
    ASSERT_TRUE(f->Write(absl::Cord("ab"), nullptr, file::Defaults()).ok());  // buffered
    char buffer[4] = {};
    EXPECT_EQ(f->PRead(0, buffer, 3), 3);
    EXPECT_EQ(std::string(buffer), "abz");
  }
  FilePtr f = OpenOrDie(path, "r");
  char buffer[8] = {};
  EXPECT_EQ(f->PRead(1, buffer, 8), 2);  // short at the end
  EXPECT_EQ(std::string(buffer), "bz");
  base_logging::LogCapture capture;
  EXPECT_EQ(f->PRead(-1, buffer, 1), -1);
  ASSERT_FALSE(capture.entries().empty());
  EXPECT_THAT(capture.entries().back().message, HasSubstr("Bad PRead arguments.  position: -1"));
}

// --- Memory blocks -----------------------------------------------------------------

// A block reaching past the end of the file is not mapped (its pages beyond
// the end would raise SIGBUS when read); the heap path then finds the short
// read and gives null.
TEST_F(LocalFileOpsTest, MemoryBlocks) {
  const std::string small = Path("four_kib");
  WriteAll(small, std::string(4096, 's'));
  FilePtr f = OpenOrDie(small, "r");
  EXPECT_EQ(f->GetMemBlock(0, 40 * 1024, 0), nullptr);
  EXPECT_EQ(f->TryMMap(0, 40 * 1024), nullptr);
  EXPECT_EQ(f->GetCurrentErrorMessage(), "");

  const std::string large = Path("sixty_four_kib");
  std::string contents(65536, '\0');
  for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>(i % 253);
  WriteAll(large, contents);
  FilePtr g = OpenOrDie(large, "r");
  std::unique_ptr<strings::MemBlock> block = g->GetMemBlock(5000, 40000, 0);
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(std::string(block->data(), block->length()) == contents.substr(5000, 40000));
  block = g->TryMMap(5000, 100);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::string(block->data(), block->length()), contents.substr(5000, 100));
}

// --- Files that are not open ------------------------------------------------------

TEST_F(LocalFileOpsTest, OperationsOnAnUnopenedFileFailWithoutTouchingTheSystem) {
  FileFactory* factory = file::FindLocalFactory();
  ASSERT_NE(factory, nullptr);
  File* f = factory->Open(Path("never_opened"), "w");
  ASSERT_NE(f, nullptr);
  struct Case {
    std::string what;
    absl::Status status;
    absl::StatusCode code;
    std::string message;
  };
  int64_t written = 0, position = 0;
  FileStat record;
  const Case cases[] = {
      {"Write", f->Write(absl::Cord("x"), &written, file::Defaults()),
       absl::StatusCode::kFailedPrecondition, "Can't Write to an unopened file"},
      {"PWrite", f->PWrite(0, absl::Cord("x"), &written, file::Defaults()),
       absl::StatusCode::kFailedPrecondition, "Can't PWrite to an unopened file"},
      {"Flush", f->Flush(file::Defaults()), absl::StatusCode::kFailedPrecondition,
       "internal file not open"},
      {"Seek", f->Seek(0, file::Defaults()), absl::StatusCode::kFailedPrecondition,
       "Can't seek on an un-open file."},
      {"Tell", f->Tell(&position, file::Defaults()), absl::StatusCode::kFailedPrecondition,
       "LocalFile::Tell: file not open"},
      {"Stat", f->Stat(&record, file::Defaults()), absl::StatusCode::kFailedPrecondition,
       "internal file not open"},
      {"Truncate", f->Truncate(0, file::Defaults()), absl::StatusCode::kInternal,
       "file is not open: File descriptor unexpectedly closed"},
      {"Read", [&] {
         absl::Cord out;
         return f->Read(&out, 1, file::Defaults());
       }(),
       absl::StatusCode::kFailedPrecondition, "internal file not open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.status.code(), c.code);
    EXPECT_EQ(c.status.message(), c.message);
  }
  EXPECT_EQ(written, -1);
  EXPECT_EQ(position, -1);
  EXPECT_TRUE(f->eof());
  char buffer[1];
  EXPECT_EQ(f->PRead(0, buffer, 1), -1);
  EXPECT_EQ(f->TryMMap(0, 1), nullptr);
  EXPECT_EQ(::access(Path("never_opened").c_str(), F_OK), -1) << "nothing was created";
  EXPECT_TRUE(f->Close(file::Defaults()).ok());
}

// --- Opening -----------------------------------------------------------------------

TEST_F(LocalFileOpsTest, OpenEdges) {
  const std::string existing = Path("existing");
  WriteAll(existing, "data");
  struct Case {
    std::string what;
    std::string path;
    std::string mode;
    bool fail_if_exists;
    bool forward_binary;
    int permissions;  // -1: none
    absl::Status expected;
  };
  const std::string missing_dir = Path("no/such/dir/f");
  const Case cases[] = {
      {"w, exclusive, existing", existing, "w", true, false, -1,
       LocalErrnoToStatus(EEXIST, "open failed for " + existing)},
      {"w, exclusive, new", Path("fresh"), "w", true, false, -1, absl::OkStatus()},
      {"r, exclusive: O_EXCL without O_CREAT", existing, "r", true, false, -1,
       absl::OkStatus()},
      {"rw, exclusive: refused before the file system", missing_dir, "rw", true, false, -1,
       absl::UnimplementedError("'fail_if_exists' is incompatible with mode: rw")},
      {"rb, exclusive, forwarded to fopen", existing, "rb", true, true, -1,
       absl::UnimplementedError("'fail_if_exists' is incompatible with mode: rb")},
      {"rb forwarded to fopen", existing, "rb", false, true, -1, absl::OkStatus()},
      {"x through fopen", existing, "x", false, false, -1,
       LocalErrnoToStatus(EINVAL, "open failed for " + existing)},
      {"x with permission bits", existing, "x", false, false, 0600,
       LocalErrnoToStatus(EINVAL, "open failed for " + existing)},
      {"directory", dir_, "r", false, false, -1, LocalErrnoToStatus(EISDIR, "Open failed")},
      {"missing", Path("missing"), "r", false, false, -1,
       LocalErrnoToStatus(ENOENT, "open failed for " + Path("missing"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    absl::FlagSaver saver;
    absl::SetFlag(&FLAGS_localfile_forward_binary_mode_flag, c.forward_binary);
    Options options = file::Defaults();
    if (c.fail_if_exists) options.mutable_open_file()->set_fail_if_exists(true);
    if (c.permissions >= 0) options.mutable_open_file()->mutable_stat()->set_mode(c.permissions);
    const int descriptors = CountOpenDescriptors();
    base_logging::LogCapture capture;
    File* f = reinterpret_cast<File*>(1);
    const absl::Status status = file::Open(c.path, c.mode, &f, options);
    EXPECT_EQ(status.code(), c.expected.code()) << status;
    EXPECT_EQ(status.message(), c.expected.message());
    if (status.ok()) {
      ASSERT_NE(f, nullptr);
      EXPECT_TRUE(f->Close(file::Defaults()).ok());
    } else {
      EXPECT_EQ(f, nullptr);
    }
    EXPECT_EQ(CountOpenDescriptors(), descriptors) << "no stream left open";
    for (const auto& entry : capture.entries()) {
      ADD_FAILURE() << "the factory's Open logged: " << entry.message;
    }
  }
  EXPECT_EQ(::access(Path("no").c_str(), F_OK), -1);
}

TEST_F(LocalFileOpsTest, OpenOptionsOfTheCreatedFile) {
  const mode_t old_umask = ::umask(022);
  Options options = file::Defaults();
  options.mutable_open_file()->mutable_stat()->set_mode(0600);
  OpenOrDie(Path("private"), "w", options).reset();
  struct stat st;
  ASSERT_EQ(::stat(Path("private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  OpenOrDie(Path("default"), "w").reset();
  ASSERT_EQ(::stat(Path("default").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ::umask(old_umask);

  for (int which = 0; which < 3; ++which) {
    SCOPED_TRACE(which);
    Options refused = file::Defaults();
    tech::file::StatProto* stat = refused.mutable_open_file()->mutable_stat();
    if (which == 0) stat->set_sticky(true);
    if (which == 1) stat->set_immutable(true);
    if (which == 2) stat->set_protected_(true);
    File* f = nullptr;
    const absl::Status status = file::Open(Path("refused"), "w", &f, refused);
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message(),
              "options.open_file().stat() requests are incompatible with localfile.  See "
              "LocalFileFactory::Open.");
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(::access(Path("refused").c_str(), F_OK), -1);
  }
}

TEST_F(LocalFileOpsTest, ProcFilesGetTheirOwnType) {
  FilePtr proc = OpenOrDie("/proc/self/status", "r");
  EXPECT_NE(dynamic_cast<LocalProcFile*>(proc.get()), nullptr);
  absl::Cord head;
  ASSERT_TRUE(proc->PRead(0, &head, 5, file::Defaults()).ok());
  EXPECT_EQ(std::string(head), "Name:");
  char buffer[6] = {};
  EXPECT_EQ(proc->PRead(1, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer), "ame:");

  const std::string path = Path("plain");
  WriteAll(path, "p");
  FilePtr plain = OpenOrDie(path, "r");
  EXPECT_EQ(dynamic_cast<LocalProcFile*>(plain.get()), nullptr);
  EXPECT_NE(dynamic_cast<LocalFile*>(plain.get()), nullptr);
}

// Advice is refused by a named pipe; the close of an uncached file names the
// pipe's error.
TEST_F(LocalFileOpsTest, AdviceOnAPipeNamesItsError) {
  const std::string fifo = Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Options uncached = file::Defaults();
  uncached.mutable_open_file()->set_cache_policy(tech::file::UNCACHED);
  File* f = nullptr;
  ASSERT_TRUE(file::Open(fifo, "r+", &f, uncached).ok());
  const absl::Status closed = f->Close(file::Defaults());
  EXPECT_EQ(closed, LocalErrnoToStatus(ESPIPE, "Fadvise"));
  EXPECT_EQ(closed.message(), "Fadvise: Illegal seek");
}

// --- The legacy forms ---------------------------------------------------------------

TEST_F(LocalFileOpsTest, LegacyOpenForms) {
  FileFactory* factory = file::FindLocalFactory();
  ASSERT_NE(factory, nullptr);
  base_logging::LogCapture capture;
  EXPECT_EQ(factory->Open(Path("g"), "w", Attr_t::DEFAULT, INT32_MAX, "staff"), nullptr);
  EXPECT_EQ(factory->Open(Path("a"), "w", Attr_t::STICKY, INT32_MAX, nullptr), nullptr);
  FileCreateAttributes record;
  record.group = "staff";
  Operation op;
  record.operation = &op;
  EXPECT_EQ(factory->Open(Path("r"), "w", record), nullptr);
  EXPECT_EQ(op.status().code(), absl::StatusCode::kUnimplemented);
  EXPECT_EQ(op.status().message(), "Cannot set group or attributes on " + Path("r"));
  std::vector<std::string> errors;
  for (const auto& entry : capture.entries()) errors.push_back(entry.message);
  EXPECT_THAT(errors, ::testing::ElementsAre(
                          "Cannot set group or attributes for file \"" + Path("g") + "\"",
                          "Cannot set group or attributes for file \"" + Path("a") + "\"",
                          "Cannot set group or attributes for file \"" + Path("r") + "\""));

  // A leading "=" of the mode is dropped; the name is kept as given.
  const std::string uncanonical = dir_ + "//./legacy";
  File* f = factory->Open(uncanonical, "=w");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->filename(), uncanonical);
  EXPECT_EQ(dynamic_cast<LocalFile*>(f)->mode(), "w");
  EXPECT_TRUE(f->Open());
  // Opening again is refused; with an operation, UNKNOWN is recorded on it.
  Operation again;
  EXPECT_FALSE(f->Open(&again));
  EXPECT_EQ(again.status().code(), absl::StatusCode::kUnknown);
  EXPECT_EQ(again.status().message(), "Can't open an open file");
  EXPECT_TRUE(f->Close(file::Defaults()).ok());
}

// The deprecated Open logs a failure, except for the attribute files whose
// base name starts ".attr."; with an operation it records instead.
TEST_F(LocalFileOpsTest, FailedDeprecatedOpen) {
  FileFactory* factory = file::FindLocalFactory();
  struct Case {
    std::string name;
    bool logged;
    // How the name stands in the logged line: escaped, on that one line.
    std::string logged_name;
  };
  for (const Case& c : {Case{".attr.x", false, ""}, Case{"x.attr", true, "x.attr"},
                        Case{".attr", true, ".attr"},
                        Case{"a\nE1215 forged", true, "a\\nE1215 forged"}}) {
    SCOPED_TRACE(c.name);
    const std::string path = Path("absent/" + c.name);
    File* f = factory->Open(path, "r");
    ASSERT_NE(f, nullptr);
    base_logging::LogCapture capture;
    EXPECT_FALSE(f->Open());
    bool logged = false;
    for (const auto& entry : capture.entries()) {
      logged |= entry.message == "Could not open local file:" + Path("absent/" + c.logged_name) +
                                     " mode:r error = No such file or directory";
    }
    EXPECT_EQ(logged, c.logged);
    EXPECT_EQ(f->GetCurrentErrorMessage(), "canonical: open: No such file or directory");
    EXPECT_TRUE(f->Close(file::Defaults()).ok());
  }
  File* f = factory->Open(Path("absent/y"), "r");
  Operation op;
  base_logging::LogCapture capture;
  EXPECT_FALSE(f->Open(&op));
  EXPECT_EQ(op.status(), util::ErrnoToStatus(ENOENT, Path("absent/y")));
  EXPECT_TRUE(capture.entries().empty());
  EXPECT_EQ(f->GetCurrentErrorMessage(), "") << "recorded on the operation instead";
  EXPECT_TRUE(f->Close(file::Defaults()).ok());
}

TEST(LocalFileFactoryTest, RegisteredByTheModule) {
  REQUIRE_MODULE_INITIALIZED(localfile);
  FileFactory* local = file::FindLocalFactory();
  ASSERT_NE(local, nullptr);
  EXPECT_NE(dynamic_cast<LocalFileFactory*>(local), nullptr);
  EXPECT_TRUE(local->IsSameFilesystem("/any", local));
  LocalFileFactory other;
  EXPECT_FALSE(local->IsSameFilesystem("/any", &other));
}

}  // namespace
}  // namespace file::localfile
