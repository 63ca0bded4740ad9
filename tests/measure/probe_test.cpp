/*
 * Tests the measurement layer against scripted command output. These tests cover RTT parsing of
 * ping text, the outcome of a single probe, the JSON form of probes and the five-ping mean. Two
 * last cases run the system's real ping. A ScriptedRunner created in a test answers the commands
 * run while it exists, and its calls() lists them.
 */
#include "measure/probe.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "routing/toolset.hpp"
#include "support/scripted_runner.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

using test::ScriptedRunner;

// Each marker is looked up once, at its first occurrence, and the markers are tried in a fixed
// order. A marker with no number after it moves on to the next marker, not to a later copy of the
// same one. "time" is matched without regard to case, a decimal comma is read, and "tempo<" is not
// a marker.
TEST(ReadRTT, MarkersInOrder) {
  struct Case {
    const char* output;
    std::optional<double> rtt;
  } cases[] = {
      {"Reply from 192.0.2.10: bytes=32 time=23ms TTL=57", 23},
      {"Reply from 192.0.2.10: bytes=32 time<1ms TTL=128", 1},
      {"Resposta de 192.0.2.10: bytes=32 tempo=23ms TTL=57", 23},
      {"Reply from 192.0.2.10: bytes=32 time=1,5ms TTL=57", 1.5},
      {"Reply from 192.0.2.10: bytes=32 TIME=40ms TTL=57", 40},
      {"Resposta de 192.0.2.10: bytes=32 tempo<1ms TTL=128", std::nullopt},
      {"64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.045 ms", 0.045},
      {"time= 12ms", 12},
      {"time=ms then time<7ms", 7},                 // no digit: the next marker
      {"time=1.2.3ms", std::nullopt},               // does not read, no later marker
      {"time=1.2.3ms tempo=9ms", 9},
      {"time=.5ms", 0.5},
      {"time=5.ms", 5},
      {"time=0ms", 0},
      {"time=< 3ms", 3},
      {"time=x time=4ms", std::nullopt},            // later occurrences are not tried
      {"no marker here", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(readRTT(c.output), c.rtt) << c.output;
}

// A probe succeeds only if the output has an RTT. For a failed run the trimmed output becomes the
// error, and when that output is empty the run's own error is used instead.
TEST(Probe, Outcomes) {
  Route route{"FRA", "10.0.0.2", "/t/fra.conf", "K"};
  struct Case {
    RunOutput run;
    bool success;
    double rtt;
    std::string error;
  } cases[] = {
      {ScriptedRunner::ok("64 bytes from x: icmp_seq=1 ttl=64 time=12.5 ms\n"), true, 12.5, ""},
      {ScriptedRunner::ok("time=0ms"), true, 0, ""},
      {ScriptedRunner::ok("garbage"), false, 0, "resposta sem RTT analisável"},
      {ScriptedRunner::fail("\n  Request timed out.\n\nPing statistics...\n"), false, 0,
       "Request timed out.\n\nPing statistics..."},
      {ScriptedRunner::fail("", "exit status 1"), false, 0, "exit status 1"},
  };
  for (const auto& c : cases) {
    // Every run gets the case's output. The single command must be one ping through the route's
    // bind address.
    ScriptedRunner runner([&](const Argv&) { return c.run; });
    Probe p = probe(Context::background(), "192.0.2.10", route);
    EXPECT_EQ(p.Route, "FRA");
    EXPECT_EQ(p.Success, c.success);
    EXPECT_EQ(p.RTTMs, c.rtt);
    EXPECT_EQ(p.Error, c.error);
    EXPECT_EQ(p.At.size(), 20u);
    EXPECT_EQ(runner.calls(), std::vector<Argv>{tools::ping("192.0.2.10", "10.0.0.2")});
  }
}

// The JSON leaves out the RTT when it is zero, even for a successful probe, and leaves out the
// error when it is empty.
TEST(Probe, JsonOfFailedAndZeroTimeProbes) {
  Probe failed{"DIRECT", 0, false, "2026-03-01T18:04:05Z", "exit status 1"};
  EXPECT_EQ(json::encode(failed), R"({"route":"DIRECT","success":false,"at":"2026-03-01T18:04:05Z","error":"exit status 1"})");
  Probe zero{"DIRECT", 0, true, "2026-03-01T18:04:05Z", ""};
  EXPECT_EQ(json::encode(zero), R"({"route":"DIRECT","success":true,"at":"2026-03-01T18:04:05Z"})");
}

// The bind address is ignored, so all five pings go out unbound. Only the three answers count: (20
// + 21 + 25) / 3 = 22.
TEST(FiveProbes, MeanOfAnswersWithoutBindAddress) {
  const char* replies[] = {"time=20", "", "time=21", "", "time=25"};
  int i = 0;
  ScriptedRunner runner([&](const Argv&) {
    const char* r = replies[i++];
    return *r ? ScriptedRunner::ok(r) : ScriptedRunner::fail("timeout");
  });
  Probe p = fiveProbes(Context::background(), "192.0.2.10", Route{"FRA", "10.0.0.2", "/t/fra.conf", "K"});
  EXPECT_TRUE(p.Success);
  EXPECT_EQ(p.RTTMs, 22);
  EXPECT_EQ(p.Route, "FRA");
  ASSERT_EQ(runner.calls().size(), 5u);
  for (const auto& argv : runner.calls()) EXPECT_EQ(argv, tools::ping("192.0.2.10", ""));
}

// With no answer all five pings still run, and the RTT stays 0.
TEST(FiveProbes, NoAnswers) {
  ScriptedRunner runner([](const Argv&) { return ScriptedRunner::fail(""); });
  Probe p = fiveProbes(Context::background(), "192.0.2.10", directRoute());
  EXPECT_FALSE(p.Success);
  EXPECT_EQ(p.Error, "sem respostas válidas");
  EXPECT_EQ(runner.calls().size(), 5u);
  EXPECT_EQ(p.RTTMs, 0);
}

TEST(Probe, RealPingOfLoopback) {
  // Wine's ping answers or not depending on the machine's ICMP rights; the
  // Windows reply text is covered by the parsing cases above.
  if (test::underWine()) GTEST_SKIP() << "Wine's ping is not the system's";
  Probe p = probe(Context::background(), "127.0.0.1", directRoute());
  EXPECT_TRUE(p.Success) << p.Error;
  EXPECT_TRUE(p.Error.empty());
}

// Only meaningful where the tool search uses PATH alone. Otherwise ping would still be found and
// the test is skipped.
TEST(Probe, MissingToolReportsTheRunError) {
  if (!test::searchFollowsPathOnly()) GTEST_SKIP() << "the system folders hold ping whatever PATH says";
  test::ScopedEnv path("PATH", "/nonexistent");
  Probe p = probe(Context::background(), "127.0.0.1", directRoute());
  EXPECT_FALSE(p.Success);
  EXPECT_EQ(p.Error, "exec: \"ping\": executable file not found in $PATH");
}

}  // namespace
}  // namespace qv
