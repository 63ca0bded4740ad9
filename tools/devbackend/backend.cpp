/*
 * Serves the development backend's routes from in-memory tables, with no storage behind them.
 * `handle` checks path and method, parses POST bodies as JSON objects and passes them to
 * `challenge`, `enroll` or `connect`. A client first fetches a challenge, whose nonce it must sign
 * over in the next request. `enroll` needs a challenge issued without a device id and stores the
 * device's signing key and a host number. `connect` needs a challenge issued for that same device
 * and answers with one route profile per server. Each challenge is removed the first time any
 * request names it.
 */
#include "backend.hpp"

#include <stdexcept>

#include "backend/signed.hpp"
#include "platform/crypto.hpp"

namespace devbackend {

namespace json = qv::json;

namespace {

Reply ok(const json::Value& v) {
  // Every success is status 200 with the value as compact JSON.
  return {200, json::encode(v)};
}
Reply fail(int status, const std::string& text) {
  // Errors all share one body shape, an object whose only field is "error".
  return {status, json::encode(json::Value{{"error", text}})};
}

// Throws on failure; nothing in this file catches it, so the exception leaves `handle` or the
// constructor.
std::string random(std::size_t n) {
  auto r = qv::platform::randomBytes(n);
  if (!r) throw std::runtime_error(r.error().text);
  return *r;
}

// Two lowercase digits per byte, high nibble first: the byte 0x3f gives "3f", so n random bytes
// give 2n characters.
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The pointer points into `obj`, so it stays valid only while `obj` lives. It is null when the key
// is missing or its value is not a string.
const std::string* text(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Takes the body by value and drops "signature", so the signature is checked against every other
// field.
json::Value withoutSignature(json::Value body) {
  body.erase("signature");
  return body;
}

}  // namespace

// Splits on every comma, keeping empty pieces: "a,b,,d,e" has an empty third part and is refused,
// and "a,b,c,d,e,f" gives six parts. A field can therefore never contain a comma.
std::optional<Relay> parseRelay(const std::string& text) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    std::size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // Needs exactly five parts, none of them empty.
  if (parts.size() != 5) return std::nullopt;
  for (const std::string& p : parts)
    if (p.empty()) return std::nullopt;
  return Relay{parts[0], parts[1], parts[2], parts[3], parts[4]};
}

Backend::Backend(Options opts) : opts_(std::move(opts)) {
  // Relays get an empty subnet and zero MTU and keepalive, so their profiles carry the fixed
  // address and leave those two fields out.
  if (!opts_.relays.empty()) {
    for (const Relay& r : opts_.relays)
      servers_.push_back({r.id, r.name, "", r.endpoint, r.publicKey, 0, 0, r.address});
  } else {
    // Documentation addresses only: these servers do not exist.
    servers_ = {
        {"qv-fra1", "fra-1", "10.8.", "198.51.100.10:51820", "", 1420, 25, ""},
        {"qv-ams1", "ams-1", "10.9.", "198.51.100.20:51820", "", 0, 0, ""},
    };
    // The private key is random and is not kept; only its public half goes into the profile.
    for (Server& s : servers_) {
      auto pub = qv::platform::x25519PublicKey(random(32));
      if (!pub) throw std::runtime_error(pub.error().text);
      s.publicKey = qv::platform::base64Encode(*pub);
    }
  }
  // Ids replace server ids by position. Extra ids are ignored, and servers past the last id keep
  // theirs.
  for (std::size_t i = 0; i < servers_.size() && i < opts_.serverIDs.size(); ++i)
    servers_[i].id = opts_.serverIDs[i];
}

Reply Backend::handle(const std::string& method, const std::string& path, const std::string& body) {
  if (path == "/health") {
    if (method != "GET") return fail(405, "method not allowed");
    return ok({{"status", "ok"}});
  }
  if (path == "/v1/policy") {
    if (method != "GET") return fail(405, "method not allowed");
    return ok({{"id", "quorvex-selector-v1"}, {"version", 1}, {"locked", true}});
  }
  // Unknown paths get 404 before the method is checked, so GET on an unknown path is 404, but GET
  // on /v1/enroll is 405.
  if (path != "/v1/challenge" && path != "/v1/enroll" && path != "/v1/connect")
    return fail(404, "not found");
  if (method != "POST") return fail(405, "method not allowed");

  auto parsed = json::parseDocument(body);
  if (!parsed || !parsed->is_object()) return fail(400, "body is not a JSON object");
  json::Value v = json::toValue(*parsed);
  if (path == "/v1/challenge") return challenge(v);
  if (path == "/v1/enroll") return enroll(v);
  return connect(v);
}

// A missing or empty device_id makes an enrolment challenge; a non-empty one must name an enrolled
// device. The id is "ch-" plus 24 hex digits, and it stays in the table until a request takes it.
Reply Backend::challenge(const json::Value& body) {
  Challenge c;
  if (auto it = body.find("device_id"); it != body.end()) {
    if (!it->is_string()) return fail(400, "device_id must be a string");
    c.deviceID = it->get<std::string>();
    if (!c.deviceID.empty() && !devices_.count(c.deviceID)) return fail(404, "unknown device");
  }
  c.nonce = qv::platform::base64Encode(random(32));
  std::string id = "ch-" + hex(random(12));
  challenges_[id] = c;
  return ok({{"challenge_id", id}, {"nonce", c.nonce}});
}

// The challenge is erased before the caller checks anything else, so a request that later fails
// has still used it up.
bool Backend::takeChallenge(const json::Value& body, Challenge& out) {
  const std::string* id = text(body, "challenge_id");
  if (!id) return false;
  auto it = challenges_.find(*id);
  if (it == challenges_.end()) return false;
  out = it->second;
  challenges_.erase(it);
  return true;
}

// The checks run in order: challenge, fields, signature over the path and nonce, invitation,
// terms, WireGuard key. The first one that fails decides the error.
Reply Backend::enroll(const json::Value& body) {
  Challenge c;
  if (!takeChallenge(body, c) || !c.deviceID.empty()) return fail(400, "unknown or used challenge");
  const std::string* key = text(body, "device_public_key");
  const std::string* wg = text(body, "wireguard_public_key");
  const std::string* sig = text(body, "signature");
  const std::string* invitation = text(body, "invitation");
  if (!key || !wg || !sig || !invitation) return fail(400, "missing fields");
  if (!qv::verifyEnvelope(*key, "/v1/enroll", c.nonce, withoutSignature(body), *sig))
    return fail(401, "invalid signature");
  if (!opts_.invitations.count(*invitation)) return fail(403, "invalid invitation");
  // Both flags must be the JSON value true; a missing field becomes null, and a string such as
  // "true" is refused.
  if (body.value("terms_accepted", json::Value()) != true ||
      body.value("trial_terms_accepted", json::Value()) != true)
    return fail(400, "terms not accepted");
  // The key must decode from Base64 to exactly 32 bytes.
  if (auto raw = qv::platform::base64Decode(*wg); !raw || raw->size() != 32)
    return fail(400, "invalid wireguard_public_key");

  std::string deviceID = "dev-" + qv::uuid4();
  // Host numbers start at 2 and grow by one with each enrolment; they are never reused.
  devices_[deviceID] = Device{*key, nextHost_++};
  if (opts_.enrolled) opts_.enrolled(deviceID, *wg);
  // The customer id is random on each enrolment and is not stored.
  return ok({{"device_id", deviceID}, {"customer_id", "cus-" + hex(random(8))}});
}

Reply Backend::connect(const json::Value& body) {
  Challenge c;
  if (!takeChallenge(body, c)) return fail(400, "unknown or used challenge");
  const std::string* deviceID = text(body, "device_id");
  const std::string* sig = text(body, "signature");
  const std::string* request = text(body, "request_id");
  if (!deviceID || !sig || !request || request->empty()) return fail(400, "missing fields");
  auto dev = devices_.find(*deviceID);
  // Besides the device being known, the challenge must have been issued for this very device id.
  if (dev == devices_.end() || c.deviceID != *deviceID) return fail(403, "unknown device");
  if (!qv::verifyEnvelope(dev->second.signingKey, "/v1/connect", c.nonce, withoutSignature(body),
                          *sig))
    return fail(401, "invalid signature");
  // The set's insert reports true only the first time a request id is seen. That request gets
  // PENDING, and a retry with the same id (and a fresh challenge) gets ACTIVE.
  if (opts_.pendingFirst && seenRequests_.insert(*request).second)
    return ok({{"status", "PENDING"}});
  return ok({{"status", "ACTIVE"},
             {"selector_policy", {{"id", "quorvex-selector-v1"}, {"version", 1}, {"locked", true}}},
             {"routes", profiles(dev->second)}});
}

json::Value Backend::profiles(const Device& d) const {
  json::Value list = json::Value::array();
  for (const Server& s : servers_) {
    json::Value p = {
        {"kind", "wireguard"},
        {"id", s.id},
        {"name", s.name},
        {"address", !s.address.empty() ? s.address
                                       : s.subnet + std::to_string(d.host / 256) + "." +
                                             std::to_string(d.host % 256) + "/32"},
        {"server_public_key", s.publicKey},
        {"endpoint", s.endpoint}};
    // Zero means the field is left out of the profile.
    if (s.mtu) p["mtu"] = s.mtu;
    if (s.keepalive) p["persistent_keepalive"] = s.keepalive;
    list.push_back(std::move(p));
  }
  return list;
}

}  // namespace devbackend
