// Path helpers of the file layer: cleaning, joining, splitting, the canonical
// form of legacy by-name calls, the grammar of open-mode strings and the
// parser of deprecated "/remote/" paths.
//
//   file::CleanPath("//a/./b/../c/");          // "/a/c"
//   file::JoinPath("data", "netlist.pb.txt");  // "data/netlist.pb.txt"
//   file::Dirname("/x");                       // "/"
//   file::ParseOpenMode("r+b").write;          // true
//
// Paths are byte strings with "/" as the only separator; no encoding is
// assumed. Everything here is a pure function of its arguments and the
// flags it names, except LocalHostName (computed once per process), and
// may be called from any thread. None of these functions fails.
#ifndef FILE_BASE_PATH_H_
#define FILE_BASE_PATH_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "absl/flags/declare.h"
#include "absl/strings/string_view.h"

// "/remote/<host>:4901/..." is rewritten to port 4903 by ParseRemotePath.
ABSL_DECLARE_FLAG(bool, skerrel_replace_zaltlet_port);
// When true, CanonicalName keeps "/remote/<this host>/..." paths as they are.
ABSL_DECLARE_FLAG(bool, localmachine_use_skerrel);

namespace file {

// The lexically cleaned path: one leading "/" for an absolute path, runs of
// "/" collapsed, "." components dropped, ".." removing the component before
// it (dropped at the root; kept at the start of a relative path, where no
// later ".." removes it), no trailing "/" unless the result is "/", and "."
// for an empty result. "//a/./b/../c/" gives "/a/c"; "../../x/.." gives
// "../.."; "/.." gives "/"; "" gives ".".
std::string CleanPath(absl::string_view path);

// a + b with exactly one "/" between them: an empty side gives the other;
// one "/" is added when neither a ends with nor b begins with one, and one
// is dropped when both do. Nothing else is cleaned ("a//" + "//b" is
// "a///b").
std::string JoinPath(absl::string_view a, absl::string_view b);

// Joins `count` parts, skipping empty ones, with one "/" added before a part
// that does not begin with "/" when the result so far is non-empty and does
// not end with "/". With `honor_abs` a part beginning with "/" restarts the
// result; without it such a part loses its first "/" when the result ends
// with "/".
std::string JoinPathImpl(bool honor_abs, const absl::string_view* parts, size_t count);
inline std::string JoinPathImpl(bool honor_abs, std::initializer_list<absl::string_view> parts) {
  return JoinPathImpl(honor_abs, parts.begin(), parts.size());
}

// The text after the last "/", or the whole path when it has none. A view
// into `path`.
absl::string_view Basename(absl::string_view path);

// The text before the last "/"; "/" when that slash is the first byte; empty
// when there is no "/". A view into `path` (or the literal "/").
absl::string_view Dirname(absl::string_view path);

// `path` with a "/" appended unless it is empty or already ends with one.
std::string AddSlash(absl::string_view path);

// The form legacy by-name calls and the local back end use: a leading
// "localhost:" or "<this host>:" removed; "/remote/<this host>/x" read as
// "/x" (unless --localmachine_use_skerrel); then, for paths of two bytes or
// more, runs of "/" collapsed and "/./" read as "/". ".." and a trailing
// "/." stay.
std::string CanonicalName(absl::string_view path);

// The system host name (at most 255 bytes), read once per process; when the
// system refuses, an ERROR "Could not get local host name" and "localhost".
const std::string& LocalHostName();

// The meaning of an open-mode string: eight flags, one byte each in this
// order. An invalid string gives every flag false.
struct OpenMode {
  bool valid = false;
  bool read = false;
  bool write = false;
  bool create = false;
  bool truncate = false;
  bool append = false;
  bool s = false;
  bool p = false;

  // The eight bytes packed in declaration order, `valid` lowest.
  uint64_t Packed() const;
};

// The grammar of fopen-style mode strings: "r", "w" or "a" followed by any
// of "b", "t" and "+" each at most once ("b" and "t" not together); "s" and
// "p" alone. "r" reads ("+" adds write); "w" writes, creates and truncates
// ("+" adds read); "a" writes, creates and appends ("+" adds read). "c"
// alone logs ERROR "unexpected mode character: c" and is invalid; every
// other invalid string is invalid without a log.
OpenMode ParseOpenMode(absl::string_view mode);

// For "/remote/<host>/<file>" paths: returns "/<file>" (empty when the path
// ends after the host) and, when the outputs are not null, stores the host
// and that file part. The host gets ":" + `default_port` when the port is
// positive and the host has none; otherwise, with
// --skerrel_replace_zaltlet_port, a host ending in ":4901" gets ":4903" (and
// an ERROR at most once a minute). Any other path returns an empty view and
// leaves the outputs alone.
absl::string_view ParseRemotePath(absl::string_view path, int default_port, std::string* host,
                                  std::string* file);

}  // namespace file

#endif  // FILE_BASE_PATH_H_
