#pragma once
// Facts about the build's own platform.
#include <string>
#include <vector>

namespace qv::platform {

// "linux/amd64" or "windows/amd64".
const char* name();

// The program's arguments as UTF-8, the program itself first. On Windows they
// come from the UTF-16 command line (main's argv is in the ANSI code page).
std::vector<std::string> programArguments(int argc, char** argv);

// The socket option, as setsockopt's level and name, that a listener sets
// before it binds so that the port is its own: on POSIX SO_REUSEADDR (a
// restart binds over connections left in TIME_WAIT, yet a port in use stays
// refused); on Windows that option would let a second program bind the same
// port, so SO_EXCLUSIVEADDRUSE there.
struct SocketOption {
  int level;
  int name;
};
SocketOption listenerAddressOption();

}  // namespace qv::platform
