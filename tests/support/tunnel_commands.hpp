#pragma once
// What bringing a tunnel up or down runs for one tunnel command of the
// build's tool set: its setup commands, the command, its cleanup commands.
#include <string>
#include <vector>

#include "routing/toolset.hpp"

namespace qv::test {

// One command list followed by another: what a test expects to run.
inline std::vector<Argv> operator+(std::vector<Argv> a, const std::vector<Argv>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline std::vector<Argv> tunnelCommandRun(const std::string& configPath, const Argv& command) {
  std::vector<Argv> out = tools::tunnelCommandSetup(configPath);
  out.push_back(command);
  for (Argv& step : tools::tunnelCommandCleanup(configPath)) out.push_back(std::move(step));
  return out;
}

inline std::vector<Argv> tunnelInstallRun(const std::string& configPath) {
  return tunnelCommandRun(configPath, tools::tunnelInstall(configPath));
}

inline std::vector<Argv> tunnelUninstallRun(const std::string& configPath) {
  return tunnelCommandRun(configPath, tools::tunnelUninstall(configPath));
}

}  // namespace qv::test
