/*
 * Both paths join the ProgramData variable with "Quorvex", and defaultConfigPath adds config.json
 * to the same join.
 */
#include "store/datadir.hpp"

#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace qv {

std::string dataDir() { return platform::joinPath({platform::getEnv("ProgramData"), "Quorvex"}); }

std::string defaultConfigPath() {
  return platform::joinPath({platform::getEnv("ProgramData"), "Quorvex", "config.json"});
}

}  // namespace qv
