/*
 * Runs ping through a route and turns its output into a Probe. readRTT finds a time marker in the
 * text, probe wraps one run, and meanOfFiveProbes averages five runs over those that answered.
 * fiveProbes keeps only the route's name and stamps the start time.
 */
#include "measure/probe.hpp"

#include <charconv>

#include "core/command.hpp"
#include "core/text.hpp"
#include "core/timefmt.hpp"
#include "routing/toolset.hpp"

namespace qv {

namespace {

// Digits with at most one point, which may stand first or last (".5", "5.").
std::optional<double> readDecimal(std::string_view s) {
  bool digit = false;
  int points = 0;
  for (char c : s) {
    // Anything but a point counts as a digit; readRTT only passes digits and points.
    if (c == '.') ++points;
    else digit = true;
  }
  if (!digit || points > 1) return std::nullopt;
  std::string text(s);
  // Gives a digit on both sides of the point: .5 becomes 0.5, and 5. becomes 5.
  if (text.front() == '.') text.insert(text.begin(), '0');
  if (text.back() == '.') text.pop_back();
  double v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<double> readRTT(std::string_view output) {
  // Markers are tried in order, and one with no number after it falls through to the next. Both
  // "time=<1ms" and "time<1ms" give 1, and "tempo=12,5" gives 12.5.
  for (std::string_view marker : {"time=", "time<", "tempo="}) {
    auto at = findFoldASCII(output, marker);
    if (at == std::string_view::npos) continue;
    std::string_view rest = output.substr(at + marker.size());
    while (!rest.empty() && (rest.front() == '<' || rest.front() == ' ')) rest.remove_prefix(1);
    std::size_t n = 0;
    while (n < rest.size() && ((rest[n] >= '0' && rest[n] <= '9') || rest[n] == '.' || rest[n] == ',')) ++n;
    std::string number(rest.substr(0, n));
    for (char& c : number)
      if (c == ',') c = '.';
    if (auto v = readDecimal(number)) return v;
  }
  return std::nullopt;
}

Probe probe(const Context& ctx, const std::string& target, const Route& route) {
  Probe p;
  p.Route = route.Name;
  p.At = nowRFC3339();
  RunOutput run = commandRunner().run(ctx, tools::ping(target, route.BindAddress));
  if (!run.ok()) {
    p.Error = trimSpace(run.output);
    // A failed run with no output text falls back to the runner's own error.
    if (p.Error.empty()) p.Error = run.error->text;
    return p;
  }
  if (auto rtt = readRTT(run.output)) {
    p.Success = true;
    p.RTTMs = *rtt;
  } else {
    p.Error = "resposta sem RTT analisável";
  }
  return p;
}

Probe meanOfFiveProbes(const Context& ctx, const std::string& target, const Route& route) {
  Probe out;
  out.Route = route.Name;
  double sum = 0;
  int answered = 0;
  for (int i = 0; i < 5; ++i) {
    Probe p = probe(ctx, target, route);
    if (p.Success) {
      sum += p.RTTMs;
      ++answered;
    }
  }
  if (answered == 0) {
    out.Error = "sem respostas válidas";
  } else {
    out.Success = true;
    // The mean covers the answers only: 10 and 20 ms with three losses gives 15.
    out.RTTMs = sum / answered;
  }
  return out;
}

Probe fiveProbes(const Context& ctx, const std::string& target, const Route& route) {
  std::string at = nowRFC3339();
  // Only the name is kept, so ping is given no bind address.
  Probe out = meanOfFiveProbes(ctx, target, Route{route.Name, "", "", ""});
  out.At = std::move(at);
  return out;
}

}  // namespace qv
