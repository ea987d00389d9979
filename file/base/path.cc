/*
 * Implements the helpers declared in path.h as pure string transforms over '/'-separated bytes,
 * plus open-mode parsing and '/remote/' splitting. CleanPath builds its output component by
 * component while guarding a prefix of leading '..' that later '..' may not climb into.
 * CanonicalName first strips host prefixes using the process-wide cached LocalHostName, then
 * collapses separators byte by byte. The two flags defined here are read on every call, so
 * changing them takes effect on the next call.
 */
#include "file/base/path.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "absl/flags/flag.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "base/logging.h"

// Read by ParseRemotePath on every call, but only when no positive default port was appended to
// the host.
ABSL_FLAG(bool, skerrel_replace_zaltlet_port, true,
          "Whether to replace deprecated Zaltlet SkerrelServer port (4901) with brastel port "
          "(4903) when opening /remote file paths");
ABSL_FLAG(bool, localmachine_use_skerrel, false, "Use the skerrel for localfiles as well");

namespace file {

std::string CleanPath(absl::string_view path) {
  const bool absolute = !path.empty() && path[0] == '/';
  std::string out;
  out.reserve(path.size());
  // Writing the root first makes fixed start at 1 for absolute paths, so no '..' can remove it.
  if (absolute) out.push_back('/');
  // Length of the prefix of `out` made of leading ".." components (and their
  // separators); a ".." never climbs into it.
  size_t fixed = out.size();
  size_t i = 0;
  // Each pass skips separators and takes the next component up to the following '/' or the end; i
  // always moves past it, so the loop ends.
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t end = path.find('/', i);
    if (end == absl::string_view::npos) end = path.size();
    absl::string_view component = path.substr(i, end - i);
    i = end;
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      // For '../a/..': fixed is 2 after '..', 'a' makes out '../a', then this '..' finds the slash
      // at 2, not below fixed, and shrinks out back to '..'.
      if (out.size() > fixed) {
        // Drop the last kept component and the separator before it.
        size_t slash = out.rfind('/');
        // For an absolute path the root slash is inside the fixed prefix: '/a' has slash 0 < fixed
        // 1 and shrinks to '/'; a relative 'a' has no slash and shrinks to empty.
        if (slash == std::string::npos || slash < fixed) {
          out.resize(fixed);
        } else {
          out.resize(slash == 0 ? 1 : slash);
        }
        continue;
      }
      if (absolute) continue;  // nothing above the root
      if (!out.empty()) out.push_back('/');
      out.append("..");
      // Growing the fixed prefix makes later '..' count only against components added after it, so
      // '../../x/..' ends as '../..' with fixed 5.
      fixed = out.size();
      continue;
    }
    // A separator is added unless out is empty or is just the root.
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(component.data(), component.size());
  }
  // Reached when every component was dropped or cancelled, as in './' or 'a/..'.
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(absl::string_view a, absl::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  const bool a_slash = a.back() == '/';
  const bool b_slash = b.front() == '/';
  // Only one slash is dropped, so 'a//' plus '//b' keeps three.
  if (a_slash && b_slash) return absl::StrCat(a, b.substr(1));
  if (a_slash || b_slash) return absl::StrCat(a, b);
  return absl::StrCat(a, "/", b);
}

std::string JoinPathImpl(bool honor_abs, const absl::string_view* parts, size_t count) {
  size_t size = 0;
  // Each part may gain at most one added '/', so this total bounds the final size.
  for (size_t k = 0; k < count; ++k) size += parts[k].size() + 1;
  std::string out;
  out.reserve(size);
  for (size_t k = 0; k < count; ++k) {
    absl::string_view part = parts[k];
    if (part.empty()) continue;
    const bool part_abs = part.front() == '/';
    // With honor_abs, {'a', '/b', 'c'}: '/b' clears 'a', then 'c' gets a slash, giving '/b/c'.
    if (honor_abs && part_abs) {
      out.clear();
    } else if (!honor_abs && part_abs && !out.empty() && out.back() == '/') {
      // When the result is empty or lacks a trailing slash, an absolute part is appended whole, so
      // {'a', '/b'} gives 'a/b' without this branch.
      part.remove_prefix(1);
    } else if (!part_abs && !out.empty() && out.back() != '/') {
      out.push_back('/');
    }
    out.append(part.data(), part.size());
  }
  return out;
}

absl::string_view Basename(absl::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == absl::string_view::npos) return path;
  return path.substr(slash + 1);
}

absl::string_view Dirname(absl::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == absl::string_view::npos) return absl::string_view();
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

std::string AddSlash(absl::string_view path) {
  if (path.empty() || path.back() == '/') return std::string(path);
  return absl::StrCat(path, "/");
}

std::string CanonicalName(absl::string_view path) {
  // The one cached name serves both the 'host:' prefix test and the '/remote/host' test.
  const std::string& host = LocalHostName();
  if (absl::StartsWith(path, "localhost:")) {
    path.remove_prefix(10);
  } else if (path.size() > host.size() && absl::StartsWith(path, host) &&
             path[host.size()] == ':') {
    // Requiring ':' right after the host keeps a longer name that merely starts with it, such as
    // host + 'x:', untouched.
    path.remove_prefix(host.size() + 1);
  }
  if (!absl::GetFlag(FLAGS_localmachine_use_skerrel)) {
    // Leading slashes beyond the first do not count for this test.
    size_t first = 0;
    while (first + 1 < path.size() && path[first] == '/' && path[first + 1] == '/') ++first;
    // For '//remote//h/tmp', first is 1, so rest is '/remote//h/tmp'; after the prefix and extra
    // slashes are removed it reads 'h/tmp'.
    absl::string_view rest = path.substr(first);
    if (absl::StartsWith(rest, "/remote/")) {
      rest.remove_prefix(8);
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      // The host must end at a '/' or at the end: 'hostx/tmp' is kept, and a bare '/remote/<host>'
      // becomes empty.
      if (absl::StartsWith(rest, host) &&
          (rest.size() == host.size() || rest[host.size()] == '/')) {
        path = rest.substr(host.size());
      }
    }
  }
  // Empty and one-byte paths come back unchanged without the collapse loop.
  if (path.size() <= 1) return std::string(path);
  std::string out;
  out.reserve(path.size());
  size_t i = 0;
  while (i < path.size()) {
    const char c = path[i++];
    out.push_back(c);
    if (c != '/') continue;
    // After a slash: swallow further slashes and "./" steps, so that "//"
    // and "/./" both read as "/".
    while (i < path.size()) {
      if (path[i] == '/') {
        ++i;
      } else if (path[i] == '.' && i + 1 < path.size() && path[i + 1] == '/') {
        i += 2;
      } else {
        break;
      }
    }
  }
  return out;
}

const std::string& LocalHostName() {
  // A function-local static is initialised once even with concurrent first callers, and the string
  // is never freed, so the returned reference lasts for the whole process.
  static const std::string* const name = [] {
    char buffer[256];
    if (gethostname(buffer, sizeof(buffer)) != 0) {
      LOG(ERROR) << "Could not get local host name";
      return new std::string("localhost");
    }
    // gethostname need not terminate a truncated name, so the last byte is forced to NUL and
    // strnlen caps the length at 255.
    buffer[sizeof(buffer) - 1] = '\0';
    return new std::string(buffer, strnlen(buffer, sizeof(buffer) - 1));
  }();
  return *name;
}

uint64_t OpenMode::Packed() const {
  const bool bytes[8] = {valid, read, write, create, truncate, append, s, p};
  uint64_t packed = 0;
  // Byte k holds field k as 0 or 1; 'r+' sets valid, read and write, giving 0x010101.
  for (int k = 0; k < 8; ++k) packed |= static_cast<uint64_t>(bytes[k]) << (8 * k);
  return packed;
}

OpenMode ParseOpenMode(absl::string_view mode) {
  OpenMode result;
  if (mode.empty()) return result;
  const char first = mode[0];
  if (first < 'a' || first > 'w') return result;
  bool plus = false;
  // This switch only checks syntax; the second one assigns meaning.
  switch (first) {
    case 'c':
    case 'p':
    case 's':
      // 's', 'p' and 'c' take no suffix, so 'sb' is invalid.
      if (mode.size() != 1) return result;
      break;
    case 'a':
    case 'r':
    case 'w': {
      bool b = false, t = false;
      for (char c : mode.substr(1)) {
        // Each suffix letter maps to its own seen-flag; an unknown letter or a repeat returns the
        // all-false mode.
        bool* seen = c == 'b' ? &b : c == 't' ? &t : c == '+' ? &plus : nullptr;
        if (seen == nullptr || *seen) return result;
        *seen = true;
      }
      if (b && t) return result;
      break;
    }
    default:
      return result;
  }
  switch (first) {
    case 'r':
      result.read = true;
      result.write = plus;
      break;
    case 'w':
      result.write = result.create = result.truncate = true;
      result.read = plus;
      break;
    case 'a':
      result.write = result.create = result.append = true;
      result.read = plus;
      break;
    case 's':
      result.s = true;
      break;
    case 'p':
      result.p = true;
      break;
    // Only 'c' gets here, since it passes the syntax switch but has no case in this one.
    default:
      LOG(ERROR) << "unexpected mode character: " << first;
      return OpenMode();
  }
  // valid is set last, so every early return leaves it false.
  result.valid = true;
  return result;
}

absl::string_view ParseRemotePath(absl::string_view path, int default_port, std::string* host,
                                  std::string* file) {
  if (path.size() < 8 || !absl::StartsWith(path, "/remote/")) return absl::string_view();
  absl::string_view rest = path.substr(8);
  size_t slash = rest.find('/');
  // With no '/' after the host, substr takes the rest, so '/remote/h' gives host 'h' and an empty
  // file part.
  absl::string_view host_part = rest.substr(0, slash);
  absl::string_view file_part =
      slash == absl::string_view::npos ? absl::string_view() : rest.substr(slash);
  if (host != nullptr) {
    host->assign(host_part.data(), host_part.size());
    // Appending and rewriting exclude each other: 'h' with port 4902 becomes 'h:4902' and is not
    // rewritten, while 'h:4901' already has a colon and reaches the rewrite even when a port is
    // given.
    if (default_port > 0 && host_part.find(':') == absl::string_view::npos) {
      absl::StrAppend(host, ":", default_port);
    } else if (absl::GetFlag(FLAGS_skerrel_replace_zaltlet_port) && host->size() >= 5 &&
               absl::EndsWith(*host, ":4901")) {
      host->replace(host->size() - 5, 5, ":4903");
      LOG_EVERY_N_SEC(ERROR, 60)
          << "Replacing deprecated Zaltlet SkerrelServer port (4901) with brastel port (4903)";
    }
  }
  if (file != nullptr) file->assign(file_part.data(), file_part.size());
  // The result views into path and lives only as long as the caller's buffer.
  return file_part;
}

}  // namespace file
