// ExportedVariableTestReader: the reader of the exported-variable registry
// that tests and test drivers use, in place of a status page (which this
// program does not have). It finds a variable by name, holds it while it is
// printed, and releases it.
//
//   std::optional<std::string> text = ReadExportedVariable("datadir");
//
//   // Holding the variable across several calls:
//   std::unique_ptr<ExportedVariableTestReader> held =
//       ExportedVariableTestReader::Find("global-process-id");
//   if (held != nullptr) held->variable().docstring();
//
// A held variable counts in its registry entry's reader count: its removal,
// and with it the destructor of the variable, waits until the holder is
// destroyed. Destroy a holder before the variable it holds, on another
// thread than the one destroying the variable, or never destroy that
// variable while it is held.
//
// Thread-safety: any thread; one holder belongs to one thread at a time.
#ifndef STATS_IO_INTERNAL_EXPVAR_TEST_READER_H_
#define STATS_IO_INTERNAL_EXPVAR_TEST_READER_H_

#include <memory>
#include <optional>
#include <string>

#include "absl/strings/string_view.h"
#include "stats/io/internal/expvar.h"
#include "stats/io/internal/expvar_registry.h"
#include "stats/io/internal/output_buffer.h"

class ExportedVariableTestReader {
 public:
  // Holds the newest variable registered under `name` (canonicalised first,
  // so "rpc{m=get}/latency" finds "rpc/latency{m=get}"); null when none.
  static std::unique_ptr<ExportedVariableTestReader> Find(absl::string_view name);
  // Holds the variable with the lowest id among those whose display name is
  // `display_name`; null when none.
  static std::unique_ptr<ExportedVariableTestReader> FindByDisplayName(
      absl::string_view display_name);

  ExportedVariableTestReader(const ExportedVariableTestReader&) = delete;
  ExportedVariableTestReader& operator=(const ExportedVariableTestReader&) = delete;
  // Releases the variable.
  ~ExportedVariableTestReader();

  const ExportedVariableList& variable() const { return *entry_->variable; }

  // The variable's PrintValue into `out`, outside the registry's lock.
  void Print(OutputBuffer* out) const { entry_->variable->PrintValue(out); }
  // The same into a new buffer of the default sizes, read back whole.
  std::string Print() const;

 private:
  explicit ExportedVariableTestReader(ExportedVariableRegistry::RegistryEntry* entry)
      : entry_(entry) {}

  ExportedVariableRegistry::RegistryEntry* const entry_;
};

// The printed value of the newest variable registered under `name`, or
// nullopt when there is none.
std::optional<std::string> ReadExportedVariable(absl::string_view name);

#endif  // STATS_IO_INTERNAL_EXPVAR_TEST_READER_H_
