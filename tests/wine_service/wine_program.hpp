#pragma once
// quorvex.exe of the Windows build, run under Wine (scripts/wine-run.sh) by a
// Linux test. Each instance has a folder of its own holding the program, its
// DLLs and the stand-ins for ping, sc.exe and powershell.exe (the program runs
// those by bare name, which Windows looks up in the program's folder first),
// its own %ProgramData% and %ProgramFiles% (with the WireGuard stand-in
// under it) and the log of every tool run. The development backend runs on
// Linux, on 127.0.0.1.
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace qv::test {

// Empty when the Windows build's outputs and the Wine prefix are ready to
// run the program, else what is missing and how to get it.
std::string wineProgramMissing();

// The development backend on a free port of 127.0.0.1.
class DevBackend {
 public:
  explicit DevBackend(const std::vector<std::string>& args);
  ~DevBackend();
  const std::string& origin() const { return origin_; }  // empty when it did not start

 private:
  std::unique_ptr<Child> child_;
  std::string origin_;
};

class WineProgram {
 public:
  explicit WineProgram(bool withCapture);

  // The Windows form of a path of this machine: Z: and backslashes.
  static std::string windowsPath(const std::string& path);
  // This machine's paths of %ProgramData% and of a file in %ProgramData%\Quorvex.
  std::string programData() const { return dir_.file("ProgramData"); }
  std::string dataFile(const std::string& name) const;
  std::string programPath() const { return dir_.file("program/quorvex.exe"); }
  std::string wireguardPath() const { return dir_.file("Program Files/WireGuard/wireguard.exe"); }
  // Sets a variable for every later run; empty stands for unset.
  void setEnv(const std::string& name, const std::string& value) { env_[name] = value; }
  // Writes %ProgramData%\Quorvex\config.json.
  void writeConfig(const std::string& text) const;

  Exit run(const std::vector<std::string>& args) const;
  // Starts the service and waits until /health answers.
  std::unique_ptr<Child> startService() const;

  // Every tool run so far, each its argument vector as the tool saw it.
  std::vector<std::vector<std::string>> toolRuns() const;
  // Tunnels the WireGuard stand-in holds installed.
  std::vector<std::string> installedTunnels() const;

  static constexpr std::uint16_t kPort = 17890;
  static std::optional<HttpResult> request(const std::string& method, const std::string& path,
                                           const std::string& body = "");
  // The /health document; null when the service did not answer 200.
  static json::Value health();

 private:
  std::vector<std::string> command(const std::vector<std::string>& args) const;
  TempDir dir_;
  EnvVars env_;
};

}  // namespace qv::test
