/*
 * Looks up an exported variable's registry entry, by canonicalised name or by display name, and
 * wraps it in a reader that keeps it acquired until the destructor releases it. Print renders the
 * held variable into a temporary OutputBuffer and reads it back through the buffer's own reader.
 * ReadExportedVariable chains Find and Print.
 */
#include "stats/io/internal/expvar_test_reader.h"

std::unique_ptr<ExportedVariableTestReader> ExportedVariableTestReader::Find(
    absl::string_view name) {
  ExportedVariableRegistry::RegistryEntry* entry =
      ExportedVariableRegistry::Get().AcquireByName(CanonicalExportedName(name));
  if (entry == nullptr) return nullptr;
  return std::unique_ptr<ExportedVariableTestReader>(new ExportedVariableTestReader(entry));
}

std::unique_ptr<ExportedVariableTestReader> ExportedVariableTestReader::FindByDisplayName(
    absl::string_view display_name) {
  ExportedVariableRegistry::RegistryEntry* entry =
      ExportedVariableRegistry::Get().AcquireByDisplayName(display_name);
  if (entry == nullptr) return nullptr;
  return std::unique_ptr<ExportedVariableTestReader>(new ExportedVariableTestReader(entry));
}

ExportedVariableTestReader::~ExportedVariableTestReader() {
  ExportedVariableRegistry::Get().Release(entry_);
}

std::string ExportedVariableTestReader::Print() const {
  OutputBuffer out;
  Print(&out);
  return out.reader()->ReadAll();
}

std::optional<std::string> ReadExportedVariable(absl::string_view name) {
  std::unique_ptr<ExportedVariableTestReader> held = ExportedVariableTestReader::Find(name);
  if (held == nullptr) return std::nullopt;
  // Print returns before `held` goes out of scope, so the entry stays acquired while its value is
  // printed.
  return held->Print();
}
