// Test helper: a thread that swaps two names over and over, as a hostile
// user who may write their directory does while the code under test looks
// at one of the names and then opens it.
//
//   base_testing::NameSwapper swapper(dir + "/out.plc", dir + "/other");
//   ... the code under test looks at dir + "/out.plc" and opens it ...
//   EXPECT_GT(swapper.Stop(), 0u);
//
// Each swap is one renameat2(RENAME_EXCHANGE): both names exist at every
// moment, and each holds one of the two nodes (a file, a link, a FIFO, a
// device) whole. For tests only; Stop and the destructor are for the thread
// that made the swapper.
#ifndef BASE_NAME_SWAPPER_TEST_UTIL_H_
#define BASE_NAME_SWAPPER_TEST_UTIL_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace base_testing {

class NameSwapper {
 public:
  // Starts swapping `a` and `b` (two names on one file system) at once.
  NameSwapper(std::string a, std::string b);
  NameSwapper(const NameSwapper&) = delete;
  NameSwapper& operator=(const NameSwapper&) = delete;
  ~NameSwapper();

  // Ends the swapping and waits for the thread; returns how many swaps were
  // made (an even count leaves each node at the name it had). Later calls
  // return the same.
  uint64_t Stop();

  // The errno of the swap that failed and ended the swapping (EINVAL where
  // the file system cannot exchange names), or 0. Meaningful after Stop.
  int error() const { return error_.load(); }

 private:
  const std::string a_;
  const std::string b_;
  std::atomic<bool> stop_{false};
  std::atomic<int> error_{0};
  std::atomic<uint64_t> swaps_{0};
  std::thread thread_;
};

// Whether the file system of `directory` exchanges names (renameat2
// RENAME_EXCHANGE); when not, `why` says what refused it.
bool NamesCanBeExchangedIn(const std::string& directory, std::string* why);

}  // namespace base_testing

#endif  // BASE_NAME_SWAPPER_TEST_UTIL_H_
