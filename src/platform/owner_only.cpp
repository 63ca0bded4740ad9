#include "platform/owner_only.hpp"

namespace qv::platform {

std::string ownerOnlySddl(std::string_view ownerSid, OwnerOnlyKind kind) {
  // A: allow; OICI: inherited by files and folders; FA: file all access;
  // SY: LocalSystem; BA: built-in Administrators; P: protected.
  std::string flags = kind == OwnerOnlyKind::Folder ? "OICI" : "";
  std::string sddl = "D:P";
  for (std::string_view who : {ownerSid, std::string_view("SY"), std::string_view("BA")})
    sddl += "(A;" + flags + ";FA;;;" + std::string(who) + ")";
  return sddl;
}

}  // namespace qv::platform
