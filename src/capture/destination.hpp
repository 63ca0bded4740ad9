#pragma once
// What a reader takes from one captured packet: the IPv4 destination of a UDP
// packet, kept only when it is a global unicast address that is not private.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace qv {

// The destination (host byte order) of an IPv4 UDP packet that starts at its
// IP header; nothing for anything else. Only the version nibble, the protocol
// byte and the destination bytes are read: fragments count like packets.
std::optional<std::uint32_t> udpDestination(std::span<const std::uint8_t> packet);

// Unspecified, limited broadcast, loopback, link-local, multicast and the
// private ranges; every other address passes.
bool excludedDestination(std::uint32_t address);

// Dotted-decimal text without leading zeros. At most 15 characters, so the
// text stays inside std::string's own buffer.
std::string destinationText(std::uint32_t address);

// The destination that a reader offers for this packet, if any.
std::optional<std::uint32_t> packetDestination(std::span<const std::uint8_t> packet);

}  // namespace qv
