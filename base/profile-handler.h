// The CPU-profiling timer's owner.
//
// The least form start-up needs: this program does no CPU profiling, so a
// thread's registration creates no timer. The failure handling's handler
// replaces it in place. The name is the project's own.
//
// Thread-safety: any thread.
#ifndef BASE_PROFILE_HANDLER_H_
#define BASE_PROFILE_HANDLER_H_

namespace quorix {

class ProfileHandler {
 public:
  ProfileHandler() = delete;
  // Creates the calling thread's profiling timer: none here.
  static void RegisterThread();
};

}  // namespace quorix

#endif  // BASE_PROFILE_HANDLER_H_
