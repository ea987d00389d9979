// Client of the cloud object store that "kl://bucket/object" names refer to.
//
// This is the one place through which the process reaches the object store.
// Objects are moved whole over HTTP(S) with libcurl: HTTP/2 when a TLS
// server offers it through ALPN, HTTP/1.1 otherwise.
//
// REST layout (E is the endpoint without trailing "/"; B and O are the
// bucket and the object, each percent-encoded in full, so "/" inside an
// object becomes "%2F" and every object is exactly one path segment):
//
//   read:   GET  E/B/O        200 with the object's bytes as the body
//   write:  PUT  E/B/O        the object's bytes as the body (with
//                             Content-Length); 200, 201 or 204 once stored
//
// With a bearer token, every request carries "Authorization: Bearer <token>".
// Redirects are not followed; only http and https are spoken.
//
// Default options (Client()) come from flags with environment fallbacks:
//   endpoint:  --kl_endpoint, else $KL_ENDPOINT ("http://host:port[/prefix]"
//              or "https://..."); with neither, every call fails with
//              FAILED_PRECONDITION.
//   token:     the contents of --kl_token_file, else of $KL_TOKEN_FILE, else
//              $KL_TOKEN; surrounding white space is dropped. No token sends
//              no Authorization header. The token file must be a regular
//              file of at most 64 KiB.
//   CA bundle: --kl_ca_file, else $KL_CA_FILE: PEM certificates trusted for
//              https endpoints instead of the system's; unset uses the
//              system's trust store. Read at each call to an https
//              endpoint (the scheme in any case), it must be a regular
//              file of at most 4 MiB, judged as opened; one that cannot be
//              read fails the call with FAILED_PRECONDITION, unretried.
//
// Failures: 429, 5xx and transport failures (refused or dropped connections,
// truncated bodies, stalls) are retried with exponential backoff up to
// `max_attempts` attempts. The final status, and the status of every other
// HTTP failure, names the object:
//   400 INVALID_ARGUMENT, 401 UNAUTHENTICATED, 403 PERMISSION_DENIED,
//   404 NOT_FOUND, 409 ABORTED, 412 FAILED_PRECONDITION, 416 OUT_OF_RANGE,
//   429 RESOURCE_EXHAUSTED, other 4xx FAILED_PRECONDITION,
//   500 INTERNAL, 501 UNIMPLEMENTED, 504 DEADLINE_EXCEEDED, other 5xx
//   UNAVAILABLE, other statuses UNKNOWN; transport failures UNAVAILABLE
//   (DEADLINE_EXCEEDED for stalls, transfers slower than the low-speed
//   limit and attempts longer than the transfer timeout), or
//   FAILED_PRECONDITION for ones that no retry can mend (bad URL,
//   certificate verification). A response body larger than the object size
//   limit is RESOURCE_EXHAUSTED, not retried.
//
// Running out of memory, in libcurl (CURLE_OUT_OF_MEMORY, a handle or a
// header list it cannot make, an option it cannot copy, an attempt that
// failed otherwise while one of libcurl's allocations failed) or in the
// client,
// throws std::bad_alloc once libcurl has returned (never through its
// frames), and only while nothing was changed: a read changes nothing, and a
// write throws only before the store can have received its whole request.
// A write whose whole request was sent runs out of memory truthfully:
//   - after the store's success status: the write succeeds (the object is
//     stored);
//   - before any status came (the store may or may not have stored it): it
//     is tried again at once, the attempt counted among `max_attempts`, so
//     that it ends as the store answers the new attempt;
//   - in its last attempt: the process ends with the out-of-memory fatal
//     message ("Out of memory writing kl://B/O after ..."), since neither a
//     failure nor std::bad_alloc would be true.
//
// Thread-safety: a Client may be used from several threads at once; every
// call opens its own connection.
#ifndef CLOUD_STORAGE_CLIENT_H_
#define CLOUD_STORAGE_CLIENT_H_

#include <cstdint>
#include <limits>
#include <string>

#include "absl/flags/declare.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"

ABSL_DECLARE_FLAG(std::string, kl_endpoint);
ABSL_DECLARE_FLAG(std::string, kl_token_file);
ABSL_DECLARE_FLAG(std::string, kl_ca_file);

namespace cloud_storage {

// The scheme prefix of object names.
inline constexpr absl::string_view kScheme = "kl://";

// The environment variables behind the flags when those are empty.
inline constexpr char kEndpointEnv[] = "KL_ENDPOINT";
inline constexpr char kTokenFileEnv[] = "KL_TOKEN_FILE";
inline constexpr char kTokenEnv[] = "KL_TOKEN";
inline constexpr char kCaFileEnv[] = "KL_CA_FILE";

// True when `name` is an object name: at least five characters, the first
// five exactly "kl://" (case-sensitive).
bool IsObjectName(absl::string_view name);

struct ObjectName {
  std::string bucket;
  std::string object;
};

// Splits "kl://bucket/object" into its bucket and object. Returns
// INVALID_ARGUMENT when the scheme is missing or the bucket or the object is
// empty.
absl::StatusOr<ObjectName> ParseObjectName(absl::string_view name);

// Percent-encodes every byte of `segment` but ASCII letters, digits and
// "-._~". Used for the bucket and the object in request URLs.
std::string EscapePathSegment(absl::string_view segment);

struct ClientOptions {
  // "http://..." or "https://..."; trailing "/" are ignored.
  std::string endpoint;
  // Sent as "Authorization: Bearer <token>" when not empty. Must not
  // contain control characters.
  std::string bearer_token;
  // PEM file of trusted certificates for https; empty: the system's.
  std::string ca_file;
  // Attempts per call, the first included. REQUIRES: >= 1.
  int max_attempts = 5;
  // The wait before the second attempt; it doubles for every later attempt
  // up to `max_backoff`. Each wait is drawn uniformly from [d/2, d].
  absl::Duration initial_backoff = absl::Milliseconds(200);
  absl::Duration max_backoff = absl::Seconds(10);
  // Time allowed to establish a connection (TCP and TLS).
  absl::Duration connect_timeout = absl::Seconds(15);
  // An attempt whose transfer moves fewer than `low_speed_limit` bytes a
  // second on average over `stall_timeout` (whole seconds, at least 1) is
  // abandoned as a transport failure (DEADLINE_EXCEEDED once the attempts
  // are spent): a server that sends one byte now and then cannot hold a call
  // for ever. REQUIRES: >= 1.
  int64_t low_speed_limit = 1024;
  absl::Duration stall_timeout = absl::Seconds(60);
  // The longest one attempt may take, connection included, however fast
  // its bytes come; beyond it the attempt is a transport failure as above.
  absl::Duration transfer_timeout = absl::Minutes(10);
  // The most bytes a response body may hold: an object read whole must fit
  // in memory. A response that declares a larger length is refused when its
  // headers are in, one without a length as soon as its body passes the
  // limit; either fails the call with RESOURCE_EXHAUSTED at once, without
  // retry. The default is the text parser's limit, the largest netlist this
  // program reads (riegeli/text_parse.h).
  uint64_t max_object_size = std::numeric_limits<int>::max();
};

// Builds the default options from the flags and environment described
// above. Returns FAILED_PRECONDITION naming --kl_endpoint and KL_ENDPOINT
// when neither is set, INVALID_ARGUMENT for an endpoint that is not http(s)
// or a token with control characters, and the file layer's status (with the
// file named) when the token file cannot be read.
absl::StatusOr<ClientOptions> DefaultClientOptions();

class Client {
 public:
  // A client with DefaultClientOptions(). When those cannot be built, every
  // call returns that failure, with the object named.
  Client();
  // A client with the given options. Invalid options (see ClientOptions)
  // make every call fail with INVALID_ARGUMENT.
  explicit Client(ClientOptions options);
  Client(const Client&) = default;
  Client& operator=(const Client&) = default;

  // Returns the whole content of the object, or a failed status (see the
  // mapping above). Throws std::bad_alloc when memory runs out.
  absl::StatusOr<std::string> ReadObject(const ObjectName& name) const;

  // Creates or replaces the object with `contents`. Returns OK once the
  // object store has answered that it stored the whole content, or a failed
  // status. Throws std::bad_alloc when memory runs out before the store can
  // have received the object (see running out of memory above).
  absl::Status WriteObject(const ObjectName& name, absl::string_view contents) const;

 private:
  absl::StatusOr<ClientOptions> options_;
};

}  // namespace cloud_storage

#endif  // CLOUD_STORAGE_CLIENT_H_
