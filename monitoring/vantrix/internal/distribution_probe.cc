// Prints what the bucketers and the distribution conversion make of their
// input, for tests that check them from outside the process against a
// reference computed apart. One request per line on standard input, one
// answer line per request on standard output; log lines go to standard
// error (logging is not initialised, so every line reaches it).
//
//   bounds <num_finite_buckets> <width> <growth_factor> <scale_factor>
//   custom <bound> ...
//     -> "layout nfb=<n> custom=<0|1> lb=<bits>,<bits>,..."
//        every lower bound, then the last upper bound, as the 16 hexadecimal
//        digits of the double
//   convert <DistributionProto in text format, on one line>
//     -> "ok count=<c> mean=<bits> ssd=<bits> nfb=<n> custom=<0|1>
//         counts=<c0>,<c1>,... exemplars=<slot>:<value bits>,..."
//        or "fail" (the conversion returned false), or "parse-error"
//   (numbers as strtod and strtol read them: "nan", "inf", "1e300")
// Each conversion starts from a new Distribution.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "google/protobuf/text_format.h"
#include "monitoring/vantrix/internal/distribution.h"
#include "monitoring/vantrix/proto/distribution.pb.h"
#include "monitoring/vantrix/proto/exemplar_extensions.pb.h"
#include "monitoring/vantrix/public/bucketer.h"

namespace {

using monitoring::vantrix::Bucketer;
using monitoring::vantrix::Distribution;
using monitoring::vantrix::DistributionProto;

std::string Bits(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return absl::StrFormat("%016x", bits);
}

std::string LayoutKind(const Bucketer* b) {
  return absl::StrCat("nfb=", b->num_finite_buckets(), " custom=", b->custom() ? 1 : 0);
}

std::string Layout(const Bucketer* b) {
  std::vector<std::string> bounds;
  for (int bn = 0; bn < b->num_buckets(); ++bn) bounds.push_back(Bits(b->lower_bound(bn)));
  bounds.push_back(Bits(b->upper_bound(b->num_buckets() - 1)));
  return absl::StrCat(LayoutKind(b), " lb=", absl::StrJoin(bounds, ","));
}

double ParseDouble(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

std::string Answer(absl::string_view line) {
  const size_t space = line.find(' ');
  const absl::string_view command = line.substr(0, space);
  const absl::string_view rest = space == absl::string_view::npos ? "" : line.substr(space + 1);
  if (command == "bounds") {
    std::vector<std::string> args = absl::StrSplit(rest, ' ', absl::SkipEmpty());
    if (args.size() != 4) return "usage";
    return absl::StrCat("layout ",
                        Layout(Bucketer::Get(std::strtol(args[0].c_str(), nullptr, 10),
                                             ParseDouble(args[1]), ParseDouble(args[2]),
                                             ParseDouble(args[3]))));
  }
  if (command == "custom") {
    std::vector<double> bounds;
    for (absl::string_view arg : absl::StrSplit(rest, ' ', absl::SkipEmpty())) {
      bounds.push_back(ParseDouble(std::string(arg)));
    }
    return absl::StrCat("layout ", Layout(Bucketer::GetCustom(bounds)));
  }
  if (command == "convert") {
    DistributionProto proto;
    google::protobuf::TextFormat::Parser parser;
    parser.AllowPartialMessage(true);
    if (!parser.ParseFromString(std::string(rest), &proto)) return "parse-error";
    Distribution distribution;
    if (!distribution.FromProto(proto)) return "fail";
    std::vector<std::string> exemplars;
    for (int slot = 0; slot < distribution.num_exemplar_slots(); ++slot) {
      if (const auto* e = distribution.exemplar(slot)) {
        exemplars.push_back(absl::StrCat(slot, ":", Bits(e->value())));
      }
    }
    return absl::StrCat("ok count=", distribution.count(), " mean=", Bits(distribution.mean()),
                        " ssd=", Bits(distribution.sum_of_squared_deviation()), " ",
                        LayoutKind(distribution.bucketer()),
                        " counts=", absl::StrJoin(distribution.bucket_counts(), ","),
                        " exemplars=", absl::StrJoin(exemplars, ","));
  }
  return "usage";
}

}  // namespace

int main(int argc, char** argv) {
  std::ifstream file;
  if (argc > 1) {
    file.open(argv[1]);
    if (!file) {
      std::cerr << "cannot read " << argv[1] << "\n";
      return 2;
    }
  }
  std::istream& in = argc > 1 ? file : std::cin;
  std::string line;
  while (std::getline(in, line)) {
    std::cout << Answer(line) << "\n";
  }
  std::cout.flush();
  return 0;
}
