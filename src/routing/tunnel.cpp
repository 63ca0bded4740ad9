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

bool isSeparator(char c) {
  return c == '\\' || c == '/';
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
  RunOutput install = commandRunner().run(ctx, tools::tunnelInstall(route.ConfigPath));
  if (!install.ok()) return Error{runFailureText(install)};
  sleepFor(kSettleAfterInstall);
  return {};
}

void tunnelDown(const Context& ctx, const Route& route) {
  if (route.ConfigPath.empty()) return;
  // Safe to repeat: a tunnel that is not installed only makes the tool fail.
  (void)commandRunner().run(ctx, tools::tunnelUninstall(route.ConfigPath));
}

}  // namespace qv
