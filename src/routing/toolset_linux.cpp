// Linux tool set: iputils ping, wg-quick and wg, iproute2.
#include "routing/toolset.hpp"

namespace qv::linuxTools {

Argv ping(const std::string& target, const std::string& bind) {
  Argv argv{"ping", "-n", "-c", "1", "-W", "1.5"};
  if (!bind.empty()) argv.insert(argv.end(), {"-I", bind});
  argv.push_back(target);
  return argv;
}

}  // namespace qv::linuxTools
