// Module initialisers: named bodies that run once, after the command line is
// parsed and before the program proper starts, each after the initialisers it
// depends on.
//
//   // in foo.cc, at namespace scope:
//   REGISTER_MODULE_INITIALIZER(foo, { StartFooThread(); });
//   // bar must run before foo:
//   REGISTER_MODULE_INITIALIZER_SEQUENCE(bar, foo);
//   // code that needs foo done now:
//   REQUIRE_MODULE_INITIALIZED(foo);
//
// Start-up runs RunInitializersOfType("module") once logging is set up: every
// registered initialiser of the type in the byte order of its name, each one
// after its dependencies. A dependency cycle, two objects for one name, or a
// run of a name that has no object are fatal checks.
//
// Thread-safety: everything here may be called from any thread, also from a
// body (bodies run with the registry mutex released, so they may register,
// require and run initialisers). Runs of one type belong to one thread at a
// time; that thread may re-enter, other threads wait.
#ifndef BASE_QUORIXINIT_H_
#define BASE_QUORIXINIT_H_

#include <set>
#include <string>

class QuorixInitializer {
 public:
  // The name of an initialiser that must run first, and its object when the
  // declaring file can name it (null otherwise).
  struct Dependency {
    const char* name;
    QuorixInitializer* object;
  };

  // Registers the object under (type, name); a second object or a second
  // construction for one name is a fatal check. `type`, `name` and the
  // object must live until the process ends (static storage).
  QuorixInitializer(const char* type, const char* name, void (*body)());
  QuorixInitializer(const QuorixInitializer&) = delete;
  QuorixInitializer& operator=(const QuorixInitializer&) = delete;

  // Runs this initialiser now, with its dependencies, unless it has run.
  void Require();

  const char* type() const { return type_; }
  const char* name() const { return name_; }
  bool done() const { return done_; }

 private:
  friend class QuorixInitializerRegistry;

  const char* const type_;
  const char* const name_;
  void (*const body_)();
  bool done_ = false;       // guarded by the registry mutex
  bool is_active_ = false;  // guarded by the registry mutex
};

// Declares that `dependency.name` runs before `name`, both of `type`. Meant
// for static initialisers: the objects need not be constructed yet, only
// their addresses are used. `declaration` (the static that holds the call's
// result) is not used. A repeated declaration logs an ERROR and changes
// nothing. Returns true.
bool RegisterInitializerDependency(const void* declaration, const char* type, const char* name,
                                   QuorixInitializer* object,
                                   QuorixInitializer::Dependency dependency);

// Runs every registered initialiser of `type` once, in name order, each after
// its dependencies. Nothing for a type nobody registered.
void RunInitializersOfType(const char* type);

// Replaces *out by the names of the initialisers of type "module" whose
// bodies are running now (a body sees its own name and those of the
// initialisers further up its chain).
void GetRunningModuleInitializers(std::set<std::string>* out);

#define QUORIX_MODULE_INITIALIZER_OBJECT(name) quorix_module_initializer_##name

// Defines the module initialiser `name` (an identifier) with `body` (a
// brace-enclosed block), at namespace scope.
#define REGISTER_MODULE_INITIALIZER(name, body)                                             \
  QuorixInitializer QUORIX_MODULE_INITIALIZER_OBJECT(name)("module", #name, []() body)

// Names the object of a module initialiser defined in another file.
#define DECLARE_MODULE_INITIALIZER(name) \
  extern QuorixInitializer QUORIX_MODULE_INITIALIZER_OBJECT(name)

// `before` runs before `after`; both objects must be defined or declared.
#define REGISTER_MODULE_INITIALIZER_SEQUENCE(before, after)                                  \
  [[maybe_unused]] static const bool quorix_module_sequence_##before##_##after =             \
      RegisterInitializerDependency(&quorix_module_sequence_##before##_##after, "module",    \
                                    #after, &QUORIX_MODULE_INITIALIZER_OBJECT(after),        \
                                    {#before, &QUORIX_MODULE_INITIALIZER_OBJECT(before)})

#define REQUIRE_MODULE_INITIALIZED(name) QUORIX_MODULE_INITIALIZER_OBJECT(name).Require()

#endif  // BASE_QUORIXINIT_H_
