// Linux tool set: iputils ping, wg-quick and wg, iproute2.
#include "routing/toolset.hpp"

#include "routing/tunnel.hpp"

namespace qv::linuxTools {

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
  return {"wg-quick", "up", configPath};
}

Argv tunnelUninstall(const std::string& configPath) {
  return {"wg-quick", "down", configPath};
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
