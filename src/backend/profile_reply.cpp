/*
 * Turns a decoded profile reply into WireGuard profiles, tunnel file texts and routes.
 * profilesFromReply checks the status, the selector policy and the routes array, then hands each
 * element to readProfile. readProfile reads fields leniently: missing or mistyped strings become
 * empty and numbers fall back to defaults. It drops elements whose id fails validTunnelID or whose
 * strings hold control characters. tunnelFileText and routeFor are meant to get profiles that have
 * passed this filter, so no field can add lines to a file.
 */
#include "backend/profile_reply.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace qv {

namespace {

// Only the part before the first dot, with trailing spaces removed, is compared without regard to
// case. For example, "nul .txt" gives base "nul" and a match. "COM0" and "COM10" are not reserved,
// since the size must be 4 and the digit 1 to 9.
bool reservedDeviceName(std::string_view id) {
  // Windows resolves "NUL.txt" and "nul " to the device as well.
  std::string_view base = id.substr(0, id.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string upper = toUpperASCII(base);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
         upper[3] >= '1' && upper[3] <= '9';
}

// A missing or non-string value yields an empty string rather than a failure, leaving the decision
// to later checks such as validTunnelID.
std::string text(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A number with its fraction dropped, held within the range of int64.
std::int64_t integer(const json::Value& obj, const char* key, std::int64_t fallback) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return fallback;
  // The fraction is dropped toward zero, then the value is clamped: 1500.9 gives 1500, -2.5 gives
  // -2 and 1e30 gives the int64 maximum.
  double v = std::trunc(it->get<double>());
  // hi is 2^63, one past the int64 maximum, and a double holds it exactly. Any v at or above it
  // would overflow the cast, so it is clamped instead.
  constexpr double lo = -9223372036854775808.0, hi = 9223372036854775808.0;
  if (v <= lo) return std::numeric_limits<std::int64_t>::min();
  if (v >= hi) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(v);
}

bool policyMatches(const json::Value& reply) {
  auto p = reply.find("selector_policy");
  if (p == reply.end() || !p->is_object()) return false;
  auto id = p->find("id"), version = p->find("version"), locked = p->find("locked");
  // The version is compared as a double, so 1 and 1.0 both match. A string "1" or true does not.
  return id != p->end() && id->is_string() && *id == "quorvex-selector-v1" && version != p->end() &&
         version->is_number() && version->get<double>() == 1.0 && locked != p->end() &&
         locked->is_boolean() && locked->get<bool>();
}

}  // namespace

bool validTunnelID(std::string_view id, FileNameRules rules) {
  // These checks hold under both rule sets; each rule set below only adds restrictions.
  if (id.empty() || id == "." || id == "..") return false;
  if (id.find_first_of("/\\:") != std::string_view::npos) return false;
  if (rules == FileNameRules::Windows) {
    // id is known to be non-empty here, so back() is valid.
    if (id.back() == '.' || id.back() == ' ') return false;
    if (reservedDeviceName(id)) return false;
  }
  if (rules == FileNameRules::Posix) {
    // The file's name is the tunnel's interface name, and wg-quick takes
    // only 1 to 15 of these characters: any other id would write a file
    // that no decision could ever bring up.
    auto allowed = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             std::string_view("_=+.-").find(c) != std::string_view::npos;
    };
    // "wg-home" passes. "my tunnel" fails on the space, and any id longer than 15 characters fails
    // on length.
    if (id.size() > 15 || !std::all_of(id.begin(), id.end(), allowed)) return false;
  }
  return true;
}

bool hasControlCharacter(std::string_view s) {
  // ASCII bytes are checked directly; other bytes go through UTF-8 decoding, and a sequence that
  // does not decode as valid is not flagged.
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f) return true;
      ++i;
      continue;
    }
    auto d = utf8::decode(s, i);
    // This flags C1 controls U+0080 to U+009F and the line and paragraph separators; the bytes C2
    // 85, for example, decode to U+0085.
    if (d.valid && ((d.rune >= 0x80 && d.rune <= 0x9f) || d.rune == 0x2028 || d.rune == 0x2029))
      return true;
    i += d.width;
  }
  return false;
}

std::optional<Profile> readProfile(const json::Value& element, FileNameRules rules) {
  if (!element.is_object()) return std::nullopt;
  auto kind = element.find("kind");
  // An element of another kind, or without a string kind, is skipped rather than reported.
  if (kind == element.end() || !kind->is_string() || *kind != "wireguard") return std::nullopt;
  Profile p;
  p.ID = text(element, "id");
  p.Name = text(element, "name");
  p.Address = text(element, "address");
  p.ServerPublicKey = text(element, "server_public_key");
  p.Endpoint = text(element, "endpoint");
  p.MTU = integer(element, "mtu", 1280);
  p.Keepalive = integer(element, "persistent_keepalive", 15);
  // All fields are read before validation, so a rejected element yields no profile at all.
  if (!validTunnelID(p.ID, rules)) return std::nullopt;
  for (const std::string* v : {&p.ID, &p.Name, &p.Address, &p.ServerPublicKey, &p.Endpoint})
    if (hasControlCharacter(*v)) return std::nullopt;
  return p;
}

Result<std::vector<Profile>> profilesFromReply(const json::Value& reply, FileNameRules rules) {
  // A non-object reply reports as if its status were absent.
  if (!reply.is_object()) return Error{"estado: <nil>"};
  auto status = reply.find("status");
  const json::Value* shown = status == reply.end() ? nullptr : &*status;
  if (!shown || !shown->is_string() || *shown != "ACTIVE")
    return Error{"estado: " + json::formatValue(shown)};
  // The policy is checked only once the status is ACTIVE, so an inactive reply reports its status
  // first.
  if (!policyMatches(reply)) return Error{"SELECTOR_POLICY_MISMATCH"};
  auto routes = reply.find("routes");
  if (routes == reply.end() || !routes->is_array()) return Error{"resposta sem rotas"};
  std::vector<Profile> out;
  for (const auto& e : *routes)
    if (auto p = readProfile(e, rules)) out.push_back(std::move(*p));
  return out;
}

// Only the address, the two keys, the endpoint, MTU and keepalive vary; the DNS and AllowedIPs
// lines are fixed.
std::string tunnelFileText(const Profile& p, const std::string& wgPrivate) {
  return "[Interface]\n"
         "PrivateKey = " +
         wgPrivate +
         "\n"
         "Address = " +
         p.Address +
         "\n"
         "DNS = 1.1.1.1\n"
         "MTU = " +
         std::to_string(p.MTU) +
         "\n"
         "\n"
         "[Peer]\n"
         "PublicKey = " +
         p.ServerPublicKey +
         "\n"
         "Endpoint = " +
         p.Endpoint +
         "\n"
         "AllowedIPs = 192.0.2.1/32\n"
         "PersistentKeepalive = " +
         std::to_string(p.Keepalive) + "\n";
}

Route routeFor(const Profile& p, const std::string& configPath) {
  Route r;
  r.Name = toUpper(p.Name);
  r.BindAddress = p.Address.substr(0, p.Address.find('/'));
  r.ConfigPath = configPath;
  r.PeerPublic = p.ServerPublicKey;
  return r;
}

}  // namespace qv
