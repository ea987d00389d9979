// Demangling of C++ symbol and type names.
//
//   DemangleSymbol("_ZN3foo3barEi")  -> "foo::bar(int)"
//   DemangleSymbol("l")              -> "long"
//   DemangleSymbol("main")           -> "main"
//
// Thread-safety: reentrant; keeps no state.
#ifndef UTIL_SYMBOLIZE_DEMANGLE_H_
#define UTIL_SYMBOLIZE_DEMANGLE_H_

#include <string>

// Returns the readable form of an Itanium ABI mangled name (a symbol or a
// type encoding), or a copy of `mangled` when it does not demangle. Never
// fails. `mangled` must be NUL-terminated; null gives "".
std::string DemangleSymbol(const char* mangled);

#endif  // UTIL_SYMBOLIZE_DEMANGLE_H_
