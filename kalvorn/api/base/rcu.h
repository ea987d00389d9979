// The read-copy-update domain's process start-up.
//
// The least form start-up needs: the module's start-up work is marked done,
// once. Deferred clean-up is never enabled in this system, so no callback
// thread is started. The read-copy-update domain extends this file.
//
// Thread-safety: any thread.
#ifndef KALVORN_API_BASE_RCU_H_
#define KALVORN_API_BASE_RCU_H_

namespace rcu {

// Marks the module's start-up work done. A second call fails the check
// "!module_initializer_ran_".
void RunModuleInitializer();

}  // namespace rcu

#endif  // KALVORN_API_BASE_RCU_H_
