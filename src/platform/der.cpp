/*
 * Builds and checks the DER bytes of three structures for P-256 keys: PKCS#8 private keys,
 * SubjectPublicKeyInfo public keys, and ECDSA signatures. Encoders nest tlv calls, and each
 * element's body is built before its header is prefixed. Parsers wrap an element's body in a
 * Reader and take its children in order, with only() requiring that nothing trails. Each parser
 * returns nullopt on the first departure from the expected layout.
 */
#include "platform/der.hpp"

#include <cstdint>

namespace qv::der {

namespace {

constexpr std::uint8_t kInteger = 0x02, kBitString = 0x03, kOctetString = 0x04, kOid = 0x06,
                       kSequence = 0x30, kExplicit1 = 0xa1;

// id-ecPublicKey (1.2.840.10045.2.1) and prime256v1 (1.2.840.10045.3.1.7), encoded.
constexpr std::string_view kEcPublicKey{"\x2a\x86\x48\xce\x3d\x02\x01", 7};
constexpr std::string_view kP256{"\x2a\x86\x48\xce\x3d\x03\x01\x07", 8};

// Emits tag, length and body. Lengths under 128 take one byte; longer ones use 0x80 plus the count
// of big-endian length bytes, so 300 becomes 82 01 2C.
std::string tlv(std::uint8_t tag, std::string_view body) {
  std::string out(1, static_cast<char>(tag));
  std::size_t n = body.size();
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else {
    std::string len;
    for (; n > 0; n >>= 8) len.insert(len.begin(), static_cast<char>(n & 0xff));
    out += static_cast<char>(0x80 | len.size());
    out += len;
  }
  out += body;
  return out;
}

// The minimal INTEGER of an unsigned big-endian number.
std::string unsignedInteger(std::string_view v) {
  while (!v.empty() && v.front() == '\0') v.remove_prefix(1);
  std::string body;
  // Adds a zero sign byte when the top bit is set, so 80 becomes 00 80, or when nothing remains,
  // so zero encodes as a single 00.
  if (v.empty() || (static_cast<std::uint8_t>(v.front()) & 0x80)) body += '\0';
  body += v;
  return tlv(kInteger, body);
}

std::string algorithm() { return tlv(kSequence, tlv(kOid, kEcPublicKey) + tlv(kOid, kP256)); }

// Reads consecutive elements of one constructed body.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool empty() const { return in_.empty(); }
  std::uint8_t peekTag() const { return in_.empty() ? 0 : static_cast<std::uint8_t>(in_[0]); }

  // Returns the body of the next element only when its tag matches, and advances past it. On any
  // failure the position stays unchanged.
  std::optional<std::string_view> next(std::uint8_t tag) {
    if (in_.size() < 2 || static_cast<std::uint8_t>(in_[0]) != tag) return std::nullopt;
    std::size_t first = static_cast<std::uint8_t>(in_[1]);
    std::size_t pos = 2, len = first;
    if (first & 0x80) {
      std::size_t count = first & 0x7f;
      // Allows at most four length bytes, so len stays within 32 bits before the bounds check
      // below.
      if (count == 0 || count > 4 || in_.size() < pos + count) return std::nullopt;  // indefinite or huge
      len = 0;
      for (std::size_t i = 0; i < count; ++i) len = (len << 8) | static_cast<std::uint8_t>(in_[pos++]);
      // Minimal form: long only from 128 on, without a leading zero byte.
      if (len < 0x80 || static_cast<std::uint8_t>(in_[2]) == 0) return std::nullopt;
    }
    // At this point pos never exceeds the input size, so the subtraction cannot wrap.
    if (in_.size() - pos < len) return std::nullopt;
    std::string_view body = in_.substr(pos, len);
    in_.remove_prefix(pos + len);
    return body;
  }

  // A non-negative INTEGER in minimal form, returned without its sign byte.
  std::optional<std::string_view> nextUnsigned() {
    auto body = next(kInteger);
    if (!body || body->empty()) return std::nullopt;
    auto b0 = static_cast<std::uint8_t>((*body)[0]);
    if (b0 & 0x80) return std::nullopt;  // negative
    // A leading zero is accepted only as a sign byte in front of a set top bit. It is stripped, so
    // the caller sees the magnitude alone.
    if (body->size() > 1 && b0 == 0) {
      if (!(static_cast<std::uint8_t>((*body)[1]) & 0x80)) return std::nullopt;  // not minimal
      body->remove_prefix(1);
    }
    return body;
  }

 private:
  std::string_view in_;
};

// The whole input is exactly one element with this tag.
std::optional<std::string_view> only(std::string_view der, std::uint8_t tag) {
  Reader r(der);
  auto body = r.next(tag);
  if (!body || !r.empty()) return std::nullopt;
  return body;
}

// Checks for a one-byte value, such as the version 1 that nextUnsigned leaves as a single byte.
bool isSmallInteger(std::optional<std::string_view> v, char value) {
  return v && v->size() == 1 && (*v)[0] == value;
}

// An uncompressed P-256 point inside a BIT STRING without unused bits.
std::optional<std::string> pointOf(std::string_view bits) {
  // The 66 bytes are the zero unused-bits byte, the 04 prefix and 64 coordinate bytes. The
  // returned point keeps the 04 and has 65 bytes.
  if (bits.size() != 66 || bits[0] != '\0' || bits[1] != '\x04') return std::nullopt;
  return std::string(bits.substr(1));
}

// Requires v to be no longer than n. parsePKCS8 ensures this by capping d at 32 bytes.
std::string leftPad(std::string_view v, std::size_t n) { return std::string(n - v.size(), '\0') + std::string(v); }

}  // namespace

std::string encodeP256PKCS8(const EcKey& key) {
  // RFC 5915 ECPrivateKey with the curve given by the outer algorithm only,
  // as OpenSSL writes it.
  std::string inner = tlv(kInteger, "\x01") + tlv(kOctetString, key.d);
  if (!key.q.empty()) inner += tlv(kExplicit1, tlv(kBitString, std::string(1, '\0') + key.q));
  return tlv(kSequence, tlv(kInteger, std::string(1, '\0')) + algorithm() +
                            tlv(kOctetString, tlv(kSequence, inner)));
}

std::optional<PrivateKeyInfo> parsePKCS8(std::string_view der) {
  auto body = only(der, kSequence);
  if (!body) return std::nullopt;
  Reader top(*body);
  auto version = top.nextUnsigned();
  // After sign stripping, a one-byte value of at most 1 admits versions 0 and 1.
  if (!version || version->size() != 1 || (*version)[0] > 1) return std::nullopt;  // v1, or v2 (RFC 5958)
  auto alg = top.next(kSequence);
  auto key = top.next(kOctetString);
  if (!alg || !key) return std::nullopt;
  // Optional attributes and public key of RFC 5958 may follow; they are not needed.
  Reader algs(*alg);
  auto oid = algs.next(kOid);
  if (!oid) return std::nullopt;
  PrivateKeyInfo info;
  // Keys of other types return isP256 false with an empty EcKey. Their bytes are not checked any
  // further.
  if (*oid != kEcPublicKey) return info;  // another key type: opaque
  auto curve = algs.next(kOid);
  if (!curve || !algs.empty() || *curve != kP256) return std::nullopt;

  auto ecBody = only(*key, kSequence);
  if (!ecBody) return std::nullopt;
  Reader ec(*ecBody);
  if (!isSmallInteger(ec.nextUnsigned(), '\x01')) return std::nullopt;
  auto d = ec.next(kOctetString);
  if (!d || d->empty() || d->size() > 32) return std::nullopt;
  // Context tag [0] holds ECParameters. Here it may only name P-256.
  if (ec.peekTag() == 0xa0) {  // parameters: when present, the same curve
    auto params = ec.next(0xa0);
    if (!params || only(*params, kOid) != kP256) return std::nullopt;
  }
  if (ec.peekTag() == kExplicit1) {
    auto pub = ec.next(kExplicit1);
    auto bits = pub ? only(*pub, kBitString) : std::nullopt;
    auto q = bits ? pointOf(*bits) : std::nullopt;
    if (!q) return std::nullopt;
    info.ec.q = *q;
  }
  if (!ec.empty()) return std::nullopt;
  info.isP256 = true;
  // Restores the 32-byte scalar when the encoder dropped leading zeros.
  info.ec.d = leftPad(*d, 32);
  return info;
}

std::string encodeP256SPKI(std::string_view q) {
  return tlv(kSequence, algorithm() + tlv(kBitString, std::string(1, '\0') + std::string(q)));
}

std::optional<std::string> parseP256SPKI(std::string_view der) {
  auto body = only(der, kSequence);
  if (!body) return std::nullopt;
  Reader top(*body);
  auto alg = top.next(kSequence);
  auto bits = top.next(kBitString);
  // algorithm() is shorter than 128 bytes, so its header is two bytes, and substr(2) yields
  // exactly the body to compare.
  if (!alg || !bits || !top.empty() || *alg != algorithm().substr(2)) return std::nullopt;
  return pointOf(*bits);
}

std::string encodeEcdsaSig(std::string_view r, std::string_view s) {
  return tlv(kSequence, unsignedInteger(r) + unsignedInteger(s));
}

std::optional<EcdsaSig> parseEcdsaSig(std::string_view der) {
  auto body = only(der, kSequence);
  if (!body) return std::nullopt;
  Reader rd(*body);
  auto r = rd.nextUnsigned();
  auto s = rd.nextUnsigned();
  if (!r || !s || !rd.empty()) return std::nullopt;
  // Holds copies of the parsed values, so the result stays valid after the input buffer is gone.
  return EcdsaSig{std::string(*r), std::string(*s)};
}

}  // namespace qv::der
