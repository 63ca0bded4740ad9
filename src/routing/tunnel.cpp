#include "routing/tunnel.hpp"

#include <chrono>

#include "core/command.hpp"
#include "core/sleep.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "routing/toolset.hpp"

namespace qv {

namespace {

// Gives the tunnel manager time to bring the new service's interface up
// before anything is sent through it.
constexpr std::chrono::milliseconds kSettleAfterInstall{1200};

// The cleanup runs even after the caller's context ended: it removes what the
// setup wrote.
constexpr std::chrono::seconds kCleanupLimit{10};

bool isSeparator(char c) {
  return c == '\\' || c == '/';
}

// Runs a tunnel command between its tool set's setup and cleanup commands. A
// failed setup command fails the whole with its own output.
RunOutput runTunnelCommand(const Context& ctx, const std::string& configPath, const Argv& command) {
  RunOutput out;
  for (const Argv& step : tools::tunnelCommandSetup(configPath)) {
    out = commandRunner().run(ctx, step);
    if (!out.ok()) break;
  }
  if (out.ok()) out = commandRunner().run(ctx, command);
  const Context cleanup = Context::background().withTimeout(kCleanupLimit);
  for (const Argv& step : tools::tunnelCommandCleanup(configPath))
    (void)commandRunner().run(cleanup, step);
  return out;
}

}  // namespace

std::string tunnelName(std::string_view path) {
  // Windows accepts either separator in a configured path; so does every build.
  path.remove_prefix(platform::windowsVolumeLength(path));
  while (!path.empty() && isSeparator(path.back())) path.remove_suffix(1);
  if (auto cut = path.find_last_of("\\/"); cut != std::string_view::npos)
    path.remove_prefix(cut + 1);
  if (auto dot = path.rfind('.'); dot != std::string_view::npos) path = path.substr(0, dot);
  return std::string(path);
}

std::string wireguardCommand() {
  std::string installed =
      platform::joinWindows({platform::getEnv("ProgramFiles"), "WireGuard", "wireguard.exe"});
  if (platform::pathExists(installed)) return installed;
  return "wireguard.exe";
}

Status tunnelUp(const Context& ctx, const Route& route) {
  if (route.ConfigPath.empty()) return {};
  // Installed means the service (or interface) exists; whether it runs is not examined.
  if (commandRunner().run(ctx, tools::tunnelQuery(route.ConfigPath)).ok()) return {};
  RunOutput install =
      runTunnelCommand(ctx, route.ConfigPath, tools::tunnelInstall(route.ConfigPath));
  if (!install.ok()) return Error{runFailureText(install)};
  sleepFor(kSettleAfterInstall);
  return {};
}

void tunnelDown(const Context& ctx, const Route& route) {
  if (route.ConfigPath.empty()) return;
  // Safe to repeat: a tunnel that is not installed only makes the tool fail.
  (void)runTunnelCommand(ctx, route.ConfigPath, tools::tunnelUninstall(route.ConfigPath));
}

}  // namespace qv
