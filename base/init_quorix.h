// Process start-up.
//
// InitQuorix turns a bare process into a running server process: it parses
// the command-line flags and sets up logging (from then on standard error
// receives only lines at or above `--stderrthreshold`, and the log files
// are written). Call it once, first thing in
// main(); a second call is fatal.
#ifndef BASE_INIT_QUORIX_H_
#define BASE_INIT_QUORIX_H_

// Parses the flags in (*argc, *argv) with ParseCommandLineFlagsV1
// (base/commandlineflags.h). `usage`, when not null or empty, is the program
// usage message. With `remove_flags` the parsed flags are removed: *argv then
// points at argv[0] and the positional arguments, in order, followed by a
// null. An unknown flag or a bad flag value ends the process with exit code
// 1 after printing the reason. The usage flags print their text to standard
// output and end the process: --help, --helpfull, --helpshort,
// --helppackage, --helpon and --helpmatch with exit code 1, --version and
// --only_check_args with 0.
void InitQuorix(const char* usage, int* argc, char*** argv, bool remove_flags);

// True once InitQuorix has returned.
bool InitQuorixDone();

#endif  // BASE_INIT_QUORIX_H_
