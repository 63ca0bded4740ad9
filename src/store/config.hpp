#pragma once
// The configuration file config.json and its records.
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "core/json_fields.hpp"
#include "core/result.hpp"

namespace qv {

inline const char* const kDirectRoute = "DIRECT";

struct Route {
  std::string Name;
  std::string BindAddress;  // tunnel interface address, the source of measurements
  std::string ConfigPath;   // tunnel configuration file; empty: no tunnel
  std::string PeerPublic;   // the tunnel peer's public key
  bool operator==(const Route&) const = default;
};

constexpr auto jsonFields(const Route*) {
  return std::tuple{json::field("name", &Route::Name),
                    json::field("bind_address", &Route::BindAddress, json::omitEmpty),
                    json::field("config_path", &Route::ConfigPath, json::omitEmpty),
                    json::field("peer_public_key", &Route::PeerPublic, json::omitEmpty)};
}

struct Config {
  std::string APIOrigin;
  std::string PolicyURL;
  std::string ProbeTarget;
  std::int64_t IntervalSec = 0;
  std::vector<Route> Routes;
};

constexpr auto jsonFields(const Config*) {
  return std::tuple{json::field("api_origin", &Config::APIOrigin),
                    json::field("policy_url", &Config::PolicyURL),
                    json::field("probe_target", &Config::ProbeTarget),
                    json::field("interval_seconds", &Config::IntervalSec),
                    json::field("routes", &Config::Routes)};
}

inline Route directRoute() { return Route{kDirectRoute, "", "", ""}; }

// Reads and checks the configuration, applying its defaults: an interval of
// at least 2 seconds and, without routes, the single route DIRECT.
Result<Config> loadConfig(const std::string& path);

// The file's text: indented JSON followed by one line feed.
std::string configText(const Config& c);

}  // namespace qv
