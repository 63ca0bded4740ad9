#pragma once
// JSON over HTTP with the backend: postJSON for the signed requests and the
// challenge, getJSON for the policy document and the health request.
#include <chrono>
#include <string>

#include "core/context.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace qv {

namespace transport {
inline constexpr std::size_t kReplyLimit = 1 << 20;

// The exchange's time limits. Tests shorten them with ScopedLimits.
struct Limits {
  std::chrono::milliseconds post{20000};
  std::chrono::milliseconds get{8000};
};
Limits limits();

class ScopedLimits {
 public:
  explicit ScopedLimits(Limits l);
  ~ScopedLimits();
  ScopedLimits(const ScopedLimits&) = delete;
  ScopedLimits& operator=(const ScopedLimits&) = delete;

 private:
  Limits previous_;
};

// The body of a 2xx reply (cut at kReplyLimit), or the error of the exchange
// or of its status.
Result<std::string> post(const std::string& origin, const std::string& path,
                         const json::Value& body);
Result<std::string> get(const Context& ctx, const std::string& url);
}  // namespace transport

// Sends `body` compactly to origin (trailing "/" removed) + path under a
// 20-second deadline that no caller can shorten, and decodes a 2xx reply into
// `reply` (a record or a free-form json::Value). Other statuses fail with
// "HTTP %d: %v" showing the reply's "error" value.
template <class T>
Status postJSON(const std::string& origin, const std::string& path, const json::Value& body,
                T& reply) {
  auto text = transport::post(origin, path, body);
  if (!text) return text.error();
  return json::decode(*text, reply);
}

// Fetches `url` under `ctx` and an 8-second limit, and decodes the first JSON
// value of a 2xx reply into `reply`. Other statuses fail with "HTTP %d".
template <class T>
Status getJSON(const Context& ctx, const std::string& url, T& reply) {
  auto text = transport::get(ctx, url);
  if (!text) return text.error();
  return json::decodeFirst(*text, reply);
}

}  // namespace qv
