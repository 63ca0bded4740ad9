// Linux tool set: iputils ping, wg-quick and wg, iproute2.
#include "routing/toolset.hpp"

#include "platform/paths.hpp"
#include "routing/tunnel.hpp"
#include "store/datadir.hpp"

namespace qv::linuxTools {

namespace {

// wg-quick hands a tunnel file's DNS line to `resolvconf -x`, which makes
// that server the only one of the whole system while the tunnel is up. We
// steer single addresses and leave the resolver alone, so wg-quick reads a
// copy without that line. The copy keeps the file's name (wg-quick names the
// interface after it) and holds the private key: it is owner-only, in a 0700
// folder of the data folder, and lives for one wg-quick command.
std::string runFolder() {
  return platform::joinPosix({dataDir(), "run"});
}

std::string wgQuickFile(const std::string& configPath) {
  return platform::joinPosix({runFolder(), tunnelName(configPath) + ".conf"});
}

}  // namespace

Argv ping(const std::string& target, const std::string& bind) {
  Argv argv{"ping", "-n", "-c", "1", "-W", "1.5"};
  if (!bind.empty()) argv.insert(argv.end(), {"-I", bind});
  argv.push_back(target);
  return argv;
}

// wg-quick names the interface after the file, so the interface is the tunnel.
Argv tunnelQuery(const std::string& configPath) {
  return {"ip", "link", "show", "dev", tunnelName(configPath)};
}

Argv tunnelInstall(const std::string& configPath) {
  return {"wg-quick", "up", wgQuickFile(configPath)};
}

// wg-quick takes the interface down after the same file, so down undoes
// exactly what up did (no resolver entry to remove).
Argv tunnelUninstall(const std::string& configPath) {
  return {"wg-quick", "down", wgQuickFile(configPath)};
}

std::vector<Argv> tunnelCommandSetup(const std::string& configPath) {
  const std::string copy = wgQuickFile(configPath);
  return {
      // Also sets the mode of a folder that exists.
      {"install", "-d", "-m", "0700", "--", runFolder()},
      {"install", "-m", "0600", "--", configPath, copy},
      // wg-quick reads its keys regardless of case and spaces around them.
      {"sed", "-i", "/^[[:space:]]*DNS[[:space:]]*=/Id", "--", copy},
  };
}

std::vector<Argv> tunnelCommandCleanup(const std::string& configPath) {
  return {{"rm", "-f", "--", wgQuickFile(configPath)}};
}

Argv peerAllowed(const std::string& configPath, const std::string& peerKey,
                 const std::string& list) {
  return {"wg", "set", tunnelName(configPath), "peer", peerKey, "allowed-ips", list};
}

Argv hostRouteAdd(const std::string& destination, const std::string& configPath) {
  return {"ip", "route", "add", destination + "/32", "dev", tunnelName(configPath), "metric", "1"};
}

// Names no interface, so the route goes whichever interface holds it.
Argv hostRouteRemove(const std::string& destination) {
  return {"ip", "route", "del", destination + "/32"};
}

}  // namespace qv::linuxTools
