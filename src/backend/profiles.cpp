/*
 * Fetches the device's profiles with a signed connect request and writes them out. Each profile
 * gets one tunnel file under the data directory, and then the configuration is written with its
 * routes replaced. The device must already be enrolled and hold a valid WireGuard key. Any failed
 * write returns at once, and tunnel files written before it stay on disk.
 */
#include "backend/profiles.hpp"

#include <chrono>

#include "backend/profile_reply.hpp"
#include "backend/signed.hpp"
#include "core/sleep.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "store/datadir.hpp"
#include "store/identity.hpp"

namespace qv {

namespace {
constexpr const char* kConnectPath = "/v1/connect";
}

Status connectAndWrite(const std::string& configPath, Config config) {
  auto id = loadOrCreateIdentity();
  if (!id) return id.error();
  if (id->DeviceID.empty()) return Error{"dispositivo ainda não ativado"};
  if (!validWireGuardKey(*id)) return Error{kInvalidWireGuardKey};

  json::Value body = {{"request_id", uuid4()}};
  json::Value reply = json::Value::object();
  if (auto st = authenticated(config, *id, kConnectPath, body, reply); !st) return st;
  // A PENDING reply gets exactly one retry after two seconds. If the reply is still PENDING,
  // profilesFromReply fails it as a non-ACTIVE status.
  if (auto s = reply.find("status"); s != reply.end() && *s == "PENDING") {
    // Once more, with the same request id and a fresh challenge.
    sleepFor(std::chrono::seconds(2));
    if (auto st = authenticated(config, *id, kConnectPath, body, reply); !st) return st;
  }
  auto profiles = profilesFromReply(reply, kFileNameRules);
  if (!profiles) return profiles.error();

  std::string tunnels = platform::joinPath({dataDir(), "tunnels"});
  (void)platform::makeDirs(tunnels);  // a failure shows at the first file write
  // The direct route always comes first, and the profile routes follow in reply order.
  std::vector<Route> routes{directRoute()};
  for (const Profile& p : *profiles) {
    std::string file = platform::joinPath({tunnels, p.ID + ".conf"});
    if (auto st = platform::writeFileAtomic(file, tunnelFileText(p, id->WGPrivate)); !st) return st;
    routes.push_back(routeFor(p, file));
  }
  config.Routes = std::move(routes);
  return platform::writeFileAtomic(configPath, configText(config));
}

}  // namespace qv
