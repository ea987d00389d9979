#include "cloud_storage/client.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "absl/flags/flag.h"
#include "absl/random/random.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "base/log_escape.h"
#include "base/logging.h"
#include "base/resource.h"
#include "base/sleep.h"
#include "file/base/file.h"
#include "file/base/file_functions.h"
#include "file/localfile/localfile.h"

ABSL_FLAG(std::string, kl_endpoint, "",
          "Base URL (http:// or https://) of the object store that kl:// names "
          "refer to. When empty, the KL_ENDPOINT environment variable.");
ABSL_FLAG(std::string, kl_token_file, "",
          "File holding the bearer token for the object store. When empty, the "
          "KL_TOKEN_FILE environment variable, then the token in KL_TOKEN.");
ABSL_FLAG(std::string, kl_ca_file, "",
          "PEM file of the certificates trusted for an https object store. When "
          "empty, the KL_CA_FILE environment variable, then the system's.");

namespace cloud_storage {

bool IsObjectName(absl::string_view name) {
  return name.size() >= kScheme.size() && absl::StartsWith(name, kScheme);
}

absl::StatusOr<ObjectName> ParseObjectName(absl::string_view name) {
  if (!IsObjectName(name)) {
    return absl::InvalidArgumentError(
        absl::StrCat("Not an object name (expected kl://bucket/object): ", name));
  }
  absl::string_view rest = name.substr(kScheme.size());
  const size_t slash = rest.find('/');
  if (slash == absl::string_view::npos || slash == 0) {
    return absl::InvalidArgumentError(absl::StrCat("Object name has no bucket: ", name));
  }
  if (slash + 1 == rest.size()) {
    return absl::InvalidArgumentError(absl::StrCat("Object name has no object: ", name));
  }
  return ObjectName{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
}

std::string EscapePathSegment(absl::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (const char c : segment) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (absl::ascii_isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xF]);
    }
  }
  return out;
}

namespace {

bool HasControlCharacter(absl::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

// Checks `options` and normalises the endpoint (no trailing "/").
absl::StatusOr<ClientOptions> ValidateOptions(ClientOptions options) {
  while (!options.endpoint.empty() && options.endpoint.back() == '/') {
    options.endpoint.pop_back();
  }
  const absl::string_view endpoint = options.endpoint;
  size_t host_start = 0;
  if (absl::StartsWithIgnoreCase(endpoint, "http://")) {
    host_start = 7;
  } else if (absl::StartsWithIgnoreCase(endpoint, "https://")) {
    host_start = 8;
  } else {
    return absl::InvalidArgumentError(absl::StrCat(
        "Object store endpoint must begin with http:// or https://: \"", endpoint, "\""));
  }
  if (endpoint.size() == host_start || endpoint[host_start] == '/' ||
      HasControlCharacter(endpoint) || absl::StrContains(endpoint, ' ')) {
    return absl::InvalidArgumentError(
        absl::StrCat("Object store endpoint is not a valid URL: \"", endpoint, "\""));
  }
  if (HasControlCharacter(options.bearer_token)) {
    return absl::InvalidArgumentError("Object store bearer token contains control characters");
  }
  if (options.max_attempts < 1) {
    return absl::InvalidArgumentError(
        absl::StrCat("Object store max_attempts must be at least 1, not ", options.max_attempts));
  }
  if (options.initial_backoff < absl::ZeroDuration() ||
      options.max_backoff < absl::ZeroDuration() ||
      options.connect_timeout <= absl::ZeroDuration() ||
      options.stall_timeout <= absl::ZeroDuration() ||
      options.transfer_timeout <= absl::ZeroDuration()) {
    return absl::InvalidArgumentError(
        "Object store backoffs must not be negative and timeouts must be positive");
  }
  if (options.low_speed_limit < 1) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Object store low_speed_limit must be at least 1, not ", options.low_speed_limit));
  }
  return options;
}

std::string FlagOrEnvironment(std::string flag_value, const char* variable) {
  if (!flag_value.empty()) return flag_value;
  const char* value = std::getenv(variable);
  return value != nullptr ? std::string(value) : std::string();
}

// --- libcurl transport -------------------------------------------------------

// Whether an allocation that libcurl made on this thread failed since the
// flag was last cleared. libcurl reports some of its own running out of
// memory as other failures (an address it could not copy reads "Couldn't
// resolve host name"); its allocations go through the functions below, so
// that an attempt that failed while one of them ran out counts as out of
// memory. Choice: a thread-local flag, as an attempt runs on one thread
// (libcurl's resolver threads are not used for the numeric and local
// addresses; an allocation there that fails stays a transport failure).
thread_local bool t_curl_allocation_failed = false;

void* CurlMalloc(size_t size) {
  void* block = std::malloc(size);
  if (block == nullptr && size != 0) t_curl_allocation_failed = true;
  return block;
}
void CurlFree(void* block) { std::free(block); }
void* CurlRealloc(void* block, size_t size) {
  void* moved = std::realloc(block, size);
  if (moved == nullptr && size != 0) t_curl_allocation_failed = true;
  return moved;
}
char* CurlStrdup(const char* text) {
  char* copy = ::strdup(text);
  if (copy == nullptr) t_curl_allocation_failed = true;
  return copy;
}
void* CurlCalloc(size_t count, size_t size) {
  void* block = std::calloc(count, size);
  if (block == nullptr && count != 0 && size != 0) t_curl_allocation_failed = true;
  return block;
}

// Runs curl_global_init once it succeeds. Throws std::bad_alloc when it runs
// out of memory.
absl::Status InitializeCurl() {
  // curl_global_init is not safe to race with itself. Choice: a failure is
  // not kept, so that memory that ran out once (or any other passing
  // failure) does not fail every later call of the process; the next call
  // tries again.
  ABSL_CONST_INIT static absl::Mutex mu(absl::kConstInit);
  ABSL_CONST_INIT static bool initialized = false;
  absl::MutexLock lock(&mu);
  if (initialized) return absl::OkStatus();
  const CURLcode code = curl_global_init_mem(CURL_GLOBAL_DEFAULT, &CurlMalloc, &CurlFree,
                                             &CurlRealloc, &CurlStrdup, &CurlCalloc);
  if (code == CURLE_OUT_OF_MEMORY) throw std::bad_alloc();
  if (code != CURLE_OK) {
    return absl::InternalError(
        absl::StrCat("libcurl initialisation failed: ", curl_easy_strerror(code)));
  }
  initialized = true;
  return absl::OkStatus();
}

// libcurl reports running out of memory by its result (CURLE_OUT_OF_MEMORY,
// a null handle or list); the client turns that into std::bad_alloc, thrown
// once the libcurl call has returned, never through its C frames.
void ThrowIfOutOfMemory(CURLcode code) {
  if (code == CURLE_OUT_OF_MEMORY) throw std::bad_alloc();
}

// curl_easy_setopt, for the options set before a transfer: a string option
// that libcurl could not copy throws std::bad_alloc instead of leaving the
// option unset. (Other failures are ignored, as libcurl's defaults then
// hold: an HTTP/2 preference on a libcurl without it, say.)
template <typename T>
void SetOption(CURL* curl, CURLoption option, T value) {
  ThrowIfOutOfMemory(curl_easy_setopt(curl, option, value));
}

struct CurlEasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, CurlListDeleter>;

// curl_slist_append that throws std::bad_alloc when the list cannot grow;
// `*list` keeps its entries then.
void AppendHeader(HeaderList* list, const char* header) {
  curl_slist* const appended = curl_slist_append(list->get(), header);
  if (appended == nullptr) throw std::bad_alloc();
  if (list->get() == nullptr) list->reset(appended);
}

// The request body of a PUT, read by libcurl from `offset` on.
struct UploadSource {
  absl::string_view data;
  size_t offset = 0;
  // Set once libcurl has taken the last byte of `data` in this attempt (a
  // rewind does not clear it): from then on the store may hold the whole
  // request.
  bool taken_whole = false;
};

// Where a response body goes, and how much of it may come. The first
// bytes of a successful response size the buffer from Content-Length, so a
// large object is not copied again and again while it grows.
struct ResponseSink {
  CURL* curl = nullptr;
  std::string* body = nullptr;
  uint64_t max_size = 0;
  uint64_t received = 0;
  bool sized = false;
  // Set when the response passes `max_size`; `declared_size` is the length
  // its headers announced, -1 when they announced none.
  bool exceeded = false;
  curl_off_t declared_size = -1;
  // Whether a successful response's body is kept (a GET's object); a PUT's
  // is not needed.
  bool keep_success_body = true;
  // Set when the body could not be kept for want of memory: the transfer
  // was ended, and the attempt counts as out of memory once libcurl has
  // returned (an exception must not cross its C frames).
  bool out_of_memory = false;
};

// Error responses keep this much of their body: the excerpt of a failure
// message needs no more.
constexpr size_t kMaxErrorBodyKept = 4096;

long ResponseCode(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// Refuses, once the headers are in, a response that announces a body
// larger than the limit; returning short of `size` ends the transfer.
size_t CheckHeaders(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<ResponseSink*>(user);
  const size_t n = size * count;
  const absl::string_view line(data, n);
  if (line == "\r\n" || line == "\n") {
    curl_off_t length = -1;
    curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length > 0 && static_cast<uint64_t>(length) > sink->max_size) {
      sink->exceeded = true;
      sink->declared_size = length;
      return 0;
    }
  }
  return n;
}

size_t AppendToBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<ResponseSink*>(user);
  const size_t n = size * count;
  if (n > sink->max_size - sink->received) {
    sink->exceeded = true;
    return 0;
  }
  sink->received += n;
  const long status = ResponseCode(sink->curl);
  // Everything that may allocate runs in here: this is a callback of
  // libcurl, and std::bad_alloc must not unwind through its C frames.
  try {
    if (!sink->sized && sink->keep_success_body) {
      sink->sized = true;
      // A server's claim is not trusted beyond this; larger bodies grow.
      constexpr curl_off_t kMaxReserve = curl_off_t{1} << 30;
      curl_off_t length = -1;
      curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      // Choice: room for the announced body that cannot be had ends the
      // transfer as out of memory, as the body itself would once it came.
      if (status == 200 && length > 0) {
        sink->body->reserve(static_cast<size_t>(std::min(length, kMaxReserve)));
      }
    }
    if (status < 200 || status > 299) {
      const size_t room = kMaxErrorBodyKept - std::min(kMaxErrorBodyKept, sink->body->size());
      sink->body->append(data, std::min(n, room));
    } else if (sink->keep_success_body) {
      sink->body->append(data, n);
    }
  } catch (const std::bad_alloc&) {
    sink->out_of_memory = true;
    return 0;
  }
  return n;
}

size_t ReadFromUpload(char* dest, size_t size, size_t count, void* user) {
  auto* source = static_cast<UploadSource*>(user);
  const size_t n = std::min(size * count, source->data.size() - source->offset);
  std::memcpy(dest, source->data.data() + source->offset, n);
  source->offset += n;
  if (source->offset == source->data.size()) source->taken_whole = true;
  return n;
}

int SeekUpload(void* user, curl_off_t offset, int origin) {
  auto* source = static_cast<UploadSource*>(user);
  if (origin != SEEK_SET || offset < 0 ||
      static_cast<size_t>(offset) > source->data.size()) {
    return CURL_SEEKFUNC_FAIL;
  }
  source->offset = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

enum class Method { kGet, kPut };

// What one attempt came to: a transport failure, or an HTTP status with its
// body; or memory that ran out.
struct AttemptResult {
  CURLcode transport = CURLE_OK;
  // libcurl's detail of a transport failure (kept in place: telling what
  // the attempt came to allocates nothing).
  char transport_error[CURL_ERROR_SIZE] = "";
  long http_status = 0;
  std::string body;
  // The response passed the object size limit; `declared_size` as in
  // ResponseSink.
  bool too_large = false;
  curl_off_t declared_size = -1;
  // Memory ran out in libcurl or in a callback. Only the two fields below
  // tell anything more then.
  bool out_of_memory = false;
  // The final (not 1xx) status the response began with, whatever happened
  // after it; 0 when none came.
  long final_status = 0;
  // The whole request of a PUT was handed to the connection: the store may
  // have received it and stored the object, even when no status came.
  bool request_sent = false;
};

// Transport failures that a later attempt cannot mend.
bool IsPermanentTransportFailure(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_UNKNOWN_OPTION:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_ABORTED_BY_CALLBACK:
      return true;
    default:
      return false;
  }
}

bool IsRetryable(const AttemptResult& result) {
  if (result.transport != CURLE_OK) {
    return !IsPermanentTransportFailure(result.transport);
  }
  return result.http_status == 429 ||
         (result.http_status >= 500 && result.http_status <= 599);
}

bool IsSuccess(Method method, long http_status) {
  if (method == Method::kGet) return http_status == 200;
  return http_status == 200 || http_status == 201 || http_status == 204;
}

absl::StatusCode CodeForHttpStatus(long http_status) {
  switch (http_status) {
    case 400: return absl::StatusCode::kInvalidArgument;
    case 401: return absl::StatusCode::kUnauthenticated;
    case 403: return absl::StatusCode::kPermissionDenied;
    case 404: return absl::StatusCode::kNotFound;
    case 409: return absl::StatusCode::kAborted;
    case 412: return absl::StatusCode::kFailedPrecondition;
    case 416: return absl::StatusCode::kOutOfRange;
    case 429: return absl::StatusCode::kResourceExhausted;
    case 500: return absl::StatusCode::kInternal;
    case 501: return absl::StatusCode::kUnimplemented;
    case 504: return absl::StatusCode::kDeadlineExceeded;
    default: break;
  }
  if (http_status >= 400 && http_status <= 499) return absl::StatusCode::kFailedPrecondition;
  if (http_status >= 500 && http_status <= 599) return absl::StatusCode::kUnavailable;
  return absl::StatusCode::kUnknown;
}

absl::string_view HttpReason(long http_status) {
  switch (http_status) {
    case 400: return "bad request";
    case 401: return "not authenticated";
    case 403: return "permission denied";
    case 404: return "object not found";
    case 409: return "conflict";
    case 412: return "precondition failed";
    case 416: return "range not satisfiable";
    case 429: return "too many requests";
    case 500: return "internal server error";
    case 501: return "not implemented";
    case 502: return "bad gateway";
    case 503: return "service unavailable";
    case 504: return "gateway timeout";
    default: return "unexpected status";
  }
}

// The first bytes of a server's error body, printable, for messages.
std::string BodyExcerpt(absl::string_view body) {
  constexpr size_t kMaxExcerpt = 200;
  std::string out;
  for (const char c : absl::StripAsciiWhitespace(body.substr(0, kMaxExcerpt))) {
    const unsigned char u = static_cast<unsigned char>(c);
    out.push_back(u >= 0x20 && u < 0x7F ? c : ' ');
  }
  if (body.size() > kMaxExcerpt) out.append("...");
  return out;
}

// Describes a failed attempt for logs and statuses.
std::string DescribeFailure(const AttemptResult& result) {
  if (result.transport != CURLE_OK) {
    std::string text = absl::StrCat("transport failure: ", curl_easy_strerror(result.transport));
    if (result.transport_error[0] != '\0') {
      absl::StrAppend(&text, " (", result.transport_error, ")");
    }
    return text;
  }
  std::string text = absl::StrCat("HTTP ", result.http_status, " (", HttpReason(result.http_status), ")");
  const std::string excerpt = BodyExcerpt(result.body);
  if (!excerpt.empty()) absl::StrAppend(&text, ": ", excerpt);
  return text;
}

absl::StatusCode CodeForFailure(const AttemptResult& result) {
  if (result.transport == CURLE_OK) return CodeForHttpStatus(result.http_status);
  if (result.transport == CURLE_OPERATION_TIMEDOUT) return absl::StatusCode::kDeadlineExceeded;
  if (IsPermanentTransportFailure(result.transport)) return absl::StatusCode::kFailedPrecondition;
  return absl::StatusCode::kUnavailable;
}

// Runs one attempt on `curl`, whose options are already set but for the
// per-attempt state passed here. Allocates nothing but the response body,
// and that inside the guard of its callback: running out of memory, in
// libcurl or there, is reported in the result, so that the caller may tell
// what the store received first.
AttemptResult RunAttempt(CURL* curl, UploadSource* upload, uint64_t max_size,
                         bool keep_success_body) {
  AttemptResult result;
  upload->offset = 0;
  upload->taken_whole = false;
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, result.transport_error);
  ResponseSink sink;
  sink.curl = curl;
  sink.body = &result.body;
  sink.max_size = max_size;
  sink.keep_success_body = keep_success_body;
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &sink);
  t_curl_allocation_failed = false;
  result.transport = curl_easy_perform(curl);
  // An attempt that succeeded in spite of a failed allocation succeeded.
  const bool curl_ran_out = t_curl_allocation_failed && result.transport != CURLE_OK;
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  result.final_status = status >= 200 ? status : 0;
  // The bytes of request headers sent: 0 while nothing went out. A body is
  // sent after the headers, so a body taken whole went after them; an
  // empty one is in once the headers are.
  long request_size = 0;
  curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &request_size);
  result.request_sent = upload->data.empty() ? request_size > 0 : upload->taken_whole;
  if (sink.out_of_memory || result.transport == CURLE_OUT_OF_MEMORY || curl_ran_out) {
    result.out_of_memory = true;
    return result;
  }
  if (sink.exceeded) {
    result.too_large = true;
    result.declared_size = sink.declared_size;
    result.body.clear();
    return result;
  }
  if (result.transport != CURLE_OK) {
    result.body.clear();
    return result;
  }
  result.http_status = status;
  return result;
}

// Ends the process: memory ran out in the last attempt of a write after an
// attempt had sent its whole request without the store's answer, so that
// whether the object was replaced cannot be told (see Perform). The message
// is made without allocating.
[[noreturn]] void StopOutOfMemoryAfterSending(absl::string_view object_name, int attempts) {
  LOG(FATAL) << "Out of memory writing " << base_logging::LogEscaped(object_name) << " after "
             << attempts << (attempts == 1 ? " attempt" : " attempts")
             << " of which the object store may have stored one, which cannot be told: "
             << MemoryExhaustionReason().text();
  abort();  // not reached
}

// The warning of a write retried because memory ran out after its request
// was sent. Running out again while it is made only loses the line.
void WarnOutOfMemoryRetry(absl::string_view object_name, int attempt, int max_attempts) noexcept {
  try {
    LOG(WARNING) << "PUT " << base_logging::LogEscaped(object_name) << " attempt " << attempt
                 << " of " << max_attempts
                 << " ran out of memory, and the object store may have received this write; "
                    "retrying";
  } catch (const std::bad_alloc&) {
  }
}

// The whole file at `path`, which must be a regular file of at most
// `max_size` bytes: a named pipe would wait for a writer, and a device has
// no end. The file layer opens it as an input (OpenLocalInput): a device,
// or a file of the kernel's pseudo file systems (/proc, /sys: no stored
// bundle or token, and a read that can act), is refused on a node that
// opens nothing, never opened, and what is opened is
// the very file judged, whatever the name holds by then; a named pipe opens
// without waiting and is judged once opened (its stat on the open file,
// fstat), not by its name. `*unopened` tells a file that could not be
// opened at all (the status is then the open's failure).
absl::StatusOr<std::string> ReadRegularFile(const std::string& path, int64_t max_size,
                                            bool* unopened) {
  *unopened = false;
  File* file = nullptr;
  file::localfile::InputDevice device = file::localfile::InputDevice::kNone;
  if (absl::Status opened = file::localfile::OpenLocalInput(path, &file, &device);
      !opened.ok()) {
    if (device != file::localfile::InputDevice::kNone) {
      return absl::FailedPreconditionError("not a regular file");
    }
    *unopened = true;
    return opened;
  }
  // The kind only: no length (which flushes, and which files under /sys
  // refuse), no owner's name to look up.
  file::Options kind_only = file::Defaults();
  kind_only.mutable_stat()->set_statmask(tech::file::STAT_FILE_TYPE);
  FileStat stat;
  absl::Status judged = file->Stat(&stat, kind_only);
  if (judged.ok() && !S_ISREG(stat.mode)) {
    judged = absl::FailedPreconditionError("not a regular file");
  }
  std::string contents;
  if (judged.ok()) {
    judged = file::GetOpenFileContents(file, path, &contents, file::Defaults(), max_size);
  }
  const absl::Status closed = file->Close(file::Defaults());
  if (!judged.ok()) return judged;
  if (!closed.ok()) return closed;
  return contents;
}

// Choice: a CA bundle holds at most kMaxCaFileSize bytes. The system's
// whole bundle is some 200 KiB.
constexpr int64_t kMaxCaFileSize = 4 << 20;

// Performs `method` on the object with retries. On success returns the
// response body (the object's content for GET).
//
// Running out of memory, in libcurl, in its callbacks or here, throws
// std::bad_alloc (once libcurl has returned), which tells the caller that
// nothing changed: a read changes nothing, and a write throws it only while
// the store cannot have stored the object. Once an attempt of a write has
// sent its whole request and ended without the store's final status (memory
// ran out, or the transport failed), the object may be stored, and running
// out of memory no longer throws:
//  - when the store's success status came before memory ran out, the
//    object is stored: the write succeeds;
//  - otherwise the write is tried again, at once, while attempts remain
//    (each counts among `max_attempts`), so that it ends as the store
//    answers the new attempt;
//  - when memory runs out in the last attempt, the process ends with the
//    out-of-memory fatal message: neither "nothing changed" nor a failure
//    would be true.
absl::StatusOr<std::string> Perform(const ClientOptions& options, Method method,
                                    const ObjectName& name, absl::string_view contents) {
  const absl::string_view verb = method == Method::kGet ? "GET" : "PUT";
  const std::string object_name = absl::StrCat(kScheme, name.bucket, "/", name.object);
  const std::string failure_prefix =
      absl::StrCat(method == Method::kGet ? "Cannot read " : "Cannot write ", object_name, ": ");
  if (absl::Status init = InitializeCurl(); !init.ok()) {
    return absl::Status(init.code(), absl::StrCat(failure_prefix, init.message()));
  }
  const std::string url = absl::StrCat(options.endpoint, "/", EscapePathSegment(name.bucket),
                                       "/", EscapePathSegment(name.object));

  std::unique_ptr<CURL, CurlEasyDeleter> curl(curl_easy_init());
  // Choice: a null handle is taken as running out of memory, the one thing
  // curl_easy_init fails for once the library is initialised.
  if (curl == nullptr) throw std::bad_alloc();
  HeaderList headers;
  AppendHeader(&headers, "Expect:");
  if (!options.bearer_token.empty()) {
    AppendHeader(&headers, absl::StrCat("Authorization: Bearer ", options.bearer_token).c_str());
  }
  if (method == Method::kPut) AppendHeader(&headers, "Content-Type: application/octet-stream");

  UploadSource upload{contents};
  CURL* const handle = curl.get();
  SetOption(handle, CURLOPT_URL, url.c_str());
  SetOption(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  SetOption(handle, CURLOPT_NOSIGNAL, 1L);
  SetOption(handle, CURLOPT_PATH_AS_IS, 1L);
  SetOption(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  SetOption(handle, CURLOPT_USERAGENT, "kl-object-client/1");
  SetOption(handle, CURLOPT_HTTPHEADER, headers.get());
  SetOption(handle, CURLOPT_CONNECTTIMEOUT_MS,
            static_cast<long>(absl::ToInt64Milliseconds(options.connect_timeout)));
  SetOption(handle, CURLOPT_LOW_SPEED_LIMIT,
            static_cast<long>(
                std::min<int64_t>(options.low_speed_limit, std::numeric_limits<long>::max())));
  SetOption(handle, CURLOPT_LOW_SPEED_TIME,
            static_cast<long>(std::max<int64_t>(
                1, absl::ToInt64Seconds(options.stall_timeout + absl::Seconds(1) -
                                        absl::Nanoseconds(1)))));
  SetOption(handle, CURLOPT_TIMEOUT_MS,
            static_cast<long>(
                std::max<int64_t>(1, absl::ToInt64Milliseconds(options.transfer_timeout))));
  SetOption(handle, CURLOPT_WRITEFUNCTION, &AppendToBody);
  SetOption(handle, CURLOPT_HEADERFUNCTION, &CheckHeaders);
  // The CA bundle is read here, judged as opened, and handed to the TLS
  // library as bytes; its name is never given to it: named, the file would
  // be opened and read by name at each connection, where a named pipe
  // (put there at any time) waits for a writer and a device never ends,
  // beyond every bound of the transfer. A bundle that cannot be read,
  // opened or not, fails the call at once as a configuration fault, as the
  // TLS library's refusal of a bad bundle does (never retried). The
  // endpoint's scheme is matched in any case, as its check accepts it.
  if (!options.ca_file.empty() && absl::StartsWithIgnoreCase(options.endpoint, "https://")) {
    bool unopened = false;  // said by the open's own words
    absl::StatusOr<std::string> bundle =
        ReadRegularFile(options.ca_file, kMaxCaFileSize, &unopened);
    if (!bundle.ok()) {
      return absl::FailedPreconditionError(
          absl::StrCat(failure_prefix, "Cannot read the object store CA file ", options.ca_file,
                       ": ", bundle.status().message()));
    }
    // Copied by libcurl (running out of memory there throws).
    struct curl_blob blob = {bundle->data(), bundle->size(), CURL_BLOB_COPY};
    SetOption(handle, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (method == Method::kPut) {
    SetOption(handle, CURLOPT_UPLOAD, 1L);
    SetOption(handle, CURLOPT_READFUNCTION, &ReadFromUpload);
    SetOption(handle, CURLOPT_READDATA, &upload);
    SetOption(handle, CURLOPT_SEEKFUNCTION, &SeekUpload);
    SetOption(handle, CURLOPT_SEEKDATA, &upload);
    SetOption(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(contents.size()));
  } else {
    SetOption(handle, CURLOPT_HTTPGET, 1L);
  }

  absl::BitGen random;
  absl::Duration backoff = options.initial_backoff;
  // Whether an attempt of this write sent its whole request and ended
  // without the store's final status: the object may be stored.
  bool may_be_stored = false;
  for (int attempt = 1;; ++attempt) {
    try {
      AttemptResult result =
          RunAttempt(handle, &upload, options.max_object_size, method == Method::kGet);
      if (method == Method::kPut && result.request_sent && result.final_status == 0 &&
          (result.out_of_memory || result.transport != CURLE_OK)) {
        may_be_stored = true;
      }
      if (result.out_of_memory) {
        // Choice: the store answers a success status once it has stored the
        // object; memory that ran out in the rest of its response changes
        // nothing of that, and the write succeeds, as without the failure.
        if (method == Method::kPut && IsSuccess(method, result.final_status)) {
          return std::string();
        }
        throw std::bad_alloc();
      }
      if (result.too_large) {
        // The same object would be as large on every attempt.
        const std::string size =
            result.declared_size >= 0 ? absl::StrCat("of ", result.declared_size, " bytes ") : "";
        return absl::ResourceExhaustedError(absl::StrCat(
            failure_prefix, "response ", size, "exceeds the limit of ", options.max_object_size,
            " bytes [", verb, " ", url, "; ", attempt, attempt == 1 ? " attempt]" : " attempts]"));
      }
      if (result.transport == CURLE_OK && IsSuccess(method, result.http_status)) {
        return std::move(result.body);
      }
      const std::string failure = DescribeFailure(result);
      if (!IsRetryable(result) || attempt >= options.max_attempts) {
        return absl::Status(
            CodeForFailure(result),
            absl::StrCat(failure_prefix, failure, " [", verb, " ", url, "; ", attempt,
                         attempt == 1 ? " attempt]" : " attempts]"));
      }
      const absl::Duration wait = backoff * absl::Uniform(random, 0.5, 1.0);
      LOG(WARNING) << verb << " " << base_logging::LogEscaped(object_name) << " attempt "
                   << attempt << " of " << options.max_attempts << " failed with " << failure
                   << "; retrying in " << absl::FormatDuration(wait);
      ::SleepFor(wait);
      backoff = std::min(backoff * 2, options.max_backoff);
    } catch (const std::bad_alloc&) {
      if (!may_be_stored) throw;
      // Choice: retried at once, without the backoff, which spares a busy
      // store; here the store answered nothing wrong.
      if (attempt >= options.max_attempts) StopOutOfMemoryAfterSending(object_name, attempt);
      WarnOutOfMemoryRetry(object_name, attempt, options.max_attempts);
    }
  }
}

absl::Status WithObject(const absl::Status& status, absl::string_view verb,
                        const ObjectName& name) {
  return absl::Status(status.code(), absl::StrCat("Cannot ", verb, " ", kScheme, name.bucket,
                                                  "/", name.object, ": ", status.message()));
}

}  // namespace

// A bearer token is a few kilobytes at most.
constexpr int64_t kMaxTokenFileSize = 64 << 10;

namespace {

// The whole token file at `path`, which must be a regular file of at most
// kMaxTokenFileSize bytes (ReadRegularFile). A name that cannot be opened
// at all (a directory) is said to be no regular file where a look at the
// name says so; otherwise the open's failure.
absl::StatusOr<std::string> ReadTokenFile(const std::string& path) {
  bool unopened = false;
  absl::StatusOr<std::string> token = ReadRegularFile(path, kMaxTokenFileSize, &unopened);
  if (unopened) {
    FileStat stat;
    if (file::Stat(path, &stat, file::Defaults()).ok() && !S_ISREG(stat.mode)) {
      return absl::FailedPreconditionError("not a regular file");
    }
  }
  return token;
}

}  // namespace

absl::StatusOr<ClientOptions> DefaultClientOptions() {
  ClientOptions options;
  options.endpoint = FlagOrEnvironment(absl::GetFlag(FLAGS_kl_endpoint), kEndpointEnv);
  if (options.endpoint.empty()) {
    return absl::FailedPreconditionError(absl::StrCat(
        "No object store endpoint: set the --kl_endpoint flag or the ", kEndpointEnv,
        " environment variable"));
  }
  const std::string token_file = FlagOrEnvironment(absl::GetFlag(FLAGS_kl_token_file), kTokenFileEnv);
  if (!token_file.empty()) {
    auto token_file_failure = [&token_file](const absl::Status& status) {
      return absl::Status(status.code(), absl::StrCat("Cannot read the object store token file ",
                                                      token_file, ": ", status.message()));
    };
    absl::StatusOr<std::string> token = ReadTokenFile(token_file);
    if (!token.ok()) return token_file_failure(token.status());
    options.bearer_token = std::string(absl::StripAsciiWhitespace(*token));
  } else if (const char* token = std::getenv(kTokenEnv); token != nullptr) {
    options.bearer_token = std::string(absl::StripAsciiWhitespace(token));
  }
  options.ca_file = FlagOrEnvironment(absl::GetFlag(FLAGS_kl_ca_file), kCaFileEnv);
  return ValidateOptions(std::move(options));
}

Client::Client() : options_(DefaultClientOptions()) {}

Client::Client(ClientOptions options) : options_(ValidateOptions(std::move(options))) {}

absl::StatusOr<std::string> Client::ReadObject(const ObjectName& name) const {
  if (!options_.ok()) return WithObject(options_.status(), "read", name);
  return Perform(*options_, Method::kGet, name, absl::string_view());
}

absl::Status Client::WriteObject(const ObjectName& name, absl::string_view contents) const {
  if (!options_.ok()) return WithObject(options_.status(), "write", name);
  return Perform(*options_, Method::kPut, name, contents).status();
}

}  // namespace cloud_storage
