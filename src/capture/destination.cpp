/*
 * Takes the IPv4 destination of a UDP packet from fixed header offsets, tests it against a table
 * of excluded address blocks, and writes addresses as dotted decimal; packetDestination chains the
 * first two steps.
 */
#include "capture/destination.hpp"

namespace qv {

namespace {

// The IPv4 header up to the end of its destination address (bytes 16 to 19).
constexpr std::size_t kMinimumLength = 20;
constexpr std::uint8_t kIPv4 = 4;
constexpr std::uint8_t kUDP = 17;

struct Block {
  std::uint32_t network;
  int prefixLength;
};

constexpr Block kExcluded[] = {
    {0x00000000, 32},  // 0.0.0.0: unspecified (the rest of 0.0.0.0/8 passes)
    {0xFFFFFFFF, 32},  // 255.255.255.255: limited broadcast
    {0x7F000000, 8},   // 127.0.0.0/8: loopback
    {0xA9FE0000, 16},  // 169.254.0.0/16: link-local
    {0xE0000000, 4},   // 224.0.0.0/4: multicast
    {0x0A000000, 8},   // 10.0.0.0/8: private
    {0xAC100000, 12},  // 172.16.0.0/12: private
    {0xC0A80000, 16},  // 192.168.0.0/16: private
};

// Keeps the top prefixLength bits; mask(12) is 0xFFF00000. The prefix must be 1 to 32, since 0
// would shift by 32.
constexpr std::uint32_t mask(int prefixLength) {
  return ~std::uint32_t{0} << (32 - prefixLength);
}

}  // namespace

std::optional<std::uint32_t> udpDestination(std::span<const std::uint8_t> packet) {
  if (packet.size() < kMinimumLength) return std::nullopt;
  if (packet[0] >> 4 != kIPv4 || packet[9] != kUDP) return std::nullopt;
  return std::uint32_t{packet[16]} << 24 | std::uint32_t{packet[17]} << 16 |
         std::uint32_t{packet[18]} << 8 | std::uint32_t{packet[19]};
}

bool excludedDestination(std::uint32_t address) {
  for (const auto& b : kExcluded)
    if ((address & mask(b.prefixLength)) == b.network) return true;
  return false;
}

std::string destinationText(std::uint32_t address) {
  // Four three-digit octets and three dots make 15 characters at most.
  char text[15];
  std::size_t n = 0;
  for (int shift = 24; shift >= 0; shift -= 8) {
    unsigned octet = (address >> shift) & 0xFF;
    // Octet 105 writes '1', then '0' (10 by 105 / 10 % 10), then '5'; octet 7 writes only '7'.
    if (octet >= 100) text[n++] = static_cast<char>('0' + octet / 100);
    if (octet >= 10) text[n++] = static_cast<char>('0' + octet / 10 % 10);
    text[n++] = static_cast<char>('0' + octet % 10);
    if (shift > 0) text[n++] = '.';
  }
  return std::string(text, n);
}

std::optional<std::uint32_t> packetDestination(std::span<const std::uint8_t> packet) {
  auto address = udpDestination(packet);
  if (!address || excludedDestination(*address)) return std::nullopt;
  return address;
}

}  // namespace qv
