/*
 * Checks the command-line parser through `parse` and `usageText`, then the whole program through
 * `runProgram` in this process and as a built executable. The parser tests compare against
 * `kUsage` and a fixed default configuration path. The `Program` fixture points ProgramData at a
 * temporary folder and collects both console streams, so statuses and texts can be compared
 * exactly. The `BuiltProgram` tests start the executable as a child process and check its exit
 * status, its standard error and how it ends on a signal while waiting on a local HTTP backend.
 */
#include "service/cli.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include "core/text.hpp"
#include "platform/paths.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

// The default path given to `parse` and `usageText` only. `runProgram` derives its default from
// ProgramData instead, which is why the fixtures set that variable.
const std::string kDefault = "C:\\ProgramData\\Quorvex\\config.json";

// The expected listing, byte for byte. The default path is shown quoted, so each backslash of
// `kDefault` appears doubled.
const std::string kUsage =
    "Usage of quorvex:\n"
    "  -check\n    \tvalidar configuração e política\n"
    "  -config string\n    \tcaminho do config.json (default \"C:\\\\ProgramData\\\\Quorvex\\\\config.json\")\n"
    "  -connect\n    \tobter e guardar os perfis WireGuard\n"
    "  -destination string\n    \tIP de destino usado com -optimize\n"
    "  -enroll string\n    \tativar este dispositivo com um convite\n"
    "  -optimize\n    \tmedir cinco vezes cada rota e ativar a melhor\n";

// The usage's default configuration path inside a ProgramData folder `dir`.
std::string defaultInUsage(const test::TempDir& dir) {
  // Built with the platform's separator and quoted as in `kUsage`, so it matches whatever default
  // the program derives from the temporary ProgramData.
  return "(default " + quote(platform::joinPath({dir.path(), "Quorvex", "config.json"})) + ")\n";
}

// Fixes the program name and default so results line up with `kUsage`.
ParsedArgs parse(std::vector<std::string> args) { return parseArgs("quorvex", args, kDefault); }

TEST(CommandLine, UsageListing) { EXPECT_EQ(usageText("quorvex", kDefault), kUsage); }

// The cases show the precedence: a non-empty `-enroll` wins over `-check`, and `-connect` wins
// over `-optimize`. An empty `-enroll` or a lone `-destination` leaves the service mode. A plain
// argument, "-" or "--" ends option parsing.
TEST(CommandLine, ModeChoice) {
  struct Case {
    std::vector<std::string> args;
    Mode mode;
  } cases[] = {
      {{}, Mode::Service},
      {{"-enroll", ""}, Mode::Service},
      {{"-enroll", "CODE", "-check"}, Mode::Enroll},
      {{"-connect", "-optimize"}, Mode::Connect},
      {{"-check", "false"}, Mode::Check},          // "false" is a stray argument
      {{"-check=false"}, Mode::Service},
      {{"--check=TRUE"}, Mode::Check},
      {{"extra", "-check"}, Mode::Service},        // parsing stops at the first plain argument
      {{"-", "-check"}, Mode::Service},
      {{"--", "-check"}, Mode::Service},
      {{"-destination", "1.2.3.4"}, Mode::Service},
      {{"-optimize", "-optimize=0"}, Mode::Service},  // the last value counts
      {{"-enroll", "-check"}, Mode::Enroll},        // a text option takes the next argument
  };
  for (const auto& c : cases) {
    ParsedArgs p = parse(c.args);
    // An empty `exitStatus` means parsing succeeded.
    ASSERT_FALSE(p.exitStatus) << p.message;
    EXPECT_EQ(chooseMode(p.options), c.mode) << ::testing::PrintToString(c.args);
  }
}

TEST(CommandLine, TextOptionValues) {
  // The value is split at the first '=' only, so "-config=/a=b" yields "/a=b". A double dash works
  // like a single one.
  ParsedArgs p = parse({"-config=/a=b", "--destination", "198.51.100.7", "-enroll", "  CODE "});
  ASSERT_FALSE(p.exitStatus);
  EXPECT_EQ(p.options.config, "/a=b");
  EXPECT_EQ(p.options.destination, "198.51.100.7");
  EXPECT_EQ(p.options.enroll, "  CODE ");  // kept exactly as typed
  EXPECT_EQ(parse({}).options.config, kDefault);
}

// Every malformed case ends with status 2 and a message made of the problem line followed by the
// whole usage.
TEST(CommandLine, Malformed) {
  struct Case {
    std::vector<std::string> args;
    std::string problem;
  } cases[] = {
      {{"-verbose"}, "flag provided but not defined: -verbose"},
      {{"--verbose=1"}, "flag provided but not defined: -verbose"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-check=yes"}, "invalid boolean value \"yes\" for -check: parse error"},
      {{"-check="}, "invalid boolean value \"\" for -check: parse error"},
      {{"---check"}, "bad flag syntax: ---check"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    ParsedArgs p = parse(c.args);
    ASSERT_EQ(p.exitStatus, 2) << c.problem;
    EXPECT_EQ(p.message, c.problem + "\n" + kUsage);
  }
}

TEST(CommandLine, HelpPrintsUsageAloneWithStatusZero) {
  // "-h=1" also counts as help. The undefined `-verbose` after it is never reported, so parsing
  // ends at the help option.
  for (const char* h : {"-h", "-help", "--help", "-h=1"}) {
    ParsedArgs p = parse({"-check", h, "-verbose"});
    EXPECT_EQ(p.exitStatus, 0) << h;
    EXPECT_EQ(p.message, kUsage);
  }
}

// The whole program in this process: statuses, streams and the configuration gate.
class Program : public ::testing::Test {
 protected:
  // Declared before `programData` so the folder exists when the variable is set, and outlives its
  // restoration.
  test::TempDir dir;
  test::ScopedEnv programData{"ProgramData", dir.path()};
  test::Exit run(std::vector<std::string> args) {
    // `runProgram` takes the full argument vector, program name first.
    args.insert(args.begin(), "quorvex");
    test::Exit e;
    Console console{[&](std::string_view s) { e.out += s; }, [&](std::string_view s) { e.err += s; }};
    e.status = runProgram(args, console);
    return e;
  }
};

TEST_F(Program, HelpAndMalformedCommandLine) {
  test::Exit help = run({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, "");
  // Help goes to standard error. Only the first line is compared here, since the default path in
  // the listing varies with the temporary folder.
  EXPECT_EQ(help.err.substr(0, help.err.find('\n')), "Usage of quorvex:");
  EXPECT_NE(help.err.find(defaultInUsage(dir)), std::string::npos);

  test::Exit bad = run({"-verbose"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  // A malformed line prints its problem line followed by exactly the help text.
  EXPECT_EQ(bad.err, "flag provided but not defined: -verbose\n" + help.err);
}

TEST_F(Program, ConfigurationErrorsEndEveryModeWithStatusOne) {
  dir.write("bad.json", "{");
  dir.write("incomplete.json", R"({"api_origin": "x"})");
  for (std::string mode : {"", "-check", "-optimize", "-connect", "-enroll=X"}) {
    for (std::string cfg : {dir.file("missing.json"), dir.file("bad.json"), dir.file("incomplete.json")}) {
      std::vector<std::string> args{"-config", cfg};
      if (!mode.empty()) args.push_back(mode);
      test::Exit e = run(args);
      EXPECT_EQ(e.status, 1) << mode << " " << cfg;
      EXPECT_EQ(e.out, "");
      ASSERT_FALSE(e.err.empty());
      // The only newline is the last character, so each error is a single line.
      EXPECT_EQ(e.err.find('\n'), e.err.size() - 1) << "one line: " << e.err;
    }
  }
  EXPECT_EQ(run({"-config", dir.file("incomplete.json")}).err, "configuração incompleta\n");
}

// The built program: its own path in the usage, the texts on standard error
// and the status as the process's exit status.
TEST(BuiltProgram, MalformedCommandLineEndsWithStatusTwo) {
  test::TempDir dir;
  const std::string prog = test::builtProgram("quorvex");
  test::Exit bad = test::runToEnd({prog, "-verbose"}, {{"ProgramData", dir.path()}});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  // The usage is named after argv[0], so the child's own path appears in it.
  EXPECT_EQ(bad.err.substr(0, bad.err.find("\n  -check")),
            "flag provided but not defined: -verbose\nUsage of " + prog + ":");
  EXPECT_NE(bad.err.find(defaultInUsage(dir)), std::string::npos);
}

// A terminal's Ctrl+C (or a termination) while a one-shot mode waits for the
// backend ends the program as the signal would.
TEST(BuiltProgram, InterruptEndsAModeWaitingForTheBackend) {
  using namespace std::chrono_literals;
  // Under Wine this test stops after the console event with one of the
  // program's output pipes never reaching its end; the cause is not found yet.
  if (test::underWine()) GTEST_SKIP() << "hangs under Wine after the console event (open fault)";
  // The backend never answers, so `-enroll` stays waiting until the signal arrives.
  test::HttpServer backend([](const test::SeenRequest&) { return test::noAnswer(); });
  test::TempDir dir;
  dir.write("config.json", R"({"api_origin": ")" + backend.origin() + R"(", "policy_url": ")" + backend.origin() +
                               R"(/policy", "probe_target": "127.0.0.1", "routes": [{"name": "DIRECT"}]})");
  // The one backend counts requests from both children, so the expected total grows by one per
  // signal.
  std::size_t requests = 0;
  for (int sig : {SIGINT, SIGTERM}) {
    test::Child quorvex({test::builtProgram("quorvex"), "-config", dir.file("config.json"), "-enroll", "CODE"},
                        {{"ProgramData", dir.path()}});
    // The signal is sent only after this child's request is seen, so it always lands during the
    // wait.
    ASSERT_TRUE(backend.waitForRequests(++requests, 30s)) << quorvex.err();
    quorvex.signal(sig);
    auto exit = quorvex.wait(10s);
    ASSERT_TRUE(exit) << "signal " << sig;
    EXPECT_EQ(exit->status, test::endedBySignalStatus(sig)) << exit->err;
    EXPECT_EQ(exit->out, "");
  }
}

}  // namespace
}  // namespace qv
