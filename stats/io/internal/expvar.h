// Exported variables: named values the process publishes, registered in one
// process-wide registry and found there by name.
//
//   static std::string datadir = ...;
//   ExportedVariable<std::string> var("datadir", nullptr, nullptr, &datadir);
//   std::string text;
//   PrintExportedVariable("datadir", &text);   // the value as text
//
// Least form: the variable base with its registry (add, remove, look-up by
// name) and the string variable, which is all the base runtime and the file
// layer define. The metrics library completes it in place: canonical names,
// the display-name index, the quoted value printer and its output buffer,
// the module's flags.
//
// Thread-safety: registration, removal and reads may happen from any
// thread; a variable's value is read under its mutex when it has one.
#ifndef STATS_IO_INTERNAL_EXPVAR_H_
#define STATS_IO_INTERNAL_EXPVAR_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"

#define EV_DOC_STRINGIFY_INNER(x) #x
#define EV_DOC_STRINGIFY(x) EV_DOC_STRINGIFY_INNER(x)
// A docstring: the marker byte 1, the defining file and line, ": ", `text`.
#define EV_DOC(text) "\x01" __FILE__ ":" EV_DOC_STRINGIFY(__LINE__) ": " text

// The base of every exported variable.
class ExportedVariableList {
 public:
  ExportedVariableList(const ExportedVariableList&) = delete;
  ExportedVariableList& operator=(const ExportedVariableList&) = delete;
  // Frees the names; does not unregister (the derived destructor calls
  // Destroy first).
  virtual ~ExportedVariableList();

  // Appends the current value's text to *out.
  virtual void PrintValue(std::string* out) const = 0;

  const std::string& name() const { return name_; }
  // The name up to its first "{".
  const std::string& display_name() const { return display_name_; }
  // The help text after the EV_DOC marker byte, or null.
  const char* docstring() const { return docstring_; }
  // The registry id, -1 while not registered.
  int32_t id() const { return id_; }

 protected:
  // `mutex` (may be null, not owned) guards the value. `docstring` made
  // with EV_DOC is kept after its marker byte; null or empty is none; any
  // other text is refused with an ERROR line and kept as none.
  ExportedVariableList(const char* name, size_t name_length, absl::Mutex* mutex,
                       const char* docstring);

  // Adds the variable to the registry; the last step of a derived
  // constructor. From then on readers find it by name.
  void Register();
  // Removes it; the first step of a derived destructor. A second call is a
  // fatal check.
  void Destroy();

  absl::Mutex* mutex_;

 private:
  const char* docstring_;
  std::string name_;
  std::string display_name_;
  int32_t id_ = -1;
};

template <typename T>
class ExportedVariable;

// A string variable: the value is a stored string (which outlives the
// variable) or the result of a getter called on every read.
template <>
class ExportedVariable<std::string> : public ExportedVariableList {
 public:
  ExportedVariable(absl::string_view name, absl::Mutex* mutex, const char* docstring,
                   const std::string* value);
  ExportedVariable(absl::string_view name, absl::Mutex* mutex, const char* docstring,
                   std::function<std::string()> getter);
  ~ExportedVariable() override;

  // Appends the value up to its first NUL byte.
  void PrintValue(std::string* out) const override;

 private:
  const std::string* value_;
  std::function<std::string()> getter_;
};

// Appends the value of the newest variable registered as `name` to *out;
// false, appending nothing, when there is none.
bool PrintExportedVariable(absl::string_view name, std::string* out);

// The newest variable registered as `name`, or null. The pointer is valid
// only while that variable stays registered.
const ExportedVariableList* FindExportedVariable(absl::string_view name);

#endif  // STATS_IO_INTERNAL_EXPVAR_H_
