// End to end: no text from outside forges a log line. The real evaluator,
// driven through a real Unix-domain socket, loads a netlist whose every name
// would forge one (a newline and a log line's prefix, a carriage return, a
// terminal escape, a C1 control, a tab) and runs every command of the
// command table at verbose level 2; every line of every log file and of
// standard error is checked.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/match.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "frontend/command_dispatch.h"
#include "frontend/e2e_test_fixture.h"
#include "frontend/e2e_test_util.h"
#include "frontend/test_netlist.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace frontend {
namespace {

// What every name ends in: a line of its own that reads as a log line, a
// carriage return, a terminal escape (red), a C1 control (CSI) and a tab.
constexpr absl::string_view kForgedLine = "E1215 00:00:00.000000 1 forged.cc:1] forged";
const std::string& Forge() {
  static const std::string* const forge =
      new std::string(absl::StrCat("\n", kForgedLine, "\r\x1b[31m\xc2\x9b\tend"));
  return *forge;
}
// The same as the log writes it.
const std::string& ForgeEscaped() {
  static const std::string* const escaped =
      new std::string(absl::StrCat("\\n", kForgedLine, "\\r\\x1b[31m\\xc2\\x9b\\tend"));
  return *escaped;
}

// `text` as a quoted string of the netlist's text format (octal escapes).
std::string ProtoText(absl::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F || c == '"' || c == '\\') {
      char octal[8];
      snprintf(octal, sizeof(octal), "\\%03o", u);
      quoted += octal;
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

// `text` as a JSON string.
std::string JsonText(absl::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || c == '"' || c == '\\') {
      char escape[8];
      snprintf(escape, sizeof(escape), "\\u%04x", u);
      quoted += escape;
    } else {
      quoted += c;  // UTF-8 (the C1 control's two bytes) as it is
    }
  }
  return quoted + "\"";
}

// The netlist's nodes, in index order: every name, the macro a pin belongs
// to, the inputs of a net and the reference name of a hard macro forge a
// line.
std::string Name(absl::string_view stem) { return absl::StrCat(stem, Forge()); }

std::string ForgingNetlist() {
  struct Node {
    std::string name;
    std::string type;
    std::vector<std::string> inputs;
    std::map<std::string, double> numbers;
    std::map<std::string, std::string> texts;
  };
  const std::vector<Node> nodes = {
      {Name("P_in"), "PORT", {Name("M0/P1"), Name("S0")}, {{"x", 0}, {"y", 9}},
       {{"side", "LEFT"}}},
      {Name("P_out"), "PORT", {}, {{"x", 17.8}, {"y", 9}}, {{"side", "RIGHT"}}},
      {Name("M0"), "MACRO", {}, {{"width", 8}, {"height", 6}, {"x", 5}, {"y", 4}},
       {{"orientation", "N"}, {"ref_name", Name("sram_64x32")}}},
      {Name("M0/P0"), "MACRO_PIN", {Name("M1/P1"), Name("Grp_0/P0")},
       {{"x_offset", 2}, {"y_offset", 1}}, {{"macro_name", Name("M0")}}},
      {Name("M0/P1"), "MACRO_PIN", {}, {{"x_offset", -3}, {"y_offset", 0}},
       {{"macro_name", Name("M0")}}},
      {Name("M1"), "MACRO", {}, {{"width", 6}, {"height", 6}, {"x", 8}, {"y", 6}},
       {{"ref_name", Name("sram_32x32")}}},
      {Name("M1/P0"), "MACRO_PIN", {Name("P_out"), Name("S1")},
       {{"x_offset", 0}, {"y_offset", 2.5}, {"weight", 2}}, {{"macro_name", Name("M1")}}},
      {Name("M1/P1"), "MACRO_PIN", {}, {{"x_offset", -2}, {"y_offset", -2}},
       {{"macro_name", Name("M1")}}},
      {Name("Grp_0"), "MACRO", {}, {{"width", 10}, {"height", 10}, {"x", 12}, {"y", 5}}, {}},
      {Name("Grp_0/P0"), "MACRO_PIN", {Name("M1/P1")}, {{"x_offset", 0}, {"y_offset", 0}},
       {{"macro_name", Name("Grp_0")}}},
      {Name("S0"), "STDCELL", {Name("S1"), Name("Grp_0/P0")},
       {{"width", 2}, {"height", 2}, {"x", 3}, {"y", 14}}, {}},
      {Name("S1"), "STDCELL", {}, {{"width", 2}, {"height", 2}}, {}},
      // Connected to nothing: named at verbose level 2.
      {Name("U0"), "STDCELL", {}, {{"width", 1}, {"height", 1}}, {}},
  };
  std::string text;
  for (const Node& node : nodes) {
    absl::StrAppend(&text, "node {\n  name: ", ProtoText(node.name), "\n");
    for (const std::string& input : node.inputs) {
      absl::StrAppend(&text, "  input: ", ProtoText(input), "\n");
    }
    absl::StrAppend(&text, "  attr { key: \"type\" value { placeholder: \"", node.type,
                    "\" } }\n");
    for (const auto& [key, value] : node.numbers) {
      absl::StrAppend(&text, "  attr { key: \"", key, "\" value { f: ", value, " } }\n");
    }
    for (const auto& [key, value] : node.texts) {
      absl::StrAppend(&text, "  attr { key: \"", key, "\" value { placeholder: ",
                      ProtoText(value), " } }\n");
    }
    absl::StrAppend(&text, "}\n");
  }
  return text;
}

// The argument lists each command is run with, besides none at all and
// the generic ones every command gets (RunEveryCommand): reasonable
// arguments that reach the command's work, its names and its files. A
// command missing here is still run with the generic arguments.
std::map<std::string, std::vector<std::string>> CommandArguments(const std::string& dir) {
  const std::string macro = JsonText(Name("M0"));
  const std::string saved = JsonText(absl::StrCat(dir, "/saved", Forge(), ".plc"));
  const std::string missing = JsonText(absl::StrCat(dir, "/missing", Forge(), ".plc"));
  const std::string script = JsonText(absl::StrCat(dir, "/script", Forge(), ".tcl"));
  const std::string partition = JsonText(absl::StrCat(dir, "/partition", Forge()));
  const std::string netlist = JsonText(absl::StrCat(dir, "/netlist.pb.txt"));
  const std::string forged = JsonText(Name("x"));
  return {
      {"SetCanvasSize", {"[20, 20]", "[-1, 1e300]"}},
      {"SetPlacementGrid", {"[4, 4]", "[-1, 0]"}},
      {"SetCongestionGrid", {"[4, 4]", "[0, -1]"}},
      {"AllowHardMacrosOverStdCells", {"[true]"}},
      {"AllowHardMacrosOverStdcells", {"[false]"}},
      {"SetProjectName", {absl::StrCat("[", JsonText(Name("project")), "]")}},
      {"SetBlockName", {absl::StrCat("[", JsonText(Name("block")), "]")}},
      {"SetOverlapThreshold", {"[-1e300]"}},
      {"SetCanvasBoundaryCheck", {"[true]"}},
      {"SetUseIncrementalCost", {"[true]"}},
      {"PlaceNode", {absl::StrCat("[", macro, ", 5]"), "[10, 3]", "[99, 0]"}},
      {"UpdateNodeCoords",
       {absl::StrCat("[", macro, ", 6, 5]"), "[5, 9, 8, false]", "[0, 1e300, -1e300]"}},
      {"FixNodeCoord", {absl::StrCat("[", macro, "]"), "[5]"}},
      {"UnfixNodeCoord", {absl::StrCat("[", macro, "]"), "[5]"}},
      {"UnplaceNode", {"[10]", "[99]"}},
      {"UpdateMacroOrientation",
       {absl::StrCat("[", macro, ", \"R90\"]"), absl::StrCat("[5, ", forged, "]")}},
      {"GetMacroOrientation", {"[2]"}},
      {"GetNodeName", {"[2]"}},
      {"GetNodeType", {"[3]"}},
      {"GetNodeIndex", {absl::StrCat("[", macro, "]")}},
      {"GetCongestionCostThreshold", {"[0.5]"}},
      {"SetRoutesPerMicron", {"[10, 10]", "[-1, 1e300]"}},
      {"SetCongestionSmoothRange", {"[1]", "[-5]"}},
      {"SetMacroRoutingAllocation", {"[0.5, 0.5]", "[-1, 2]"}},
      {"IsNodeSoftMacro", {"[8]"}},
      {"IsNodeFixed", {"[2]"}},
      {"IsNodePlaced", {"[2]"}},
      {"GetNodeWidthHeight", {"[2]"}},
      {"GetNodeLocation", {"[2]"}},
      {"GetRefNodeId", {"[3]"}},
      {"GetGridCellOfNode", {"[2]"}},
      {"GetFanOutsOfNode", {"[3]"}},
      {"GetNodeWeight", {"[6]"}},
      {"CanPlaceNode", {"[2, 5]"}},
      {"GetNodeMask", {absl::StrCat("[", macro, "]"), "[10]"}},
      {"AddFakeNet", {"[1.5, [2, 5, 10]]"}},
      {"SavePlacementPnr",
       {absl::StrCat("[", script, ", ", netlist, ", ", partition, ", \"innovus\", ",
                     JsonText(Name("project")), "]"),
        absl::StrCat("[", script, ", \"\", \"\", ", forged, ", ", forged, "]")}},
      {"OptimizeStdcells",
       {"[true, true, true, true, true, 1.0, [2], [1.0], [1.0], [1.0]]"}},
      {"SavePlacement", {absl::StrCat("[", saved, ", ", JsonText(Name("header")), "]")}},
      {"RestorePlacement", {absl::StrCat("[", saved, "]"), absl::StrCat("[", missing, "]")}},
      {"DisconnectNets", {"[[10, 11]]"}},
      {"CreateBlockage", {"[0, 0, 4, 4, 0.5]", "[1e300, -1e300, 0, 0, 2]"}},
      {"GetAreaConstraint", {"[2]"}},
      {"AddAreaConstraint", {"[[2, 5], [0, 0, 20, 20]]", "[[99], [1, 0]]"}},
  };
}

// The lines of `text` (without their "\n").
std::vector<std::string> Lines(const std::string& text) {
  return absl::StrSplit(text, '\n');
}

// Every regular file directly in `dir` (the log files; their links are
// left out) by name.
std::map<std::string, std::string> RegularFiles(const std::string& dir) {
  std::map<std::string, std::string> files;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return files;
  while (const dirent* entry = readdir(d)) {
    const std::string path = dir + "/" + entry->d_name;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      files[entry->d_name] = ReadFileOrEmpty(path);
    }
  }
  closedir(d);
  return files;
}

// Checks the text `where` holds: no line begins as the forged one does,
// and no carriage return, escape character, C1 control or tab is written
// raw.
void ExpectNoForgedLine(const std::string& where, const std::string& text) {
  SCOPED_TRACE(where);
  int reported = 0;
  for (const std::string& line : Lines(text)) {
    const bool forged = absl::StartsWith(line, kForgedLine.substr(0, kForgedLine.find(']')));
    bool raw = false;
    for (size_t i = 0; i < line.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(line[i]);
      // A C1 control: C2 80..9F, or a byte 80..9F of no sequence.
      const bool c1 = (c == 0xC2 && i + 1 < line.size() &&
                       static_cast<unsigned char>(line[i + 1]) < 0xA0) ||
                      (c >= 0x80 && c < 0xA0 &&
                       (i == 0 || static_cast<unsigned char>(line[i - 1]) < 0xC0));
      raw |= c == '\r' || c == 0x1B || c == '\t' || c1;
    }
    if ((forged || raw) && reported++ < 20) {
      ADD_FAILURE() << (forged ? "forged line: " : "raw control in line: ")
                    << testing::PrintToString(line);
    }
  }
  EXPECT_EQ(reported, 0) << "lines that fail";
}

class LogEscapeTest : public EvaluatorE2eTest {};

// The netlist's names, a request's command name and file names reach the
// log files and standard error at verbose level 2 through every command;
// each stays on its line, escaped.
TEST_F(LogEscapeTest, NoNameForgesALineThroughAnyCommand) {
  const std::string netlist = dir_ + "/netlist.pb.txt";
  WriteFile(netlist, ForgingNetlist());
  WriteFile(absl::StrCat(dir_, "/partition", Forge()), "0\n1\n");
  const std::string logs = dir_ + "/logs";
  ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
  ASSERT_TRUE(StartEvaluator({"--netlist_file=" + netlist, "--log_dir=" + logs, "--v=2",
                              "--alsologtostderr"}));
  EXPECT_EQ(Call(R"({"name": "NumNodes"})"), "13");

  // The macros left out of the overlap cost are named.
  EXPECT_EQ(Call(R"({"name": "SetOverlapThreshold", "args": [-1e300]})"), "null");
  Call(R"({"name": "GetOverlapCost"})");

  const std::map<std::string, std::vector<std::string>> arguments = CommandArguments(dir_);
  // Generic arguments: a forged name where a node or a text goes, an index,
  // numbers.
  const std::vector<std::string> generic = {
      "[]", absl::StrCat("[", JsonText(Name("M1")), ", 0, 0, 0]"), "[0, 0, 0, 0]"};
  int commands = 0;
  for (const absl::string_view name : CommandNames()) {
    ++commands;
    std::vector<std::string> lists = generic;
    if (const auto it = arguments.find(std::string(name)); it != arguments.end()) {
      lists.insert(lists.end(), it->second.begin(), it->second.end());
    }
    for (const std::string& args : lists) {
      const std::string request =
          absl::StrCat(R"({"name": ")", name, R"(", "args": )", args, "}");
      SCOPED_TRACE(request);
      EXPECT_FALSE(Call(request).empty());
    }
  }
  // The table's names are all commands.
  for (const auto& [name, lists] : arguments) {
    bool known = false;
    for (const absl::string_view command : CommandNames()) known |= command == name;
    EXPECT_TRUE(known) << name << " is no command";
  }
  EXPECT_GT(commands, 60);
  // A command name and a request that does not parse, both forging.
  Call(absl::StrCat(R"({"name": )", JsonText(Name("NoSuchCommand")), "}"));
  Call(absl::StrCat("{\"name\": \"GetCost", Forge().substr(1)));
  EXPECT_EQ(Call(R"({"name": "GetOverlapThreshold"})"), "-1e+300");

  controller_->CloseConnection();
  ASSERT_TRUE(controller_->WaitForExit(absl::Seconds(120)).ok());

  const std::string err = ReadFileOrEmpty(stderr_path_);
  ExpectNoForgedLine("standard error", err);
  const std::map<std::string, std::string> files = RegularFiles(logs);
  ASSERT_FALSE(files.empty()) << "no log file in " << logs;
  std::string warnings;
  for (const auto& [file, text] : files) {
    ExpectNoForgedLine(file, text);
    if (file.find(".log.WARNING.") != std::string::npos) warnings += text;
  }
  // The names did reach the log: escaped, on their lines.
  const std::string overlap = "] Overlap cost leaves out macro M0" + ForgeEscaped() + ": ";
  EXPECT_NE(warnings.find(overlap), std::string::npos) << overlap;
  EXPECT_NE(err.find(overlap), std::string::npos) << overlap;
  const std::string unconnected = "] Unconnected node found: U0" + ForgeEscaped() + "\n";
  EXPECT_NE(err.find(unconnected), std::string::npos) << unconnected;
}

// While it lives, the calling thread is in a UTS namespace of its own with
// the host name `name`, so that the processes it starts are; then it is
// back in its own.
class HostNameInNamespace {
 public:
  explicit HostNameInNamespace(absl::string_view name) {
    own_ = open("/proc/self/ns/uts", O_RDONLY | O_CLOEXEC);
    if (own_ < 0) {
      why_ = absl::StrCat("cannot open /proc/self/ns/uts: ", strerror(errno));
      return;
    }
    if (unshare(CLONE_NEWUTS) != 0) {
      why_ = absl::StrCat("this machine refuses a UTS namespace (unshare): ", strerror(errno));
      return;
    }
    entered_ = true;
    if (sethostname(name.data(), name.size()) != 0) {
      why_ = absl::StrCat("sethostname in a UTS namespace: ", strerror(errno));
    }
  }
  ~HostNameInNamespace() {
    if (entered_) {
      EXPECT_EQ(setns(own_, CLONE_NEWUTS), 0) << strerror(errno);
    }
    if (own_ >= 0) close(own_);
  }
  // Empty when the host name is set; else why not.
  const std::string& why() const { return why_; }

 private:
  int own_ = -1;
  bool entered_ = false;
  std::string why_;
};

// A host name holding a slash, a newline and a log line's prefix, a
// carriage return, an escape sequence, a C1 control and a tab: the log
// files are made, their names hold the name with '/' and every byte but
// printable ASCII as '_', and their header names it escaped.
TEST_F(LogEscapeTest, HostNameIsEscapedInTheHeaderAndSafeInTheFileName) {
  const std::string host = absl::StrCat("host/a", Forge());  // 63 bytes: within HOST_NAME_MAX
  ASSERT_LE(host.size(), 64u);
  const std::string logs = dir_ + "/logs";
  ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
  {
    HostNameInNamespace named(host);
    if (!named.why().empty()) GTEST_SKIP() << named.why();
    ASSERT_TRUE(StartEvaluator({"--netlist_file=" + TinyNetlistPath(), "--log_dir=" + logs}));
  }
  EXPECT_EQ(Call(R"({"name": "NumNodes"})"), "6");
  controller_->CloseConnection();
  ASSERT_TRUE(controller_->WaitForExit(absl::Seconds(120)).ok());

  ExpectNoForgedLine("standard error", ReadFileOrEmpty(stderr_path_));
  const std::map<std::string, std::string> files = RegularFiles(logs);
  // The host name in the file name: each byte but printable ASCII, and
  // '/', as '_'.
  const std::string in_file_name =
      absl::StrCat(".host_a_", kForgedLine, "__[31m___end.");
  bool info = false;
  for (const auto& [file, text] : files) {
    SCOPED_TRACE(file);
    ExpectNoForgedLine(file, text);
    EXPECT_NE(file.find(in_file_name), std::string::npos) << in_file_name;
    EXPECT_NE(text.find("\nRunning on machine: " + absl::StrCat("host/a", ForgeEscaped()) + "\n"),
              std::string::npos)
        << text;
    info |= file.find(".log.INFO.") != std::string::npos;
  }
  EXPECT_TRUE(info) << "no INFO log in " << logs;
}

// The evaluator's standard error for flag and environment values that
// forge a line: each is refused or reported with the value escaped, and no
// line of standard error is forged. (Without --pipe_address the evaluator
// ends once its flags and start-up are through.)
TEST_F(LogEscapeTest, FlagAndEnvironmentValuesAreEscapedOnStandardError) {
  const std::string& f = Forge();
  const std::string& e = ForgeEscaped();
  struct Case {
    std::vector<std::string> args;  // after the program
    std::vector<std::string> env;   // "NAME=value"
    std::string escaped;            // what standard error must hold
  } cases[] = {
      {{"--flagfile=" + dir_ + "/missing" + f}, {}, "ERROR: Can't open flagfile " + dir_ + "/missing" + e},
      {{"--no_such_flag" + f + "=1"}, {}, "ERROR: Unknown command line flag 'no_such_flag" + e + "'"},
      {{"--osync_files_re=(" + f}, {}, "ERROR: Illegal value specified for flag 'osync_files_re': "},
      {{"--osync_files_re=(" + f}, {}, "(" + e},
      {{"--stderrthreshold=" + f}, {}, "ERROR: Illegal value '" + e + "' specified for flag"},
      {{"--fileops_default_priority=" + f}, {}, "Unknown priority " + e},
      {{"--log_dir=" + dir_ + "/none", "--mlock_style=" + f}, {}, " not: '" + e + "'"},
      {{"--log_dir=" + dir_ + "/none"}, {"QUORIX_MLOCK_HINT=" + f}, " not: '" + e + "'"},
      {{}, {"QUORIX_ALLOW_USERSPACE_COREDUMPS=" + f},
       "Ignoring QUORIX_ALLOW_USERSPACE_COREDUMPS=\"" + e + "\", not a bool"},
      {{}, {"QUORIX_ALLOW_KERNEL_COREDUMPS=" + f},
       "Ignoring QUORIX_ALLOW_KERNEL_COREDUMPS=\"" + e + "\", not a bool"},
      // The parse's error (escaped) does not quote the value.
      {{}, {"QUORIX_MAX_LOG_MB=" + f}, "absl::ParseFlag(val, &dflt, &err) failed"},
      {{"--fromenv=osync_files_re"}, {"FLAGS_osync_files_re=(" + f}, "(" + e},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {QUORIX_EVALUATOR_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const std::string trace =
        absl::StrCat(c.args.empty() ? "" : c.args.back(), " ", c.env.empty() ? "" : c.env.back());
    SCOPED_TRACE(testing::PrintToString(trace));
    const base_testing::ChildResult run = base_testing::RunChild(argv, c.env);
    ExpectNoForgedLine("standard error", run.stderr_text);
    EXPECT_NE(run.stderr_text.find(c.escaped), std::string::npos)
        << testing::PrintToString(c.escaped) << "\n" << run.stderr_text;
  }
}

}  // namespace
}  // namespace frontend
