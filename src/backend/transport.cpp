#include "backend/transport.hpp"

#include <memory>
#include <mutex>

#include "core/json.hpp"
#include "core/text.hpp"
#include "platform/http.hpp"

namespace qv::transport {

namespace {
std::mutex limitsMu;
Limits current;
}  // namespace

Limits limits() {
  std::lock_guard lock(limitsMu);
  return current;
}

ScopedLimits::ScopedLimits(Limits l) {
  std::lock_guard lock(limitsMu);
  previous_ = std::exchange(current, l);
}

ScopedLimits::~ScopedLimits() {
  std::lock_guard lock(limitsMu);
  current = previous_;
}

Result<std::string> post(const std::string& origin, const std::string& path,
                         const json::Value& body) {
  platform::HttpRequest req;
  req.method = "POST";
  req.url = trimTrailingSlashes(origin) + path;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = json::encode(body);
  req.bodyLimit = kReplyLimit;
  // The deadline belongs to the exchange alone: no caller can cut it short.
  Context ctx = Context::background().withTimeout(limits().post);
  auto resp = platform::httpExchange(ctx, req);
  if (!resp) return resp.error();
  if (resp->status >= 200 && resp->status <= 299) return std::move(resp->body);

  const json::Value* shown = nullptr;
  json::Value parsed;
  if (auto p = json::parseDocument(resp->body); p && p->is_object()) {
    parsed = json::toValue(*p);
    if (auto it = parsed.find("error"); it != parsed.end()) shown = &*it;
  }
  return Error{"HTTP " + std::to_string(resp->status) + ": " + json::formatValue(shown)};
}

Result<std::string> get(const Context& ctx, const std::string& url) {
  platform::HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.bodyLimit = kReplyLimit;
  req.limitMode = platform::BodyLimit::SuccessOnly;
  // Decoded as a stream: the first value is all that is read, so a reply
  // that stalls after it does not hold the caller.
  req.enough = [first = std::make_shared<json::FirstValueEnd>()](std::string_view received) {
    return first->complete(received);
  };
  auto resp = platform::httpExchange(ctx.withTimeout(limits().get), req);
  if (!resp) return resp.error();
  if (resp->status >= 200 && resp->status <= 299) return std::move(resp->body);
  return Error{"HTTP " + std::to_string(resp->status)};
}

}  // namespace qv::transport
