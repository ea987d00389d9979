/*
 * Serves objects over HTTP on loopback for tests, either plain or over TLS with a self-signed
 * certificate it generates, speaking HTTP/1.1 or HTTP/2 as chosen by ALPN. Start binds an
 * ephemeral port and starts one thread that accepts connections and serves each to completion
 * before the next. Both protocol paths parse a request and pass it to Handle, which under the
 * mutex logs it, pops the next queued fault, checks the bearer token and serves GET or PUT against
 * an in-memory map keyed "bucket/object". The protocol code then shapes the reply by the fault: it
 * drops, stalls, truncates, trickles, overstates the length or streams without end. Every blocking
 * wait also watches the stop pipe, which the destructor writes to before joining the thread.
 */
#include "cloud_storage/local_object_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"

namespace cloud_storage {
namespace {

// Formats the earliest error on this thread's OpenSSL error queue after `what`; the fixed buffer
// cuts long error strings to 255 characters.
std::string OpenSslError(absl::string_view what) {
  char text[256] = "";
  ERR_error_string_n(ERR_get_error(), text, sizeof(text));
  return absl::StrCat(what, ": ", text);
}

// Decodes %XX escapes; false on a malformed escape.
bool PercentDecode(absl::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    int value = 0;
    // Reads exactly the two characters after '%' as hex, in either case; for example "%2F" gives
    // 2*16+15 = 47, the byte for '/'.
    for (size_t j = i + 1; j <= i + 2; ++j) {
      // A '%' in either of the last two positions is malformed rather than copied through.
      if (j >= in.size()) return false;
      const char c = in[j];
      int digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else {
        return false;
      }
      value = value * 16 + digit;
    }
    // The decoded byte can be anything, '/' included, which is how an object name with slashes
    // arrives inside a single path segment.
    out->push_back(static_cast<char>(value));
    // Skips both digits; the loop's own increment then moves past the second one.
    i += 2;
  }
  return true;
}

// Text for the status line only; codes not listed get "Status", and the number before it still
// carries the meaning.
absl::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Builds a self-signed certificate for 127.0.0.1 and its key.
absl::Status MakeCertificate(EVP_PKEY** key_out, X509** cert_out) {
  // A P-256 elliptic-curve key; on failure nothing else has been allocated yet.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return absl::InternalError(OpenSslError("key generation"));
  X509* cert = X509_new();
  // Version value 2 means X.509 v3. Validity runs from one hour before now to seven days after, so
  // a clock slightly behind still accepts it.
  bool ok = cert != nullptr && X509_set_version(cert, 2) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(cert), 1) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 86400) != nullptr &&
            X509_set_pubkey(cert, key) == 1;
  if (ok) {
    X509_NAME* name = X509_get_subject_name(cert);
    // Subject and issuer are the same name, which makes the certificate self-signed.
    ok = X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                                    0) == 1 &&
         X509_set_issuer_name(cert, name) == 1;
  }
  if (ok) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (const auto& [nid, value] : {std::pair<int, const char*>{NID_subject_alt_name, "IP:127.0.0.1"},
                                     {NID_basic_constraints, "critical,CA:TRUE"},
                                     {NID_key_usage, "critical,digitalSignature,keyCertSign"},
                                     {NID_ext_key_usage, "serverAuth"},
                                     {NID_subject_key_identifier, "hash"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      // Once a step fails, later extensions are still built but no longer added, and the failure
      // carries through to the final check.
      ok = ok && ext != nullptr && X509_add_ext(cert, ext, -1) == 1;
      // X509_add_ext stores its own copy, so each built extension is freed here; freeing a null
      // one does nothing.
      X509_EXTENSION_free(ext);
    }
  }
  ok = ok && X509_sign(cert, key, EVP_sha256()) > 0;
  // The error text is captured before freeing; on failure neither output is set, and on success
  // the caller owns both key and certificate.
  if (!ok) {
    const std::string error = OpenSslError("certificate");
    X509_free(cert);
    EVP_PKEY_free(key);
    return absl::InternalError(error);
  }
  *key_out = key;
  *cert_out = cert;
  return absl::OkStatus();
}

}  // namespace

// One accepted connection, plain or TLS. Reads give up when the server
// stops.
class LocalObjectServer::Connection {
 public:
  // Takes ownership of fd and ssl, which the destructor releases; stop_fd_ is only borrowed from
  // the server.
  Connection(int fd, SSL* ssl, int stop_fd) : fd_(fd), ssl_(ssl), stop_fd_(stop_fd) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ::close(fd_);
  }

  // Returns the count read, 0 at the end, -1 on failure or stop.
  ssize_t Read(char* dest, size_t size) {
    // Polling is skipped while OpenSSL already holds decrypted bytes, because the socket may have
    // nothing new and poll would block although data is ready.
    if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      while (::poll(fds, 2, -1) < 0) {
        if (errno != EINTR) return -1;
      }
      // A stop wins even when data is also readable.
      if (fds[1].revents != 0) return -1;
    }
    if (ssl_ != nullptr) {
      // SSL_read takes an int length, so one read is capped at 1 MiB.
      const int n = SSL_read(ssl_, dest, static_cast<int>(std::min<size_t>(size, 1 << 20)));
      if (n > 0) return n;
      // A clean TLS close_notify reads as end of stream (0); any other failure is -1.
      return SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
    ssize_t n;
    do {
      // EINTR is retried; an SO_RCVTIMEO timeout comes back as -1, which callers treat as failure.
      n = ::recv(fd_, dest, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  // Loops over partial writes until all of `data` is sent; plain sends use MSG_NOSIGNAL, while TLS
  // writes rely on the SIGPIPE block set up in Serve.
  bool WriteAll(absl::string_view data) {
    while (!data.empty()) {
      ssize_t n;
      if (ssl_ != nullptr) {
        const int chunk = static_cast<int>(std::min<size_t>(data.size(), 1 << 20));
        n = SSL_write(ssl_, data.data(), chunk);
        if (n <= 0) return false;
      } else {
        n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Waits up to `duration`; true when the wait ended because the server
  // stops or the peer has closed its end, so that no more bytes are owed.
  bool WaitUnlessGone(absl::Duration duration) {
    // POLLRDHUP reports that the peer shut its writing side, without waiting for POLLIN, so unread
    // request bytes do not end the wait; it returns false after the whole duration or on a poll
    // error.
    pollfd fds[2] = {{fd_, POLLRDHUP, 0}, {stop_fd_, POLLIN, 0}};
    int n;
    do {
      n = ::poll(fds, 2, static_cast<int>(absl::ToInt64Milliseconds(duration)));
    } while (n < 0 && errno == EINTR);
    return n > 0;
  }

  // True only when ALPN selected "h2"; plain connections and connections with no selected protocol
  // (empty string) are served as HTTP/1.1.
  bool Http2() const {
    if (ssl_ == nullptr) return false;
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl_, &protocol, &length);
    return absl::string_view(reinterpret_cast<const char*>(protocol), length) == "h2";
  }

 private:
  int fd_;
  SSL* ssl_;
  int stop_fd_;
};

absl::StatusOr<std::unique_ptr<LocalObjectServer>> LocalObjectServer::Start(Options options) {
  std::unique_ptr<LocalObjectServer> server(new LocalObjectServer());
  server->options_ = options;
  // The read end of this pipe is polled by the accept loop, by every Connection read and by
  // WaitOrStop, so one byte written to it stops them all.
  if (::pipe2(server->stop_pipe_, O_CLOEXEC) != 0) {
    return absl::InternalError(absl::StrCat("pipe: ", std::strerror(errno)));
  }
  server->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (server->listen_fd_ < 0) {
    return absl::InternalError(absl::StrCat("socket: ", std::strerror(errno)));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Loopback only, and port 0 lets the kernel choose; getsockname then reports which port it
  // chose.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (::bind(server->listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(server->listen_fd_, 64) != 0 ||
      ::getsockname(server->listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return absl::InternalError(absl::StrCat("bind/listen: ", std::strerror(errno)));
  }
  server->port_ = ntohs(address.sin_port);

  if (options.tls) {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    if (absl::Status made = MakeCertificate(&key, &cert); !made.ok()) return made;
    const char* dir = std::getenv("TEST_TMPDIR");
    // mkstemps keeps the 4-character ".pem" suffix and replaces the XXXXXX with a unique string.
    std::string path = absl::StrCat(dir != nullptr ? dir : "/tmp", "/kl_server_XXXXXX.pem");
    const int fd = ::mkstemps(path.data(), 4);
    FILE* pem = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
    const bool written = pem != nullptr && PEM_write_X509(pem, cert) == 1;
    if (pem != nullptr) std::fclose(pem);
    // The path is recorded whenever the file was created, so the destructor removes it even if
    // writing the certificate failed.
    if (fd >= 0) server->ca_file_ = path;
    SSL_CTX* ctx = written ? SSL_CTX_new(TLS_server_method()) : nullptr;
    const bool configured =
        ctx != nullptr && SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
        SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    // The context took its own references to the certificate and key, so the local ones are
    // released on every path.
    X509_free(cert);
    EVP_PKEY_free(key);
    // Stored even when configuration failed, so the destructor frees it.
    server->ssl_ctx_ = ctx;
    if (!written || !configured) {
      return absl::InternalError(OpenSslError("TLS set-up"));
    }
    // Picks in server preference order, "h2" first only when offer_http2 is set, then "http/1.1".
    // The client's list is length-prefixed entries, each a length byte followed by that many
    // protocol bytes.
    SSL_CTX_set_alpn_select_cb(
        ctx,
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
           unsigned int inlen, void* arg) -> int {
          const bool http2 = static_cast<LocalObjectServer*>(arg)->options_.offer_http2;
          for (const absl::string_view wanted : {http2 ? "h2" : "", "http/1.1"}) {
            if (wanted.empty()) continue;
            for (unsigned int i = 0; i < inlen; i += 1 + in[i]) {
              if (absl::string_view(reinterpret_cast<const char*>(in + i + 1), in[i]) == wanted) {
                *out = in + i + 1;
                *outlen = in[i];
                return SSL_TLSEXT_ERR_OK;
              }
            }
          }
          // With no match no protocol is selected, and Http2() then serves the connection as
          // HTTP/1.1.
          return SSL_TLSEXT_ERR_NOACK;
        },
        server.get());
  }
  // The thread holds a raw pointer to the server; the destructor joins it before any member is
  // released.
  server->thread_ = std::thread([s = server.get()] { s->Serve(); });
  return server;
}

LocalObjectServer::~LocalObjectServer() {
  if (thread_.joinable()) {
    const char byte = 0;
    // The byte is never read, so the pipe stays readable and every later poll on it returns at
    // once, not only the wait in progress.
    while (::write(stop_pipe_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  if (ssl_ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
  if (!ca_file_.empty()) ::unlink(ca_file_.c_str());
  for (const int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string LocalObjectServer::endpoint() const {
  return absl::StrCat(options_.tls ? "https" : "http", "://127.0.0.1:", port_);
}

void LocalObjectServer::SetObject(absl::string_view bucket, absl::string_view object,
                                  absl::string_view contents) {
  absl::MutexLock lock(&mu_);
  // Keys take the same "bucket/object" form Handle builds after decoding, so SetObject("designs",
  // "block/x") answers a request for "/designs/block%2Fx".
  objects_[absl::StrCat(bucket, "/", object)] = std::string(contents);
}

absl::optional<std::string> LocalObjectServer::GetObject(absl::string_view bucket,
                                                         absl::string_view object) const {
  absl::MutexLock lock(&mu_);
  auto it = objects_.find(absl::StrCat(bucket, "/", object));
  if (it == objects_.end()) return absl::nullopt;
  return it->second;
}

void LocalObjectServer::RequireToken(absl::string_view token) {
  absl::MutexLock lock(&mu_);
  token_ = std::string(token);
}

void LocalObjectServer::AddFaults(const std::vector<Fault>& faults) {
  absl::MutexLock lock(&mu_);
  faults_.insert(faults_.end(), faults.begin(), faults.end());
}

std::vector<LocalObjectServer::Request> LocalObjectServer::requests() const {
  absl::MutexLock lock(&mu_);
  // Returns a copy taken under the lock, so the test can inspect it while the server thread keeps
  // appending.
  return requests_;
}

void LocalObjectServer::ClearRequests() {
  absl::MutexLock lock(&mu_);
  requests_.clear();
}

// True when stop was signalled within the duration; ZeroDuration makes it a check that does not
// block.
bool LocalObjectServer::WaitOrStop(absl::Duration duration) const {
  pollfd fd = {stop_pipe_[0], POLLIN, 0};
  return ::poll(&fd, 1, static_cast<int>(absl::ToInt64Milliseconds(duration))) > 0;
}

// Each request is logged with its body size before any fault, token or path check, so failed
// attempts count in requests().
LocalObjectServer::Response LocalObjectServer::Handle(Request request, std::string body) {
  absl::MutexLock lock(&mu_);
  request.body_size = body.size();
  requests_.push_back(request);
  absl::optional<Fault> fault;
  if (!faults_.empty()) {
    // Faults are consumed first in, first out, one per request handled here.
    fault = faults_.front();
    faults_.pop_front();
  }
  if (fault.has_value()) {
    // A status fault answers with its code before the token or path is checked.
    if (fault->kind == Fault::kStatus) return {fault->status, "injected failure\n", absl::nullopt};
    // These shape how a GET's object is sent; the others answer no object.
    const bool shapes_object = fault->kind == Fault::kTruncate ||
                               fault->kind == Fault::kTrickle || fault->kind == Fault::kHugeLength;
    // Other faults come back as status 0 carrying the fault, and the protocol code acts on it
    // without reading any object; only truncate, trickle and huge-length on a GET go on to the
    // lookup.
    if (!shapes_object || request.method != "GET") return {0, "", fault};
  }
  // An empty token_ means no authorization is required; a missing header is 401 and a wrong one
  // 403.
  if (!token_.empty()) {
    if (request.authorization.empty()) return {401, "no credentials\n", absl::nullopt};
    if (request.authorization != absl::StrCat("Bearer ", token_)) {
      return {403, "token refused\n", absl::nullopt};
    }
  }
  // Exactly two segments: the bucket and the object, each escaped whole.
  absl::string_view target = request.target;
  std::vector<absl::string_view> segments;
  // The target must begin with '/'. For example "/designs/block%2Fnetlist.pb.txt" splits into
  // "designs" and "block%2Fnetlist.pb.txt", while an unescaped "/designs/block/netlist.pb.txt"
  // gives three segments and a 400.
  if (!target.empty() && target[0] == '/') {
    segments = absl::StrSplit(target.substr(1), '/');
  }
  std::string bucket, object;
  if (segments.size() != 2 || segments[0].empty() || segments[1].empty() ||
      !PercentDecode(segments[0], &bucket) || !PercentDecode(segments[1], &object)) {
    return {400, absl::StrCat("bad object path ", target, "\n"), absl::nullopt};
  }
  const std::string key = absl::StrCat(bucket, "/", object);
  Response response;
  if (request.method == "GET") {
    auto it = objects_.find(key);
    if (it == objects_.end()) return {404, "no such object\n", absl::nullopt};
    response.body = it->second;
    // A shaping fault reaches the reply only when the object exists; a 401, 403, 404 or 400
    // discards it.
    response.fault = fault;
  } else if (request.method == "PUT") {
    // A PUT stores the body, replacing any earlier object under that key, and answers with a
    // default Response.
    objects_[key] = std::move(body);
  } else {
    return {405, "method not allowed\n", absl::nullopt};
  }
  return response;
}

// Checked after the headers and before any body is read. It pops the front fault only when it is
// kCloseEarly, and logs the request itself because Handle will not see it.
bool LocalObjectServer::TakeEarlyClose(const Request& request) {
  absl::MutexLock lock(&mu_);
  if (faults_.empty() || faults_.front().kind != Fault::kCloseEarly) return false;
  faults_.pop_front();
  requests_.push_back(request);
  return true;
}

void LocalObjectServer::Serve() {
  // Writes to a peer that went away must fail, not raise SIGPIPE; the
  // signal of a write is sent to the writing thread, where it stays blocked.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  // One connection at a time: a connection is served to completion before the next accept, so a
  // stalling fault delays every later client.
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stop is checked before accept, so a pending connection is not served once the server is
    // stopping.
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is ignored and the loop polls again.
    if (fd < 0) continue;
    ServeConnection(fd);
  }
}

void LocalObjectServer::ServeConnection(int fd) {
  // Ten-second send and receive timeouts bound each blocking socket call, including those made
  // during the TLS handshake.
  timeval timeout = {10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  // Small frames (HTTP/2 window updates) must not wait for delayed ACKs.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  SSL* ssl = nullptr;
  if (ssl_ctx_ != nullptr) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    // A failed handshake closes the connection; clearing the error queue keeps its errors out of
    // later OpenSslError messages.
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
      ERR_clear_error();
      if (ssl != nullptr) SSL_free(ssl);
      ::close(fd);
      return;
    }
  }
  // From here the Connection owns fd and ssl and releases them when this function returns.
  Connection connection(fd, ssl, stop_pipe_[0]);
  if (connection.Http2()) {
    ServeHttp2(connection);
  } else {
    ServeHttp1(connection);
  }
  // Drops any OpenSSL errors left from this connection before the next is accepted.
  ERR_clear_error();
}

// Serves exactly one request per connection and always answers with Connection: close.
void LocalObjectServer::ServeHttp1(Connection& connection) {
  constexpr size_t kMaxHeader = 1 << 16;
  std::string data;
  char buffer[1 << 16];
  size_t header_end;
  // Reads until the blank line ends the header; it gives up past 64 KiB of header, at end of
  // stream, on failure or on stop.
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHeader) return;
    const ssize_t n = connection.Read(buffer, sizeof(buffer));
    if (n <= 0) return;
    data.append(buffer, static_cast<size_t>(n));
  }
  std::vector<absl::string_view> lines =
      absl::StrSplit(absl::string_view(data).substr(0, header_end), "\r\n");
  // The request line must have exactly three space-separated parts, or the connection closes
  // without a reply.
  std::vector<absl::string_view> request_line = absl::StrSplit(lines[0], ' ');
  if (request_line.size() != 3) return;
  Request request;
  request.method = std::string(request_line[0]);
  request.target = std::string(request_line[1]);
  request.protocol = std::string(request_line[2]);
  bool has_length = false;
  size_t content_length = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    if (colon == absl::string_view::npos) continue;
    const std::string name = absl::AsciiStrToLower(lines[i].substr(0, colon));
    const absl::string_view value = absl::StripAsciiWhitespace(lines[i].substr(colon + 1));
    if (name == "content-length") {
      // A repeated Content-Length header overrides the earlier one; one that does not parse leaves
      // has_length false.
      has_length = absl::SimpleAtoi(value, &content_length);
    } else if (name == "authorization") {
      request.authorization = std::string(value);
    }
  }
  // The early-close fault is checked before the body is read, so the client is cut off while it
  // may still be sending.
  if (TakeEarlyClose(request)) return;
  // Bytes read past the header already belong to the body.
  std::string body = data.substr(header_end + 4);
  Response response;
  // A PUT without a valid length gets 411 and its body is never read; a GET with no length reads
  // no body.
  if (request.method == "PUT" && !has_length) {
    response = {411, "length required\n", absl::nullopt};
  } else {
    while (body.size() < content_length) {
      const ssize_t n = connection.Read(buffer, sizeof(buffer));
      if (n <= 0) return;
      body.append(buffer, static_cast<size_t>(n));
    }
    // Bytes beyond Content-Length are dropped.
    body.resize(std::min(body.size(), content_length));
    response = Handle(std::move(request), std::move(body));
  }
  // send_size is what gets written and announced_size what the header claims. Truncate announces
  // the full size but sends half, for example 10 announced and 5 sent; huge-length announces the
  // fault's length and sends the real body.
  size_t send_size = response.body.size();
  uint64_t announced_size = response.body.size();
  if (response.fault.has_value()) {
    switch (response.fault->kind) {
      // The connection closes without a single response byte.
      case Fault::kDrop:
      case Fault::kCloseEarly:
        return;
      case Fault::kStall:
        // Waits out the stall, or until stop, then closes without replying.
        WaitOrStop(response.fault->stall);
        return;
      case Fault::kTruncate:
        send_size /= 2;
        break;
      // No Content-Length is sent; 64 KiB chunks of 'x' follow until stop or until a write fails
      // because the peer is gone or the send timeout expires.
      case Fault::kEndless: {
        if (!connection.WriteAll(
                "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                "Connection: close\r\n\r\n")) {
          return;
        }
        const std::string chunk(1 << 16, 'x');
        while (!WaitOrStop(absl::ZeroDuration()) && connection.WriteAll(chunk)) {
        }
        return;
      }
      // Normal headers, then the body one byte at a time with a pause of `stall` before each byte;
      // it ends early when the peer closes or the server stops.
      case Fault::kTrickle:
        break;
      case Fault::kHugeLength:
        announced_size = response.fault->length;
        break;
      case Fault::kStatus:
        break;
    }
  }
  std::string head =
      absl::StrCat("HTTP/1.1 ", response.status, " ", ReasonPhrase(response.status),
                   "\r\nContent-Length: ", announced_size,
                   "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n");
  if (!connection.WriteAll(head)) return;
  const absl::string_view sent = absl::string_view(response.body).substr(0, send_size);
  if (response.fault.has_value() && response.fault->kind == Fault::kTrickle) {
    for (size_t i = 0; i < sent.size(); ++i) {
      if (connection.WaitUnlessGone(response.fault->stall) ||
          !connection.WriteAll(sent.substr(i, 1))) {
        return;
      }
    }
    return;
  }
  if (!connection.WriteAll(sent)) return;
  // After the real body the connection stays open for up to `stall`, so the client waits for
  // announced bytes that never come; it ends early when the peer closes.
  if (response.fault.has_value() && response.fault->kind == Fault::kHugeLength) {
    connection.WaitUnlessGone(response.fault->stall);
  }
}

// HTTP/2 over one TLS connection with nghttp2's server session.
struct LocalObjectServer::Http2Session {
  // Per-stream state from the request HEADERS until the stream closes; `response` is read later by
  // ReadResponse, after OnFrame has returned.
  struct Stream {
    Request request;
    std::string body;
    std::string response;
    size_t sent = 0;
    size_t limit = 0;  // bytes of `response` to send before closing
    std::string status_text;
    std::string length_text;
  };

  LocalObjectServer* server = nullptr;
  Connection* connection = nullptr;
  nghttp2_session* session = nullptr;
  // Set by callbacks to end the connection once the current send pass returns.
  bool close = false;
  // Streams live on the heap, so the Stream pointer handed to the data provider stays valid until
  // OnStreamClose erases it.
  std::map<int32_t, std::unique_ptr<Stream>> streams;

  static Http2Session* Of(void* user) { return static_cast<Http2Session*>(user); }

  // Writes each chunk synchronously and in full; a write failure aborts nghttp2_session_send.
  static ssize_t Send(nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
    if (!Of(user)->connection->WriteAll(
            absl::string_view(reinterpret_cast<const char*>(data), length))) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    return static_cast<ssize_t>(length);
  }

  // A Stream is created only for request HEADERS; frames for other streams find nothing and are
  // ignored by the other callbacks.
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      auto stream = std::make_unique<Stream>();
      stream->request.protocol = "HTTP/2";
      Of(user)->streams[frame->hd.stream_id] = std::move(stream);
    }
    return 0;
  }

  // Only :method, :path and authorization are kept, and :path becomes the target, so Handle
  // applies the same path rules as over HTTP/1.1.
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t name_length, const uint8_t* value, size_t value_length, uint8_t,
                      void* user) {
    auto it = Of(user)->streams.find(frame->hd.stream_id);
    if (it == Of(user)->streams.end()) return 0;
    const absl::string_view key(reinterpret_cast<const char*>(name), name_length);
    std::string text(reinterpret_cast<const char*>(value), value_length);
    if (key == ":method") {
      it->second->request.method = std::move(text);
    } else if (key == ":path") {
      it->second->request.target = std::move(text);
    } else if (key == "authorization") {
      it->second->request.authorization = std::move(text);
    }
    return 0;
  }

  static int OnData(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                    size_t length, void* user) {
    auto it = Of(user)->streams.find(stream_id);
    if (it != Of(user)->streams.end()) {
      it->second->body.append(reinterpret_cast<const char*>(data), length);
    }
    return 0;
  }

  // Copies at most up to `limit`. For a 10-byte body truncated to limit 5, the first call sends 5
  // bytes; the next finds sent >= limit < size, sets close and defers, so the stream never ends.
  // End of stream is flagged only once the whole response is sent, which an empty body reaches on
  // the first call.
  static ssize_t ReadResponse(nghttp2_session*, int32_t, uint8_t* buffer, size_t length,
                              uint32_t* flags, nghttp2_data_source* source, void* user) {
    auto* stream = static_cast<Stream*>(source->ptr);
    if (stream->sent >= stream->limit && stream->limit < stream->response.size()) {
      Of(user)->close = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    const size_t n = std::min(length, stream->limit - stream->sent);
    std::memcpy(buffer, stream->response.data() + stream->sent, n);
    stream->sent += n;
    if (stream->sent == stream->response.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int OnFrame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    Http2Session* self = Of(user);
    if (frame->hd.type == NGHTTP2_HEADERS) {
      auto it = self->streams.find(frame->hd.stream_id);
      // The early-close fault is checked on every request HEADERS, before the request is complete.
      if (it != self->streams.end() && self->server->TakeEarlyClose(it->second->request)) {
        self->close = true;
        return 0;
      }
    }
    // A request is handled only when a HEADERS or DATA frame ends its stream, that is once its
    // full body has arrived.
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
      return 0;
    }
    auto it = self->streams.find(frame->hd.stream_id);
    if (it == self->streams.end()) return 0;
    Stream& stream = *it->second;
    // Handle runs inside nghttp2_session_mem_recv, and the stream's body is moved into it.
    Response response = self->server->Handle(stream.request, std::move(stream.body));
    stream.limit = response.body.size();
    if (response.fault.has_value()) {
      if (response.fault->kind == Fault::kStall) self->server->WaitOrStop(response.fault->stall);
      // Every fault except truncate closes the connection without a response, after the stall wait
      // for kStall, so trickle, huge-length and endless act like a drop over HTTP/2.
      if (response.fault->kind != Fault::kTruncate) {
        self->close = true;
        return 0;
      }
      // The content-length header below still announces the full size while only half is sent.
      stream.limit /= 2;
    }
    stream.response = std::move(response.body);
    stream.status_text = absl::StrCat(response.status);
    stream.length_text = absl::StrCat(stream.response.size());
    auto header = [](absl::string_view name, const std::string& value) {
      return nghttp2_nv{const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(name.data())),
                        const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(value.data())),
                        name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
    };
    static const std::string kContentType = "application/octet-stream";
    nghttp2_nv headers[] = {header(":status", stream.status_text),
                            header("content-length", stream.length_text),
                            header("content-type", kContentType)};
    nghttp2_data_provider provider;
    provider.source.ptr = &stream;
    provider.read_callback = &ReadResponse;
    // If submitting the response fails, the connection is closed.
    if (nghttp2_submit_response(session, frame->hd.stream_id, headers, 3, &provider) != 0) {
      self->close = true;
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
    Of(user)->streams.erase(stream_id);
    return 0;
  }
};

void LocalObjectServer::ServeHttp2(Connection& connection) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return;
  nghttp2_session_callbacks_set_send_callback(callbacks, &Http2Session::Send);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Http2Session::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Http2Session::OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Http2Session::OnData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Http2Session::OnFrame);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Http2Session::OnStreamClose);
  Http2Session state;
  state.server = this;
  state.connection = &connection;
  const int created = nghttp2_session_server_new(&state.session, callbacks, &state);
  // The session keeps its own copy of the callbacks, so the set is freed right after creation.
  nghttp2_session_callbacks_del(callbacks);
  if (created != 0) return;
  // These settings go out in the first send pass, before any read.
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
  nghttp2_submit_settings(state.session, NGHTTP2_FLAG_NONE, settings, 1);
  char buffer[1 << 16];
  for (;;) {
    // Frames queued so far are flushed before the close flag is tested, so bytes a truncated
    // stream has already handed over do reach the client.
    if (nghttp2_session_send(state.session) != 0 || state.close) break;
    // Ends when neither side has anything left to exchange, for example after a GOAWAY.
    if (nghttp2_session_want_read(state.session) == 0 &&
        nghttp2_session_want_write(state.session) == 0) {
      break;
    }
    // Blocks until the client sends or the server stops; the received bytes then drive the
    // callbacks above.
    const ssize_t n = connection.Read(buffer, sizeof(buffer));
    if (n <= 0) break;
    if (nghttp2_session_mem_recv(state.session, reinterpret_cast<const uint8_t*>(buffer),
                                 static_cast<size_t>(n)) < 0) {
      break;
    }
  }
  // Deleting the session ends all streams; any Stream still in the map is freed with `state` on
  // return.
  nghttp2_session_del(state.session);
}

}  // namespace cloud_storage
