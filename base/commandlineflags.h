// Legacy flags: plain global variables that are full members of the flags
// library's registry.
//
// A legacy flag is a global variable of one of six value types (bool, int32,
// int64, uint64, double, string) together with a second variable holding its
// default. The defining file's static initialiser registers the pair by name
// (RegisterCommandLineV1Flag, normally through DEFINE_V1_FLAG); from then on
// the flag is parsed from the command line and flag files together with the
// library's own flags, shows in --help, can be found, read, set, saved and
// restored through the registry (absl::FindCommandLineFlag, absl::FlagSaver),
// and is set by name with SetFlagValue.
//
//   // foo.cc
//   DEFINE_V1_FLAG(int32, port, 8080, "Port to listen on.");
//   ... listen(FLAGS_port) ...
//   // bar.cc
//   DECLARE_V1_FLAG(int32, port);
//
// The declaring code reads FLAGS_<name> directly. Text conversion in both
// directions is the flags library's own parse and unparse for the value
// type, and a legacy flag's type id is the library's id of that type, so
// `absl::FindCommandLineFlag("port")->TryGet<int32_t>()` works.
//
// This file also holds the command-line parse of start-up
// (ParseCommandLineFlagsV1), the record of the program's arguments, the
// usage configuration handed to the flags library and integer defaults read
// from the environment (Int32FromEnv).
//
// Thread-safety: every function may be called from any thread once static
// initialisation is over, except ParseCommandLineFlagsV1, which start-up
// calls on the main thread before other threads exist. Each legacy flag has
// its own reader/writer lock, made with the flag's record, for the values
// and bits the layer keeps; the global variable itself is read and written
// by the declaring code without it.
#ifndef BASE_COMMANDLINEFLAGS_H_
#define BASE_COMMANDLINEFLAGS_H_

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "absl/base/attributes.h"
#include "absl/status/status.h"
#include "absl/strings/string_view.h"

// The record of one legacy flag; a member of the flags library's registry,
// reached as an absl::CommandLineFlag through absl::FindCommandLineFlag.
// Defined in commandlineflags.cc (it implements internal interfaces of the
// flags library, all of which are used in that one file).
class CommandLineV1Flag;

// The value types of legacy flags, by the type name given at registration.
namespace v1_flag_types {
using type_bool = bool;
using type_int32 = int32_t;
using type_int64 = int64_t;
using type_uint64 = uint64_t;
using type_double = double;
using type_string = std::string;
}  // namespace v1_flag_types

// Registers a legacy flag. Called once per flag from the defining file's
// static initialiser; all texts must be static. `type` is one of "bool",
// "int32", "int64", "uint64", "double", "string", optionally qualified
// ("std::string" counts as "string"); `current_storage` and
// `default_storage` are variables of the matching type in
// v1_flag_types (never freed). Another type name logs an ERROR and
// registers a flag whose every value is "" and which no text sets. A name
// registered twice ends the process (the registry's check).
void RegisterCommandLineV1Flag(const char* name, const char* type, const char* help,
                               const char* filename, void* current_storage,
                               void* default_storage);

// Defines FLAGS_<name> of v1_flag_types::type_<type> in the current
// namespace, starting at `default_value`, and registers it with this file's
// name.
#define DEFINE_V1_FLAG(type, name, default_value, help)                                 \
  ::v1_flag_types::type_##type FLAGS_##name = (default_value);                          \
  namespace v1_flag_registration_##name {                                               \
  static ::v1_flag_types::type_##type FLAGS_default_##name = (default_value);           \
  [[maybe_unused]] static const bool registered =                                       \
      (::RegisterCommandLineV1Flag(#name, #type, (help), __FILE__, &FLAGS_##name,       \
                                   &FLAGS_default_##name),                              \
       true);                                                                           \
  }                                                                                     \
  static_assert(true, "")

// Declares a legacy flag defined (with DEFINE_V1_FLAG) in the same namespace
// of another file.
#define DECLARE_V1_FLAG(type, name) extern ::v1_flag_types::type_##type FLAGS_##name

// ---------------------------------------------------------------------------
// The command line.

// Parses the command line of the process (start-up calls it once). Every
// call installs the usage configuration (below); the first one records
// argv[0] as the program invocation name and a copy of every argument
// (GetProgramArguments). Legacy and native flags are parsed together, with
// the library's flag files (--flagfile), --fromenv, --tryfromenv and
// --undefok, by the library's rules. Errors go to standard error as
// "ERROR: " lines:
//   - a value that does not parse, a flag file that cannot be read, and an
//     unknown flag on the command line end the process with exit status 1
//     (after serving a usage flag given with them);
//   - an unknown flag in a flag file (or from --fromenv/--tryfromenv) is
//     reported ("ERROR: Unknown command line flag 'x'") and the parse goes on;
//   - a retired flag is accepted, with its value, and ignored without a word.
// The usage flags (--help, --version, ...) are recorded but not acted on
// (HandleUsageFlagsV1 does that).
//
// With `remove_flags`, the n positional arguments (argv[0] first) are moved
// to the last n slots of the array, *argv points at the first of them and
// *argc is n, so the array's terminating null still follows them; returns 1.
// Without, the array is rearranged in place: argv[0], then every flag, flag
// value and "--" in their order, then the other positional arguments in
// theirs; *argc is unchanged and the result is the index of the first
// positional argument after argv[0].
uint32_t ParseCommandLineFlagsV1(int* argc, char*** argv, bool remove_flags);
// The general form: with `handle_usage` the usage flags are acted on at the
// end of the parse, as by HandleUsageFlagsV1 followed by exit.
uint32_t ParseCommandLineFlagsV1(int* argc, char*** argv, bool remove_flags,
                                 bool handle_usage);

// Acts on the usage flags of the last parse (--help, --helpfull,
// --helpshort, --helppackage, --helpon, --helpmatch, --version,
// --only_check_args): writes the text to `out` with the program usage
// message and returns the exit status the process is to end with (0 for
// --version and --only_check_args, 1 for the help flags), or -1 when none
// was given.
int HandleUsageFlagsV1(std::ostream& out);

// The recorded program invocation name: "UNKNOWN" until the first parse,
// then a copy of its argv[0]. The two names are the same function.
const char* GetArgv0();
const char* GetProgramInvocationName();
// The part of GetArgv0() after its last '/', or all of it.
const char* GetArgv0Basename();
// Every argv entry of the first parse, argv[0] first; empty before it.
const std::vector<std::string>& GetProgramArguments();

// Whether the flag `name` was given on the command line or in a flag file
// named there; false for an unknown name and before the first parse.
bool WasPresentOnCommandLine(absl::string_view name);

// ---------------------------------------------------------------------------
// Setting flags by name (legacy and native alike).

enum FlagSettingMode {
  // Sets the value.
  SET_FLAGS_VALUE,
  // Sets the value unless it has been set before (through this layer, or by
  // assigning the variable a value other than the default); a flag already
  // set is left alone and the call succeeds.
  SET_FLAG_IF_DEFAULT,
  // Sets the default; the value too while it has not been set.
  SET_FLAGS_DEFAULT,
};

// Sets the flag `name` from `value` as a programmatic change. Returns
// "<name> set to <value>\n" with the new current value; "" when there is no
// such flag or it is retired, and "" after writing "ERROR: " and the reason
// to standard error when `value` does not parse. Never ends the process.
std::string SetFlagValueWithMode(absl::string_view name, absl::string_view value,
                                 FlagSettingMode mode);
// SetFlagValueWithMode with SET_FLAGS_VALUE.
std::string SetFlagValue(absl::string_view name, absl::string_view value);

// The layer's own query of a legacy flag: whether its value has been set
// through the layer or was found to differ from its default. False for a
// name that is not a legacy flag.
bool IsV1FlagModified(absl::string_view name);
// False for legacy flags (true for the flags library's own): usage help may
// add a "type: " line for flags that are not native.
bool IsNativeFlag(absl::string_view name);

// ---------------------------------------------------------------------------
// Start-up checks of flag values.
//
// A value that does not parse into its flag's type ends start-up. Some
// values parse and are still bad: a pattern that does not compile, a command
// longer than the buffer it is expanded into, a list naming what does not
// exist. Left alone, such a value is found only where it is first used,
// perhaps long after start-up (a pattern compiled when the first file is
// opened). The flag's defining file registers a check of its text beside
// the definition:
//
//   absl::Status CheckPattern(absl::string_view text);  // OK or why not
//   REGISTER_FLAG_VALUE_CHECK(osync_files_re, &CheckPattern);
//
// The command-line parse (ParseCommandLineFlagsV1: the command line, flag
// files, --fromenv and --tryfromenv) and SetFlagValueWithMode run the check
// on each value given for the flag, before the flag is set. A refused value
// is reported as one that does not parse, with the check's message:
//   ERROR: Illegal value specified for flag '<name>': <message>
// The parse then ends the process with exit status 1 (after the usage
// flags given with it); SetFlagValueWithMode returns "" and sets nothing.
// A value assigned in code (FLAGS_x = ..., absl::SetFlag) is not checked:
// its user keeps its own handling of a bad value.
//
// A check is a pure function of the text, called on any thread.
using FlagValueCheck = absl::Status (*)(absl::string_view value);

// Registers `check` for the flag `name` (static text; the flag need not be
// registered yet). Called from static initialisers. A second check for one
// name ends the process.
void RegisterFlagValueCheck(const char* name, FlagValueCheck check);

// The registered check's answer for `value` of the flag `name`; OK when
// none is registered.
absl::Status CheckFlagValue(absl::string_view name, absl::string_view value);

// Registers `check` for the flag `name` from a static initialiser of the
// current file (the file that defines the flag).
#define REGISTER_FLAG_VALUE_CHECK(name, check)                               \
  namespace flag_value_check_registration_##name {                           \
  [[maybe_unused]] static const bool registered =                            \
      (::RegisterFlagValueCheck(#name, (check)), true);                      \
  }                                                                          \
  static_assert(true, "")

// ---------------------------------------------------------------------------
// Defaults from the environment and flag errors.

// The int32 in the environment variable `name`, parsed as an int32 flag
// value; `default_value` when the variable is unset. A value that does not
// parse (the empty text included) is reported through ReportFlagError with
// mode 0 and ends the process with exit status 1.
int32_t Int32FromEnv(const char* name, int32_t default_value);

// Formats a message (printf style, cut to 254 characters) and writes it to
// standard error; mode 0 also hands it to the task status file
// (WriteStatusFileMessage).
void ReportFlagError(int mode, const char* format, ...) ABSL_PRINTF_ATTRIBUTE(2, 3);

// The flags library's report of a fatal usage error (an unknown flag on the
// command line, say), called after it has written "ERROR: " + `message` to
// standard error and before it ends the process: leaves "ERROR: " +
// `message`, cut to 255 bytes, in the task status file
// (WriteStatusFileMessage), so that whoever supervises the task sees why it
// stopped. Defined here, where every program that parses flags links it,
// as the library's weak hook.
void WriteFatalUsageError(absl::string_view message);

// ---------------------------------------------------------------------------
// The usage configuration installed into the flags library at every parse;
// its version text (--version) is PrintBuildInfo (base/build_info.h).

// Drops everything up to and including the last "/quorix3/" and then every
// leading '/': "/build/work/quorix3/base/logging.cc" is "base/logging.cc".
// The build records source file names as "<prefix>/quorix3/<path in the
// repository>" (see the top-level CMakeLists.txt).
std::string NormalizeFlagFilename(absl::string_view filename);
// Whether --helpshort shows the flags of `filename`: its base name is the
// program's short name followed by ".", "-main." or "_main.".
bool ContainsHelpshortFlags(absl::string_view filename);
// Whether --help and --helppackage show the flags of `filename`: its
// directory (with the trailing '/') begins with one of the candidate package
// directories: the package of the build target (BuildTarget "//a/b:c" gives
// "a/b/") and the directories of the files that pass ContainsHelpshortFlags
// (a file without a directory makes every file pass). The candidates are
// found at the first parse.
bool ContainsHelppackageFlags(absl::string_view filename);

#endif  // BASE_COMMANDLINEFLAGS_H_
