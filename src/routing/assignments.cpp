#include "routing/assignments.hpp"

#include "core/command.hpp"
#include "core/text.hpp"
#include "routing/toolset.hpp"

namespace qv {

namespace {

// Always part of a peer's list, so that the list is never empty.
const char* const kBaseAllowed = "192.0.2.1/32";

// These commands run to their end even while the service stops: a change
// half made would leave a peer or a route the registry does not describe.
RunOutput runToEnd(const Argv& argv) {
  return commandRunner().run(Context::background(), argv);
}

Status checked(const Argv& argv) {
  RunOutput r = runToEnd(argv);
  if (!r.ok()) return Error{runFailureText(r)};
  return {};
}

}  // namespace

RouteAssignments& routeAssignments() {
  static RouteAssignments registry;
  return registry;
}

bool stopRouteChanges(SteadyClock::time_point deadline) {
  // Never unlocked: whatever waits for the registry now waits until the
  // process ends, so nothing is left half made.
  return routeAssignments().mu.try_lock_until(deadline);
}

Status ps(const std::string& command) {
  return checked(windowsTools::powershell(command));
}

Status applyAllowed(const Route& route, const std::string& extra) {
  // std::set orders byte-wise and collapses duplicates.
  std::set<std::string> allowed{kBaseAllowed};
  const auto& byRoute = routeAssignments().byRoute;
  if (auto it = byRoute.find(route.Name); it != byRoute.end())
    for (const std::string& d : it->second) allowed.insert(d + "/32");
  if (!extra.empty()) allowed.insert(extra + "/32");

  std::string list;
  for (const std::string& prefix : allowed) {
    if (!list.empty()) list += ',';
    list += prefix;
  }
  RunOutput r = runToEnd(tools::peerAllowed(route.ConfigPath, route.PeerPublic, list));
  if (!r.ok()) return Error{"wg set " + route.Name + ": " + trimSpace(r.output)};
  return {};
}

Status addHostRoute(const Route& route, const std::string& destination) {
  return checked(tools::hostRouteAdd(destination, route.ConfigPath));
}

Status removeHostRoute(const std::string& destination) {
  return checked(tools::hostRouteRemove(destination));
}

}  // namespace qv
