#pragma once
// The built service in a temporary data folder, run as an unprivileged user
// so that it has no rights to capture (it must never capture this machine's
// own traffic in a test), next to the development backend on 127.0.0.1.
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace qv::test {

class ServiceEnv {
 public:
  ServiceEnv();
  ~ServiceEnv();

  // Starts the development backend with these extra arguments; "" if it failed.
  std::string startBackend(const std::vector<std::string>& args = {"--invite", "CODE-1"});
  std::string backendOrigin() const { return backendOrigin_; }

  // Writes config.json (owned by the service's user).
  void writeConfig(const std::string& text);
  // A config for the started backend with the given routes (JSON array text).
  std::string configFor(const std::string& routes = "[]", const std::string& policyURL = "") const;
  const std::string& configPath() const { return configPath_; }
  const TempDir& dir() const { return dir_; }

  // Adds an executable script to a folder placed first on the service's PATH.
  void fakeTool(const std::string& name, const std::string& script);

  // Starts `quorvex` with these arguments; waits until /health answers unless told not to.
  std::unique_ptr<Child> startService(const std::vector<std::string>& args = {}, bool waitReady = true);
  // Runs a one-shot mode of `quorvex` to its end as the same user.
  Exit runOnce(const std::vector<std::string>& args);

  static constexpr std::uint16_t kPort = 17890;
  std::optional<HttpResult> get(const std::string& path);
  std::optional<HttpResult> post(const std::string& path, const std::string& body,
                                 const std::map<std::string, std::string>& headers = {});
  // The /health document; null when the service did not answer 200.
  json::Value health();

 private:
  std::vector<std::string> asServiceUser(std::vector<std::string> argv) const;
  EnvVars env() const;
  TempDir dir_;
  std::string configPath_;
  std::string toolsDir_;
  std::unique_ptr<Child> backend_;
  std::string backendOrigin_;
};

}  // namespace qv::test
