// The -optimize mode: what it prints and its exit status, first with a
// scripted system inside this process, then as the built program with the
// real ping towards 127.0.0.1.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <sstream>

#include "core/json.hpp"
#include "core/sleep.hpp"
#include "routing/toolset.hpp"
#include "service/cli.hpp"
#include "support/process.hpp"
#include "support/scripted_runner.hpp"
#include "support/temp_dir.hpp"
#include "support/tunnel_commands.hpp"

namespace qv {
namespace {

using test::ScriptedRunner;
using namespace std::chrono_literals;

// The text is built by plain concatenation, so probeTarget must need no JSON escaping and routes
// must already be the text of a JSON array.
std::string configJSON(const std::string& probeTarget, const std::string& routes) {
  return R"({"api_origin": "http://127.0.0.1:1", "policy_url": "http://127.0.0.1:1/policy", )"
         R"("probe_target": ")" +
         probeTarget + R"(", "interval_seconds": 10, "routes": )" + routes + "}";
}

// Timestamps vary from run to run.
std::string withoutTimes(const std::string& out) {
  // Stamps are turned into "AT" so that the whole printed report can be compared as fixed text. A
  // stamp holding any other character, such as a dot, stays as it is and fails that comparison.
  return std::regex_replace(out, std::regex(R"("at": "[0-9T:Z-]+")"), R"("at": "AT")");
}

// Runs the program's entry point inside this test process and gathers what it prints into two
// strings.
struct InProcess : ::testing::Test {
  test::TempDir dir;
  std::string out, err;
  // Sleeps taken through ScopedSleeper return at once for as long as the fixture lives.
  ScopedSleeper noWait{[](std::chrono::milliseconds) {}};

  int run(std::vector<std::string> args) {
    // Every run gets the program name and -config pointing at this test's config.json, so the
    // tests pass only the mode flags.
    args.insert(args.begin(), {"quorvex", "-config", dir.file("config.json")});
    // Both lambdas append and nothing clears the strings, so output adds up across calls to run.
    Console console{[&](std::string_view s) { out += s; }, [&](std::string_view s) { err += s; }};
    return runProgram(args, console);
  }
};

TEST_F(InProcess, NoRouteAnswersPrintsTheOutcomeThenTheError) {
  dir.write("config.json", configJSON("192.0.2.10", R"([{"name": "DIRECT"}])"));
  // Every command the program runs fails, so no route can produce a measurement.
  ScriptedRunner runner([](const Argv&) { return ScriptedRunner::fail("", "exit status 1"); });

  // Status 1 with no route answering. The runner still sees five identical pings towards the
  // configured target.
  EXPECT_EQ(run({"-optimize"}), 1);
  // Without -destination the configuration's probe target is measured and printed.
  EXPECT_EQ(runner.calls(), std::vector<Argv>(5, tools::ping("192.0.2.10", "")));
  // A failed probe carries an error and no rtt_ms, and "selected" stays empty.
  EXPECT_EQ(withoutTimes(out),
            "{\n"
            "  \"destination\": \"192.0.2.10\",\n"
            "  \"probes\": [\n"
            "    {\n"
            "      \"route\": \"DIRECT\",\n"
            "      \"success\": false,\n"
            "      \"at\": \"AT\",\n"
            "      \"error\": \"sem respostas válidas\"\n"
            "    }\n"
            "  ],\n"
            "  \"selected\": \"\"\n"
            "}\n");
  // The error goes to err only, so out holds nothing but the JSON report.
  EXPECT_EQ(err, "nenhuma rota respondeu\n");
}

TEST_F(InProcess, WinningTunnelThatDoesNotComeUpAgain) {
  dir.write("config.json",
            configJSON("192.0.2.10",
                       R"([{"name": "DIRECT"}, {"name": "FRA", "bind_address": "10.66.0.2", )"
                       R"("config_path": "/data/de-fra.conf"}])"));
  // Only the second tunnelInstall call fails. The report still shows FRA measured, so the failure
  // comes when the winner is brought up again.
  int installs = 0;
  ScriptedRunner runner([&](const Argv& argv) {
    if (argv == tools::ping("198.51.100.7", "")) return ScriptedRunner::ok("time=30");
    if (argv == tools::ping("198.51.100.7", "10.66.0.2")) return ScriptedRunner::ok("time=12.5");
    if (argv == tools::tunnelQuery("/data/de-fra.conf")) return ScriptedRunner::fail("");
    if (argv == tools::tunnelInstall("/data/de-fra.conf") && ++installs == 2)
      return ScriptedRunner::fail("service busy");
    return ScriptedRunner::ok();
  });

  EXPECT_EQ(run({"-optimize", "-destination", "198.51.100.7"}), 1);
  EXPECT_EQ(withoutTimes(out),
            "{\n"
            "  \"destination\": \"198.51.100.7\",\n"
            "  \"probes\": [\n"
            "    {\n"
            "      \"route\": \"DIRECT\",\n"
            "      \"rtt_ms\": 30,\n"
            "      \"success\": true,\n"
            "      \"at\": \"AT\"\n"
            "    },\n"
            "    {\n"
            "      \"route\": \"FRA\",\n"
            "      \"rtt_ms\": 12.5,\n"
            "      \"success\": true,\n"
            "      \"at\": \"AT\"\n"
            "    }\n"
            "  ],\n"
            "  \"selected\": \"FRA\"\n"
            "}\n");
  // The install failure is reported as the runner's exit text joined to its message "service
  // busy".
  EXPECT_EQ(err, "exit status 1: service busy\n");
}

// The built program, measuring 127.0.0.1 with the system's ping.
struct RealProgram : ::testing::Test {
  test::TempDir dir;

  // ProgramData always points at the temporary folder and overrides any value the caller passes.
  test::Exit optimize(const test::EnvVars& env = {}) {
    test::EnvVars all = env;
    all["ProgramData"] = dir.path();
    return test::runToEnd({test::builtProgram("quorvex"), "-config", dir.file("config.json"),
                           "-optimize", "-destination", "127.0.0.1"},
                          all);
  }
};

// Where this machine's ping is, from the search path.
std::string findPing() {
  // With PATH unset the stream is empty, the loop never runs and the function returns "".
  std::stringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string folder; std::getline(path, folder, ':');) {
    auto candidate = std::filesystem::path(folder) / "ping";
    // Empty PATH entries are skipped, and the first folder holding ping wins.
    if (!folder.empty() && std::filesystem::exists(candidate)) return candidate.string();
  }
  return "";
}

TEST_F(RealProgram, DirectAloneMeasuresWithTheRealPing) {
  // As in the probe's tests: Wine's ping answers or not depending on the
  // machine's ICMP rights.
  if (test::underWine()) GTEST_SKIP() << "Wine's ping is not the system's";
  dir.write("config.json", configJSON("192.0.2.10", R"([{"name": "DIRECT"}])"));
  test::Exit e = optimize();
  EXPECT_EQ(e.status, 0) << e.err;
  EXPECT_EQ(e.err, "");
  json::Value v = json::Value::parse(e.out);
  EXPECT_EQ(v["destination"], "127.0.0.1");
  EXPECT_EQ(v["selected"], "DIRECT");
  ASSERT_EQ(v["probes"].size(), 1u);
  EXPECT_EQ(v["probes"][0]["success"], true);
  // The formatting is checked as well as the content. 25 is the length of `  "selected":
  // "DIRECT"\n}\n`, the last field followed by the closing brace.
  EXPECT_EQ(e.out.substr(0, 2), "{\n");
  EXPECT_EQ(e.out.substr(e.out.size() - 25), "  \"selected\": \"DIRECT\"\n}\n");
}

TEST_F(RealProgram, TunnelWhoseToolsAreMissingLosesToDirect) {
  if (!test::searchFollowsPathOnly()) GTEST_SKIP() << "the system folders hold ping whatever PATH says";
  // The child finds ping and nothing else: no tunnel can come up.
  std::string ping = findPing();
  ASSERT_FALSE(ping.empty());
  // The child's PATH is just this folder, which holds only a link to the real ping.
  std::filesystem::create_directory(dir.file("bin"));
  std::filesystem::create_symlink(ping, dir.file("bin/ping"));
  // FRA comes before DIRECT, and its configuration file is never created. The probes keep this
  // order in the report.
  dir.write("config.json",
            configJSON("127.0.0.1", R"([{"name": "FRA", "config_path": ")" +
                                        dir.file("qvopt-fra.conf") + R"("}, {"name": "DIRECT"}])"));

  test::Exit e = optimize({{"PATH", dir.file("bin")}});
  EXPECT_EQ(e.status, 0) << e.err;
  json::Value v = json::Value::parse(e.out);
  EXPECT_EQ(v["selected"], "DIRECT");
  ASSERT_EQ(v["probes"].size(), 2u);
  EXPECT_EQ(v["probes"][0]["route"], "FRA");
  EXPECT_EQ(v["probes"][0]["success"], false);
  // The first program the build runs to start a tunnel is missing.
  const std::string first = test::tunnelInstallRun(dir.file("qvopt-fra.conf")).front().front();
  EXPECT_EQ(v["probes"][0]["error"], "exec: \"" + first + "\": executable file not found in $PATH: ");
  EXPECT_EQ(v["probes"][1]["route"], "DIRECT");
  EXPECT_EQ(v["probes"][1]["success"], true);
}

// A terminal's Ctrl+C (or a termination) during a one-shot mode ends the
// program it runs as well, then the mode itself as the signal would.
TEST_F(RealProgram, InterruptEndsTheRunningProgramToo) {
  // The program it runs is a stand-in for ping found on PATH.
  if (!test::searchFollowsPathOnly()) GTEST_SKIP() << "the system folders hold ping whatever PATH says";
  const std::string pidFile = dir.file("ping.pid");
  std::filesystem::create_directory(dir.file("bin"));
  // The script writes its PID to a .tmp file and then renames it, so pidFile only appears once it
  // is complete. exec keeps that same PID for sleep.
  dir.write("bin/ping", "#!/bin/sh\necho $$ > '" + pidFile + ".tmp'\nmv '" + pidFile + ".tmp' '" + pidFile +
                            "'\nexec sleep 60\n");
  // owner_all makes the script executable by its owner.
  std::filesystem::permissions(dir.file("bin/ping"), std::filesystem::perms::owner_all);
  dir.write("config.json", configJSON("127.0.0.1", R"([{"name": "DIRECT"}])"));
  for (int sig : {SIGINT, SIGTERM}) {
    // Removing the file stops the wait below from finding the previous signal's PID.
    std::filesystem::remove(pidFile);
    test::Child quorvex({test::builtProgram("quorvex"), "-config", dir.file("config.json"), "-optimize"},
                        {{"PATH", dir.file("bin") + ":/usr/bin:/bin"}, {"ProgramData", dir.path()}});
    // The signal is sent only once the ping process exists, so it always has a running program to
    // end.
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(pidFile); }, 10s));
    const long ping = std::stol(dir.read("ping.pid"));
    quorvex.signal(sig);
    auto exit = quorvex.wait(10s);
    ASSERT_TRUE(exit);
    // The status must match an end by this very signal, and out must stay empty because no report
    // is printed.
    EXPECT_EQ(exit->status, test::endedBySignalStatus(sig)) << exit->err;
    EXPECT_EQ(exit->out, "");
    // This is polled because the script's process may take a moment to die after quorvex has
    // exited.
    EXPECT_TRUE(test::eventually([&] { return !test::processExists(ping); }, 10s))
        << "the ping of signal " << sig << " outlived quorvex";
  }
}

}  // namespace
}  // namespace qv
