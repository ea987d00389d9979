// URL: the runtime's URL value, built from parts, given query parameters and
// turned back into text.
//
//   URL url;
//   url.InitFromParts("https", "Trace.cloud.quorix.test:443", "trace/view");
//   url.SetQueryParameter("id", "0x1f");
//   url.ToString();   // "https://trace.cloud.quorix.test/trace/view?id=0x1f"
//
// Every component lives in the URL's own arena (webutil/url/buffer.h). The
// host is canonicalised: lower case, IPv4 forms that inet_aton accepts as a
// dotted quad, IPv6 literals in canonical form (scope bytes cleared),
// internationalised names through IDNA; a host that fails the checks is
// dropped silently. The path is escaped by a character map chosen by the
// flags below. Query parameters are written unescaped: callers pass escaped
// text.
//
// Flags read at every InitFromParts: --url_use_new_host_char_map,
// --url_new_path_query_escape, --prismo_compat_path_query_escape,
// --url_fragment_char_map_version, --url_new_is_parsed.
//
// Thread-safety: one thread builds and formats a URL. SetQueryParameter
// takes the URL's mutex; ToString takes none, so a URL is not shared while
// it changes.
#ifndef WEBUTIL_URL_URL_H_
#define WEBUTIL_URL_URL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/flags/declare.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "base/commandlineflags.h"
#include "webutil/url/buffer.h"

DECLARE_V1_FLAG(bool, prismo_compat_path_query_escape);
DECLARE_V1_FLAG(bool, url_use_new_host_char_map);
DECLARE_V1_FLAG(bool, url_new_path_query_escape);
DECLARE_V1_FLAG(int32, url_fragment_char_map_version);
ABSL_DECLARE_FLAG(bool, url_new_is_parsed);

namespace webutil_url {

// Bits of SchemeInfo::flags that URL operations test.
inline constexpr uint16_t kSchemeHierarchical = 0x4;   // "//" follows the ":"
inline constexpr uint16_t kSchemeHostAuthority = 0x8;  // user info, host, port
inline constexpr uint16_t kSchemeEmptyHostAllowed = 0x10;
inline constexpr uint16_t kSchemeOpaque = 0x20;  // not parsed (url_new_is_parsed)

// A read-only record of one scheme.
struct SchemeInfo {
  uint16_t flags;
  uint16_t default_port;
  const char* name;
  size_t name_length;
};

// The record of `name` (exact bytes, lower case): the known schemes first,
// then the schemes registered at run time, else the record of an
// unregistered scheme (flags 0x20, no default port, empty name).
const SchemeInfo* LookUpScheme(absl::string_view name);

// Adds a scheme to the run-time list, behind the known ones. Returns false,
// changing nothing, when the name is already known or registered. The
// record is kept for the life of the process. Nothing in the system calls
// it; it is the list's one writer.
bool RegisterScheme(absl::string_view name, uint16_t default_port, uint16_t flags);

// One query parameter: views into the URL's parse scratch or the caller's
// text; a parsed parameter without "=" has an empty (non-null) value.
struct QueryParameter {
  const char* name;
  size_t name_length;
  const char* value;
  size_t value_length;
};

}  // namespace webutil_url

class URL {
 public:
  // The flag values URL::Init works with.
  struct Options {
    bool prismo_compat_path_query_escape = false;
    bool url_use_new_host_char_map = true;
    bool url_new_path_query_escape = true;
    int32_t url_fragment_char_map_version = 1;
    bool url_new_is_parsed = true;
    // The values of the flags now.
    static Options FromFlags();
  };

  URL();
  URL(const URL&) = delete;
  URL& operator=(const URL&) = delete;
  ~URL();

  // (Re)builds the URL from a scheme, a host text ("host", "host:port",
  // "[v6]:port") and a path, reading the flags. Never fails: a bad host is
  // dropped, a bad port leaves the whole text as the host.
  void InitFromParts(absl::string_view scheme, absl::string_view host, absl::string_view path);

  // The URL as text, rebuilt on every call; valid until the next call or
  // the URL's destruction.
  const char* ToString();

  // Sets the parameter `name` to `value` (both written as given): the first
  // parameter of that name is replaced, or the pair is appended.
  void SetQueryParameter(absl::string_view name, absl::string_view value)
      ABSL_LOCKS_EXCLUDED(mutex_);

  // A fresh arena (block size 0: 512) and empty components, the character
  // maps chosen from `options`. With `keep_query_state` the parsed
  // parameter list survives.
  void Init(size_t block_size, const Options& options, bool keep_query_state);

  // Lower-cases and stores the scheme and looks up its record; a port that
  // equalled the old default port takes the new one.
  void set_scheme(absl::string_view name);
  // Canonicalises and stores the host (see the top of this file).
  void set_host(absl::string_view text);

  absl::string_view scheme() const { return scheme_; }
  absl::string_view host() const { return host_.view(); }
  absl::string_view path() const { return path_.view(); }
  absl::string_view query() const { return query_.view(); }
  uint16_t port() const { return port_; }
  bool is_parsed() const { return is_parsed_; }

 private:
  void EscapeInto(absl::string_view text, char leading, const uint8_t* char_map,
                  webutil_url::Buffer* out);
  bool MapAsciiHost(absl::string_view text);
  void ParseQuery() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  webutil_url::Arena* arena_ = nullptr;
  std::string text_;
  std::string scheme_;
  webutil_url::Buffer user_info_;
  webutil_url::Buffer host_;
  webutil_url::Buffer path_;
  webutil_url::Buffer path_params_;
  webutil_url::Buffer query_;
  webutil_url::Buffer fragment_;
  std::string authority_;
  std::string opaque_;
  const webutil_url::SchemeInfo* scheme_info_;
  absl::Mutex mutex_;
  uint16_t port_ = 0;
  uint16_t default_port_ = 0;
  bool is_parsed_ = false;
  bool new_is_parsed_ = false;
  std::vector<char> query_scratch_ ABSL_GUARDED_BY(mutex_);
  std::optional<std::vector<webutil_url::QueryParameter>> query_parameters_
      ABSL_GUARDED_BY(mutex_);
  const uint8_t* host_char_map_ = nullptr;
  const uint8_t* path_char_map_ = nullptr;
  const uint8_t* query_char_map_ = nullptr;
  const uint8_t* fragment_char_map_ = nullptr;
};

#endif  // WEBUTIL_URL_URL_H_
