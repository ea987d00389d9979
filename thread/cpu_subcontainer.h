// CpuSubcontainer: a CPU control-group directory that a thread pool's
// threads move into, so that pools get roughly equal CPU shares whatever
// their thread counts. A Thread whose subcontainer is set moves itself into
// it at start (thread/thread.h).
//
// How a pool creates the directory and sets its shares is the pool's; this
// program has no such pools and only registers their flags.
//
// Thread-safety: MoveThread moves the calling thread; any thread.
#ifndef THREAD_CPU_SUBCONTAINER_H_
#define THREAD_CPU_SUBCONTAINER_H_

#include <string>

#include "base/commandlineflags.h"

DECLARE_V1_FLAG(bool, use_thread_subcontainers);
DECLARE_V1_FLAG(int32, default_besteffort_thread_shares);
DECLARE_V1_FLAG(int32, default_normal_thread_shares);
DECLARE_V1_FLAG(int32, default_urgent_thread_shares);

namespace thread::internal {

class CpuSubcontainer {
 public:
  // `directory` ends in "/".
  explicit CpuSubcontainer(std::string directory) : directory_(std::move(directory)) {}

  // Moves the calling thread into the directory. On failure logs, once per
  // process, "MoveThread: <errno text>: <message>" at WARNING; returns
  // whether it moved.
  bool MoveThread();

  const std::string& directory() const { return directory_; }

 private:
  std::string directory_;
};

}  // namespace thread::internal

#endif  // THREAD_CPU_SUBCONTAINER_H_
