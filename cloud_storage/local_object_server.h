// A small object store server on the loopback address, for tests and
// benchmarks of the object-store client. It speaks the client's REST layout
// (GET and PUT of /bucket/object, each segment percent-encoded):
//
//   plain:  HTTP/1.1, one request per connection ("Connection: close");
//   TLS:    a fresh self-signed certificate for 127.0.0.1 (its PEM file is
//           ca_file()), HTTP/2 through ALPN when `offer_http2`, otherwise
//           HTTP/1.1.
//
// Scripted faults make the next requests fail in chosen ways, and every
// request is recorded for inspection.
//
// Thread-safety: all methods may be called from any thread while the server
// thread serves; connections are served one at a time.
#ifndef CLOUD_STORAGE_LOCAL_OBJECT_SERVER_H_
#define CLOUD_STORAGE_LOCAL_OBJECT_SERVER_H_

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "absl/types/optional.h"

namespace cloud_storage {

class LocalObjectServer {
 public:
  struct Options {
    bool tls = false;
    bool offer_http2 = true;  // with tls only
  };

  // What the server does to one request instead of serving it.
  struct Fault {
    enum Kind {
      kStatus,    // answers with `status` and a short body
      kDrop,      // reads the request and closes the connection unanswered
      kTruncate,  // announces the whole object but sends half, then closes
      kStall,     // sends nothing for `stall`, then closes
      kCloseEarly,  // closes the connection once the request's headers are
                    // in, before reading its body
      // Over HTTP/1.1 only (plain or TLS without HTTP/2):
      kEndless,     // answers 200 with a body without length or end, sent
                    // as fast as the peer reads until it goes away
      kTrickle,     // answers a GET with the object, one byte every `stall`,
                    // until the peer goes away
      kHugeLength,  // answers a GET announcing `length` bytes, sends the
                    // object, waits `stall` or until the peer goes away (the
                    // server serves no other connection meanwhile) and
                    // closes
    };
    Kind kind = kStatus;
    int status = 500;
    absl::Duration stall = absl::ZeroDuration();
    uint64_t length = 0;
  };

  // One request as the server saw it.
  struct Request {
    std::string method;
    std::string target;    // the raw request path
    std::string protocol;  // "HTTP/1.1" or "HTTP/2"
    std::string authorization;
    size_t body_size = 0;
  };

  // Binds 127.0.0.1 on a free port and starts serving. Returns the failure
  // of a socket, TLS or certificate set-up.
  static absl::StatusOr<std::unique_ptr<LocalObjectServer>> Start(Options options);
  static absl::StatusOr<std::unique_ptr<LocalObjectServer>> Start() { return Start(Options()); }

  // Stops serving and joins the server thread.
  ~LocalObjectServer();

  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string endpoint() const;
  // The certificate's PEM file (TLS only; empty otherwise).
  const std::string& ca_file() const { return ca_file_; }

  void SetObject(absl::string_view bucket, absl::string_view object, absl::string_view contents);
  absl::optional<std::string> GetObject(absl::string_view bucket, absl::string_view object) const;

  // When not empty, requests without "Authorization: Bearer <token>" get 401
  // and requests with another token 403.
  void RequireToken(absl::string_view token);

  // The next requests meet these faults, one each, in order.
  void AddFaults(const std::vector<Fault>& faults);

  std::vector<Request> requests() const;
  void ClearRequests();

 private:
  class Connection;
  struct Http2Session;

  // The outcome of one request.
  struct Response {
    int status = 200;
    std::string body;
    absl::optional<Fault> fault;
  };

  LocalObjectServer() = default;
  void Serve();
  void ServeConnection(int fd);
  void ServeHttp1(Connection& connection);
  void ServeHttp2(Connection& connection);
  // Serves one request: records it, applies the next fault, reads or
  // stores the object.
  Response Handle(Request request, std::string body);
  // When the next fault is kCloseEarly: records `request`, drops the fault
  // and returns true.
  bool TakeEarlyClose(const Request& request);
  // Waits up to `duration` or until the server stops; true when it stops.
  bool WaitOrStop(absl::Duration duration) const;

  Options options_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::string ca_file_;
  void* ssl_ctx_ = nullptr;  // SSL_CTX*
  std::thread thread_;

  mutable absl::Mutex mu_;
  std::map<std::string, std::string> objects_ ABSL_GUARDED_BY(mu_);
  std::string token_ ABSL_GUARDED_BY(mu_);
  std::deque<Fault> faults_ ABSL_GUARDED_BY(mu_);
  std::vector<Request> requests_ ABSL_GUARDED_BY(mu_);
};

}  // namespace cloud_storage

#endif  // CLOUD_STORAGE_LOCAL_OBJECT_SERVER_H_
