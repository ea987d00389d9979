// What the roots take from the process's environment: the root location
// label and the root-defaults hook.
//
// Least form: the location label is ("unknown-ip", the cached host name up
// to its first '.'); the production cluster code, the default root labels
// and the tendrel environment come with the root labels.
//
// Thread-safety: both functions may be called from any thread.
#ifndef MONITORING_VANTRIX_INTERNAL_ROOT_DEFAULTS_H_
#define MONITORING_VANTRIX_INTERNAL_ROOT_DEFAULTS_H_

#include <string>

namespace monitoring::vantrix::internal {

// Fills the root location label's name and value.
void GetRootLocationLabel(std::string* name, std::string* value);

// Runs the installed root-defaults hook once per process. No hook is ever
// installed in this process: it does nothing.
void RunRootDefaultsHookOnce();

}  // namespace monitoring::vantrix::internal

#endif  // MONITORING_VANTRIX_INTERNAL_ROOT_DEFAULTS_H_
