// The legacy flag layer. Every use of the flags library's internal
// interfaces (the flag interface's private operations, the registry, the
// per-type operations, the value parse with its modes, the usage flags and
// their handling, the parse's own flags and the program invocation name) is
// in this file; base/CMakeLists.txt checks at configure time that the shared
// libraries export them.
#include "base/commandlineflags.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "absl/base/call_once.h"
#include "absl/base/internal/raw_logging.h"
#include "absl/flags/commandlineflag.h"
#include "absl/flags/flag.h"
#include "absl/flags/internal/commandlineflag.h"
#include "absl/flags/internal/flag.h"
#include "absl/flags/internal/parse.h"
#include "absl/flags/internal/private_handle_accessor.h"
#include "absl/flags/internal/program_name.h"
#include "absl/flags/internal/registry.h"
#include "absl/flags/internal/usage.h"
#include "absl/flags/marshalling.h"
#include "absl/flags/reflection.h"
#include "absl/flags/usage.h"
#include "absl/flags/usage_config.h"
#include "absl/status/statusor.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "absl/synchronization/mutex.h"
#include "base/build_info.h"
#include "base/examine_stack.h"
#include "base/flag_file.h"
#include "base/log_escape.h"
#include "base/logging.h"

namespace fi = ::absl::flags_internal;

namespace {

// Reports a usage error on standard error (and, when fatal, in the status
// file), as the flags library does. Every such message quotes what came
// from outside: a flag's name or value, a flag file's name or line, an
// environment variable, or a parse error that quotes them. It is escaped
// whole, on one line; the program's own words hold nothing the escape
// changes.
void ReportUsage(absl::string_view message, bool fatal) {
  fi::ReportUsageError(base_logging::LogEscapedText(message), fatal);
}

// The value type of a flag registered with a type name this layer does not
// know: no text parses into it and its text is "".
struct UnknownType {};
bool AbslParseFlag(absl::string_view, UnknownType*, std::string*) { return false; }
std::string AbslUnparseFlag(const UnknownType&) { return ""; }

enum class V1Type { kBool, kInt32, kInt64, kUint64, kDouble, kString, kUnknown };

struct V1TypeInfo {
  const char* name;  // as written at registration, after the last ':'
  V1Type type;
  fi::FlagOpFn ops;  // the flags library's operations for the value type
};

constexpr V1TypeInfo kV1Types[] = {
    {"bool", V1Type::kBool, &fi::FlagOps<bool>},
    {"int32", V1Type::kInt32, &fi::FlagOps<int32_t>},
    {"int64", V1Type::kInt64, &fi::FlagOps<int64_t>},
    {"uint64", V1Type::kUint64, &fi::FlagOps<uint64_t>},
    {"double", V1Type::kDouble, &fi::FlagOps<double>},
    {"string", V1Type::kString, &fi::FlagOps<std::string>},
};
constexpr V1TypeInfo kUnknownV1Type = {"", V1Type::kUnknown, &fi::FlagOps<UnknownType>};

// Whether two values of `type` differ: integers and bools by their bytes,
// doubles as numbers (a NaN always differs), strings by their contents.
bool FlagValuesDiffer(V1Type type, const void* a, const void* b) {
  switch (type) {
    case V1Type::kBool:
      return memcmp(a, b, 1) != 0;
    case V1Type::kInt32:
      return memcmp(a, b, 4) != 0;
    case V1Type::kInt64:
    case V1Type::kUint64:
      return memcmp(a, b, 8) != 0;
    case V1Type::kDouble:
      return !(*static_cast<const double*>(a) == *static_cast<const double*>(b));
    case V1Type::kString:
      return *static_cast<const std::string*>(a) != *static_cast<const std::string*>(b);
    case V1Type::kUnknown:
      return false;
  }
  return false;
}

// A value of the flag's type on the heap, deleted with the type's own
// operation.
struct ValueDeleter {
  fi::FlagOpFn ops;
  void operator()(void* value) const { fi::Delete(ops, value); }
};
using OwnedValue = std::unique_ptr<void, ValueDeleter>;

OwnedValue CloneValue(fi::FlagOpFn ops, const void* from) {
  void* value = fi::Alloc(ops);
  fi::CopyConstruct(ops, from, value);
  return OwnedValue(value, ValueDeleter{ops});
}

}  // namespace

// ---------------------------------------------------------------------------
// The flag record.

class CommandLineV1Flag final : public absl::CommandLineFlag {
 public:
  CommandLineV1Flag(const char* name, const char* filename, const V1TypeInfo& type,
                    const char* help, void* current, void* default_value)
      : name_(name),
        filename_(filename),
        type_(type),
        help_(help != nullptr ? help : ""),
        current_(current),
        default_(default_value) {}

  absl::string_view Name() const override {
    return name_ != nullptr ? absl::string_view(name_) : absl::string_view();
  }
  std::string Filename() const override {
    return fi::GetUsageConfig().normalize_filename(filename_ != nullptr ? filename_ : "");
  }
  std::string Help() const override { return help_; }
  std::string DefaultValue() const override {
    std::shared_lock<std::shared_mutex> lock(lock_);
    return fi::Unparse(type_.ops, default_);
  }
  std::string CurrentValue() const override {
    std::shared_lock<std::shared_mutex> lock(lock_);
    return fi::Unparse(type_.ops, current_);
  }

  // The layer's own queries, which the flags library's interface has no
  // place for.
  bool IsModified() const {
    std::shared_lock<std::shared_mutex> lock(lock_);
    return modified_;
  }
  // The post-parse check of defaults never rejects a legacy flag.
  bool IsValueAcceptable() const { return true; }

  // Puts back a state saved by SaveState (V1FlagState::Restore).
  void Restore(int64_t counter, bool modified, bool on_command_line, const void* value);

 private:
  bool ParseFrom(absl::string_view value, fi::FlagSettingMode set_mode, fi::ValueSource source,
                 std::string& error) override;
  fi::FlagFastTypeId TypeId() const override { return fi::FastTypeId(type_.ops); }
  std::unique_ptr<fi::FlagStateInterface> SaveState() override;
  void Read(void* destination) const override {
    std::shared_lock<std::shared_mutex> lock(lock_);
    fi::CopyConstruct(type_.ops, current_, destination);
  }
  bool IsSpecifiedOnCommandLine() const override {
    std::shared_lock<std::shared_mutex> lock(lock_);
    return on_command_line_;
  }
  bool ValidateInputValue(absl::string_view value) const override {
    std::shared_lock<std::shared_mutex> lock(lock_);
    OwnedValue temporary = CloneValue(type_.ops, default_);
    std::string error;
    return fi::Parse(type_.ops, value, temporary.get(), &error);
  }
  void CheckDefaultValueParsingRoundtrip() const override {}

  // Parses `value` into `destination`, starting from the default (not from
  // the destination's value). REQUIRES: lock_ held for writing.
  bool TrySetFlagValue(void* destination, absl::string_view value, std::string& error);

  const char* const name_;
  const char* const filename_;
  const V1TypeInfo& type_;
  const std::string help_;
  void* const current_;  // the declaring code's variable
  void* const default_;

  // Guards the bits, the counter and the layer's accesses to the values. It
  // is made with the record, before the record is published to the
  // registry, so no thread can see it half set up. A pthread reader/writer
  // lock, which ThreadSanitizer understands (the flag-lock stress test runs
  // under it).
  mutable std::shared_mutex lock_;
  bool modified_ = false;
  bool on_command_line_ = false;
  int64_t counter_ = 0;  // successful sets, and restores that change anything
};

namespace {

// The saved state of one legacy flag; the flags library's FlagSaver owns it.
class V1FlagState final : public fi::FlagStateInterface {
 public:
  V1FlagState(CommandLineV1Flag* flag, int64_t counter, bool modified, bool on_command_line,
              OwnedValue value)
      : flag_(flag),
        counter_(counter),
        modified_(modified),
        on_command_line_(on_command_line),
        value_(std::move(value)) {}

  void Restore() const override {
    flag_->Restore(counter_, modified_, on_command_line_, value_.get());
  }

 private:
  CommandLineV1Flag* const flag_;
  const int64_t counter_;
  const bool modified_;
  const bool on_command_line_;
  const OwnedValue value_;
};

}  // namespace

bool CommandLineV1Flag::TrySetFlagValue(void* destination, absl::string_view value,
                                        std::string& error) {
  OwnedValue temporary = CloneValue(type_.ops, default_);
  std::string parse_error;
  if (fi::Parse(type_.ops, value, temporary.get(), &parse_error)) {
    fi::Copy(type_.ops, temporary.get(), destination);
    ++counter_;
    return true;
  }
  error = absl::StrCat("Illegal value '", value, "' specified for",
                       type_.type == V1Type::kUnknown ? "" : " ", type_.name, " flag '", Name(),
                       "'", parse_error.empty() ? "" : "; ", parse_error);
  return false;
}

bool CommandLineV1Flag::ParseFrom(absl::string_view value, fi::FlagSettingMode set_mode,
                                  fi::ValueSource source, std::string& error) {
  std::unique_lock<std::shared_mutex> lock(lock_);
  // A value assigned directly to the variable counts as set.
  if (!modified_ && FlagValuesDiffer(type_.type, current_, default_)) modified_ = true;
  switch (set_mode) {
    case fi::SET_FLAGS_VALUE:
      if (!TrySetFlagValue(current_, value, error)) return false;
      modified_ = true;
      if (source == fi::kCommandLine) on_command_line_ = true;
      return true;
    case fi::SET_FLAG_IF_DEFAULT:
      if (modified_) return true;
      if (!TrySetFlagValue(current_, value, error)) return false;
      modified_ = true;
      return true;
    case fi::SET_FLAGS_DEFAULT:
      if (!TrySetFlagValue(default_, value, error)) return false;
      if (!modified_) fi::Copy(type_.ops, default_, current_);
      return true;
  }
  return false;
}

std::unique_ptr<fi::FlagStateInterface> CommandLineV1Flag::SaveState() {
  std::unique_lock<std::shared_mutex> lock(lock_);
  return std::make_unique<V1FlagState>(this, counter_, modified_, on_command_line_,
                                       CloneValue(type_.ops, current_));
}

void CommandLineV1Flag::Restore(int64_t counter, bool modified, bool on_command_line,
                                const void* value) {
  {
    std::unique_lock<std::shared_mutex> lock(lock_);
    modified_ = modified;
    on_command_line_ = on_command_line;
    if (counter_ == counter && !FlagValuesDiffer(type_.type, current_, value)) return;
    fi::Copy(type_.ops, value, current_);
    ++counter_;
  }
  const std::string restored = CurrentValue();
  if (!ValidateInputValue(restored)) {
    LOG(WARNING) << "Saved value " << base_logging::LogEscaped(restored)
                 << " did not pass validation for flag " << Name();
  }
  LOG(INFO) << "Restore saved value of " << Name() << " to: " << base_logging::LogEscaped(restored);
}

void RegisterCommandLineV1Flag(const char* name, const char* type, const char* help,
                               const char* filename, void* current_storage,
                               void* default_storage) {
  absl::string_view type_name = type != nullptr ? type : "";
  const size_t colon = type_name.rfind(':');
  if (colon != absl::string_view::npos) type_name.remove_prefix(colon + 1);
  const V1TypeInfo* info = &kUnknownV1Type;
  for (const V1TypeInfo& candidate : kV1Types) {
    if (type_name == candidate.name) info = &candidate;
  }
  if (info == &kUnknownV1Type) {
    LOG(ERROR) << "Unknown flag type '" << (type != nullptr ? type : "") << "'";
  }
  // Never freed: the registry keeps it for the life of the process.
  auto* flag =
      new CommandLineV1Flag(name, filename, *info, help, current_storage, default_storage);
  // No file name: the registry's cross-check of it is for its own flags.
  fi::RegisterCommandLineFlag(*flag, nullptr);
}

// ---------------------------------------------------------------------------
// Start-up checks of flag values.

namespace {

struct FlagValueCheckEntry {
  const char* name;
  FlagValueCheck check;
};

// Filled by static initialisers, read by the parse and by setting by name;
// never freed. A handful of entries: a linear search.
ABSL_CONST_INIT absl::Mutex g_value_checks_mu(absl::kConstInit);
std::vector<FlagValueCheckEntry>* g_value_checks ABSL_GUARDED_BY(g_value_checks_mu) = nullptr;

// Runs the check of `flag` on `value`; a refusal is reported (fatal or
// not, as the caller goes on) and gives false.
bool PassesValueCheck(const absl::CommandLineFlag& flag, absl::string_view value, bool fatal) {
  const absl::Status status = CheckFlagValue(flag.Name(), value);
  if (status.ok()) return true;
  ReportUsage(
      absl::StrCat("Illegal value specified for flag '", flag.Name(), "': ", status.message()),
      fatal);
  return false;
}

}  // namespace

void RegisterFlagValueCheck(const char* name, FlagValueCheck check) {
  absl::MutexLock lock(&g_value_checks_mu);
  if (g_value_checks == nullptr) g_value_checks = new std::vector<FlagValueCheckEntry>;
  for (const FlagValueCheckEntry& entry : *g_value_checks) {
    if (strcmp(entry.name, name) == 0) {
      ABSL_RAW_LOG(FATAL, "Flag value check for '%s' registered twice", name);
    }
  }
  g_value_checks->push_back({name, check});
}

absl::Status CheckFlagValue(absl::string_view name, absl::string_view value) {
  FlagValueCheck check = nullptr;
  {
    absl::MutexLock lock(&g_value_checks_mu);
    if (g_value_checks == nullptr) return absl::OkStatus();
    for (const FlagValueCheckEntry& entry : *g_value_checks) {
      if (name == entry.name) check = entry.check;
    }
  }
  return check != nullptr ? check(value) : absl::OkStatus();
}

// ---------------------------------------------------------------------------
// Usage configuration.

namespace {

// The directory part of `filename` with its trailing separator, or "".
absl::string_view DirectoryPart(absl::string_view filename) {
  const size_t slash = filename.find_last_of("/\\");
  return slash == absl::string_view::npos ? absl::string_view() : filename.substr(0, slash + 1);
}

// The candidate package directories of --help and --helppackage. Computed
// once, at the first parse, rather than at the first help query: the
// filters run inside the registry's walk over its flags, where a second walk
// (below) would take the registry's lock again, which the flags library
// reports as a deadlock and aborts on.
const std::set<std::string>* g_candidate_package_dirs = nullptr;
absl::once_flag g_candidate_package_dirs_once;

const std::set<std::string>& GetCandidatePackageDirs() {
  absl::call_once(g_candidate_package_dirs_once, [] {
    auto* dirs = new std::set<std::string>;
    // The build target's package: "//a/b:c" gives "a/b/".
    absl::string_view target = BuildTarget();
    if (absl::ConsumePrefix(&target, "//")) {
      const size_t colon = target.find(':');
      if (colon != absl::string_view::npos) dirs->insert(absl::StrCat(target.substr(0, colon), "/"));
    }
    fi::ForEachFlag([dirs](absl::CommandLineFlag& flag) {
      if (flag.IsRetired()) return;
      const std::string filename = flag.Filename();
      if (ContainsHelpshortFlags(filename)) dirs->emplace(DirectoryPart(filename));
    });
    g_candidate_package_dirs = dirs;
  });
  return *g_candidate_package_dirs;
}

void InstallUsageConfig() {
  absl::FlagsUsageConfig config;
  config.contains_helpshort_flags = &ContainsHelpshortFlags;
  config.contains_help_flags = &ContainsHelppackageFlags;
  config.contains_helppackage_flags = &ContainsHelppackageFlags;
  config.normalize_filename = &NormalizeFlagFilename;
  config.version_string = &PrintBuildInfo;
  absl::SetFlagsUsageConfig(config);
}

}  // namespace

std::string NormalizeFlagFilename(absl::string_view filename) {
  constexpr absl::string_view kRoot = "/quorix3/";
  const size_t root = filename.rfind(kRoot);
  if (root != absl::string_view::npos) filename.remove_prefix(root + kRoot.size());
  while (!filename.empty() && filename.front() == '/') filename.remove_prefix(1);
  return std::string(filename);
}

bool ContainsHelpshortFlags(absl::string_view filename) {
  const size_t slash = filename.find_last_of("/\\");
  absl::string_view base = slash == absl::string_view::npos ? filename : filename.substr(slash + 1);
  const std::string program = fi::ShortProgramInvocationName();
  if (program.empty() || !absl::ConsumePrefix(&base, program)) return false;
  return absl::StartsWith(base, ".") || absl::StartsWith(base, "-main.") ||
         absl::StartsWith(base, "_main.");
}

bool ContainsHelppackageFlags(absl::string_view filename) {
  const absl::string_view directory = DirectoryPart(filename);
  for (const std::string& candidate : GetCandidatePackageDirs()) {
    if (absl::StartsWith(directory, candidate)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// The command line.

namespace {

// Written once, by the first parse on the start-up thread; read afterwards.
const char* g_argv0 = "UNKNOWN";
std::vector<std::string>* g_program_arguments = nullptr;
absl::once_flag g_arguments_once;

void RecordProgramArguments(int argc, char** argv) {
  absl::call_once(g_arguments_once, [argc, argv] {
    fi::SetProgramInvocationName(argv[0]);
    g_argv0 = strdup(argv[0]);
    auto* arguments = new std::vector<std::string>;
    for (int i = 0; i < argc; ++i) arguments->emplace_back(argv[i]);
    g_program_arguments = arguments;
  });
}

// The flag-file values of one argument list entry: the files of
// "--flagfile=a,b" or "-flagfile=a,b", or of "--flagfile" followed by the
// next entry (`*consumed_next` set then). Empty for any other entry.
std::vector<std::string> FlagFilesNamedBy(absl::string_view arg, const char* next,
                                          bool* consumed_next) {
  *consumed_next = false;
  if (!absl::ConsumePrefix(&arg, "-")) return {};
  absl::ConsumePrefix(&arg, "-");
  absl::string_view value;
  if (absl::ConsumePrefix(&arg, "flagfile=")) {
    value = arg;
  } else if (arg == "flagfile" && next != nullptr) {
    value = next;
    *consumed_next = true;
  } else {
    return {};
  }
  return absl::StrSplit(value, ',', absl::SkipEmpty());
}

// The text of the flag file `path`, named `depth` flag files deep (one named
// on the command line is at depth 1), read by base::ReadFlagFile; or nothing, the
// refusal reported (fatal): a file that cannot be opened or read, or one
// deeper than kMaxFlagFileNesting, which also ends a file that names itself.
// The one way the parse reads a flag file.
std::optional<std::string> ReadFlagFileOrReport(const std::string& path, int depth) {
  if (depth > base::kMaxFlagFileNesting) {
    ReportUsage(absl::StrCat("Can't read flagfile ", path, ": flag files nest more than ",
                                      base::kMaxFlagFileNesting, " deep"),
                         true);
    return std::nullopt;
  }
  absl::StatusOr<std::string> text = base::ReadFlagFile(path);
  if (!text.ok()) {
    const bool opened = absl::IsFailedPrecondition(text.status()) ||
                        absl::IsResourceExhausted(text.status());
    ReportUsage(absl::StrCat(opened ? "Can't read flagfile " : "Can't open flagfile ",
                                      path, ": ", text.status().message()),
                         true);
    return std::nullopt;
  }
  return *std::move(text);
}

// Checks the flag file `path` and, inside it, the flag files it names, as
// the parse will read them (ReadFlagFileOrReport). Reports the first one
// refused; returns whether all passed.
bool CheckFlagFile(const std::string& path, int depth) {
  std::optional<std::string> text = ReadFlagFileOrReport(path, depth);
  if (!text.has_value()) return false;
  for (absl::string_view line : absl::StrSplit(*text, '\n')) {
    bool consumed_next = false;
    for (const std::string& nested : FlagFilesNamedBy(absl::StripLeadingAsciiWhitespace(line),
                                                      nullptr, &consumed_next)) {
      if (!CheckFlagFile(nested, depth + 1)) return false;
    }
  }
  return true;
}

// Every flag file the command line names is checked before the parse reads
// it: a refused one ends the process with status 1 before any flag of it
// applies.
void CheckFlagFilesOrExit(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const absl::string_view arg = argv[i];
    if (arg == "--") break;
    bool consumed_next = false;
    for (const std::string& path :
         FlagFilesNamedBy(arg, i + 1 < argc ? argv[i + 1] : nullptr, &consumed_next)) {
      if (!CheckFlagFile(path, 1)) exit(1);
    }
    if (consumed_next) ++i;
  }
}

// A text value holding a NUL byte (only a flag file can hold one) would be
// cut at the NUL wherever it reaches the system as a C string: --log_dir or
// --pipe_address would name another, shorter path. Such a value ends the
// parse like one that does not parse: each is reported, naming its flag,
// and the process ends with status 1.
void RefuseTextValuesHoldingNul() {
  bool refused = false;
  fi::ForEachFlag([&refused](absl::CommandLineFlag& flag) {
    if (flag.IsRetired()) return;
    if (!flag.IsOfType<std::string>() && !flag.IsOfType<std::vector<std::string>>()) return;
    if (flag.CurrentValue().find('\0') == std::string::npos) return;
    ReportUsage(
        absl::StrCat("Illegal value specified for flag '", flag.Name(), "': it holds a NUL byte"),
        true);
    refused = true;
  });
  if (refused) exit(1);
}

}  // namespace

// The walk over the arguments. The flags library's own parse is not used:
// the one installed here ends the process on an unknown name met in a flag
// file as on one given on the command line, and writes "Accessing retired
// flag" for every retired flag it meets. This walk keeps the library's
// rules and texts otherwise, and uses its pieces: the flag look-up and value
// parse, the usage flags, and the flag-file and environment flags
// (--flagfile, --fromenv, --tryfromenv, --undefok).
namespace {

// One list of arguments: the command line, or the lines of one flag file, or
// the flags that --fromenv or --tryfromenv take from the environment. Entry
// 0 stands for argv[0]; the walk pops it first.
class ArgumentList {
 public:
  ArgumentList(int argc, char** argv) : args_(argv, argv + argc) {}
  explicit ArgumentList(std::vector<std::string> args) : args_(std::move(args)) {}

  // The entries not yet popped, the front one included.
  size_t Size() const { return args_.size() - next_; }
  // The index of the front entry (Size() when none is left).
  int FrontIndex() const { return static_cast<int>(next_); }
  absl::string_view Front() const { return args_[next_]; }
  void PopFront() { ++next_; }

 private:
  std::vector<std::string> args_;
  size_t next_ = 0;
};

// The lines of the flag file `path` as an argument list: every line that
// begins with '-' after leading white space; empty lines and comments ('#')
// are skipped. Another line, "--", or a file ReadFlagFileOrReport refuses
// (`depth` counted as there) is reported (fatal) and gives false.
bool ReadFlagFileArguments(const std::string& path, int depth, std::vector<ArgumentList>* lists) {
  std::optional<std::string> text = ReadFlagFileOrReport(path, depth);
  if (!text.has_value()) return false;
  std::vector<std::string> args = {""};
  bool success = true;
  for (absl::string_view line : absl::StrSplit(*text, '\n')) {
    const absl::string_view stripped = absl::StripLeadingAsciiWhitespace(line);
    if (stripped.empty() || stripped[0] == '#') continue;
    if (stripped[0] == '-') {
      if (stripped == "--") {
        ReportUsage("Flagfile can't contain position arguments or --", true);
        success = false;
        break;
      }
      args.emplace_back(stripped);
      continue;
    }
    ReportUsage(absl::StrCat("Unexpected line in the flagfile ", path, ": ", line), true);
    success = false;
  }
  if (success) lists->emplace_back(std::move(args));
  return success;
}

// The flags `names` as "--<name>=<value of FLAGS_<name>>", one list. A
// variable that is not set is skipped, or reported (fatal) when `required`.
bool ReadFlagsFromEnvironment(const std::vector<std::string>& names, bool required,
                              std::vector<ArgumentList>* lists) {
  std::vector<std::string> args = {""};
  bool success = true;
  for (const std::string& name : names) {
    if (name == "fromenv" || name == "tryfromenv") {
      ReportUsage(absl::StrCat("Infinite recursion on flag ", name), true);
      success = false;
      continue;
    }
    const std::string variable = absl::StrCat("FLAGS_", name);
    const char* value = getenv(variable.c_str());
    if (value == nullptr) {
      if (required) {
        ReportUsage(absl::StrCat(variable, " not found in environment"), true);
        success = false;
      }
      continue;
    }
    args.push_back(absl::StrCat("--", name, "=", value));
  }
  if (success) lists->emplace_back(std::move(args));
  return success;
}

// "-name=value" (the first '-' already taken off) as its name, its value and
// whether an '=' was followed by nothing. "-" alone gives an empty name.
struct SplitArgument {
  absl::string_view name;
  absl::string_view value;
  bool empty_value = false;
};
SplitArgument SplitNameAndValue(absl::string_view arg) {
  absl::ConsumePrefix(&arg, "-");
  SplitArgument split;
  const size_t equals = arg.find('=');
  split.name = arg.substr(0, equals);
  if (equals != absl::string_view::npos) {
    split.value = arg.substr(equals + 1);
    split.empty_value = split.value.empty();
  }
  return split;
}

// The flag `name`, or the flag it negates ("noname"), or null.
absl::CommandLineFlag* LocateFlag(absl::string_view name, bool* negative) {
  *negative = false;
  absl::CommandLineFlag* flag = absl::FindCommandLineFlag(name);
  if (flag == nullptr && absl::ConsumePrefix(&name, "no")) {
    flag = absl::FindCommandLineFlag(name);
    *negative = true;
  }
  return flag;
}

// The value text of `flag` given as `split`: "1" or "0" for a bare boolean
// (or its negation), else the text after '=', else the list's next entry.
// A form the flag does not take is reported (fatal) and gives false.
bool DeduceFlagValue(const absl::CommandLineFlag& flag, const SplitArgument& split, bool negative,
                     ArgumentList* list, absl::string_view* value) {
  *value = split.value;
  if (flag.IsOfType<bool>()) {
    if (value->empty()) {
      if (split.empty_value) {
        ReportUsage(
            absl::StrCat("Missing the value after assignment for the boolean flag '", flag.Name(),
                         "'"),
            true);
        return false;
      }
      *value = negative ? "0" : "1";
    } else if (negative) {
      ReportUsage(
          absl::StrCat("Negative form with assignment is not valid for the boolean flag '",
                       flag.Name(), "'"),
          true);
      return false;
    }
    return true;
  }
  if (negative) {
    ReportUsage(absl::StrCat("Negative form is not valid for the flag '", flag.Name(), "'"),
                         true);
    return false;
  }
  if (value->empty() && !split.empty_value) {
    if (list->Size() == 1) {
      ReportUsage(absl::StrCat("Missing the value for the flag '", flag.Name(), "'"),
                           true);
      return false;
    }
    list->PopFront();
    *value = list->Front();
    // A string flag given without its value swallows the next flag.
    if (!value->empty() && (*value)[0] == '-' && flag.IsOfType<std::string>()) {
      bool next_negative;
      const absl::string_view next = SplitNameAndValue(value->substr(1)).name;
      if (next.empty() || LocateFlag(next, &next_negative) != nullptr) {
        ABSL_INTERNAL_LOG(WARNING, absl::StrCat("Did you really mean to set flag '", flag.Name(),
                                                "' to the value '",
                                                base_logging::LogEscapedText(*value), "'?"));
      }
    }
  }
  return true;
}

// Whether --undefok names `name` (or, for "noname", the name it negates).
bool CanIgnoreUndefinedFlag(absl::string_view name) {
  const std::vector<std::string> undefok = absl::GetFlag(FLAGS_undefok);
  if (std::find(undefok.begin(), undefok.end(), name) != undefok.end()) return true;
  return absl::ConsumePrefix(&name, "no") &&
         std::find(undefok.begin(), undefok.end(), name) != undefok.end();
}

// Parses the arguments; returns the positional ones, argv[0] first, then
// those before "--" in their order, then everything after "--". Reports
// errors on standard error; a fatal one ends the process with status 1
// after the usage flags given (if any) have been served.
std::vector<char*> ParseArguments(int argc, char** argv, bool handle_usage) {
  CHECK(argc > 0) << "Missing argv[0]";
  fi::FinalizeRegistry();
  std::vector<ArgumentList> lists;
  lists.emplace_back(argc, argv);
  std::vector<char*> positional = {argv[0]};
  struct Unknown {
    std::string name;
    bool on_command_line;  // rather than in a flag file or from the environment
  };
  std::vector<Unknown> unknown;
  bool success = true;
  while (!lists.empty()) {
    ArgumentList& list = lists.back();
    list.PopFront();
    if (list.Size() == 0) {
      lists.pop_back();
      continue;
    }
    const bool on_command_line = lists.size() == 1;
    absl::string_view arg = list.Front();
    const bool is_positional = !absl::ConsumePrefix(&arg, "-") || arg.empty();
    const SplitArgument split = is_positional ? SplitArgument() : SplitNameAndValue(arg);
    // A positional argument, or "--" (and "-="). A flag file's lines all
    // begin with '-', but "-" alone (or "-=") is one of these, which the
    // command line alone may hold.
    if (is_positional || split.name.empty()) {
      if (!on_command_line) {
        ReportUsage("Flagfile cannot contain positional argument", true);
        success = false;
        continue;
      }
      if (is_positional) {
        positional.push_back(argv[list.FrontIndex()]);
        continue;
      }
      // "--": the rest is positional.
      list.PopFront();
      for (int i = list.FrontIndex(); i < argc; ++i) positional.push_back(argv[i]);
      break;
    }
    bool negative;
    absl::CommandLineFlag* flag = LocateFlag(split.name, &negative);
    if (flag == nullptr) {
      if (fi::DeduceUsageFlags(split.name, split.value)) continue;
      unknown.push_back({std::string(split.name), on_command_line});
      continue;
    }
    absl::string_view value;
    if (!DeduceFlagValue(*flag, split, negative, &list, &value)) {
      success = false;
      continue;
    }
    // A retired flag is accepted, its value (if any) taken, and ignored.
    if (flag->IsRetired()) continue;
    // The flag-file and environment flags add a list of arguments, read
    // next. They are read, not set: setting them would arm their update
    // callbacks, with which the library's own parse (should it run later)
    // reads them again, and which warn when a second parse sets them.
    const absl::string_view name = flag->Name();
    if (name == "flagfile" || name == "fromenv" || name == "tryfromenv") {
      std::vector<std::string> items;
      std::string error;
      if (!absl::ParseFlag(value, &items, &error)) {
        ReportUsage(error, true);
        success = false;
        continue;
      }
      if (name == "flagfile") {
        // The first file's lines are read first.
        const int depth = static_cast<int>(lists.size());
        for (auto file = items.rbegin(); file != items.rend(); ++file) {
          success &= ReadFlagFileArguments(*file, depth, &lists);
        }
      } else {
        success &= ReadFlagsFromEnvironment(items, name == "fromenv", &lists);
      }
      continue;
    }
    // A value its flag's own check refuses is not set: setting it would
    // run the flag's update callback on it.
    if (!PassesValueCheck(*flag, value, /*fatal=*/true)) {
      success = false;
      continue;
    }
    std::string error;
    if (!fi::PrivateHandleAccessor::ParseFrom(*flag, value, fi::SET_FLAGS_VALUE, fi::kCommandLine,
                                              error)) {
      ReportUsage(error, true);
      success = false;
    }
  }
  // An unknown name on the command line ends the process; one in a flag
  // file (or the environment) is only reported.
  for (const Unknown& flag : unknown) {
    if (CanIgnoreUndefinedFlag(flag.name)) continue;
    ReportUsage(absl::StrCat("Unknown command line flag '", flag.name, "'"),
                         flag.on_command_line);
    if (flag.on_command_line) success = false;
  }
  if (!success) {
    fi::HandleUsageFlags(std::cout, absl::ProgramUsageMessage());
    exit(1);
  }
  if (handle_usage) {
    const int exit_code = fi::HandleUsageFlags(std::cout, absl::ProgramUsageMessage());
    if (exit_code != -1) exit(exit_code);
  }
  return positional;
}

}  // namespace

uint32_t ParseCommandLineFlagsV1(int* argc, char*** argv, bool remove_flags) {
  return ParseCommandLineFlagsV1(argc, argv, remove_flags, /*handle_usage=*/false);
}

uint32_t ParseCommandLineFlagsV1(int* argc, char*** argv, bool remove_flags,
                                 bool handle_usage) {
  InstallUsageConfig();
  char** const array = *argv;
  const int count = *argc;
  RecordProgramArguments(count, array);
  GetCandidatePackageDirs();
  // The positional arguments, argv[0] first, in the order of the array
  // (those after "--" included, "--" itself not).
  CheckFlagFilesOrExit(count, array);
  const std::vector<char*> positional = ParseArguments(count, array, handle_usage);
  RefuseTextValuesHoldingNul();
  const int n = static_cast<int>(positional.size());
  if (remove_flags) {
    for (int i = 0; i < n; ++i) array[count - n + i] = positional[i];
    *argv = array + (count - n);
    *argc = n;
    return 1;
  }
  // The entries that are not positional, in their order, after argv[0];
  // the positional ones appear in the array in the parse's order.
  std::vector<char*> flags;
  int next = 1;
  for (int i = 1; i < count; ++i) {
    if (next < n && array[i] == positional[next]) {
      ++next;
    } else {
      flags.push_back(array[i]);
    }
  }
  int out = 1;
  for (char* flag : flags) array[out++] = flag;
  for (int i = 1; i < n; ++i) array[out++] = positional[i];
  return static_cast<uint32_t>(1 + flags.size());
}

int HandleUsageFlagsV1(std::ostream& out) {
  return fi::HandleUsageFlags(out, absl::ProgramUsageMessage());
}

const char* GetArgv0() { return g_argv0; }
const char* GetProgramInvocationName() { return g_argv0; }

const char* GetArgv0Basename() {
  const char* slash = strrchr(g_argv0, '/');
  return slash != nullptr ? slash + 1 : g_argv0;
}

const std::vector<std::string>& GetProgramArguments() {
  static const std::vector<std::string> kNone;
  return g_program_arguments != nullptr ? *g_program_arguments : kNone;
}

// Asks the flag itself rather than the parser's list of given names, so
// that the answer is false, not a failed check, before the first parse.
bool WasPresentOnCommandLine(absl::string_view name) {
  const absl::CommandLineFlag* flag = absl::FindCommandLineFlag(name);
  return flag != nullptr && fi::PrivateHandleAccessor::IsSpecifiedOnCommandLine(*flag);
}

// ---------------------------------------------------------------------------
// Setting by name.

namespace {

fi::FlagSettingMode LibraryMode(FlagSettingMode mode) {
  switch (mode) {
    case SET_FLAGS_VALUE:
      return fi::SET_FLAGS_VALUE;
    case SET_FLAG_IF_DEFAULT:
      return fi::SET_FLAG_IF_DEFAULT;
    case SET_FLAGS_DEFAULT:
      return fi::SET_FLAGS_DEFAULT;
  }
  return fi::SET_FLAGS_VALUE;
}

CommandLineV1Flag* FindV1Flag(absl::string_view name) {
  return dynamic_cast<CommandLineV1Flag*>(absl::FindCommandLineFlag(name));
}

}  // namespace

std::string SetFlagValueWithMode(absl::string_view name, absl::string_view value,
                                 FlagSettingMode mode) {
  absl::CommandLineFlag* flag = absl::FindCommandLineFlag(name);
  if (flag == nullptr || flag->IsRetired()) return "";
  if (!PassesValueCheck(*flag, value, /*fatal=*/false)) return "";
  std::string error;
  if (!fi::PrivateHandleAccessor::ParseFrom(*flag, value, LibraryMode(mode),
                                            fi::kProgrammaticChange, error)) {
    ReportUsage(error, /*is_fatal=*/false);
    return "";
  }
  return absl::StrCat(name, " set to ", flag->CurrentValue(), "\n");
}

std::string SetFlagValue(absl::string_view name, absl::string_view value) {
  return SetFlagValueWithMode(name, value, SET_FLAGS_VALUE);
}

bool IsV1FlagModified(absl::string_view name) {
  const CommandLineV1Flag* flag = FindV1Flag(name);
  return flag != nullptr && flag->IsModified();
}

bool IsNativeFlag(absl::string_view name) {
  absl::CommandLineFlag* flag = absl::FindCommandLineFlag(name);
  return flag != nullptr && dynamic_cast<CommandLineV1Flag*>(flag) == nullptr;
}

// ---------------------------------------------------------------------------
// Environment and errors.

int32_t Int32FromEnv(const char* name, int32_t default_value) {
  const char* text = getenv(name);
  if (text == nullptr) return default_value;
  int32_t value = default_value;
  std::string error;
  if (absl::ParseFlag(text, &value, &error)) return value;
  ReportFlagError(0, "ERROR: error parsing env variable '%s' with value '%s'%s%s\n", name,
                  base_logging::LogEscapedText(text).c_str(), error.empty() ? "" : "; ",
                  base_logging::LogEscapedText(error).c_str());
  exit(1);
}

void ReportFlagError(int mode, const char* format, ...) {
  char buffer[255];  // longer messages are cut to 254 characters
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(buffer, sizeof(buffer), format, arguments);
  va_end(arguments);
  // Within a copy's bound (base/examine_stack.h): a standard error nobody
  // reads does not hold the start.
  WriteToStderr(buffer, nullptr);
  if (mode == 0) WriteStatusFileMessage(buffer);
}

void WriteFatalUsageError(absl::string_view message) {
  static constexpr absl::string_view kError = "ERROR: ";
  constexpr size_t kMaxStatus = 255;
  char text[kMaxStatus];
  const size_t kept = std::min(message.size(), kMaxStatus - kError.size());
  std::memcpy(text, kError.data(), kError.size());
  std::memcpy(text + kError.size(), message.data(), kept);
  WriteStatusFileMessage(absl::string_view(text, kError.size() + kept));
}

// The flags library's hook, weak with an empty default in the library; the
// program's definition (exported, since a shared library defines the name)
// takes its place.
extern "C" void ABSL_INTERNAL_C_SYMBOL(AbslInternalReportFatalUsageError)(
    absl::string_view message) {
  WriteFatalUsageError(message);
}
