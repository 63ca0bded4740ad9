// The built program's one-shot modes against backends that misbehave on a
// real socket: each run ends with one short error line and leaves
// config.json and identity.json as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <regex>

#include "support/http_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::answer;
using test::ScriptedReply;

// The development backend as a process, for the identities the cases need.
class DevBackend {
 public:
  DevBackend() : child_({test::builtProgram("devbackend"), "--port", "0", "--invite", "CODE"}) {
    child_.waitFor([](const std::string& out,
                      const std::string&) { return out.find('\n') != std::string::npos; },
                   30s);
    std::smatch m;
    std::string out = child_.out();
    if (std::regex_match(out, m, std::regex("listening on (http://127\\.0\\.0\\.1:\\d+)\n")))
      origin_ = m[1];
  }
  const std::string& origin() const { return origin_; }

 private:
  test::Child child_;
  std::string origin_;
};

std::string configText(const std::string& apiOrigin, const std::string& policyURL) {
  return R"({"api_origin": ")" + apiOrigin + R"(", "policy_url": ")" + policyURL +
         R"(", "probe_target": "192.0.2.1"})";
}

std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// What every reply below would need to pass, so that only its fault makes it fail.
const std::string kPassable =
    R"("id":"quorvex-selector-v1","version":1,"locked":true,"challenge_id":"c","nonce":"n",)"
    R"("status":"ACTIVE","selector_policy":{"id":"quorvex-selector-v1","version":1,"locked":true},)"
    R"("routes":[],"device_id":"dev-x")";

ScriptedReply cutMidBody() {
  ScriptedReply r = answer(200, "{" + kPassable + R"(,"pad":")" + std::string(4000, 'x') + "\"}");
  r.cutBodyAt = 2000;
  return r;
}

struct Hostile {
  const char* name;
  ScriptedReply reply;
  // Expected error per mode; empty: any one-line error.
  std::string check, enroll, connect;
};

std::vector<Hostile> hostileReplies() {
  return {
      {"closes mid-body", cutMidBody(), "", "", ""},
      {"2 MiB", answer(200, "{" + kPassable + R"(,"pad":")" + std::string(2 << 20, 'x') + "\"}"),
       "", "", ""},
      {"invalid UTF-8 in a text",
       answer(200, R"({"id":"quorvex-selector-v1)"
                   "\xff\xfe"
                   R"(","challenge_id":"c)"
                   "\xc3\x28"
                   R"(","nonce":"n",)"
                   R"("status":"ACT)"
                   "\xe2\x82"
                   R"(IVE","device_id":"dev-)"
                   "\x80"
                   R"("})"),
       "", "", ""},
      {"100k nested arrays", answer(200, "{" + kPassable + R"(,"pad":)" + nested(100000) + "}"), "",
       "", ""},
      // As deep as the reader takes: read whole, then refused on its merits.
      {"511 nested arrays",
       answer(
           200,
           R"({"pad":)" + nested(511) +
               R"(,"id":"quorvex-selector-v1","version":1,"locked":false,"challenge_id":"c","nonce":"n",)"
               R"("device_id":5,"status":)" +
               nested(511) + "}"),
       "SELECTOR_POLICY_MISMATCH",
       R"(json: cannot unmarshal number 5 into field "device_id" of type string)",
       "estado: " + nested(511)},
  };
}

class BackendFaults : public ::testing::Test {
 protected:
  test::TempDir dir;
  DevBackend devBackend;

  test::Exit run(const std::string& data, std::vector<std::string> args) {
    args.insert(args.begin(),
                {test::builtProgram("quorvex"), "-config", dir.file(data + "/config.json")});
    return test::runToEnd(args, {{"ProgramData", dir.file(data)}}, 60s);
  }
  // A data folder with an identity, enrolled or not, and a config for `origin`.
  void prepare(const std::string& data, bool enrolled, const std::string& origin) {
    std::filesystem::create_directories(dir.file(data));
    dir.write(data + "/config.json",
              configText(devBackend.origin(), devBackend.origin() + "/v1/policy"));
    test::Exit e = run(data, {"-enroll", enrolled ? "CODE" : "NOT-A-CODE"});
    ASSERT_EQ(e.status, enrolled ? 0 : 1) << e.err;
    dir.write(data + "/config.json", configText(origin, origin + "/policy"));
  }
};

TEST_F(BackendFaults, HostileRepliesEndEachModeWithOneShortLineAndLoseNothing) {
  const std::vector<Hostile> replies = hostileReplies();  // outlives the server's threads
  std::mutex mu;
  const Hostile* current = nullptr;
  std::string mode;
  test::HttpServer server([&](const test::SeenRequest& r) {
    std::lock_guard lock(mu);
    // -connect needs a challenge before the reply under test.
    if (mode == "connect" && r.target == "/v1/challenge")
      return answer(200, R"({"challenge_id":"c","nonce":"n"})");
    return current->reply;
  });
  ASSERT_NE(devBackend.origin(), "");
  ASSERT_NO_FATAL_FAILURE(prepare("fresh", false, server.origin()));
  ASSERT_NO_FATAL_FAILURE(prepare("enrolled", true, server.origin()));
  const std::map<std::string, std::pair<std::string, std::vector<std::string>>> modes = {
      {"check", {"enrolled", {"-check"}}},
      {"enroll", {"fresh", {"-enroll", "CODE"}}},
      {"connect", {"enrolled", {"-connect"}}},
  };
  std::map<std::string, std::string> before;
  for (std::string data : {"fresh", "enrolled"})
    for (std::string file : {"config.json", "identity.json"})
      before[data + "/" + file] = dir.read(data + "/" + file);

  for (const Hostile& h : replies) {
    for (const auto& [name, how] : modes) {
      {
        std::lock_guard lock(mu);
        current = &h;
        mode = name;
      }
      SCOPED_TRACE(std::string(h.name) + " -" + name);
      test::Exit e = run(how.first, how.second);
      EXPECT_EQ(e.status, 1);
      EXPECT_EQ(e.out, "");
      ASSERT_FALSE(e.err.empty());
      EXPECT_EQ(e.err.find('\n'), e.err.size() - 1) << e.err.substr(0, 300);
      const std::string& want = name == "check" ? h.check : name == "enroll" ? h.enroll : h.connect;
      if (want.empty()) {
        // A reader's or client's own text: short, whatever the reply held.
        EXPECT_LT(e.err.size(), 600u) << e.err.substr(0, 300);
      } else {
        EXPECT_TRUE(e.err == want + "\n") << e.err.substr(0, 300);
      }
      for (const auto& [file, text] : before) EXPECT_EQ(dir.read(file), text) << file;
      EXPECT_FALSE(std::filesystem::exists(dir.file("enrolled/Quorvex/tunnels")));
    }
  }
}

TEST_F(BackendFaults, CheckAgainstABackendThatNeverAnswersEndsAtItsTimeLimit) {
  test::HttpServer silent([](const test::SeenRequest&) { return test::noAnswer(); });
  std::filesystem::create_directories(dir.file("d"));
  dir.write("d/config.json", configText(silent.origin(), silent.origin() + "/policy"));
  std::string config = dir.read("d/config.json");
  test::Exit e = run("d", {"-check"});
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(e.out, "");
  EXPECT_EQ(e.err, "Get \"" + silent.origin() + "/policy\": context deadline exceeded\n");
  EXPECT_EQ(dir.read("d/config.json"), config);
}

// The policy is read as a stream: a reply whose first value is complete is
// used at once, even when the rest it announces never comes.
TEST_F(BackendFaults, CheckTakesTheFirstValueOfAReplyThatThenStalls) {
  const std::string policy = R"({"id":"quorvex-selector-v1","version":1,"locked":true})";
  test::HttpServer stalling([&](const test::SeenRequest&) {
    test::ScriptedReply r = answer(200, policy + std::string(500 - policy.size(), ' '));
    r.cutBodyAt = policy.size();
    r.stallAfterCut = true;
    return r;
  });
  std::filesystem::create_directories(dir.file("d"));
  dir.write("d/config.json", configText(stalling.origin(), stalling.origin() + "/policy"));
  test::Exit e = run("d", {"-check"});
  EXPECT_EQ(e.status, 0) << e.err;
  EXPECT_EQ(e.out, "{\n  \"id\": \"quorvex-selector-v1\",\n  \"version\": 1,\n  \"locked\": true\n}\n");
  EXPECT_EQ(e.err, "");
}

}  // namespace
}  // namespace qv
