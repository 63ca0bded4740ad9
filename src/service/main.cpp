#include <string>
#include <vector>

#include "platform/console.hpp"
#include "service/cli.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  qv::Console console{qv::platform::writeStdout, qv::platform::writeStderr};
  return qv::runProgram(args, console);
}
