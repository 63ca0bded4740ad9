// libgcrypt: the Windows build's crypto (Debian's only MinGW crypto library),
// also built on Linux for its tests. libgcrypt has no PKCS#8, PKIX or
// ECDSA-Sig encoding; platform/der.cpp does that part.
#include <gcrypt.h>

#include <mutex>
#include <utility>

#include "platform/crypto.hpp"
#include "platform/der.hpp"

namespace qv::platform {

// A P-256 key as raw scalar and point, or a key of another type (not usable here).
struct PrivateKey::Handle {
  bool ecdsa = false;
  der::EcKey key;
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    for (auto* s : {&key.d, &key.q})
      for (char& c : *s) *static_cast<volatile char*>(&c) = 0;
  }
};

namespace {

constexpr const char* kCurve = "NIST P-256";

// There is no logging in this program; libgcrypt's notes (such as the Windows
// entropy gatherer's one about disk statistics) would land on standard error.
void dropLog(void*, int, const char*, va_list) {}

void init() {
  static std::once_flag once;
  std::call_once(once, [] {
    gcry_set_log_handler(dropLog, nullptr);
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

Error gcryError(const char* what, gcry_error_t err) {
  return Error{std::string(what) + ": " + gcry_strerror(err)};
}

struct Sexp {
  gcry_sexp_t s = nullptr;
  Sexp() = default;
  explicit Sexp(gcry_sexp_t v) : s(v) {}
  Sexp(const Sexp&) = delete;
  Sexp& operator=(const Sexp&) = delete;
  ~Sexp() { gcry_sexp_release(s); }
};

struct Mpi {
  gcry_mpi_t m = nullptr;
  Mpi() = default;
  Mpi(Mpi&& o) noexcept : m(std::exchange(o.m, nullptr)) {}
  Mpi(const Mpi&) = delete;
  Mpi& operator=(const Mpi&) = delete;
  ~Mpi() { gcry_mpi_release(m); }
};

Mpi mpiOf(std::string_view bytes) {
  Mpi m;
  gcry_mpi_scan(&m.m, GCRYMPI_FMT_USG, bytes.data(), bytes.size(), nullptr);
  return m;
}

// The unsigned big-endian bytes of the number under `name` in `sexp`.
std::string numberIn(gcry_sexp_t sexp, const char* name) {
  Sexp token(gcry_sexp_find_token(sexp, name, 0));
  if (!token.s) return {};
  Mpi m;
  m.m = gcry_sexp_nth_mpi(token.s, 1, GCRYMPI_FMT_USG);
  if (!m.m) return {};
  unsigned char* buf = nullptr;
  std::size_t n = 0;
  if (gcry_mpi_aprint(GCRYMPI_FMT_USG, &buf, &n, m.m) != 0) return {};
  std::string out(reinterpret_cast<char*>(buf), n);
  gcry_free(buf);
  return out;
}

// The raw bytes under `name` (points are opaque strings, not numbers).
std::string bytesIn(gcry_sexp_t sexp, const char* name) {
  Sexp token(gcry_sexp_find_token(sexp, name, 0));
  if (!token.s) return {};
  std::size_t n = 0;
  const char* data = gcry_sexp_nth_data(token.s, 1, &n);
  return data ? std::string(data, n) : std::string();
}

std::string leftPad(std::string v, std::size_t n) {
  if (v.size() < n) v.insert(0, n - v.size(), '\0');
  return v;
}

// The point of scalar d, computed when a PKCS#8 key leaves it out.
Result<std::string> pointOf(const std::string& d) {
  Mpi scalar = mpiOf(d);
  gcry_ctx_t ctx = nullptr;
  if (auto err = gcry_mpi_ec_new(&ctx, nullptr, kCurve)) return gcryError("ecdsa", err);
  gcry_mpi_point_t g = gcry_mpi_ec_get_point("g", ctx, 1);
  gcry_mpi_point_t q = gcry_mpi_point_new(0);
  gcry_mpi_ec_mul(q, scalar.m, g, ctx);
  Mpi x, y;
  x.m = gcry_mpi_new(0);
  y.m = gcry_mpi_new(0);
  int ok = gcry_mpi_ec_get_affine(x.m, y.m, q, ctx);
  gcry_mpi_point_release(g);
  gcry_mpi_point_release(q);
  gcry_ctx_release(ctx);
  if (ok != 0) return Error{"pkcs8: invalid private key"};
  auto print = [](gcry_mpi_t m) {
    unsigned char* buf = nullptr;
    std::size_t n = 0;
    gcry_mpi_aprint(GCRYMPI_FMT_USG, &buf, &n, m);
    std::string out(reinterpret_cast<char*>(buf), n);
    gcry_free(buf);
    return out;
  };
  return "\x04" + leftPad(print(x.m), 32) + leftPad(print(y.m), 32);
}

const der::EcKey* ecKey(const PrivateKey& key) {
  return key.handle() && key.handle()->ecdsa ? &key.handle()->key : nullptr;
}

}  // namespace

Result<PrivateKey> generateP256Key() {
  init();
  Sexp params, pair;
  // transient-key: the key is drawn at GCRY_STRONG_RANDOM (the system-seeded
  // generator, as OpenSSL does) instead of the "very strong" level, whose
  // extra entropy gathering takes seconds on Windows and far longer under Wine.
  if (auto err = gcry_sexp_build(&params.s, nullptr, "(genkey (ecc (curve %s) (flags transient-key)))", kCurve))
    return gcryError("ecdsa: key generation failed", err);
  if (auto err = gcry_pk_genkey(&pair.s, params.s)) return gcryError("ecdsa: key generation failed", err);
  Sexp priv(gcry_sexp_find_token(pair.s, "private-key", 0));
  auto h = std::make_shared<PrivateKey::Handle>();
  h->ecdsa = true;
  h->key.d = leftPad(numberIn(priv.s, "d"), 32);
  h->key.q = bytesIn(priv.s, "q");
  if (h->key.d.size() != 32 || h->key.q.size() != 65) return Error{"ecdsa: key generation failed"};
  return PrivateKey(std::move(h));
}

Result<std::string> marshalPKCS8(const PrivateKey& key) {
  const der::EcKey* ec = ecKey(key);
  if (!ec) return Error{"pkcs8: no key"};
  return der::encodeP256PKCS8(*ec);
}

Result<PrivateKey> parsePKCS8(std::string_view bytes) {
  init();
  auto info = der::parsePKCS8(bytes);
  if (!info) return Error{"pkcs8: malformed private key"};
  auto h = std::make_shared<PrivateKey::Handle>();
  if (info->isP256) {
    auto q = pointOf(info->ec.d);
    if (!q) return q.error();
    // A point that does not belong to the scalar would sign with one key and
    // publish another.
    if (!info->ec.q.empty() && info->ec.q != *q) return Error{"pkcs8: invalid private key"};
    h->ecdsa = true;
    h->key.d = info->ec.d;
    h->key.q = *q;
  }
  return PrivateKey(std::move(h));
}

bool isECDSAKey(const PrivateKey& key) { return ecKey(key) != nullptr; }

Result<std::string> marshalPKIXPublic(const PrivateKey& key) {
  const der::EcKey* ec = ecKey(key);
  if (!ec) return Error{"pkix: no key"};
  return der::encodeP256SPKI(ec->q);
}

std::string sha256(std::string_view data) {
  init();
  std::string out(32, '\0');
  gcry_md_hash_buffer(GCRY_MD_SHA256, out.data(), data.data(), data.size());
  return out;
}

Result<std::string> signDigest(const PrivateKey& key, std::string_view digest) {
  init();
  const der::EcKey* ec = ecKey(key);
  if (!ec) return Error{"ecdsa: no key"};
  Mpi d = mpiOf(ec->d), value = mpiOf(digest);
  Sexp priv, data, sig;
  gcry_error_t err = gcry_sexp_build(&priv.s, nullptr, "(private-key (ecc (curve %s) (q %b) (d %m)))", kCurve,
                                     static_cast<int>(ec->q.size()), ec->q.data(), d.m);
  if (!err) err = gcry_sexp_build(&data.s, nullptr, "(data (flags raw) (value %m))", value.m);
  if (!err) err = gcry_pk_sign(&sig.s, data.s, priv.s);
  if (err) return gcryError("ecdsa: signing failed", err);
  return der::encodeEcdsaSig(numberIn(sig.s, "r"), numberIn(sig.s, "s"));
}

bool verifyDigest(std::string_view pkixPublic, std::string_view digest, std::string_view signature) {
  init();
  auto q = der::parseP256SPKI(pkixPublic);
  auto rs = der::parseEcdsaSig(signature);
  if (!q || !rs) return false;
  Mpi r = mpiOf(rs->r), s = mpiOf(rs->s), value = mpiOf(digest);
  Sexp pub, data, sig;
  gcry_error_t err = gcry_sexp_build(&pub.s, nullptr, "(public-key (ecc (curve %s) (q %b)))", kCurve,
                                     static_cast<int>(q->size()), q->data());
  if (!err) err = gcry_sexp_build(&data.s, nullptr, "(data (flags raw) (value %m))", value.m);
  if (!err) err = gcry_sexp_build(&sig.s, nullptr, "(sig-val (ecdsa (r %m) (s %m)))", r.m, s.m);
  return !err && gcry_pk_verify(sig.s, data.s, pub.s) == 0;
}

Result<std::string> x25519PublicKey(std::string_view privateKey) {
  init();
  if (privateKey.size() != 32) return Error{"x25519: invalid private key size"};
  // gcry_ecc_mul_point takes and gives RFC 7748's little-endian strings and
  // clamps the scalar itself; without a point it multiplies the base point.
  std::string pub(32, '\0');
  auto err = gcry_ecc_mul_point(GCRY_ECC_CURVE25519, reinterpret_cast<unsigned char*>(pub.data()),
                                reinterpret_cast<const unsigned char*>(privateKey.data()), nullptr);
  if (err) return gcryError("x25519: public key computation failed", err);
  return pub;
}

Result<std::string> randomBytes(std::size_t n) {
  init();
  std::string out(n, '\0');
  if (n > 0) gcry_randomize(out.data(), n, GCRY_STRONG_RANDOM);
  return out;
}

}  // namespace qv::platform
