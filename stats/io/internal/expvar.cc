/*
 * Keeps a process-wide registry of exported variables and prints their string values in a
 * line-oriented format. Each ExportedVariableList registers on construction through Register,
 * which gets an id from the registry's Add. Add indexes it by canonical name and by display name,
 * the part before any brace. Destroy hands the id back through Remove. A reader looks a variable
 * up with AcquireByName or AcquireByDisplayName, prints it outside the registry lock, then calls
 * Release; Remove waits until no reader holds the entry before deleting it. Index keys are
 * string_views of the variables' own names, so Remove rekeys any list whose key views the
 * departing variable.
 */
#include "stats/io/internal/expvar.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "absl/strings/str_cat.h"
#include "base/examine_stack.h"
#include "base/logging.h"
#include "stats/io/internal/expvar_registry.h"
#include "stats/io/internal/output_buffer.h"

DEFINE_V1_FLAG(bool, output_all_variables_with_same_name, false,
               "If true, when it is requested to print a variable given a name, it will print "
               "all variables with the same name instead of only one of them.");
DEFINE_V1_FLAG(bool, expvar_retain_newlines_in_polnix_output, false,
               "The /polnix format is line-oriented, and most parsers of it do not expect a "
               "newline inside a value, so newlines in values are printed as spaces. Set this "
               "to true to restore the earlier behaviour of keeping them.");

// Moves the braced part from the first '{' to the last '}' to the end: "a{x}b" becomes "ab{x}".
// The name is returned unchanged if there is no brace, no '}' after the '{', or nothing after the
// last '}'.
std::string CanonicalExportedName(absl::string_view name) {
  const size_t open = name.find('{');
  if (open == absl::string_view::npos) return std::string(name);
  const size_t close = name.rfind('}');
  if (close == absl::string_view::npos || close < open || close + 1 == name.size()) {
    return std::string(name);
  }
  return absl::StrCat(name.substr(0, open), name.substr(close + 1),
                      name.substr(open, close + 1 - open));
}

// ---------------------------------------------------------------------------
// The registry

ExportedVariableRegistry& ExportedVariableRegistry::Get() {
  // Never destroyed, so destructors of static variables that call Remove at exit still find it.
  static ExportedVariableRegistry* const registry = new ExportedVariableRegistry;
  return *registry;
}

// Room for 1024 names in both maps: a process registers few variables, and
// none of them then grows a map while holding the lock.
ExportedVariableRegistry::ExportedVariableRegistry() {
  by_name_.reserve(1024);
  by_display_name_.reserve(1024);
}

int32_t ExportedVariableRegistry::Add(ExportedVariableList* variable) {
  // The entry is allocated before the lock is taken, and the unique_ptr gives up ownership only
  // after every index holds it.
  auto entry = std::make_unique<RegistryEntry>(variable);  // outside the lock
  absl::MutexLock lock(&lock_);
  int32_t id;
  // Freed ids are reused, the most recently freed first.
  if (!free_ids_.empty()) {
    id = free_ids_.back();
    free_ids_.pop_back();
    by_id_[id] = entry.get();
  } else {
    // Room in free_ids_ for every id there is: Remove, which destructors
    // call (those of variables with static storage at the process end among
    // them), then never allocates, and cannot throw std::bad_alloc out of a
    // destructor when memory has run out.
    if (free_ids_.capacity() <= by_id_.size()) free_ids_.reserve(2 * by_id_.size() + 1);
    id = static_cast<int32_t>(by_id_.size());
    by_id_.push_back(entry.get());
  }
  // A new key views this variable's own characters; an existing one stays.
  EntryList& list = by_name_[absl::string_view(variable->name())];
  list.insert(list.begin(), entry.get());
  by_display_name_[absl::string_view(variable->display_name())].insert(entry.get());
  entry.release();
  return id;
}

namespace {

// Whether `key` views the characters of `text` itself (not only equal ones).
bool Views(absl::string_view key, const std::string& text) {
  // Compares addresses, not contents: an equal name held by another variable does not count.
  return key.data() == text.data();
}

}  // namespace

void ExportedVariableRegistry::Remove(int32_t id, ExportedVariableList* variable) {
  absl::MutexLock lock(&lock_);
  CHECK(id >= 0 && static_cast<size_t>(id) < by_id_.size())
      << "exported variable id " << id << " outside the registry's " << by_id_.size();
  RegistryEntry* const entry = by_id_[id];
  // A null slot means the id was already removed, and the call returns without change.
  if (entry == nullptr) return;
  CHECK(entry->variable == variable) << "exported variable " << variable->name()
                                     << " is not the one registered as id " << id;
  // Tells Release to signal once the last reader leaves.
  entry->removal_started = true;

  auto named = by_name_.find(absl::string_view(variable->name()));
  CHECK(named != by_name_.end()) << "exported variable " << variable->name()
                                 << " missing from the name index";
  EntryList& list = named->second;
  auto in_list = std::find(list.begin(), list.end(), entry);
  CHECK(in_list != list.end()) << "exported variable " << variable->name()
                               << " missing from its name's list";
  list.erase(in_list);
  // Example: if A's name keys a list and A leaves while B remains, the list is moved under a key
  // viewing B's name.
  if (list.empty()) {
    by_name_.erase(named);
  } else if (Views(named->first, variable->name())) {
    // The key is about to dangle: key the list by the name of its newest
    // remaining variable instead.
    EntryList rest = std::move(list);
    by_name_.erase(named);
    const absl::string_view key(rest.front()->variable->name());
    by_name_.emplace(key, std::move(rest));
  }

  auto displayed = by_display_name_.find(absl::string_view(variable->display_name()));
  CHECK(displayed != by_display_name_.end())
      << "exported variable " << variable->name() << " missing from the display-name index";
  EntrySet& set = displayed->second;
  CHECK(set.erase(entry) == 1) << "exported variable " << variable->name()
                               << " missing from its display name's set";
  if (set.empty()) {
    by_display_name_.erase(displayed);
  } else if (Views(displayed->first, variable->display_name())) {
    EntrySet rest = std::move(set);
    by_display_name_.erase(displayed);
    const absl::string_view key((*rest.begin())->variable->display_name());
    by_display_name_.emplace(key, std::move(rest));
  }

  // Both name indexes no longer hold the entry, so no new reader can acquire it during the wait.
  by_id_[id] = nullptr;
  free_ids_.push_back(id);
  // A reader that holds the variable prints it outside the lock; the
  // variable (whose destructor has called us) must outlive that.
  while (entry->readers > 0) entry->released.Wait(&lock_);
  delete entry;
}

ExportedVariableRegistry::RegistryEntry* ExportedVariableRegistry::AcquireByName(
    absl::string_view name) {
  absl::MutexLock lock(&lock_);
  auto named = by_name_.find(name);
  if (named == by_name_.end()) return nullptr;
  RegistryEntry* entry = named->second.front();
  ++entry->readers;
  return entry;
}

ExportedVariableRegistry::RegistryEntry* ExportedVariableRegistry::AcquireByDisplayName(
    absl::string_view display_name) {
  absl::MutexLock lock(&lock_);
  auto displayed = by_display_name_.find(display_name);
  if (displayed == by_display_name_.end()) return nullptr;
  // Among variables sharing a display name, the one with the smallest id wins. Ids are reused, so
  // that need not be the oldest.
  RegistryEntry* entry = *std::min_element(
      displayed->second.begin(), displayed->second.end(),
      [](const RegistryEntry* a, const RegistryEntry* b) {
        return a->variable->id() < b->variable->id();
      });
  ++entry->readers;
  return entry;
}

void ExportedVariableRegistry::Release(RegistryEntry* entry) {
  absl::MutexLock lock(&lock_);
  CHECK(entry->readers > 0) << "exported variable released more often than acquired";
  // Wakes Remove only when the last reader leaves an entry whose removal has begun.
  if (--entry->readers == 0 && entry->removal_started) entry->released.SignalAll();
}

// ---------------------------------------------------------------------------
// ExportedVariableList

namespace {

// A docstring is kept only if it starts with byte 0x01, and that byte is stripped. Null or empty
// gives no docstring, and any other text is logged and dropped.
const char* KeptDocstring(absl::string_view name, const char* docstring) {
  if (docstring == nullptr || docstring[0] == '\0') return nullptr;
  if (docstring[0] == '\x01') return docstring + 1;
  LOG(ERROR) << "/polnix docstrings should be created with the EV_DOC macro."
             << "  Ignoring " << name << ": \"" << docstring << "\"";
  return nullptr;
}

}  // namespace

// display_name_ is built from name_, so name_ must already be set. For "rpc{m=x}" the display name
// is "rpc". hidden_ is set for names starting with "hidden".
ExportedVariableList::ExportedVariableList(const char* name, size_t name_length,
                                           absl::Mutex* mutex, const char* docstring)
    : mutex_(mutex),
      docstring_(KeptDocstring(absl::string_view(name, name_length), docstring)),
      name_(CanonicalExportedName(absl::string_view(name, name_length))),
      display_name_(name_.substr(0, name_.find('{'))),
      hidden_(name_.size() >= 6 && name_.compare(0, 6, "hidden") == 0) {}

ExportedVariableList::~ExportedVariableList() = default;

void ExportedVariableList::Register() {
  // The label keeps the trace's own first line ("Stack trace:") on the
  // line below the address.
  VLOG(8) << "Creating exported variable list: " << static_cast<const void*>(this)
          << "\nRegistered from: " << GetCurrentStackTrace();
  // Derived constructors call this once the base is built; the id is needed later by Destroy.
  id_ = ExportedVariableRegistry::Get().Add(this);
}

void ExportedVariableList::Destroy() {
  // Setting id_ to -1 makes a second Destroy fail this CHECK.
  CHECK(id_ >= 0) << "Destroy() called twice, maybe an ODR problem. ";
  ExportedVariableRegistry::Get().Remove(id_, this);
  id_ = -1;
  mutex_ = nullptr;
}

namespace {

// Appends and lets the buffer drop a pending line feed.
void AppendPrinted(const char* bytes, size_t length, OutputBuffer* out) {
  out->Append(bytes, length);
  out->SkipPendingLineFeed();
}

bool IsWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// A null value prints "(null)" without quotes.
void ExportedVariableList::PrintQuotedString(const char* value, OutputBuffer* out) {
  if (value == nullptr) {
    AppendPrinted("(null)", 6, out);
    return;
  }
  PrintQuotedString(value, strlen(value), out);
}

// Empty values print nothing. Values containing whitespace are quoted. Double quotes are removed,
// each run of quotes and newlines that holds a newline becomes one space, and a trailing run is
// dropped. Example: say "hi"<LF>ok prints as "say hi ok", quotes included. With the flag set,
// newlines are ordinary characters and only quotes are removed.
void ExportedVariableList::PrintQuotedString(const char* bytes, size_t length,
                                             OutputBuffer* out) {
  if (length == 0) return;
  const char* const end = bytes + length;
  const bool quoted = std::any_of(bytes, end, IsWhiteSpace);
  if (quoted) AppendPrinted("\"", 1, out);
  const bool retain_newlines = FLAGS_expvar_retain_newlines_in_polnix_output;
  auto special = [retain_newlines](char c) { return c == '"' || (c == '\n' && !retain_newlines); };
  const char* at = bytes;
  while (at < end) {
    const char* run = std::find_if(at, end, special);
    AppendPrinted(at, static_cast<size_t>(run - at), out);
    if (run == end) break;
    const char* after = std::find_if_not(run, end, special);
    if (after == end) break;  // a trailing run is dropped
    if (std::find(run, after, '\n') != after) AppendPrinted(" ", 1, out);
    at = after;
  }
  if (quoted) AppendPrinted("\"", 1, out);
}

// ---------------------------------------------------------------------------
// ExportedVariable<std::string>

ExportedVariable<std::string>::ExportedVariable(absl::string_view name, absl::Mutex* mutex,
                                                const char* docstring, const std::string* value)
    : ExportedVariableList(name.data(), name.size(), mutex, docstring), value_(value) {
  Register();
}

ExportedVariable<std::string>::ExportedVariable(absl::string_view name, absl::Mutex* mutex,
                                                const char* docstring,
                                                std::function<std::string()> getter)
    : ExportedVariableList(name.data(), name.size(), mutex, docstring),
      value_(nullptr),
      getter_(std::move(getter)) {
  Register();
}

// Deregistering may wait for readers that are still printing this variable.
ExportedVariable<std::string>::~ExportedVariable() { Destroy(); }

void ExportedVariable<std::string>::PrintValue(OutputBuffer* out) const {
  if (mutex_ != nullptr) mutex_->Lock();
  // The value is read through the pointer, else the getter, while the variable's mutex is held,
  // and printed before unlocking. With neither, it is empty and prints nothing.
  const std::string value = value_ != nullptr ? *value_ : getter_ ? getter_() : std::string();
  PrintQuotedString(value.c_str(), out);  // up to the first NUL
  if (mutex_ != nullptr) mutex_->Unlock();
}
