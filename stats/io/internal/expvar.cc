#include "stats/io/internal/expvar.h"

#include <list>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/logging.h"

namespace {

// The process-wide registry: made on first use, never destroyed.
class ExportedVariableRegistry {
 public:
  static ExportedVariableRegistry& Get() {
    static ExportedVariableRegistry* const registry = new ExportedVariableRegistry;
    return *registry;
  }

  int32_t Add(ExportedVariableList* variable) {
    absl::MutexLock lock(&mutex_);
    int32_t id;
    if (!free_ids_.empty()) {
      id = free_ids_.back();
      free_ids_.pop_back();
      by_id_[id] = variable;
    } else {
      id = static_cast<int32_t>(by_id_.size());
      by_id_.push_back(variable);
    }
    by_name_[variable->name()].push_front(variable);  // newest first
    return id;
  }

  void Remove(int32_t id, ExportedVariableList* variable) {
    absl::MutexLock lock(&mutex_);
    CHECK_LT(static_cast<size_t>(id), by_id_.size());
    if (by_id_[id] == nullptr) return;
    auto it = by_name_.find(variable->name());
    if (it != by_name_.end()) {
      it->second.remove(variable);
      if (it->second.empty()) by_name_.erase(it);
    }
    by_id_[id] = nullptr;
    free_ids_.push_back(id);
  }

  const ExportedVariableList* Find(absl::string_view name) {
    absl::MutexLock lock(&mutex_);
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : it->second.front();
  }

  bool Print(absl::string_view name, std::string* out) {
    absl::MutexLock lock(&mutex_);
    auto it = by_name_.find(name);
    if (it == by_name_.end()) return false;
    it->second.front()->PrintValue(out);
    return true;
  }

 private:
  absl::Mutex mutex_;
  absl::flat_hash_map<std::string, std::list<ExportedVariableList*>> by_name_
      ABSL_GUARDED_BY(mutex_);
  std::vector<ExportedVariableList*> by_id_ ABSL_GUARDED_BY(mutex_);
  std::vector<int32_t> free_ids_ ABSL_GUARDED_BY(mutex_);
};

const char* KeptDocstring(absl::string_view name, const char* docstring) {
  if (docstring == nullptr || docstring[0] == '\0') return nullptr;
  if (docstring[0] == '\x01') return docstring + 1;
  LOG(ERROR) << "/polnix docstrings should be created with the EV_DOC macro."
             << "  Ignoring " << name << ": \"" << docstring << "\"";
  return nullptr;
}

}  // namespace

ExportedVariableList::ExportedVariableList(const char* name, size_t name_length,
                                           absl::Mutex* mutex, const char* docstring)
    : mutex_(mutex),
      docstring_(KeptDocstring(absl::string_view(name, name_length), docstring)),
      name_(name, name_length),
      display_name_(name_.substr(0, name_.find('{'))) {}

ExportedVariableList::~ExportedVariableList() = default;

void ExportedVariableList::Register() { id_ = ExportedVariableRegistry::Get().Add(this); }

void ExportedVariableList::Destroy() {
  CHECK(id_ >= 0) << "Destroy() called twice, maybe an ODR problem. ";
  ExportedVariableRegistry::Get().Remove(id_, this);
  id_ = -1;
  mutex_ = nullptr;
}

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

ExportedVariable<std::string>::~ExportedVariable() { Destroy(); }

void ExportedVariable<std::string>::PrintValue(std::string* out) const {
  if (mutex_ != nullptr) mutex_->Lock();
  const std::string value = value_ != nullptr ? *value_ : getter_ ? getter_() : std::string();
  out->append(value.c_str());  // up to the first NUL
  if (mutex_ != nullptr) mutex_->Unlock();
}

bool PrintExportedVariable(absl::string_view name, std::string* out) {
  return ExportedVariableRegistry::Get().Print(name, out);
}

const ExportedVariableList* FindExportedVariable(absl::string_view name) {
  return ExportedVariableRegistry::Get().Find(name);
}
