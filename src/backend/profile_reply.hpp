#pragma once
// Reading a profile reply and turning its WireGuard profiles into tunnel file
// texts and routes. Pure functions: no files, no network.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/os.hpp"
#include "store/config.hpp"

namespace qv {

// Which file system's naming rules a tunnel id must satisfy.
enum class FileNameRules { Posix, Windows };
inline constexpr FileNameRules kFileNameRules =
    platform::kWindows ? FileNameRules::Windows : FileNameRules::Posix;

struct Profile {
  std::string ID;
  std::string Name;
  std::string Address;
  std::string ServerPublicKey;
  std::string Endpoint;
  std::int64_t MTU = 1280;
  std::int64_t Keepalive = 15;
};

// Whether `id` can name a tunnel file: a plain file name, not empty, not "."
// or "..", without "/", "\" or ":". Under Windows rules also not a reserved
// device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with or without an
// extension) and not ending in a dot or a space. Under the Linux build's
// rules also a name wg-quick accepts for an interface: 1 to 15 ASCII
// letters, digits and "_=+.-".
bool validTunnelID(std::string_view id, FileNameRules rules);

// Whether `s` holds a line break or another control character (C0, DEL, C1,
// U+2028, U+2029). Such a value would add lines to a tunnel file.
bool hasControlCharacter(std::string_view s);

// The profile in one "routes" element, or nothing when the element is to be
// skipped (not a WireGuard profile, an unusable id, a control character).
std::optional<Profile> readProfile(const json::Value& element, FileNameRules rules);

// Checks a final profile reply ("estado: %v", "SELECTOR_POLICY_MISMATCH",
// "resposta sem rotas") and returns its usable profiles in reply order.
Result<std::vector<Profile>> profilesFromReply(const json::Value& reply, FileNameRules rules);

// The tunnel configuration file: eleven lines, each ending in a line feed.
std::string tunnelFileText(const Profile& p, const std::string& wgPrivate);

Route routeFor(const Profile& p, const std::string& configPath);

}  // namespace qv
