/*
 * Implements the URL class's building blocks: fixed 256-entry character maps for host, path, query
 * and fragment, a table of built-in schemes plus schemes registered at run time, and the methods
 * that set, escape and reassemble a URL. Each URL owns an Arena, which Init replaces while
 * choosing the maps from an Options value that FromFlags fills from the flags. Setters write into
 * arena Buffers through EscapeInto and MapAsciiHost. ToString concatenates the parts into text_.
 * SetQueryParameter rebuilds query_ from a list that ParseQuery derives from it, under mutex_.
 */
#include "webutil/url/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "absl/base/call_once.h"
#include "absl/flags/flag.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "base/logging.h"
#include "net/base/ipaddress.h"
#include "strings/split.h"
#include "webutil/url/idn.h"

DEFINE_V1_FLAG(bool, disable_infinitespace_check, false,
               "True if you want to disable the infinite space check for URLS");
DEFINE_V1_FLAG(bool, normalize_urls, true,
               "False if you want to disable the url normalization of foo/index.html to foo/");
DEFINE_V1_FLAG(bool, prismo_compat_path_query_escape, false,
               "When prismo_compat_path_query_escape is set to true, the /path and ?query parts "
               "of the URL are escaped and unescaped in the same way as Prismo. Most programs "
               "should leave it off: the URL class's own tables are the default.");
DEFINE_V1_FLAG(bool, url_use_new_host_char_map, true,
               "When url_use_new_host_char_map is set to true, the URL class is stricter about "
               "invalid characters in the host name. The intent is to make this stricter and "
               "stricter until it is as strict as Prismo on Mobrix. At that point, only LDH "
               "(Letters/Digits/Hyphen) and underscore (_) will be allowed. After that, this flag "
               "will be removed.");
DEFINE_V1_FLAG(bool, url_new_path_query_escape, true,
               "When url_new_path_query_escape is set to true, the URL class uses a new table to "
               "control escaping and unescaping of characters in the /path and ?query parts of "
               "the URL. The transition from the old table is detailed in the comments near "
               "old_path_params_map.");
DEFINE_V1_FLAG(int32, url_fragment_char_map_version, 1,
               "The url_fragment_char_map_version selects the table that is used to control "
               "escaping and unescaping of characters in the #fragment part of the URL. Version 0 "
               "is the original version and version 1 is the new version that is compatible with "
               "the browsers.");
// Unlike the V1 flags above, this is an absl flag, so FromFlags reads it with absl::GetFlag.
ABSL_FLAG(bool, url_new_is_parsed, true,
          "When url_new_is_parsed is set to true, the URL class uses the new is_parsed behavior "
          "where setters like set_path also set is_parsed if the protocol is hierarchical.");

namespace webutil_url {
namespace {

// ---------------------------------------------------------------------------
// Character maps: 256 one-byte entries each, fixed at compile time.

using CharMap = std::array<uint8_t, 256>;

constexpr bool IsLetter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsDigit(int c) { return c >= '0' && c <= '9'; }

// Stops at the first NUL, so it can never set entry 0; the makers assign map[0] directly where
// they need to.
constexpr void Set(CharMap& map, const char* chars, uint8_t value) {
  for (const char* p = chars; *p != '\0'; ++p) map[static_cast<unsigned char>(*p)] = value;
}

// Host maps: an entry below 0x80 is the output byte; 0x80|0x20 marks an
// invalid byte, 0x80|0x10 one written as "%" and two lower-case hex digits.
constexpr uint8_t kHostInvalid = 0x80 | 0x20;
constexpr uint8_t kHostEscaped = 0x80 | 0x10;

// Letters are lower-cased by OR 0x20, so 'Q' (0x51) becomes 'q' (0x71); digits map to themselves,
// bytes 0x80 and up are escaped, and every other ASCII byte starts out invalid.
constexpr CharMap MakeHostCharMap(bool new_map) {
  CharMap map{};
  for (int c = 0; c < 256; ++c) {
    if (IsLetter(c)) {
      map[c] = static_cast<uint8_t>(c | 0x20);
    } else if (IsDigit(c)) {
      map[c] = static_cast<uint8_t>(c);
    } else if (c >= 0x80) {
      map[c] = kHostEscaped;
    } else {
      map[c] = kHostInvalid;  // controls, "%", "&", ";", "/", "\" and the rest below
    }
  }
  Set(map, "-._", 0);
  // Both maps write '-', '.' and '_' as themselves, so the new map accepts exactly letters, digits
  // and these three bytes.
  for (char c : {'-', '.', '_'}) map[static_cast<unsigned char>(c)] = static_cast<uint8_t>(c);
  if (new_map) return map;
  for (const char* p = "!$'()*+,=~"; *p != '\0'; ++p) {
    map[static_cast<unsigned char>(*p)] = static_cast<uint8_t>(*p);
  }
  // In the old map these bytes are escaped instead of refused, e.g. a space becomes "%20" where
  // the new map rejects the whole host.
  Set(map, " \"<>:@[]^`{}|\x7f#?", kHostEscaped);
  return map;
}

// Escape classes of the path, query and fragment maps.
enum : uint8_t {
  kEscape0 = 0,  // written as "%" and two upper-case hex digits
  kEscape1 = 1,
  kEscape2 = 2,
  kEscape3 = 3,
  kDrop = 4,
  // For '%' itself, EscapeInto decodes or normalises an escape that follows it, and keeps or
  // escapes a bare '%'.
  kPercent = 5,
  kSlash = 6,    // written as "/"
  // EscapeInto copies classes 7, 8 and 9 unchanged and escapes classes 0 to 3 alike; only the
  // class-9 test on decoded escapes tells 9 apart from 7 and 8.
  kKeep7 = 7,
  kKeep8 = 8,
  kUnreserved = 9,  // kept, and unescaped when found escaped
};

constexpr CharMap MakePathCharMap(bool new_map) {
  CharMap map{};
  for (int c = 0; c < 256; ++c) {
    // Controls, the space and bytes 0x7f and up are escaped, letters and digits are unreserved,
    // and other ASCII is kept; the Set calls below then override single bytes.
    if (c <= 0x20 || c >= 0x7f) map[c] = kEscape0;
    else if (IsLetter(c) || IsDigit(c)) map[c] = kUnreserved;
    else map[c] = kKeep7;
  }
  Set(map, "\"<>^`{|}", kEscape0);
  Set(map, "?", kEscape1);
  Set(map, "#", kEscape2);
  map[0] = kEscape3;
  Set(map, "%", kPercent);
  // A backslash is written as "/", so "a\b" becomes "a/b".
  Set(map, "\\", kSlash);
  Set(map, "!$&'()*+,/:=@[]", kKeep7);
  Set(map, ";", kKeep8);
  Set(map, "-._~", kUnreserved);
  if (!new_map) Set(map, "!$'()*,@", kUnreserved);
  return map;
}

enum class QueryMapVersion { kOld, kNew, kCompatible };

constexpr CharMap MakeQueryCharMap(QueryMapVersion version) {
  CharMap map{};
  for (int c = 0; c < 256; ++c) {
    if (c <= 0x20 || c >= 0x7f) map[c] = kEscape0;
    else if (IsLetter(c) || IsDigit(c)) map[c] = kUnreserved;
    else map[c] = kKeep7;
  }
  Set(map, "\"<>", kEscape0);
  Set(map, "#", kEscape2);
  Set(map, "%", kPercent);
  // No byte is class 9 in this map, so no escape is ever decoded: "%41" stays "%41" and "%2a"
  // becomes "%2A". The apostrophe is escaped as well.
  if (version == QueryMapVersion::kCompatible) {
    Set(map, "'", kEscape0);
    for (int c = 0; c < 256; ++c) {
      if (IsLetter(c) || IsDigit(c)) map[c] = kKeep7;
    }
  } else if (version == QueryMapVersion::kOld) {
    // The old map escapes more ASCII and decodes escapes of "!'()*-._~", e.g. "%7E" becomes "~",
    // whereas the new query map keeps "%7E".
    Set(map, "[\\]^`{|}", kEscape0);
    Set(map, "!'()*-._~", kUnreserved);
  }
  return map;
}

// Version 0 keeps every byte except NUL (dropped), 0x01 to 0x1f (escaped) and '%'. Version 1 also
// escapes the space, '"', '<', '>', '`' and every byte from 0x80 up, so a space becomes "%20" only
// in version 1.
constexpr CharMap MakeFragmentCharMap(int version) {
  CharMap map{};
  for (int c = 0; c < 256; ++c) map[c] = kKeep7;
  map[0] = kDrop;
  for (int c = 1; c < 0x20; ++c) map[c] = kEscape0;
  Set(map, "%", kPercent);
  if (version == 1) {
    Set(map, " \"<>`", kEscape0);
    for (int c = 0x80; c < 256; ++c) map[c] = kEscape0;
  }
  return map;
}

constexpr CharMap kNewHostCharMap = MakeHostCharMap(true);
constexpr CharMap kOldHostCharMap = MakeHostCharMap(false);
constexpr CharMap kNewPathCharMap = MakePathCharMap(true);
// The old path map: the sub-delimiters "!$'()*,@" were unreserved (class 9),
// so an escaped one was unescaped; the new map keeps them as they come
// (class 7) and keeps their escapes too. --url_new_path_query_escape=false
// returns to this map for programs that still rely on the old unescaping.
constexpr CharMap old_path_params_map = MakePathCharMap(false);
constexpr CharMap kNewQueryCharMap = MakeQueryCharMap(QueryMapVersion::kNew);
constexpr CharMap kOldQueryCharMap = MakeQueryCharMap(QueryMapVersion::kOld);
// The path map of the compatible pair is the new one; the pairs differ in
// the query map only.
constexpr CharMap kCompatibleQueryCharMap = MakeQueryCharMap(QueryMapVersion::kCompatible);
constexpr CharMap kFragmentCharMapV0 = MakeFragmentCharMap(0);
constexpr CharMap kFragmentCharMapV1 = MakeFragmentCharMap(1);

// ---------------------------------------------------------------------------
// Schemes.

#define SCHEME(name, port, flags) \
  SchemeInfo { flags, port, name, sizeof(name) - 1 }
// FindKnownScheme searches this table in order with an exact, case-sensitive comparison, which is
// why set_scheme lower-cases first. kEmptyScheme points at index 2, so reordering entries must
// keep the empty name there.
constexpr SchemeInfo kKnownSchemes[] = {
    SCHEME("http", 80, 0x1ce),      SCHEME("https", 443, 0x1ce),   SCHEME("", 0, 0x1ce),
    SCHEME("ftp", 21, 0x1cf),       SCHEME("sftp", 22, 0x4f),      SCHEME("mailto", 0, 0x20),
    SCHEME("javascript", 0, 0x20),  SCHEME("gopher", 70, 0x8e),    SCHEME("nntp", 119, 0xe),
    SCHEME("wais", 210, 0xae),      SCHEME("file", 0, 0x1e),       SCHEME("nfs", 0, 0xe),
    SCHEME("smb", 0, 0x18f),        SCHEME("unc", 0, 0xe),         SCHEME("shttp", 0, 0x1ce),
    SCHEME("prospero", 191, 0x14e), SCHEME("telnet", 23, 0x2d),    SCHEME("news", 0, 0x120),
    SCHEME("feed", 0, 0x1ce),       SCHEME("snews", 563, 0x12c),   SCHEME("hdl", 0, 0x160),
    SCHEME("quorixdb", 0, 0x10c),   SCHEME("rtsp", 554, 0x1cc),    SCHEME("rtmp", 1935, 0x8c),
    SCHEME("rtmps", 443, 0x8c),     SCHEME("x-raw-image", 0, 0x1c), SCHEME("mobrix-app", 0, 0x184),
    SCHEME("ios-app", 0, 0x184),    SCHEME("app", 0, 0x18c),
};
#undef SCHEME
constexpr const SchemeInfo* kEmptyScheme = &kKnownSchemes[2];
// Returned for any unknown name: it has no name and no default port.
constexpr SchemeInfo kUnregisteredScheme{0x20, 0, "", 0};

// The schemes registered at run time: created empty on first use, read
// under its reader lock; the records live until the process ends.
struct RuntimeSchemes {
  absl::Mutex mutex;
  std::vector<std::unique_ptr<SchemeInfo>> schemes ABSL_GUARDED_BY(mutex);
};

// call_once makes concurrent first uses build a single registry. It is never deleted, so pointers
// to its records stay valid for the life of the process.
RuntimeSchemes& GetRuntimeSchemes() {
  static absl::once_flag once;
  static RuntimeSchemes* schemes;
  absl::call_once(once, [] { schemes = new RuntimeSchemes; });
  return *schemes;
}

const SchemeInfo* FindKnownScheme(absl::string_view name) {
  for (const SchemeInfo& info : kKnownSchemes) {
    if (absl::string_view(info.name, info.name_length) == name) return &info;
  }
  return nullptr;
}

// The reader lock covers only the scan. The pointer stays valid after the lock is released because
// records are never removed, and push_back moves only the unique_ptrs, not the records they own.
const SchemeInfo* FindRuntimeScheme(absl::string_view name) {
  RuntimeSchemes& runtime = GetRuntimeSchemes();
  absl::ReaderMutexLock lock(&runtime.mutex);
  for (const auto& info : runtime.schemes) {
    if (absl::string_view(info->name, info->name_length) == name) return info.get();
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Text helpers.

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsHexDigit(unsigned char c) { return HexValue(c) >= 0; }

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

// Whether an escape "%XY" starts at text[i].
bool IsEscapeAt(absl::string_view text, size_t i) {
  // Two bytes must follow index i, so "%4" at the end of the text is not an escape.
  return i + 2 < text.size() && text[i] == '%' &&
         IsHexDigit(static_cast<unsigned char>(text[i + 1])) &&
         IsHexDigit(static_cast<unsigned char>(text[i + 2]));
}

unsigned char DecodeEscapeAt(absl::string_view text, size_t i) {
  return static_cast<unsigned char>(HexValue(static_cast<unsigned char>(text[i + 1])) * 16 +
                                    HexValue(static_cast<unsigned char>(text[i + 2])));
}

// The length of a "unit" at text[i] that reads as a hexadecimal digit: the
// digit itself, or an escape that decodes to a digit of class 9; 0 if none.
size_t HexUnitAt(absl::string_view text, size_t i, const uint8_t* map) {
  if (i >= text.size()) return 0;
  if (IsHexDigit(static_cast<unsigned char>(text[i]))) return 1;
  if (IsEscapeAt(text, i)) {
    const unsigned char decoded = DecodeEscapeAt(text, i);
    // An escaped digit counts only when the map would decode it, e.g. "%34" under the new path
    // map, but not under the compatible query map, where digits are class 7.
    if (IsHexDigit(decoded) && map[decoded] == kUnreserved) return 3;
  }
  return 0;
}

}  // namespace

// Built-in names win over run-time ones. An unknown name gets kUnregisteredScheme instead of null,
// so callers can always read its flags and default_port.
const SchemeInfo* LookUpScheme(absl::string_view name) {
  if (const SchemeInfo* known = FindKnownScheme(name)) return known;
  if (const SchemeInfo* runtime = FindRuntimeScheme(name)) return runtime;
  return &kUnregisteredScheme;
}

// Fails for a built-in or already registered name. The duplicate scan and the insertion happen
// under one writer lock, so two threads registering the same name cannot both succeed.
bool RegisterScheme(absl::string_view name, uint16_t default_port, uint16_t flags) {
  if (FindKnownScheme(name) != nullptr) return false;
  RuntimeSchemes& runtime = GetRuntimeSchemes();
  absl::MutexLock lock(&runtime.mutex);
  for (const auto& info : runtime.schemes) {
    if (absl::string_view(info->name, info->name_length) == name) return false;
  }
  char* stored = new char[name.size() + 1];  // kept with the record, never freed
  memcpy(stored, name.data(), name.size());
  stored[name.size()] = '\0';
  runtime.schemes.push_back(
      std::make_unique<SchemeInfo>(SchemeInfo{flags, default_port, stored, name.size()}));
  return true;
}

}  // namespace webutil_url

using webutil_url::Buffer;

namespace {
void Append(std::string* text, absl::string_view piece) { text->append(piece.data(), piece.size()); }
}  // namespace

URL::Options URL::Options::FromFlags() {
  Options options;
  options.prismo_compat_path_query_escape = FLAGS_prismo_compat_path_query_escape;
  options.url_use_new_host_char_map = FLAGS_url_use_new_host_char_map;
  options.url_new_path_query_escape = FLAGS_url_new_path_query_escape;
  options.url_fragment_char_map_version = FLAGS_url_fragment_char_map_version;
  options.url_new_is_parsed = absl::GetFlag(FLAGS_url_new_is_parsed);
  return options;
}

// An empty URL with the default maps; the flags are read by InitFromParts.
URL::URL() : scheme_info_(webutil_url::kEmptyScheme) { Init(0, Options(), false); }

URL::~URL() { delete arena_; }

// Replaces the arena first, which frees every buffer of the previous content at once, then points
// all buffers at the new arena's empty string. A block_size of 0 gives the arena's default block
// size of 512.
void URL::Init(size_t block_size, const Options& options, bool keep_query_state) {
  delete arena_;
  arena_ = webutil_url::Arena::Create(block_size);
  text_.clear();
  scheme_.clear();
  for (Buffer* buffer : {&user_info_, &host_, &path_, &path_params_, &query_, &fragment_}) {
    buffer->InitEmpty(arena_);
  }
  authority_.clear();
  opaque_.clear();
  scheme_info_ = webutil_url::kEmptyScheme;
  port_ = 0;
  default_port_ = 0;
  is_parsed_ = false;
  new_is_parsed_ = options.url_new_is_parsed;
  // With keep_query_state, the cached parameters survive. They point into query_scratch_, not into
  // the arena, so freeing the arena leaves them intact.
  if (!keep_query_state) {
    absl::MutexLock lock(&mutex_);
    query_parameters_.reset();
    query_scratch_.clear();
  }
  host_char_map_ = options.url_use_new_host_char_map ? webutil_url::kNewHostCharMap.data()
                                                     : webutil_url::kOldHostCharMap.data();
  // With url_new_path_query_escape off, prismo_compat_path_query_escape has no effect.
  if (!options.url_new_path_query_escape) {
    path_char_map_ = webutil_url::old_path_params_map.data();
    query_char_map_ = webutil_url::kOldQueryCharMap.data();
  } else {
    path_char_map_ = webutil_url::kNewPathCharMap.data();
    query_char_map_ = options.prismo_compat_path_query_escape
                          ? webutil_url::kCompatibleQueryCharMap.data()
                          : webutil_url::kNewQueryCharMap.data();
  }
  switch (options.url_fragment_char_map_version) {
    case 0:
      fragment_char_map_ = webutil_url::kFragmentCharMapV0.data();
      break;
    case 1:
      fragment_char_map_ = webutil_url::kFragmentCharMapV1.data();
      break;
    // Any other version is logged on every Init and falls back to version 0.
    default:
      LOG(ERROR) << "url_fragment_char_map_version is invalid";
      fragment_char_map_ = webutil_url::kFragmentCharMapV0.data();
      break;
  }
}

// Reads the flags again on every call. The port comes from "host:port" when SplitHostPort accepts
// it and is otherwise the scheme's default; a host that does not split is passed whole to
// set_host, where an IPv6 literal is recognised.
void URL::InitFromParts(absl::string_view scheme, absl::string_view host,
                        absl::string_view path) {
  Init(0, Options::FromFlags(), false);
  set_scheme(scheme);
  const bool opaque = (scheme_info_->flags & webutil_url::kSchemeOpaque) != 0;
  absl::string_view host_text = host;
  port_ = default_port_;
  if (!host.empty() && host.find(':') != absl::string_view::npos) {
    absl::string_view split_host;
    uint16_t split_port;
    if (SplitHostPort(host, default_port_, &split_host, &split_port)) {
      host_text = split_host;
      port_ = split_port;
    }
  }
  set_host(host_text);
  if (!path.empty()) {
    if (new_is_parsed_ && !opaque) is_parsed_ = true;
    // No leading byte is added: a path without "/" gets its slash from ToString.
    EscapeInto(path, '\0', path_char_map_, &path_);
  } else {
    path_.clear(arena_);
  }
  if (!new_is_parsed_) is_parsed_ = true;
}

void URL::set_scheme(absl::string_view name) {
  // The name is lower-cased before the lookup, so "HTTP" finds the "http" entry.
  scheme_ = absl::AsciiStrToLower(name);
  scheme_info_ = webutil_url::LookUpScheme(scheme_);
  if (new_is_parsed_) is_parsed_ = (scheme_info_->flags & webutil_url::kSchemeOpaque) == 0;
  // A port equal to the old default follows the new scheme: switching from http to https moves
  // port 80 to 443, while an explicit 8080 is kept. A fresh URL has port 0 and default 0, so it
  // takes the new default.
  if (port_ == default_port_) port_ = scheme_info_->default_port;
  default_port_ = scheme_info_->default_port;
}

void URL::set_host(absl::string_view text) {
  if (text.empty()) {
    host_.clear(arena_);
    return;
  }
  if (new_is_parsed_ && (scheme_info_->flags & webutil_url::kSchemeOpaque) == 0) {
    is_parsed_ = true;
  }
  // IPv6 literal. inet_pton reads a C string: a text with a NUL inside is
  // never taken for an address (it would be judged by its prefix).
  if (text.size() < 64 && memchr(text.data(), '\0', text.size()) == nullptr) {
    char c_text[64];
    memcpy(c_text, text.data(), text.size());
    c_text[text.size()] = '\0';
    in6_addr address;
    if (inet_pton(AF_INET6, c_text, &address) == 1) {
      // Scope id 0 clears bytes 4-7 of fe80:0::/32 and ff02:0::/32.
      char canonical[IPAddress::kMaxCharBufSize];
      const char* end = IPAddress(address, 0).ToCharBuf(canonical);
      host_.assign(arena_, canonical, static_cast<size_t>(end - canonical));
      return;
    }
  }
  // Percent-decoding: "%" and two hex digits become that byte.
  std::string decoded;
  decoded.reserve(text.size());
  bool ascii = true;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Each escape is decoded only once, so "%2541" gives "%41", whose '%' is invalid in both host
    // maps and then refuses the host.
    if (webutil_url::IsEscapeAt(text, i)) {
      c = webutil_url::DecodeEscapeAt(text, i);
      i += 2;
    }
    ascii &= c < 0x80;
    decoded.push_back(static_cast<char>(c));
  }
  bool valid;
  // Pure ASCII skips IDNA. Any other text must convert, and the result is refused if it contains a
  // byte that ends or splits a host in URL syntax.
  if (ascii) {
    valid = MapAsciiHost(decoded);
  } else {
    std::string converted;
    valid = IdnToAscii(decoded.data(), decoded.size(), &converted) &&
            converted.find_first_of("#:?@[]") == std::string::npos && MapAsciiHost(converted);
  }
  if (!valid) host_.clear(arena_);  // an invalid host is dropped silently
}

// The ASCII path of set_host: the host map, then the checks on the result.
bool URL::MapAsciiHost(absl::string_view text) {
  host_.reserve(arena_, 3 * text.size() + 1);
  char* out = host_.data;
  for (unsigned char c : text) {
    const uint8_t entry = host_char_map_[c];
    if (entry < 0x80) {
      *out++ = static_cast<char>(entry);
    } else if ((entry & webutil_url::kHostInvalid) == webutil_url::kHostInvalid) {
      return false;
    } else {
      *out++ = '%';
      *out++ = webutil_url::kLowerHex[c >> 4];
      *out++ = webutil_url::kLowerHex[c & 0xf];
    }
  }
  size_t length = static_cast<size_t>(out - host_.data);
  const absl::string_view mapped(host_.data, length);
  // These checks run on the mapped text: a leading dot or an empty label refuses the host. A
  // single trailing dot is then removed, so "a.b." becomes "a.b".
  if (absl::StartsWith(mapped, ".") || mapped.find("..") != absl::string_view::npos) return false;
  if (length > 0 && host_.data[length - 1] == '.') --length;
  host_.data[length] = '\0';
  host_.length = static_cast<int64_t>(length);
  // Returns the unused worst-case room while host_ is still the arena's last allocation.
  host_.shrink(arena_, length + 1);
  in_addr v4;
  if (inet_aton(host_.data, &v4) != 0) {
    char quad[IPAddress::kMaxCharBufSize];
    const char* end = IPAddress(v4).ToCharBuf(quad);
    host_.assign(arena_, quad, static_cast<size_t>(end - quad));
  }
  return true;
}

void URL::EscapeInto(absl::string_view text, char leading, const uint8_t* map, Buffer* out) {
  // Worst case, three bytes per input byte, plus the leading byte and the NUL, e.g. a 4-byte text
  // needs 14. The buffer's previous memory stays in the arena.
  const size_t capacity = 3 * text.size() + 2;
  char* const start = arena_->Alloc(capacity);
  char* p = start;
  if (leading != '\0') *p++ = leading;
  size_t i = 0;
  while (i < text.size()) {
    // Runs of kept bytes are copied in one go.
    size_t run = i;
    // Classes 7 to 9 are the kept ones, and their order in the enum lets one comparison test for
    // all three.
    while (run < text.size() && map[static_cast<unsigned char>(text[run])] >= webutil_url::kKeep7) {
      ++run;
    }
    if (run > i) {
      memcpy(p, text.data() + i, run - i);
      p += run - i;
      i = run;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (map[c]) {
      case webutil_url::kDrop:
        ++i;
        break;
      case webutil_url::kSlash:
        *p++ = '/';
        ++i;
        break;
      case webutil_url::kPercent:
        if (webutil_url::IsEscapeAt(text, i)) {
          const unsigned char decoded = webutil_url::DecodeEscapeAt(text, i);
          // A valid escape is decoded when its byte is class 9 and otherwise rewritten with
          // upper-case digits: with the new path map, "%7e" becomes "~" and "%2f" becomes "%2F".
          if (map[decoded] == webutil_url::kUnreserved) {
            *p++ = static_cast<char>(decoded);
          } else {
            *p++ = '%';
            *p++ = webutil_url::kUpperHex[decoded >> 4];
            *p++ = webutil_url::kUpperHex[decoded & 0xf];
          }
          i += 3;
        } else {
          // A bare '%' followed by two hex units is written as "%25", so it cannot form an escape
          // with them. In "%4%31" the output is "%2541", not "%41", which would read as "A".
          // Otherwise a lone '%' stays.
          const size_t first = webutil_url::HexUnitAt(text, i + 1, map);
          if (first > 0 && webutil_url::HexUnitAt(text, i + 1 + first, map) > 0) {
            memcpy(p, "%25", 3);
            p += 3;
          } else {
            *p++ = '%';
          }
          ++i;
        }
        break;
      // Classes 0 to 3 are escaped with upper-case hex, e.g. a space becomes "%20".
      default:  // classes 0 to 3
        *p++ = '%';
        *p++ = webutil_url::kUpperHex[c >> 4];
        *p++ = webutil_url::kUpperHex[c & 0xf];
        ++i;
        break;
    }
  }
  *p = '\0';
  // The buffer adopts the new memory directly. shrink can return the tail because nothing else was
  // allocated since this Alloc.
  out->data = start;
  out->allocated = static_cast<int64_t>(capacity);
  out->length = p - start;
  out->shrink(arena_, static_cast<size_t>(out->length) + 1);
}

// Rebuilds text_ on every call; the returned pointer is valid only until text_ changes, e.g. at
// the next ToString.
const char* URL::ToString() {
  text_.clear();
  if (!scheme_.empty()) {
    text_.append(scheme_);
    text_.push_back(':');
  }
  // An unparsed URL is written as the scheme followed by its opaque text exactly as stored.
  if (!is_parsed_) {
    text_.append(opaque_);
    return text_.c_str();
  }
  // A path that does not start with '/' gets one, even when it is empty, so host "a" with path "b"
  // gives "//a/b".
  absl::string_view prefix = path_.length > 0 && path_.data[0] == '/' ? "" : "/";
  const uint16_t flags = scheme_info_->flags;
  // Schemes without the host-authority flag write "//" and authority_ as stored when they are
  // hierarchical or the new is_parsed behaviour is on. Every other case builds the authority from
  // user info, host and port.
  if ((flags & webutil_url::kSchemeHostAuthority) == 0 &&
      ((flags & webutil_url::kSchemeHierarchical) != 0 || new_is_parsed_)) {
    text_.append("//").append(authority_);
    Append(&text_, prefix);
  } else {
    const absl::string_view host = host_.view();
    // A host made only of hex digits and dots with at least two colons is treated as IPv6 and
    // bracketed, so "::1" gives "[::1]". A dotted quad has no colons and stays bare.
    const bool brackets = !host.empty() &&
                          host.find_first_not_of(".:0123456789ABCDEFabcdef") ==
                              absl::string_view::npos &&
                          std::count(host.begin(), host.end(), ':') >= 2;
    bool authority = true;
    // Without a host, a scheme that does not allow an empty host loses both "//" and the path
    // slash. An empty scheme never gets "//" but keeps the slash.
    if (host.empty() && (flags & webutil_url::kSchemeEmptyHostAllowed) == 0) {
      authority = false;
      prefix = "";
    } else if (scheme_.empty()) {
      authority = false;
    }
    if (authority) text_.append("//");
    Append(&text_, user_info_.view());
    if (user_info_.length > 0) text_.push_back('@');
    if (brackets) text_.push_back('[');
    Append(&text_, host);
    if (brackets) text_.push_back(']');
    // A port is part of the authority: without "//" (the host was dropped
    // or the scheme allows no empty host) it would read as path text.
    if (port_ != 0 && port_ != default_port_ && (authority || !host.empty())) {
      text_.push_back(':');
      text_.append(std::to_string(port_));
    }
    Append(&text_, prefix);
  }
  // Each part buffer carries its own delimiter (query_ starts with "?", as SetQueryParameter
  // writes it), so plain concatenation rebuilds the URL.
  for (const Buffer* buffer : {&path_, &path_params_, &query_, &fragment_}) {
    Append(&text_, buffer->view());
  }
  return text_.c_str();
}

// Runs with mutex_ held by SetQueryParameter. A query_ of length 1 or less, "?" or empty, leaves
// an empty list.
void URL::ParseQuery() {
  query_parameters_.emplace();
  query_parameters_->reserve(16);
  if (query_.length <= 1) return;
  // The text after "?" is copied into query_scratch_, which is sized to the allocation and filled
  // with NULs. The parameters therefore point into storage that query_ rewrites cannot touch and
  // that Init with keep_query_state keeps.
  query_scratch_.assign(static_cast<size_t>(query_.allocated), '\0');
  const size_t text_length = static_cast<size_t>(query_.length) - 1;
  memcpy(query_scratch_.data(), query_.data + 1, text_length);
  const absl::string_view text(query_scratch_.data(), text_length);
  size_t start = 0;
  // The <= lets a text ending in '&' produce one more, empty piece, which is skipped. "a=1&&b"
  // gives two parameters: "a"="1" and "b"="".
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == absl::string_view::npos) end = text.size();
    const absl::string_view piece = text.substr(start, end - start);
    if (!piece.empty()) {
      const size_t equals = piece.find('=');
      webutil_url::QueryParameter parameter;
      parameter.name = piece.data();
      if (equals == absl::string_view::npos) {
        parameter.name_length = piece.size();
        parameter.value = piece.data() + piece.size();  // empty, not null
        parameter.value_length = 0;
      } else {
        parameter.name_length = equals;
        parameter.value = piece.data() + equals + 1;
        parameter.value_length = piece.size() - equals - 1;
      }
      query_parameters_->push_back(parameter);
    }
    start = end + 1;
  }
}

// Replaces only the first parameter with this name and keeps later duplicates; a new name is
// appended at the end. The pair points at the caller's strings, which are read only before this
// call returns.
void URL::SetQueryParameter(absl::string_view name, absl::string_view value) {
  absl::MutexLock lock(&mutex_);
  if (!query_parameters_.has_value()) ParseQuery();
  std::vector<webutil_url::QueryParameter> parameters;
  parameters.reserve(query_parameters_->size() + 1);
  bool replaced = false;
  const webutil_url::QueryParameter pair{name.data(), name.size(), value.data(), value.size()};
  for (const webutil_url::QueryParameter& parameter : *query_parameters_) {
    if (!replaced && absl::string_view(parameter.name, parameter.name_length) == name) {
      parameters.push_back(pair);
      replaced = true;
    } else {
      parameters.push_back(parameter);
    }
  }
  if (!replaced) parameters.push_back(pair);

  // Each parameter takes its name, '=', its value and one separator, plus one byte for the '?'.
  // The extra separator counted for the last parameter leaves room for the NUL, so "a=1" alone
  // needs 1 + 1 + 1 + 2 = 5 bytes for "?a=1" and its NUL.
  size_t size = 1;
  for (const auto& p : parameters) size += p.name_length + p.value_length + 2;
  // The parsed parameters point into query_scratch_, so they survive query_ being rewritten in
  // place or moved.
  query_.reserve(arena_, size);
  char* out = query_.data;
  *out++ = '?';
  for (size_t i = 0; i < parameters.size(); ++i) {
    if (i > 0) *out++ = '&';
    // Every parameter is written with '=', even one that had none, so "?flag" becomes "?flag="
    // once any parameter is set. An empty name still writes its '='.
    if (parameters[i].name_length > 0) memcpy(out, parameters[i].name, parameters[i].name_length);
    out += parameters[i].name_length;
    *out++ = '=';
    if (parameters[i].value_length > 0) {
      memcpy(out, parameters[i].value, parameters[i].value_length);
    }
    out += parameters[i].value_length;
  }
  *out = '\0';
  query_.length = out - query_.data;
  // The parsed list is dropped: the next call parses the new text.
  query_parameters_.reset();
}
