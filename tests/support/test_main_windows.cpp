// The Windows test programs' main. Threads the code under test leaves
// detached (capture readers, exchange workers) may be ending just as the
// last test does, and under Wine a program whose threads end while it runs
// its usual exit now and then fails after it has passed: Wine's crash
// handler starts and the program is killed (about once in 400 runs under
// load, never in a program without such threads). Once every result is
// written, the program therefore ends at once, as a forced end does.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
  std::fflush(nullptr);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(result));
  return result;
}
