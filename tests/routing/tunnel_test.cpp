// Tunnel names, the WireGuard executable, both tool sets' tunnel commands and
// bringing tunnels up and down through a scripted runner.
#include "routing/tunnel.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/sleep.hpp"
#include "routing/toolset.hpp"
#include "support/scripted_runner.hpp"
#include "support/temp_dir.hpp"
#include "support/tunnel_commands.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::operator+;
using test::ScriptedRunner;

TEST(TunnelName, LastElementWithoutExtension) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"C:\\tunnels\\de-fra.conf", "de-fra"},
      {"C:/tunnels/de-fra.conf", "de-fra"},
      {"de-fra.conf", "de-fra"},
      {"C:\\tunnels\\a.b.conf", "a.b"},
      {"C:\\tunnels\\name.", "name"},
      {"C:\\tunnels\\noext", "noext"},
      {"C:\\tun.nels\\noext", "noext"},
      {"C:\\tunnels\\.conf", ""},
      {"C:\\tunnels\\de-fra\\", "de-fra"},
      {"C:\\tunnels/mixed\\de-fra.conf//", "de-fra"},
      {"C:de-fra.conf", "de-fra"},                   // drive-relative
      {"\\\\server\\share\\de-fra.conf", "de-fra"},  // share name
      {"\\\\server\\share", ""},                     // a share alone names no file
      {"/var/lib/quorvex/tunnels/de-fra.conf", "de-fra"},
  };
  for (const auto& c : cases) EXPECT_EQ(tunnelName(c.path), c.name) << c.path;
}

// Changes the working folder for the lifetime of the object.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

TEST(WireguardCommand, FullPathOnlyWhenTheExecutableExists) {
  test::TempDir dir;
  // A relative ProgramFiles keeps the joined path inside the temporary folder
  // on every build (on Linux the backslashes are part of one file name).
  ScopedCwd cwd(dir.path());
  test::ScopedEnv programFiles("ProgramFiles", "Program Files");
  const std::string expected = "Program Files\\WireGuard\\wireguard.exe";
  EXPECT_EQ(wireguardCommand(), "wireguard.exe");

  std::filesystem::path file(expected);
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << "";
  EXPECT_EQ(wireguardCommand(), expected);  // looked up afresh, nothing cached

  test::ScopedEnv unset("ProgramFiles", "");
  EXPECT_EQ(wireguardCommand(), "wireguard.exe");
}

// Records what the waits after installations asked for.
struct RecordedSleeps {
  std::vector<std::chrono::milliseconds> asked;
  ScopedSleeper scope{[this](std::chrono::milliseconds d) { asked.push_back(d); }};
};

const Route kTunnel{"FRA", "10.66.0.2", "/data/tunnels/de-fra.conf", "PEERKEY"};

TEST(TunnelUp, RouteWithoutTunnelRunsNothing) {
  ScriptedRunner runner;
  RecordedSleeps sleeps;
  EXPECT_TRUE(tunnelUp(Context::background(), directRoute()));
  tunnelDown(Context::background(), directRoute());
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_TRUE(sleeps.asked.empty());
}

TEST(TunnelUp, Outcomes) {
  const Argv query = tools::tunnelQuery(kTunnel.ConfigPath);
  const std::vector<Argv> installRun = test::tunnelInstallRun(kTunnel.ConfigPath);
  struct Case {
    const char* what;
    RunOutput queryRun;
    RunOutput installRun;
    std::vector<Argv> calls;
    std::vector<std::chrono::milliseconds> sleeps;
    std::optional<std::string> error;
  } cases[] = {
      {"installed: only the query, no wait", ScriptedRunner::ok(), {}, {query}, {}, std::nullopt},
      {"not installed: the installer with the full path, then the wait",
       ScriptedRunner::fail("The specified service does not exist"),
       ScriptedRunner::ok("done\n"),
       std::vector<Argv>{query} + installRun,
       {1200ms},
       std::nullopt},
      {"query tool missing counts as not installed",
       ScriptedRunner::fail("", "exec: \"sc.exe\": executable file not found in $PATH"),
       ScriptedRunner::ok(),
       std::vector<Argv>{query} + installRun,
       {1200ms},
       std::nullopt},
      {"installer fails: run error and trimmed output",
       ScriptedRunner::fail("x"),
       ScriptedRunner::fail("\n  cannot open file\r\nsecond line \n"),
       std::vector<Argv>{query} + installRun,
       {},
       "exit status 1: cannot open file\r\nsecond line"},
      {"installer fails silently: the text ends in a colon and a space",
       ScriptedRunner::fail("x"),
       ScriptedRunner::fail(""),
       std::vector<Argv>{query} + installRun,
       {},
       "exit status 1: "},
  };
  const Argv install = tools::tunnelInstall(kTunnel.ConfigPath);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedRunner runner([&](const Argv& argv) {
      if (argv == query) return c.queryRun;
      return argv == install ? c.installRun : ScriptedRunner::ok();
    });
    RecordedSleeps sleeps;
    Status up = tunnelUp(Context::background(), kTunnel);
    EXPECT_EQ(up ? std::nullopt : std::optional(up.error().text), c.error);
    EXPECT_EQ(runner.calls(), c.calls);
    EXPECT_EQ(sleeps.asked, c.sleeps);
  }
}

// The Linux build's setup writes a copy of the tunnel file that holds the
// private key: whatever fails, the cleanup runs, and the tunnel command runs
// only after every setup command succeeded.
TEST(TunnelUp, SetupFailureStopsBeforeTheCommandAndStillCleansUp) {
  const std::vector<Argv> setup = tools::tunnelCommandSetup(kTunnel.ConfigPath);
  const std::vector<Argv> cleanup = tools::tunnelCommandCleanup(kTunnel.ConfigPath);
  const Argv query = tools::tunnelQuery(kTunnel.ConfigPath);
  for (std::size_t failing = 0; failing < setup.size(); ++failing) {
    SCOPED_TRACE(failing);
    ScriptedRunner runner([&](const Argv& argv) {
      if (argv == query) return ScriptedRunner::fail("absent");
      return argv == setup[failing] ? ScriptedRunner::fail("install: cannot stat 'x'")
                                    : ScriptedRunner::ok();
    });
    RecordedSleeps sleeps;
    Status up = tunnelUp(Context::background(), kTunnel);
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().text, "exit status 1: install: cannot stat 'x'");
    std::vector<Argv> ran{query};
    ran.insert(ran.end(), setup.begin(), setup.begin() + failing + 1);
    EXPECT_EQ(runner.calls(), ran + cleanup);
    EXPECT_TRUE(sleeps.asked.empty());
  }
}

TEST(TunnelUp, EndedContextFailsTheInstallationWithoutWaiting) {
  ScriptedRunner runner;
  RecordedSleeps sleeps;
  Context ctx = Context::background().withCancel();
  ctx.cancel();
  Status up = tunnelUp(ctx, kTunnel);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().text, "context canceled: ");
  EXPECT_TRUE(sleeps.asked.empty());
  // Nothing runs after the first command but the cleanup, under a context of
  // its own (the scripted runner answers an ended context with its error).
  const Argv first = test::tunnelInstallRun(kTunnel.ConfigPath).front();
  EXPECT_EQ(runner.calls(), (std::vector<Argv>{tools::tunnelQuery(kTunnel.ConfigPath), first} +
                             tools::tunnelCommandCleanup(kTunnel.ConfigPath)));
}

TEST(TunnelDown, AsksForRemovalAndReportsNothing) {
  for (RunOutput outcome : {ScriptedRunner::ok(), ScriptedRunner::fail("no such tunnel")}) {
    ScriptedRunner runner([&](const Argv&) { return outcome; });
    tunnelDown(Context::background(), kTunnel);
    // Where every command fails, only the first one runs, and the cleanup.
    std::vector<Argv> expected = test::tunnelUninstallRun(kTunnel.ConfigPath);
    if (!outcome.ok())
      expected = std::vector<Argv>{expected.front()} + tools::tunnelCommandCleanup(kTunnel.ConfigPath);
    EXPECT_EQ(runner.calls(), expected);
  }
}

}  // namespace
}  // namespace qv
