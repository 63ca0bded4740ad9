#include "web/api.hpp"

#include <tuple>

#include "core/json.hpp"
#include "core/text.hpp"
#include "web/page.hpp"

namespace qv {

namespace {

struct ActivateRequest {
  std::string Invitation;
};
constexpr auto jsonFields(const ActivateRequest*) {
  return std::tuple{json::field("invitation", &ActivateRequest::Invitation)};
}

struct OptimizeRequest {
  std::string Destination;
};
constexpr auto jsonFields(const OptimizeRequest*) {
  return std::tuple{json::field("destination", &OptimizeRequest::Destination)};
}

ApiReply plainText(int status, std::string text) {
  return {status, "text/plain; charset=utf-8", std::move(text) + "\n", true};
}

ApiReply jsonReply(int status, json::Writer& w) { return {status, "application/json", w.take() + "\n", false}; }

// A failed body read or decoding leaves the request's field empty.
template <class T>
T readBody(const std::string& body) {
  T out;
  if (!json::decodeFirst(std::string_view(body).substr(0, kBodyLimit), out)) out = T{};
  return out;
}

// A page on another site must not reach the API through DNS rebinding, and
// must not enrol the device or move tunnels through the player's browser.
bool hostAllowed(const ApiDeps& deps, const std::optional<std::string>& host) {
  if (!host) return false;
  std::string port = ":" + std::to_string(deps.port);
  return equalFoldASCII(*host, "127.0.0.1" + port) || equalFoldASCII(*host, "localhost" + port);
}

bool originAllowed(const ApiDeps& deps, const std::optional<std::string>& origin) {
  if (!origin) return true;  // curl, scripts
  std::string port = ":" + std::to_string(deps.port);
  return *origin == "http://127.0.0.1" + port || *origin == "http://localhost" + port;
}

ApiReply health(const ApiDeps& deps) { return {200, "application/json", deps.stateJson(), false}; }

ApiReply activate(const ApiDeps& deps, const ApiRequest& req) {
  if (req.method != "POST") return plainText(405, "method");
  std::lock_guard lock(*deps.operationLock);
  auto request = readBody<ActivateRequest>(req.body);

  Status result;
  if (auto cfg = loadConfig(deps.configPath); !cfg) {
    result = cfg.error();
  } else if (auto st = deps.enroll(trimSpace(request.Invitation), *cfg); !st) {
    result = st;
  } else {
    result = deps.connectAndWrite(deps.configPath, *cfg);
  }

  json::Writer w;
  w.beginObject();
  if (!result) {
    w.key("error");
    w.string(result.error().text);
    w.key("ok");
    w.boolean(false);
    w.endObject();
    return jsonReply(400, w);
  }
  auto reloaded = loadConfig(deps.configPath);
  w.key("ok");
  w.boolean(true);
  w.key("routes");
  w.integer(reloaded ? static_cast<std::int64_t>(reloaded->Routes.size()) : 0);
  w.endObject();
  return jsonReply(200, w);
}

ApiReply optimizeRoute(const ApiDeps& deps, const ApiRequest& req) {
  if (req.method != "POST") return plainText(405, "method");
  std::lock_guard lock(*deps.operationLock);
  auto request = readBody<OptimizeRequest>(req.body);

  auto cfg = loadConfig(deps.configPath);
  std::string destination = trimSpace(request.Destination);
  if (destination.empty() && cfg) destination = cfg->ProbeTarget;

  json::Writer w;
  w.beginObject();
  if (!cfg) {
    w.key("error");
    w.string(cfg.error().text);
    w.key("ok");
    w.boolean(false);
    w.key("probes");
    w.null();
    w.endObject();
    return jsonReply(400, w);
  }
  Optimization o = deps.optimize(req.ctx, destination, *cfg);
  if (!o.status) {
    w.key("error");
    w.string(o.status.error().text);
  }
  w.key("ok");
  w.boolean(bool(o.status));
  w.key("probes");
  json::write(w, o.probes);
  if (o.status) {
    w.key("selected");
    w.string(o.selected.Name);
  }
  w.endObject();
  return jsonReply(o.status ? 200 : 400, w);
}

std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace

bool mayBlock(const ApiRequest& req) {
  std::string_view path = pathOf(req.target);
  return req.method == "POST" && (path == "/activate" || path == "/optimize");
}

ApiReply serveRequest(const ApiDeps& deps, const ApiRequest& req) {
  if (!hostAllowed(deps, req.host)) return plainText(403, "forbidden");
  std::string_view path = pathOf(req.target);
  if ((path == "/activate" || path == "/optimize") && req.method == "POST" && !originAllowed(deps, req.origin))
    return plainText(403, "forbidden");

  if (path == "/health") return health(deps);
  if (path == "/activate") return activate(deps, req);
  if (path == "/optimize") return optimizeRoute(deps, req);
  if (path == "/") return {200, "text/html; charset=utf-8", std::string(controlPage), false};
  return plainText(404, "404 page not found");
}

}  // namespace qv
