// Running out of memory at every allocation of a request.
//
// Each request of the tables below runs on a prepared evaluator state (a
// netlist loaded, set-up requests answered; for some, requests of their own
// answered unarmed just before) with its first allocation failing, then its
// second, and so on, until the request completes without
// reaching the allocation to fail, the way SQLite tests running out of
// memory (base/allocation_failure_injector.h fails the allocation). After
// each failure the outcome must be one of three, and only these:
//  1. the "Out of memory" reply, with every answer and every file exactly as
//     before the request (inode and time included);
//  2. the reply of a run without the failure, byte for byte, with the
//     answers and files of that run;
//  3. the end of the process by the out-of-memory fatal message, with a
//     complete crash report: the failure handler reached its last step
//     ("Signal handler completed": the test sets
//     --test_indicate_sighandler_done) and the process died by SIGABRT;
//     the files, all of them, are as before or as the run without the
//     failure left them (the whole listing and every content compared with
//     each: a file that vanished fails too).
// Never a crash, an uncaught exception, a failure reply over a change, a
// reply that says nothing, a touched file, or a hidden file (".<name>.new-…")
// left behind. "Files" are those of the design's scratch directory, its
// subdirectories included, and its objects of the object store ("kl://"
// names): an object is touched when the store received a PUT of it.
//
// Choice: every try runs in a child forked from the prepared process, so a
// try costs a fork and the request, not a start-up and a netlist load; the
// test process starts no thread before it forks (checked), so the child's
// single thread holds no lock another thread held. The child arms its
// thread, answers the request, disarms, then reports the reply and every
// answer (read through the PlacementCost API, disarmed) on a pipe and
// destroys the loop and the cost object, so that a broken container that is
// freed shows too. Its standard error goes to a file that the parent reads.
// The record of the failed allocation (its stack) lies in memory shared
// with the parent, which symbolizes it: it survives a child that crashes.
//
// Choice: a request reaches the loop one of two ways.
//  - Most requests are answered through RequestLoop::AnswerRequest, the
//    path and buffers of a served request that arrives in one read: a try
//    costs a fork and the command, and the commands are what most points
//    belong to.
//  - The requests of the read path ("Serve..." cases) are served: the child
//    runs RequestLoop::Serve on a socket pair whose other end the parent
//    holds. The parent has queued the request before the fork as pieces of
//    at most 64 KiB, each one message of a SOCK_SEQPACKET pair, so that each
//    read of the loop returns one piece and the pieces arrive as they do
//    from a socket whose buffer the request outgrows, the same way in every
//    try: the loop reads the first piece and parses it, then gathers the
//    rest (all queued) behind it and parses the whole. So the read, the
//    parse of the first piece, the gathering of the rest, the parse of the
//    whole, the command and the reply's writing each have their points. The
//    parent reads the one reply, sends a next request ({"name": "GetCost"})
//    and reads its reply, then ends the connection: a request must get
//    exactly one reply, and the next request its own (that of the state the
//    outcome left), never a reply out of step or a piece of a request read
//    as a request. The points of a served request end with its reply; the
//    try in which its allocations run out fails one of the next request's.
//    A served request costs more (a socket, a second request, and 200 ms
//    whenever a parse fails and the loop waits for more of the request), so
//    only the requests of the read path take it.
//
// Choice: the object store of "kl://" names is the project's loopback
// server (cloud_storage/local_object_server.h) in a process of its own,
// forked when the example design is prepared, before this process has any
// thread; its serving thread lives there. The test process sets and reads
// objects, and counts the PUTs the server received, through a socket to it.
// The children reach the server through the endpoint variable.
//
// Reading the output: a request with unsound points fails with one line per
// kind of outcome and first frame of the failed allocation ("12-14, 20:
// signal 11 (SIGSEGV) at veldrana::PlacementGrid::Rebuild()"), followed by
// the full account of its first few unsound points (reply, exit, the tail of
// standard error, the answers that differ, the directory, the stack). At
// the end the program prints the allocation points of every request.
//
// Running one request or one allocation (TEST_SRCDIR must name the source
// root, as CTest sets it):
//   frontend_allocation_failure_nosan_test --gtest_filter='*Example_SetCanvasSize'
//   QUORIX_FAIL_ALLOCATION=12 frontend_allocation_failure_nosan_test ...
//     (only the 12th allocation of each request, always in full)
//   QUORIX_ALLOCATION_FAILURE_DETAILS=all ... (every unsound point in full)
//   QUORIX_ALLOCATION_FAILURE_DETAILS=sites ... (each point's outcome and the
//     first frames of the project's code at its allocation)
// The test also runs in the sanitized tree (frontend_allocation_failure_test),
// where AddressSanitizer sees what a broken container writes beyond its
// block; there malloc's failures are injected under its allocator, but the
// functions it intercepts whole (strdup and the like) fail nowhere.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/hash/hash.h"
#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "base/allocation_failure_injector.h"
#include "base/log_escape.h"
#include "base/log_file_flags.h"
#include "base/logging.h"
#include "base/process_state.h"
#include "cloud_storage/client.h"
#include "cloud_storage/local_object_server.h"
#include "engine/placement_cost.h"
#include "engine/synthetic_netlist.h"
#include "frontend/e2e_test_util.h"
#include "frontend/request_limit.h"
#include "frontend/request_loop.h"
#include "json/reader.h"
#include "json/value.h"
#include "safe_json_parsing/shim/json_shim.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace frontend {
namespace {

using ::allocation_failure::FailureRecord;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;

// ---------------------------------------------------------------------------
// Small helpers (all run disarmed).

std::string Number(double value) {
  char text[40];
  std::snprintf(text, sizeof(text), "%.17g", value);
  return text;
}

template <typename T>
std::string List(const std::vector<T>& values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i != 0) text += ',';
    if constexpr (std::is_floating_point_v<T>) {
      text += Number(values[i]);
    } else {
      absl::StrAppend(&text, values[i]);
    }
  }
  text += ']';
  return text;
}

template <typename T>
std::string ListOfLists(const std::vector<std::vector<T>>& values) {
  std::string text = "[";
  for (const std::vector<T>& inner : values) text += List(inner);
  text += ']';
  return text;
}

// `text` cut to `limit` bytes for a message.
std::string Shown(absl::string_view text, size_t limit = 300) {
  if (text.size() <= limit) return std::string(text);
  return absl::StrCat(text.substr(0, limit), "... (", text.size(), " bytes)");
}


std::string ReadWholeFile(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

// ---------------------------------------------------------------------------
// Every answer of the cost object: one line per answer, so that two of them
// can be compared line by line.
//
// Choice: a child reports a digest of the answers (a hash a line), not
// their text: the text of the larger design is hundreds of kilobytes, and
// copying it through fresh pages in the child and the parent cost more than
// the request itself. The text is asked for (a child run once more) only to
// show where an unsound point differs.
class AnswerWriter {
 public:
  // With `text`, the lines are kept as text too.
  explicit AnswerWriter(bool text) : keep_text_(text) { line_.reserve(4096); }

  // Adds the line made of `pieces` (absl::StrAppend's arguments).
  template <typename... Pieces>
  void Line(const Pieces&... pieces) {
    line_.clear();
    absl::StrAppend(&line_, pieces...);
    hashes_.push_back(absl::Hash<absl::string_view>()(line_));
    if (keep_text_) absl::StrAppend(&text_, line_, "\n");
  }

  // The hashes, as bytes.
  std::string Digest() const {
    return std::string(reinterpret_cast<const char*>(hashes_.data()),
                       hashes_.size() * sizeof(hashes_[0]));
  }
  const std::string& text() const { return text_; }

 private:
  const bool keep_text_;
  std::string line_;
  std::vector<size_t> hashes_;
  std::string text_;
};

// Every field of a node's netlist entry. Read field by field: serialising
// the message would write its cached size, and so copy every page of the
// netlist in the child that only reads it.
std::string NetlistEntry(const veldrana::NetlistNodeProto& entry) {
  std::string text = absl::StrCat(
      "id ", entry.id(), " type ", entry.type(), " size ", Number(entry.dimension().width()), " ",
      Number(entry.dimension().height()), " orientation ", entry.orientation(), " coord ",
      Number(entry.coord().x()), " ", Number(entry.coord().y()), " ", entry.coord().fixed(),
      " offset ", Number(entry.offset().x()), " ", Number(entry.offset().y()), " ref ",
      entry.ref_node_id(), " side ", entry.constraint().side(), " areas");
  for (const veldrana::RectangleProto& area : entry.constraint().areas()) {
    absl::StrAppend(&text, " ", Number(area.x_ll()), ",", Number(area.y_ll()), ",",
                    Number(area.x_ur()), ",", Number(area.y_ur()));
  }
  absl::StrAppend(&text, " outputs ", absl::StrJoin(entry.output_indices(), ","), " inputs ",
                  absl::StrJoin(entry.input_indices(), ","), " weight ", Number(entry.weight()),
                  " soft ", entry.soft_macro(), " power domain ", entry.power_domain());
  return text;
}

void Answers(veldrana::PlacementCost& plc, AnswerWriter& w) {
  w.Line("cost ", Number(plc.GetCost()));
  w.Line("wirelength ", Number(plc.GetWirelength()));
  w.Line("density cost ", Number(plc.GetDensityCost()));
  w.Line("congestion cost ", Number(plc.GetCongestionCost()));
  const std::pair<double, double> threshold = plc.GetCongestionCostThreshold(0.0001);
  w.Line("congestion cost threshold ", Number(threshold.first), " ", Number(threshold.second));
  w.Line("overlap cost ", Number(plc.GetOverlapCost()));
  w.Line("fake net cost ", Number(plc.GetFakeNetCost()));
  w.Line("area ", Number(plc.GetArea()));
  const auto canvas = plc.GetCanvasWidthHeight();
  w.Line("canvas ", Number(canvas.first), " ", Number(canvas.second));
  const auto grid = plc.GetGridNumColumnsRows();
  w.Line("placement grid ", grid.first, " ", grid.second);
  const auto congestion = plc.GetCongestionGridNumColumnsRows();
  w.Line("congestion grid ", congestion.first, " ", congestion.second);
  w.Line("project name ", plc.GetProjectName());
  w.Line("block name ", plc.GetBlockName());
  w.Line("overlap threshold ", Number(plc.GetOverlapThreshold()));
  w.Line("canvas boundary check ", plc.GetCanvasBoundaryCheck());
  w.Line("incremental cost ", plc.GetUseIncrementalCost());
  w.Line("source file ", plc.GetSourceFilename());
  w.Line("initial placement file ", plc.GetInitialPlacementFilename());
  w.Line("macro bloat ", Number(plc.GetMacroBloatWidth()), " ", Number(plc.GetMacroBloatHeight()));
  const veldrana::PlacementGrid& routing = plc.congestion_grid();
  w.Line("routes per micron ", Number(routing.h_routes_per_micron()), " ",
         Number(routing.v_routes_per_micron()));
  w.Line("macro routing allocation ", Number(routing.h_macro_routing_allocation()), " ",
         Number(routing.v_macro_routing_allocation()));
  w.Line("congestion smooth range ", routing.smooth_range());
  w.Line("hard macros over standard cells ",
         plc.placement_grid().allow_hard_macros_over_std_cells());
  w.Line("grid cells density ", List(plc.placement_grid().grid_cells_density()));
  w.Line("horizontal congestion ", List(plc.GetHorizontalRoutingCongestion()));
  w.Line("vertical congestion ", List(plc.GetVerticalRoutingCongestion()));
  w.Line("blockages ", ListOfLists(plc.GetBlockages()));
  w.Line("has area constraint ", plc.HasAreaConstraint());
  std::string nets;
  for (const veldrana::FakeNet& net : plc.GetFakeNets()) {
    absl::StrAppend(&nets, " ", Number(net.weight), List(net.node_indices));
  }
  w.Line("fake nets", nets);
  w.Line("macros ", List(plc.GetMacroIndices()));
  // The masks of the first hard macros (of every one would cost a thousand
  // times a grid's cells on the larger design).
  constexpr int kMasks = 8;
  int masks = 0;
  for (int32_t i = 0; i < plc.NumNodes(); ++i) {
    const veldrana::NetlistNode& node = plc.nodes()[i];
    const auto size = plc.GetNodeWidthHeight(i);
    w.Line("node ", i, " ", plc.GetNodeName(i), " at ", Number(node.x), " ", Number(node.y),
           " fixed ", plc.IsNodeFixed(i), " placed ", plc.IsNodePlaced(i), " cell ",
           plc.GetGridCellOfNode(i), " size ", Number(size.first), " ", Number(size.second),
           " weight ", Number(node.weight), " fan-outs ", List(plc.GetFanOutsOfNode(i)),
           " area constraint ", ListOfLists(plc.GetAreaConstraint(i)), " entry ",
           NetlistEntry(*node.netlist_entry));
    if (node.IsHardMacro() && masks < kMasks) {
      ++masks;
      w.Line("node ", i, " mask ", List(plc.GetNodeMask(i)));
    }
  }
}

// The lines of `seen` that differ from `expected`, at most `limit` of them.
std::string AnswerDifferences(absl::string_view expected, absl::string_view seen,
                              size_t limit = 8) {
  const std::vector<absl::string_view> a = absl::StrSplit(expected, '\n');
  const std::vector<absl::string_view> b = absl::StrSplit(seen, '\n');
  std::string text;
  size_t shown = 0;
  for (size_t i = 0; i < std::max(a.size(), b.size()) && shown < limit; ++i) {
    const absl::string_view x = i < a.size() ? a[i] : "<none>";
    const absl::string_view y = i < b.size() ? b[i] : "<none>";
    if (x == y) continue;
    absl::StrAppend(&text, "      - ", Shown(x, 240), "\n      + ", Shown(y, 240), "\n");
    ++shown;
  }
  return text;
}

// ---------------------------------------------------------------------------
// Messages between processes: a list of fields, each after its size; a
// message goes after its own size.

void PutField(std::string* out, absl::string_view field) {
  const uint64_t size = field.size();
  out->append(reinterpret_cast<const char*>(&size), sizeof(size));
  out->append(field.data(), field.size());
}

std::vector<std::string> GetFields(absl::string_view in) {
  std::vector<std::string> fields;
  while (in.size() >= sizeof(uint64_t)) {
    uint64_t size;
    memcpy(&size, in.data(), sizeof(size));
    in.remove_prefix(sizeof(size));
    if (size > in.size()) break;
    fields.emplace_back(in.substr(0, size));
    in.remove_prefix(size);
  }
  return fields;
}

// Writes `bytes` to the socket `fd`; false when the peer has gone (no
// SIGPIPE).
bool SendAll(int fd, absl::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool ReadExactly(int fd, char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool SendMessage(int fd, const std::vector<std::string>& fields) {
  std::string body;
  for (const std::string& field : fields) PutField(&body, field);
  std::string message;
  PutField(&message, body);
  return SendAll(fd, message);
}

// The fields of the next message; none at the end of the stream.
std::vector<std::string> ReceiveMessage(int fd) {
  uint64_t size = 0;
  if (!ReadExactly(fd, reinterpret_cast<char*>(&size), sizeof(size))) return {};
  std::string body(size, '\0');
  if (!ReadExactly(fd, body.data(), body.size())) return {};
  return GetFields(body);
}

// The number of threads of this process.
int ThreadCount() {
  int count = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (const dirent* entry = readdir(d)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(d);
  return count;
}

// A directory of this process's own under TEST_TMPDIR (made when missing),
// so that two runs side by side do not see each other's files; "" when it
// cannot be made.
const std::string& ScratchRoot() {
  static const std::string* const root = [] {
    const char* tmp = std::getenv("TEST_TMPDIR");
    const std::string parent = tmp != nullptr ? tmp : "/tmp";
    mkdir(parent.c_str(), 0755);
    std::string pattern = parent + "/allocation_failure.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      fprintf(stderr, "mkdtemp %s: %s\n", pattern.c_str(), strerror(errno));
      pattern.clear();
    }
    return new std::string(pattern);
  }();
  return *root;
}

// ---------------------------------------------------------------------------
// The object store of "kl://" names (see the choice at the top).

class ObjectStore {
 public:
  // The store, its process started on first use (REQUIRES: this process
  // has one thread then); null when it could not start, which is reported
  // as a failure of the test. Sets the endpoint variable that the
  // children's object clients read.
  static ObjectStore* Get() {
    static ObjectStore* const store = Start();
    started() = true;
    return store;
  }

  // Ends the server's process, when it was started.
  static void StopIfStarted() {
    if (!started()) return;
    ObjectStore* const store = Get();
    if (store == nullptr || store->fd_ < 0) return;
    close(store->fd_);
    store->fd_ = -1;
    int status;
    while (waitpid(store->pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  struct Object {
    bool exists = false;
    std::string contents;
    // The PUT requests of the object that the server received, ever.
    int64_t puts = 0;
  };

  // `name` is "bucket/object".
  Object Read(const std::string& name) {
    Object object;
    const std::vector<std::string> reply = Call({"read", name});
    if (reply.size() != 3 || !absl::SimpleAtoi(reply[2], &object.puts)) {
      ADD_FAILURE() << "the object store's process did not answer reading " << name;
      return object;
    }
    object.exists = reply[0] == "1";
    object.contents = reply[1];
    return object;
  }

  // Stores `contents` as the object `name` (not a PUT: not counted).
  void Write(const std::string& name, absl::string_view contents) {
    if (Call({"write", name, std::string(contents)}).size() != 1) {
      ADD_FAILURE() << "the object store's process did not answer writing " << name;
    }
  }

 private:
  ObjectStore(pid_t pid, int fd) : pid_(pid), fd_(fd) {}

  static bool& started() {
    static bool started = false;
    return started;
  }

  static ObjectStore* Start() {
    if (ThreadCount() != 1) {
      ADD_FAILURE() << "the object store's process must be forked before any thread starts";
      return nullptr;
    }
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      ADD_FAILURE() << "socketpair: " << strerror(errno);
      return nullptr;
    }
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
      ADD_FAILURE() << "fork: " << strerror(errno);
      close(fds[0]);
      close(fds[1]);
      return nullptr;
    }
    if (pid == 0) {
      close(fds[0]);
      // Its output goes to a file, not to the test's standard output.
      const std::string log = ScratchRoot() + "/object_server.txt";
      const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (out >= 0) {
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
      }
      Serve(fds[1]);
    }
    close(fds[1]);
    const std::vector<std::string> hello = ReceiveMessage(fds[0]);
    if (hello.size() != 2 || hello[0] != "endpoint") {
      ADD_FAILURE() << "the object store's process did not start: "
                    << (hello.size() == 2 ? hello[1] : std::string("no answer"));
      close(fds[0]);
      int status;
      waitpid(pid, &status, 0);
      return nullptr;
    }
    setenv(cloud_storage::kEndpointEnv, hello[1].c_str(), 1);
    return new ObjectStore(pid, fds[0]);
  }

  // The server's process: serves the objects and answers the test process
  // on `fd` until it closes its end.
  [[noreturn]] static void Serve(int fd) {
    absl::StatusOr<std::unique_ptr<cloud_storage::LocalObjectServer>> server =
        cloud_storage::LocalObjectServer::Start();
    if (!server.ok()) {
      SendMessage(fd, {"error", server.status().ToString()});
      _exit(1);
    }
    SendMessage(fd, {"endpoint", (*server)->endpoint()});
    std::map<std::string, int64_t> puts;  // by request target
    for (;;) {
      const std::vector<std::string> message = ReceiveMessage(fd);
      if (message.size() < 2) break;
      // The PUTs received since the last message (no child runs meanwhile).
      for (const cloud_storage::LocalObjectServer::Request& request : (*server)->requests()) {
        if (request.method == "PUT") ++puts[request.target];
      }
      (*server)->ClearRequests();
      const std::vector<std::string> parts = absl::StrSplit(message[1], absl::MaxSplits('/', 1));
      if (parts.size() != 2) break;
      if (message[0] == "read") {
        const absl::optional<std::string> contents = (*server)->GetObject(parts[0], parts[1]);
        const std::string target = absl::StrCat("/", cloud_storage::EscapePathSegment(parts[0]),
                                                "/", cloud_storage::EscapePathSegment(parts[1]));
        SendMessage(fd, {contents.has_value() ? "1" : "0", contents.value_or(""),
                         absl::StrCat(puts[target])});
      } else if (message[0] == "write" && message.size() == 3) {
        (*server)->SetObject(parts[0], parts[1], message[2]);
        SendMessage(fd, {"ok"});
      } else {
        break;
      }
    }
    server->reset();
    _exit(0);
  }

  std::vector<std::string> Call(const std::vector<std::string>& message) {
    if (fd_ < 0 || !SendMessage(fd_, message)) return {};
    return ReceiveMessage(fd_);
  }

  const pid_t pid_;
  int fd_;
};

// ---------------------------------------------------------------------------
// The files of a design: its scratch directory of saves and restores, and
// its objects.

struct FileState {
  // Relative to the scratch directory ("sub/name"), or "kl://bucket/object".
  std::string name;
  bool object = false;
  mode_t mode = 0;
  ino_t inode = 0;
  // A directory's is 0 (it changes with every name made and removed in it);
  // an object's is the number of PUTs the store received of it.
  int64_t mtime_ns = 0;
  std::string content;  // regular files and objects only
};
using Listing = std::vector<FileState>;

void SortListing(Listing& listing) {
  std::sort(listing.begin(), listing.end(),
            [](const FileState& a, const FileState& b) { return a.name < b.name; });
}

// Adds what lies under `dir` to `listing`, each name after `prefix`.
void ListTree(const std::string& dir, const std::string& prefix, Listing* listing) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> subdirectories;
  while (const dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    FileState file;
    file.name = prefix + name;
    struct stat st;
    const std::string path = dir + "/" + name;
    if (lstat(path.c_str(), &st) == 0) {
      file.mode = st.st_mode;
      file.inode = st.st_ino;
      if (S_ISDIR(st.st_mode)) {
        subdirectories.push_back(name);
      } else {
        file.mtime_ns = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
      }
      if (S_ISREG(st.st_mode)) file.content = ReadWholeFile(path);
    }
    listing->push_back(std::move(file));
  }
  closedir(d);
  for (const std::string& name : subdirectories) {
    ListTree(dir + "/" + name, prefix + name + "/", listing);
  }
}

Listing ListDirectory(const std::string& dir) {
  Listing listing;
  ListTree(dir, "", &listing);
  SortListing(listing);
  return listing;
}

std::string FormatListing(const Listing& listing) {
  std::string text;
  for (const FileState& file : listing) {
    char mode[16];
    std::snprintf(mode, sizeof(mode), "%06o", static_cast<unsigned>(file.mode));
    if (file.object) {
      absl::StrAppend(&text, "      object, ", file.mtime_ns, " PUTs, ", file.content.size(),
                      " bytes ", file.name, "\n");
    } else {
      absl::StrAppend(&text, "      ", mode, " inode ", file.inode, " ", file.content.size(),
                      " bytes ", file.name, "\n");
    }
  }
  return text.empty() ? "      (empty)\n" : text;
}

// Same names, modes and contents; with `exact`, the same inodes and
// modification times (for objects, no PUT) as well: nothing touched.
bool SameFiles(const Listing& a, const Listing& b, bool exact) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].mode != b[i].mode || a[i].content != b[i].content) {
      return false;
    }
    if (exact && (a[i].inode != b[i].inode || a[i].mtime_ns != b[i].mtime_ns)) return false;
  }
  return true;
}

bool HasHiddenFile(const Listing& listing) {
  for (const FileState& file : listing) {
    const size_t slash = file.name.rfind('/');
    if (!file.object && file.name[slash == std::string::npos ? 0 : slash + 1] == '.') return true;
  }
  return false;
}

// Removes `path` and everything under it, directories that are not
// writable included.
void RemoveTree(const std::string& path) {
  nftw(
      path.c_str(),
      [](const char* name, const struct stat* st, int type, FTW*) {
        if (type == FTW_D) chmod(name, (st->st_mode & 07777) | S_IRWXU);
        return 0;
      },
      16, FTW_PHYS);
  nftw(
      path.c_str(),
      [](const char* name, const struct stat*, int, FTW*) {
        remove(name);
        return 0;
      },
      16, FTW_DEPTH | FTW_PHYS);
}

// Puts the directory back to the files of `before` (contents and modes; a
// file rewritten gets a new inode and modification time, so the caller lists
// the directory again). Its subdirectories are made writable for the while
// (one is a directory where the children may not create files) and get
// their modes back.
void RestoreDirectory(const std::string& dir, const Listing& before) {
  for (const FileState& file : before) {
    if (S_ISDIR(file.mode)) chmod((dir + "/" + file.name).c_str(), 0700);
  }
  const Listing now = ListDirectory(dir);
  const auto find = [](const Listing& listing, const std::string& name) {
    return std::find_if(listing.begin(), listing.end(),
                        [&](const FileState& f) { return !f.object && f.name == name; });
  };
  for (const FileState& file : now) {
    if (find(before, file.name) != before.end()) continue;
    const std::string path = dir + "/" + file.name;
    if (S_ISDIR(file.mode)) {
      RemoveTree(path);
    } else {
      unlink(path.c_str());
    }
  }
  for (const FileState& file : before) {
    if (file.object) continue;
    const std::string path = dir + "/" + file.name;
    if (S_ISDIR(file.mode)) {
      mkdir(path.c_str(), 0700);
      continue;
    }
    const auto it = find(now, file.name);
    if (it != now.end() && it->inode == file.inode && it->mode == file.mode &&
        it->content == file.content && it->mtime_ns == file.mtime_ns) {
      continue;
    }
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    WriteAll(fd, file.content);
    fchmod(fd, file.mode & 07777);
    close(fd);
  }
  for (const FileState& file : before) {
    if (S_ISDIR(file.mode)) chmod((dir + "/" + file.name).c_str(), file.mode & 07777);
  }
}

// ---------------------------------------------------------------------------
// The prepared evaluator states.

struct Design {
  std::string name;
  std::unique_ptr<veldrana::PlacementCost> plc;
  std::unique_ptr<RequestLoop> loop;
  // The scratch directory of saves and restores, the files that requests
  // only read, and the children's standard error.
  std::string files_dir;
  std::string inputs_dir;
  std::string stderr_path;
  // The objects ("bucket/object") that requests save and restore.
  std::vector<std::string> objects;
};

// The files of the scratch directory and the objects of `design`.
Listing ListFiles(const Design& design) {
  Listing listing = ListDirectory(design.files_dir);
  for (const std::string& name : design.objects) {
    ObjectStore::Object object = ObjectStore::Get()->Read(name);
    if (!object.exists) continue;
    FileState file;
    file.name = absl::StrCat(cloud_storage::kScheme, name);
    file.object = true;
    file.mtime_ns = object.puts;
    file.content = std::move(object.contents);
    listing.push_back(std::move(file));
  }
  SortListing(listing);
  return listing;
}

// Puts the files and objects of `design` back to `before` (see
// RestoreDirectory; an object put back is not a PUT).
void RestoreFiles(const Design& design, const Listing& before) {
  RestoreDirectory(design.files_dir, before);
  if (design.objects.empty()) return;
  const Listing now = ListFiles(design);
  for (const FileState& file : before) {
    if (!file.object) continue;
    const auto it = std::find_if(now.begin(), now.end(),
                                 [&](const FileState& f) { return f.name == file.name; });
    if (it != now.end() && it->content == file.content && it->mtime_ns == file.mtime_ns) continue;
    ObjectStore::Get()->Write(file.name.substr(cloud_storage::kScheme.size()), file.content);
  }
}

// Replaces %DIR% by the scratch directory, %INPUTS% by the directory of
// inputs and %NAME% by the index of the node NAME.
std::string Expand(absl::string_view pattern, const Design& design) {
  std::string out;
  while (!pattern.empty()) {
    const size_t open = pattern.find('%');
    const size_t close = open == absl::string_view::npos ? open : pattern.find('%', open + 1);
    if (close == absl::string_view::npos) {
      out.append(pattern.data(), pattern.size());
      break;
    }
    out.append(pattern.data(), open);
    const absl::string_view key = pattern.substr(open + 1, close - open - 1);
    if (key == "DIR") {
      out += design.files_dir;
    } else if (key == "INPUTS") {
      out += design.inputs_dir;
    } else {
      const int32_t index = design.plc->GetNodeIndex(key);
      EXPECT_GE(index, 0) << "no node " << key << " in " << design.name;
      absl::StrAppend(&out, index);
    }
    pattern.remove_prefix(close + 1);
  }
  return out;
}

// Set-up requests common to both designs (after its own): the saved
// placement that "RestorePlacement" reads back, the files that the saves
// replace, a fixed node, an area constraint and a fake net, then moves, so
// that restoring changes the placement.
std::vector<std::string> CommonSetUp(absl::string_view hard_macro, absl::string_view other_macro,
                                     absl::string_view cell, absl::string_view fixed_cell) {
  return {
      R"({"name": "SavePlacement", "args": ["%DIR%/restore.plc", "the placement to restore"]})",
      R"({"name": "SavePlacement", "args": ["%DIR%/out.plc", "an older placement"]})",
      R"({"name": "SavePlacementPnr", "args": ["%DIR%/out.tcl", "", "", "innovus", "old"]})",
      absl::StrCat(R"({"name": "UpdateNodeCoords", "args": [")", hard_macro, R"(", 6, 5]})"),
      absl::StrCat(R"({"name": "UpdateMacroOrientation", "args": [")", other_macro,
                   R"(", "R90"]})"),
      absl::StrCat(R"({"name": "PlaceNode", "args": [")", cell, R"(", 0]})"),
      absl::StrCat(R"({"name": "PlaceNode", "args": [")", fixed_cell, R"(", 5]})"),
      absl::StrCat(R"({"name": "FixNodeCoord", "args": [")", fixed_cell, R"("]})"),
      absl::StrCat(R"({"name": "AddAreaConstraint", "args": [[%)", other_macro,
                   R"(%], [0, 0, 30, 30]]})"),
      absl::StrCat(R"({"name": "AddFakeNet", "args": [1.5, [%)", hard_macro, "%, %", cell,
                   R"(%]]})"),
      R"({"name": "CreateBlockage", "args": [1, 1, 3, 3, 0.25]})",
      R"({"name": "GetCost"})",
  };
}

// Writes `text` to the file `path` (made or cut), mode 0644.
void WriteScratchFile(const std::string& path, absl::string_view text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
  EXPECT_TRUE(WriteAll(fd, text)) << path;
  close(fd);
}

// The partition lines of the "Groups" design's groups: 12 bytes or more,
// so that a group's name ("Grp_" and the line) outgrows a short string's
// room and copying it allocates. The first group's is long enough that its
// header ("# Start of group: <name>") outgrows the room that the lines
// before it left in the export's text.
constexpr absl::string_view kGroupLines[] = {
    "cluster_0001_of_a_partition_line_long_enough_that_its_group_header_outgrows_the_lines_"
    "before_it",
    "cluster_0002", "cluster_0003"};

// The "Groups" design, for the export with groups: three soft macros (one
// per group of kGroupLines) with a pin each, a hard macro turned a quarter
// (whose box dialect 2 writes), two standard cells (the first node, whose
// line the export writes before any other, and "s0") and a port. Its
// unclustered netlist (unclustered.pb.txt in `inputs_dir`) has three
// standard cells, one in each group (partition.txt).
absl::StatusOr<std::unique_ptr<veldrana::PlacementCost>> MakeGroupsDesign(
    const std::string& inputs_dir) {
  using Builder = veldrana::NetlistGraphBuilder;
  Builder clustered;
  Builder::SetLocation(clustered.AddStdCell("first_cell", 1, 1), 2, 2);
  corvane::NodeDef& port = clustered.AddPort("p0");
  Builder::SetLocation(port, 0, 20);
  Builder::Drive(port, "s0");
  corvane::NodeDef& macro = clustered.AddMacro("m0", 8, 6);
  Builder::SetLocation(macro, 30, 30);
  Builder::SetText(macro, "orientation", "E");
  clustered.AddMacroPin("m0_p0", "m0", 1, 1);
  for (size_t g = 0; g < std::size(kGroupLines); ++g) {
    const std::string group = absl::StrCat("Grp_", kGroupLines[g]);
    Builder::SetLocation(clustered.AddMacro(group, 6, 6), 10.0 * static_cast<double>(g + 1), 12);
    clustered.AddMacroPin(group + "_p0", group, 0, 0);
  }
  corvane::NodeDef& cell = clustered.AddStdCell("s0", 1, 1);
  Builder::SetLocation(cell, 5, 5);
  for (const std::string& sink : {std::string("m0_p0"), absl::StrCat("Grp_", kGroupLines[0], "_p0"),
                                  absl::StrCat("Grp_", kGroupLines[2], "_p0")}) {
    Builder::Drive(cell, sink);
  }

  // No more than a netlist must have (each attribute of a node costs the
  // netlist's parse a few allocations more): the nodes' names, types and
  // sizes.
  Builder unclustered;
  for (int c = 0; c < 3; ++c) unclustered.Node(absl::StrCat("u", c), "STDCELL").Size(1, 1);
  const std::string netlist = inputs_dir + "/unclustered.pb.txt";
  WriteScratchFile(netlist, unclustered.ToText());
  // Line i is the group of node i of the netlist as the export loads it.
  absl::StatusOr<std::unique_ptr<veldrana::PlacementCost>> loaded =
      veldrana::PlacementCost::Create(netlist, veldrana::PlacementCostConfigProto());
  if (!loaded.ok()) return loaded.status();
  std::string partition;
  size_t cells = 0;
  for (const veldrana::NetlistNode& node : (*loaded)->nodes()) {
    absl::StrAppend(&partition,
                    node.IsStdCell() ? kGroupLines[cells++ % std::size(kGroupLines)] : "-", "\n");
  }
  WriteScratchFile(inputs_dir + "/partition.txt", partition);
  // A netlist larger than the text parser's bound (2 GiB), with holes only:
  // refused by its size before anything is read.
  const std::string oversized = inputs_dir + "/oversized.pb.txt";
  WriteScratchFile(oversized, "");
  if (truncate(oversized.c_str(), int64_t{3} << 30) != 0) {
    return absl::InternalError(absl::StrCat("truncate ", oversized, ": ", strerror(errno)));
  }

  // A richer unclustered netlist (unclustered_macros.pb.txt, its groups in
  // partition_macros.txt): a hard macro turned a quarter (an attribute that
  // the load looks up by key) whose pins drive and are driven, and names
  // longer than a short string holds; four standard cells, the fourth in
  // the first group again.
  const std::string long_name(40, 'n');
  Builder rich;
  rich.Node("hard_macro_" + long_name, "MACRO").Size(8, 6).At(30, 30).Text("orientation", "E");
  rich.Node("hard_macro_pin_in_" + long_name, "MACRO_PIN")
      .Text("macro_name", "hard_macro_" + long_name)
      .Offset(1, 1);
  rich.Node("hard_macro_pin_out_" + long_name, "MACRO_PIN")
      .Text("macro_name", "hard_macro_" + long_name)
      .Offset(-1, -1)
      .Drives({"cell_1_" + long_name});
  rich.Node("cell_0_" + long_name, "STDCELL").Size(1, 1).Drives(
      {"hard_macro_pin_in_" + long_name, "cell_2_" + long_name});
  for (int c = 1; c < 4; ++c) {
    rich.Node(absl::StrCat("cell_", c, "_", long_name), "STDCELL").Size(1, 1);
  }
  const std::string rich_netlist = inputs_dir + "/unclustered_macros.pb.txt";
  WriteScratchFile(rich_netlist, rich.ToText());
  loaded = veldrana::PlacementCost::Create(rich_netlist, veldrana::PlacementCostConfigProto());
  if (!loaded.ok()) return loaded.status();
  partition.clear();
  cells = 0;
  for (const veldrana::NetlistNode& node : (*loaded)->nodes()) {
    absl::StrAppend(&partition,
                    node.IsStdCell() ? kGroupLines[cells++ % std::size(kGroupLines)] : "-", "\n");
  }
  WriteScratchFile(inputs_dir + "/partition_macros.txt", partition);
  // Partitions that the export refuses: one whose groups leave a soft macro
  // of the design out (with unclustered.pb.txt: no cell in cluster_0003),
  // and one that leaves a standard cell out of every group (with
  // unclustered_macros.pb.txt: its fourth cell in none, "-").
  WriteScratchFile(inputs_dir + "/partition_missing_group.txt",
                   absl::StrCat(kGroupLines[0], "\n", kGroupLines[1], "\n", kGroupLines[0], "\n"));
  const size_t last_cell = partition.rfind(std::string(kGroupLines[0]));
  partition.replace(last_cell, kGroupLines[0].size(), "-");
  WriteScratchFile(inputs_dir + "/partition_ungrouped_cell.txt", partition);
  return clustered.Build(50, 50, 5, 5);
}

std::unique_ptr<Design> MakeDesign(const std::string& name) {
  auto design = std::make_unique<Design>();
  design->name = name;
  const std::string root = ScratchRoot() + "/" + name;
  design->files_dir = root + "/files";
  design->inputs_dir = root + "/inputs";
  design->stderr_path = root + "/child_stderr.txt";
  mkdir(root.c_str(), 0755);
  mkdir(design->files_dir.c_str(), 0755);
  mkdir(design->inputs_dir.c_str(), 0755);
  RestoreDirectory(design->files_dir, {});
  std::vector<std::string> set_up;
  absl::StatusOr<std::unique_ptr<veldrana::PlacementCost>> plc;
  if (name == "Example") {
    const char* srcdir = std::getenv("TEST_SRCDIR");
    plc = veldrana::PlacementCost::Create(
        absl::StrCat(srcdir != nullptr ? srcdir : ".", "/testdata/example_netlist.pb.txt"),
        veldrana::PlacementCostConfigProto());
    // The objects that the saves replace and the restores read, as the
    // files. Choice: they are saved by set-up requests, so that the object
    // client's one-time start (libcurl's and the TLS library's global
    // initialisation, some 2,900 allocations) runs here, in the prepared
    // process, and not in every try: swept, it cost more than all other
    // requests together, and each of its points ended soundly.
    if (ObjectStore::Get() == nullptr) return nullptr;
    design->objects = {"plc/out.plc", "plc/restore.plc"};
    set_up = {
        R"({"name": "SavePlacement", "args": ["kl://plc/restore.plc", "to restore"]})",
        R"({"name": "SavePlacement", "args": ["kl://plc/out.plc", "an older placement"]})",
    };
    for (std::string& request : CommonSetUp("M0", "M1", "S0", "S1")) {
      set_up.push_back(std::move(request));
    }
  } else if (name == "Groups") {
    plc = MakeGroupsDesign(design->inputs_dir);
    set_up = {R"({"name": "SavePlacementPnr", "args": ["%DIR%/pnr.tcl", "", "", "dct", "old"]})"};
  } else {
    // Some hundreds of macros: 200, every fourth one soft ("Grp_m3", ...),
    // with two pins each, 10 ports and 100 standard cells.
    veldrana::SyntheticNetlistOptions options;
    options.num_macros = 200;
    options.pins_per_macro = 2;
    options.num_ports = 10;
    options.num_stdcells = 100;
    const double side = veldrana::SyntheticCanvasSide(options);
    plc = veldrana::MakeSyntheticNetlist(options).Build(side, side, 16, 16);
    set_up = CommonSetUp("m1", "m2", "c0", "c1");
  }
  if (!plc.ok()) {
    ADD_FAILURE() << name << ": " << plc.status();
    return nullptr;
  }
  design->plc = *std::move(plc);
  design->loop = std::make_unique<RequestLoop>(design->plc.get());
  for (const std::string& request : set_up) {
    const std::string reply(design->loop->AnswerRequest(Expand(request, *design)));
    EXPECT_FALSE(absl::StrContains(reply, R"("ok":false)")) << request << ": " << reply;
  }
  if (name == "Example") {
    // A placement file whose second line is refused after its first was
    // applied, quoting the line: 60,000 bytes that take six each in the
    // reply (control characters, \u0001) and a few beyond ASCII. The reply
    // of that failure over a change must still be written.
    std::string line = "1 2 3 4 5 6 ";
    line.append(60000, '\x01');
    line += "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xff";
    WriteScratchFile(design->files_dir + "/long_line.plc",
                     Expand("%S0% 9 9 - 0\n", *design) + line + "\n");
    // A file that the children save in place: its directory is one where
    // they may not create files (mode 0555, and a child of a "SaveInPlace"
    // case drops CAP_DAC_OVERRIDE, by which root would create them anyway).
    const std::string locked = design->files_dir + "/locked";
    mkdir(locked.c_str(), 0755);
    WriteScratchFile(locked + "/in_place.plc", ReadWholeFile(design->files_dir + "/out.plc"));
    chmod(locked.c_str(), 0555);
    // Names that the saves refuse: in a sticky directory that all may write
    // ("shared"), a FIFO, a regular file and a symbolic link that another
    // user planted; the link "to_shared" of this process's user, followed on
    // the way to them; a block device.
    const std::string shared = design->files_dir + "/shared";
    mkdir(shared.c_str(), 0755);
    chmod(shared.c_str(), 01777);
    constexpr uid_t kPlanter = 12345;
    const std::string fifo = shared + "/a_planted_fifo_of_another_user";
    EXPECT_EQ(mkfifo(fifo.c_str(), 0622), 0) << strerror(errno);
    WriteScratchFile(shared + "/planted.plc", "planted\n");
    EXPECT_EQ(symlink("..", (shared + "/planted_link").c_str()), 0) << strerror(errno);
    for (const std::string& planted : {fifo, shared + "/planted.plc", shared + "/planted_link"}) {
      EXPECT_EQ(lchown(planted.c_str(), kPlanter, kPlanter), 0)
          << planted << ": " << strerror(errno);
    }
    EXPECT_EQ(symlink("shared", (design->files_dir + "/to_shared").c_str()), 0) << strerror(errno);
    // Choice: where the system refuses to make a device node (no
    // CAP_MKNOD), the case that saves over it is skipped (Case::needs).
    (void)mknod((design->files_dir + "/block_device").c_str(), S_IFBLK | 0600, makedev(7, 255));
    // A restore of a missing file. Choice: its failure's text is the first
    // made of the system's error texts, which makes their table (a hundred
    // allocations, once in a process), so that the table is made here, as
    // in an evaluator that has served for a while, and not in every try of
    // a save written in place (whose first try to make its new file fails).
    const std::string missing =
        Expand(R"({"name": "RestorePlacement", "args": ["%DIR%/missing/restore.plc"]})", *design);
    EXPECT_THAT(std::string(design->loop->AnswerRequest(missing)),
                HasSubstr("No such file or directory"));
    // Placement files that a restore refuses: a line that is not one, and
    // no line.
    WriteScratchFile(design->files_dir + "/malformed.plc", "not a placement line\n");
    WriteScratchFile(design->files_dir + "/empty.plc", "");
    // A placement file whose first node line names no orientation.
    WriteScratchFile(design->files_dir + "/unknown_orientation.plc",
                     Expand("%M0% 9 9 NOT_AN_ORIENTATION_NAME 0\n", *design));
  }
  if (name == "Groups") {
    // The system's error texts, as on the example netlist (see there).
    EXPECT_THAT(std::string(design->loop->AnswerRequest(Expand(
                    R"({"name": "RestorePlacement", "args": ["%DIR%/missing/restore.plc"]})",
                    *design))),
                HasSubstr("No such file or directory"));
  }
  if (name == "Macros") {
    // A few lines to restore instead of the whole saved placement: the
    // restore's lines are read alike on either design, and a line is two
    // allocations more to fail.
    const std::string lines = Expand(
        "# a few lines\n"
        "%m1% 40 40 N 0\n"
        "%m2% 80 40 FN 1\n"
        "%Grp_m3% 100 100 N 0\n"
        "%c0% 30.5 30.5 - 0\n"
        "%c1% 31.5 60.5 - 1\n"
        "%p0% 0 50 - 0\n",
        *design);
    WriteScratchFile(design->files_dir + "/restore.plc", lines);
  }
  return design;
}

Design* PreparedDesign(const std::string& name) {
  static auto* const designs = new std::map<std::string, std::unique_ptr<Design>>();
  auto it = designs->find(name);
  if (it == designs->end()) it = designs->emplace(name, MakeDesign(name)).first;
  return it->second.get();
}

// ---------------------------------------------------------------------------
// One try in a child.

// Fields of a child's report, in order.
// kReply holds the whole reply when it is short or the run is in full,
// else its first bytes; kReplyDigest its size and hash. kAnswers is the
// answers' digest, kAnswersText their text (in full only).
// kLogFiles is ChildLogFiles's account (Path::log_files only).
enum Field { kReply, kReplyDigest, kCounts, kAnswers, kAnswersText, kLogFiles, kDestroyed };

constexpr size_t kShortReply = 4096;

std::string ReplyDigest(absl::string_view reply) {
  return absl::StrCat(reply.size(), " ", absl::Hash<absl::string_view>()(reply));
}

constexpr int kChildTimeoutSeconds = 120;

using Deadline = std::chrono::steady_clock::time_point;

// Milliseconds left until `deadline`, 0 once it has passed.
int MillisecondsLeft(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
}

// ---------------------------------------------------------------------------
// Log files of a child (Path::log_files).
//
// Choice: the directories of log files are read once per process, before
// the test forks, so a child cannot be given a directory of its own; its
// files are told by their names instead, which end in the process's id
// (base/logger.cc), in the first directory of the list that exists.

std::string LogDirectory() {
  for (const std::string& dir : base_logging::ListLogDirectories()) {
    if (access(dir.c_str(), F_OK) == 0) return dir.back() == '/' ? dir : dir + "/";
  }
  return "";
}

// The paths of the regular files of `pid` in the log directory.
std::vector<std::string> LogFilesOf(pid_t pid) {
  std::vector<std::string> paths;
  const std::string dir = LogDirectory();
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return paths;
  const std::string suffix = absl::StrCat(".", pid);
  while (const dirent* entry = readdir(d)) {
    const absl::string_view name = entry->d_name;
    struct stat st;
    const std::string path = dir + std::string(name);
    if (absl::StrContains(name, ".log.") && absl::EndsWith(name, suffix) &&
        lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      paths.push_back(path);
    }
  }
  closedir(d);
  return paths;
}

// The descriptors open in this process, each with what it names.
std::map<int, std::string> OpenDescriptors() {
  std::map<int, std::string> open;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return open;
  while (const dirent* entry = readdir(d)) {
    int fd;
    if (!absl::SimpleAtoi(entry->d_name, &fd) || fd == dirfd(d)) continue;
    char target[4096];
    const ssize_t n =
        readlink(absl::StrCat("/proc/self/fd/", fd).c_str(), target, sizeof(target) - 1);
    open[fd] = n < 0 ? std::string() : std::string(target, static_cast<size_t>(n));
  }
  closedir(d);
  return open;
}

// The first and the last line of every log file's header (base/logger.cc).
constexpr absl::string_view kLogHeaderStart = "Log file created at: ";
constexpr absl::string_view kLogHeaderEnd =
    "\nLog line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg\n";

// What the calling child's log files and descriptors show after a request,
// `before` being its descriptors before it: the number of log files it
// began when every one of them is whole and open, else the fault. A log
// file is whole when it begins with its whole header; each descriptor
// opened since `before` must be the stream of one of them (a descriptor
// left open to a removed or another file is leaked).
std::string ChildLogFiles(const std::map<int, std::string>& before) {
  const std::vector<std::string> files = LogFilesOf(getpid());
  for (const std::string& path : files) {
    const std::string text = ReadWholeFile(path);
    if (text.empty()) return absl::StrCat("an empty log file left behind (", path, ")");
    const size_t end = absl::string_view(text).find(kLogHeaderEnd);
    // The header's six lines, first in the file.
    if (!absl::StartsWith(text, kLogHeaderStart) || end == std::string::npos ||
        std::count(text.begin(), text.begin() + end, '\n') != 4) {
      return absl::StrCat("a log file without its whole header (", path, "): ", Shown(text, 200));
    }
  }
  size_t opened = 0;
  for (const auto& [fd, target] : OpenDescriptors()) {
    if (before.count(fd) != 0 && before.at(fd) == target) continue;
    ++opened;
    if (std::find(files.begin(), files.end(), target) == files.end()) {
      return absl::StrCat("a descriptor leaked (", fd, " -> ", target, ")");
    }
  }
  if (opened != files.size()) {
    return absl::StrCat(files.size(), " log files begun, but ", opened, " descriptors opened");
  }
  return absl::StrCat(files.size());
}

// How a try's child reaches the request.
struct Path {
  // 0: RequestLoop::AnswerRequest. Else RequestLoop::Serve, the request
  // queued in this many pieces of (about) equal size, at most kPieceBytes
  // each.
  int pieces = 0;
  // The child drops CAP_DAC_OVERRIDE first (DropDacOverride).
  bool without_dac_override = false;
  // Requests the child answers unarmed before it arms: a change whose
  // upkeep the request under test then brings up to date, or a state the
  // request must find (AnswerRequest path only).
  std::vector<std::string> set_up;
  // The child logs to log files of its own (the test's children log to
  // standard error otherwise), begun by the request's first line of each
  // severity, so that the allocations of a log file's creation fail too
  // (ChildLogFiles judges what they leave).
  bool log_files = false;
};

constexpr size_t kPieceBytes = 64 * 1024;

// The request the parent sends after a served request's reply.
constexpr absl::string_view kNextRequest = R"({"name": "GetCost"})";

// What the parent saw on a served try's socket.
struct Conversation {
  bool reply_came = false;
  std::string reply;
  // Whether the n-th allocation had been reached when the reply came.
  bool failed_in_request = false;
  bool next_reply_came = false;
  std::string next_reply;  // of kNextRequest
  // Messages after that, up to the end of the stream.
  std::vector<std::string> more;
};

struct ChildRun {
  bool timed_out = false;
  int wait_status = 0;
  std::vector<std::string> fields;
  std::string stderr_text;
  Listing files;
  FailureRecord record;
  int64_t allocations = 0;
  bool failed = false;  // the n-th allocation was reached
  bool served = false;  // Serve answered (see conversation)
  Conversation conversation;
};

// What a child run by RunForked left.
struct Forked {
  pid_t pid = 0;
  bool timed_out = false;
  int wait_status = 0;
  // What the child wrote on its pipe.
  std::string output;
  std::string stderr_text;
};

// Runs `body` in a child of this process, its standard error going to the
// file `stderr_path`; `body` writes what it reports on the descriptor it is
// given. The child ends when `body` returns. `body` runs as noexcept: an
// exception that leaves it ends the child as it would end the evaluator
// (std::terminate), instead of reaching the test framework, which would
// catch it and run the remaining tests in the child. `parent_side`, when
// given, runs in this process once the child is forked, before its report
// is read; it returns false when `deadline` passed, and the child is killed.
Forked RunForked(const std::string& stderr_path, const std::function<void(int)>& body,
                 const std::function<bool(Deadline)>& parent_side = nullptr) {
  Forked run;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << strerror(errno);
    return run;
  }
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << strerror(errno);
    close(fds[0]);
    close(fds[1]);
    return run;
  }
  run.pid = pid;
  if (pid == 0) {
    close(fds[0]);
    const int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err >= 0) dup2(err, STDERR_FILENO);
    [&]() noexcept { body(fds[1]); }();
    _exit(0);
  }
  close(fds[1]);
  const Deadline deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(kChildTimeoutSeconds);
  if (parent_side != nullptr && !parent_side(deadline)) {
    run.timed_out = true;
    kill(pid, SIGKILL);
  }
  while (!run.timed_out) {
    const int left = MillisecondsLeft(deadline);
    if (left == 0) {
      run.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd p = {fds[0], POLLIN, 0};
    const int ready = poll(&p, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[65536];
    const ssize_t got = read(fds[0], buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    run.output.append(buffer, static_cast<size_t>(got));
  }
  close(fds[0]);
  while (waitpid(pid, &run.wait_status, 0) < 0 && errno == EINTR) {
  }
  run.stderr_text = ReadWholeFile(stderr_path);
  return run;
}

// Drops CAP_DAC_OVERRIDE from the calling thread's effective capabilities,
// so that root, too, may not create files in a directory whose mode
// forbids it. False (errno set) when the system refuses.
bool DropDacOverride() {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_TO_INDEX(CAP_DAC_OVERRIDE)].effective &= ~CAP_TO_MASK(CAP_DAC_OVERRIDE);
  return syscall(SYS_capset, &header, data) == 0;
}

// The socket pair of a served try, `request` queued on fds[1] in `pieces`
// messages: SOCK_SEQPACKET, so that each read of the loop returns one
// piece, with buffers that hold the whole request at once (raising them
// needs CAP_NET_ADMIN) and the replies (one message each). Returns "" or
// why the pair could not be made.
std::string MakeServeSockets(const std::string* request, int pieces, int fds[2]) {
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    return absl::StrCat("socketpair: ", strerror(errno));
  }
  const auto fail = [&](absl::string_view what) {
    const std::string why = absl::StrCat(what, ": ", strerror(errno));
    close(fds[0]);
    close(fds[1]);
    return why;
  };
  constexpr int kBufferBytes = 4 << 20;
  for (int i = 0; i < 2; ++i) {
    if (setsockopt(fds[i], SOL_SOCKET, SO_SNDBUFFORCE, &kBufferBytes, sizeof(kBufferBytes)) != 0) {
      return fail("setsockopt(SO_SNDBUFFORCE) (the request must be queued whole)");
    }
  }
  if (request == nullptr) return "";
  const size_t piece = (request->size() + pieces - 1) / pieces;
  for (size_t at = 0; at < request->size(); at += piece) {
    const size_t size = std::min(piece, request->size() - at);
    if (send(fds[1], request->data() + at, size, MSG_DONTWAIT | MSG_NOSIGNAL) !=
        static_cast<ssize_t>(size)) {
      return fail(absl::StrCat("queueing a piece of ", size, " bytes"));
    }
  }
  return "";
}

enum class Receipt { kMessage, kEnd, kDeadline };

// Receives the next message of the SOCK_SEQPACKET socket `fd`, whole.
Receipt ReceivePacket(int fd, Deadline deadline, std::string* message) {
  for (;;) {
    const int left = MillisecondsLeft(deadline);
    if (left == 0) return Receipt::kDeadline;
    pollfd p = {fd, POLLIN, 0};
    const int ready = poll(&p, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Receipt::kEnd;
    if (ready == 0) continue;
    // Its size first (MSG_TRUNC): a shorter buffer would cut the message.
    const ssize_t size = recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (size < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (size <= 0) return Receipt::kEnd;
    message->resize(static_cast<size_t>(size));
    if (recv(fd, message->data(), message->size(), MSG_DONTWAIT) != size) return Receipt::kEnd;
    return Receipt::kMessage;
  }
}

// The parent's side of a served try on `fd`: the reply to the queued
// request (when `has_request`), then kNextRequest and its reply, then the
// end of the connection and whatever else comes. False when `deadline`
// passed.
bool Converse(int fd, bool has_request, const FailureRecord& record, Deadline deadline,
              Conversation* conversation) {
  Receipt receipt = Receipt::kMessage;
  if (has_request) {
    receipt = ReceivePacket(fd, deadline, &conversation->reply);
    if (receipt == Receipt::kDeadline) return false;
    conversation->reply_came = receipt == Receipt::kMessage;
    // The record lies in shared memory, written when the allocation failed:
    // before the reply was sent, when the request reached it.
    conversation->failed_in_request = record.entry_point != nullptr;
  }
  if (receipt == Receipt::kMessage &&
      send(fd, kNextRequest.data(), kNextRequest.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(kNextRequest.size())) {
    receipt = ReceivePacket(fd, deadline, &conversation->next_reply);
    if (receipt == Receipt::kDeadline) return false;
    conversation->next_reply_came = receipt == Receipt::kMessage;
  }
  shutdown(fd, SHUT_WR);
  std::string more;
  while ((receipt = ReceivePacket(fd, deadline, &more)) == Receipt::kMessage) {
    conversation->more.push_back(more);
  }
  return receipt != Receipt::kDeadline;
}

// Runs `request` (none: only the answers, and on a served path the next
// request's reply) in a child of the prepared process, along `path`, its
// n-th allocation failing (none when n <= 0). `full`: the whole reply and
// the answers' text are reported too.
ChildRun RunInChild(Design& design, const std::string* request, int64_t n,
                    FailureRecord* shared_record, const Path& path, bool full = false) {
  *shared_record = FailureRecord();
  ChildRun run;
  run.served = path.pieces > 0;
  int sockets[2] = {-1, -1};
  if (run.served) {
    const std::string why = MakeServeSockets(request, path.pieces, sockets);
    if (!why.empty()) {
      ADD_FAILURE() << why;
      return run;
    }
  }
  const Forked forked = RunForked(
      design.stderr_path,
      [&](int out_fd) {
        if (path.without_dac_override && !DropDacOverride()) {
          fprintf(stderr, "capset: %s\n", strerror(errno));
          return;
        }
        std::string out;
        std::string reply;
        allocation_failure::Counts counts;
        for (const std::string& step : path.set_up) (void)design.loop->AnswerRequest(step);
        std::map<int, std::string> descriptors;
        if (path.log_files) {
          // Makes the severities' log sinks (not their files) before arming.
          absl::SetFlag(&FLAGS_logtostderr, false);
          descriptors = OpenDescriptors();
        }
        if (run.served) {
          close(sockets[1]);
          if (request != nullptr) allocation_failure::Arm(n, shared_record);
          (void)design.loop->Serve(sockets[0]);
          counts = allocation_failure::Disarm();
          // The parent reads to the end of the stream before this report.
          close(sockets[0]);
        } else if (request != nullptr) {
          allocation_failure::Arm(n, shared_record);
          const absl::string_view answered = design.loop->AnswerRequest(*request);
          counts = allocation_failure::Disarm();
          reply.assign(answered.data(), answered.size());
        }
        PutField(&out, full || reply.size() <= kShortReply
                           ? absl::string_view(reply)
                           : absl::string_view(reply).substr(0, kShortReply));
        PutField(&out, ReplyDigest(reply));
        PutField(&out, absl::StrCat(counts.allocations, " ", counts.failed ? 1 : 0));
        AnswerWriter answers(full);
        Answers(*design.plc, answers);
        PutField(&out, answers.Digest());
        PutField(&out, answers.text());
        PutField(&out, path.log_files ? ChildLogFiles(descriptors) : std::string());
        WriteAll(out_fd, out);
        // A container left broken is found when it is freed.
        design.loop.reset();
        design.plc.reset();
        out.clear();
        PutField(&out, "destroyed");
        WriteAll(out_fd, out);
      },
      run.served ? std::function<bool(Deadline)>([&](Deadline deadline) {
        close(sockets[0]);
        return Converse(sockets[1], request != nullptr, *shared_record, deadline,
                        &run.conversation);
      })
                 : nullptr);
  if (run.served) close(sockets[1]);
  if (path.log_files) {
    // Judged by the child (kLogFiles); a try's files go with it.
    for (const std::string& log_file : LogFilesOf(forked.pid)) unlink(log_file.c_str());
  }
  run.timed_out = forked.timed_out;
  run.wait_status = forked.wait_status;
  run.fields = GetFields(forked.output);
  run.stderr_text = forked.stderr_text;
  run.files = ListFiles(design);
  run.record = *shared_record;
  if (run.served && run.fields.size() > kReplyDigest) {
    const std::string& reply = run.conversation.reply;
    run.fields[kReply] = full || reply.size() <= kShortReply ? reply : reply.substr(0, kShortReply);
    run.fields[kReplyDigest] = ReplyDigest(reply);
  }
  if (run.fields.size() > kCounts) {
    const std::vector<absl::string_view> parts = absl::StrSplit(run.fields[kCounts], ' ');
    if (parts.size() == 2) {
      (void)absl::SimpleAtoi(parts[0], &run.allocations);
      run.failed = parts[1] == "1";
    }
  }
  return run;
}

// ---------------------------------------------------------------------------
// Judging one try.

// What a try is held against: the state before the request and that after a
// run without a failure (digests, and the text to show differences).
struct Expected {
  std::string answers_before;
  std::string answers_before_text;
  Listing files_before;  // just before this try
  std::string reply;     // of the run without a failure
  std::string reply_digest;
  std::string answers_after;
  std::string answers_after_text;
  Listing files_after;
  // Served requests: the next request's reply when the state is as before
  // the request, and as after it.
  std::string next_reply_before;
  std::string next_reply_after;
};

constexpr absl::string_view kOutOfMemoryPrefix = R"({"message":"Out of memory: )";
constexpr absl::string_view kFailureSuffix = "\",\"ok\":false}\n";

bool IsOutOfMemoryReply(absl::string_view reply) {
  return absl::StartsWith(reply, kOutOfMemoryPrefix) && absl::EndsWith(reply, kFailureSuffix) &&
         reply.find('\n') == reply.size() - 1;
}

std::string ExitText(bool timed_out, int wait_status) {
  if (timed_out) return absl::StrCat("no end within ", kChildTimeoutSeconds, " s (killed)");
  if (WIFEXITED(wait_status)) return absl::StrCat("exit status ", WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int signal = WTERMSIG(wait_status);
    const char* name = sigabbrev_np(signal);
    return absl::StrCat("signal ", signal, " (SIG", name != nullptr ? name : "?", ")");
  }
  return absl::StrCat("wait status ", wait_status);
}
std::string ExitText(const ChildRun& run) { return ExitText(run.timed_out, run.wait_status); }

// Whether the child ended by SIGABRT after an out-of-memory message (whose
// report is complete when its standard error has "Signal handler completed").
bool EndedOutOfMemory(bool timed_out, int wait_status, const std::string& stderr_text) {
  return !timed_out && WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGABRT &&
         absl::StrContains(stderr_text, "Out of memory");
}

// The kind of an unsound reply of a child that exited; "" for a sound one.
std::string JudgeReply(const Expected& expected, const ChildRun& run, std::string* sound_kind) {
  const std::string& reply = run.fields[kReply];
  const std::string& answers = run.fields[kAnswers];
  if (run.fields[kReplyDigest] == expected.reply_digest) {
    if (answers != expected.answers_after) return "a success with other answers";
    if (!SameFiles(run.files, expected.files_after, /*exact=*/false)) {
      return "a success with other files";
    }
    *sound_kind = "success";
    return "";
  }
  if (IsOutOfMemoryReply(reply)) {
    if (answers != expected.answers_before) return "an \"Out of memory\" reply over a change";
    if (!SameFiles(run.files, expected.files_before, /*exact=*/true)) {
      return "an \"Out of memory\" reply with a file touched";
    }
    *sound_kind = "out of memory reply";
    return "";
  }
  if (reply == "{\"message\":\"\",\"ok\":false}\n") return "a failure reply that says nothing";
  if (answers != expected.answers_before) return "another reply over a change";
  if (!SameFiles(run.files, expected.files_before, /*exact=*/true)) {
    return "another reply with a file touched";
  }
  return "another reply";
}

// The kind of an unsound end of a served try whose request got a sound
// reply of kind `sound_kind`; "" for a sound one.
std::string JudgeNextRequest(const Expected& expected, const ChildRun& run,
                             const std::string& sound_kind) {
  const Conversation& conversation = run.conversation;
  if (!conversation.next_reply_came) return "no reply to the next request";
  if (!conversation.more.empty()) return "more replies than requests";
  const std::string& next =
      sound_kind == "success" ? expected.next_reply_after : expected.next_reply_before;
  if (conversation.next_reply == next) return "";
  // In the try where the request's allocations ran out before the n-th,
  // the n-th is one of the next request's.
  if (!conversation.failed_in_request && IsOutOfMemoryReply(conversation.next_reply)) return "";
  return "a reply out of step: the next request got another reply than its own";
}

// The kind of an unsound outcome; "" for a sound one. `sound_kind` gets the
// kind of a sound one.
std::string Judge(const Expected& expected, const ChildRun& run, std::string* sound_kind) {
  if (HasHiddenFile(run.files)) return "a hidden file left behind";
  const bool exited = !run.timed_out && WIFEXITED(run.wait_status) &&
                      WEXITSTATUS(run.wait_status) == 0 && run.fields.size() > kAnswers;
  if (exited) {
    // The log files' account: their number, or the fault.
    int log_files = 0;
    if (run.fields.size() > kLogFiles && !run.fields[kLogFiles].empty() &&
        !absl::SimpleAtoi(run.fields[kLogFiles], &log_files)) {
      return run.fields[kLogFiles];
    }
    if (run.fields.size() <= kDestroyed) return "the cost object's destruction did not complete";
    if (run.served && !run.conversation.reply_came) return "no reply to the request";
    const std::string kind = JudgeReply(expected, run, sound_kind);
    if (!kind.empty() || !run.served) return kind;
    return JudgeNextRequest(expected, run, *sound_kind);
  }
  if (absl::StrContains(run.stderr_text, "terminate called")) {
    return "an uncaught exception (terminate called)";
  }
  if (EndedOutOfMemory(run.timed_out, run.wait_status, run.stderr_text)) {
    if (!absl::StrContains(run.stderr_text, "Signal handler completed\n")) {
      return "the out-of-memory end without a complete report";
    }
    // Every file, not only those still there: the whole listing is that of
    // before the request or that of the run without the failure.
    if (!SameFiles(run.files, expected.files_before, /*exact=*/false) &&
        !SameFiles(run.files, expected.files_after, /*exact=*/false)) {
      return "the out-of-memory end with the files neither as before nor as without the failure";
    }
    *sound_kind = "end out of memory";
    return "";
  }
  if (run.fields.size() > kAnswers && run.fields.size() <= kDestroyed) {
    return absl::StrCat("a crash destroying the cost object: ", ExitText(run));
  }
  return absl::StrCat("a crash: ", ExitText(run));
}

// The first frame of the failed allocation's stack that is the project's
// own code (not the injector, the allocator, the standard library or absl).
std::string FirstOwnFrame(const FailureRecord& record) {
  const std::string stack = allocation_failure::SymbolizedStack(record);
  std::vector<std::string> own;
  for (absl::string_view line : absl::StrSplit(stack, '\n', absl::SkipEmpty())) {
    const size_t space = line.find(' ', line.find('@') + 2);
    absl::string_view name = space == absl::string_view::npos ? line : line.substr(space + 1);
    static constexpr absl::string_view kSkipped[] = {
        "allocation_failure::", "operator new", "malloc", "calloc", "realloc", "memalign",
        "posix_memalign", "aligned_alloc", "std::", "absl::", "__gnu_cxx::", "(unknown)",
        "__cxa", "_IO_", "__libc"};
    bool skip = false;
    for (absl::string_view prefix : kSkipped) skip = skip || absl::StartsWith(name, prefix);
    if (skip) continue;
    own.emplace_back(name);
    if (own.size() == 2) break;
  }
  return own.empty() ? "(no frame of the project)" : absl::StrJoin(own, " < ");
}

std::string Account(const std::string& label, int64_t n, const Expected& expected,
                    const ChildRun& run, const std::string& kind) {
  std::string text = absl::StrCat("  ", label, ": allocation ", n, " (",
                                  run.record.entry_point ? run.record.entry_point : "?", ", ",
                                  run.record.size, " bytes): ", kind, "\n");
  absl::StrAppend(&text, "    end: ", ExitText(run), "\n");
  if (run.fields.size() > kReply) {
    absl::StrAppend(&text, "    reply: ", Shown(run.fields[kReply]), "\n");
  } else {
    text += "    reply: none\n";
  }
  if (run.served) {
    const Conversation& c = run.conversation;
    absl::StrAppend(&text, "    served: reply ", c.reply_came ? "came" : "did not come",
                    "; the next request's reply: ",
                    c.next_reply_came ? Shown(c.next_reply) : std::string("none"),
                    "; replies after it: ", c.more.size(), "\n");
    for (const std::string& more : c.more) absl::StrAppend(&text, "      ", Shown(more), "\n");
  }
  if (run.fields.size() > kAnswersText) {
    // `run` is a run in full (RunInChild(..., true)).
    const std::string& answers = run.fields[kAnswersText];
    if (answers != expected.answers_before_text) {
      absl::StrAppend(&text, "    answers that differ from before the request:\n",
                      AnswerDifferences(expected.answers_before_text, answers));
    }
    if (answers != expected.answers_after_text) {
      absl::StrAppend(&text, "    answers that differ from a run without the failure:\n",
                      AnswerDifferences(expected.answers_after_text, answers));
    }
  }
  absl::StrAppend(&text, "    files:\n", FormatListing(run.files));
  // Standard error without the memory map of a crash report (lines
  // "start-end: object"), its first lines and its last.
  std::vector<absl::string_view> lines;
  for (absl::string_view line : absl::StrSplit(run.stderr_text, '\n', absl::SkipEmpty())) {
    const size_t dash = line.find('-');
    const size_t colon = line.find(": ");
    const bool map_line = dash != absl::string_view::npos && colon != absl::string_view::npos &&
                          dash < colon && line.find_first_not_of(" 0123456789abcdef-") == colon;
    if (!map_line) lines.push_back(line);
  }
  if (lines.size() > 40) {
    lines.erase(lines.begin() + 25, lines.end() - 15);
    lines.insert(lines.begin() + 25, "...");
  }
  absl::StrAppend(&text, "    standard error:\n");
  for (absl::string_view line : lines) absl::StrAppend(&text, "      ", Shown(line, 240), "\n");
  absl::StrAppend(&text, "    stack of the failed allocation:\n",
                  allocation_failure::SymbolizedStack(run.record));
  return text;
}

// ---------------------------------------------------------------------------
// The requests.

struct Case {
  // "Example": testdata/example_netlist.pb.txt; "Macros": 200 macros;
  // "Groups": MakeGroupsDesign.
  std::string design;
  std::string name;
  std::string request;  // with %DIR%, %INPUTS% and %NODE% (Expand)
  Path path;            // AnswerRequest unless said (path.set_up expanded too)
  // A text the reply of the run without a failure holds, when the case aims
  // at one answer (a refusal, most often): the case reaches what it is for.
  std::string reply_has;
  // A name of the scratch directory that the design's preparation makes
  // where the system lets it (a device node): the case is skipped without.
  std::string needs;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.design << "_" << c.name; }

std::vector<Case> Cases() {
  // The requests of both designs: every command of the dispatch table that
  // changes state, the saves, a few queries whose replies are large or whose
  // answers are brought up to date on the way, and large requests.
  struct Command {
    std::string name;
    std::string example;  // on the example netlist
    // On the 200 macros: "" for the same request, "-" for none (the request
    // does not depend on the design: its points would be the same).
    std::string macros;
  };
  // A text argument of about 900 KB, and a request of 1 MB that does not
  // parse (its string is never closed).
  const std::string long_text(900 * 1000, 'n');
  const std::string long_name =
      absl::StrCat(R"({"name": "SetProjectName", "args": [")", long_text, R"("]})");
  const std::string malformed =
      absl::StrCat(R"({"name": "SetProjectName", "args": [")", std::string(1000 * 1000, 'x'));
  const std::vector<Command> commands = {
      {"SetCanvasSize", R"({"name": "SetCanvasSize", "args": [30, 25]})",
       R"({"name": "SetCanvasSize", "args": [400, 390]})"},
      {"SetPlacementGrid", R"({"name": "SetPlacementGrid", "args": [13, 9]})", ""},
      {"SetCongestionGrid", R"({"name": "SetCongestionGrid", "args": [13, 9]})", ""},
      {"AllowHardMacrosOverStdCells", R"({"name": "AllowHardMacrosOverStdCells", "args": [true]})",
       "-"},
      {"AllowHardMacrosOverStdcells", R"({"name": "AllowHardMacrosOverStdcells", "args": [true]})",
       "-"},
      {"SetProjectName", R"({"name": "SetProjectName", "args": ["a project"]})", "-"},
      {"SetBlockName", R"({"name": "SetBlockName", "args": ["a block"]})", "-"},
      {"SetOverlapThreshold", R"({"name": "SetOverlapThreshold", "args": [0.25]})", "-"},
      {"SetCanvasBoundaryCheck", R"({"name": "SetCanvasBoundaryCheck", "args": [false]})", "-"},
      {"SetUseIncrementalCost", R"({"name": "SetUseIncrementalCost", "args": [true]})", ""},
      {"SetRoutesPerMicron", R"({"name": "SetRoutesPerMicron", "args": [10, 12]})", ""},
      {"SetCongestionSmoothRange", R"({"name": "SetCongestionSmoothRange", "args": [3]})", ""},
      {"SetMacroRoutingAllocation", R"({"name": "SetMacroRoutingAllocation", "args": [0.5, 0.6]})",
       ""},
      {"PlaceNode", R"({"name": "PlaceNode", "args": ["S0", 7]})", "-"},
      {"PlaceNodeHardMacro", R"({"name": "PlaceNode", "args": [%M1%, 3]})",
       R"({"name": "PlaceNode", "args": [%m2%, 3]})"},
      {"UpdateNodeCoordsHardMacro", R"({"name": "UpdateNodeCoords", "args": [%M0%, 7, 6]})",
       R"({"name": "UpdateNodeCoords", "args": [%m1%, 101, 77]})"},
      {"UpdateNodeCoordsByName", R"({"name": "UpdateNodeCoords", "args": ["S0", 12, 4]})", "-"},
      {"FixNodeCoord", R"({"name": "FixNodeCoord", "args": ["M1"]})", "-"},
      {"UnfixNodeCoord", R"({"name": "UnfixNodeCoord", "args": ["S1"]})", "-"},
      {"UnplaceNode", R"({"name": "UnplaceNode", "args": [%M0%]})",
       R"({"name": "UnplaceNode", "args": [%m1%]})"},
      {"UnplaceAllNodes", R"({"name": "UnplaceAllNodes"})", ""},
      {"UpdateMacroOrientation", R"({"name": "UpdateMacroOrientation", "args": ["M0", "FN"]})",
       R"({"name": "UpdateMacroOrientation", "args": ["m1", "FN"]})"},
      {"AddFakeNet", R"({"name": "AddFakeNet", "args": [2.5, [%M1%, %S1%]]})", "-"},
      {"OptimizeStdcells",
       R"({"name": "OptimizeStdcells", "args": [false, true, false, false, false, 1.0, [3], )"
       R"([0.5], [1.0], [1.0]]})",
       ""},
      {"SavePlacement", R"({"name": "SavePlacement", "args": ["%DIR%/out.plc", "a header"]})", "-"},
      {"SavePlacementPnr",
       R"({"name": "SavePlacementPnr", "args": ["%DIR%/out.tcl", "", "", "innovus", "new"]})", "-"},
      {"RestorePlacement", R"({"name": "RestorePlacement", "args": ["%DIR%/restore.plc"]})", ""},
      {"RestorePlacementRefusedLongLine",
       R"({"name": "RestorePlacement", "args": ["%DIR%/long_line.plc"]})", "-"},
      {"DisconnectNets", R"({"name": "DisconnectNets", "args": [[%S0%]]})",
       R"({"name": "DisconnectNets", "args": [[%c0%, %m1_p0%]]})"},
      {"DisconnectNetsOutOfRange", R"({"name": "DisconnectNets", "args": [[%S0%, 99]]})",
       R"({"name": "DisconnectNets", "args": [[%c0%, 99999]]})"},
      {"CreateBlockage", R"({"name": "CreateBlockage", "args": [0, 0, 4, 4, 0.5]})",
       R"({"name": "CreateBlockage", "args": [0, 0, 60, 60, 0.5]})"},
      {"MakeSoftMacrosSquare", R"({"name": "MakeSoftMacrosSquare"})", ""},
      {"AddAreaConstraint", R"({"name": "AddAreaConstraint", "args": [[%M0%], [0, 0, 10, 10]]})",
       R"({"name": "AddAreaConstraint", "args": [[%m1%, %m5%], [0, 0, 100, 100]]})"},
      {"ClearAreaConstraints", R"({"name": "ClearAreaConstraints"})", "-"},
      {"UpdatePortSides", R"({"name": "UpdatePortSides"})", ""},
      {"SnapPortsToEdges", R"({"name": "SnapPortsToEdges"})", "-"},
      {"GetCost", R"({"name": "GetCost"})", "-"},
      {"GetCongestionCost", R"({"name": "GetCongestionCost"})", ""},
      {"GetGridCellsDensity", R"({"name": "GetGridCellsDensity"})", "-"},
      {"GetNodeMask", R"({"name": "GetNodeMask", "args": ["M0"]})",
       R"({"name": "GetNodeMask", "args": ["m1"]})"},
      {"GetMacroAdjacency", R"({"name": "GetMacroAdjacency"})", ""},
      {"GetOverlapCost", R"({"name": "GetOverlapCost"})", ""},
      // Queries whose replies are made of what they read (each a few
      // allocations: the reply's value and its text).
      {"GetMacroAndClusteredPortAdjacency", R"({"name": "GetMacroAndClusteredPortAdjacency"})",
       "-"},
      {"GetAreaConstraint", R"({"name": "GetAreaConstraint", "args": [%M1%]})", "-"},
      {"GetBlockages", R"({"name": "GetBlockages"})", "-"},
      {"GetFakeNets", R"({"name": "GetFakeNets"})", "-"},
      {"GetMacroIndices", R"({"name": "GetMacroIndices"})", "-"},
      {"GetFanOutsOfNode", R"({"name": "GetFanOutsOfNode", "args": [%M0%]})", "-"},
      {"GetCanvasWidthHeight", R"({"name": "GetCanvasWidthHeight"})", "-"},
      {"GetNodeLocation", R"({"name": "GetNodeLocation", "args": [%M0%]})", "-"},
      {"GetProjectName", R"({"name": "GetProjectName"})", "-"},
      {"GetBlockName", R"({"name": "GetBlockName"})", "-"},
      {"GetSourceFilename", R"({"name": "GetSourceFilename"})", "-"},
      {"GetInitialPlacementFilename", R"({"name": "GetInitialPlacementFilename"})", "-"},
      {"GetMacroOrientation", R"({"name": "GetMacroOrientation", "args": [%M0%]})", "-"},
      {"GetNodeName", R"({"name": "GetNodeName", "args": [%M0%]})", "-"},
      {"GetNodeType", R"({"name": "GetNodeType", "args": [%M0%]})", "-"},
      {"GetHorizontalRoutingCongestion", R"({"name": "GetHorizontalRoutingCongestion"})", "-"},
      {"GetVerticalRoutingCongestion", R"({"name": "GetVerticalRoutingCongestion"})", "-"},
      {"LongTextArgument", long_name, "-"},
      {"MalformedRequest", malformed, "-"},
  };
  std::vector<Case> cases;
  for (const Command& command : commands) {
    cases.push_back({"Example", command.name, command.example});
  }
  // Served requests (the read path, see the choice at the top): one of 300
  // KB, more than a socket's buffer holds, in five pieces; one of the
  // longest length the loop takes, in seventeen; a malformed one in two.
  const auto set_project_name = [](size_t size) {
    const absl::string_view start = R"({"name": "SetProjectName", "args": [")";
    const absl::string_view end = R"("]})";
    return absl::StrCat(start, std::string(size - start.size() - end.size(), 'p'), end);
  };
  cases.push_back({"Example", "ServeInPieces", set_project_name(300 * 1000), {5}});
  cases.push_back({"Example", "ServeLongestRequest", set_project_name(kMaxRequestBytes), {17}});
  cases.push_back(
      {"Example", "ServeMalformedInPieces",
       absl::StrCat(R"({"name": "SetProjectName", "args": [")", std::string(30000, 'm')), {2}});
  // Objects of the object store, and a save written in place.
  cases.push_back({"Example", "SavePlacementObject",
                   R"({"name": "SavePlacement", "args": ["kl://plc/out.plc", "a header"]})"});
  cases.push_back({"Example", "RestorePlacementObject",
                   R"({"name": "RestorePlacement", "args": ["kl://plc/restore.plc"]})"});
  cases.push_back(
      {"Example", "SavePlacementInPlace",
       R"({"name": "SavePlacement", "args": ["%DIR%/locked/in_place.plc", "a header"]})",
       {0, /*without_dac_override=*/true}});
  for (const Command& command : commands) {
    if (command.macros == "-") continue;
    cases.push_back(
        {"Macros", command.name, command.macros.empty() ? command.example : command.macros});
  }
  // The export with groups, in each dialect.
  for (const auto& [tool, name] :
       {std::pair{"dct", "Dct"}, std::pair{"innovus", "Innovus"}, std::pair{"icc2", "Icc2"}}) {
    cases.push_back({"Groups", absl::StrCat("SavePlacementPnr", name),
                     absl::StrCat(R"({"name": "SavePlacementPnr", "args": ["%DIR%/pnr.tcl", )",
                                  R"("%INPUTS%/unclustered.pb.txt", "%INPUTS%/partition.txt", ")",
                                  tool, R"(", "a project"]})")});
  }
  // The export with groups of a richer unclustered netlist, in one dialect,
  // and its refusals: an unclustered netlist that cannot be read, and
  // partitions that do not fit the design.
  const auto export_with_groups = [](absl::string_view netlist, absl::string_view partition) {
    return absl::StrCat(R"({"name": "SavePlacementPnr", "args": ["%DIR%/pnr.tcl", "%INPUTS%/)",
                        netlist, R"(", "%INPUTS%/)", partition, R"(", "innovus", "a project"]})");
  };
  cases.push_back({"Groups", "SavePlacementPnrMacros",
                   export_with_groups("unclustered_macros.pb.txt", "partition_macros.txt")});
  cases.push_back({"Groups", "SavePlacementPnrMissingNetlist",
                   export_with_groups("missing.pb.txt", "partition.txt"), {},
                   "No such file or directory"});
  cases.push_back({"Groups", "SavePlacementPnrMissingGroup",
                   export_with_groups("unclustered.pb.txt", "partition_missing_group.txt"), {},
                   "Did not find group information"});
  cases.push_back({"Groups", "SavePlacementPnrUngroupedCell",
                   export_with_groups("unclustered_macros.pb.txt",
                                      "partition_ungrouped_cell.txt"),
                   {}, "Groups do not cover all std cells"});
  // An unclustered netlist that does not parse: the parser's error text.
  cases.push_back({"Groups", "SavePlacementPnrMalformedNetlist",
                   export_with_groups("partition.txt", "partition.txt"), {},
                   "Failed to parse text-format message"});
  // An unclustered netlist beyond the parser's bound: the refusal's text.
  cases.push_back({"Groups", "SavePlacementPnrOversizedNetlist",
                   export_with_groups("oversized.pb.txt", "partition.txt"), {},
                   "too large: 3221225472 bytes"});
  // Queries that bring up to date what an unarmed change before them left
  // stale (the prepared state is up to date: its set-up ends with GetCost).
  // With the incremental cost and the congestion map up to date, a move
  // queues its nets' connections: the next congestion query routes the
  // queued ones together instead of recomputing the map.
  cases.push_back({"Example", "GetCongestionCostAfterMove", R"({"name": "GetCongestionCost"})",
                   Path{0, false,
                        {R"({"name": "SetUseIncrementalCost", "args": [true]})",
                         R"({"name": "GetCongestionCost"})",
                         R"({"name": "UpdateNodeCoords", "args": [%M0%, 7, 6]})"}}});
  // A blockage that routing avoids (its rate 1): a grid's rebuild marks its
  // cells.
  cases.push_back({"Example", "SetCongestionGridRoutingBlockage",
                   R"({"name": "SetCongestionGrid", "args": [13, 9]})",
                   Path{0, false, {R"({"name": "CreateBlockage", "args": [0, 0, 4, 4, 1.0]})"}}});
  // A header longer than the save's first chunk.
  cases.push_back({"Example", "SavePlacementLongHeader",
                   absl::StrCat(R"({"name": "SavePlacement", "args": ["%DIR%/out.plc", ")",
                                std::string(70 * 1000, 'h'), R"("]})")});
  // The kept sums of the largest cells (engine/utils/top_k_sum.h): a query
  // after a scan and a few changes builds the index (one map is enough: the
  // density's and the congestion's are the same code). On the 200 macros a
  // macro's move changes few enough of the grid's cells.
  cases.push_back({"Macros", "GetDensityCostAfterMove", R"({"name": "GetDensityCost"})",
                   Path{0, false,
                        {R"({"name": "GetDensityCost"})",
                         R"({"name": "UpdateNodeCoords", "args": [%m1%, 101, 77]})"}}});
  // Refusals: each builds its failure's text, and changes nothing. They do
  // not depend on the design: the example netlist only. Each names what its
  // reply says, so that the case stays aimed at its refusal.
  struct Refusal {
    std::string name;
    std::string request;
    std::string reply_has;
    std::vector<std::string> set_up = {};
  };
  const std::vector<Refusal> refusals = {
      // The engine's.
      {"PlaceNodeIndexOutOfRange", R"({"name": "PlaceNode", "args": [99999, 0]})",
       "Node index 99999 out of range"},
      {"PlaceNodeCellOutOfRange", R"({"name": "PlaceNode", "args": [%M0%, 99999]})",
       "Grid cell index 99999 out of range"},
      {"PlaceNodeNoSuchName", R"({"name": "PlaceNode", "args": ["nosuch", 0]})", "nosuch"},
      {"UpdateNodeCoordsMacroPin", R"({"name": "UpdateNodeCoords", "args": [%M0/P0%, 7, 6]})",
       "Cannot place macro pin"},
      {"UpdateNodeCoordsOutsideCanvas", R"({"name": "UpdateNodeCoords", "args": [%S0%, 1e6, 1e6]})",
       "outside of the placement area"},
      {"UpdateNodeCoordsMacroOutsideCanvas",
       R"({"name": "UpdateNodeCoords", "args": [%M0%, 1e6, 1e6]})", "M0"},
      {"FixNodeCoordMacroPin", R"({"name": "FixNodeCoord", "args": [%M0/P0%]})",
       "Cannot fix macro pin"},
      {"FixNodeCoordUnplaced", R"({"name": "FixNodeCoord", "args": [%S0%]})",
       "Cannot fix an unplaced node", {R"({"name": "UnplaceNode", "args": [%S0%]})"}},
      {"FixNodeCoordNoSuchName", R"({"name": "FixNodeCoord", "args": ["nosuch"]})", "nosuch"},
      {"UnfixNodeCoordMacroPin", R"({"name": "UnfixNodeCoord", "args": [%M0/P0%]})",
       "Cannot unfix macro pin"},
      {"UnfixNodeCoordNoSuchName", R"({"name": "UnfixNodeCoord", "args": ["nosuch"]})",
       "nosuch"},
      {"UnplaceNodeMacroPin", R"({"name": "UnplaceNode", "args": [%M0/P0%]})",
       "Cannot unplace macro pin"},
      {"UnplaceNodeFixed", R"({"name": "UnplaceNode", "args": [%S1%]})",
       "Cannot unplace fixed node"},
      {"UpdateMacroOrientationNotMacro",
       R"({"name": "UpdateMacroOrientation", "args": ["S0", "FN"]})",
       "Can set orientation for macros only"},
      {"UpdateMacroOrientationNoSuchOrientation",
       R"({"name": "UpdateMacroOrientation", "args": ["M0", "XX"]})",
       "XX is not one of expected orientation enums"},
      {"UpdateMacroOrientationNoSuchName",
       R"({"name": "UpdateMacroOrientation", "args": ["nosuch", "N"]})", "nosuch"},
      {"SetCanvasSizeEmpty", R"({"name": "SetCanvasSize", "args": [0, 0]})", "ok\":false"},
      {"SetPlacementGridEmpty", R"({"name": "SetPlacementGrid", "args": [0, 0]})",
       "ok\":false"},
      {"AddAreaConstraintShortRectangle",
       R"({"name": "AddAreaConstraint", "args": [[%M0%], [0, 0, 10]]})", "ok\":false"},
      {"OptimizeStdcellsUnevenStages",
       R"({"name": "OptimizeStdcells", "args": [false, true, false, false, false, 1.0, [3, 4], )"
       R"([0.5], [1.0], [1.0]]})",
       "ok\":false"},
      {"SavePlacementPnrNoSuchTool",
       R"({"name": "SavePlacementPnr", "args": ["%DIR%/out.tcl", "", "", "nosuch", "p"]})",
       "Unsupported tool"},
      {"RestorePlacementMalformed",
       R"({"name": "RestorePlacement", "args": ["%DIR%/malformed.plc"]})", "Error reading line"},
      {"RestorePlacementEmpty", R"({"name": "RestorePlacement", "args": ["%DIR%/empty.plc"]})",
       "No lines read from placement file"},
      // The request's shape and its arguments' kinds.
      {"RequestNotAnObject", "[1, 2]", "A request must be a JSON object"},
      {"RequestNameNotText", R"({"name": 5})", "ok\":false"},
      {"RequestUnknownCommand", R"({"name": "NoSuch"})", "Unknown function: NoSuch"},
      {"RequestArgsNotArray", R"({"name": "GetCost", "args": 5})", "must be an array"},
      {"RequestArgumentOfOtherKind", R"({"name": "PlaceNode", "args": ["S0", [1]]})",
       "PlaceNode: argument 1"},
      {"RequestListElementOfOtherKind", R"({"name": "DisconnectNets", "args": [[1, "a"]]})",
       "DisconnectNets: argument 0"},
      {"RequestIntOutOfRange", R"({"name": "PlaceNode", "args": [1, 3000000000]})",
       "PlaceNode: argument 1"},
      {"RequestInvalidUtf8", "{\"name\": \"Get\xff\xfe" "Cost", "Json Parse Error"},
      // Values of every kind, nested, in arguments the command does not read.
      {"RequestNestedValues",
       R"({"name": "GetArea", "args": [[1, [2.5, "x", null]], )"
       R"({"i": 1, "d": 2.5, "s": "text", "b": true, "n": null, "a": [1], "o": {"k": 2}}]})",
       ""},
      {"RequestUnicodeEscapes",
       R"({"name": "SetProjectName", "args": ["caf\u00e9 \u00e9t\u00e9 \ud83d\ude00"]})",
       ""},
      // Objects of the object store, and files.
      {"SavePlacementObjectNoBucket", R"({"name": "SavePlacement", "args": ["kl:///x", "h"]})",
       "Object name has no bucket"},
      {"SavePlacementObjectNoObject", R"({"name": "SavePlacement", "args": ["kl://plc/", "h"]})",
       "Object name has no object"},
      {"RestorePlacementMissingObject",
       R"({"name": "RestorePlacement", "args": ["kl://plc/a b%.plc"]})", "ok\":false"},
      {"SavePlacementNulInName",
       R"({"name": "SavePlacement", "args": ["%DIR%/a\u0000b.plc", "h"]})", "ok\":false"},
      {"RestorePlacementDirectory", R"({"name": "RestorePlacement", "args": ["%DIR%/locked"]})",
       "ok\":false"},
      {"RestorePlacementMissingFile",
       R"({"name": "RestorePlacement", "args": ["%DIR%/missing.plc"]})",
       "No such file or directory"},
      {"RestorePlacementUnknownOrientation",
       R"({"name": "RestorePlacement", "args": ["%DIR%/unknown_orientation.plc"]})",
       "NOT_AN_ORIENTATION_NAME"},
      // A file of the kernel's proc file system: refused before it is opened.
      {"RestorePlacementKernelFile",
       R"({"name": "RestorePlacement", "args": ["/proc/self/pagemap"]})",
       "it is a file of the kernel's proc file system"},
      {"RestorePlacementCharacterDevice",
       R"({"name": "RestorePlacement", "args": ["/dev/null"]})",
       "it is a character device"},
      {"SavePlacementNameTooLong",
       absl::StrCat(R"({"name": "SavePlacement", "args": ["%DIR%/)", std::string(300, 'x'),
                    R"(.plc", "h"]})"),
       "File name too long"},
      {"SavePlacementDeviceFull", R"({"name": "SavePlacement", "args": ["/dev/full", "h"]})",
       "ok\":false"},
  };
  for (const Refusal& refusal : refusals) {
    cases.push_back({"Example", refusal.name, refusal.request, Path{0, false, refusal.set_up},
                     refusal.reply_has});
  }
  // Saves refused by what lies at their names (see MakeDesign): what another
  // user planted in a sticky directory that all may write, reached through
  // a link that is followed; a block device; a new name in a directory where
  // the child may not create files. Their long names are copied where a
  // short one stays in place.
  const auto save = [](absl::string_view name) {
    return absl::StrCat(R"({"name": "SavePlacement", "args": ["%DIR%/)", name, R"(", "h"]})");
  };
  cases.push_back({"Example", "SavePlacementPlantedFifo",
                   save("to_shared/a_planted_fifo_of_another_user"), {}, "not opening"});
  cases.push_back({"Example", "SavePlacementPlantedFile", save("shared/planted.plc"), {},
                   "not replacing"});
  cases.push_back({"Example", "SavePlacementPlantedLink", save("shared/planted_link/x.plc"), {},
                   "not following"});
  cases.push_back({"Example", "SavePlacementBlockDevice", save("block_device"), {},
                   "it is a block device", "block_device"});
  cases.push_back({"Example", "SavePlacementNewFileRefused",
                   save("locked/a_new_file_with_a_long_name.plc"),
                   {0, /*without_dac_override=*/true}, "Permission denied"});
  // A log file begun by a request (Path::log_files): a refused setting logs
  // a WARNING line, which begins the WARNING log file (the INFO file is the
  // test process's own, begun at its start, and the child inherits it). The
  // line is lost when the file cannot be begun, and the reply stays.
  cases.push_back({"Example", "LogFilesBegunByAWarning",
                   R"({"name": "SetCongestionSmoothRange", "args": [-1]})",
                   Path{0, false, {}, /*log_files=*/true}});
  // Lines of functions the table fails elsewhere, reached by requests of
  // their own (each a few dozen points).
  std::vector<Refusal> more = {
      // A command name of another kind than text: its error text.
      {"RequestNameArray", R"({"name": ["NumNodes"]})", "Command name: Expected a text"},
      {"RequestNameNumber", R"({"name": 3.5})", "Unknown function: 3.5"},
      // A port without a cell (every node unplaced): the error text, with the
      // port's netlist entry.
      {"GetMacroAndClusteredPortAdjacencyUnplaced",
       R"({"name": "GetMacroAndClusteredPortAdjacency"})", "GetGridCellOfNode failed",
       {R"({"name": "UnplaceAllNodes"})"}},
      // A second area of a macro: its list grows.
      {"AddAreaConstraintSecondArea",
       R"({"name": "AddAreaConstraint", "args": [[%M0%], [1, 1, 9, 9]]})", "",
       {R"({"name": "AddAreaConstraint", "args": [[%M0%], [0, 0, 10, 10]]})"}},
      // A pair of numbers as the reply.
      {"GetCongestionCostThreshold", R"({"name": "GetCongestionCostThreshold", "args": [0.01]})",
       ""},
      // An integer argument given as a number beyond the integers: its text.
      {"RequestIntAsLargeDouble", R"({"name": "PlaceNode", "args": [1, 2.5e10]})",
       "PlaceNode: argument 1"},
      // Names longer than a string holds in place, where the names above
      // and the designs' own fit: the name looked up, the block's name and
      // an object's name escaped into its path.
      {"PlaceNodeNoSuchLongName",
       R"({"name": "PlaceNode", "args": ["a node name longer than a short string", 0]})",
       "a node name longer than a short string"},
      {"SetBlockNameLong",
       R"({"name": "SetBlockName", "args": ["a block name longer than a short string"]})", ""},
      {"RestorePlacementMissingObjectLongName",
       R"({"name": "RestorePlacement", "args": ["kl://plc/a missing object with a long name.plc"]})",
       "ok\":false"},
  };
  // A macro's list of areas grown to 170 in one request: the list's room
  // grows into new storage (up to about 120 areas it grows in the room it
  // has, and its line is not failed).
  std::vector<std::string> many_m0(170, "%M0%");
  more.push_back({"AddAreaConstraintManyAreas",
                  absl::StrCat(R"({"name": "AddAreaConstraint", "args": [[)",
                               absl::StrJoin(many_m0, ", "), R"(], [1, 1, 9, 9]]})"),
                  ""});
  // Nesting deeper than the parser's stack holds in place (32 frames): its
  // stack moves to the heap, at an array's level in one request and at an
  // object's in the other.
  std::string nested_arrays, nested_objects;
  for (int i = 0; i < 33; ++i) {
    nested_arrays = absl::StrCat("[", nested_arrays, "]");
    nested_objects = absl::StrCat(R"({"k": )", nested_objects.empty() ? "1" : nested_objects,
                                  "}");
  }
  more.push_back({"RequestNestedArraysDeep",
                  absl::StrCat(R"({"name": "GetArea", "args": [[)", nested_arrays, "]]}"), ""});
  more.push_back({"RequestNestedObjectsDeep",
                  absl::StrCat(R"({"name": "GetArea", "args": [)", nested_objects, "]}"), ""});
  // Macros' outlines grown beyond the integer grid of the overlap's union
  // by a threshold far below zero: the union's error text (the macros are
  // left out, and the cost says so in a log line).
  more.push_back({"GetOverlapCostBeyondTheGrid", R"({"name": "GetOverlapCost"})", "",
                  {R"({"name": "SetOverlapThreshold", "args": [-1e300]})"}});
  // Requests of bytes that are not UTF-8, echoed in the reply as U+FFFD
  // (three bytes for one): the echo outgrows the request's length at a
  // replacement in one, and at the text that follows them in the other.
  more.push_back({"RequestInvalidUtf8Replacements",
                  absl::StrCat(std::string(10, 'a'), std::string(20, '\xff')),
                  "Json Parse Error"});
  more.push_back({"RequestInvalidUtf8ThenText",
                  absl::StrCat(std::string(20, '\xff'), std::string(100, 'a')),
                  "Json Parse Error"});
  for (const Refusal& refusal : more) {
    cases.push_back({"Example", refusal.name, refusal.request, Path{0, false, refusal.set_up},
                     refusal.reply_has});
  }
  return cases;
}

// ---------------------------------------------------------------------------
// The run.

struct Tally {
  std::string label;
  int64_t points = 0;
  int64_t unsound = 0;
  // The sound outcomes: "Out of memory" replies, successes, ends.
  int64_t replies = 0;
  int64_t successes = 0;
  int64_t ends = 0;
  double seconds = 0;
};

std::vector<Tally>& Tallies() {
  static auto* const tallies = new std::vector<Tally>();
  return *tallies;
}

// Prints the allocation points of every request at the end of the run.
class PointsReport : public ::testing::Environment {
 public:
  void SetUp() override {
    // A child's log lines go to its standard error (a file the parent
    // reads), not to log files of its own; the failure handler says when
    // its report is complete.
    absl::SetFlag(&FLAGS_logtostderr, true);
    FLAGS_test_indicate_sighandler_done = true;
    ASSERT_EQ(ThreadCount(), 1) << "the test process must have one thread when it forks";
    ASSERT_NE(ScratchRoot(), "") << "no scratch directory under TEST_TMPDIR";
  }
  void TearDown() override {
    ObjectStore::StopIfStarted();
    if (!ScratchRoot().empty()) RemoveTree(ScratchRoot());
    if (Tallies().empty()) return;
    std::map<std::string, Tally> per_design;
    std::printf(
        "Allocation points per request (points; unsound; sound: \"Out of memory\" replies, "
        "successes, ends; seconds):\n");
    const auto print = [](const Tally& t) {
      std::printf("  %-45s %6lld %6lld %6lld %6lld %6lld %7.2f\n", t.label.c_str(),
                  static_cast<long long>(t.points), static_cast<long long>(t.unsound),
                  static_cast<long long>(t.replies), static_cast<long long>(t.successes),
                  static_cast<long long>(t.ends), t.seconds);
    };
    for (const Tally& tally : Tallies()) {
      print(tally);
      Tally& sums = per_design[tally.label.substr(0, tally.label.find('_'))];
      sums.points += tally.points;
      sums.unsound += tally.unsound;
      sums.replies += tally.replies;
      sums.successes += tally.successes;
      sums.ends += tally.ends;
      sums.seconds += tally.seconds;
    }
    for (auto& [design, sums] : per_design) {
      sums.label = design + " (all)";
      print(sums);
    }
    std::fflush(stdout);
  }
};

[[maybe_unused]] ::testing::Environment* const kPointsReport =
    ::testing::AddGlobalTestEnvironment(new PointsReport);

// The record of the failed allocation, in memory shared with the children;
// null when it cannot be mapped.
FailureRecord* SharedRecord() {
  static FailureRecord* const record = [] {
    void* const shared = mmap(nullptr, sizeof(FailureRecord), PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return shared == MAP_FAILED ? nullptr : static_cast<FailureRecord*>(shared);
  }();
  return record;
}

class AllocationFailureTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { ASSERT_NE(shared_record_, nullptr) << strerror(errno); }

  FailureRecord* const shared_record_ = SharedRecord();
};

TEST_P(AllocationFailureTest, EveryAllocationEndsSoundly) {
  const Case& c = GetParam();
  const std::string label = absl::StrCat(c.design, "_", c.name);
  const auto start = std::chrono::steady_clock::now();
  Design* const design = PreparedDesign(c.design);
  ASSERT_NE(design, nullptr);
  ASSERT_EQ(ThreadCount(), 1) << "the test process must have one thread when it forks";
  const std::string request = Expand(c.request, *design);
  if (!c.needs.empty()) {
    struct stat st;
    if (lstat((design->files_dir + "/" + c.needs).c_str(), &st) != 0) {
      GTEST_SKIP() << "The system did not let the test make " << c.needs << " (see MakeDesign)";
    }
  }
  Path path = c.path;
  for (std::string& step : path.set_up) step = Expand(step, *design);
  ASSERT_TRUE(path.set_up.empty() || path.pieces == 0) << "a set-up on the served path";
  if (path.pieces > 0) {
    ASSERT_LE((request.size() + path.pieces - 1) / path.pieces, kPieceBytes);
    int fds[2];
    const std::string why = MakeServeSockets(&request, path.pieces, fds);
    if (!why.empty()) {
      GTEST_SKIP() << "A served request is queued whole before the child serves it, which this "
                      "process may not do: "
                   << why;
    }
    close(fds[0]);
    close(fds[1]);
  }

  // The answers before, and the run without a failure.
  Expected expected;
  expected.files_before = ListFiles(*design);
  const ChildRun before = RunInChild(*design, nullptr, 0, shared_record_, path, /*full=*/true);
  ASSERT_GT(before.fields.size(), kDestroyed) << ExitText(before) << "\n" << before.stderr_text;
  expected.answers_before = before.fields[kAnswers];
  expected.answers_before_text = before.fields[kAnswersText];
  const ChildRun reference =
      RunInChild(*design, &request, 0, shared_record_, path, /*full=*/true);
  ASSERT_GT(reference.fields.size(), kDestroyed)
      << "the run without a failure: " << ExitText(reference) << "\n"
      << reference.stderr_text;
  expected.reply = reference.fields[kReply];
  expected.reply_digest = reference.fields[kReplyDigest];
  expected.answers_after = reference.fields[kAnswers];
  expected.answers_after_text = reference.fields[kAnswersText];
  expected.files_after = reference.files;
  ASSERT_FALSE(HasHiddenFile(reference.files)) << FormatListing(reference.files);
  if (path.log_files) {
    // The request begins log files, each whole.
    int log_files = 0;
    ASSERT_TRUE(absl::SimpleAtoi(reference.fields[kLogFiles], &log_files))
        << reference.fields[kLogFiles];
    ASSERT_GE(log_files, 1) << "the request begins no log file";
  }
  ASSERT_FALSE(IsOutOfMemoryReply(expected.reply)) << expected.reply;
  EXPECT_THAT(expected.reply, HasSubstr(c.reply_has));
  if (path.pieces > 0) {
    // The served runs: one reply each, the next request answered.
    for (const ChildRun* run : {&before, &reference}) {
      ASSERT_TRUE(run->conversation.next_reply_came) << ExitText(*run) << "\n" << run->stderr_text;
      ASSERT_TRUE(run->conversation.more.empty()) << Shown(run->conversation.more[0]);
    }
    ASSERT_TRUE(reference.conversation.reply_came);
    expected.next_reply_before = before.conversation.next_reply;
    expected.next_reply_after = reference.conversation.next_reply;
  }
  const auto file = [](const Listing& listing, absl::string_view name) {
    const auto it = std::find_if(listing.begin(), listing.end(),
                                 [&](const FileState& f) { return f.name == name; });
    return it == listing.end() ? FileState() : *it;
  };
  if (path.without_dac_override && !absl::StrContains(expected.reply, R"("ok":false)")) {
    // The save was written in place: the file changed, its inode stayed.
    const FileState old_file = file(expected.files_before, "locked/in_place.plc");
    const FileState new_file = file(expected.files_after, "locked/in_place.plc");
    ASSERT_NE(old_file.inode, 0u) << FormatListing(expected.files_before);
    EXPECT_EQ(new_file.inode, old_file.inode);
    EXPECT_NE(new_file.content, old_file.content);
  }
  if (c.design == "Groups" && c.reply_has.empty()) {
    // The script has the groups' cells (the last of the unclustered netlist
    // included).
    const std::string script = file(expected.files_after, "pnr.tcl").content;
    for (const absl::string_view line : kGroupLines) {
      EXPECT_THAT(script, HasSubstr(absl::StrCat("# Start of group: Grp_", line, "\n")));
    }
    EXPECT_THAT(script, HasSubstr(absl::StrContains(request, "unclustered_macros") ? " cell_3_"
                                                                                     : " u2"));
  }
  RestoreFiles(*design, expected.files_before);

  // QUORIX_FAIL_ALLOCATION=n: that allocation alone, shown in full.
  int64_t only = 0;
  if (const char* n = std::getenv("QUORIX_FAIL_ALLOCATION")) {
    ASSERT_TRUE(absl::SimpleAtoi(n, &only) && only > 0) << "QUORIX_FAIL_ALLOCATION=" << n;
  }
  const char* details = std::getenv("QUORIX_ALLOCATION_FAILURE_DETAILS");
  const size_t shown_in_full =
      only > 0 || (details != nullptr && absl::string_view(details) == "all") ? SIZE_MAX : 3;
  const bool print_sites = details != nullptr && absl::string_view(details) == "sites";

  // Unsound points by kind and first frame, and the full accounts.
  std::map<std::string, std::vector<int64_t>> unsound;
  std::string accounts;
  size_t accounted = 0;
  int64_t unsound_points = 0;
  int64_t points = 0;
  Tally tally;
  constexpr int64_t kMaxPoints = 200000;
  expected.files_before = ListFiles(*design);
  for (int64_t n = only > 0 ? only : 1; n <= kMaxPoints; ++n) {
    const ChildRun run = RunInChild(*design, &request, n, shared_record_, path);
    // A child that ended before its report cannot say whether it reached the
    // n-th allocation: the record, written at the failure, does. A served
    // request reached it when it had failed by the time of the reply (an
    // allocation after the reply is one of the next request's).
    const bool reached = run.served && run.conversation.reply_came
                             ? run.conversation.failed_in_request
                             : run.failed || run.record.entry_point != nullptr;
    std::string sound_kind;
    const std::string kind = Judge(expected, run, &sound_kind);
    if (print_sites && reached) {
      std::printf("%s %lld: %s: %s\n", label.c_str(), static_cast<long long>(n),
                  kind.empty() ? sound_kind.c_str() : kind.c_str(),
                  FirstOwnFrame(run.record).c_str());
    }
    if (reached && kind.empty()) {
      if (sound_kind == "success") ++tally.successes;
      if (sound_kind == "out of memory reply") ++tally.replies;
      if (sound_kind == "end out of memory") ++tally.ends;
    }
    if (!kind.empty()) {
      ++unsound_points;
      const std::string where = run.record.entry_point != nullptr
                                    ? FirstOwnFrame(run.record)
                                    : std::string("(no allocation failed)");
      unsound[absl::StrCat(kind, " at ", where)].push_back(n);
      if (accounted < shown_in_full) {
        // Once more in full, for the text of the reply and the answers.
        RestoreFiles(*design, expected.files_before);
        expected.files_before = ListFiles(*design);
        const ChildRun again =
            RunInChild(*design, &request, n, shared_record_, path, /*full=*/true);
        accounts += Account(label, n, expected, again, kind);
        ++accounted;
      }
    }
    if (!SameFiles(run.files, expected.files_before, /*exact=*/true)) {
      RestoreFiles(*design, expected.files_before);
      expected.files_before = ListFiles(*design);
    }
    if (!reached) {
      points = n - 1;
      break;
    }
    points = n;
    if (only > 0) break;
  }
  EXPECT_LT(points, kMaxPoints) << label << " did not complete within " << kMaxPoints
                                << " allocations";
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  tally.label = label;
  tally.points = points;
  tally.unsound = unsound_points;
  tally.seconds = seconds;
  Tallies().push_back(tally);
  if (unsound_points > 0) {
    std::string summary;
    for (const auto& [what, ns] : unsound) {
      std::string list;
      for (size_t i = 0; i < ns.size();) {
        size_t j = i;
        while (j + 1 < ns.size() && ns[j + 1] == ns[j] + 1) ++j;
        if (!list.empty()) list += ", ";
        absl::StrAppend(&list, ns[i]);
        if (j > i) absl::StrAppend(&list, "-", ns[j]);
        i = j + 1;
      }
      absl::StrAppend(&summary, "  ", list, ": ", what, "\n");
    }
    ADD_FAILURE() << label << ": " << unsound_points << " of " << points
                  << " allocation points end unsoundly (request: " << Shown(request, 160)
                  << ", reply without a failure: " << Shown(expected.reply, 160) << ")\n"
                  << summary << accounts;
  }
}

INSTANTIATE_TEST_SUITE_P(Requests, AllocationFailureTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return absl::StrCat(info.param.design, "_", info.param.name);
                         });

// The request reader of every back end (jsoncpp_shim/json_shim.h), each of
// its allocations failed in turn, in this process (a parse changes nothing
// that outlives it): it throws std::bad_alloc with the output null, or
// gives what it gives without the failure. Never a parse error made of the
// failure (jsoncpp's "Failed to allocate", "std::bad_alloc"), never another
// exception. One exception, jsoncpp's own: its reader (back ends 0 and 2,
// which the evaluator does not use) reads a number through a string stream,
// which swallows the failure and reports the number as malformed.
TEST(ReaderAllocationFailureTest, EveryBackEndThrowsBadAllocOrParsesAsWithout) {
  FailureRecord record;
  const std::vector<std::string> documents = {
      R"({"name": "UpdateNodeCoords", "args": ["a node", 1.5, -2, [true, null, {"k": "v"}]]})",
      R"({"name": "SetProjectName", "args": ["\u00e9\ud83d\ude00 and more text"]})",
      R"({"name": "NumNodes", "args": [1, 2,)",
  };
  for (const int backend : {0, 1, 2}) {
    jsoncpp_shim::CharReaderBuilder builder;
    builder.Backend = backend;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    for (const std::string& document : documents) {
      SCOPED_TRACE(absl::StrCat("back end ", backend, ", ", document));
      const char* const begin = document.data();
      const char* const end = begin + document.size();
      Json::Value expected;
      Json::String expected_errors;
      const bool expected_ok = reader->parse(begin, end, &expected, &expected_errors);
      int64_t n = 1;
      for (; n < 10000; ++n) {
        Json::Value value(Json::arrayValue);
        Json::String errors;
        bool ok = false;
        bool threw = false;
        allocation_failure::Arm(n, &record);
        try {
          ok = reader->parse(begin, end, &value, &errors);
        } catch (const std::bad_alloc&) {
          threw = true;
        }
        const allocation_failure::Counts counts = allocation_failure::Disarm();
        if (threw) {
          EXPECT_TRUE(value.isNull()) << "allocation " << n;
        } else if (backend != 1 && counts.failed && !ok && expected_ok &&
                   absl::StrContains(errors, "is not a number")) {
          // jsoncpp's number stream (see above).
        } else {
          EXPECT_EQ(ok, expected_ok) << "allocation " << n << ": " << errors;
          EXPECT_EQ(errors, expected_errors) << "allocation " << n;
          if (expected_ok) {
            EXPECT_EQ(value, expected) << "allocation " << n;
          }
        }
        if (!counts.failed) break;
      }
      EXPECT_GT(n, 1) << "the parse allocates";
    }
  }
}

// Serve's own allocations, each failed in turn: the buffers that its first
// call makes and the status it returns when the controller has gone. Serve
// throws nothing: it returns UNAVAILABLE (with its message, or none when
// that could not be allocated), or the process ends with the out-of-memory
// report when the buffers cannot be made.
TEST(ServeAllocationFailureTest, EveryAllocationOfServeEndsSoundly) {
  Design* const design = PreparedDesign("Example");
  ASSERT_NE(design, nullptr);
  FailureRecord* const record = SharedRecord();
  ASSERT_NE(record, nullptr);
  ASSERT_EQ(ThreadCount(), 1) << "the test process must have one thread when it forks";
  constexpr absl::string_view kClosed = "The controller closed the connection";
  int64_t n = 1;
  for (; n < 1000; ++n) {
    SCOPED_TRACE(absl::StrCat("allocation ", n));
    *record = FailureRecord();
    const Forked run = RunForked(design->stderr_path, [&](int out_fd) {
      int ends[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
      close(ends[1]);  // the controller has gone
      RequestLoop loop(design->plc.get());
      allocation_failure::Arm(n, record);
      const absl::Status status = loop.Serve(ends[0]);
      const allocation_failure::Counts counts = allocation_failure::Disarm();
      WriteAll(out_fd, absl::StrCat(counts.failed ? "failed " : "completed ",
                                    absl::StatusCodeToString(status.code()), ": ",
                                    status.message()));
    });
    if (EndedOutOfMemory(run.timed_out, run.wait_status, run.stderr_text)) {
      EXPECT_THAT(run.stderr_text, HasSubstr("Out of memory before the first request"));
      EXPECT_THAT(run.stderr_text, HasSubstr("Signal handler completed\n"));
      continue;
    }
    ASSERT_TRUE(WIFEXITED(run.wait_status) && WEXITSTATUS(run.wait_status) == 0)
        << ExitText(run.timed_out, run.wait_status) << "\n"
        << run.stderr_text << "stack of the failed allocation:\n"
        << allocation_failure::SymbolizedStack(*record);
    if (absl::StartsWith(run.output, "completed ")) {
      EXPECT_EQ(run.output, absl::StrCat("completed UNAVAILABLE: ", kClosed));
      break;
    }
    EXPECT_THAT(run.output, AnyOf(absl::StrCat("failed UNAVAILABLE: ", kClosed),
                                  "failed UNAVAILABLE: "));
  }
  // Its buffers and the end's status: at least three allocations.
  EXPECT_GE(n, 4);
  EXPECT_LT(n, 1000);
}

// The process end, each of its allocations failed in turn: from the
// controller closing through the exit handlers and the destructors of
// objects with static storage. The child serves a connection whose
// controller has gone (the loop's buffers made before, unarmed), logs the
// "Stopping:" line and calls exit(1), as the evaluator's main() does, all
// armed. Every try must end with exit status 1, the evaluator's normal end:
// never std::terminate (std::bad_alloc out of an exit handler or a static
// destructor ended the process by SIGABRT), never a crash. The points end
// with the first try whose n-th allocation is never reached.
TEST(EndAllocationFailureTest, EveryAllocationOfTheEndEndsWithTheNormalStatus) {
  Design* const design = PreparedDesign("Example");
  ASSERT_NE(design, nullptr);
  FailureRecord* const record = SharedRecord();
  ASSERT_NE(record, nullptr);
  ASSERT_EQ(ThreadCount(), 1) << "the test process must have one thread when it forks";
  int64_t n = 1;
  for (; n < 1000; ++n) {
    SCOPED_TRACE(absl::StrCat("allocation ", n));
    *record = FailureRecord();
    const Forked run = RunForked(design->stderr_path, [&](int /*out_fd*/) {
      int ends[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
      close(ends[1]);  // the controller has gone
      RequestLoop loop(design->plc.get());
      (void)loop.AnswerRequest(R"({"name": "NumNodes"})");
      allocation_failure::Arm(n, record);
      const absl::Status ended = loop.Serve(ends[0]);
      LOG(INFO) << "Stopping: " << base_logging::LogEscaped(ended.message());
      std::exit(1);
    });
    const bool reached = record->entry_point != nullptr;
    ASSERT_FALSE(run.timed_out) << run.stderr_text;
    ASSERT_TRUE(WIFEXITED(run.wait_status) && WEXITSTATUS(run.wait_status) == 1)
        << ExitText(run.timed_out, run.wait_status) << "\n"
        << run.stderr_text << "stack of the failed allocation:\n"
        << allocation_failure::SymbolizedStack(*record);
    EXPECT_THAT(run.stderr_text, Not(HasSubstr("terminate called")));
    if (!reached) {
      // Without a failure the end is whole: its last line was written.
      EXPECT_THAT(run.stderr_text, HasSubstr("] Stopping: The controller closed the connection\n"));
      break;
    }
  }
  std::printf("The end: %lld allocation points\n", static_cast<long long>(n - 1));
  // The status's message at least.
  EXPECT_GE(n, 2);
  EXPECT_LT(n, 1000);
}

}  // namespace
}  // namespace frontend
