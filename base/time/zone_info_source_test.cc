#include "base/time/zone_info_source.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_split.h"
#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "base/child_process_test_util.h"
#include "base/time/zone_info_table.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace base_time {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr char kWarning[] = "RAW: Falling back to critical America/Los_Angeles zoneinfo data";

int CountOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The program's factory is the one the time library calls: the library's own
// would find no file named "crit:America/Los_Angeles". Loading it twice
// reads the data once (the library keeps loaded zones), with one warning.
TEST(ZoneInfoHookTest, LibraryLoadsThroughTheProgramsFactory) {
  testing::internal::CaptureStderr();
  absl::TimeZone first, second;
  const bool loaded = absl::LoadTimeZone("crit:America/Los_Angeles", &first);
  const bool again = absl::LoadTimeZone("crit:America/Los_Angeles", &second);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(loaded) << err;
  ASSERT_TRUE(again);
  EXPECT_EQ(CountOf(err, kWarning), 1) << err;
  EXPECT_EQ(CountOf(err, "RAW: "), 1) << err;
  // Summer and winter in Los Angeles.
  const absl::Time july = absl::FromCivil(absl::CivilSecond(2024, 7, 1, 12, 0, 0), absl::UTCTimeZone());
  const absl::Time january = absl::FromCivil(absl::CivilSecond(2024, 1, 1, 12, 0, 0), absl::UTCTimeZone());
  EXPECT_EQ(first.At(july).cs, absl::CivilSecond(2024, 7, 1, 5, 0, 0));
  EXPECT_EQ(std::string(first.At(july).zone_abbr), "PDT");
  EXPECT_EQ(first.At(january).cs, absl::CivilSecond(2024, 1, 1, 4, 0, 0));
  EXPECT_EQ(std::string(first.At(january).zone_abbr), "PST");
}

TEST(ZoneInfoHookTest, EtcUnknownIsEtcGmt) {
  absl::TimeZone unknown, gmt;
  ASSERT_TRUE(absl::LoadTimeZone("Etc/Unknown", &unknown));
  ASSERT_TRUE(absl::LoadTimeZone("Etc/GMT", &gmt));
  for (int64_t s : {int64_t{-2'000'000'000}, int64_t{0}, int64_t{1'700'000'000}, int64_t{4'000'000'000}}) {
    const absl::Time t = absl::FromUnixSeconds(s);
    const absl::TimeZone::CivilInfo a = unknown.At(t), b = gmt.At(t);
    EXPECT_EQ(a.cs, b.cs) << s;
    EXPECT_EQ(a.offset, b.offset) << s;
    EXPECT_EQ(a.is_dst, b.is_dst) << s;
    EXPECT_EQ(std::string(a.zone_abbr), std::string(b.zone_abbr)) << s;
  }
}

// A stand-in for the library's fallback: records the names it is asked for
// and serves the listed ones with a few bytes of its own.
struct RecordingFallback {
  std::vector<std::string> serves;
  std::vector<std::string> asked;
  FallbackZoneInfoSourceFactory Factory() {
    return [this](const std::string& name) -> std::unique_ptr<ZoneInfoSource> {
      asked.push_back(name);
      for (const std::string& s : serves) {
        if (s == name) return std::make_unique<MemZoneInfoSource>(kFallbackBytes, 4);
      }
      return nullptr;
    };
  }
  static constexpr unsigned char kFallbackBytes[4] = {'f', 'a', 'l', 'l'};
};

enum class Served { kFallback, kCritical, kNothing };

TEST(ZoneInfoSourceFactoryTest, Steps) {
  struct Case {
    std::string name;
    std::vector<std::string> fallback_serves;
    std::vector<std::string> fallback_asked;
    Served served;
    int warnings;
  };
  const Case cases[] = {
      // The system's file wins; no warning.
      {"America/Los_Angeles", {"America/Los_Angeles"}, {"America/Los_Angeles"}, Served::kFallback, 0},
      // A system without the file: the critical copy, with a warning.
      {"America/Los_Angeles", {}, {"America/Los_Angeles"}, Served::kCritical, 1},
      // The fallback sees the full name; the prefix is dropped for the table.
      {"crit:America/Los_Angeles", {}, {"crit:America/Los_Angeles"}, Served::kCritical, 1},
      // ...and a fallback that knows the prefixed name serves first.
      {"crit:America/Los_Angeles", {"crit:America/Los_Angeles"}, {"crit:America/Los_Angeles"},
       Served::kFallback, 0},
      // Etc/Unknown is asked for as Etc/GMT.
      {"Etc/Unknown", {"Etc/GMT"}, {"Etc/GMT"}, Served::kFallback, 0},
      // No general table: "mem:" reaches the fallback unchanged, and is no
      // critical name either.
      {"mem:America/Los_Angeles", {}, {"mem:America/Los_Angeles"}, Served::kNothing, 0},
      {"crit:Europe/Paris", {}, {"crit:Europe/Paris"}, Served::kNothing, 0},
      {"Nowhere/Zone", {}, {"Nowhere/Zone"}, Served::kNothing, 0},
      // Names near the table's one entry do not match it.
      {"America/Los_Angele", {}, {"America/Los_Angele"}, Served::kNothing, 0},
      {"crit:America/Los_Angeles ", {}, {"crit:America/Los_Angeles "}, Served::kNothing, 0},
      {"crit:crit:America/Los_Angeles", {}, {"crit:crit:America/Los_Angeles"}, Served::kNothing, 0},
  };
  for (const Case& c : cases) {
    RecordingFallback fallback{c.fallback_serves, {}};
    testing::internal::CaptureStderr();
    std::unique_ptr<ZoneInfoSource> source = ZoneInfoSourceFactory(c.name, fallback.Factory());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(fallback.asked, ElementsAreArray(c.fallback_asked)) << c.name;
    EXPECT_EQ(CountOf(err, "Falling back to critical"), c.warnings) << c.name << ": " << err;
    switch (c.served) {
      case Served::kNothing:
        EXPECT_EQ(source, nullptr) << c.name;
        break;
      case Served::kFallback: {
        ASSERT_NE(source, nullptr) << c.name;
        EXPECT_EQ(dynamic_cast<CriticalZoneInfoSource*>(source.get()), nullptr) << c.name;
        char buf[8];
        EXPECT_EQ(std::string(buf, source->Read(buf, sizeof buf)), "fall") << c.name;
        break;
      }
      case Served::kCritical: {
        ASSERT_NE(source, nullptr) << c.name;
        EXPECT_NE(dynamic_cast<CriticalZoneInfoSource*>(source.get()), nullptr) << c.name;
        EXPECT_THAT(err, ::testing::HasSubstr(kWarning));
        break;
      }
    }
  }
}

// Each use of the critical data warns again.
TEST(ZoneInfoSourceFactoryTest, OneWarningPerUse) {
  RecordingFallback fallback;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(ZoneInfoSourceFactory("crit:America/Los_Angeles", fallback.Factory()), nullptr);
  }
  EXPECT_EQ(CountOf(testing::internal::GetCapturedStderr(), kWarning), 3);
}

TEST(CriticalZoneInfoTest, OneTzifVersion2Entry) {
  ASSERT_EQ(kCriticalZoneInfoSize, 1u);
  EXPECT_STREQ(kCriticalZoneInfo[0].name, "America/Los_Angeles");
  EXPECT_EQ(kCriticalZoneInfo[0].size, 2852u);
  EXPECT_EQ(std::memcmp(kCriticalZoneInfo[0].data, "TZif2", 5), 0);
}

TEST(MemZoneInfoSourceTest, ReadsAndSkipsStopAtTheEnd) {
  RecordingFallback fallback;
  testing::internal::CaptureStderr();
  std::unique_ptr<ZoneInfoSource> source =
      ZoneInfoSourceFactory("crit:America/Los_Angeles", fallback.Factory());
  testing::internal::GetCapturedStderr();
  ASSERT_NE(source, nullptr);
  std::vector<char> buf(4000);
  EXPECT_EQ(source->Read(buf.data(), buf.size()), 2852u);
  EXPECT_EQ(std::memcmp(buf.data(), kCriticalZoneInfo[0].data, 2852), 0);
  EXPECT_EQ(source->Read(buf.data(), buf.size()), 0u);
  EXPECT_EQ(source->Skip(10), 0);
  EXPECT_EQ(source->Read(buf.data(), buf.size()), 0u);
  EXPECT_EQ(source->Version(), "");

  // Skips move within the data and stop at its end, always reporting 0.
  const unsigned char data[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  MemZoneInfoSource mem(data, sizeof data);
  char out[16];
  ASSERT_EQ(mem.Read(out, 2), 2u);
  EXPECT_EQ(mem.Skip(3), 0);
  ASSERT_EQ(mem.Read(out, 1), 1u);
  EXPECT_EQ(out[0], 5);
  EXPECT_EQ(mem.Skip(1000), 0);
  EXPECT_EQ(mem.Read(out, sizeof out), 0u);
  EXPECT_EQ(mem.Skip(0), 0);
}

// One line of `zdump -v`: "<zone>  Sun Mar 10 10:00:00 2024 UT = Sun Mar 10
// 03:00:00 2024 PDT isdst=1 gmtoff=-25200".
struct ZdumpLine {
  absl::Time ut;
  absl::CivilSecond local;
  std::string abbr;
  bool is_dst;
  int offset;
};

bool ParseCivil(const char* month, int day, int h, int m, int s, int year, absl::CivilSecond* out) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i) {
    if (std::strcmp(month, kMonths[i]) == 0) {
      *out = absl::CivilSecond(year, i + 1, day, h, m, s);
      return true;
    }
  }
  return false;
}

bool ParseZdumpLine(const std::string& line, ZdumpLine* out) {
  char zone[64], ut_month[4], local_month[4], abbr[16];
  int ud, uh, um, us, uy, ld, lh, lm, ls, ly, dst, offset;
  if (std::sscanf(line.c_str(),
                  "%63s %*3s %3s %d %d:%d:%d %d UT = %*3s %3s %d %d:%d:%d %d %15s isdst=%d gmtoff=%d",
                  zone, ut_month, &ud, &uh, &um, &us, &uy, local_month, &ld, &lh, &lm, &ls, &ly,
                  abbr, &dst, &offset) != 16) {
    return false;
  }
  absl::CivilSecond ut;
  if (!ParseCivil(ut_month, ud, uh, um, us, uy, &ut) ||
      !ParseCivil(local_month, ld, lh, lm, ls, ly, &out->local)) {
    return false;
  }
  out->ut = absl::FromCivil(ut, absl::UTCTimeZone());
  out->abbr = abbr;
  out->is_dst = dst != 0;
  out->offset = offset;
  return true;
}

// The compiled-in copy converts every instant zdump lists for the zone (the
// two sides of each transition, 1800 to 2100, past the data's last explicit
// transition into the rule of its footer) as the system's tools do.
TEST(CriticalZoneInfoTest, ConversionsMatchZdump) {
  const base_testing::ChildResult r =
      base_testing::RunChild({"zdump", "-v", "-c", "1800,2100", "America/Los_Angeles"});
  if (r.wait_status == -1 || !WIFEXITED(r.wait_status) || WEXITSTATUS(r.wait_status) == 127) {
    GTEST_SKIP() << "zdump (libc-bin) could not be run: " << r.stderr_text;
  }
  ASSERT_EQ(WEXITSTATUS(r.wait_status), 0) << r.stderr_text;

  absl::TimeZone tz;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(absl::LoadTimeZone("crit:America/Los_Angeles", &tz));
  testing::internal::GetCapturedStderr();

  int compared = 0;
  int last_year = 0;
  for (absl::string_view line : absl::StrSplit(r.stdout_text, '\n')) {
    if (!absl::StrContains(line, " UT = ")) continue;  // the "= NULL" bounds
    ZdumpLine z;
    ASSERT_TRUE(ParseZdumpLine(std::string(line), &z)) << line;
    const absl::TimeZone::CivilInfo ci = tz.At(z.ut);
    EXPECT_EQ(ci.cs, z.local) << line;
    EXPECT_EQ(ci.offset, z.offset) << line;
    EXPECT_EQ(ci.is_dst, z.is_dst) << line;
    EXPECT_EQ(std::string(ci.zone_abbr), z.abbr) << line;
    last_year = static_cast<int>(absl::ToCivilYear(z.ut, absl::UTCTimeZone()).year());
    ++compared;
  }
  EXPECT_GT(compared, 400) << r.stdout_text;
  EXPECT_GE(last_year, 2099);
}

}  // namespace
}  // namespace base_time
