// End-to-end tests of the evaluator's command line: the usage flags, flag
// errors, flag files and the library's other flag sources, seen as exit
// status, standard output and standard error of the real process. None of
// these runs gets as far as connecting to a controller.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "frontend/e2e_test_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace frontend {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

struct ProcessRun {
  int exit_code = -1;  // -1: did not exit normally
  std::string out;
  std::string err;
};

class EvaluatorFlagsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = getenv("TEST_TMPDIR");
    std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                      "/flags_e2e_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    for (const std::string& file : files_) unlink(file.c_str());
    rmdir(dir_.c_str());
  }

  std::string Path(const std::string& name) {
    files_.push_back(dir_ + "/" + name);
    return files_.back();
  }

  // Runs the evaluator with `args` and the variables `env` added to the
  // environment; waits for it to end.
  ProcessRun RunEvaluator(std::vector<std::string> args,
                   std::vector<std::pair<std::string, std::string>> env = {}) {
    const std::string out_path = Path("stdout");
    const std::string err_path = Path("stderr");
    args.insert(args.begin(), QUORIX_EVALUATOR_PATH);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      execv(argv[0], argv.data());
      _exit(127);
    }
    ProcessRun run;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
      run.exit_code = WEXITSTATUS(status);
    }
    run.out = ReadFileOrEmpty(out_path);
    run.err = ReadFileOrEmpty(err_path);
    return run;
  }

  std::string dir_;
  std::vector<std::string> files_;
};

// The usage flags print to standard output, with file names as they are in
// the repository, and end the process with status 1.
TEST_F(EvaluatorFlagsTest, HelpFlags) {
  constexpr char kOwn[] = "Flags from frontend/placement_evaluator_main.cc:";
  constexpr char kStartUp[] = "Flags from base/init_quorix.cc:";
  struct Case {
    const char* flag;
    bool shows_runtime;  // the start-up and logging flags of base/
  } cases[] = {
      {"--help", false},
      {"--helpshort", false},
      {"--helpfull", true},
  };
  for (const Case& c : cases) {
    const ProcessRun run = RunEvaluator({c.flag});
    EXPECT_EQ(run.exit_code, 1) << c.flag;
    EXPECT_EQ(run.err, "") << c.flag;
    EXPECT_THAT(run.out, AllOf(HasSubstr("placement_evaluator: "), HasSubstr(kOwn),
                               HasSubstr("--netlist_file (netlist_file.); default: \"\";"),
                               // No source path (the build maps them under /workspace/quorix3/);
                               // a help text may name a directory of the tree.
                               Not(HasSubstr("/quorix3/")),
                               Not(HasSubstr(QUORIX_EVALUATOR_PATH "."))))
        << c.flag;
    if (c.shows_runtime) {
      EXPECT_THAT(run.out,
                  AllOf(HasSubstr(kStartUp), HasSubstr("Flags from base/init_quorix_flags.cc:"),
                        HasSubstr("Flags from base/logging.cc:"),
                        HasSubstr("--temp_bad_calls_before_init_quorix_returns_action (behaviour"),
                        HasSubstr("default: 3;"), Not(HasSubstr("use_slow_cpuid"))))
          << c.flag;
    } else {
      EXPECT_THAT(run.out, AllOf(Not(HasSubstr(kStartUp)), Not(HasSubstr("base/"))))
          << c.flag;
    }
  }
}

// The metrics library registers its flags from static initialisers that
// nothing in the evaluator names: they are there because the library is
// linked whole.
TEST_F(EvaluatorFlagsTest, MetricsLibraryFlagsAreRegistered) {
  const ProcessRun run = RunEvaluator({"--helpfull"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.out,
              AllOf(HasSubstr("Flags from monitoring/vantrix/internal/collect.cc:\n"
                              "    --vantrix_index_map_soft_limit (Soft upper limit for the "
                              "number of stream\n"),
                    HasSubstr("pruning process); default: 0.1;\n"),
                    HasSubstr("Flags from monitoring/vantrix/internal/manuallysampledmetrics.cc:\n"
                              "    --vantrix_manuallysampledmetrics_collection_api (Whether\n"),
                    HasSubstr("--vantrix_preset_roots_base64 (Base64 of a serialized\n")));
}

// --helpfull lists every flag of the runtime under the file that defines
// it, whichever part of the program uses it: the evaluator links the whole
// runtime (QUORIX_PROGRAM_LIBRARIES in cmake/quorix.cmake).
TEST_F(EvaluatorFlagsTest, HelpfullListsEveryRuntimeFlagUnderItsFile) {
  const ProcessRun run = RunEvaluator({"--helpfull"});
  ASSERT_EQ(run.exit_code, 1);
  // Flag name -> the file whose section lists it.
  std::map<std::string, std::string> listed;
  std::string file;
  for (absl::string_view line : absl::StrSplit(run.out, '\n')) {
    if (absl::ConsumePrefix(&line, "  Flags from ") && absl::ConsumeSuffix(&line, ":")) {
      file = std::string(line);
    } else if (absl::ConsumePrefix(&line, "    --")) {
      listed[std::string(line.substr(0, line.find(' ')))] = file;
    }
  }
  const std::pair<const char*, std::vector<const char*>> expected[] = {
      {"base/init_quorix.cc",
       {"data_version", "dump_all_maps_on_failure", "gid", "nice_priority_level",
        "rpc_add_trelvik_clear_once", "rpc_add_trelvik_set_once", "skip_address_map",
        "temp_bad_calls_before_init_quorix_returns_action",
        "temp_grandfathered_bad_calls_before_init_quorix_returns_action", "tracer_debug_refcounts",
        "uid"}},
      {"base/init_quorix_flags.cc",
       {"chroot", "dump_stack_frames_limit", "rpc_add_trelvik_annotations", "silent_init",
        "symbolize_stacktrace", "syslog_on_start"}},
      {"base/log_file_flags.cc",
       {"log_dir", "log_link", "logbufsecs", "max_log_size", "stop_logging_if_full_disk"}},
      {"base/logging.cc", {"logbuflevel", "status_messages_to_status_file"}},
      {"base/mlock_flags.cc", {"mlock_style"}},
      {"base/nsscache.cc", {"nsscache_timeout"}},
      {"base/resource.cc", {"virtual_memory_limit_mb"}},
      {"base/syslog_util.cc",
       {"syslog_util_force_corp_for_testing", "syslog_util_log_sockaddr",
        "syslog_util_vesk_sockaddr"}},
      {"file/bandwidthlimit/copy_flags.cc",
       {"copy_bwlimit", "mbs_to_copy_at_a_time", "mbs_to_flush_at_a_time"}},
      {"file/base/aiopipe.cc", {"aiopipe_log", "databuffer_copy_threshold_percent"}},
      {"file/base/file.cc", {"datadir", "use_replicated_files"}},
      {"file/base/fileops.cc", {"fileops_default_priority"}},
      {"file/base/path.cc", {"localmachine_use_skerrel", "skerrel_replace_zaltlet_port"}},
      {"file/localfile/localfile.cc",
       {"allow_localfile_snapshot", "localfile_forward_binary_mode_flag",
        "localfile_max_read_buffer_size", "osync_files_re"}},
      {"frontend/placement_evaluator_main.cc",
       {"macro_macro_x_spacing", "macro_macro_y_spacing", "netlist_file", "pipe_address"}},
      {"program_image_remapper/classified_sections.cc", {"lock_buildid"}},
      {"program_image_remapper/hugepage_data_flags.cc",
       {"hugepage_data", "hugepage_data_mbind_preferred_node", "hugepage_remap_pad_sections"}},
      {"program_image_remapper/hugepage_text_flags.cc",
       {"hugepage_text", "hugepage_text_allow_file_backed_thp",
        "hugepage_text_allow_file_backed_thp_for_hot_text",
        "hugepage_text_allow_remap_on_small_pages", "hugepage_text_allow_remap_on_tmpfs",
        "hugepage_text_madvise_collapse", "hugepage_text_madvise_hugepage",
        "hugepage_text_mbind_preferred_node", "hugepage_text_mlock_after_reload",
        "hugepage_text_use_memfs_path", "memfs_malloc_path"}},
      {"strings/memblock.cc",
       {"mmappedmemblock_madvdontneed_pages_per_call", "mmappedmemblock_munmap_pages_per_call"}},
      {"util/freelist/freelist.cc", {"use_freelists"}},
      {"util/priority/io-priority.cc", {"use_io_priority"}},
      {"util/task/status.cc", {"util_status_save_stack_trace"}},
      {"util/task/task.cc", {"task_legacy_capture_context"}},
      {"webutil/url/hostname.cc", {"known_2ld_table_version"}},
      {"webutil/url/url.cc",
       {"disable_infinitespace_check", "normalize_urls", "prismo_compat_path_query_escape",
        "url_fragment_char_map_version", "url_new_is_parsed", "url_new_path_query_escape",
        "url_use_new_host_char_map"}},
  };
  for (const auto& [defining_file, flags] : expected) {
    for (const char* flag : flags) {
      EXPECT_EQ(listed[flag], defining_file) << flag;
    }
  }
  // The help texts as the flags library wraps them.
  EXPECT_THAT(run.out,
              AllOf(HasSubstr("  Flags from util/priority/io-priority.cc:\n"
                              "    --use_io_priority (DEPRECATED: this flag has no effect.); "
                              "default: true;\n"),
                    HasSubstr("    --disable_infinitespace_check (True if you want to disable the "
                              "infinite\n      space check for URLS); default: false;\n"),
                    HasSubstr("    --normalize_urls (False if you want to disable the url "
                              "normalization of\n      foo/index.html to foo/); default: true;\n"),
                    HasSubstr("    --url_new_is_parsed (When url_new_is_parsed is set to true, "
                              "the URL class\n      uses the new is_parsed behavior where setters "
                              "like set_path also set\n      is_parsed if the protocol is "
                              "hierarchical.); default: true;\n"),
                    HasSubstr("    --known_2ld_table_version (Selects version of data to use in\n"
                              "      HostName::DomainName et al.\n"),
                    HasSubstr("      Version 25 is an update from May 2024.); default: 25;\n")));
  // Retired flags are not listed.
  EXPECT_THAT(run.out, AllOf(Not(HasSubstr("use_slow_cpuid")),
                             Not(HasSubstr("file_open_rejects_ambiguous_paths"))));
}

// --version prints the build record and ends the process with status 0.
TEST_F(EvaluatorFlagsTest, Version) {
  const ProcessRun run = RunEvaluator({"--version"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_THAT(run.out,
              ::testing::MatchesRegex("placement_evaluator\n"
                                      "Built on [A-Z][a-z][a-z] [ 0-9][0-9] [0-9]{4} "
                                      "[0-9]{2}:[0-9]{2}:[0-9]{2} \\([0-9]+\\)\n"
                                      "Built by [^\n]+@[^\n]+:[^\n]+\n"
                                      "Built as //frontend:placement_evaluator\n"
                                      "(Built from [^\n]+\n)?"
                                      "Build tool: [^\n]+\n"
                                      "Build target [^:\n]*frontend/placement_evaluator\n"
                                      "Built with --verifiable=false\n"
                                      "Build FDO type: plain\n"
                                      "Build LTO type: none\n"
                                      "Build Propeller type: none\n"
                                      "Build PGHO type: none\n"
                                      "No package version information is present\\.\n"));
}

// The log-file flags take their defaults from the environment; a malformed
// size stops the evaluator at start-up.
TEST_F(EvaluatorFlagsTest, LogFlagDefaultsFromTheEnvironment) {
  ProcessRun run = RunEvaluator({"--helpfull"}, {{"QUORIX_LOG_DIR", "/from/env/logs"},
                                                 {"QUORIX_MAX_LOG_MB", "77"}});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.out, AllOf(HasSubstr("Flags from base/log_file_flags.cc:"),
                             HasSubstr("default: \"/from/env/logs\";"),
                             HasSubstr("default: 77;")));
  run = RunEvaluator({"--helpshort"}, {{"QUORIX_MAX_LOG_MB", "many"}});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr("Check absl::ParseFlag(val, &dflt, &err) failed: "));
}

// --only_check_args checks the flags and ends the process with status 0.
TEST_F(EvaluatorFlagsTest, OnlyCheckArgs) {
  ProcessRun run = RunEvaluator({"--only_check_args", "--data_version=x"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  run = RunEvaluator({"--only_check_args", "--data_version"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.err, HasSubstr("ERROR: Missing the value for the flag 'data_version'"));
}

TEST_F(EvaluatorFlagsTest, FlagErrorsEndTheProcess) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--no_such_flag"}, "ERROR: Unknown command line flag 'no_such_flag'\n"},
      {{"--temp_bad_calls_before_init_quorix_returns_action=abc"},
       "ERROR: Illegal value 'abc' specified for int32 flag "
       "'temp_bad_calls_before_init_quorix_returns_action'\n"},
      {{"--skip_address_map=perhaps"},
       "ERROR: Illegal value 'perhaps' specified for bool flag 'skip_address_map'\n"},
      // A native flag's error is the library's own.
      {{"--stderrthreshold=x"}, "ERROR: Illegal value 'x' specified for flag 'stderrthreshold'"},
  };
  for (const Case& c : cases) {
    const ProcessRun run = RunEvaluator(c.args);
    EXPECT_EQ(run.exit_code, 1) << c.args[0];
    EXPECT_THAT(run.err, HasSubstr(c.error)) << c.args[0];
  }
}

// A flag file sets legacy and native flags alike; --helpfull then shows the
// values in force ("currently: ") beside the defaults. An unknown flag in a
// flag file is reported, not fatal; retired flags pass silently. The
// library's other sources (--fromenv, --tryfromenv, --undefok) behave as in
// absl 20220623.
TEST_F(EvaluatorFlagsTest, FlagFilesAndOtherSources) {
  const std::string flagfile = Path("flags.cfg");
  WriteFile(flagfile,
            "# legacy and native flags\n"
            "--data_version=from_file\n"
            "--temp_grandfathered_bad_calls_before_init_quorix_returns_action=2\n"
            "--pipe_address=/from/file\n"
            "--nosymbolize_stacktrace\n");
  const std::string bad_flagfile = Path("bad.cfg");
  WriteFile(bad_flagfile, "--not_a_flag_in_a_file=1\n--data_version=x\n");
  const std::string malformed_flagfile = Path("malformed.cfg");
  WriteFile(malformed_flagfile, "--symbolize_stacktrace=x\n");
  const std::string retired_flagfile = Path("retired.cfg");
  WriteFile(retired_flagfile, "--use_slow_cpuid\n--file_attribute_cache_ttl=5\n");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    int exit_code;
    std::vector<std::string> out;  // texts standard output holds
    std::string err;               // a text standard error holds
  } cases[] = {
      {{"--flagfile=" + flagfile, "--helpfull"},
       {},
       1,
       {"--data_version (Data version of the server); default: \"\";\n      currently: "
        "\"from_file\";",
        "default: -1; currently: 2;", "currently: \"/from/file\";",
        "default: true; currently: false;"},
       ""},
      // The command line after the flag file wins.
      {{"--flagfile=" + flagfile, "--data_version=later", "--helpfull"},
       {},
       1,
       {"currently: \"later\";"},
       ""},
      // An unknown flag in a flag file is reported and the parse goes on:
      // the flags beside it are set, and the arguments pass the check.
      {{"--flagfile=" + bad_flagfile, "--helpfull"},
       {},
       1,
       {"--data_version (Data version of the server); default: \"\"; currently: \"x\";"},
       "ERROR: Unknown command line flag 'not_a_flag_in_a_file'\n"},
      {{"--flagfile=" + bad_flagfile, "--only_check_args"},
       {},
       0,
       {},
       "ERROR: Unknown command line flag 'not_a_flag_in_a_file'\n"},
      // A malformed value in a flag file stays fatal.
      {{"--flagfile=" + malformed_flagfile, "--only_check_args"},
       {},
       1,
       {},
       "ERROR: Illegal value 'x' specified for flag 'symbolize_stacktrace'"},
      // Retired flags are accepted and ignored without a word.
      {{"--use_slow_cpuid", "--nouse_slow_cpuid", "--only_check_args"}, {}, 0, {}, ""},
      {{"--flagfile=" + retired_flagfile, "--only_check_args"}, {}, 0, {}, ""},
      {{"--flagfile=" + dir_ + "/missing.cfg"}, {}, 1, {}, "ERROR: Can't open flagfile "},
      // --undefok names flags that may be unknown.
      {{"--undefok=no_such_flag", "--no_such_flag=1", "--helpshort"}, {}, 1, {}, ""},
      {{"--fromenv=data_version", "--helpfull"},
       {{"FLAGS_data_version", "from_env"}},
       1,
       {"currently: \"from_env\";"},
       ""},
      {{"--fromenv=data_version", "--helpfull"},
       {},
       1,
       {},
       "ERROR: FLAGS_data_version not found in environment"},
      {{"--tryfromenv=data_version", "--helpfull"},
       {},
       1,
       {"--data_version (Data version of the server); default: \"\";\n"},
       ""},
  };
  for (const Case& c : cases) {
    const std::string label = absl::StrJoin(c.args, " ");
    const ProcessRun run = RunEvaluator(c.args, c.env);
    EXPECT_EQ(run.exit_code, c.exit_code) << label << "\n" << run.err;
    for (const std::string& text : c.out) EXPECT_THAT(run.out, HasSubstr(text)) << label;
    if (c.err.empty()) {
      EXPECT_EQ(run.err, "") << label;
    } else {
      EXPECT_THAT(run.err, HasSubstr(c.err)) << label;
    }
  }
}

// A text value holding a NUL byte, which only a flag file can give, would
// be cut at the NUL where it reaches the system: the value is refused,
// naming its flag, before start-up does anything with it.
TEST_F(EvaluatorFlagsTest, TextValuesHoldingANulAreRefused) {
  struct Case {
    std::string line;
    std::string flag;
  } cases[] = {
      {std::string("--pipe_address=/tmp/a\0b", 24), "pipe_address"},
      {std::string("--log_dir=/tmp/a\0b", 19), "log_dir"},
      {std::string("--data_version=a\0b", 19), "data_version"},
  };
  for (const Case& c : cases) {
    const std::string flagfile = Path(c.flag + ".cfg");
    WriteFile(flagfile, c.line + "\n");
    const ProcessRun run = RunEvaluator({"--flagfile=" + flagfile, "--netlist_file=/nonexistent"});
    EXPECT_EQ(run.exit_code, 1) << c.flag << "\n" << run.err;
    EXPECT_THAT(run.err, HasSubstr("ERROR: Illegal value specified for flag '" + c.flag +
                                   "': it holds a NUL byte\n"));
    EXPECT_THAT(run.err, Not(HasSubstr("Could not open"))) << c.flag;
  }
}

// A flag file must be a regular file of at most 1 MiB, and flag files nest
// at most ten deep; any other ends the process with status 1 and one line
// saying why, before any flag of it applies, and at once (a pipe without a
// writer, a device without end, a file that names itself).
TEST_F(EvaluatorFlagsTest, FlagFilesThatCannotBeRead) {
  const std::string fifo = Path("pipe.cfg");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string self = Path("self.cfg");
  WriteFile(self, "--flagfile=" + self + "\n");
  const std::string ping = Path("ping.cfg");
  const std::string pong = Path("pong.cfg");
  WriteFile(ping, "--data_version=ping\n--flagfile=" + pong + "\n");
  WriteFile(pong, "# back again\n  --flagfile=" + ping + "\n");
  const std::string large = Path("large.cfg");
  WriteFile(large, std::string((1 << 20) + 1, '#'));
  // chain_1 names chain_2 and so on; chain_11 sets a flag.
  std::vector<std::string> chain;
  for (int i = 1; i <= 11; ++i) chain.push_back(Path("chain_" + std::to_string(i) + ".cfg"));
  for (int i = 0; i < 11; ++i) {
    WriteFile(chain[i], i + 1 < 11 ? "--flagfile=" + chain[i + 1] + "\n" : "--data_version=deep\n");
  }
  struct Case {
    std::string flagfile;
    std::string error;  // empty: accepted
  } cases[] = {
      {dir_, "ERROR: Can't read flagfile " + dir_ + ": not a regular file\n"},
      {"/dev/zero", "ERROR: Can't read flagfile /dev/zero: not a regular file\n"},
      {fifo, "ERROR: Can't read flagfile " + fifo + ": not a regular file\n"},
      {large, "ERROR: Can't read flagfile " + large + ": larger than 1048576 bytes\n"},
      {self, "ERROR: Can't read flagfile " + self + ": flag files nest more than 10 deep\n"},
      // ping, pong, ping ...: the eleventh is ping.
      {ping, "ERROR: Can't read flagfile " + ping + ": flag files nest more than 10 deep\n"},
      {chain[0], "ERROR: Can't read flagfile " + chain[10] +
                     ": flag files nest more than 10 deep\n"},
      // Ten deep is allowed.
      {chain[1], ""},
  };
  for (const Case& c : cases) {
    const ProcessRun run = RunEvaluator({"--flagfile=" + c.flagfile, "--helpfull"});
    EXPECT_EQ(run.exit_code, 1) << c.flagfile;
    if (c.error.empty()) {
      EXPECT_EQ(run.err, "") << c.flagfile;
      EXPECT_THAT(run.out, HasSubstr("currently: \"deep\";")) << c.flagfile;
    } else {
      EXPECT_EQ(run.err, c.error) << c.flagfile;
      EXPECT_EQ(run.out, "") << c.flagfile;
    }
  }
}

}  // namespace
}  // namespace frontend
