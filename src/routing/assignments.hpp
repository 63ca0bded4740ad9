#pragma once
// Steering single destination addresses into tunnels: the registry of
// destinations assigned to each route, the tunnel peer's allowed addresses
// and host routes.
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "core/context.hpp"
#include "core/result.hpp"
#include "store/config.hpp"

namespace qv {

// The process-wide registry. Its lock is taken by the automatic decision and
// by release for their whole run; the operations below never take it.
struct RouteAssignments {
  std::timed_mutex mu;
  std::map<std::string, std::set<std::string>> byRoute;  // route name -> destinations
};
RouteAssignments& routeAssignments();

// At the service's stop: waits until no decision or release is changing
// routes (a decision stopped in the middle of a trial undoes it first), at
// most until `deadline`, and keeps any from starting for the rest of the
// process, which is about to end. False when the deadline came first.
bool stopRouteChanges(SteadyClock::time_point deadline);

// Runs one PowerShell command text (Windows).
Status ps(const std::string& command);
// Sets the route's peer to exactly 192.0.2.1/32, its registered destinations
// and `extra` (when not empty). Call with the registry lock held.
Status applyAllowed(const Route& route, const std::string& extra);
Status addHostRoute(const Route& route, const std::string& destination);
Status removeHostRoute(const std::string& destination);

}  // namespace qv
