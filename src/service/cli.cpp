/*
 * Parses command-line flags, picks one mode and runs it. parseArgs fills Options from kFlags. It
 * answers errors with status 2 plus the usage text, and -help with status 0 and the usage.
 * chooseMode ranks enroll, connect, check and optimize above the service. runProgram loads the
 * config, runs that mode and prints its result or error. The service mode leaves through _Exit
 * rather than returning.
 */
#include "service/cli.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "backend/enroll.hpp"
#include "backend/policy.hpp"
#include "backend/profiles.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "measure/optimize.hpp"
#include "platform/files.hpp"
#include "platform/signals.hpp"
#include "service/run.hpp"
#include "store/config.hpp"
#include "store/datadir.hpp"

namespace qv {

namespace {

// Text flags take a value, either after '=' or as the next argument; Switch flags take one only
// after '='.
enum class Kind { Text, Switch };

struct Flag {
  const char* name;
  Kind kind;
  const char* help;
};

// In the order of registration; the listing sorts them by name.
constexpr Flag kFlags[] = {
    {"config", Kind::Text, "caminho do config.json"},
    {"check", Kind::Switch, "validar configuração e política"},
    {"optimize", Kind::Switch, "medir cinco vezes cada rota e ativar a melhor"},
    {"destination", Kind::Text, "IP de destino usado com -optimize"},
    {"enroll", Kind::Text, "ativar este dispositivo com um convite"},
    {"connect", Kind::Switch, "obter e guardar os perfis WireGuard"},
};

// Only these twelve spellings count; "yes" or an empty value gives nullopt, which parseArgs
// reports as a parse error.
std::optional<bool> parseBool(std::string_view v) {
  for (auto t : {"1", "t", "T", "true", "TRUE", "True"})
    if (v == t) return true;
  for (auto f : {"0", "f", "F", "false", "FALSE", "False"})
    if (v == f) return false;
  return std::nullopt;
}

// parseArgs calls this only with a name found in kFlags; text matters only for text flags and on
// only for switches.
void assign(Options& o, std::string_view name, const std::string& text, bool on) {
  if (name == "config") o.config = text;
  else if (name == "destination") o.destination = text;
  else if (name == "enroll") o.enroll = text;
  else if (name == "check") o.check = on;
  else if (name == "optimize") o.optimize = on;
  else if (name == "connect") o.connect = on;
}

// What -optimize prints, whether or not a route won.
struct OptimizeOutcome {
  std::string Destination;
  std::vector<Probe> Probes;
  std::string Selected;  // empty when no route won
};

// Pairs each JSON key with its member for encoding an OptimizeOutcome; the pointer argument only
// selects the type.
constexpr auto jsonFields(const OptimizeOutcome*) {
  return std::tuple{json::field("destination", &OptimizeOutcome::Destination),
                    json::field("probes", &OptimizeOutcome::Probes),
                    json::field("selected", &OptimizeOutcome::Selected)};
}

}  // namespace

std::string usageText(const std::string& program, const std::string& defaultConfig) {
  // Sorts a copy, so kFlags keeps its order; the listing runs check, config, connect, destination,
  // enroll, optimize.
  std::vector<Flag> sorted(std::begin(kFlags), std::end(kFlags));
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag& a, const Flag& b) { return std::string_view(a.name) < b.name; });
  std::string out = "Usage of " + program + ":\n";
  for (const Flag& f : sorted) {
    out += "  -";
    out += f.name;
    if (f.kind == Kind::Text) out += " string";
    out += "\n    \t";
    out += f.help;
    // Only -config shows a default, and only when a non-empty one was passed in.
    if (std::string_view(f.name) == "config" && !defaultConfig.empty())
      out += " (default " + quote(defaultConfig) + ")";
    out += "\n";
  }
  return out;
}

ParsedArgs parseArgs(const std::string& program, const std::vector<std::string>& args,
                     const std::string& defaultConfig) {
  ParsedArgs result;
  result.options.config = defaultConfig;
  // Each failure returns status 2 with the problem followed by the full usage text.
  auto fail = [&](const std::string& problem) {
    result.exitStatus = 2;
    result.message = problem + "\n" + usageText(program, defaultConfig);
    return result;
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // "-" or "path" ends parsing, and every argument after it is ignored; "-x" and "--x" mean the
    // same.
    if (arg.size() < 2 || arg[0] != '-') break;  // a plain argument or a lone "-" ends the options
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" is consumed and ends the options
    }
    std::string name = arg.substr(dashes);
    // Rejects forms such as "---x" and "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);

    std::optional<std::string> value;
    // Splits at the first '=': "-config=a=b" gives name config and value "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }

    const Flag* flag = nullptr;
    for (const Flag& f : kFlags)
      if (name == f.name) flag = &f;
    if (!flag) {
      // Help is recognised only as an undefined name and returns at once, ignoring any later
      // arguments.
      if (name == "help" || name == "h") {
        result.exitStatus = 0;
        result.message = usageText(program, defaultConfig);
        return result;
      }
      return fail("flag provided but not defined: -" + name);
    }

    // A switch never takes the next argument: in "-check false", "false" ends the options.
    if (flag->kind == Kind::Switch) {
      bool on = true;
      if (value) {
        auto b = parseBool(*value);
        if (!b) return fail("invalid boolean value " + quote(*value) + " for -" + name + ": parse error");
        on = *b;
      }
      assign(result.options, name, "", on);
    } else {
      if (!value) {
        // A trailing "-config" fails, while "-config -check" takes "-check" as the path.
        if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
        value = args[++i];
      }
      assign(result.options, name, *value, false);
    }
  }
  return result;
}

// The first match wins: "-check -optimize" runs only the check.
Mode chooseMode(const Options& o) {
  if (!o.enroll.empty()) return Mode::Enroll;
  if (o.connect) return Mode::Connect;
  if (o.check) return Mode::Check;
  if (o.optimize) return Mode::Optimize;
  return Mode::Service;
}

int runProgram(const std::vector<std::string>& argv, const Console& console) {
  std::string program = argv.empty() ? "quorvex" : argv[0];
  std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  ParsedArgs parsed = parseArgs(program, args, defaultConfigPath());
  // Set for help (0) as well as errors (2); both print to the error stream.
  if (parsed.exitStatus) {
    console.err(parsed.message);
    return *parsed.exitStatus;
  }
  const Options& o = parsed.options;
  auto failed = [&](const Error& e) {
    console.err(visibleControls(e.text) + "\n");
    return 1;
  };

  // A one-shot mode ends at an interrupt or termination as it would by
  // default, but not before the program it runs (a ping, wg-quick), which
  // has a process group of its own, is killed too.
  const Mode mode = chooseMode(o);
  const Context ctx = Context::background().withCancel();
  std::optional<platform::SignalWatch> endOnSignal;
  // Only one-shot modes are ended by a signal here; the service gets no watch.
  if (mode != Mode::Service) endOnSignal.emplace(ctx, platform::SignalWatch::Then::EndProcess);

  // The config is loaded for every mode, after the signal watch is in place.
  auto config = loadConfig(o.config);
  if (!config) return failed(config.error());

  switch (mode) {
    case Mode::Enroll: {
      if (auto st = enroll(o.enroll, *config); !st) return failed(st.error());
      console.out("OK enrolled\n");
      return 0;
    }
    case Mode::Connect: {
      if (auto st = connectAndWrite(o.config, *config); !st) return failed(st.error());
      console.out("OK profiles installed\n");
      return 0;
    }
    case Mode::Check: {
      Policy policy;
      if (auto st = validatePolicy(ctx, config->PolicyURL, policy); !st)
        return failed(st.error());
      console.out(json::encodeIndented(policy) + "\n");
      return 0;
    }
    case Mode::Optimize: {
      std::string destination = o.destination.empty() ? config->ProbeTarget : o.destination;
      Optimization opt = optimize(ctx, destination, *config);
      // Printed before the status is checked, so a failed optimization still shows its probes,
      // with selected empty.
      console.out(
          json::encodeIndented(OptimizeOutcome{destination, opt.probes, opt.selected.Name}) + "\n");
      if (!opt.status) return failed(opt.status.error());
      return 0;
    }
    case Mode::Service:
      break;
  }
  int status = 0;
  if (auto st = run(o.config); !st) status = failed(st.error());
  // Activities the service leaves running (a status cycle, a decision, a
  // request past the grace period) end with the process: leave without
  // tearing down what they may still be using, but not in the middle of
  // replacing a file.
  platform::holdFileReplacements();
  // _Exit runs no destructors or exit handlers, so background activities are not torn down while
  // still running.
  std::_Exit(status);
}

}  // namespace qv
