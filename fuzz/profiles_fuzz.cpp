// Profile handling into tunnel files: a reply read as the backend client
// reads it, its profiles under both file naming rules, and the file texts.
#include <string>
#include <vector>

#include "backend/profile_reply.hpp"
#include "core/text.hpp"
#include "check.hpp"

namespace {

using namespace qv;

const std::string kPrivateKey = "cFVvcnZleEZ1enpQcml2YXRlS2V5PT09PT09PT09PT0=";

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  FUZZ_CHECK(start == text.size());  // the last line ends in a line feed too
  return lines;
}

// Every value sits on its own line after its key; nothing else is added.
void checkTunnelFile(const Profile& p) {
  std::vector<std::string> lines = linesOf(tunnelFileText(p, kPrivateKey));
  FUZZ_CHECK(lines.size() == 11);
  const std::string expected[11] = {"[Interface]",
                                    "PrivateKey = " + kPrivateKey,
                                    "Address = " + p.Address,
                                    "DNS = 1.1.1.1",
                                    "MTU = " + std::to_string(p.MTU),
                                    "",
                                    "[Peer]",
                                    "PublicKey = " + p.ServerPublicKey,
                                    "Endpoint = " + p.Endpoint,
                                    "AllowedIPs = 192.0.2.1/32",
                                    "PersistentKeepalive = " + std::to_string(p.Keepalive)};
  for (int i = 0; i < 11; ++i) {
    FUZZ_CHECK(lines[i] == expected[i]);
    FUZZ_CHECK(!hasControlCharacter(lines[i]));
  }
}

void checkProfile(const Profile& p, FileNameRules rules) {
  FUZZ_CHECK(validTunnelID(p.ID, rules));
  for (const std::string* v : {&p.ID, &p.Name, &p.Address, &p.ServerPublicKey, &p.Endpoint})
    FUZZ_CHECK(!hasControlCharacter(*v));
  checkTunnelFile(p);

  Route r = routeFor(p, "tunnels/" + p.ID + ".conf");
  FUZZ_CHECK(p.Address.starts_with(r.BindAddress));
  FUZZ_CHECK(r.BindAddress.find('/') == std::string::npos);
  FUZZ_CHECK(r.Name == toUpper(p.Name));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  json::Value reply = json::Value::object();
  if (!json::decode(fuzz::asText(data, size), reply)) return 0;

  for (FileNameRules rules : {FileNameRules::Posix, FileNameRules::Windows}) {
    auto profiles = profilesFromReply(reply, rules);
    if (profiles)
      for (const Profile& p : *profiles) checkProfile(p, rules);
    else
      FUZZ_CHECK(!profiles.error().text.empty());

    // Each element on its own as well, so that profiles are reached without
    // a matching policy stanza.
    if (auto routes = reply.find("routes"); routes != reply.end() && routes->is_array())
      for (const auto& element : *routes)
        if (auto p = readProfile(element, rules)) checkProfile(*p, rules);
  }

  // An id that wg-quick takes as an interface name can name a file on both
  // systems, unless Windows reserves it.
  if (auto routes = reply.find("routes"); routes != reply.end() && routes->is_array())
    for (const auto& element : *routes)
      if (auto p = readProfile(element, FileNameRules::Posix); p && !readProfile(element, FileNameRules::Windows))
        FUZZ_CHECK(!validTunnelID(p->ID, FileNameRules::Windows));
  return 0;
}
