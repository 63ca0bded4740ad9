#pragma once
// The command line: options, their parsing rules, the usage listing and the
// choice of exactly one mode.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct Options {
  std::string config;
  bool check = false;
  bool optimize = false;
  std::string destination;
  std::string enroll;
  bool connect = false;
};

enum class Mode { Enroll, Connect, Check, Optimize, Service };

struct ParsedArgs {
  Options options;
  // When set, the process ends at once with this status after `message`
  // (the problem and the usage listing, or the usage listing alone) goes to
  // standard error.
  std::optional<int> exitStatus;
  std::string message;
};

// args holds the arguments after the program path.
ParsedArgs parseArgs(const std::string& program, const std::vector<std::string>& args,
                     const std::string& defaultConfig);
std::string usageText(const std::string& program, const std::string& defaultConfig);
Mode chooseMode(const Options& o);

// Where the program writes; each call is one write of the whole text.
struct Console {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};

// The whole program: parses, loads the configuration, runs one mode and
// returns the exit status.
int runProgram(const std::vector<std::string>& argv, const Console& console);

}  // namespace qv
