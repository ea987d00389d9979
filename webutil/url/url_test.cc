/*
 * Tests drive URL only through its public calls: InitFromParts and ToString, set_scheme and
 * SetQueryParameter, plus the arena Buffer directly. Table rows run each scheme, host and path
 * through a fresh URL and compare the text. Flag-dependent tests change flags under a FlagSaver,
 * so each InitFromParts in scope reads the changed values and later tests see the defaults again.
 * Two tests compare against outside references: inet_aton for numeric hosts, and a Python script
 * for path escaping.
 */
#include "webutil/url/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/log_capture.h"
#include "gtest/gtest.h"

namespace {

// A fresh URL per call makes InitFromParts read the current flags. Copying into std::string
// matters because ToString's pointer dies with the local URL.
std::string Build(absl::string_view scheme, absl::string_view host, absl::string_view path) {
  URL url;
  url.InitFromParts(scheme, host, path);
  return url.ToString();
}

struct Case {
  const char* scheme;
  std::string host;
  const char* path;
  const char* text;
};

// CEscape in the failure message keeps raw bytes in a host readable.
void ExpectTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(Build(c.scheme, c.host, c.path), c.text)
        << c.scheme << " | " << absl::CEscape(c.host) << " | " << c.path;
  }
}

TEST(UrlTest, InitFromPartsToString) {
  absl::FlagSaver saver;
  ExpectTable({
      {"HTTPS", "a.b:443", "", "https://a.b/"},
      {"http", "A.B:8080", "", "http://a.b:8080/"},
      {"http", "a.b:0", "x", "http://a.b/x"},
      {"http", "[::1]:8080", "", "http://[::1]:8080/"},
      {"http", "[::1]", "", "http://[::1]/"},
      {"http", "::1", "", "http://[::1]/"},
      {"http", "[FE80:0:0:7::1]:81", "", "http://[fe80::1]:81/"},
      {"http", "0x7f.1", "", "http://127.0.0.1/"},
      {"http", "127.1:99", "p", "http://127.0.0.1:99/p"},
      {"http", ".a", "x", "http:x"},
      {"http", "a..b", "x", "http:x"},
      {"http", "a!b", "x", "http:x"},
      {"http", "a..b:8080", "x", "http:x"},  // no port without an authority
      {"http", "a.b.", "", "http://a.b/"},
      {"http", "a.b", "x y", "http://a.b/x%20y"},
      {"http", "a.b", "a\\b", "http://a.b/a/b"},
      {"http", "a.b", "%41", "http://a.b/A"},
      {"http", "a.b", "%3f", "http://a.b/%3F"},
      {"http", "a.b", "%%34%31", "http://a.b/%2541"},
      {"http", "a.b", "%zz", "http://a.b/%zz"},
      {"http", "a.b", "50%", "http://a.b/50%"},
      {"http", "a.b", "/already", "http://a.b/already"},
      {"http", "a.b", "q?#", "http://a.b/q%3F%23"},
      {"http", "a.b", std::string("n\0l", 3).c_str(), "http://a.b/n"},
      {"mailto", "a.b", "someone", "mailto:"},
      {"foo", "a.b", "x", "foo:"},
      {"", "a.b", "x", "a.b/x"},
      {"", "a.b:8080", "x", "a.b:8080/x"},
      {"http", "a.b:99999", "", "http:"},  // bad port: the whole text is the host, dropped
      {"http", "b\xc3\xbc" "cher.test", "", "http://xn--bcher-kva.test/"},
      {"http", "b%C3%BCcher.test", "", "http://xn--bcher-kva.test/"},
      {"http", "a%2eb", "", "http://a.b/"},
      {"http", "\xd0\x96" "#.test", "", "http:"},  // IDNA result holds "#"
      {"http", "", "x", "http:x"},
      {"file", "", "etc/hosts", "file:///etc/hosts"},
      {"ftp", "h:21", "f", "ftp://h/f"},
      {"rtsp", "cam.local:554", "s", "rtsp://cam.local/s"},
  });
}

TEST(UrlTest, ExactPathWithANul) {
  // The escaper sees every byte of the path: a NUL is class 3.
  URL url;
  // An explicit length of 3 keeps the NUL and the "l", which the c_str() row in the table cuts
  // off.
  url.InitFromParts("http", "a.b", absl::string_view("n\0l", 3));
  EXPECT_EQ(std::string(url.ToString()), "http://a.b/n%00l");
}

TEST(UrlTest, OldMapsAndUnparsedUrls) {
  absl::FlagSaver saver;
  // With the old host map, "!" stays in a host and a space is escaped as %20. A "/" still drops
  // the host.
  FLAGS_url_use_new_host_char_map = false;
  FLAGS_url_new_path_query_escape = false;
  ExpectTable({
      {"http", "a!b", "", "http://a!b/"},
      {"http", "a b", "", "http://a%20b/"},
      {"http", "a/b", "", "http:"},
      {"http", "a.b", "%21%24x", "http://a.b/!$x"},  // sub-delimiters unescaped
  });
  // Only the path map changes here, so "%21%24" now stays escaped, where the old map decoded it to
  // "!$".
  FLAGS_url_new_path_query_escape = true;
  ExpectTable({{"http", "a.b", "%21%24x", "http://a.b/%21%24x"}});

  // With url_new_is_parsed off, an opaque scheme such as mailto is parsed and keeps its path. With
  // it on, the table row above gives just "mailto:".
  absl::SetFlag(&FLAGS_url_new_is_parsed, false);
  URL url;
  url.InitFromParts("mailto", "", "someone");
  EXPECT_TRUE(url.is_parsed());
  EXPECT_EQ(std::string(url.ToString()), "mailto:someone");
}

TEST(UrlTest, SetSchemeMovesADefaultPort) {
  URL url;
  url.InitFromParts("http", "a.b", "");
  // 80 is http's default, so set_scheme moves it to https's 443, and ToString omits it. An
  // explicit 8080 is not a default and stays.
  EXPECT_EQ(url.port(), 80);
  url.set_scheme("HTTPS");
  EXPECT_EQ(url.port(), 443);
  EXPECT_EQ(std::string(url.ToString()), "https://a.b/");
  url.InitFromParts("http", "a.b:8080", "");
  url.set_scheme("https");
  EXPECT_EQ(url.port(), 8080);
  EXPECT_EQ(std::string(url.ToString()), "https://a.b:8080/");
}

TEST(UrlTest, RuntimeSchemesComeAfterTheKnownOnes) {
  // Registrations last for the process, so this first check holds only if nothing registered
  // "zz-test" earlier in the same process.
  EXPECT_EQ(webutil_url::LookUpScheme("zz-test")->flags, 0x20);
  EXPECT_TRUE(webutil_url::RegisterScheme("zz-test", 7070, 0x1ce));
  EXPECT_FALSE(webutil_url::RegisterScheme("zz-test", 1, 0x1ce));
  EXPECT_FALSE(webutil_url::RegisterScheme("http", 1, 0x20));
  EXPECT_EQ(webutil_url::LookUpScheme("http")->default_port, 80);
  // The port 7070 equals the registered default, so it is omitted.
  EXPECT_EQ(Build("zz-test", "h:7070", "p"), "zz-test://h/p");
}

TEST(UrlTest, SetQueryParameter) {
  URL url;
  url.InitFromParts("http", "a.b", "p");
  url.SetQueryParameter("a", "1");
  EXPECT_EQ(url.query(), "?a=1");
  url.SetQueryParameter("b", "2");
  url.SetQueryParameter("a", "3");
  EXPECT_EQ(std::string(url.ToString()), "http://a.b/p?a=3&b=2");
  // The value goes in verbatim: "%20", the space and the trailing "&" are not escaped.
  url.SetQueryParameter("x", "%20 raw&");  // written unescaped
  EXPECT_EQ(url.query(), "?a=3&b=2&x=%20 raw&");
  // Parsed again: empty pieces dropped, a piece without "=" written "c=",
  // later "=" belong to the value, only the first "a" is replaced.
  URL other;
  other.InitFromParts("http", "a.b", "p");
  // The whole string becomes z's value. The next SetQueryParameter on this URL parses the
  // resulting query.
  other.SetQueryParameter("z", "&a=1&&c&a=2&d=x=y");
  const std::string query(other.query());
  URL parsed;
  parsed.InitFromParts("http", "a.b", "p");
  parsed.SetQueryParameter("a", "1");
  parsed.SetQueryParameter("c", "");
  EXPECT_EQ(parsed.query(), "?a=1&c=");
  EXPECT_EQ(query, "?z=&a=1&&c&a=2&d=x=y");
  other.SetQueryParameter("a", "9");
  // Worked trace of "z=&a=1&&c&a=2&d=x=y". The empty piece between "&&" is dropped and "c" is
  // rewritten "c=". "d=x=y" keeps "x=y" as its value. Only the first "a" takes "9", and "a=2"
  // stays.
  EXPECT_EQ(other.query(), "?z=&a=9&c=&a=2&d=x=y");
  std::string ten;
  URL many;
  many.InitFromParts("https", "trace.cloud.quorix.test", "view");
  // New names are appended in call order, so ten distinct keys appear k0 through k9.
  for (int i = 0; i < 10; ++i) many.SetQueryParameter(absl::StrCat("k", i), absl::StrCat(i));
  EXPECT_EQ(std::string(many.ToString()),
            "https://trace.cloud.quorix.test/view?k0=0&k1=1&k2=2&k3=3&k4=4&k5=5&k6=6&k7=7&k8=8&"
            "k9=9");
}

TEST(UrlTest, InvalidFragmentMapVersionIsLoggedAtEveryConstruction) {
  absl::FlagSaver saver;
  FLAGS_url_fragment_char_map_version = 2;
  base_logging::LogCapture capture;
  // The bad version is reported at every InitFromParts, not once, so two builds give exactly two
  // entries.
  Build("http", "a.b", "");
  Build("http", "a.b", "");
  ASSERT_EQ(capture.entries().size(), 2u);
  for (const auto& entry : capture.entries()) {
    EXPECT_EQ(entry.severity, base_logging::ERROR);
    EXPECT_EQ(entry.message, "url_fragment_char_map_version is invalid");
  }
}

// Host texts in the forms inet_aton accepts become the dotted quad that
// inet_ntoa writes; the others stay names (or are dropped).
TEST(UrlTest, IPv4HostFormsMatchInetAton) {
  // The fixed seed makes every run generate the same 40000 hosts.
  std::mt19937 rng(14);
  int numeric = 0;
  for (int i = 0; i < 40000; ++i) {
    std::string host;
    const int parts = 1 + rng() % 4;
    for (int p = 0; p < parts; ++p) {
      if (p > 0) host.push_back('.');
      // One value in five is a full 32-bit number, which overflows a part. The rest stay below
      // 300, around the 255 byte limit.
      const uint32_t value = rng() % 5 == 0 ? rng() : rng() % 300;
      switch (rng() % 4) {
        case 0: host += absl::StrCat(value); break;
        case 1: host += absl::StrCat("0x", absl::Hex(value)); break;
        case 2: host += absl::StrCat("0", absl::StrFormat("%o", value)); break;
        default: host += absl::StrCat(value % 10, "a"); break;  // not a number
      }
    }
    // About one host in ten gets a trailing dot. URL drops that dot, so it is stripped before the
    // inet_aton comparison.
    if (rng() % 10 == 0) host.push_back('.');
    in_addr expected;
    std::string stripped = host;
    if (!stripped.empty() && stripped.back() == '.') stripped.pop_back();
    URL url;
    url.InitFromParts("http", host, "");
    if (inet_aton(stripped.c_str(), &expected) != 0) {
      ++numeric;
      ASSERT_EQ(url.host(), inet_ntoa(expected)) << host;
    } else {
      // A host inet_aton rejects must survive as a lower-cased name. For example, "3a.7" stays
      // "3a.7".
      ASSERT_EQ(url.host(), absl::AsciiStrToLower(stripped)) << host;
    }
  }
  // The floor makes sure enough hosts take the numeric branch for the comparison to mean
  // something.
  EXPECT_GT(numeric, 4000);
}

TEST(UrlTest, PathEscaperMatchesPythonQuote) {
  const char* srcdir = std::getenv("TEST_SRCDIR");
  ASSERT_NE(srcdir, nullptr) << "TEST_SRCDIR is set by the test registration";
  const std::string command =
      std::string("/usr/bin/python3 ") + srcdir + "/webutil/url/path_escape_oracle.py 20000 14";
  FILE* oracle = popen(command.c_str(), "r");
  ASSERT_NE(oracle, nullptr);
  std::vector<char> hex(4096), expected(4096);
  int compared = 0;
  // Each line gives a hex-encoded path and the expected escaped path. The %4095s width keeps each
  // token within its 4096-byte buffer.
  while (fscanf(oracle, "%4095s %4095s", hex.data(), expected.data()) == 2) {
    const std::string path = absl::HexStringToBytes(hex.data());
    URL url;
    url.InitFromParts("http", "a.b", path);
    ASSERT_EQ(url.path(), expected.data()) << hex.data();
    ++compared;
  }
  EXPECT_EQ(pclose(oracle), 0);
  // The count matches the first argument passed to the script, so a short output fails here.
  EXPECT_EQ(compared, 20000);
}

TEST(UrlBufferTest, ShrinkBeyondTheAllocationIsLogged) {
  std::unique_ptr<webutil_url::Arena> arena(webutil_url::Arena::Create(0));
  webutil_url::Buffer older, last;
  older.InitEmpty(arena.get());
  last.InitEmpty(arena.get());
  older.assign(arena.get(), "abc", 3);
  last.assign(arena.get(), "xyz", 3);
  base_logging::LogCapture capture;
  // "xyz" was the arena's last allocation, so it can grow in place from 4 to 10.
  last.shrink(arena.get(), 10);  // the last allocation grows in place
  EXPECT_EQ(last.allocated, 10);
  // "older" is followed by "last" in the arena, so the request is logged and the allocation stays
  // at 4.
  older.shrink(arena.get(), 10);  // cannot grow
  EXPECT_EQ(older.allocated, 4);
  older.shrink(arena.get(), 2);  // not the last: kept silently
  EXPECT_EQ(older.allocated, 4);
  ASSERT_EQ(capture.entries().size(), 3u);
  EXPECT_EQ(capture.entries()[0].message, "size 10 alloc 4");
  EXPECT_EQ(capture.entries()[1].message, "size 10 alloc 4");
  // The pointer varies from run to run, so only the message's prefix is checked, through rfind at
  // position 0.
  EXPECT_EQ(capture.entries()[2].message.rfind("old size 4 new size 10 ptr 0x", 0), 0u);
  EXPECT_EQ(capture.entries()[2].basename, "buffer.cc");
  // Clearing returns "last" to the arena's shared empty string.
  last.clear(arena.get());
  EXPECT_EQ(last.data, arena->empty_string());
  // Clearing "older" empties its own storage instead, so the data reads "" but differs from the
  // shared empty string.
  older.clear(arena.get());
  EXPECT_STREQ(older.data, "");
  EXPECT_NE(older.data, arena->empty_string());
}

}  // namespace
