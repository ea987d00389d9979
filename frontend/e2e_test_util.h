// Test helpers shared by the end-to-end tests of the evaluator process.
#ifndef FRONTEND_E2E_TEST_UTIL_H_
#define FRONTEND_E2E_TEST_UTIL_H_

#include <fstream>
#include <sstream>
#include <string>

namespace frontend {

// The whole content of the file at `path` (the evaluator's standard error,
// a saved placement or script); empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace frontend

#endif  // FRONTEND_E2E_TEST_UTIL_H_
