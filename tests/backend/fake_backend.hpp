#pragma once
// A scripted backend on 127.0.0.1 for the client's protocol tests: numbered
// challenges (C1/N1, C2/N2, ...) and queued replies for the other requests.
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "core/json.hpp"
#include "store/config.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace qv::test {

class FakeBackend {
 public:
  FakeBackend() : server_([this](const SeenRequest& r) { return answerFor(r); }) {}

  // Replies for `path`, one per request; the last one repeats.
  void script(const std::string& path, std::deque<ScriptedReply> replies) {
    std::lock_guard lock(mu_);
    scripts_[path] = std::move(replies);
  }

  Config config() const {
    Config c;
    c.APIOrigin = server_.origin() + "/";
    c.PolicyURL = server_.origin() + "/v1/policy";
    c.ProbeTarget = "192.0.2.1";
    c.IntervalSec = 2;
    c.Routes = {directRoute()};
    return c;
  }

  std::vector<SeenRequest> requests() const { return server_.requests(); }
  std::vector<SeenRequest> requestsTo(const std::string& path) const {
    std::vector<SeenRequest> out;
    for (auto& r : server_.requests())
      if (r.target == path) out.push_back(r);
    return out;
  }
  HttpServer& server() { return server_; }

 private:
  ScriptedReply answerFor(const SeenRequest& r) {
    std::lock_guard lock(mu_);
    if (r.target == "/v1/challenge" && !scripts_.count(r.target)) {
      ++challenges_;
      std::string n = std::to_string(challenges_);
      return answer(200, R"({"challenge_id":"C)" + n + R"(","nonce":"N)" + n + R"("})");
    }
    auto it = scripts_.find(r.target);
    if (it == scripts_.end() || it->second.empty()) return answer(404, R"({"error":"not found"})");
    ScriptedReply reply = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return reply;
  }

  std::mutex mu_;
  int challenges_ = 0;
  std::map<std::string, std::deque<ScriptedReply>> scripts_;
  HttpServer server_;  // last: stopped before the script it reads goes away
};

// Each test gets its own ProgramData.
class DataDirTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv programData{"ProgramData", dir.path()};
  std::string dataPath(const std::string& name) const { return dir.path() + "/Quorvex/" + name; }
};

inline json::Value parseObject(const std::string& text) {
  auto p = json::parseDocument(text);
  return p ? json::toValue(*p) : json::Value();
}

}  // namespace qv::test
