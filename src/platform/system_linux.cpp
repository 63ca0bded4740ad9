#include "platform/system.hpp"

namespace qv::platform {

const char* name() { return "linux/amd64"; }

std::vector<std::string> programArguments(int argc, char** argv) { return {argv, argv + argc}; }

}  // namespace qv::platform
