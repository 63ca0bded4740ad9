/*
 * Reads and decodes config.json, rejects it when a required field is empty, then fills in
 * defaults; configText writes the indented form back.
 */
#include "store/config.hpp"

#include "core/json.hpp"
#include "platform/files.hpp"

namespace qv {

Result<Config> loadConfig(const std::string& path) {
  auto bytes = platform::readFile(path);
  if (!bytes) return bytes.error();
  Config c;
  if (auto st = json::decode(*bytes, c); !st) return st.error();
  if (c.APIOrigin.empty() || c.PolicyURL.empty() || c.ProbeTarget.empty())
    return Error{"configuração incompleta"};
  // An interval of 1, 0 or a negative number becomes 2.
  if (c.IntervalSec < 2) c.IntervalSec = 2;
  if (c.Routes.empty()) c.Routes = {directRoute()};
  return c;
}

std::string configText(const Config& c) { return json::encodeIndented(c) + "\n"; }

}  // namespace qv
