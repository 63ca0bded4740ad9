#include "support/service_env.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <thread>

namespace qv::test {

namespace {
// The conventional unprivileged account.
constexpr uid_t kNobody = 65534;

void handOver(const std::string& path) {
  (void)::chown(path.c_str(), kNobody, kNobody);
  // The walk is recursive, so anything already created inside the folder changes owner too.
  if (std::filesystem::is_directory(path))
    for (auto& e : std::filesystem::recursive_directory_iterator(path)) (void)::chown(e.path().c_str(), kNobody, kNobody);
}
}  // namespace

ServiceEnv::ServiceEnv() {
  configPath_ = dir_.file("Quorvex/config.json");
  toolsDir_ = dir_.file("tools");
  std::filesystem::create_directories(dir_.file("Quorvex"));
  std::filesystem::create_directories(toolsDir_);
  ::chmod(dir_.path().c_str(), 0755);
  handOver(dir_.path());
}

ServiceEnv::~ServiceEnv() {
  if (backend_) {
    backend_->signal(SIGTERM);
    backend_->wait(std::chrono::seconds(10));
  }
}

std::string ServiceEnv::startBackend(const std::vector<std::string>& args) {
  // Port 0 lets the backend choose a free port, which it reports in its first line.
  std::vector<std::string> argv{builtProgram("devbackend"), "--port", "0"};
  argv.insert(argv.end(), args.begin(), args.end());
  backend_ = std::make_unique<Child>(argv);
  const std::string prefix = "listening on ";
  // The first complete line must arrive within 30 seconds, or the result is "".
  if (!backend_->waitFor([&](const std::string& out, const std::string&) { return out.find('\n') != std::string::npos; },
                         std::chrono::seconds(30)))
    return "";
  std::string line = backend_->out();
  line = line.substr(0, line.find('\n'));
  // rfind(prefix, 0) == 0 holds only when the line starts with the prefix; "listening on X" yields
  // X.
  if (line.rfind(prefix, 0) != 0) return "";
  backendOrigin_ = line.substr(prefix.size());
  return backendOrigin_;
}

std::string ServiceEnv::configFor(const std::string& routes, const std::string& policyURL) const {
  return R"({"api_origin": ")" + backendOrigin_ + R"(", "policy_url": ")" +
         (policyURL.empty() ? backendOrigin_ + "/v1/policy" : policyURL) +
         R"(", "probe_target": "127.0.0.1", "interval_seconds": 2, "routes": )" + routes + "}";
}

void ServiceEnv::writeConfig(const std::string& text) {
  dir_.write("Quorvex/config.json", text);
  // The file is owned again after every write, so the service account can still use it.
  handOver(configPath_);
}

void ServiceEnv::fakeTool(const std::string& name, const std::string& script) {
  std::string path = toolsDir_ + "/" + name;
  dir_.write("tools/" + name, "#!/bin/sh\n" + script + "\n");
  ::chmod(path.c_str(), 0755);
  handOver(path);
}

std::vector<std::string> ServiceEnv::asServiceUser(std::vector<std::string> argv) const {
  // setpriv switches the real and effective user and group ids to 65534 and clears supplementary
  // groups before running argv.
  std::vector<std::string> wrapped{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

EnvVars ServiceEnv::env() const {
  const char* path = std::getenv("PATH");
  // When PATH is unset, the fake tools come before a minimal default.
  return {{"ProgramData", dir_.path()}, {"PATH", toolsDir_ + ":" + (path ? path : "/usr/bin:/bin")}};
}

std::unique_ptr<Child> ServiceEnv::startService(const std::vector<std::string>& args, bool waitReady) {
  std::vector<std::string> argv{builtProgram("quorvex"), "-config", configPath_};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = std::make_unique<Child>(asServiceUser(argv), env());
  if (waitReady) {
    // Nothing announces readiness: ask until the server answers, within bounds.
    for (int i = 0; i < 500; ++i) {
      if (get("/health")) break;
      if (child->waitFor([](const std::string&, const std::string& err) { return !err.empty(); },
                         std::chrono::milliseconds(20)))
        break;
    }
  }
  return child;
}

Exit ServiceEnv::runOnce(const std::vector<std::string>& args) {
  std::vector<std::string> argv{builtProgram("quorvex"), "-config", configPath_};
  argv.insert(argv.end(), args.begin(), args.end());
  return runToEnd(asServiceUser(argv), env());
}

json::Value ServiceEnv::health() {
  auto r = get("/health");
  json::Value v;
  // v stays default-constructed when there is no answer, the status is not 200, or decoding fails.
  if (r && r->status == 200) (void)json::decode(r->body, v);
  return v;
}

std::optional<HttpResult> ServiceEnv::get(const std::string& path) {
  return httpRequest(kPort, "GET", path, "", {{"Host", "127.0.0.1:17890"}});
}

std::optional<HttpResult> ServiceEnv::post(const std::string& path, const std::string& body,
                                           const std::map<std::string, std::string>& headers) {
  std::map<std::string, std::string> h = headers;
  // emplace leaves a Host header the caller supplied untouched.
  h.emplace("Host", "127.0.0.1:17890");
  return httpRequest(kPort, "POST", path, body, h);
}

}  // namespace qv::test
