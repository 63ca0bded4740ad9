#pragma once
// WireGuard tunnel services, one per tunnel configuration file.
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "store/config.hpp"

namespace qv {

// The last element of a configuration path without its extension.
std::string tunnelName(std::string_view configPath);
// The WireGuard executable: under ProgramFiles when present, else the bare name.
std::string wireguardCommand();

// Installs the route's tunnel unless it is installed; nothing for a route without one.
Status tunnelUp(const Context& ctx, const Route& route);
// Asks for the tunnel's removal; reports nothing.
void tunnelDown(const Context& ctx, const Route& route);

}  // namespace qv
