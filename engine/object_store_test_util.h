// Test helper: a loopback object store that the engine's "kl://" names
// reach.
//
//   absl::StatusOr<std::unique_ptr<ScopedObjectStore>> store = ScopedObjectStore::Start();
//   ASSERT_TRUE(store.ok()) << store.status();
//   (*store)->server().SetObject("nets", "netlist.pb.txt", text);
//   PlacementCost::Create("kl://nets/netlist.pb.txt", {});
//
// Start launches the local object server and points the object-store client
// at it through the endpoint environment variable; the destructor clears the
// variable again and stops the server. For tests only. Thread-safety: one
// per test; the environment is process-wide.
#ifndef ENGINE_OBJECT_STORE_TEST_UTIL_H_
#define ENGINE_OBJECT_STORE_TEST_UTIL_H_

#include <stdlib.h>

#include <memory>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "cloud_storage/client.h"
#include "cloud_storage/local_object_server.h"

namespace veldrana {

class ScopedObjectStore {
 public:
  static absl::StatusOr<std::unique_ptr<ScopedObjectStore>> Start() {
    absl::StatusOr<std::unique_ptr<cloud_storage::LocalObjectServer>> server =
        cloud_storage::LocalObjectServer::Start();
    if (!server.ok()) return server.status();
    if (setenv(cloud_storage::kEndpointEnv, (*server)->endpoint().c_str(), 1) != 0) {
      return absl::InternalError("setenv of the object-store endpoint failed");
    }
    return std::unique_ptr<ScopedObjectStore>(new ScopedObjectStore(*std::move(server)));
  }

  ScopedObjectStore(const ScopedObjectStore&) = delete;
  ScopedObjectStore& operator=(const ScopedObjectStore&) = delete;
  ~ScopedObjectStore() { unsetenv(cloud_storage::kEndpointEnv); }

  cloud_storage::LocalObjectServer& server() { return *server_; }

 private:
  explicit ScopedObjectStore(std::unique_ptr<cloud_storage::LocalObjectServer> server)
      : server_(std::move(server)) {}

  std::unique_ptr<cloud_storage::LocalObjectServer> server_;
};

}  // namespace veldrana

#endif  // ENGINE_OBJECT_STORE_TEST_UTIL_H_
