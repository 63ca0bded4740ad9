// Paths, files and the process runner against real short-lived processes.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <thread>

#include "core/command.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

TEST(Paths, WindowsJoining) {
  using platform::joinWindows;
  EXPECT_EQ(joinWindows({"C:\\ProgramData", "Quorvex", "config.json"}), "C:\\ProgramData\\Quorvex\\config.json");
  EXPECT_EQ(joinWindows({"C:\\ProgramData\\", "Quorvex"}), "C:\\ProgramData\\Quorvex");
  EXPECT_EQ(joinWindows({"C:\\\\a//b\\", "c\\"}), "C:\\a\\b\\c");
  // An empty part adds nothing, so no leading separator appears; two empty parts give an empty
  // string.
  EXPECT_EQ(joinWindows({"", "Quorvex"}), "Quorvex");
  EXPECT_EQ(joinWindows({"C:/Program Files", "WireGuard", "wireguard.exe"}),
            "C:\\Program Files\\WireGuard\\wireguard.exe");
  // A UNC prefix keeps its two leading backslashes, unlike the doubled separators collapsed above.
  EXPECT_EQ(joinWindows({"\\\\server\\share", "x"}), "\\\\server\\share\\x");
  // Dot segments are resolved: "." is dropped and ".." removes b, so C:\a\.\b\.. plus c gives
  // C:\a\c.
  EXPECT_EQ(joinWindows({"C:\\a\\.\\b\\..", "c"}), "C:\\a\\c");
  EXPECT_EQ(joinWindows({"", ""}), "");
}

TEST(Paths, PosixJoining) {
  using platform::joinPosix;
  EXPECT_EQ(joinPosix({"/var/lib", "Quorvex", "config.json"}), "/var/lib/Quorvex/config.json");
  EXPECT_EQ(joinPosix({"/var//lib/", "Quorvex/"}), "/var/lib/Quorvex");
  EXPECT_EQ(joinPosix({"", "Quorvex"}), "Quorvex");
  // A relative path keeps any ".." it cannot cancel: the first ".." cancels a, the second stays,
  // giving ../b.
  EXPECT_EQ(joinPosix({"a", "..", "..", "b"}), "../b");
}

TEST(Files, AtomicWriteCreatesOwnerOnlyFileAndReplacesWhole) {
  TempDir dir;
  std::string nested = dir.file("a/b");
  // makeDirs creates every missing level, and each new folder gets mode 0700, checked for both a
  // and a/b.
  ASSERT_TRUE(platform::makeDirs(nested));
  EXPECT_EQ(test::modeOf(dir.file("a")), 0700u);
  EXPECT_EQ(test::modeOf(nested), 0700u);
  std::string path = nested + "/f.json";
  ASSERT_TRUE(platform::writeFileAtomic(path, "first, longer text"));
  // The second text is shorter, so the read below shows that no tail of the first survives.
  ASSERT_TRUE(platform::writeFileAtomic(path, "second"));
  EXPECT_EQ(*platform::readFile(path), "second");
  EXPECT_EQ(test::modeOf(path), 0600u);
  // Nothing but the file itself is left in the folder.
  int entries = 0;
  // Exactly one entry proves the temporary used for each replacement was renamed or removed, not
  // left beside f.json.
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(nested)) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(Files, AnyNameThatFitsCanBeReplacedAndDeadWritersTemporariesGo) {
  TempDir dir;
  // A 245-character name: the longest an id of 240 gives with ".conf".
  std::string longest = dir.file(std::string(240, 'x') + ".conf");
  // The second call must create a temporary beside an existing 245-character name and rename it
  // over that name.
  ASSERT_TRUE(platform::writeFileAtomic(longest, "one"));
  ASSERT_TRUE(platform::writeFileAtomic(longest, "two"));
  EXPECT_EQ(*platform::readFile(longest), "two");

  // A writer killed between naming its temporary file and the rename.
  pid_t dead = fork();
  // The child exits at once and is reaped, so its pid names a process that no longer exists.
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
  // A temporary named after the dead pid, holding key-like text, must be removed by the next
  // atomic write in the folder; pid 1 always runs, so its temporary must stay.
  const std::string stale = ".qvtmp-" + std::to_string(dead) + "-00000000000000ab";
  const std::string live = ".qvtmp-1-00000000000000cd";  // a running process's: not ours to take
  dir.write(stale, "PrivateKey = secret\n");
  dir.write(live, "x");
  ASSERT_TRUE(platform::writeFileAtomic(dir.file("f.conf"), "new"));
  EXPECT_FALSE(std::filesystem::exists(dir.file(stale)));
  EXPECT_TRUE(std::filesystem::exists(dir.file(live)));
}

TEST(Files, ReplacingFollowsASymbolicLinkToItsTarget) {
  TempDir dir;
  ASSERT_TRUE(platform::makeDirs(dir.file("real")));
  dir.write("real/config.json", "old");
  std::filesystem::create_symlink("real/config.json", dir.file("config.json"));
  // The target does not exist yet, so the write must create real/later.json through the link
  // rather than put a file in the link's place.
  std::filesystem::create_symlink("real/later.json", dir.file("later.json"));  // not there yet
  ASSERT_TRUE(platform::writeFileAtomic(dir.file("config.json"), "new"));
  ASSERT_TRUE(platform::writeFileAtomic(dir.file("later.json"), "made"));
  // Both names are still links: the writes went to the targets.
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("config.json")));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("later.json")));
  EXPECT_EQ(*platform::readFile(dir.file("real/config.json")), "new");
  EXPECT_EQ(*platform::readFile(dir.file("real/later.json")), "made");
}

// A file its user may not write stays as it is, as with a plain write: the
// folder's permission alone would let a rename destroy it.
TEST(Files, AFileTheUserMayNotWriteIsNotReplaced) {
  TempDir dir;
  dir.write("identity.json", "enrolled");
  // Mode 0 blocks everyone except root, which is why the root branch below drops its privileges.
  ASSERT_EQ(chmod(dir.file("identity.json").c_str(), 0), 0);
  if (geteuid() == 0) {
    // Root may write any file: check as an ordinary user in a child.
    ASSERT_EQ(chown(dir.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(dir.file("identity.json").c_str(), 65534, 65534), 0);
    pid_t child = fork();
    if (child == 0) {
      // The group is changed first because after setuid to an ordinary user the process can no
      // longer change it; exit 2 marks that failure.
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      _exit(platform::writeFileAtomic(dir.file("identity.json"), "new identity") ? 1 : 0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A raw wait status of 0 means a normal exit with code 0, that is, writeFileAtomic refused.
    EXPECT_EQ(status, 0) << "exit 1: replaced; exit 2: could not become an ordinary user";
  } else {
    auto st = platform::writeFileAtomic(dir.file("identity.json"), "new identity");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "open " + dir.file("identity.json") + ": Permission denied");
  }
  // Permission is restored so the content can be read back and TempDir can remove the file.
  ASSERT_EQ(chmod(dir.file("identity.json").c_str(), 0600), 0);
  EXPECT_EQ(*platform::readFile(dir.file("identity.json")), "enrolled");
}

TEST(Files, ErrorsNameTheOperationAndPath) {
  TempDir dir;
  auto missing = platform::readFile(dir.file("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "open " + dir.file("nope") + ": No such file or directory");
  auto isDir = platform::readFile(dir.path());
  ASSERT_FALSE(isDir);
  auto write = platform::writeFileAtomic(dir.file("no/such/dir/f"), "x");
  ASSERT_FALSE(write);
  dir.write("plain", "x");
  EXPECT_FALSE(platform::makeDirs(dir.file("plain/sub")));
}

TEST(Runner, CapturesOutputAndErrorTogetherWithExitStatus) {
  // Standard error is captured into the same output as standard output, in the order written.
  RunOutput ok = commandRunner().run(Context::background(), {"sh", "-c", "echo out; echo err >&2"});
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.output, "out\nerr\n");

  RunOutput bad = commandRunner().run(Context::background(), {"sh", "-c", "echo why; exit 3"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error->text, "exit status 3");
  // runFailureText joins the status error and the output, dropping the output's trailing newline.
  EXPECT_EQ(runFailureText(bad), "exit status 3: why");

  RunOutput silent = commandRunner().run(Context::background(), {"false"});
  EXPECT_EQ(runFailureText(silent), "exit status 1: ");
}

TEST(Runner, MissingProgramReportsWhyItCouldNotStart) {
  RunOutput r = commandRunner().run(Context::background(), {"qv-no-such-program"});
  ASSERT_FALSE(r.ok());
  // A bare name is searched on PATH and reported that way; a path is tried directly and reported
  // as a failed fork/exec.
  EXPECT_EQ(r.error->text, "exec: \"qv-no-such-program\": executable file not found in $PATH");
  RunOutput p = commandRunner().run(Context::background(), {"/nonexistent/prog"});
  EXPECT_EQ(p.error->text, "fork/exec /nonexistent/prog: No such file or directory");
}

TEST(Runner, EndedContextKeepsProgramFromStarting) {
  TempDir dir;
  Context ctx = Context::background().withCancel();
  ctx.cancel();
  // touch would create the file, so its absence shows the program never started.
  RunOutput r = commandRunner().run(ctx, {"touch", dir.file("started")});
  EXPECT_EQ(r.error->text, "context canceled");
  EXPECT_FALSE(platform::pathExists(dir.file("started")));
}

TEST(Runner, ContextEndKillsProgramAndItsChildren) {
  TempDir dir;
  Context ctx = Context::background().withCancel();
  std::string pidFile = dir.file("child.pid");
  // The shell starts a grandchild and reports its pid; both must die.
  auto written = [&] { return platform::pathExists(pidFile) && !platform::readFile(pidFile)->empty(); };
  std::thread canceller([&] {
    (void)test::eventually(written, 10s);  // the run's end is checked below either way
    ctx.cancel();
  });
  auto start = SteadyClock::now();
  // sleep 30 is the grandchild; wait keeps the shell alive until the cancel kills it.
  RunOutput r = commandRunner().run(ctx, {"sh", "-c", "sleep 30 & echo started; echo $! > " + pidFile + "; wait"});
  canceller.join();
  EXPECT_LT(SteadyClock::now() - start, 10s);
  EXPECT_EQ(r.error->text, "context canceled");
  // Output written before the kill is kept.
  EXPECT_EQ(r.output, "started\n");
  std::string stat = "/proc/" + *platform::readFile(pidFile);
  // Drops the newline echo wrote so the path reads /proc/<pid>/stat.
  stat.erase(stat.find_last_not_of('\n') + 1);
  stat += "/stat";
  // Gone, or a zombie waiting for init; give the kernel a moment to deliver.
  auto alive = [&] {
    auto s = platform::readFile(stat);
    // The stat line reads "pid (name) state ...", so ") Z " marks a zombie, and an unreadable file
    // means the process is gone.
    return s && s->find(") Z ") == std::string::npos;
  };
  EXPECT_TRUE(test::eventually([&] { return !alive(); }, 10s));
}

TEST(Runner, ProgramInheritsNoDescriptorButItsOutput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // deliberately inheritable
  // The pipe's descriptors are open in this process while the child starts; they must not appear
  // in its listing.
  RunOutput r = commandRunner().run(Context::background(), {"sh", "-c", "ls /proc/self/fd"});
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(r.output, "0\n1\n2\n3\n");  // 3 is the listing's own descriptor
}

TEST(Runner, ProgramIsGoneWhenCancelReturns) {
  test::TempDir dir;
  Context ctx = Context::background().withCancel();
  std::string pidFile = dir.file("pid");
  // exec replaces the shell with sleep, so the pid in the file is the process that must die.
  std::thread runner([&] { commandRunner().run(ctx, {"sh", "-c", "echo $$ > " + pidFile + "; exec sleep 30"}); });
  if (!test::eventually([&] { return platform::pathExists(pidFile) && !platform::readFile(pidFile)->empty(); }, 10s)) {
    ctx.cancel();
    // Cancel and join before failing so the thread does not outlive ctx and dir.
    runner.join();
    FAIL() << "the program never wrote its pid";
  }
  std::string pid = *platform::readFile(pidFile);
  pid.erase(pid.find_last_not_of('\n') + 1);
  // cancel must not return before the kill is sent, so the state is read at once, without polling.
  ctx.cancel();
  // Killed already, with no wait here: gone, a zombie, or SIGKILL pending.
  auto status = platform::readFile("/proc/" + pid + "/status");
  bool killed = !status || status->find("State:\tZ") != std::string::npos;
  if (!killed) {
    auto at = status->find("ShdPnd:\t");
    // ShdPnd is a hex mask of pending signals with signal n at bit n-1; SIGKILL is 9, so bit 8
    // (0x100) is tested, and offset 8 skips the "ShdPnd:\t" label.
    killed = at != std::string::npos && (std::stoull(status->substr(at + 8, 16), nullptr, 16) & (1ull << (SIGKILL - 1)));
  }
  EXPECT_TRUE(killed) << *status;
  runner.join();
}

TEST(Runner, DeadlineKillsProgram) {
  Context ctx = Context::background().withTimeout(100ms);
  RunOutput r = commandRunner().run(ctx, {"sleep", "30"});
  // The 100 ms deadline ends the 30 s sleep, and the error names the deadline rather than a
  // cancel.
  EXPECT_EQ(r.error->text, "context deadline exceeded");
}

TEST(Runner, DaemonHoldingThePipeDoesNotHoldTheRun) {
  auto start = SteadyClock::now();
  // The subshell's background sleep inherits the output pipe and holds it open after the shell
  // exits; the run must end with the shell, not with the pipe.
  RunOutput r = commandRunner().run(Context::background(), {"sh", "-c", "echo up; (sleep 5 &) ; exit 0"});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output, "up\n");
  // 4 s is below the 5 s sleep, so the run did not wait for the background process.
  EXPECT_LT(SteadyClock::now() - start, 4s);
}

}  // namespace
}  // namespace qv
