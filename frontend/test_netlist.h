// Test helper: the small netlist under frontend/testdata.
//
// tiny_netlist.pb.txt has six nodes: 0 "P0" (port, side LEFT), 1 "M0"
// (hard macro 8 x 7), 2 "M0/P1" and 3 "M0/P2" (its pins), 4 "S0" and 5 "S1"
// (standard cells 2 x 1). Nets: P0 -> M0/P1, M0/P2 -> S0 S1, S0 -> S1 and
// S1 -> P0 (weight 2). The total area is 60, so the canvas is 10 x 10.
#ifndef FRONTEND_TEST_NETLIST_H_
#define FRONTEND_TEST_NETLIST_H_

#include <cstdlib>
#include <string>

namespace frontend {

// Path of the small test netlist. REQUIRES: TEST_SRCDIR is set (CTest sets
// it to the source root).
inline std::string TinyNetlistPath() {
  const char* root = std::getenv("TEST_SRCDIR");
  return std::string(root != nullptr ? root : ".") +
         "/frontend/testdata/tiny_netlist.pb.txt";
}

}  // namespace frontend

#endif  // FRONTEND_TEST_NETLIST_H_
