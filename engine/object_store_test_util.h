// Test helper: a loopback object store that the engine's "kl://" names
// reach.
//
//   absl::StatusOr<std::unique_ptr<ScopedObjectStore>> store = ScopedObjectStore::Start();
//   ASSERT_TRUE(store.ok()) << store.status();
//   (*store)->server().SetObject("nets", "netlist.pb.txt", text);
//   PlacementCost::Create("kl://nets/netlist.pb.txt", {});
//
// Start launches the local object server and points the object-store client
// at it through the endpoint environment variable; given a token, the server
// requires it and the token variable carries it. The destructor clears the
// variables again and stops the server. For tests only. Thread-safety: one
// per test; the environment is process-wide.
#ifndef ENGINE_OBJECT_STORE_TEST_UTIL_H_
#define ENGINE_OBJECT_STORE_TEST_UTIL_H_

#include <stdlib.h>

#include <memory>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "cloud_storage/client.h"
#include "cloud_storage/local_object_server.h"

namespace veldrana {

class ScopedObjectStore {
 public:
  // With an empty `token` the server takes every request.
  static absl::StatusOr<std::unique_ptr<ScopedObjectStore>> Start(absl::string_view token = "") {
    absl::StatusOr<std::unique_ptr<cloud_storage::LocalObjectServer>> server =
        cloud_storage::LocalObjectServer::Start();
    if (!server.ok()) return server.status();
    if (setenv(cloud_storage::kEndpointEnv, (*server)->endpoint().c_str(), 1) != 0) {
      return absl::InternalError("setenv of the object-store endpoint failed");
    }
    if (!token.empty()) {
      (*server)->RequireToken(token);
      if (setenv(cloud_storage::kTokenEnv, std::string(token).c_str(), 1) != 0) {
        unsetenv(cloud_storage::kEndpointEnv);
        return absl::InternalError("setenv of the object-store token failed");
      }
    }
    return std::unique_ptr<ScopedObjectStore>(new ScopedObjectStore(*std::move(server)));
  }

  ScopedObjectStore(const ScopedObjectStore&) = delete;
  ScopedObjectStore& operator=(const ScopedObjectStore&) = delete;
  ~ScopedObjectStore() {
    unsetenv(cloud_storage::kEndpointEnv);
    unsetenv(cloud_storage::kTokenEnv);
  }

  cloud_storage::LocalObjectServer& server() { return *server_; }

 private:
  explicit ScopedObjectStore(std::unique_ptr<cloud_storage::LocalObjectServer> server)
      : server_(std::move(server)) {}

  std::unique_ptr<cloud_storage::LocalObjectServer> server_;
};

}  // namespace veldrana

#endif  // ENGINE_OBJECT_STORE_TEST_UTIL_H_
