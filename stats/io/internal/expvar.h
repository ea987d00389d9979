// Exported variables: named values that the process publishes for its
// line-oriented status page. Every variable registers itself in one
// process-wide registry (expvar_registry.h) when it is constructed and
// leaves it in its destructor; a reader finds it there by name and has it
// print its value into an OutputBuffer.
//
//   // A string read at every print (it must outlive the variable):
//   static ExportedVariable<std::string> var("datadir", nullptr, nullptr,
//                                            &FLAGS_datadir);
//   // A value computed at every print, with a docstring:
//   static ExportedVariable<std::string> id(
//       "global-process-id", nullptr, EV_DOC("The process's global pid."),
//       &PrintGlobalProcessId);
//
// Names: a variable is registered under its canonical name
// (CanonicalExportedName) and its display name, the canonical name up to
// its first '{' (the part from there on is the label block). Several
// variables may share a name; the newest is found first.
//
// Printed form: PrintQuotedString. A value is printed up to its first NUL
// byte; one that holds white space is enclosed in double quotes; the quotes
// inside a value are dropped and its newlines become spaces (the flag
// --expvar_retain_newlines_in_polnix_output keeps them), so that the value
// stays on its line of the page.
//
// Thread-safety: variables may be constructed, destroyed and printed from
// any thread. A variable's value is read and printed under its mutex, when
// it has one; never under the registry's lock.
#ifndef STATS_IO_INTERNAL_EXPVAR_H_
#define STATS_IO_INTERNAL_EXPVAR_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "base/commandlineflags.h"

class OutputBuffer;

// When true, a reader that prints the variable of a name prints every
// variable of that name instead of only the newest. No reader of this
// program reads it; the command line accepts it.
DECLARE_V1_FLAG(bool, output_all_variables_with_same_name);
// When true, PrintQuotedString keeps the newlines of values instead of
// printing them as spaces.
DECLARE_V1_FLAG(bool, expvar_retain_newlines_in_polnix_output);

#define EV_DOC_STRINGIFY_INNER(x) #x
#define EV_DOC_STRINGIFY(x) EV_DOC_STRINGIFY_INNER(x)
// A docstring: the marker byte 1, the defining file and line, ": ", `text`.
#define EV_DOC(text) "\x01" __FILE__ ":" EV_DOC_STRINGIFY(__LINE__) ": " text

// The canonical form of a variable name: the text after the name's last '}'
// moves in front of its first '{', so that the label block comes last:
// "rpc{method=get}/latency" becomes "rpc/latency{method=get}". A name
// without '{', without a '}' after its first '{', or ending in its last
// '}' is already canonical.
std::string CanonicalExportedName(absl::string_view name);

// The base of every exported variable: its names, docstring, guarding
// mutex and registry id, and the printer that derived classes use.
class ExportedVariableList {
 public:
  ExportedVariableList(const ExportedVariableList&) = delete;
  ExportedVariableList& operator=(const ExportedVariableList&) = delete;
  // Frees the names; does not unregister (the derived destructor calls
  // Destroy first).
  virtual ~ExportedVariableList();

  // Appends the printed current value to `out` (see PrintQuotedString).
  virtual void PrintValue(OutputBuffer* out) const = 0;

  // Appends `value` up to its NUL in the printed form below; a null pointer
  // prints "(null)".
  static void PrintQuotedString(const char* value, OutputBuffer* out);
  // Appends the `length` bytes at `bytes` in the printed form: nothing for
  // an empty value; otherwise the bytes, with every run of consecutive
  // '"' and '\n' (only '"' under --expvar_retain_newlines_in_polnix_output)
  // printed as one space when it holds a newline, dropped when it holds
  // none or ends the value; the whole enclosed in '"' when the value holds
  // a white-space byte (space, \t, \n, \v, \f, \r). After each append the
  // buffer may drop a pending line feed (OutputBuffer::SkipPendingLineFeed).
  static void PrintQuotedString(const char* bytes, size_t length, OutputBuffer* out);

  // The canonical name.
  const std::string& name() const { return name_; }
  // The canonical name up to its first '{'.
  const std::string& display_name() const { return display_name_; }
  // The help text after the EV_DOC marker byte, or null.
  const char* docstring() const { return docstring_; }
  // The registry id: 0 or more while registered, -1 otherwise.
  int32_t id() const { return id_; }
  // Whether the canonical name is at least 6 bytes long and begins with
  // "hidden".
  bool hidden() const { return hidden_; }

 protected:
  // `name` is canonicalised. `mutex` (may be null, not owned) guards the
  // value. `docstring` made with EV_DOC is kept after its marker byte; null
  // or one beginning with a NUL byte is none; any other text is refused
  // with an ERROR line and kept as none.
  ExportedVariableList(const char* name, size_t name_length, absl::Mutex* mutex,
                       const char* docstring);

  // Adds the variable to the registry and sets its id; the last step of a
  // derived constructor. From then on readers find it and print it.
  void Register();
  // Removes it, waiting for readers that hold it, clears the id and forgets
  // the mutex; the first step of a derived destructor. A second call is a
  // fatal check.
  void Destroy();

  absl::Mutex* mutex_;

 private:
  const char* docstring_;
  std::string name_;
  std::string display_name_;
  int32_t id_ = -1;
  bool hidden_;
};

template <typename T>
class ExportedVariable;

// A string variable: the value is a stored string (which outlives the
// variable) or, without one, the result of a getter called at every print.
template <>
class ExportedVariable<std::string> : public ExportedVariableList {
 public:
  ExportedVariable(absl::string_view name, absl::Mutex* mutex, const char* docstring,
                   const std::string* value);
  ExportedVariable(absl::string_view name, absl::Mutex* mutex, const char* docstring,
                   std::function<std::string()> getter);
  ~ExportedVariable() override;

  // Prints a copy of the value, read under the mutex, up to its first NUL
  // byte. Without a value and a getter the value is empty.
  void PrintValue(OutputBuffer* out) const override;

 private:
  const std::string* value_;
  std::function<std::string()> getter_;
};

#endif  // STATS_IO_INTERNAL_EXPVAR_H_
