// Running out of memory at every allocation of a request.
//
// Each request of the tables below runs on a prepared evaluator state (a
// netlist loaded, set-up requests answered) with its first allocation
// failing, then its second, and so on, until the request completes without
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
//     every file is as before or as the run without the failure left it.
// Never a crash, an uncaught exception, a failure reply over a change, a
// reply that says nothing, a touched file, or a hidden file (".<name>.new-…")
// left behind.
//
// Choice: every try runs in a child forked from the prepared process, so a
// try costs a fork and the request, not a start-up and a netlist load; the
// test process starts no thread before it forks (checked), so the child's
// single thread holds no lock another thread held. The child arms its
// thread, answers the request through RequestLoop::AnswerRequest (the path
// and buffers of a served request), disarms, then reports the reply and
// every answer (read through the PlacementCost API, disarmed) on a pipe and
// destroys the loop and the cost object, so that a broken container that is
// freed shows too. Its standard error goes to a file that the parent reads.
// The record of the failed allocation (its stack) lies in memory shared
// with the parent, which symbolizes it: it survives a child that crashes.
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
// The test also runs in the sanitized tree (frontend_allocation_failure_test),
// where AddressSanitizer sees what a broken container writes beyond its
// block; there malloc's failures are injected under its allocator, but the
// functions it intercepts whole (strdup and the like) fail nowhere.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include "base/logging.h"
#include "base/process_state.h"
#include "engine/placement_cost.h"
#include "engine/synthetic_netlist.h"
#include "base/allocation_failure_injector.h"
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

bool WriteAll(int fd, absl::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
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
// The scratch directory of saves and restores.

struct FileState {
  std::string name;
  mode_t mode = 0;
  ino_t inode = 0;
  int64_t mtime_ns = 0;
  std::string content;  // regular files only
};
using Listing = std::vector<FileState>;

Listing ListDirectory(const std::string& dir) {
  Listing listing;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return listing;
  while (const dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    FileState file;
    file.name = name;
    struct stat st;
    const std::string path = dir + "/" + name;
    if (lstat(path.c_str(), &st) == 0) {
      file.mode = st.st_mode;
      file.inode = st.st_ino;
      file.mtime_ns = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
      if (S_ISREG(st.st_mode)) file.content = ReadWholeFile(path);
    }
    listing.push_back(std::move(file));
  }
  closedir(d);
  std::sort(listing.begin(), listing.end(),
            [](const FileState& a, const FileState& b) { return a.name < b.name; });
  return listing;
}

std::string FormatListing(const Listing& listing) {
  std::string text;
  for (const FileState& file : listing) {
    char mode[16];
    std::snprintf(mode, sizeof(mode), "%06o", static_cast<unsigned>(file.mode));
    absl::StrAppend(&text, "      ", mode, " inode ", file.inode, " ", file.content.size(),
                    " bytes ", file.name, "\n");
  }
  return text.empty() ? "      (empty)\n" : text;
}

// Same names, modes and contents; with `exact`, the same inodes and
// modification times as well (nothing touched).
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
    if (absl::StartsWith(file.name, ".")) return true;
  }
  return false;
}

// Puts the directory back to `before` (contents and modes; a file rewritten
// gets a new modification time, so the caller lists the directory again).
void RestoreDirectory(const std::string& dir, const Listing& before) {
  const Listing now = ListDirectory(dir);
  for (const FileState& file : now) {
    const bool kept = std::any_of(before.begin(), before.end(),
                                  [&](const FileState& b) { return b.name == file.name; });
    if (!kept) unlink((dir + "/" + file.name).c_str());
  }
  for (const FileState& file : before) {
    const auto it = std::find_if(now.begin(), now.end(),
                                 [&](const FileState& n) { return n.name == file.name; });
    if (it != now.end() && it->inode == file.inode && it->mode == file.mode &&
        it->content == file.content && it->mtime_ns == file.mtime_ns) {
      continue;
    }
    const std::string path = dir + "/" + file.name;
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    WriteAll(fd, file.content);
    fchmod(fd, file.mode & 07777);
    close(fd);
  }
}

// ---------------------------------------------------------------------------
// The prepared evaluator states.

struct Design {
  std::string name;
  std::unique_ptr<veldrana::PlacementCost> plc;
  std::unique_ptr<RequestLoop> loop;
  // The scratch directory of saves and restores, and the children's
  // standard error.
  std::string files_dir;
  std::string stderr_path;
};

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

// Removes `path` and everything under it.
void RemoveTree(const std::string& path) {
  nftw(
      path.c_str(),
      [](const char* name, const struct stat*, int, FTW*) {
        remove(name);
        return 0;
      },
      16, FTW_DEPTH | FTW_PHYS);
}

// Replaces %DIR% by the scratch directory and %NAME% by the index of the
// node NAME.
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

std::unique_ptr<Design> MakeDesign(const std::string& name) {
  auto design = std::make_unique<Design>();
  design->name = name;
  const std::string root = ScratchRoot() + "/" + name;
  design->files_dir = root + "/files";
  design->stderr_path = root + "/child_stderr.txt";
  mkdir(root.c_str(), 0755);
  mkdir(design->files_dir.c_str(), 0755);
  RestoreDirectory(design->files_dir, {});
  std::vector<std::string> set_up;
  if (name == "Example") {
    const char* srcdir = std::getenv("TEST_SRCDIR");
    absl::StatusOr<std::unique_ptr<veldrana::PlacementCost>> plc = veldrana::PlacementCost::Create(
        absl::StrCat(srcdir != nullptr ? srcdir : ".", "/testdata/example_netlist.pb.txt"),
        veldrana::PlacementCostConfigProto());
    if (!plc.ok()) {
      ADD_FAILURE() << plc.status();
      return nullptr;
    }
    design->plc = *std::move(plc);
    set_up = CommonSetUp("M0", "M1", "S0", "S1");
  } else {
    // Some hundreds of macros: 200, every fourth one soft ("Grp_m3", ...),
    // with two pins each, 10 ports and 100 standard cells.
    veldrana::SyntheticNetlistOptions options;
    options.num_macros = 200;
    options.pins_per_macro = 2;
    options.num_ports = 10;
    options.num_stdcells = 100;
    const double side = veldrana::SyntheticCanvasSide(options);
    absl::StatusOr<std::unique_ptr<veldrana::PlacementCost>> plc =
        veldrana::MakeSyntheticNetlist(options).Build(side, side, 16, 16);
    if (!plc.ok()) {
      ADD_FAILURE() << plc.status();
      return nullptr;
    }
    design->plc = *std::move(plc);
    set_up = CommonSetUp("m1", "m2", "c0", "c1");
  }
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
enum Field { kReply, kReplyDigest, kCounts, kAnswers, kAnswersText, kDestroyed };

constexpr size_t kShortReply = 4096;

std::string ReplyDigest(absl::string_view reply) {
  return absl::StrCat(reply.size(), " ", absl::Hash<absl::string_view>()(reply));
}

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

constexpr int kChildTimeoutSeconds = 120;

struct ChildRun {
  bool timed_out = false;
  int wait_status = 0;
  std::vector<std::string> fields;
  std::string stderr_text;
  Listing files;
  FailureRecord record;
  int64_t allocations = 0;
  bool failed = false;  // the n-th allocation was reached
};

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

// What a child run by RunForked left.
struct Forked {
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
// catch it and run the remaining tests in the child.
Forked RunForked(const std::string& stderr_path, const std::function<void(int)>& body) {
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
  if (pid == 0) {
    close(fds[0]);
    const int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err >= 0) dup2(err, STDERR_FILENO);
    [&]() noexcept { body(fds[1]); }();
    _exit(0);
  }
  close(fds[1]);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(kChildTimeoutSeconds);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd p = {fds[0], POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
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

// Runs `request` (none: only the answers) in a child of the prepared
// process, its n-th allocation failing (none when n <= 0). `full`: the
// whole reply and the answers' text are reported too.
ChildRun RunInChild(Design& design, const std::string* request, int64_t n,
                    FailureRecord* shared_record, bool full = false) {
  *shared_record = FailureRecord();
  const Forked forked = RunForked(design.stderr_path, [&](int out_fd) {
    std::string out;
    std::string reply;
    allocation_failure::Counts counts;
    if (request != nullptr) {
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
    WriteAll(out_fd, out);
    // A container left broken is found when it is freed.
    design.loop.reset();
    design.plc.reset();
    out.clear();
    PutField(&out, "destroyed");
    WriteAll(out_fd, out);
  });
  ChildRun run;
  run.timed_out = forked.timed_out;
  run.wait_status = forked.wait_status;
  run.fields = GetFields(forked.output);
  run.stderr_text = forked.stderr_text;
  run.files = ListDirectory(design.files_dir);
  run.record = *shared_record;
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

// The kind of an unsound outcome; "" for a sound one. `sound_kind` gets the
// kind of a sound one.
std::string Judge(const Expected& expected, const ChildRun& run, std::string* sound_kind) {
  if (HasHiddenFile(run.files)) return "a hidden file left behind";
  const bool exited = !run.timed_out && WIFEXITED(run.wait_status) &&
                      WEXITSTATUS(run.wait_status) == 0 && run.fields.size() > kAnswers;
  if (exited) {
    const std::string& reply = run.fields[kReply];
    const std::string& answers = run.fields[kAnswers];
    if (run.fields.size() <= kDestroyed) return "the cost object's destruction did not complete";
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
    return "another reply";
  }
  if (absl::StrContains(run.stderr_text, "terminate called")) {
    return "an uncaught exception (terminate called)";
  }
  if (EndedOutOfMemory(run.timed_out, run.wait_status, run.stderr_text)) {
    if (!absl::StrContains(run.stderr_text, "Signal handler completed\n")) {
      return "the out-of-memory end without a complete report";
    }
    for (const FileState& file : run.files) {
      const auto in = [&](const Listing& listing) {
        return std::any_of(listing.begin(), listing.end(), [&](const FileState& f) {
          return f.name == file.name && f.content == file.content && f.mode == file.mode;
        });
      };
      if (!in(expected.files_before) && !in(expected.files_after)) {
        return "the out-of-memory end with a file touched";
      }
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
  std::string design;  // "Example": testdata/example_netlist.pb.txt; "Macros": 200 macros
  std::string name;
  std::string request;  // with %DIR% and %NODE% (Expand)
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
      {"LongTextArgument", long_name, "-"},
      {"MalformedRequest", malformed, "-"},
  };
  std::vector<Case> cases;
  for (const Command& command : commands) {
    cases.push_back({"Example", command.name, command.example});
  }
  for (const Command& command : commands) {
    if (command.macros == "-") continue;
    cases.push_back(
        {"Macros", command.name, command.macros.empty() ? command.example : command.macros});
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

  // The answers before, and the run without a failure.
  Expected expected;
  expected.files_before = ListDirectory(design->files_dir);
  const ChildRun before = RunInChild(*design, nullptr, 0, shared_record_, /*full=*/true);
  ASSERT_GT(before.fields.size(), kDestroyed) << ExitText(before) << "\n" << before.stderr_text;
  expected.answers_before = before.fields[kAnswers];
  expected.answers_before_text = before.fields[kAnswersText];
  const ChildRun reference = RunInChild(*design, &request, 0, shared_record_, /*full=*/true);
  ASSERT_GT(reference.fields.size(), kDestroyed)
      << "the run without a failure: " << ExitText(reference) << "\n"
      << reference.stderr_text;
  expected.reply = reference.fields[kReply];
  expected.reply_digest = reference.fields[kReplyDigest];
  expected.answers_after = reference.fields[kAnswers];
  expected.answers_after_text = reference.fields[kAnswersText];
  expected.files_after = reference.files;
  ASSERT_FALSE(HasHiddenFile(reference.files)) << FormatListing(reference.files);
  ASSERT_FALSE(IsOutOfMemoryReply(expected.reply)) << expected.reply;
  RestoreDirectory(design->files_dir, expected.files_before);

  // QUORIX_FAIL_ALLOCATION=n: that allocation alone, shown in full.
  int64_t only = 0;
  if (const char* n = std::getenv("QUORIX_FAIL_ALLOCATION")) {
    ASSERT_TRUE(absl::SimpleAtoi(n, &only) && only > 0) << "QUORIX_FAIL_ALLOCATION=" << n;
  }
  const char* details = std::getenv("QUORIX_ALLOCATION_FAILURE_DETAILS");
  const size_t shown_in_full =
      only > 0 || (details != nullptr && absl::string_view(details) == "all") ? SIZE_MAX : 3;

  // Unsound points by kind and first frame, and the full accounts.
  std::map<std::string, std::vector<int64_t>> unsound;
  std::string accounts;
  size_t accounted = 0;
  int64_t unsound_points = 0;
  int64_t points = 0;
  Tally tally;
  constexpr int64_t kMaxPoints = 200000;
  expected.files_before = ListDirectory(design->files_dir);
  for (int64_t n = only > 0 ? only : 1; n <= kMaxPoints; ++n) {
    const ChildRun run = RunInChild(*design, &request, n, shared_record_);
    // A child that ended before its report cannot say whether it reached the
    // n-th allocation: the record, written at the failure, does.
    const bool reached = run.failed || run.record.entry_point != nullptr;
    std::string sound_kind;
    const std::string kind = Judge(expected, run, &sound_kind);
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
        RestoreDirectory(design->files_dir, expected.files_before);
        expected.files_before = ListDirectory(design->files_dir);
        const ChildRun again = RunInChild(*design, &request, n, shared_record_, /*full=*/true);
        accounts += Account(label, n, expected, again, kind);
        ++accounted;
      }
    }
    if (!SameFiles(run.files, expected.files_before, /*exact=*/true)) {
      RestoreDirectory(design->files_dir, expected.files_before);
      expected.files_before = ListDirectory(design->files_dir);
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

}  // namespace
}  // namespace frontend
