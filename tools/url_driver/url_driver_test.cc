// Runs url_driver as a child process: its URL table, the exported process
// id of two processes started in the same second, the URL flags in
// --helpfull and the module initialiser traced by -v=4.
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "absl/strings/str_split.h"
#include "gtest/gtest.h"
#include "re2/re2.h"

namespace {

// Outcome of one driver run; exit_code stays -1 when popen fails or the child does not exit
// normally.
struct DriverRun {
  int exit_code;
  std::string out;  // standard output and standard error together
};

// Runs the driver through the shell with stderr merged into stdout, reads everything until EOF in
// 4096-byte chunks, then turns pclose's wait status into an exit code.
DriverRun RunDriver(const std::string& args) {
  const std::string command = std::string(URL_DRIVER_PATH) + " " + args + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  DriverRun run{-1, ""};
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) run.out.append(buffer, n);
  const int status = pclose(pipe);
  // A child killed by a signal has no exit status, so it reports -1.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Compares the output line by line, in the table's order, followed by the query case; the path a\b
// is printed C-escaped as a\\b, hence four backslashes in the literal.
TEST(UrlDriverTest, PrintsEveryUrlEdge) {
  const DriverRun run = RunDriver("");
  ASSERT_EQ(run.exit_code, 0) << run.out;
  const std::vector<std::string> expected = {
      "HTTPS|a.b:443| -> https://a.b/",
      "http|A.B:8080| -> http://a.b:8080/",
      "http|a.b:0| -> http://a.b/",
      "http|[::1]:8080| -> http://[::1]:8080/",
      "http|0x7f.1| -> http://127.0.0.1/",
      "http|.a|x -> http:x",
      "http|a..b|x -> http:x",
      "http|a!b|x -> http:x",
      "http|a.b.| -> http://a.b/",
      "http|a.b|x y -> http://a.b/x%20y",
      "http|a.b|a\\\\b -> http://a.b/a/b",
      "http|a.b|%41 -> http://a.b/A",
      "http|a.b|%3f -> http://a.b/%3F",
      "http|a.b|%%34%31 -> http://a.b/%2541",
      "mailto|a.b|someone -> mailto:",
      "foo|a.b|x -> foo:",
      "|a.b|x -> a.b/x",
      "query -> http://a.b/p?a=3&b=2",
  };
  const std::vector<std::string> lines = absl::StrSplit(run.out, '\n');
  // The 18 expected lines are followed by the global-process-id line, the cloud domain line and
  // the empty piece after the final newline, so at least 20 pieces must exist before lines[19] is
  // read.
  ASSERT_GE(lines.size(), expected.size() + 2) << run.out;
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]);
  EXPECT_EQ(lines[expected.size() + 1], "cloud domain cloud.quorix.test");
}

// Runs the driver twice, reads the identifier twice in each run, and compares the two runs.
TEST(UrlDriverTest, ProcessIdIsStableWithinAndDifferentAcrossProcesses) {
  std::string ids[2];
  for (std::string& id : ids) {
    const DriverRun run = RunDriver("");
    ASSERT_EQ(run.exit_code, 0) << run.out;
    std::string first, second;
    ASSERT_TRUE(RE2::PartialMatch(run.out, "global-process-id (0x[0-9a-f]+) (0x[0-9a-f]+)\n",
                                  &first, &second))
        << run.out;
    // Both reads in one process must agree, since the value is computed once.
    EXPECT_EQ(first, second);
    // Rejects a zero value and any leading zero digit.
    EXPECT_NE(first.substr(0, 3), "0x0");
    id = first;
  }
  // Started within the same second or two: the process ids differ, and
  // with them the identifiers.
  EXPECT_NE(ids[0], ids[1]);
}

TEST(UrlDriverTest, HelpfullListsTheUrlFlags) {
  const DriverRun run = RunDriver("--helpfull");
  // Help texts are wrapped: compare with runs of white space made one blank.
  std::string help;
  // Copies the output into help, then collapses every run of white space in place, so wrapped help
  // lines match the one-line texts below.
  RE2::GlobalReplace(&(help = run.out), "\\s+", " ");
  for (const char* text :
       {"-url_new_is_parsed (When url_new_is_parsed is set to true, the URL class uses the new "
        "is_parsed behavior",
        "-url_use_new_host_char_map (When url_use_new_host_char_map is set to true",
        "-url_fragment_char_map_version (The url_fragment_char_map_version selects the table",
        "-url_new_path_query_escape (When url_new_path_query_escape is set to true",
        "-prismo_compat_path_query_escape (When prismo_compat_path_query_escape is set to true",
        "-disable_infinitespace_check (True if you want to disable the infinite space check for "
        "URLS)",
        "-normalize_urls (False if you want to disable the url normalization of "
        "foo/index.html to foo/)",
        "-known_2ld_table_version (Selects version of data to use in HostName::DomainName et "
        "al.",
        "Version 24 is an update from August 2023. Version 25 is an update from May 2024.)"}) {
    // On a miss, the failure message names the text that was not found.
    EXPECT_NE(help.find(text), std::string::npos) << text;
  }
}

TEST(UrlDriverTest, VerboseStartUpShowsTheCloudDomainModule) {
  const DriverRun run = RunDriver("--logtostderr -v=4");
  ASSERT_EQ(run.exit_code, 0) << run.out;
  // The patterns keep the log's padding: two spaces after Initializing and six after Finished.
  EXPECT_TRUE(RE2::PartialMatch(run.out, "\\] Initializing  module:cloud_domain_helper\n"))
      << run.out;
  EXPECT_TRUE(RE2::PartialMatch(run.out, "\\] Finished      module:cloud_domain_helper in"))
      << run.out;
}

}  // namespace
