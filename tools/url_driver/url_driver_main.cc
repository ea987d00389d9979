// url_driver: shows the runtime's URL building and the process identifier
// export from outside.
//
// Prints one line per URL case, "<scheme>|<host>|<path> -> <text>" (the
// inputs C-escaped), then "global-process-id <first read> <second read>"
// and the cloud domain. Takes the runtime's flags, so --helpfull lists the
// URL flags and -v=4 traces the module initialisers.
#include <cstdio>
#include <optional>
#include <string>

#include "absl/strings/escaping.h"
#include "base/init_quorix.h"
#include "stats/io/internal/expvar_test_reader.h"
#include "webutil/url/cloud_domain_helper.h"
#include "webutil/url/url.h"

namespace {

struct UrlCase {
  const char* scheme;
  const char* host;
  const char* path;
};

// The edges of InitFromParts + ToString.
constexpr UrlCase kCases[] = {
    {"HTTPS", "a.b:443", ""},
    {"http", "A.B:8080", ""},
    {"http", "a.b:0", ""},
    {"http", "[::1]:8080", ""},
    {"http", "0x7f.1", ""},
    {"http", ".a", "x"},
    {"http", "a..b", "x"},
    {"http", "a!b", "x"},
    {"http", "a.b.", ""},
    {"http", "a.b", "x y"},
    {"http", "a.b", "a\\b"},
    {"http", "a.b", "%41"},
    {"http", "a.b", "%3f"},
    {"http", "a.b", "%%34%31"},
    {"mailto", "a.b", "someone"},
    {"foo", "a.b", "x"},
    {"", "a.b", "x"},
};

}  // namespace

int main(int argc, char** argv) {
  InitQuorix("url_driver [flags]", &argc, &argv, true);
  for (const UrlCase& c : kCases) {
    URL url;
    url.InitFromParts(c.scheme, c.host, c.path);
    printf("%s|%s|%s -> %s\n", absl::CEscape(c.scheme).c_str(), absl::CEscape(c.host).c_str(),
           absl::CEscape(c.path).c_str(), url.ToString());
  }
  URL query;
  query.InitFromParts("http", "a.b", "p");
  query.SetQueryParameter("a", "1");
  query.SetQueryParameter("b", "2");
  query.SetQueryParameter("a", "3");
  printf("query -> %s\n", query.ToString());

  const std::optional<std::string> first = ReadExportedVariable("global-process-id");
  const std::optional<std::string> second = ReadExportedVariable("global-process-id");
  if (!first.has_value() || !second.has_value()) {
    fprintf(stderr, "global-process-id is not exported\n");
    return 1;
  }
  printf("global-process-id %s %s\n", first->c_str(), second->c_str());
  printf("cloud domain %s\n", CloudDomainHelper::GlobalInstance()->GetDomain()->c_str());
  return 0;
}
