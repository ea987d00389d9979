// Prints how ProdHostname parses each name of its input: one name per line,
// written as hexadecimal pairs (so that any byte, a newline included, can be
// given), answered by one line "<parsed> <letter_prefix_end> <number_start>
// <machine_end> <suffix_start> <name_end> <dot> <colon>" with <parsed> 1 or
// 0. A line that is not hexadecimal is answered "error". The differential
// test against a regular-expression form of the grammar drives it.
#include <algorithm>
#include <iostream>
#include <string>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "production/machine_locality/lib/prodhostname.h"

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  std::string name;
  while (std::getline(std::cin, line)) {
    if (line.size() % 2 != 0 || !std::all_of(line.begin(), line.end(), absl::ascii_isxdigit)) {
      std::cout << "error\n";
      continue;
    }
    name = absl::HexStringToBytes(line);
    ProdHostname::Boundaries b;
    const bool parsed = ProdHostname::Scan(name.data(), name.size(), &b);
    const ProdHostname host(name);
    // The object and the scan must agree; the object's positions are printed.
    if (parsed != (host.machine_end() != 0)) {
      std::cout << "error\n";
      continue;
    }
    std::cout << (parsed ? 1 : 0) << ' ' << host.letter_prefix_end() << ' ' << host.number_start()
              << ' ' << host.machine_end() << ' ' << host.suffix_start() << ' ' << host.name_end()
              << ' ' << host.dot() << ' ' << host.colon() << '\n';
  }
  return 0;
}
