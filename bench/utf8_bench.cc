// IsStructurallyValidUtf8 in bytes per second on 1 MiB of ASCII and of mixed
// text (one to four bytes per code point), against a byte-at-a-time
// reference decoder that checks the same rules.
#include <cstdint>
#include <random>
#include <string>

#include "benchmark/benchmark.h"
#include "util/utf8/unilib.h"

namespace {

// The reference: one byte per step, a table-free state machine.
bool ByteAtATime(const std::string& text) {
  int need = 0;
  unsigned char low = 0x80, high = 0xBF;
  for (unsigned char c : text) {
    if (need == 0) {
      if (c < 0x80) continue;
      low = 0x80;
      high = 0xBF;
      if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
      } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
      } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
      } else {
        return false;
      }
      continue;
    }
    if (c < low || c > high) return false;
    low = 0x80;
    high = 0xBF;
    --need;
  }
  return need == 0;
}

std::string Text(bool mixed) {
  std::mt19937 random(7);
  std::string text;
  while (text.size() < (1 << 20)) {
    if (!mixed || random() % 4 == 0) {
      text.push_back(static_cast<char>('a' + random() % 26));
      continue;
    }
    // U+00E9, U+20AC, U+1F600 by turns.
    static const char* const kPoints[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
    text += kPoints[random() % 3];
  }
  return text;
}

void BM_IsStructurallyValidUtf8(benchmark::State& state) {
  const std::string text = Text(state.range(0) != 0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(IsStructurallyValidUtf8(text.data(), static_cast<int32_t>(text.size())));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(state.range(0) != 0 ? "mixed" : "ascii");
}
BENCHMARK(BM_IsStructurallyValidUtf8)->Arg(0)->Arg(1);

void BM_ByteAtATimeReference(benchmark::State& state) {
  const std::string text = Text(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(ByteAtATime(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(state.range(0) != 0 ? "mixed" : "ascii");
}
BENCHMARK(BM_ByteAtATimeReference)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
