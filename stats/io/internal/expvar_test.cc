#include "stats/io/internal/expvar.h"

#include <memory>
#include <string>

#include "base/log_capture.h"
#include "gtest/gtest.h"

namespace {

std::string Read(absl::string_view name) {
  std::string out;
  return PrintExportedVariable(name, &out) ? out : "<none>";
}

TEST(ExportedVariableTest, RegisteredByNameNewestFirstAndRemovedWithTheObject) {
  const std::string first = "one", second = std::string("two\0hidden", 10);
  auto a = std::make_unique<ExportedVariable<std::string>>("ev-test{x=1}", nullptr, nullptr,
                                                           &first);
  EXPECT_GE(a->id(), 0);
  EXPECT_EQ(a->display_name(), "ev-test");
  EXPECT_EQ(Read("ev-test{x=1}"), "one");
  auto b = std::make_unique<ExportedVariable<std::string>>("ev-test{x=1}", nullptr, nullptr,
                                                           &second);
  EXPECT_EQ(Read("ev-test{x=1}"), "two");  // newest first, up to the NUL
  const int32_t freed = b->id();
  b.reset();
  EXPECT_EQ(Read("ev-test{x=1}"), "one");
  ExportedVariable<std::string> c("ev-other", nullptr, nullptr, &first);
  EXPECT_EQ(c.id(), freed);  // ids are reused
  a.reset();
  EXPECT_EQ(Read("ev-test{x=1}"), "<none>");
}

TEST(ExportedVariableTest, GetterRunsAtEveryReadUnderTheMutex) {
  absl::Mutex mutex;
  int reads = 0;
  ExportedVariable<std::string> counter("ev-counter", &mutex, nullptr, [&] {
    mutex.AssertHeld();
    return std::to_string(++reads);
  });
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(Read("ev-counter"), "1");
  EXPECT_EQ(Read("ev-counter"), "2");
}

TEST(ExportedVariableTest, DocstringsComeFromEvDoc) {
  base_logging::LogCapture capture;
  const std::string v;
  ExportedVariable<std::string> documented("ev-doc", nullptr, EV_DOC("Help."), &v);
  EXPECT_EQ(std::string(documented.docstring()),
            std::string(__FILE__) + ":" + std::to_string(__LINE__ - 2) + ": Help.");
  ExportedVariable<std::string> plain("ev-plain", nullptr, "Help.", &v);
  EXPECT_EQ(plain.docstring(), nullptr);
  ExportedVariable<std::string> none("ev-none", nullptr, "", &v);
  EXPECT_EQ(none.docstring(), nullptr);
  ASSERT_EQ(capture.entries().size(), 1u);
  EXPECT_EQ(capture.entries()[0].severity, base_logging::ERROR);
  EXPECT_EQ(capture.entries()[0].message,
            "/polnix docstrings should be created with the EV_DOC macro.  Ignoring ev-plain: "
            "\"Help.\"");
}

class DestroyedTwice : public ExportedVariable<std::string> {
 public:
  explicit DestroyedTwice(const std::string* v) : ExportedVariable("ev-twice", nullptr, nullptr, v) {
    Destroy();
  }
};

TEST(ExportedVariableDeathTest, SecondDestroyIsFatal) {
  const std::string v;
  EXPECT_DEATH({ DestroyedTwice twice(&v); },
               "Check failed: id_ >= 0 Destroy\\(\\) called twice, maybe an ODR problem.");
}

}  // namespace
