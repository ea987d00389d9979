// ExportedVariableRegistry: the one process-wide index of the registered
// exported variables, by canonical name, by display name and by id.
//
// Variables add and remove themselves (ExportedVariableList::Register and
// Destroy); readers hold one while they print it:
//
//   ExportedVariableRegistry::RegistryEntry* entry =
//       ExportedVariableRegistry::Get().AcquireByName("datadir");
//   if (entry != nullptr) {
//     entry->variable->PrintValue(&out);   // outside the registry lock
//     ExportedVariableRegistry::Get().Release(entry);
//   }
//
// A held variable stays registered: its removal (and with it the derived
// destructor) waits, without a time limit, until every reader has released
// it. A reader must therefore release what it acquired, and must not
// destroy a variable it holds.
//
// Map keys are views of the characters of registered variables' own names,
// not copies; removing the variable whose name a key views moves the key to
// a variable that remains.
//
// Thread-safety: every method may be called from any thread; all state is
// guarded by one lock, which is never held while a value is printed.
#ifndef STATS_IO_INTERNAL_EXPVAR_REGISTRY_H_
#define STATS_IO_INTERNAL_EXPVAR_REGISTRY_H_

#include <cstdint>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"

class ExportedVariableList;

class ExportedVariableRegistry {
 public:
  // One registered variable, owned by the registry.
  struct RegistryEntry {
    explicit RegistryEntry(ExportedVariableList* v) : variable(v) {}
    ExportedVariableList* const variable;
    // Readers holding the entry (guarded by the registry lock).
    int32_t readers = 0;
    // Signalled when `readers` falls to 0 after removal has started.
    absl::CondVar released;
    // Set by Remove once the entry is out of the indexes.
    bool removal_started = false;
  };

  // The registry, made on first use (thread-safely) and never destroyed, so
  // that variables destroyed at exit still find it.
  static ExportedVariableRegistry& Get();

  ExportedVariableRegistry(const ExportedVariableRegistry&) = delete;
  ExportedVariableRegistry& operator=(const ExportedVariableRegistry&) = delete;

  // The newest variable registered under the canonical name `name`, counted
  // as held; null when there is none.
  RegistryEntry* AcquireByName(absl::string_view name);
  // The variable with the lowest id among those of the display name
  // `display_name`, counted as held; null when there is none.
  RegistryEntry* AcquireByDisplayName(absl::string_view display_name);
  // Ends a hold of an Acquire call.
  void Release(RegistryEntry* entry);

 private:
  friend class ExportedVariableList;

  ExportedVariableRegistry();

  // Registers `variable` and returns its id: the most recently freed id,
  // or the next new one.
  int32_t Add(ExportedVariableList* variable);
  // Unregisters `variable`, registered as `id`, and frees the id; returns
  // once no reader holds it.
  void Remove(int32_t id, ExportedVariableList* variable);

  // The newest first.
  using EntryList = absl::InlinedVector<RegistryEntry*, 1>;
  using EntrySet = absl::flat_hash_set<RegistryEntry*>;

  absl::Mutex lock_;
  absl::flat_hash_map<absl::string_view, EntryList> by_name_ ABSL_GUARDED_BY(lock_);
  absl::flat_hash_map<absl::string_view, EntrySet> by_display_name_ ABSL_GUARDED_BY(lock_);
  // Slot `id` holds the entry of the variable with that id; null once freed.
  std::vector<RegistryEntry*> by_id_ ABSL_GUARDED_BY(lock_);
  // Freed ids; the last one is reused first.
  std::vector<int32_t> free_ids_ ABSL_GUARDED_BY(lock_);
};

#endif  // STATS_IO_INTERNAL_EXPVAR_REGISTRY_H_
