#pragma once
// The ping probe: one echo request over one route, its time read from the
// tool's output.
#include <string>
#include <string_view>
#include <tuple>

#include "core/context.hpp"
#include "core/json_fields.hpp"
#include "store/config.hpp"

namespace qv {

struct Probe {
  std::string Route;
  double RTTMs = 0;
  bool Success = false;
  std::string At;
  std::string Error;
  bool operator==(const Probe&) const = default;
};

constexpr auto jsonFields(const Probe*) {
  return std::tuple{json::field("route", &Probe::Route), json::field("rtt_ms", &Probe::RTTMs, json::omitEmpty),
                    json::field("success", &Probe::Success), json::field("at", &Probe::At),
                    json::field("error", &Probe::Error, json::omitEmpty)};
}

// The time that stands for no answer when routes are compared: a mean of
// this many milliseconds or more never wins.
inline constexpr double kNoAnswerMs = 1e9;

// Measures `target` once through `route` (from its BindAddress, when set).
// Never fails: every outcome is inside the returned Probe.
Probe probe(const Context& ctx, const std::string& target, const Route& route);

// Five probes one after another under the route's name only (the system's
// routing picks the path); the mean of the answers, stamped at the start.
Probe fiveProbes(const Context& ctx, const std::string& target, const Route& route);

// Five probes one after another through `route` as given; the mean of the
// answers, or "sem respostas válidas". The caller stamps `At`.
Probe meanOfFiveProbes(const Context& ctx, const std::string& target, const Route& route);

// The round-trip time in a successful ping's output, if a marker gives one.
std::optional<double> readRTT(std::string_view output);

}  // namespace qv
