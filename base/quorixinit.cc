#include "base/quorixinit.h"

#include <map>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/flags/flag.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/init_quorix_flags.h"
#include "base/logging.h"

namespace {

// What the registry knows of one name.
struct InitializerData {
  // The object registered under the name, or null while only a dependency
  // declaration has named it.
  QuorixInitializer* initializer_obj = nullptr;
  // Names that run first. std::string orders by bytes, a prefix first.
  std::set<std::string> dependencies;
  bool initializer_obj_constructed = false;
};

// One per type. std::map: bodies run with the mutex released and may
// register more initialisers while a run walks the map, and map iterators
// survive insertion.
struct TypeRegistry {
  std::map<std::string, InitializerData> initializer_by_name_;
  QuorixInitializer* current = nullptr;  // running on the owning thread
  bool executed = false;                 // some initialiser of the type started
  int depth = 0;                         // nested runs on the owning thread
  std::thread::id owner;
};

ABSL_CONST_INIT absl::Mutex g_mu(absl::kConstInit);
std::map<std::string, TypeRegistry>* g_types ABSL_GUARDED_BY(g_mu) = nullptr;
std::set<std::string>* g_running_modules ABSL_GUARDED_BY(g_mu) = nullptr;

TypeRegistry* FindTypeRegistry(const char* type) ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) {
  if (g_types == nullptr) return nullptr;
  auto it = g_types->find(type);
  return it == g_types->end() ? nullptr : &it->second;
}

TypeRegistry* GetOrCreateTypeRegistry(const char* type) ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) {
  if (g_types == nullptr) g_types = new std::map<std::string, TypeRegistry>();
  return &(*g_types)[type];
}

InitializerData* GetOrCreateInitializerData(TypeRegistry* registry, const char* type,
                                            const char* name, QuorixInitializer* init)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) {
  if (registry->executed) {
    LOG(ERROR) << "Registering initializer '" << name << "' too late: some initializers of type '"
               << type << "' have executed";
  }
  InitializerData* idata = &registry->initializer_by_name_[name];
  if (idata->initializer_obj == nullptr) {
    idata->initializer_obj = init;
  } else if (init != nullptr) {
    CHECK(idata->initializer_obj == init)
        << "There is more than one initializer with name '" << name << "'";
  }
  return idata;
}

// Waits until no other thread runs initialisers of the type, then takes (or
// re-enters) the run.
void EnterRun(TypeRegistry* registry) ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) {
  struct Waiter {
    TypeRegistry* registry;
    std::thread::id self;
    bool MayRun() const { return registry->depth == 0 || registry->owner == self; }
  } waiter{registry, std::this_thread::get_id()};
  g_mu.Await(absl::Condition(&waiter, &Waiter::MayRun));
  if (registry->depth == 0) registry->owner = waiter.self;
  ++registry->depth;
}

}  // namespace

class QuorixInitializerRegistry {
 public:
  static void Register(QuorixInitializer* init) ABSL_LOCKS_EXCLUDED(g_mu) {
    absl::MutexLock lock(&g_mu);
    TypeRegistry* registry = GetOrCreateTypeRegistry(init->type_);
    InitializerData* idata = GetOrCreateInitializerData(registry, init->type_, init->name_, init);
    CHECK(!idata->initializer_obj_constructed)
        << ": Multiple occurrences of initializer '" << init->name_ << "'";
    idata->initializer_obj_constructed = true;
  }

  // Entered and left with g_mu held; releases it around the body.
  static void RunInitializer(TypeRegistry* registry, const char* type, const std::string& name)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) {
    auto& initializer_by_name_ = registry->initializer_by_name_;
    // Looked up before the object is touched: a name that only a
    // dependency declaration has named has no object to read.
    auto it = initializer_by_name_.find(name);
    CHECK(it != initializer_by_name_.end() && it->second.initializer_obj_constructed)
        << ": Wow! We've managed to attempt to run initializer '" << name << "' of type " << type
        << " before it has been registered via "
        << "its global QuorixInitializer object constructor execution.";
    QuorixInitializer* init = it->second.initializer_obj;
    CHECK(!init->is_active_) << ": Cycle involving initializer '" << name << "'of type " << type;
    if (init->done_) return;
    VLOG(4) << "Initializing  " << type << ":" << name;
    init->is_active_ = true;
    const absl::Time start = absl::Now();
    QuorixInitializer* saved_current = registry->current;
    registry->executed = true;
    registry->current = init;
    // A copy: a body may add dependencies while this loop runs.
    const std::set<std::string> dependencies = it->second.dependencies;
    for (const std::string& dependency : dependencies) {
      VLOG(4) << "Dependency on " << type << ":" << dependency << " from " << type << ":" << name;
      auto dep_init = initializer_by_name_.find(dependency);
      CHECK(dep_init != initializer_by_name_.end());
      RunInitializer(registry, type, dependency);
    }
    const bool is_module = std::string_view(type) == "module";
    if (is_module) {
      if (g_running_modules == nullptr) g_running_modules = new std::set<std::string>();
      g_running_modules->insert(name);
    }
    g_mu.Unlock();
    init->body_();
    g_mu.Lock();
    if (is_module) g_running_modules->erase(name);
    registry->current = saved_current;
    init->done_ = true;
    init->is_active_ = false;
    const int64_t ms = absl::ToInt64Milliseconds(absl::Now() - start);
    // Slow initialisers show in the ordinary log once logging is set up,
    // unless start-up was asked to be silent.
    // TODO(logging-setup): ask the log-files layer whether logging has been
    // set up once it says so; until then, whether the logging library is
    // initialised.
    if (ms >= 101 && base_logging::IsLogLibraryInitialized() && !absl::GetFlag(FLAGS_silent_init)) {
      LOG(INFO) << "Finished      " << type << ":" << name << " in " << ms << " ms";
    } else {
      VLOG(4) << "Finished      " << type << ":" << name << " in " << ms << " ms";
    }
  }

  static void Require(QuorixInitializer* init) ABSL_LOCKS_EXCLUDED(g_mu) {
    absl::MutexLock lock(&g_mu);
    TypeRegistry* registry = FindTypeRegistry(init->type_);
    CHECK(registry != nullptr);  // the constructor made it
    EnterRun(registry);
    if (VLOG_IS_ON(4)) {
      base_logging::LogMessage message(__FILE__, __LINE__, base_logging::INFO);
      message.WithVerbosity(4) << "Requiring     " << init->type_ << ":" << init->name_;
      if (registry->current != nullptr) {
        message << " from " << init->type_ << ":" << registry->current->name_;
      }
    }
    RunInitializer(registry, init->type_, init->name_);
    --registry->depth;
  }
};

QuorixInitializer::QuorixInitializer(const char* type, const char* name, void (*body)())
    : type_(type), name_(name), body_(body) {
  QuorixInitializerRegistry::Register(this);
}

void QuorixInitializer::Require() { QuorixInitializerRegistry::Require(this); }

bool RegisterInitializerDependency(const void* /*declaration*/, const char* type,
                                   const char* name, QuorixInitializer* object,
                                   QuorixInitializer::Dependency dependency) {
  absl::MutexLock lock(&g_mu);
  TypeRegistry* registry = GetOrCreateTypeRegistry(type);
  InitializerData* idata = GetOrCreateInitializerData(registry, type, name, object);
  if (!idata->dependencies.insert(dependency.name).second) {
    LOG(ERROR) << "Repeated dependency declaration to run '" << dependency.name << "' before '"
               << name << "'";
  }
  GetOrCreateInitializerData(registry, type, dependency.name, dependency.object);
  return true;
}

void RunInitializersOfType(const char* type) {
  absl::MutexLock lock(&g_mu);
  TypeRegistry* registry = FindTypeRegistry(type);
  if (registry == nullptr) return;
  EnterRun(registry);
  for (auto it = registry->initializer_by_name_.begin();
       it != registry->initializer_by_name_.end(); ++it) {
    QuorixInitializerRegistry::RunInitializer(registry, type, it->first);
  }
  --registry->depth;
}

void GetRunningModuleInitializers(std::set<std::string>* out) {
  absl::MutexLock lock(&g_mu);
  if (g_running_modules == nullptr) {
    out->clear();
  } else {
    *out = *g_running_modules;
  }
}
