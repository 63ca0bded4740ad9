/*
 * Hands the platform's argument list and the stdout and stderr writers to runProgram, whose result
 * becomes the exit status.
 */
#include <string>
#include <vector>

#include "platform/console.hpp"
#include "platform/system.hpp"
#include "service/cli.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args = qv::platform::programArguments(argc, argv);
  qv::Console console{qv::platform::writeStdout, qv::platform::writeStderr};
  return qv::runProgram(args, console);
}
