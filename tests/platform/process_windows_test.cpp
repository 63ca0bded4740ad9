// The Windows runner against real processes: the command line parsed back by
// the system's own parser, UTF-8 through arguments and a pipe, and a
// context's end killing a child together with the grandchild it started.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "core/command.hpp"
#include "platform/cmdline.hpp"
#include "platform/files.hpp"
#include "platform/wide_windows.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

// qvchild.exe is built beside the test programs.
std::string child() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, n);
  // Keeps this program's path up to and including its last backslash, then appends the helper's
  // name.
  return platform::narrow(path.substr(0, path.find_last_of(L'\\') + 1)) + "qvchild.exe";
}

std::vector<std::string> parsedBack(const std::string& line) {
  int n = 0;
  // CommandLineToArgvW allocates the returned array, which LocalFree releases below.
  wchar_t** wide = CommandLineToArgvW(platform::widen(line).c_str(), &n);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(platform::narrow(wide[i]));
  LocalFree(wide);
  return out;
}

// Cases cover an empty argument, spaces and tabs, quotes, backslashes before a quote and at the
// end, UNC paths and non-ASCII text.
const std::vector<std::vector<std::string>> kArgvs = {
    {"p", ""},
    {"p", "a b", "c\td"},
    {"p", "a\"b", "\"", "\"\""},
    {"p", "a\\\"b", "a\\\\\"b", "\\\"", "x\\\\"},
    {"p", "trailing\\", "space trailing\\", "space trailing\\\\"},
    {"p", "C:\\Program Files\\x\\", "\\\\server\\share"},
    {"p", "é ü", "日本語", "emoji 😀"},
    {"C:\\Program Files\\WireGuard\\wireguard.exe", "set", "t1", "peer", "K=", "allowed-ips", "1.2.3.4/32,5.6.7.8/32"},
};

TEST(WindowsRunner, QuotingRoundTripsThroughCommandLineToArgvW) {
  // Each vector must come back unchanged after quoting and then parsing with the system's parser.
  for (const auto& argv : kArgvs) EXPECT_EQ(parsedBack(platform::windowsCommandLine(argv)), argv);
}

TEST(WindowsRunner, Utf8ArgumentsAndOutputPassThroughAPipe) {
  for (const auto& argv : kArgvs) {
    Argv run = {child(), "args"};
    // The case's program name is replaced by the helper's path and its "args" mode, and the helper
    // is expected to print each remaining argument on its own line.
    run.insert(run.end(), argv.begin() + 1, argv.end());
    RunOutput r = systemCommandRunner().run(Context::background().withTimeout(60s), run);
    ASSERT_TRUE(r.ok()) << r.error->text;
    std::string want;
    for (std::size_t i = 1; i < argv.size(); ++i) want += argv[i] + "\n";
    EXPECT_EQ(r.output, want);  // line feeds only, never \r\n
  }
}

TEST(WindowsRunner, ExitStatusAndMissingProgram) {
  // The helper run without a mode is expected to exit with status 1.
  RunOutput bad = systemCommandRunner().run(Context::background(), {child()});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error->text, "exit status 1");
  RunOutput missing = systemCommandRunner().run(Context::background(), {"qv-no-such-program"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error->text, "exec: \"qv-no-such-program\": executable file not found in %PATH%");
  Context ended = Context::background().withCancel();
  ended.cancel();
  EXPECT_EQ(systemCommandRunner().run(ended, {child(), "args", "x"}).error->text, "context canceled");
}

bool running(DWORD pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return false;
  // A zero timeout only samples the state: WAIT_TIMEOUT means not yet ended, and a process that
  // cannot be opened counts as not running.
  bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return alive;
}

TEST(WindowsRunner, ContextEndKillsTheChildAndItsGrandchild) {
  test::TempDir dir;
  std::string pidFile = dir.path() + "\\pids";
  Context ctx = Context::background().withCancel();
  std::thread canceller([&] {
    // The child's own state sends no event: poll for its file, bounded.
    for (int i = 0; i < 3000 && !platform::pathExists(pidFile); ++i) std::this_thread::sleep_for(10ms);
    ctx.cancel();
  });
  auto started = SteadyClock::now();
  // In "family" mode the helper starts a grandchild and writes both pids to pidFile.
  RunOutput r = systemCommandRunner().run(ctx, {child(), "family", pidFile});
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->text, "context canceled");
  EXPECT_EQ(r.output, "family started\n");
  EXPECT_LT(SteadyClock::now() - started, 60s);
  std::istringstream pids(*platform::readFile(pidFile));
  DWORD childPid = 0, grandchildPid = 0;
  pids >> childPid >> grandchildPid;
  // A nonzero second pid shows the file held both numbers before the checks below.
  ASSERT_NE(grandchildPid, 0u);
  EXPECT_FALSE(running(childPid));
  EXPECT_FALSE(running(grandchildPid));
}

TEST(WindowsRunner, DeadlineKillsTheProgram) {
  RunOutput r = systemCommandRunner().run(Context::background().withTimeout(300ms), {child(), "wait"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->text, "context deadline exceeded");
}

}  // namespace
}  // namespace qv
