#pragma once
// The Windows form of modes 0700/0600: a protected DACL (nothing inherited
// from the parent folder) that gives full access to the owning account,
// SYSTEM and the Administrators group and to nobody else. Written as SDDL, a
// pure function of the owner's SID, so it is tested on every build; a folder's
// entries are passed on to the files and folders created in it.
#include <string>
#include <string_view>

namespace qv::platform {

enum class OwnerOnlyKind { File, Folder };

std::string ownerOnlySddl(std::string_view ownerSid, OwnerOnlyKind kind);

}  // namespace qv::platform
