// Standard Base64 (RFC 4648, section 4) with padding. Plain text coding, the
// same on every platform.
#include "platform/crypto.hpp"

namespace qv::platform {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of one alphabet character, or -1 for anything else, including '=' and white space.
int valueOf(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The offset counts from the start of the whole text.
Error illegalAt(std::size_t i) {
  return Error{"illegal base64 data at input byte " + std::to_string(i)};
}
}  // namespace

std::string base64Encode(std::string_view data) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes reserve 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    // Packs three bytes into 24 bits, which are read out as four 6-bit indexes.
    unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    // One or two leftover bytes are filled with zero bits: a lone 'M' (0x4D) gives v = 0x4D0000
    // and the text TQ==.
    unsigned v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    // The length must be a multiple of four; "QUJ" fails at byte 3, its length.
    if (i + 4 > text.size()) return illegalAt(text.size());
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(text[i + k]);
      // Padding is only allowed as the last one or two characters of the text.
      if (c == '=' && k >= 2 && i + 4 == text.size() && (k == 3 || text[i + 3] == '=')) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // A -1 from valueOf fails the group at the offending byte's offset.
      if (pad > 0 || (v[k] = valueOf(c)) < 0) return illegalAt(i + k);
    }
    unsigned bits =
        unsigned(v[0]) << 18 | unsigned(v[1]) << 12 | unsigned(v[2]) << 6 | unsigned(v[3]);
    out += static_cast<char>(bits >> 16 & 0xff);
    // Each '=' drops one output byte: two give one byte, and one gives two.
    if (pad < 2) out += static_cast<char>(bits >> 8 & 0xff);
    if (pad < 1) out += static_cast<char>(bits & 0xff);
  }
  return out;
}

}  // namespace qv::platform
