/*
 * Polls every 50 ms until the check holds; after the deadline one final check still counts a late
 * success.
 */
#include "support/eventually.hpp"

#include <thread>

namespace qv::test {

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return check();
}

}  // namespace qv::test
