// End to end: the evaluator reads its netlist and placement files and writes
// placements through the file layer's local back end, seen with strace; and
// a save replaces its file whole, whatever happens while it writes: a full
// file system, a kill, a file-size limit, a link planted by another user at
// the name or in a directory of it; the file keeps its mode, owner and
// group; a file in a directory the evaluator cannot write (or whose rename
// a sticky directory refuses) is saved in place, and kept whole when the
// new placement cannot fit or another process keeps a lock on it past the
// save's wait, and waits for a lease on it that its holder gives up; a
// FIFO is still written as a stream, and restored from,
// its other end coming late; a FIFO or
// file another user planted in a shared directory is left alone; sockets,
// block devices, slashes, link chains and long names are refused; and the
// files of the kernel's pseudo file systems are refused as inputs, unopened.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/time/time.h"
#include "base/child_process_test_util.h"
#include "base/name_swapper_test_util.h"
#include "engine/synthetic_netlist.h"
#include "file/localfile/holder_process_test_util.h"
#include "frontend/e2e_test_fixture.h"
#include "frontend/e2e_test_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "re2/re2.h"
#include "tools/client/controller.h"

namespace frontend {
namespace {

using ::quorix_client::Controller;
using ::quorix_client::ControllerOptions;
using ::testing::HasSubstr;

// The system calls made on the descriptor that `path` was opened as, one per
// line as strace prints them ("read(5, ..., 65536) = 65536"), in order. An
// input is opened through the node of its name: the name opened O_PATH
// (which opens no file), then that node through "/proc/thread-self/fd/<node>",
// whose descriptor is the file's; a file opened by its name directly is
// followed too.
std::vector<std::string> CallsOnFile(const std::string& trace, const std::string& path) {
  std::vector<std::string> calls;
  std::string fd;
  std::string node;
  for (absl::string_view piece : absl::StrSplit(trace, '\n')) {
    // RE2 here matches std::string, not absl::string_view.
    const std::string line(piece);
    std::string opened;
    if (RE2::PartialMatch(line, "openat\\(AT_FDCWD, \"" + RE2::QuoteMeta(path) +
                                    "\", [^)]*\\) = (\\d+)",
                          &opened)) {
      if (absl::StrContains(line, "O_PATH")) {
        node = opened;
      } else {
        fd = opened;
      }
      continue;
    }
    if (!node.empty() &&
        RE2::PartialMatch(line, "openat\\(AT_FDCWD, \"/proc/thread-self/fd/" + node +
                                    "\", [^)]*\\) = (\\d+)",
                          &opened)) {
      fd = opened;
      node.clear();
      continue;
    }
    if (fd.empty()) continue;
    std::string name;
    if (RE2::PartialMatch(line, "(\\w+)\\(" + fd + "[,)]", &name)) {
      calls.push_back(line.substr(line.find(name + "(")));
      if (name == "close") fd.clear();
    }
  }
  return calls;
}

TEST(FileLayerEndToEndTest, NetlistLoadAndPlacementSaveThroughTheLocalBackEnd) {
  rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  const base_testing::ChildResult probe =
      base_testing::RunChild({"strace", "-qq", "-o", "/dev/null", "true"});
  if (!(WIFEXITED(probe.wait_status) && WEXITSTATUS(probe.wait_status) == 0)) {
    GTEST_SKIP() << "strace cannot trace processes on this machine: " << probe.stderr_text;
  }
  const std::string dir = base_testing::MakeTempDir("file_layer_e2e");
  // A netlist of a few hundred KiB, so that it takes several read passes.
  veldrana::SyntheticNetlistOptions options;
  options.num_stdcells = 3000;
  const std::string netlist = dir + "/netlist.pb.txt";
  WriteFile(netlist, veldrana::MakeSyntheticNetlist(options).ToText());
  const std::string trace = dir + "/trace";
  const std::string wrapper = dir + "/traced_evaluator";
  WriteFile(wrapper, absl::StrCat("#!/bin/sh\nexec strace -f -qq -e trace=open,openat,read,write,"
                                  "fsync,fdatasync,close,rename,renameat,renameat2 -o ",
                                  trace, " ", QUORIX_EVALUATOR_PATH, " \"$@\"\n"));
  ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);

  ControllerOptions controller_options;
  controller_options.evaluator_path = wrapper;
  controller_options.evaluator_flags = {"--netlist_file=" + netlist};
  controller_options.evaluator_stderr_path = dir + "/evaluator.stderr";
  controller_options.connect_timeout = absl::Seconds(60);
  const std::string placement = dir + "/saved.plc";
  // A device named to a restore (here through a link) is refused without
  // being opened: opening a device can act (a watchdog arms).
  const std::string device = dir + "/zero";
  ASSERT_EQ(::symlink("/dev/zero", device.c_str()), 0) << std::strerror(errno);
  {
    absl::StatusOr<std::unique_ptr<Controller>> c = Controller::Start(controller_options);
    ASSERT_TRUE(c.ok()) << c.status() << "\n" << ReadFileOrEmpty(dir + "/evaluator.stderr");
    auto call = [&](const std::string& request) {
      absl::StatusOr<std::string> reply = (*c)->Call(request, absl::Seconds(60));
      EXPECT_TRUE(reply.ok()) << request << ": " << reply.status();
      return reply.ok() ? *reply : "";
    };
    // The synthetic netlist places its nodes over a canvas of its own; the
    // restore checks every saved location against the canvas.
    const double side = veldrana::SyntheticCanvasSide(options);
    EXPECT_EQ(call(absl::StrCat(R"({"name": "SetCanvasSize", "args": [)", side, ", ", side, "]}")),
              kOk);
    const std::string c1 = call(R"({"name": "GetNodeIndex", "args": ["c1"]})");
    EXPECT_TRUE(RE2::FullMatch(c1, "\\d+")) << c1;
    EXPECT_EQ(call(R"({"name": "UpdateNodeCoords", "args": ["c1", 3, 4]})"), kOk);
    EXPECT_EQ(call(R"({"name": "SavePlacement", "args": [")" + placement + R"(", "e2e"]})"),
              kOk);
    EXPECT_EQ(call(R"({"name": "UpdateNodeCoords", "args": ["c1", 5, 6]})"), kOk);
    EXPECT_EQ(call(R"({"name": "RestorePlacement", "args": [")" + placement + R"("]})"), kOk);
    EXPECT_EQ(call(R"({"name": "GetNodeLocation", "args": [)" + c1 + "]}"),
              R"({"__tuple__":true,"items":[3.0,4.0]})");
    EXPECT_THAT(call(R"({"name": "RestorePlacement", "args": [")" + device + R"("]})"),
                HasSubstr("Cannot read " + device + ": it is a character device"));
  }
  const std::string text = ReadFileOrEmpty(trace);

  // The device: looked at, never opened.
  int device_looks = 0;
  for (absl::string_view line : absl::StrSplit(text, '\n')) {
    if (!absl::StrContains(line, "\"" + device + "\"")) continue;
    EXPECT_TRUE(absl::StrContains(line, "O_PATH")) << line;
    ++device_looks;
  }
  EXPECT_GE(device_looks, 1) << text;

  // The netlist: reads of the reader's pass size, and no fsync.
  const std::vector<std::string> netlist_calls = CallsOnFile(text, netlist);
  ASSERT_FALSE(netlist_calls.empty()) << text;
  int full_passes = 0;
  for (const std::string& call : netlist_calls) {
    EXPECT_FALSE(RE2::PartialMatch(call, "^f(data)?sync\\(")) << call;
    if (RE2::PartialMatch(call, "^read\\(\\d+, .*, 65536\\) = 65536$")) ++full_passes;
  }
  EXPECT_GE(full_passes, 3) << absl::StrJoin(netlist_calls, "\n");

  // The saved placement: never opened for writing under its own name. A new
  // file beside it, created exclusively and never through a link, is
  // written, synced to the device and closed, then renamed over the name,
  // and the directory is synced; the restore reads the name.
  for (absl::string_view line : absl::StrSplit(text, '\n')) {
    EXPECT_FALSE(absl::StrContains(line, "\"" + placement + "\", O_WRONLY")) << line;
  }
  std::string new_fd;
  std::string new_name;
  ASSERT_TRUE(RE2::PartialMatch(
      text,
      "openat\\(\\d+, \"(\\.saved\\.plc\\.new-[0-9a-f]{16})\", "
      "O_WRONLY\\|O_CREAT\\|O_EXCL\\|O_NOFOLLOW\\|O_CLOEXEC, 0666\\) = (\\d+)",
      &new_name, &new_fd))
      << text;
  std::string kinds;
  bool after_open = false;
  for (absl::string_view piece : absl::StrSplit(text, '\n')) {
    const std::string line(piece);
    if (absl::StrContains(line, "\"" + new_name + "\", O_WRONLY")) {
      after_open = true;
      continue;
    }
    if (!after_open) continue;
    std::string name;
    // A call another thread interrupts is printed "fsync(6 <unfinished ...>".
    if (RE2::PartialMatch(line, "^(?:\\d+ +)?(\\w+)\\(" + new_fd + "[,) ]", &name)) {
      kinds += name + " ";
      if (name == "close") break;
    }
  }
  EXPECT_TRUE(RE2::FullMatch(kinds, "(write )+fsync close ")) << kinds;
  EXPECT_TRUE(RE2::PartialMatch(text, "renameat2?\\(\\d+, \"" + RE2::QuoteMeta(new_name) +
                                          "\", \\d+, \"saved\\.plc\""))
      << text;
  const std::vector<std::string> saved_calls = CallsOnFile(text, placement);
  std::string read_kinds;
  for (const std::string& call : saved_calls) {
    read_kinds += call.substr(0, call.find('(')) + " ";
  }
  EXPECT_TRUE(RE2::PartialMatch(read_kinds, "^(read )+close $")) << read_kinds;
}

// The new files of replacements of "saved.plc" in `dir`.
std::vector<std::string> NewFiles(const std::string& dir) {
  std::vector<std::string> found;
  for (const std::string& name : base_testing::DirectoryNames(dir)) {
    if (absl::StartsWith(name, ".saved.plc.new-")) found.push_back(name);
  }
  return found;
}

std::string SaveRequest(const std::string& path, const std::string& header) {
  return absl::StrCat(R"({"name": "SavePlacement", "args": [")", path, R"(", ")", header,
                      R"("]})");
}

// A netlist file of `stdcells` standard cells in `dir`.
std::string WriteNetlist(const std::string& dir, int stdcells) {
  veldrana::SyntheticNetlistOptions options;
  options.num_stdcells = stdcells;
  const std::string path = absl::StrCat(dir, "/netlist_", stdcells, ".pb.txt");
  WriteFile(path, veldrana::MakeSyntheticNetlist(options).ToText());
  return path;
}

// A small placement file that stands for the previous good one.
constexpr char kGoodPlacement[] = "# the previous placement\n0 10 20 N 0\n1 30 40 - 1\n";

bool ShellSucceeds(const std::string& command, std::string* output) {
  const base_testing::ChildResult r = base_testing::RunChild({"/bin/sh", "-c", command});
  *output = r.stderr_text;
  return WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0;
}

class SaveEndToEndTest : public EvaluatorE2eTest {
 protected:
  // An executable shell script `name` in the test's directory with `body`.
  std::string Wrapper(const std::string& name, const std::string& body) {
    const std::string path = dir_ + "/" + name;
    WriteFile(path, "#!/bin/sh\n" + body + "\n");
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    return path;
  }

  ::testing::AssertionResult StartWrapped(const std::string& wrapper,
                                          std::vector<std::string> flags) {
    quorix_client::ControllerOptions options = Options(std::move(flags));
    options.evaluator_path = wrapper;
    absl::StatusOr<std::unique_ptr<quorix_client::Controller>> c =
        quorix_client::Controller::Start(options);
    if (!c.ok()) {
      return ::testing::AssertionFailure() << c.status() << "\n" << ReadFileOrEmpty(stderr_path_);
    }
    controller_ = *std::move(c);
    return ::testing::AssertionSuccess();
  }

  // A sticky directory open to all, "shared", in the test directory, which
  // is opened to other users.
  std::string MakeSharedDirectory() {
    EXPECT_EQ(::chmod(dir_.c_str(), 0755), 0);
    const std::string shared = dir_ + "/shared";
    EXPECT_EQ(::mkdir(shared.c_str(), 0777), 0);
    EXPECT_EQ(::chmod(shared.c_str(), 01777), 0);
    return shared;
  }

  // Makes `name` a symbolic link to `target` as user nobody; false, with
  // why in `*why`, where the machine does not let the test do so.
  static bool PlantLinkAsNobody(const std::string& target, const std::string& name,
                                std::string* why) {
    if (ShellSucceeds("setpriv --reuid=nobody --regid=nogroup --clear-groups ln -s " + target +
                          " " + name,
                      why)) {
      return true;
    }
    *why = "cannot plant a link as nobody (setpriv, or the test directory's parents are closed "
           "to other users): " + *why;
    return false;
  }

  // Runs the shell command `command` as user nobody; false, with why in
  // `*why`, where the machine does not let the test do so.
  static bool RunAsNobody(const std::string& command, std::string* why) {
    if (ShellSucceeds("setpriv --reuid=nobody --regid=nogroup --clear-groups /bin/sh -c '" +
                          command + "'",
                      why)) {
      return true;
    }
    *why = "cannot act as nobody (setpriv, or the test directory's parents are closed to other "
           "users): " + *why;
    return false;
  }

  // Starts the evaluator as user nobody (setpriv) on a netlist of `stdcells`
  // standard cells, through `launcher` (words run before setpriv, such as
  // "prlimit --fsize=2048"; a launcher of its own ends with exec "$@"). The
  // test directory is opened to nobody; the evaluator logs to dir_/logs.
  // Skips (with *why) where nobody cannot read the test directory.
  ::testing::AssertionResult StartAsNobody(const std::string& launcher, int stdcells,
                                           std::string* why) {
    EXPECT_EQ(::chmod(dir_.c_str(), 0755), 0);
    const std::string netlist = WriteNetlist(dir_, stdcells);
    EXPECT_EQ(::chmod(netlist.c_str(), 0644), 0);
    if (!RunAsNobody("test -r " + netlist, why)) {
      return ::testing::AssertionFailure() << *why;
    }
    why->clear();
    const std::string logs = dir_ + "/logs";
    EXPECT_EQ(::mkdir(logs.c_str(), 0777), 0);
    EXPECT_EQ(::chmod(logs.c_str(), 0777), 0);
    const std::string wrapper = Wrapper(
        "nobody.sh", absl::StrCat("exec ", launcher, " setpriv --reuid=nobody --regid=nogroup "
                                  "--clear-groups ", QUORIX_EVALUATOR_PATH, " \"$@\""));
    // The socket lies in the test directory, open to nobody: made under an
    // empty umask, restored once the evaluator has connected.
    quorix_client::ControllerOptions options =
        Options({"--netlist_file=" + netlist, "--log_dir=" + logs});
    options.evaluator_path = wrapper;
    options.socket_path = dir_ + "/socket";
    const mode_t mask = ::umask(022);
    ::umask(mask);
    options.before_listening = [] { ::umask(0); };
    absl::StatusOr<std::unique_ptr<quorix_client::Controller>> c =
        quorix_client::Controller::Start(options);
    ::umask(mask);
    if (!c.ok()) {
      return ::testing::AssertionFailure() << c.status() << "\n" << ReadFileOrEmpty(stderr_path_);
    }
    controller_ = *std::move(c);
    return ::testing::AssertionSuccess();
  }

  // The set-up of the tests of an in-place save's waits: nobody's placement
  // file `*path`, `*locked`/saved.plc (the good placement, mode 0644), in
  // `*locked`, a directory of root's, and the evaluator started as nobody,
  // which may write the file but not its directory, so that it saves the
  // file in place. `*saved` is what a save with the comment `comment`
  // writes (saved once in a directory of nobody's), `*nodes` the reply to
  // "NumNodes". Skips where that cannot be done here.
  void StartInPlaceSaver(const std::string& comment, std::string* locked, std::string* path,
                         std::string* saved, std::string* nodes);
};

// A file system too small for the new placement: the save replies the
// write's failure, the previous file is whole, no new file is left, and the
// evaluator serves on.
TEST_F(SaveEndToEndTest, FullFileSystemKeepsThePreviousFile) {
  const std::string small = dir_ + "/small";
  ASSERT_EQ(::mkdir(small.c_str(), 0755), 0);
  std::string why;
  if (!ShellSucceeds("unshare -m --propagation private mount -t tmpfs -o size=64k tmpfs " + small,
                     &why)) {
    GTEST_SKIP() << "cannot mount a small tmpfs in a mount namespace of the test's own "
                    "(unshare -m, mount): "
                 << why;
  }
  const std::string good = dir_ + "/good.plc";
  WriteFile(good, kGoodPlacement);
  const std::string inside = Wrapper(
      "inside.sh", absl::StrCat("mount -t tmpfs -o size=64k tmpfs ", small, " && cp ", good, " ",
                                small, "/saved.plc && exec ", QUORIX_EVALUATOR_PATH, " \"$@\""));
  const std::string wrapper =
      Wrapper("namespace.sh", "exec unshare -m --propagation private " + inside + " \"$@\"");
  // Some 170 KB of placement for 64 KiB of space.
  ASSERT_TRUE(StartWrapped(wrapper, {"--netlist_file=" + WriteNetlist(dir_, 10000)}));
  // The evaluator's own view of its mount namespace.
  const std::string seen =
      absl::StrCat("/proc/", controller_->evaluator_pid(), "/root", small);
  ASSERT_EQ(ReadFileOrEmpty(seen + "/saved.plc"), kGoodPlacement);

  EXPECT_EQ(Call(SaveRequest(small + "/saved.plc", "too large")),
            FailedReply("LocalFile::SharedWrite: No space left on device"));
  EXPECT_EQ(ReadFileOrEmpty(seen + "/saved.plc"), kGoodPlacement);
  EXPECT_EQ(base_testing::DirectoryNames(seen), std::vector<std::string>{"saved.plc"});
  EXPECT_EQ(Call(R"({"name": "NumNodes"})"), "10060");
}

// A file-size limit far below the placement, from start-up on (`ulimit -f
// 2`): start-up goes on, the save fails with EFBIG instead of a SIGXFSZ
// death, the previous file is whole, and the evaluator answers the next
// request.
TEST_F(SaveEndToEndTest, FileSizeLimitFailsTheSaveAndTheEvaluatorServesOn) {
  std::string why;
  if (!ShellSucceeds("prlimit --fsize=2048 true", &why)) {
    GTEST_SKIP() << "prlimit cannot set a file-size limit here: " << why;
  }
  const std::string path = dir_ + "/saved.plc";
  WriteFile(path, kGoodPlacement);
  const std::string wrapper = Wrapper(
      "limited.sh", absl::StrCat("exec prlimit --fsize=2048 ", QUORIX_EVALUATOR_PATH, " \"$@\""));
  ASSERT_TRUE(StartWrapped(wrapper, {"--netlist_file=" + WriteNetlist(dir_, 3000)}));
  EXPECT_EQ(Call(SaveRequest(path, "too large")),
            FailedReply("LocalFile::SharedWrite: File too large"));
  EXPECT_EQ(ReadFileOrEmpty(path), kGoodPlacement);
  EXPECT_TRUE(NewFiles(dir_).empty());
  // 10 macros with 4 pins each, 10 ports, 3000 cells.
  EXPECT_EQ(Call(R"({"name": "NumNodes"})"), "3060");
  controller_->CloseConnection();
  absl::StatusOr<int> ended = controller_->WaitForExit(absl::Seconds(60));
  ASSERT_TRUE(ended.ok()) << ended.status();
  EXPECT_EQ(quorix_client::DescribeWaitStatus(*ended), "exit status 1");
}

// The evaluator killed while it writes a large placement over a complete
// one: the complete one is still there, byte for byte.
TEST_F(SaveEndToEndTest, KillDuringTheSaveKeepsThePreviousFile) {
  ASSERT_TRUE(StartEvaluator({"--netlist_file=" + WriteNetlist(dir_, 100000)}));
  const std::string path = dir_ + "/saved.plc";
  ASSERT_EQ(Call(SaveRequest(path, "complete")), kOk);
  std::string previous = ReadFileOrEmpty(path);
  ASSERT_GT(previous.size(), 1000000u);
  ASSERT_EQ(Call(R"({"name": "UpdateNodeCoords", "args": ["c1", 5, 6]})"), kOk);

  // The save is stopped once its new file holds some bytes (a save that
  // ends before is done again), then the evaluator is killed.
  bool caught = false;
  for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
    ASSERT_TRUE(controller_->Send(SaveRequest(path, absl::StrCat("attempt ", attempt)) + "\n").ok());
    const absl::Time deadline = absl::Now() + absl::Seconds(120);
    while (absl::Now() < deadline) {
      const std::vector<std::string> fresh = NewFiles(dir_);
      struct stat st;
      if (!fresh.empty() && ::stat((dir_ + "/" + fresh[0]).c_str(), &st) == 0 && st.st_size > 0) {
        ASSERT_EQ(::kill(controller_->evaluator_pid(), SIGSTOP), 0);
        caught = !NewFiles(dir_).empty();
        break;
      }
    }
    if (!caught) {
      ::kill(controller_->evaluator_pid(), SIGCONT);
      absl::StatusOr<std::string> reply = controller_->ReadReply(absl::Seconds(120));
      ASSERT_TRUE(reply.ok()) << reply.status();
      ASSERT_EQ(*reply, kOk);
      previous = ReadFileOrEmpty(path);
    }
  }
  ASSERT_TRUE(caught) << "every save ended before it could be stopped";
  ASSERT_EQ(::kill(controller_->evaluator_pid(), SIGKILL), 0);
  absl::StatusOr<int> ended = controller_->WaitForExit(absl::Seconds(60));
  ASSERT_TRUE(ended.ok()) << ended.status();
  EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGKILL);
  EXPECT_TRUE(ReadFileOrEmpty(path) == previous) << "the previous placement changed";
}

// Another user's link at the output name, in a sticky directory open to
// all: the save replaces the link with its own file; the target is
// untouched.
TEST_F(SaveEndToEndTest, LinkPlantedByAnotherUserIsReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user (setpriv)";
  const std::string shared = MakeSharedDirectory();
  const std::string victim = dir_ + "/victim";
  WriteFile(victim, kGoodPlacement);
  const std::string name = shared + "/saved.plc";
  std::string why;
  if (!PlantLinkAsNobody(victim, name, &why)) GTEST_SKIP() << why;
  struct stat st;
  ASSERT_EQ(::lstat(name.c_str(), &st), 0);
  ASSERT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_NE(st.st_uid, 0u);

  ASSERT_TRUE(StartEvaluator({"--netlist_file=" + WriteNetlist(dir_, 300)}));
  EXPECT_EQ(Call(SaveRequest(name, "mine")), kOk);
  EXPECT_EQ(ReadFileOrEmpty(victim), kGoodPlacement);
  ASSERT_EQ(::lstat(name.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_TRUE(absl::StartsWith(ReadFileOrEmpty(name), "# mine\n"));
  EXPECT_EQ(base_testing::DirectoryNames(shared), std::vector<std::string>{"saved.plc"});
}

// A FIFO at the output name is written as a stream: the save waits for a
// reader (a second here; the bound is a minute), which receives what a save
// to a regular file holds.
TEST_F(SaveEndToEndTest, FifoIsStillStreamed) {
  ASSERT_TRUE(StartEvaluator({"--netlist_file=" + WriteNetlist(dir_, 3000)}));
  const std::string reference = dir_ + "/reference.plc";
  ASSERT_EQ(Call(SaveRequest(reference, "streamed")), kOk);
  const std::string fifo = dir_ + "/stream.plc";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(controller_->Send(SaveRequest(fifo, "streamed") + "\n").ok());
  // No reader yet: no reply.
  EXPECT_EQ(controller_->ReadReply(absl::Seconds(1)).status().code(),
            absl::StatusCode::kDeadlineExceeded);
  std::string received;
  std::thread reader([&] { received = ReadFileOrEmpty(fifo); });
  absl::StatusOr<std::string> reply = controller_->ReadReply(absl::Seconds(120));
  reader.join();
  ASSERT_TRUE(reply.ok()) << reply.status();
  EXPECT_EQ(*reply, kOk);
  EXPECT_TRUE(received == ReadFileOrEmpty(reference))
      << received.size() << " bytes streamed, " << ReadFileOrEmpty(reference).size() << " saved";
  struct stat st;
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_TRUE(NewFiles(dir_).empty());
}

// A FIFO restored from waits for a writer that opens it a second after the
// request (the file layer's bound is a minute): no reply meanwhile, then
// the placement the writer sends is restored, as it is from a regular file
// (a save after either reads the same), and the evaluator serves on.
TEST_F(SaveEndToEndTest, FifoRestoreWaitsForAWriterThatComesLate) {
  ASSERT_TRUE(StartEvaluator({"--netlist_file=" + WriteNetlist(dir_, 3000)}));
  const std::string reference = dir_ + "/reference.plc";
  ASSERT_EQ(Call(SaveRequest(reference, "restored")), kOk);
  std::vector<std::vector<std::string>> lines;
  std::vector<std::pair<std::string, std::string>> macros;  // their locations
  for (const absl::string_view line : absl::StrSplit(ReadFileOrEmpty(reference), '\n')) {
    if (line.empty() || line[0] == '#') continue;
    lines.push_back(absl::StrSplit(line, ' '));
    ASSERT_EQ(lines.back().size(), 5u) << line;
    if (lines.back()[3] != "-") macros.emplace_back(lines.back()[1], lines.back()[2]);
  }
  ASSERT_GE(macros.size(), 2u);
  // Placements with every node that is not a macro where macro k is (room
  // enough for it, within the area).
  const auto moved_to = [&](size_t k) {
    std::string text = "# moved\n";
    for (const std::vector<std::string>& f : lines) {
      const bool macro = f[3] != "-";
      absl::StrAppend(&text, f[0], " ", macro ? f[1] : macros[k].first, " ",
                      macro ? f[2] : macros[k].second, " ", f[3], " ", f[4], "\n");
    }
    return text;
  };
  const std::string restore_file = dir_ + "/file.plc";
  const auto restore = [](const std::string& path) {
    return R"({"name": "RestorePlacement", "args": [")" + path + R"("]})";
  };
  WriteFile(restore_file, moved_to(1));
  ASSERT_EQ(Call(restore(restore_file)), kOk);
  ASSERT_EQ(Call(SaveRequest(dir_ + "/from_file.plc", "restored")), kOk);
  const std::string from_file = ReadFileOrEmpty(dir_ + "/from_file.plc");
  WriteFile(restore_file, moved_to(0));
  ASSERT_EQ(Call(restore(restore_file)), kOk);
  ASSERT_EQ(Call(SaveRequest(dir_ + "/elsewhere.plc", "restored")), kOk);
  ASSERT_FALSE(ReadFileOrEmpty(dir_ + "/elsewhere.plc") == from_file);

  const std::string fifo = dir_ + "/restore.plc";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(controller_->Send(restore(fifo) + "\n").ok());
  // No writer yet: no reply.
  EXPECT_EQ(controller_->ReadReply(absl::Seconds(1)).status().code(),
            absl::StatusCode::kDeadlineExceeded);
  std::thread writer([&] { WriteFile(fifo, moved_to(1)); });
  absl::StatusOr<std::string> reply = controller_->ReadReply(absl::Seconds(120));
  writer.join();
  ASSERT_TRUE(reply.ok()) << reply.status();
  EXPECT_EQ(*reply, kOk);
  ASSERT_EQ(Call(SaveRequest(dir_ + "/from_fifo.plc", "restored")), kOk);
  EXPECT_TRUE(ReadFileOrEmpty(dir_ + "/from_fifo.plc") == from_file);
  struct stat st;
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A restore from a FIFO that a writer feeds for ever (`yes` repeating a
// node line, as a user would run it) fails at the restore's bound on node
// lines, long before the file layer's minute for a pipe, with a text that
// says so: the memory it holds is bounded by the design, not by the
// writer. Nothing changes (a save before and after writes the same), and
// the next request is answered.
TEST_F(SaveEndToEndTest, FifoRestoreFedForEverFailsAtTheBoundOfNodeLines) {
  ASSERT_TRUE(StartEvaluator({"--netlist_file=" + WriteNetlist(dir_, 3000)}));
  const std::string before = dir_ + "/before.plc";
  ASSERT_EQ(Call(SaveRequest(before, "same")), kOk);
  const std::string nodes = Call(R"({"name": "NumNodes"})");
  int64_t num_nodes = 0;
  ASSERT_TRUE(absl::SimpleAtoi(nodes, &num_nodes)) << nodes;
  const std::string c1 = Call(R"({"name": "GetNodeIndex", "args": ["c1"]})");
  ASSERT_TRUE(RE2::FullMatch(c1, "\\d+")) << c1;

  const std::string fifo = dir_ + "/endless.plc";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The shell opens the FIFO for `yes`, waiting for the evaluator to open it.
  const pid_t writer = base_testing::SpawnChild(
      {"/bin/sh", "-c", absl::StrCat("exec yes '", c1, " 0.5 30 - 0' > ", fifo)}, {}, {});
  ASSERT_GT(writer, 0);
  ASSERT_TRUE(controller_->Send(
      R"({"name": "RestorePlacement", "args": [")" + fifo + "\"]}\n").ok());
  // Well under the file layer's 60 s: the failure is the bound on lines.
  const absl::StatusOr<std::string> reply = controller_->ReadReply(absl::Seconds(30));
  ::kill(writer, SIGKILL);
  int status = 0;
  ::waitpid(writer, &status, 0);
  ASSERT_TRUE(reply.ok()) << reply.status();
  EXPECT_EQ(*reply,
            FailedReply(absl::StrCat("Too many node lines in placement file: more than ",
                                     4 * num_nodes + 4096, " (4 for each of the design's ",
                                     num_nodes, " nodes and 4096 more); no line was applied")));
  EXPECT_EQ(Call(R"({"name": "NumNodes"})"), nodes);
  const std::string after = dir_ + "/after.plc";
  ASSERT_EQ(Call(SaveRequest(after, "same")), kOk);
  EXPECT_TRUE(ReadFileOrEmpty(after) == ReadFileOrEmpty(before));
}

// The uid and gid of "nobody" and "nogroup" on Debian.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

struct stat StatOf(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

void SaveEndToEndTest::StartInPlaceSaver(const std::string& comment, std::string* locked,
                                         std::string* path, std::string* saved,
                                         std::string* nodes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the evaluator as user nobody";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const std::string own = dir_ + "/own";  // nobody's, for the reference save
  ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
  ASSERT_EQ(::chown(own.c_str(), kNobody, kNogroup), 0);
  *locked = dir_ + "/locked";  // root's
  ASSERT_EQ(::mkdir(locked->c_str(), 0755), 0);
  ASSERT_EQ(::chmod(locked->c_str(), 0755), 0);  // whatever the umask
  *path = *locked + "/saved.plc";
  WriteFile(*path, kGoodPlacement);
  ASSERT_EQ(::chown(path->c_str(), kNobody, kNogroup), 0);
  ASSERT_EQ(::chmod(path->c_str(), 0644), 0);
  std::string why;
  if (const ::testing::AssertionResult started = StartAsNobody("", 300, &why); !started) {
    if (!why.empty()) GTEST_SKIP() << why;
    FAIL() << started.message();
  }
  ASSERT_EQ(Call(SaveRequest(own + "/reference.plc", comment)), kOk);
  *saved = ReadFileOrEmpty(own + "/reference.plc");
  ASSERT_TRUE(absl::StartsWith(*saved, "# " + comment + "\n")) << *saved;
  *nodes = Call(R"({"name": "NumNodes"})");
}

// A save replaces the file with one of the same mode, owner and group: a
// private file stays private, another user's file stays theirs. What it
// holds is what a save to a new name holds.
TEST_F(SaveEndToEndTest, SaveKeepsTheModeOwnerAndGroupOfTheFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
  ASSERT_TRUE(StartEvaluator({"--netlist_file=" + WriteNetlist(dir_, 300)}));
  const std::string reference = dir_ + "/reference.plc";
  ASSERT_EQ(Call(SaveRequest(reference, "kept")), kOk);
  const std::string saved = ReadFileOrEmpty(reference);
  ASSERT_TRUE(absl::StartsWith(saved, "# kept\n")) << saved;
  struct Case {
    mode_t mode;
    uid_t uid;
    gid_t gid;
  };
  for (const Case& c : {Case{0600, 0, 0}, Case{0640, kNobody, kNogroup}, Case{0444, kNobody, 0},
                        Case{0660, 0, kNogroup}}) {
    const std::string label = absl::StrFormat("mode %04o, %d:%d", c.mode, c.uid, c.gid);
    const std::string path = absl::StrFormat("%s/saved-%04o-%d.plc", dir_, c.mode, c.uid);
    WriteFile(path, kGoodPlacement);
    ASSERT_EQ(::chown(path.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    const struct stat before = StatOf(path);
    EXPECT_EQ(Call(SaveRequest(path, "kept")), kOk) << label;
    const struct stat after = StatOf(path);
    EXPECT_TRUE(ReadFileOrEmpty(path) == saved) << label;
    EXPECT_NE(after.st_ino, before.st_ino) << label;  // replaced, not rewritten
    EXPECT_EQ(after.st_mode & 07777, c.mode) << label;
    EXPECT_EQ(after.st_uid, c.uid) << label;
    EXPECT_EQ(after.st_gid, c.gid) << label;
  }
  EXPECT_TRUE(NewFiles(dir_).empty());
}

// The evaluator run as a user who may write a file but not its directory
// (nobody's placement in a directory of root's): the save writes the file
// in place, as it did before saves replaced files, keeping its inode, mode
// and owner. A file or a name there that the user may not write fails and
// stays byte for byte.
TEST_F(SaveEndToEndTest, WritableFileInADirectoryTheEvaluatorCannotWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the evaluator as user nobody";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const std::string own = dir_ + "/own";  // nobody's, for the reference save
  ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
  ASSERT_EQ(::chown(own.c_str(), kNobody, kNogroup), 0);
  const std::string locked = dir_ + "/locked";  // root's
  ASSERT_EQ(::mkdir(locked.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(locked.c_str(), 0755), 0);  // whatever the umask
  const std::string mine = locked + "/saved.plc";
  WriteFile(mine, kGoodPlacement);
  ASSERT_EQ(::chown(mine.c_str(), kNobody, kNogroup), 0);
  ASSERT_EQ(::chmod(mine.c_str(), 0600), 0);
  const std::string roots = locked + "/roots.plc";
  WriteFile(roots, kGoodPlacement);
  // Root's file, open to all, in root's shared directory: nobody may write
  // it, and create files beside it, but not rename one over it.
  const std::string shared = MakeSharedDirectory();
  const std::string open_to_all = shared + "/roots.plc";
  WriteFile(open_to_all, kGoodPlacement);
  ASSERT_EQ(::chmod(open_to_all.c_str(), 0666), 0);
  std::string why;
  if (const ::testing::AssertionResult started = StartAsNobody("", 300, &why); !started) {
    if (!why.empty()) GTEST_SKIP() << why;
    FAIL() << started.message();
  }

  ASSERT_EQ(Call(SaveRequest(own + "/reference.plc", "in place")), kOk);
  const std::string saved = ReadFileOrEmpty(own + "/reference.plc");
  ASSERT_TRUE(absl::StartsWith(saved, "# in place\n")) << saved;
  for (const std::string& path : {mine, open_to_all}) {
    const struct stat before = StatOf(path);
    EXPECT_EQ(Call(SaveRequest(path, "in place")), kOk) << path;
    const struct stat after = StatOf(path);
    EXPECT_TRUE(ReadFileOrEmpty(path) == saved) << path;
    EXPECT_EQ(after.st_ino, before.st_ino) << path;
    EXPECT_EQ(after.st_mode, before.st_mode) << path;
    EXPECT_EQ(after.st_uid, before.st_uid) << path;
    EXPECT_EQ(after.st_gid, before.st_gid) << path;
  }

  EXPECT_EQ(Call(SaveRequest(roots, "refused")),
            FailedReply("open failed for " + roots + ": Permission denied"));
  EXPECT_EQ(ReadFileOrEmpty(roots), kGoodPlacement);
  EXPECT_EQ(Call(SaveRequest(locked + "/new.plc", "refused")),
            FailedReply("open failed for " + locked + "/new.plc: Permission denied"));
  EXPECT_EQ(base_testing::DirectoryNames(locked),
            (std::vector<std::string>{"roots.plc", "saved.plc"}));
  EXPECT_EQ(base_testing::DirectoryNames(shared), std::vector<std::string>{"roots.plc"});
}

// A lock of the test's own process on a file saved in place (nobody's
// placement in a directory of root's, the evaluator run as nobody): a
// POSIX read lock on one byte beyond the end, held past the save's wait of
// 5 seconds, fails the save naming the test's pid, with the file byte for
// byte in its inode and nothing beside it, and the evaluator answers the
// next request; an open-file-description read lock let go within the wait
// is waited for, and the save is written.
TEST_F(SaveEndToEndTest, InPlaceSaveWaitsForAnotherProcesssLockOnlyWithinABound) {
  std::string locked, path, saved, nodes;
  ASSERT_NO_FATAL_FAILURE(StartInPlaceSaver("locked", &locked, &path, &saved, &nodes));
  if (IsSkipped()) return;

  // A POSIX lock, the test's process's: no file of the test may be closed
  // while it is held (that would let it go), so the file is read after.
  const struct stat before = StatOf(path);
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    struct flock lock = {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(sizeof(kGoodPlacement)) + 100;
    lock.l_len = 1;
    ASSERT_EQ(::fcntl(fd, F_SETLK, &lock), 0) << std::strerror(errno);
    EXPECT_EQ(Call(SaveRequest(path, "locked")),
              FailedReply(absl::StrCat("lock failed for ", path,
                                       ": Resource temporarily unavailable: the file is locked by "
                                       "another process (pid ",
                                       ::getpid(),
                                       ") for longer than the save waits (5s); it is left as it "
                                       "was")));
    EXPECT_EQ(Call(R"({"name": "NumNodes"})"), nodes);
    ::close(fd);
  }
  EXPECT_EQ(ReadFileOrEmpty(path), kGoodPlacement);
  EXPECT_EQ(StatOf(path).st_ino, before.st_ino);
  EXPECT_EQ(base_testing::DirectoryNames(locked), std::vector<std::string>{"saved.plc"});

  // An open-file-description lock, let go a little after the save began.
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    struct flock lock = {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0) << std::strerror(errno);
    ASSERT_TRUE(controller_->Send(SaveRequest(path, "locked") + "\n").ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Not written while the lock was held.
    EXPECT_EQ(ReadFileOrEmpty(path), kGoodPlacement);
    ::close(fd);
    absl::StatusOr<std::string> reply = controller_->ReadReply(reply_timeout_);
    ASSERT_TRUE(reply.ok()) << reply.status();
    EXPECT_EQ(*reply, kOk);
  }
  EXPECT_TRUE(ReadFileOrEmpty(path) == saved);
  EXPECT_EQ(StatOf(path).st_ino, before.st_ino);
  EXPECT_EQ(base_testing::DirectoryNames(locked), std::vector<std::string>{"saved.plc"});
}

// A lease on a file saved in place (nobody's placement in a directory of
// root's, the evaluator run as nobody), held by a process of the test's as
// a file server holds one: the save's open asks the holder to give it up,
// the holder does so a little later, and the save waits for it and is
// written in the file's inode, nothing written while the lease was held; a
// read lease and a write lease alike. The evaluator answers the next
// request.
TEST_F(SaveEndToEndTest, InPlaceSaveWaitsForALeaseThatIsGivenUp) {
  // Root takes the lease (CAP_LEASE) on nobody's file.
  std::string locked, path, saved, nodes;
  ASSERT_NO_FATAL_FAILURE(StartInPlaceSaver("leased", &locked, &path, &saved, &nodes));
  if (IsSkipped()) return;
  const struct stat before = StatOf(path);
  for (const int type : {F_RDLCK, F_WRLCK}) {
    WriteFile(path, kGoodPlacement);
    file_testing::LeaseHolder holder(path, type, absl::Milliseconds(300), kGoodPlacement);
    ASSERT_TRUE(holder.Ready()) << type;
    EXPECT_EQ(Call(SaveRequest(path, "leased")), kOk) << type;
    // Asked to give the lease up, and nothing written while it was held.
    EXPECT_EQ(holder.Finish(), 'k') << type;
    EXPECT_TRUE(ReadFileOrEmpty(path) == saved) << type;
    EXPECT_EQ(StatOf(path).st_ino, before.st_ino) << type;
    EXPECT_EQ(base_testing::DirectoryNames(locked), std::vector<std::string>{"saved.plc"});
    EXPECT_EQ(Call(R"({"name": "NumNodes"})"), nodes) << type;
  }
}

// A file written in place that the new placement cannot fit, under a
// file-size limit (prlimit --fsize) or on a full file system (a 1 MiB tmpfs
// of a mount namespace of its own, nearly filled): the save fails with the
// write's text before a byte of the file changes, the file is whole, byte
// for byte, in the same inode, and the evaluator serves on.
TEST_F(SaveEndToEndTest, InPlaceSaveThatCannotFitKeepsTheFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the evaluator as user nobody";
  std::string why;
  if (!ShellSucceeds("prlimit --fsize=2048 true", &why)) {
    GTEST_SKIP() << "prlimit cannot set a file-size limit here: " << why;
  }
  const std::string small = dir_ + "/small";
  ASSERT_EQ(::mkdir(small.c_str(), 0755), 0);
  const bool can_mount = ShellSucceeds(
      "unshare -m --propagation private mount -t tmpfs -o size=1m tmpfs " + small, &why);
  if (!can_mount) {
    std::cerr << "not testing a full file system: cannot mount a tmpfs in a mount namespace of "
                 "the test's own (unshare -m, mount): "
              << why << "\n";
  }
  struct Case {
    std::string label;
    std::string launcher;
    std::string path;  // as the evaluator sees it
    std::string seen;  // as the test sees it
    std::string failure;
  };
  std::vector<Case> cases;
  const std::string locked = dir_ + "/locked";
  ASSERT_EQ(::mkdir(locked.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(locked.c_str(), 0755), 0);
  const std::string limited = locked + "/saved.plc";
  WriteFile(limited, kGoodPlacement);
  ASSERT_EQ(::chown(limited.c_str(), kNobody, kNogroup), 0);
  cases.push_back({"file-size limit", "prlimit --fsize=2048", limited, limited,
                   "LocalFile::SharedWrite: File too large"});
  if (can_mount) {
    // The placement's 60 KB do not fit in the 20 KiB the filler leaves.
    const std::string good = dir_ + "/good.plc";
    WriteFile(good, kGoodPlacement);
    const std::string inside = Wrapper(
        "inside.sh",
        absl::StrCat("mount -t tmpfs -o size=1m,mode=0755 tmpfs ", small, " && mkdir -m 0755 ",
                     small, "/locked && cp ", good, " ", small, "/locked/saved.plc && chown ",
                     "nobody:nogroup ", small, "/locked/saved.plc && head -c 1000k /dev/zero > ",
                     small, "/filler && exec \"$@\""));
    cases.push_back({"full file system", "unshare -m --propagation private /bin/sh " + inside,
                     small + "/locked/saved.plc", "", "LocalFile::SharedWrite: No space left on "
                     "device"});
  }
  for (Case& c : cases) {
    if (const ::testing::AssertionResult started = StartAsNobody(c.launcher, 3000, &why);
        !started) {
      if (!why.empty()) GTEST_SKIP() << why;
      FAIL() << c.label << ": " << started.message();
    }
    // The evaluator's own view of its mount namespace.
    if (c.seen.empty()) c.seen = absl::StrCat("/proc/", controller_->evaluator_pid(), "/root",
                                              c.path);
    const struct stat before = StatOf(c.seen);
    EXPECT_EQ(Call(SaveRequest(c.path, "does not fit")), FailedReply(c.failure)) << c.label;
    EXPECT_EQ(ReadFileOrEmpty(c.seen), kGoodPlacement) << c.label;
    EXPECT_EQ(StatOf(c.seen).st_ino, before.st_ino) << c.label;
    EXPECT_EQ(base_testing::DirectoryNames(std::filesystem::path(c.seen).parent_path()),
              std::vector<std::string>{"saved.plc"})
        << c.label;
    EXPECT_EQ(Call(R"({"name": "NumNodes"})"), "3060") << c.label;
    controller_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_ + "/logs", ignored);
  }
}

// A link planted by another user in a sticky directory open to all, in the
// middle of the name: the save fails naming the link, and the file the link
// leads to stays byte for byte. The evaluator's own link there is followed.
TEST_F(SaveEndToEndTest, LinkPlantedInTheMiddleOfTheNameIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user (setpriv)";
  const std::string shared = MakeSharedDirectory();
  const std::string victim = dir_ + "/victim";
  ASSERT_EQ(::mkdir(victim.c_str(), 0755), 0);
  WriteFile(victim + "/saved.plc", kGoodPlacement);
  std::string why;
  if (!PlantLinkAsNobody(victim, shared + "/dir", &why)) GTEST_SKIP() << why;
  ASSERT_EQ(StatOf(shared + "/dir").st_uid, kNobody);
  ASSERT_EQ(::symlink(victim.c_str(), (shared + "/mine").c_str()), 0);

  ASSERT_TRUE(StartEvaluator({"--netlist_file=" + WriteNetlist(dir_, 300)}));
  EXPECT_EQ(Call(SaveRequest(shared + "/dir/saved.plc", "planted")),
            FailedReply("open failed for " + shared + "/dir/saved.plc: Permission denied: not "
                        "following " + shared + "/dir, a symbolic link of uid 65534 in the "
                        "sticky directory " + shared + " that all may write (only links of this "
                        "process's user or of the directory's owner are followed there)"));
  EXPECT_EQ(ReadFileOrEmpty(victim + "/saved.plc"), kGoodPlacement);
  EXPECT_EQ(base_testing::DirectoryNames(victim), std::vector<std::string>{"saved.plc"});

  EXPECT_EQ(Call(SaveRequest(shared + "/mine/saved.plc", "mine")), kOk);
  EXPECT_TRUE(absl::StartsWith(ReadFileOrEmpty(victim + "/saved.plc"), "# mine\n"));
  EXPECT_EQ(base_testing::DirectoryNames(victim), std::vector<std::string>{"saved.plc"});
  EXPECT_EQ(base_testing::DirectoryNames(shared), (std::vector<std::string>{"dir", "mine"}));
}

// A FIFO and files that another user (nobody) planted in a sticky directory
// open to all, under the names root's evaluator saves to: each save fails
// at once, naming the planted node and the rule, whether or not a reader
// waits on the FIFO; no byte reaches the FIFO's reader, and each file keeps
// its content, owner and mode. A name of the evaluator's own there saves.
TEST_F(SaveEndToEndTest, PlantedFifoAndFilesInASharedDirectoryAreLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user (setpriv)";
  const std::string shared = MakeSharedDirectory();
  std::string why;
  if (!RunAsNobody(absl::StrCat("cd ", shared, " && mkfifo -m 0622 fifo.plc && "
                                "echo planted > out.plc && chmod 0600 out.plc && "
                                "echo planted > open.plc && chmod 0666 open.plc"),
                   &why)) {
    GTEST_SKIP() << why;
  }
  ASSERT_TRUE(StartEvaluator({"--netlist_file=" + WriteNetlist(dir_, 300)}));
  const auto refusal = [&](const std::string& name, bool fifo) {
    const std::string path = shared + "/" + name;
    return FailedReply(absl::StrCat(
        "open failed for ", path, ": Permission denied: ",
        fifo ? "not opening " : "not replacing ", path,
        fifo ? ", a FIFO of uid 65534" : ", a regular file of uid 65534",
        " in the sticky directory ", shared, " that all may write (only ",
        fifo ? "FIFOs" : "files", " of this process's user or of the directory's owner are ",
        fifo ? "opened" : "replaced", " there)"));
  };
  const std::vector<std::string> before = base_testing::DirectoryNames(shared);

  // No reader: the evaluator answers at once, and serves on.
  EXPECT_EQ(Call(SaveRequest(shared + "/fifo.plc", "mine")), refusal("fifo.plc", true));
  // A reader (as the planter's cat would be): it gets nothing.
  const int reader = ::open((shared + "/fifo.plc").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(Call(SaveRequest(shared + "/fifo.plc", "mine")), refusal("fifo.plc", true));
  char byte;
  EXPECT_EQ(::read(reader, &byte, 1), 0);  // no writer ever opened it
  ::close(reader);
  for (const std::string name : {"out.plc", "open.plc"}) {
    const std::string path = shared + "/" + name;
    const struct stat planted = StatOf(path);
    EXPECT_EQ(Call(SaveRequest(path, "mine")), refusal(name, false));
    const struct stat after = StatOf(path);
    EXPECT_EQ(ReadFileOrEmpty(path), "planted\n") << name;
    EXPECT_EQ(after.st_ino, planted.st_ino) << name;
    EXPECT_EQ(after.st_mode, planted.st_mode) << name;
    EXPECT_EQ(after.st_uid, kNobody) << name;
  }
  EXPECT_TRUE(S_ISFIFO(StatOf(shared + "/fifo.plc").st_mode));
  EXPECT_EQ(base_testing::DirectoryNames(shared), before);

  EXPECT_EQ(Call(SaveRequest(shared + "/mine.plc", "mine")), kOk);
  EXPECT_TRUE(absl::StartsWith(ReadFileOrEmpty(shared + "/mine.plc"), "# mine\n"));
  EXPECT_EQ(StatOf(shared + "/mine.plc").st_uid, 0u);
}

// Names a save refuses, and what it leaves: a Unix socket and a block
// device at the name (both stay), a name that goes on past a file, a chain
// of more than 40 links (every link stays a link, the file it leads to
// keeps its content), and a name longer than PATH_MAX, which
// "RestorePlacement" refuses with the same words.
TEST_F(SaveEndToEndTest, NamesASaveRefuses) {
  const std::string socket_path = dir_ + "/socket.plc";
  const int socket_fd = base_testing::BindUnixSocketAt(socket_path);
  ASSERT_GE(socket_fd, 0) << socket_path << ": " << std::strerror(errno);
  const std::string placement = dir_ + "/p.plc";
  WriteFile(placement, kGoodPlacement);
  for (int i = 0; i <= 41; ++i) {
    const std::string next = i < 41 ? absl::StrCat("l", i + 1) : "p.plc";
    ASSERT_EQ(::symlink(next.c_str(), absl::StrCat(dir_, "/l", i).c_str()), 0);
  }
  const std::string too_long = dir_ + "/" + std::string(PATH_MAX - dir_.size(), 'n');
  struct Case {
    std::string request;
    std::string reply;
  };
  std::vector<Case> cases = {
      {SaveRequest(socket_path, "refused"),
       FailedReply("open failed for " + socket_path + ": No such device or address")},
      {SaveRequest(placement + "/", "refused"),
       FailedReply("open failed for " + placement + "/: Not a directory")},
      {SaveRequest(dir_ + "/l0", "refused"),
       FailedReply("open failed for " + dir_ + "/l0: Too many levels of symbolic links")},
      {SaveRequest(too_long, "refused"),
       FailedReply("open failed for " + too_long + ": File name too long")},
      {R"({"name": "RestorePlacement", "args": [")" + too_long + R"("]})",
       FailedReply("open failed for " + too_long + ": File name too long")},
  };
  // Making a block device needs CAP_MKNOD, which a container may lack.
  const std::string disk = dir_ + "/disk.plc";
  if (::mknod(disk.c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0) {
    cases.push_back({SaveRequest(disk, "refused"),
                     FailedReply("Cannot write " + disk + ": it is a block device")});
    cases.push_back({R"({"name": "RestorePlacement", "args": [")" + disk + R"("]})",
                     FailedReply("Cannot read " + disk + ": it is a block device")});
  } else {
    std::cerr << "not testing a block device: mknod: " << std::strerror(errno) << "\n";
  }
  ASSERT_TRUE(StartEvaluator({"--netlist_file=" + WriteNetlist(dir_, 300)}));
  const std::vector<std::string> names = base_testing::DirectoryNames(dir_);
  for (const Case& c : cases) EXPECT_EQ(Call(c.request), c.reply) << c.request.substr(0, 200);
  ::close(socket_fd);
  EXPECT_EQ(base_testing::DirectoryNames(dir_), names);
  EXPECT_TRUE(S_ISSOCK(StatOf(socket_path).st_mode));
  if (::access(disk.c_str(), F_OK) == 0) {
    EXPECT_TRUE(S_ISBLK(StatOf(disk).st_mode));
  }
  EXPECT_TRUE(S_ISLNK(StatOf(dir_ + "/l0").st_mode));
  EXPECT_EQ(ReadFileOrEmpty(placement), kGoodPlacement);
}

// What an input is, is judged on the very file that is read: another user
// who keeps swapping (renameat2 RENAME_EXCHANGE) a restore's placement file,
// an export's partition file or its unclustered netlist with a link to a
// device, in a directory both may write, never gets the evaluator to open
// the device (a pseudo-terminal master makes a terminal at each open; a
// watchdog would arm). Each request gets either what the regular file gives
// or the refusal of a device. Seen from outside with strace: every open of
// the inputs, however they were named, is decorated (-yy) with the file it
// opened, and none is one of the devices; a look at a name (O_PATH) opens
// nothing. (Looked at through the name and then opened by it again, the
// device was opened in about one request of five.)
TEST_F(SaveEndToEndTest, SwappedNamesNeverOpenADevice) {
  const base_testing::ChildResult probe =
      base_testing::RunChild({"strace", "-qq", "-yy", "-o", "/dev/null", "true"});
  if (!(WIFEXITED(probe.wait_status) && WEXITSTATUS(probe.wait_status) == 0)) {
    GTEST_SKIP() << "strace cannot trace processes on this machine: " << probe.stderr_text;
  }
  if (std::string why; !base_testing::NamesCanBeExchangedIn(dir_, &why)) GTEST_SKIP() << why;
  struct Device {
    std::string path;
    // How strace -yy decorates a descriptor of the device: its own path
    // (where its node is: a link to it names the device, not the link),
    // then its kind and numbers. Only the path is told of the descriptor:
    // strace looks the kind up by that path afterwards, and so would
    // call a regular file renamed meanwhile to a link's name a device.
    std::string decorations[2];
  };
  std::vector<Device> devices;
  for (const std::string path : {"/dev/ptmx", "/dev/zero"}) {
    struct stat st;
    std::error_code error;
    const std::string node = std::filesystem::canonical(path, error).string();
    if (error || ::stat(node.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) {
      GTEST_SKIP() << path << " is no character device here";
    }
    devices.push_back({path, {"<" + node + "<", "<" + node + ">"}});
  }
  const std::string netlist = WriteNetlist(dir_, 30);
  const std::string placement = dir_ + "/shared.plc";
  const std::string partition = dir_ + "/shared.part";
  const std::string unclustered = dir_ + "/shared.pb.txt";
  WriteFile(placement, "# swapped\n0 10 20 N 0\n");
  WriteFile(partition, "0\n");
  WriteFile(unclustered, ReadFileOrEmpty(netlist));
  const std::string groups = dir_ + "/groups.part";
  WriteFile(groups, "0\n");
  const std::string trace = dir_ + "/trace";
  ASSERT_TRUE(StartWrapped(
      Wrapper("traced.sh", absl::StrCat("exec strace -f -qq -yy -e trace=open,openat -o ", trace,
                                        " ", QUORIX_EVALUATOR_PATH, " \"$@\"")),
      {"--netlist_file=" + netlist}));
  const auto pnr = [&](const std::string& unclustered_netlist, const std::string& partition_file) {
    return absl::StrCat(R"({"name": "SavePlacementPnr", "args": [")", dir_, R"(/script.tcl", ")",
                        unclustered_netlist, R"(", ")", partition_file, R"(", "dct", ""]})");
  };
  struct Input {
    std::string name;
    std::string request;
    std::string reply;  // the reply while the name holds the regular file
  };
  std::vector<Input> inputs = {
      {placement, R"({"name": "RestorePlacement", "args": [")" + placement + R"("]})"},
      {partition, pnr(netlist, partition)},
      {unclustered, pnr(unclustered, groups)},
  };
  for (Input& input : inputs) {
    input.reply = Call(input.request);
    EXPECT_THAT(input.reply, ::testing::Not(HasSubstr("Cannot read"))) << input.request;
  }
  // Each name in turn swapped with a link to each device, for a bounded
  // number of requests and at most a second or so.
  constexpr int kRequestsPerSwap = 150;
  int regular = 0;
  int refused = 0;
  for (const Device& device : devices) {
    const std::string link = dir_ + "/device";
    ASSERT_EQ(::symlink(device.path.c_str(), link.c_str()), 0) << std::strerror(errno);
    for (const Input& input : inputs) {
      const std::string refusal =
          FailedReply("Cannot read " + input.name + ": it is a character device");
      base_testing::NameSwapper swapper(input.name, link);
      const absl::Time end = absl::Now() + absl::Seconds(1);
      for (int i = 0; i < kRequestsPerSwap && absl::Now() < end && !HasFailure(); ++i) {
        const std::string reply = Call(input.request);
        if (reply == refusal) {
          ++refused;
        } else {
          EXPECT_EQ(reply, input.reply) << input.name << " " << i;
          ++regular;
        }
      }
      const uint64_t swaps = swapper.Stop();
      EXPECT_EQ(swapper.error(), 0) << std::strerror(swapper.error());
      EXPECT_GT(swaps, 0u);
      // An odd count left the link at the name: put the file back.
      if (swaps % 2 == 1) {
        ASSERT_EQ(::syscall(SYS_renameat2, AT_FDCWD, input.name.c_str(), AT_FDCWD, link.c_str(),
                            RENAME_EXCHANGE),
                  0)
            << std::strerror(errno);
      }
    }
    ASSERT_EQ(::unlink(link.c_str()), 0);
  }
  std::cout << regular << " read, " << refused << " refused\n";
  EXPECT_GT(regular, 0);
  EXPECT_GT(refused, 0);
  controller_.reset();

  // Every open of a file (not a look through O_PATH) in the trace: none
  // opened a device, by whichever name it was reached. Counted by device
  // and by the name opened.
  const std::string text = ReadFileOrEmpty(trace);
  int opens = 0;
  std::map<std::string, int> device_opens;  // "<device> by <name>"
  std::map<std::string, std::string> example;
  for (absl::string_view line : absl::StrSplit(text, '\n')) {
    if (!absl::StrContains(line, "open") || absl::StrContains(line, "O_PATH")) continue;
    ++opens;
    for (const Device& device : devices) {
      if (!absl::StrContains(line, device.decorations[0]) &&
          !absl::StrContains(line, device.decorations[1])) {
        continue;
      }
      std::string by = "another name";
      for (const Input& input : inputs) {
        if (absl::StrContains(line, "\"" + input.name + "\"")) by = input.name;
      }
      const std::string key = device.path + " by " + by;
      ++device_opens[key];
      example[key] = std::string(line);
    }
  }
  for (const auto& [key, count] : device_opens) {
    ADD_FAILURE() << key << " opened " << count << " times, as in: " << example[key];
  }
  EXPECT_GT(opens, regular) << text.substr(0, 4000);
}

// A file of the kernel's pseudo file systems is no input: its bytes are the
// kernel's state, made at each read, and a read can act (/proc/kmsg takes
// the kernel's messages from the system's own readers). Named to a restore,
// as a script export's partition file or as its unclustered netlist, by its
// name or through a link, it is refused as a device is, in words that say
// what it is, and never opened for reading: seen with strace, whose -yy
// decorates each descriptor with the file it opened. A pipe named through
// /proc/<pid>/fd/<n> is the pipe, and is restored from. (Judged by its kind
// alone, /proc/version was opened and read, and the restore failed on its
// first line: "Unexpected number of tokens at line: Linux version ...".)
TEST_F(SaveEndToEndTest, KernelFilesAreRefusedUnopened) {
  const base_testing::ChildResult probe =
      base_testing::RunChild({"strace", "-qq", "-yy", "-o", "/dev/null", "true"});
  if (!(WIFEXITED(probe.wait_status) && WEXITSTATUS(probe.wait_status) == 0)) {
    GTEST_SKIP() << "strace cannot trace processes on this machine: " << probe.stderr_text;
  }
  struct KernelFile {
    std::string name;         // as named to the evaluator
    std::string file_system;  // as the refusal names it
    std::string node;         // the file it leads to
  };
  const std::string link = dir_ + "/seqnum";
  ASSERT_EQ(::symlink("/sys/kernel/uevent_seqnum", link.c_str()), 0) << std::strerror(errno);
  const std::vector<KernelFile> kernel_files = {
      {"/proc/version", "proc", "/proc/version"},
      {"/sys/kernel/uevent_seqnum", "sys", "/sys/kernel/uevent_seqnum"},
      {link, "sys", "/sys/kernel/uevent_seqnum"},
  };
  for (const KernelFile& file : kernel_files) {
    if (::access(file.node.c_str(), R_OK) != 0) GTEST_SKIP() << file.node << " is not here";
  }
  const std::string netlist = WriteNetlist(dir_, 30);
  const std::string groups = dir_ + "/groups.part";
  WriteFile(groups, "0\n");
  const std::string trace = dir_ + "/trace";
  ASSERT_TRUE(StartWrapped(
      Wrapper("traced.sh", absl::StrCat("exec strace -f -qq -yy -e trace=open,openat -o ", trace,
                                        " ", QUORIX_EVALUATOR_PATH, " \"$@\"")),
      {"--netlist_file=" + netlist}));
  const auto restore = [](const std::string& name) {
    return R"({"name": "RestorePlacement", "args": [")" + name + R"("]})";
  };
  const auto pnr = [&](const std::string& unclustered_netlist, const std::string& partition_file) {
    return absl::StrCat(R"({"name": "SavePlacementPnr", "args": [")", dir_, R"(/script.tcl", ")",
                        unclustered_netlist, R"(", ")", partition_file, R"(", "dct", ""]})");
  };
  for (const KernelFile& file : kernel_files) {
    SCOPED_TRACE(file.name);
    const std::string refusal = FailedReply("Cannot read " + file.name +
                                            ": it is a file of the kernel's " + file.file_system +
                                            " file system");
    EXPECT_EQ(Call(restore(file.name)), refusal);
    EXPECT_EQ(Call(pnr(netlist, file.name)), refusal);
    EXPECT_EQ(Call(pnr(file.name, groups)), refusal);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/script.tcl"));

  // A pipe of this process, named through /proc: restored from as the same
  // placement in a regular file is.
  constexpr char kPlacement[] = "# piped\n0 10 20 N 0\n";
  const std::string regular = dir_ + "/regular.plc";
  WriteFile(regular, kPlacement);
  const std::string restored = Call(restore(regular));
  EXPECT_THAT(restored, ::testing::Not(HasSubstr("Cannot read")));
  int piped[2];
  ASSERT_EQ(::pipe2(piped, O_CLOEXEC), 0);
  ASSERT_EQ(::write(piped[1], kPlacement, std::strlen(kPlacement)),
            static_cast<ssize_t>(std::strlen(kPlacement)));
  ::close(piped[1]);
  const std::string through_proc = absl::StrCat("/proc/", ::getpid(), "/fd/", piped[0]);
  EXPECT_EQ(Call(restore(through_proc)), restored);
  ::close(piped[0]);
  controller_.reset();

  // Each kernel file was looked at through a node that opens nothing, and
  // never opened through that node (strace -yy names the file a descriptor
  // is), nor by its name. (The runtime reads /proc/version by that name at
  // its start, to log the kernel's version.)
  const std::string text = ReadFileOrEmpty(trace);
  for (const KernelFile& file : kernel_files) {
    int looks = 0;
    for (absl::string_view line : absl::StrSplit(text, '\n')) {
      const bool by_name = absl::StrContains(line, "\"" + file.name + "\"");
      if (absl::StrContains(line, "O_PATH")) {
        if (by_name) ++looks;
        continue;
      }
      EXPECT_FALSE(absl::StrContains(line, "\"/proc/thread-self/fd/") &&
                   (absl::StrContains(line, "<" + file.node + ">") ||
                    absl::StrContains(line, "<" + file.node + "<")))
          << file.name << " opened: " << line;
      EXPECT_FALSE(by_name && file.name != "/proc/version")
          << file.name << " opened by its name: " << line;
    }
    EXPECT_GE(looks, 3) << file.name;
  }
  // The pipe was opened, through the node of its name.
  EXPECT_TRUE(RE2::PartialMatch(text, "openat\\(AT_FDCWD[^,]*, \"/proc/thread-self/fd/\\d+\", "
                                      "O_RDONLY[^)]*\\) = \\d+<pipe:"))
      << text.substr(0, 4000);
}

}  // namespace
}  // namespace frontend
