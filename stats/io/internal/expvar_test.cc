/*
 * Tests exported string variables and their registry: the quoting rules of PrintQuotedString,
 * checked against fixed cases and against an external oracle script; name canonicalisation,
 * display names, the hidden bit and docstrings; id reuse; lookups among variables that share a
 * name; reading values under the mutex; removal that waits for a holding reader; concurrent use;
 * tracing at verbosity 8; and the fatal second Destroy. Variables live on the stack or in
 * unique_ptrs, so going out of scope unregisters them. Reads go through ReadExportedVariable or
 * ExportedVariableTestReader, which hold the registry entry while they print. Tests that change
 * flags restore them with absl::FlagSaver.
 */
#include "stats/io/internal/expvar.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "base/log_capture.h"
#include "base/logging.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "stats/io/internal/expvar_test_reader.h"
#include "stats/io/internal/output_buffer.h"

namespace {

using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using StringVariable = ExportedVariable<std::string>;

// Prints into a fresh buffer and returns everything it produced, so each call sees only its own
// output.
std::string Quoted(const char* bytes, size_t length) {
  OutputBuffer out;
  ExportedVariableList::PrintQuotedString(bytes, length, &out);
  return out.reader()->ReadAll();
}
// Passes the size rather than relying on a terminator, so NUL bytes inside the value reach the
// printer.
std::string Quoted(const std::string& value) { return Quoted(value.data(), value.size()); }

std::string Read(absl::string_view name) {
  return ReadExportedVariable(name).value_or("<none>");
}

// The printed forms, with newlines made spaces and with them retained.
TEST(PrintQuotedStringTest, QuotesDropsAndJoins) {
  // One input with its expected form under each setting of the newline flag.
  struct Case {
    std::string value;
    std::string printed;
    std::string retaining_newlines;
  };
  // Trace of "a\"\n\"b": without the flag, the run `"\n"` holds a newline, so it becomes one
  // space, giving "a b", which is quoted because of the space. With the flag only '"' forms runs,
  // so both quotes drop and the newline stays; "a\nb" is quoted because '\n' is white space. A
  // value "\n" alone is a run ending the value, so it drops, yet the output is still quoted as
  // "\"\"".
  const std::vector<Case> cases = {
      {"abc", "abc", "abc"},
      {"a b", "\"a b\"", "\"a b\""},
      {"", "", ""},
      {"say \"hi\"", "\"say hi\"", "\"say hi\""},
      {"line1\nline2\n", "\"line1 line2\"", "\"line1\nline2\n\""},
      {"a\"\n\"b", "\"a b\"", "\"a\nb\""},
      {"\"x\"", "x", "x"},
      {"\"\"", "", ""},
      {"\n", "\"\"", "\"\n\""},
      {"\nx", "\" x\"", "\"\nx\""},
      {"a\t\"b", "\"a\tb\"", "\"a\tb\""},
      {std::string("a\0 b", 4), std::string("\"a\0 b\"", 6), std::string("\"a\0 b\"", 6)},
  };
  // Restores the newline flag when the test ends, so later tests see its default.
  absl::FlagSaver saver;
  for (const Case& c : cases) {
    FLAGS_expvar_retain_newlines_in_polnix_output = false;
    EXPECT_EQ(Quoted(c.value), c.printed) << absl::CEscape(c.value);
    FLAGS_expvar_retain_newlines_in_polnix_output = true;
    EXPECT_EQ(Quoted(c.value), c.retaining_newlines) << absl::CEscape(c.value);
  }
}

// A null pointer prints an unquoted "(null)". The text form stops at the NUL, so "|x y" is quoted
// and "z" never appears. The two appends run together with no separator.
TEST(PrintQuotedStringTest, TheTextFormStopsAtItsNulAndPrintsNullAsSuch) {
  OutputBuffer out;
  ExportedVariableList::PrintQuotedString(nullptr, &out);
  ExportedVariableList::PrintQuotedString("|x y\0z", &out);
  EXPECT_EQ(out.reader()->ReadAll(), "(null)\"|x y\"");
  // A string variable prints its value up to the first NUL byte.
  const std::string value("ab\0c d", 6);
  // The NUL at index 2 ends the printed value before " d", so the result "ab" is neither quoted
  // nor followed by the rest.
  StringVariable variable("ev-nul", nullptr, nullptr, &value);
  EXPECT_EQ(Read("ev-nul"), "ab");
}

// A page that has asked for the next line feed to be dropped: the printer
// lets the buffer look at what arrived after each append. A printed value
// begins with its opening quote or with a byte that is not a newline, so
// what it drops is a line feed already waiting at the reader, and the
// newlines inside a value stay.
TEST(PrintQuotedStringTest, PendingLineFeedIsLookedAtAfterEachAppend) {
  absl::FlagSaver saver;
  FLAGS_expvar_retain_newlines_in_polnix_output = true;
  OutputBuffer out;
  out.set_line_feed_pending();
  // An empty value appends nothing, so the buffer has no new bytes to inspect and the pending flag
  // survives.
  ExportedVariableList::PrintQuotedString("", 0, &out);  // nothing arrives
  EXPECT_TRUE(out.line_feed_pending());
  // The opening quote arrives first and clears the pending flag. The value's own newline is
  // therefore kept, as the expected text shows.
  ExportedVariableList::PrintQuotedString("\nab", 3, &out);
  EXPECT_FALSE(out.line_feed_pending());
  EXPECT_EQ(out.reader()->ReadAll(), "\"\nab\"");

  // This time a line feed is already waiting in the buffer when the flag is set. It is the byte
  // dropped, and the read returns only what followed the previous ReadAll.
  out.Append("\nwaiting ");
  out.set_line_feed_pending();
  ExportedVariableList::PrintQuotedString("ab", 2, &out);
  EXPECT_FALSE(out.line_feed_pending());
  EXPECT_EQ(out.reader()->ReadAll(), "waiting ab");
}

// Random byte strings against the rules as the oracle script writes them.
TEST(PrintQuotedStringTest, AgreesWithTheOracleOnRandomValues) {
  // The script path is resolved under the test's runfiles directory. A failed lookup stops the
  // test instead of running popen with a null path.
  const char* srcdir = std::getenv("TEST_SRCDIR");
  ASSERT_NE(srcdir, nullptr) << "TEST_SRCDIR is set by the test registration";
  const std::string command =
      absl::StrCat("/usr/bin/python3 ", srcdir, "/stats/io/internal/quoting_oracle.py 20000 7");
  FILE* oracle = popen(command.c_str(), "r");
  ASSERT_NE(oracle, nullptr);
  // Each oracle line carries three tab-separated hex fields: the value, its form without the flag
  // and its form with it. "-" marks an empty field.
  auto unhex = [](absl::string_view field) {
    return field == "-" ? std::string() : absl::HexStringToBytes(field);
  };
  absl::FlagSaver saver;
  int compared = 0, quoted = 0, joined = 0;
  char line[512];
  while (fgets(line, sizeof(line), oracle) != nullptr) {
    std::vector<std::string> f = absl::StrSplit(absl::StripSuffix(line, "\n"), '\t');
    ASSERT_EQ(f.size(), 3u) << line;
    const std::string value = unhex(f[0]), printed = unhex(f[1]), retaining = unhex(f[2]);
    FLAGS_expvar_retain_newlines_in_polnix_output = false;
    EXPECT_EQ(Quoted(value), printed) << absl::CEscape(value);
    FLAGS_expvar_retain_newlines_in_polnix_output = true;
    EXPECT_EQ(Quoted(value), retaining) << absl::CEscape(value);
    ++compared;
    // Counts values whose printed form begins with a quote, and values whose two forms differ,
    // meaning the newline rule changed the output. The checks below require both to be common in
    // the sample.
    quoted += !printed.empty() && printed[0] == '"';
    joined += printed != retaining;
  }
  // A nonzero status means the script failed. A short run is also caught by the count of 20000
  // compared lines.
  EXPECT_EQ(pclose(oracle), 0);
  EXPECT_EQ(compared, 20000);
  // The sample reaches the rules it is meant to check.
  EXPECT_GT(quoted, 1000);
  EXPECT_GT(joined, 1000);
}

TEST(ExportedVariableTest, NamesDisplayNamesHiddenAndDocstrings) {
  const std::string v = "value";
  struct NameCase {
    const char* name;
    const char* canonical;
    const char* display;
    bool hidden;
  };
  // Traces: in "a{b}c{d}e" the first '{' is at index 1 and the last '}' at index 7, so the tail
  // "e" moves forward to give "ae{b}c{d}" with display "ae". In "a}b{c" no '}' follows the '{', so
  // the name stays as it is and the display is "a}b". "hidde" has only 5 bytes, so it is not
  // hidden.
  for (const NameCase& c : std::vector<NameCase>{
           {"rpc{method=get}/latency", "rpc/latency{method=get}", "rpc/latency", false},
           {"rpc{method=get}", "rpc{method=get}", "rpc", false},
           {"rpc/latency", "rpc/latency", "rpc/latency", false},
           {"a}b{c", "a}b{c", "a}b", false},          // the last '}' before the first '{'
           {"a{b}c{d}e", "ae{b}c{d}", "ae", false},  // first '{' to last '}'
           {"a{b", "a{b", "a", false},
           {"hidden", "hidden", "hidden", true},
           {"hidden{x=1}/y", "hidden/y{x=1}", "hidden/y", true},
           {"hidde", "hidde", "hidde", false},
           {"{x}y", "y{x}", "y", false},
       }) {
    StringVariable variable(c.name, nullptr, nullptr, &v);
    EXPECT_EQ(variable.name(), c.canonical) << c.name;
    EXPECT_EQ(CanonicalExportedName(c.name), c.canonical) << c.name;
    EXPECT_EQ(variable.display_name(), c.display) << c.name;
    EXPECT_EQ(variable.hidden(), c.hidden) << c.name;
    // Found by the name as given and by its canonical form.
    EXPECT_EQ(Read(c.name), "value") << c.name;
    EXPECT_EQ(Read(c.canonical), "value") << c.name;
    // Declared after the variable, so it is destroyed first and releases its hold. Reversing the
    // order would leave the variable's destructor waiting on this thread for ever.
    std::unique_ptr<ExportedVariableTestReader> by_display =
        ExportedVariableTestReader::FindByDisplayName(c.display);
    ASSERT_NE(by_display, nullptr) << c.name;
    EXPECT_EQ(&by_display->variable(), &variable) << c.name;
  }

  struct DocCase {
    const char* docstring;
    const char* kept;  // null: none
    const char* error;  // null: no ERROR line
  };
  // Built by hand with marker byte 1. The kept text starts after the marker.
  const std::string marked = std::string("\x01") + "x.cc:3: Help.";
  for (const DocCase& c : std::vector<DocCase>{
           {marked.c_str(), "x.cc:3: Help.", nullptr},
           {nullptr, nullptr, nullptr},
           {"", nullptr, nullptr},
           {"Help.", nullptr,
            "/polnix docstrings should be created with the EV_DOC macro.  Ignoring "
            "ev{a=1}/doc: \"Help.\""},
       }) {
    base_logging::LogCapture capture;
    StringVariable variable("ev{a=1}/doc", nullptr, c.docstring, &v);
    if (c.kept == nullptr) {
      EXPECT_EQ(variable.docstring(), nullptr);
    } else {
      ASSERT_NE(variable.docstring(), nullptr);
      EXPECT_STREQ(variable.docstring(), c.kept);
    }
    if (c.error == nullptr) {
      EXPECT_TRUE(capture.entries().empty());
    } else {
      ASSERT_EQ(capture.entries().size(), 1u);
      EXPECT_EQ(capture.entries()[0].severity, base_logging::ERROR);
      EXPECT_EQ(capture.entries()[0].message, c.error);
    }
    // A refused docstring does not stop registration.
    EXPECT_GE(variable.id(), 0);  // registered either way
  }
  StringVariable documented("ev-doc", nullptr, EV_DOC("Help."), &v);
  // The expectation spans two lines, so its __LINE__ is two below the line where EV_DOC was used.
  EXPECT_EQ(std::string(documented.docstring()),
            std::string(__FILE__) + ":" + std::to_string(__LINE__ - 2) + ": Help.");
}

// Trace: freeing second and then creating fourth reuses second's id. Freeing first and then third
// leaves third's id at the end of the free list, so fifth gets it and sixth gets first's. With no
// freed ids left, seventh takes the next new id, one past third's.
TEST(ExportedVariableTest, FreedIdsAreReusedLastFreedFirst) {
  const std::string v;
  auto first = std::make_unique<StringVariable>("ev-id1", nullptr, nullptr, &v);
  auto second = std::make_unique<StringVariable>("ev-id2", nullptr, nullptr, &v);
  auto third = std::make_unique<StringVariable>("ev-id3", nullptr, nullptr, &v);
  EXPECT_EQ(second->id(), first->id() + 1);
  EXPECT_EQ(third->id(), first->id() + 2);
  const int32_t second_id = second->id();
  second.reset();
  StringVariable fourth("ev-id4", nullptr, nullptr, &v);
  EXPECT_EQ(fourth.id(), second_id);
  const int32_t first_id = first->id(), third_id = third->id();
  first.reset();
  third.reset();
  StringVariable fifth("ev-id5", nullptr, nullptr, &v);
  StringVariable sixth("ev-id6", nullptr, nullptr, &v);
  EXPECT_EQ(fifth.id(), third_id);
  EXPECT_EQ(sixth.id(), first_id);
  StringVariable seventh("ev-id7", nullptr, nullptr, &v);
  EXPECT_EQ(seventh.id(), third_id + 1);
}

// The map keys view the characters of the first variable registered under
// a name; removing that variable moves the key to one that remains, so the
// name stays reachable (under AddressSanitizer a key left viewing the freed
// name would be a use after free at the next look-up).
TEST(ExportedVariableTest, SharedNamesStayReachableAsTheirVariablesGo) {
  // Three variables share the canonical name "ev-shared{k=1}" and one has k=2. All four share the
  // display name "ev-shared".
  const std::string a = "a", b = "b", c = "c";
  auto oldest = std::make_unique<StringVariable>("ev-shared{k=1}", nullptr, nullptr, &a);
  auto middle = std::make_unique<StringVariable>("ev-shared{k=1}", nullptr, nullptr, &b);
  auto newest = std::make_unique<StringVariable>("ev-shared{k=2}", nullptr, nullptr, &c);
  auto other = std::make_unique<StringVariable>("ev-shared{k=1}", nullptr, nullptr, &c);
  // The newest of the name wins, so the result is "other", which prints "c". After it goes,
  // "middle" is the newest.
  EXPECT_EQ(Read("ev-shared{k=1}"), "c");  // the newest of the name first
  other.reset();
  EXPECT_EQ(Read("ev-shared{k=1}"), "b");
  oldest.reset();  // its characters were the keys of both maps
  EXPECT_EQ(Read("ev-shared{k=1}"), "b");
  std::unique_ptr<ExportedVariableTestReader> shown =
      ExportedVariableTestReader::FindByDisplayName("ev-shared");
  ASSERT_NE(shown, nullptr);
  // The display-name lookup takes the lowest id. Ids can be reused freed ones, so which of the two
  // survivors holds the lower id is not fixed by the order of construction.
  EXPECT_THAT(&shown->variable(), AnyOf(middle.get(), newest.get()));
  // Released before middle is destroyed. Otherwise middle's destructor would wait on this thread
  // for this reader to let go.
  shown.reset();
  middle.reset();
  EXPECT_EQ(Read("ev-shared{k=1}"), "<none>");
  EXPECT_EQ(Read("ev-shared{k=2}"), "c");
  shown = ExportedVariableTestReader::FindByDisplayName("ev-shared");
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(&shown->variable(), newest.get());
  shown.reset();
  newest.reset();
  EXPECT_EQ(ExportedVariableTestReader::FindByDisplayName("ev-shared"), nullptr);
}

TEST(ExportedVariableTest, ValueIsReadAtEachPrintUnderTheMutex) {
  absl::Mutex mutex;
  int reads = 0;
  // The getter asserts the mutex is held, proving PrintValue reads the value under the variable's
  // mutex. The count shows one call per print and none at registration.
  StringVariable counter("ev-counter", &mutex, nullptr, [&] {
    mutex.AssertHeld();
    return std::to_string(++reads);
  });
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(Read("ev-counter"), "1");
  EXPECT_EQ(Read("ev-counter"), "2");
  std::string stored = "x";
  StringVariable stored_variable("ev-stored", nullptr, nullptr, &stored);
  // Only the pointer is stored, so the later assignment is what prints. It is quoted because of
  // its space.
  stored = "two words";
  EXPECT_EQ(Read("ev-stored"), "\"two words\"");
  // With neither a value nor a callable getter, the printed value is empty.
  StringVariable empty("ev-empty", nullptr, nullptr, std::function<std::string()>());
  EXPECT_EQ(Read("ev-empty"), "");
}

// The variable's destructor waits for a reader that holds it: the value
// can still be printed meanwhile, and the destructor returns once the
// reader lets go.
TEST(ExportedVariableTest, RemovalWaitsForTheReaderThatHoldsTheVariable) {
  const std::string value = "held";
  auto variable = std::make_unique<StringVariable>("ev-held", nullptr, nullptr, &value);
  // Holds the entry, so the destroyer thread blocks in removal until this reader lets go.
  std::unique_ptr<ExportedVariableTestReader> held = ExportedVariableTestReader::Find("ev-held");
  ASSERT_NE(held, nullptr);
  absl::Notification destroyed;
  std::thread destroyer([&] {
    variable.reset();
    destroyed.Notify();
  });
  // The wait is expected to time out, because the destructor is still blocked after 300 ms.
  EXPECT_FALSE(destroyed.WaitForNotificationWithTimeout(absl::Milliseconds(300)));
  // Removal takes the entry out of the indexes before it waits, so new lookups already miss it.
  EXPECT_EQ(Read("ev-held"), "<none>");  // out of the indexes already
  EXPECT_EQ(held->Print(), "held");
  // Dropping the hold wakes the waiting removal, and the destructor then returns.
  held.reset();
  EXPECT_TRUE(destroyed.WaitForNotificationWithTimeout(absl::Seconds(60)));
  destroyer.join();
}

// Variables come and go on several threads while readers find, hold and
// print them: every print is a whole value of a variable of that name, and
// the registry ends empty of them.
TEST(ExportedVariableTest, ConcurrentRegistrationReadingAndRemoval) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  const absl::Time deadline = absl::Now() + absl::Seconds(30);
  std::atomic<int> bad_prints{0}, prints{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread has its own mutex and its own "mine" name. "ev-race{t=0}" exists only while
    // thread 0's "mine" is alive, so that lookup sometimes misses.
    threads.emplace_back([&, t] {
      absl::Mutex mutex;
      const std::string own = absl::StrCat("ev-race{t=", t, "}");
      // The deadline bounds a slow run, so fewer than kRounds rounds may complete.
      for (int round = 0; round < kRounds && absl::Now() < deadline; ++round) {
        StringVariable shared("ev-race", &mutex, nullptr,
                              [t, round] { return absl::StrCat("t", t, " r", round); });
        auto mine = std::make_unique<StringVariable>(own, nullptr, nullptr,
                                                     [] { return std::string("mine"); });
        for (const char* name : {"ev-race", "ev-race{t=0}"}) {
          std::unique_ptr<ExportedVariableTestReader> held = ExportedVariableTestReader::Find(name);
          if (held == nullptr) continue;
          const std::string text = held->Print();
          ++prints;
          // A whole value is either "mine" or a quoted "tN rM". It is quoted because of its space,
          // so the shortest form is 7 bytes, "\"t0 r0\"".
          const bool whole = text == "mine" || (text.size() > 5 && text[0] == '"' &&
                                                text.back() == '"' && text[1] == 't');
          if (!whole) ++bad_prints;
        }
        // Every variable here has display name "ev-race", so any of them may be the one found.
        // Only the find is counted.
        if (std::unique_ptr<ExportedVariableTestReader> any =
                ExportedVariableTestReader::FindByDisplayName("ev-race")) {
          ++prints;
        }
        mine.reset();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(bad_prints.load(), 0);
  EXPECT_GT(prints.load(), 0);
  // Every variable was destroyed when its scope ended, so neither index may still hold the name.
  EXPECT_EQ(ExportedVariableTestReader::Find("ev-race"), nullptr);
  EXPECT_EQ(ExportedVariableTestReader::FindByDisplayName("ev-race"), nullptr);
}

// Kept out of line, so its name appears in the stack trace that the registration message carries.
ABSL_ATTRIBUTE_NOINLINE std::unique_ptr<StringVariable> MakeTracedVariable(
    const std::string* value) {
  return std::make_unique<StringVariable>("ev-traced", nullptr, nullptr, value);
}

TEST(ExportedVariableTest, RegistrationIsTracedAtVerbosityEight) {
  const std::string value;
  base_logging::LogCapture capture;
  absl::FlagSaver saver;
  absl::SetFlag(&FLAGS_v, 7);
  // At verbosity 7, neither creation nor destruction logs anything.
  MakeTracedVariable(&value).reset();
  EXPECT_TRUE(capture.entries().empty());
  absl::SetFlag(&FLAGS_v, 8);
  std::unique_ptr<StringVariable> traced = MakeTracedVariable(&value);
  absl::SetFlag(&FLAGS_v, 0);
  ASSERT_EQ(capture.entries().size(), 1u);
  const base_logging::LogCapture::Entry entry = capture.entries()[0];
  EXPECT_EQ(entry.severity, base_logging::INFO);
  EXPECT_EQ(entry.verbosity, 8);
  std::ostringstream address;
  // The logged address is that of the ExportedVariableList base, hence the cast before printing
  // it.
  address << static_cast<const void*>(static_cast<ExportedVariableList*>(traced.get()));
  EXPECT_THAT(entry.message,
              StartsWith("Creating exported variable list: " + address.str() +
                         "\nRegistered from: Stack trace:\n    @ "));
  EXPECT_THAT(entry.message, HasSubstr("MakeTracedVariable"));
}

// Destroys in its constructor. The inherited destructor then calls Destroy again, finds id_
// already -1 and fails the check.
class DestroyedTwice : public StringVariable {
 public:
  explicit DestroyedTwice(const std::string* v) : StringVariable("ev-twice", nullptr, nullptr, v) {
    Destroy();
  }
};

TEST(ExportedVariableDeathTest, SecondDestroyIsFatal) {
  const std::string v;
  // The parentheses are escaped because the expected message is a regular expression.
  EXPECT_DEATH({ DestroyedTwice twice(&v); },
               "Check failed: id_ >= 0 Destroy\\(\\) called twice, maybe an ODR problem. ");
}

}  // namespace
