/*
 * Gives the Linux platform facts: its name, main's argv as given, and SO_REUSEADDR for listeners.
 */
#include "platform/system.hpp"

#include <sys/socket.h>

namespace qv::platform {

const char* name() { return "linux/amd64"; }

std::vector<std::string> programArguments(int argc, char** argv) { return {argv, argv + argc}; }

SocketOption listenerAddressOption() { return {SOL_SOCKET, SO_REUSEADDR}; }

}  // namespace qv::platform
