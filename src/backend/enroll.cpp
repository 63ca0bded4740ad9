/*
 * Enrolls the device once: it loads or creates the local identity, fetches a challenge without a
 * device id, signs a body carrying the invitation, both public keys and the terms flags, posts it
 * to the enroll path and saves the device and customer ids from the reply. An identity that
 * already has a device id returns success without any request. The ids reach the stored identity
 * only after the post succeeds.
 */
#include "backend/enroll.hpp"

#include "backend/signed.hpp"
#include "store/identity.hpp"

namespace qv {

namespace {
struct EnrollReply {
  std::string DeviceID;
  std::string CustomerID;
};
constexpr auto jsonFields(const EnrollReply*) {
  return std::tuple{json::field("device_id", &EnrollReply::DeviceID),
                    json::field("customer_id", &EnrollReply::CustomerID)};
}
constexpr const char* kEnrollPath = "/v1/enroll";
}  // namespace

Status enroll(const std::string& invitation, const Config& config) {
  auto id = loadOrCreateIdentity();
  if (!id) return id.error();
  if (!id->DeviceID.empty()) return {};

  auto ch = challenge(config, "");
  if (!ch) return ch.error();
  auto devicePublic = id->devicePublic();
  if (!devicePublic) return devicePublic.error();
  auto wgPublic = id->wgPublic();
  if (!wgPublic) return wgPublic.error();

  json::Value body = {
      {"challenge_id", ch->ChallengeID},    {"invitation", invitation},
      {"device_public_key", *devicePublic}, {"wireguard_public_key", *wgPublic},
      {"terms_version", "2026-10-09-v1"},   {"terms_accepted", true},
      {"trial_terms_accepted", true},
  };
  auto sig = signEnvelope(*id, kEnrollPath, ch->Nonce, body);
  if (!sig) return sig.error();
  // The signature covers the body without a "signature" key, so the key is added only after
  // signing.
  body["signature"] = *sig;

  EnrollReply reply;
  if (auto st = postJSON(config.APIOrigin, kEnrollPath, body, reply); !st) return st;
  id->DeviceID = reply.DeviceID;
  id->CustomerID = reply.CustomerID;
  return saveIdentity(*id);
}

}  // namespace qv
