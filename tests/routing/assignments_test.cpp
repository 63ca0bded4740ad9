// Peer allowed addresses and host routes: every command of both tool sets,
// the allowed list built from the registry, and the error texts.
#include "routing/assignments.hpp"

#include <gtest/gtest.h>

#include "platform/paths.hpp"
#include "routing/toolset.hpp"
#include "store/datadir.hpp"
#include "support/scripted_runner.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

using test::ScriptedRunner;

// The fixed tail of every Windows host route command: it is appended to each expected New-NetRoute
// text, so a change to these flags changes every expectation at once.
const std::string kNewRoute =
    " -NextHop 0.0.0.0 -RouteMetric 1 -PolicyStore ActiveStore -ErrorAction Stop | Out-Null";

// The argv expected for every PowerShell call: the script is one final argument after fixed flags,
// which is why the quoting tests below compare only argv.back().
Argv powershellArgv(const std::string& text) {
  return {"powershell.exe", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
          "-Command",       text};
}

// Every command of both tool sets, one row each.
TEST(ToolSets, EveryCommandOfBothSets) {
  // ProgramFiles and ProgramData are pinned while these objects live, so that dataDir() and the
  // tool paths built from it depend only on these values.
  test::ScopedEnv programFiles("ProgramFiles", "");
  test::ScopedEnv programData("ProgramData", "/var/lib");
  // Both paths name the same file, de-fra.conf; the expected commands show that the tunnel and
  // interface name is the file name without ".conf", here "de-fra".
  const std::string win = "C:\\ProgramData\\Quorvex\\tunnels\\de-fra.conf";
  const std::string lin = "/var/lib/Quorvex/tunnels/de-fra.conf";
  // wg-quick reads a copy without the DNS line, named like the tunnel file,
  // in the data folder's run folder; the tunnel file itself is only read.
  const std::string run = platform::joinPosix({dataDir(), "run"});  // /var/lib/Quorvex/run on Linux
  // The copy keeps the tunnel file's name inside the run folder, e.g.
  // /var/lib/Quorvex/run/de-fra.conf; Linux install and uninstall take this copy, never lin
  // itself.
  const std::string copy = run + "/de-fra.conf";
  // One row: a label shown on failure, the argv the tool set built, and the exact argv wanted.
  struct Case {
    const char* what;
    Argv argv;
    Argv want;
  } cases[] = {
      {"windows ping through a tunnel", windowsTools::ping("192.0.2.10", "10.0.0.2"),
       {"ping", "-n", "1", "-w", "1500", "-S", "10.0.0.2", "192.0.2.10"}},
      {"windows ping", windowsTools::ping("192.0.2.10", ""), {"ping", "-n", "1", "-w", "1500", "192.0.2.10"}},
      {"linux ping through a tunnel", linuxTools::ping("192.0.2.10", "10.0.0.2"),
       {"ping", "-n", "-c", "1", "-W", "1.5", "-I", "10.0.0.2", "192.0.2.10"}},
      {"linux ping", linuxTools::ping("192.0.2.10", ""), {"ping", "-n", "-c", "1", "-W", "1.5", "192.0.2.10"}},
      {"windows tunnel query", windowsTools::tunnelQuery(win), {"sc.exe", "query", "WireGuardTunnel$de-fra"}},
      {"windows tunnel install", windowsTools::tunnelInstall(win), {"wireguard.exe", "/installtunnelservice", win}},
      {"windows tunnel uninstall", windowsTools::tunnelUninstall(win),
       {"wireguard.exe", "/uninstalltunnelservice", "de-fra"}},
      {"linux tunnel query", linuxTools::tunnelQuery(lin), {"ip", "link", "show", "dev", "de-fra"}},
      {"linux tunnel install", linuxTools::tunnelInstall(lin), {"wg-quick", "up", copy}},
      {"linux tunnel uninstall", linuxTools::tunnelUninstall(lin), {"wg-quick", "down", copy}},
      {"windows peer allowed", windowsTools::peerAllowed(win, "KEY=", "192.0.2.1/32"),
       {"wireguard.exe", "set", "de-fra", "peer", "KEY=", "allowed-ips", "192.0.2.1/32"}},
      {"windows host route add", windowsTools::hostRouteAdd("203.0.113.7", win),
       powershellArgv("New-NetRoute -DestinationPrefix '203.0.113.7/32' -InterfaceAlias 'de-fra'" + kNewRoute)},
      {"windows host route remove", windowsTools::hostRouteRemove("203.0.113.7"),
       powershellArgv("Remove-NetRoute -DestinationPrefix '203.0.113.7/32' -PolicyStore ActiveStore "
                      "-Confirm:$false -ErrorAction SilentlyContinue")},
      {"linux peer allowed", linuxTools::peerAllowed(lin, "KEY=", "192.0.2.1/32,203.0.113.7/32"),
       {"wg", "set", "de-fra", "peer", "KEY=", "allowed-ips", "192.0.2.1/32,203.0.113.7/32"}},
      {"linux host route add", linuxTools::hostRouteAdd("203.0.113.7", lin),
       {"ip", "route", "add", "203.0.113.7/32", "dev", "de-fra", "metric", "1"}},
      {"linux host route remove", linuxTools::hostRouteRemove("203.0.113.7"),
       {"ip", "route", "del", "203.0.113.7/32"}},
  };
  // Each argv is compared whole, so an extra, missing or reordered flag fails with its row's
  // label.
  for (const auto& c : cases) EXPECT_EQ(c.argv, c.want) << c.what;

  EXPECT_TRUE(windowsTools::tunnelCommandSetup(win).empty());
  EXPECT_TRUE(windowsTools::tunnelCommandCleanup(win).empty());
  EXPECT_EQ(linuxTools::tunnelCommandSetup(lin),
            (std::vector<Argv>{
                {"install", "-d", "-m", "0700", "--", run},
                {"install", "-m", "0600", "--", lin, copy},
                {"sed", "-i", "/^[[:space:]]*DNS[[:space:]]*=/Id", "--", copy},
            }));
  // Cleanup removes only the copy; -f keeps a missing copy from being an error, and "--" stops a
  // path that starts with '-' from being read as an option.
  EXPECT_EQ(linuxTools::tunnelCommandCleanup(lin), (std::vector<Argv>{{"rm", "-f", "--", copy}}));
}

// Every character PowerShell reads as a single quote is doubled, so that no
// tunnel name can end the quoted alias and add commands of its own.
TEST(RouteCommands, InterfaceAliasDoublesEveryKindOfSingleQuote) {
  // Text placed between two quotes in the file name; left undoubled, the quote would close the
  // alias and this text would be read as commands.
  const std::string injected = "; Remove-Item -Recurse x; ";
  // The ASCII apostrophe and U+2018, U+2019, U+201A and U+201B, each tried in turn; the file name
  // is o, quote, text, quote, ".conf".
  for (const std::string q : {"'", "\u2018", "\u2019", "\u201A", "\u201B"}) {
    SCOPED_TRACE(q);
    Argv argv =
        windowsTools::hostRouteAdd("203.0.113.7", "C:\\tunnels\\o" + q + injected + q + ".conf");
    // Each quote appears twice, with the text between them unchanged, inside one single-quoted
    // alias, and ".conf" is dropped.
    EXPECT_EQ(argv.back(), "New-NetRoute -DestinationPrefix '203.0.113.7/32' -InterfaceAlias 'o" +
                               q + q + injected + q + q + "'" + kNewRoute);
  }
  // Near relatives of the quotes (U+201C, U+2017) and plain text stay as they are.
  Argv other = windowsTools::hostRouteAdd("198.51.100.20", "C:\\tunnels\\a\u201Cb\u2017c.conf");
  // U+201C and U+2017 are copied through undoubled, so only the five quote characters above are
  // treated as quotes.
  EXPECT_EQ(other.back(),
            "New-NetRoute -DestinationPrefix '198.51.100.20/32' -InterfaceAlias 'a\u201Cb\u2017c'" +
                kNewRoute);
  // A quote cut short at the end of the name is copied, not read past.
  Argv cut = windowsTools::hostRouteAdd("198.51.100.20", std::string("C:\\tunnels\\a\xE2\x80"));
  // The two bytes come out unchanged; with no ".conf" at the end, the whole file name is the
  // alias.
  EXPECT_EQ(
      cut.back(),
      "New-NetRoute -DestinationPrefix '198.51.100.20/32' -InterfaceAlias 'a\xE2\x80'" + kNewRoute);
}

// routeAssignments() is shared by the whole process; clearing it before and after each test keeps
// entries from leaking between tests.
class Assignments : public ::testing::Test {
 protected:
  void SetUp() override { routeAssignments().byRoute.clear(); }
  void TearDown() override { routeAssignments().byRoute.clear(); }
  // The route's name, "de-fra", differs from its file's stem, "fra-7", so the failure texts can
  // show which of the two is used.
  const Route route{"de-fra", "10.8.0.2", "/data/tunnels/fra-7.conf", "PEER="};
};

TEST_F(Assignments, AllowedListIsSortedByteWiseWithoutDuplicates) {
  struct Case {
    const char* what;
    std::set<std::string> registered;
    std::string extra;
    std::string list;
  } cases[] = {
      {"empty set, no extra", {}, "", "192.0.2.1/32"},
      {"byte order, not numeric order",
       {"99.0.0.1", "203.0.113.7"},
       "100.64.0.1",
       "100.64.0.1/32,192.0.2.1/32,203.0.113.7/32,99.0.0.1/32"},
      {"the extra destination already registered is listed once",
       {"203.0.113.7", "198.51.100.20"},
       "203.0.113.7",
       "192.0.2.1/32,198.51.100.20/32,203.0.113.7/32"},
      {"the fixed address as a destination is listed once", {"192.0.2.1"}, "", "192.0.2.1/32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A runner made inside the loop records only this case's commands.
    routeAssignments().byRoute[route.Name] = c.registered;
    ScriptedRunner runner;
    // applyAllowed issues exactly one command: the route's config path, its peer key and the whole
    // list.
    ASSERT_TRUE(applyAllowed(route, c.extra));
    EXPECT_EQ(runner.calls(),
              std::vector<Argv>{tools::peerAllowed(route.ConfigPath, "PEER=", c.list)});
  }
}

// The entry belongs to another route, so this route counts as having an empty set and its list is
// only the extra plus the fixed address.
TEST_F(Assignments, RouteWithoutEntryCountsAsEmptyAndGetsNone) {
  routeAssignments().byRoute["other"] = {"203.0.113.7"};
  ScriptedRunner runner;
  ASSERT_TRUE(applyAllowed(route, "100.64.0.1"));
  EXPECT_EQ(runner.calls(), std::vector<Argv>{tools::peerAllowed(
                                route.ConfigPath, "PEER=", "100.64.0.1/32,192.0.2.1/32")});
  // Listing the extra does not register it: no entry is created for the route.
  EXPECT_EQ(routeAssignments().byRoute.count(route.Name), 0u);
}

// Each call fails; the texts show how output and exit status are combined for each kind of
// command.
TEST_F(Assignments, FailureTexts) {
  ScriptedRunner runner(
      [](const Argv&) { return ScriptedRunner::fail("\n  line \n\n", "exit status 1"); });
  // The route's name, not the tunnel's, and no trace of the exit status.
  Status allowed = applyAllowed(route, "");
  ASSERT_FALSE(allowed);
  // The peer command's text is "wg set", the route name and the output with its surrounding
  // whitespace trimmed; the exit status is left out.
  EXPECT_EQ(allowed.error().text, "wg set de-fra: line");

  runner.setResponder([](const Argv&) { return ScriptedRunner::fail("", "exit status 1"); });
  allowed = applyAllowed(route, "");
  ASSERT_FALSE(allowed);
  // Empty output still leaves the prefix, including its trailing space.
  EXPECT_EQ(allowed.error().text, "wg set de-fra: ");

  runner.setResponder([](const Argv&) {
    return ScriptedRunner::fail("RTNETLINK answers: File exists\n", "exit status 2");
  });
  Status added = addHostRoute(route, "203.0.113.7");
  ASSERT_FALSE(added);
  // Host route and PowerShell failures give the exit status, ": " and the output without its
  // trailing newline.
  EXPECT_EQ(added.error().text, "exit status 2: RTNETLINK answers: File exists");
  Status removed = removeHostRoute("203.0.113.7");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text, "exit status 2: RTNETLINK answers: File exists");
  // ps wraps its text in the PowerShell argv, as the recorded calls below show.
  Status shell = ps("Get-Thing");
  ASSERT_FALSE(shell);
  EXPECT_EQ(shell.error().text, "exit status 2: RTNETLINK answers: File exists");

  // One recorded call per attempt, in order: a failure is not retried.
  EXPECT_EQ(
      runner.calls(),
      (std::vector<Argv>{tools::peerAllowed(route.ConfigPath, "PEER=", "192.0.2.1/32"),
                         tools::peerAllowed(route.ConfigPath, "PEER=", "192.0.2.1/32"),
                         tools::hostRouteAdd("203.0.113.7", route.ConfigPath),
                         tools::hostRouteRemove("203.0.113.7"), powershellArgv("Get-Thing")}));
}

// On success, output such as "noise" is dropped and the status carries no error.
TEST_F(Assignments, SuccessDropsTheOutput) {
  ScriptedRunner runner([](const Argv&) { return ScriptedRunner::ok("noise\n"); });
  EXPECT_TRUE(addHostRoute(route, "203.0.113.7"));
  EXPECT_TRUE(removeHostRoute("203.0.113.7"));
  EXPECT_TRUE(ps("Get-Thing"));
}

}  // namespace
}  // namespace qv
