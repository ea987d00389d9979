// The legacy flag layer. Every use of the flags library's internal
// interfaces (the flag interface's private operations, the registry, the
// per-type operations, the parse with its modes, the usage handling and the
// program invocation name) is in this file; base/CMakeLists.txt checks at
// configure time that the shared libraries export them.
#include "base/commandlineflags.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "absl/base/call_once.h"
#include "absl/flags/commandlineflag.h"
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
#include "base/build_info.h"
#include "base/flag_file.h"
#include "base/logging.h"

namespace fi = ::absl::flags_internal;

namespace {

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
    LOG(WARNING) << "Saved value " << restored << " did not pass validation for flag " << Name();
  }
  LOG(INFO) << "Restore saved value of " << Name() << " to: " << restored;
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

// Checks the flag file `path` and, inside it, the flag files it names, as
// the parse will read them (ReadFlagFile; no deeper than
// kMaxFlagFileNesting, which also ends a file that names itself). Reports
// the first one refused; returns whether all passed.
bool CheckFlagFile(const std::string& path, int depth) {
  if (depth > base::kMaxFlagFileNesting) {
    fi::ReportUsageError(absl::StrCat("Can't read flagfile ", path, ": flag files nest more than ",
                                      base::kMaxFlagFileNesting, " deep"),
                         true);
    return false;
  }
  absl::StatusOr<std::string> text = base::ReadFlagFile(path);
  if (!text.ok()) {
    const bool opened = absl::IsFailedPrecondition(text.status()) ||
                        absl::IsResourceExhausted(text.status());
    fi::ReportUsageError(absl::StrCat(opened ? "Can't read flagfile " : "Can't open flagfile ",
                                      path, ": ", text.status().message()),
                         true);
    return false;
  }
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
    fi::ReportUsageError(
        absl::StrCat("Illegal value specified for flag '", flag.Name(), "': it holds a NUL byte"),
        true);
    refused = true;
  });
  if (refused) exit(1);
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
  const std::vector<char*> positional = fi::ParseCommandLineImpl(
      count, array, fi::ArgvListAction::kRemoveParsedArgs,
      handle_usage ? fi::UsageFlagsAction::kHandleUsage : fi::UsageFlagsAction::kIgnoreUsage,
      fi::OnUndefinedFlag::kReportUndefined);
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
  std::string error;
  if (!fi::PrivateHandleAccessor::ParseFrom(*flag, value, LibraryMode(mode),
                                            fi::kProgrammaticChange, error)) {
    fi::ReportUsageError(error, /*is_fatal=*/false);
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
  ReportFlagError(0, "ERROR: error parsing env variable '%s' with value '%s'%s%s\n", name, text,
                  error.empty() ? "" : "; ", error.c_str());
  exit(1);
}

void ReportFlagError(int mode, const char* format, ...) {
  char buffer[255];  // longer messages are cut to 254 characters
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(buffer, sizeof(buffer), format, arguments);
  va_end(arguments);
  fputs(buffer, stderr);
  if (mode == 0) WriteStatusFileMessage(buffer);
  fflush(stderr);
}
