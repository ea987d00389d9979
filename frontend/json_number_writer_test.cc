#include "frontend/json_number_writer.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "json/value.h"
#include "json/writer.h"

namespace frontend {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// jsoncpp's own text of `value` with the reply writer's settings: the
// reference every direct text must equal.
std::string JsoncppText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["precision"] = 16;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

std::string DoubleText(double value) {
  std::string text;
  AppendJsonDouble(value, &text);
  return text;
}

std::string DoubleText(double value, int digits) {
  std::string text;
  AppendJsonDouble(value, digits, &text);
  return text;
}

double FromBits(uint64_t bits) {
  double value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

TEST(JsonNumberWriterTest, DoubleTable) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1, "1.0"},
      {-1, "-1.0"},
      {100, "100.0"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.3"},
      {static_cast<double>(0.1f), "0.1000000014901161"},
      {2.0 / 3.0, "0.6666666666666666"},
      {1e15, "1000000000000000.0"},
      {9999999999999998, "9999999999999998.0"},
      {1e16, "1e+16"},
      {123456789012345678.0, "1.234567890123457e+17"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {1.5e300, "1.5e+300"},
      {0.0001, "0.0001"},
      {0.0001234, "0.0001234"},
      {1e-5, "1e-05"},
      {2.5e-7, "2.5e-07"},
      // Rounding at the sixteenth digit may move the exponent.
      {9999999999999999.0, "1e+16"},
      {0.000099999999999999999, "0.0001"},
      // Exact ties go to the even digit.
      {1234567890123456.5, "1234567890123456.0"},
      {1234567890123457.5, "1234567890123458.0"},
      {std::numeric_limits<double>::max(), "1.797693134862316e+308"},
      {-std::numeric_limits<double>::max(), "-1.797693134862316e+308"},
      {std::numeric_limits<double>::min(), "2.225073858507201e-308"},
      {-std::numeric_limits<double>::denorm_min(), "-4.940656458412465e-324"},
      {kNaN, "null"},
      {-kNaN, "null"},
      {kInf, "1e+9999"},
      {-kInf, "-1e+9999"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DoubleText(c.value), c.text) << c.text;
    // The table is jsoncpp's own behaviour.
    EXPECT_EQ(JsoncppText(Json::Value(c.value)), c.text) << c.text;
  }
}

TEST(JsonNumberWriterTest, IntegerAndArrayTable) {
  std::string text;
  AppendJsonInt(std::numeric_limits<int64_t>::min(), &text);
  EXPECT_EQ(text, "-9223372036854775808");

  text.clear();
  AppendJsonArray(absl::Span<const double>(), &text);
  EXPECT_EQ(text, "[]");
  text = "x";
  AppendJsonArray(std::vector<double>{1, 0.5, kNaN, -0.0}, &text);
  EXPECT_EQ(text, "x[1.0,0.5,null,-0.0]");

  text.clear();
  AppendJsonArray(std::vector<int32_t>{0, -2147483647 - 1, 2147483647}, &text);
  EXPECT_EQ(text, "[0,-2147483648,2147483647]");
  text.clear();
  AppendJsonArray(absl::Span<const int32_t>(), &text);
  EXPECT_EQ(text, "[]");
  text.clear();
  AppendJsonArray(std::vector<int64_t>{std::numeric_limits<int64_t>::max(), -1}, &text);
  EXPECT_EQ(text, "[9223372036854775807,-1]");
}

// Doubles of every kind the writer can meet, with the edge cases mixed in.
std::vector<double> MixedDoubles(size_t count, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<double> values;
  values.reserve(count);
  const double specials[] = {0.0, -0.0, kNaN, kInf, -kInf,
                             std::numeric_limits<double>::max(),
                             std::numeric_limits<double>::min(),
                             std::numeric_limits<double>::denorm_min(),
                             std::numeric_limits<double>::epsilon()};
  while (values.size() < count) {
    const int kind = static_cast<int>(rng() % 10);
    const double sign = (rng() & 1) ? -1.0 : 1.0;
    switch (kind) {
      case 0:  // any bit pattern (NaNs, infinities and subnormals included)
        values.push_back(FromBits(rng()));
        break;
      case 1:  // fractions such as densities
        values.push_back(unit(rng));
        break;
      case 2:  // integers, exact and beyond 2^53
        values.push_back(sign * static_cast<double>(rng() >> (rng() % 64)));
        break;
      case 3:  // short decimals: k / 10^j and k * 10^j
        values.push_back(sign * static_cast<double>(rng() % 100000) *
                         std::pow(10.0, static_cast<int>(rng() % 41) - 20));
        break;
      case 4: {  // halves between 2^50 and 2^53: exact ties at 16 digits
        const double base = std::ldexp(1.0, 50 + static_cast<int>(rng() % 3));
        values.push_back(sign * (base + static_cast<double>(rng() % (1u << 30)) + 0.5));
        break;
      }
      case 5: {  // neighbours of powers of ten, where the notation switches
        double value = std::pow(10.0, static_cast<int>(rng() % 50) - 25);
        for (int steps = static_cast<int>(rng() % 5); steps > 0; --steps) {
          value = std::nextafter(value, (rng() & 1) ? kInf : 0.0);
        }
        values.push_back(sign * value);
        break;
      }
      case 6:  // values of 16 and 17 significant digits near x.5 boundaries
        values.push_back(sign * (static_cast<double>(rng() % 10000000000000000ull) +
                                 (rng() & 1 ? 0.5 : 0.25)) *
                         std::pow(10.0, static_cast<int>(rng() % 31) - 30));
        break;
      case 7:  // single-precision values widened
        values.push_back(static_cast<double>(static_cast<float>(unit(rng) * 1000)));
        break;
      case 8:  // tiny and huge magnitudes
        values.push_back(sign * unit(rng) *
                         std::pow(10.0, (rng() & 1) ? 300 + rng() % 9 : -300.0 - rng() % 24));
        break;
      default:
        values.push_back(specials[rng() % (sizeof(specials) / sizeof(specials[0]))]);
        break;
    }
  }
  return values;
}

TEST(JsonNumberWriterTest, DoublesMatchJsoncppOneByOne) {
  const std::vector<double> values = MixedDoubles(200000, 1);
  int mismatches = 0;
  for (const double value : values) {
    const std::string expected = JsoncppText(Json::Value(value));
    const std::string actual = DoubleText(value);
    if (actual != expected && ++mismatches <= 20) {
      uint64_t bits;
      std::memcpy(&bits, &value, sizeof(bits));
      ADD_FAILURE() << "bits " << std::hex << bits << ": " << actual << " != " << expected;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// The reference of the reply's double text: printf "%.16g" (or as many
// digits as asked), ".0" appended
// when the text has neither a point nor an exponent; NaN and the
// infinities as the reply writer spells them.
std::string SnprintfText(double value, int digits = 16) {
  if (std::isnan(value)) return "null";
  if (std::isinf(value)) return value < 0 ? "-1e+9999" : "1e+9999";
  char buffer[40];
  const int n = std::snprintf(buffer, sizeof(buffer), "%.*g", digits, value);
  std::string text(buffer, n);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// At least 10^7 doubles of every kind against snprintf. Under the
// sanitizers, where each formatting costs some microseconds, a tenth of
// them; the Release benchmark build checks the full count
// (BM_FormatterMatchesSnprintf in bench/reply_encoding_bench.cc).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kDifferentialCount = 1000000;
#else
constexpr size_t kDifferentialCount = 10000000;
#endif

TEST(JsonNumberWriterTest, DoublesMatchSnprintf) {
  // Edges: zeros, the notation switches at 1e-5 and 1e16, 16-digit ties,
  // the extremes of the range, widened floats.
  const double edges[] = {0.0, -0.0, kNaN, -kNaN, kInf, -kInf, 1e-5, 9.999999999999999e-5,
                          1e-4, 0.0001000000000000001, 1e15, 9999999999999998.0,
                          9999999999999999.0, 1e16, 1e16 + 2, 1e21, 1e22, 1e23,
                          std::numeric_limits<double>::max(),
                          std::numeric_limits<double>::min(),
                          std::numeric_limits<double>::denorm_min(),
                          std::numeric_limits<double>::epsilon(), 0.5, 0.1, 1.0 / 3,
                          5e-324, 2.2250738585072009e-308, 4503599627370496.5,
                          9007199254740993.0, static_cast<double>(0.1f), 123456789012345.67};
  for (const double value : edges) {
    EXPECT_EQ(DoubleText(value), SnprintfText(value)) << value;
    EXPECT_EQ(DoubleText(-value), SnprintfText(-value)) << -value;
    EXPECT_EQ(DoubleText(value, 17), SnprintfText(value, 17)) << value;
    EXPECT_EQ(DoubleText(-value, 17), SnprintfText(-value, 17)) << -value;
  }
  size_t checked = 0;
  int mismatches = 0;
  for (uint32_t seed = 100; checked < kDifferentialCount; ++seed) {
    for (const double value : MixedDoubles(100000, seed)) {
      ++checked;
      // The reply's 16 digits, and the 17 of a double read as text.
      for (const int digits : {16, 17}) {
        const std::string actual = DoubleText(value, digits);
        const std::string expected = SnprintfText(value, digits);
        if (actual != expected && ++mismatches <= 20) {
          uint64_t bits;
          std::memcpy(&bits, &value, sizeof(bits));
          ADD_FAILURE() << "bits " << std::hex << bits << ", " << std::dec << digits
                        << " digits: " << actual << " != " << expected;
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0) << "of " << checked;
}

// 17 digits are jsoncpp's own text of a double read as text
// (Json::valueToString with 17 significant digits).
TEST(JsonNumberWriterTest, SeventeenDigitsMatchJsoncppValueToString) {
  int mismatches = 0;
  for (const double value : MixedDoubles(200000, 3)) {
    const std::string expected =
        Json::valueToString(value, 17, Json::PrecisionType::significantDigits);
    const std::string actual = DoubleText(value, 17);
    if (actual != expected && ++mismatches <= 20) {
      ADD_FAILURE() << actual << " != " << expected;
    }
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(DoubleText(0.1 + 0.2, 17), "0.30000000000000004");
  EXPECT_EQ(DoubleText(3, 17), "3.0");
  EXPECT_EQ(DoubleText(-std::numeric_limits<double>::min(), 17), "-2.2250738585072014e-308");
}

TEST(JsonNumberWriterTest, ArraysMatchJsoncpp) {
  std::mt19937 rng(7);
  for (const size_t size : {size_t{0}, size_t{1}, size_t{2}, size_t{25}, size_t{26},
                            size_t{1000}, size_t{50000}}) {
    const std::vector<double> doubles = MixedDoubles(size, static_cast<uint32_t>(size));
    Json::Value double_array(Json::arrayValue);
    for (const double value : doubles) double_array.append(value);
    std::string text;
    AppendJsonArray(doubles, &text);
    EXPECT_EQ(text, JsoncppText(double_array)) << size;

    std::vector<int32_t> ints(size);
    std::vector<int64_t> longs(size);
    Json::Value int_array(Json::arrayValue);
    Json::Value long_array(Json::arrayValue);
    for (size_t i = 0; i < size; ++i) {
      ints[i] = static_cast<int32_t>(rng()) >> (rng() % 32);
      longs[i] = static_cast<int64_t>((uint64_t{rng()} << 32) | rng()) >> (rng() % 64);
      int_array.append(ints[i]);
      long_array.append(static_cast<Json::Int64>(longs[i]));
    }
    text.clear();
    AppendJsonArray(ints, &text);
    EXPECT_EQ(text, JsoncppText(int_array)) << size;
    text.clear();
    AppendJsonArray(longs, &text);
    EXPECT_EQ(text, JsoncppText(long_array)) << size;
  }
}

}  // namespace
}  // namespace frontend
