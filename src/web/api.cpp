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

// The path of a request target in origin form ("/health?x") or in absolute
// form ("http://127.0.0.1:17890/health?x"), which a server must take as well;
// an absolute form without a path asks for "/". The Host header alone names
// the host that is checked.
std::string_view pathOf(std::string_view target) {
  constexpr std::string_view schemeChars =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.";
  const auto scheme = target.find("://");
  if (scheme != 0 && scheme != std::string_view::npos &&
      target.substr(0, scheme).find_first_not_of(schemeChars) == std::string_view::npos) {
    target.remove_prefix(scheme + 3);
    const auto path = target.find_first_of("/?");
    if (path == std::string_view::npos || target[path] != '/') return "/";
    target.remove_prefix(path);
  }
  return target.substr(0, target.find('?'));
}

ApiReply plainText(int status, std::string text) {
  return {status, "text/plain; charset=utf-8", std::move(text) + "\n", true};
}

ApiReply jsonReply(int status, json::Writer& w) { return {status, "application/json", w.take() + "\n", false}; }

// The reply of a failed operation: 400 with "error" and "ok" false, in that
// order, then whatever `more` adds.
template <class More>
ApiReply failureReply(const Error& error, More more) {
  json::Writer w;
  w.beginObject();
  w.key("error");
  w.string(error.text);
  w.key("ok");
  w.boolean(false);
  more(w);
  w.endObject();
  return jsonReply(400, w);
}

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

ApiReply healthHandler(const ApiDeps& deps, const ApiRequest&) {
  return {200, "application/json", deps.stateJson(), false};
}

ApiReply activateHandler(const ApiDeps& deps, const ApiRequest& req) {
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
  if (!result) return failureReply(result.error(), [](json::Writer&) {});

  auto reloaded = loadConfig(deps.configPath);
  json::Writer w;
  w.beginObject();
  w.key("ok");
  w.boolean(true);
  w.key("routes");
  w.integer(reloaded ? static_cast<std::int64_t>(reloaded->Routes.size()) : 0);
  w.endObject();
  return jsonReply(200, w);
}

ApiReply optimizeHandler(const ApiDeps& deps, const ApiRequest& req) {
  std::lock_guard lock(*deps.operationLock);
  auto request = readBody<OptimizeRequest>(req.body);

  auto cfg = loadConfig(deps.configPath);
  std::string destination = trimSpace(request.Destination);
  if (destination.empty() && cfg) destination = cfg->ProbeTarget;
  if (!cfg) return failureReply(cfg.error(), [](json::Writer& w) {
    w.key("probes");
    w.null();
  });

  Optimization o = deps.optimize(req.ctx, destination, *cfg);
  if (!o.status) return failureReply(o.status.error(), [&](json::Writer& w) {
    w.key("probes");
    json::write(w, o.probes);
  });
  json::Writer w;
  w.beginObject();
  w.key("ok");
  w.boolean(true);
  w.key("probes");
  json::write(w, o.probes);
  w.key("selected");
  w.string(o.selected.Name);
  w.endObject();
  return jsonReply(200, w);
}

ApiReply pageHandler(const ApiDeps&, const ApiRequest& req) {
  if (pathOf(req.target) != "/") return plainText(404, "404 page not found");
  return {200, "text/html; charset=utf-8", std::string(controlPage), false};
}

// The routes, matched on the path alone; any other path goes to pageHandler.
struct ApiRoute {
  std::string_view path;
  ApiReply (*handler)(const ApiDeps&, const ApiRequest&);
  std::string_view method;  // the only one served (others get 405); empty: any
  bool blocking;            // may wait long, so it runs on a thread of its own
  bool checksOrigin;        // a browser page of another site must not reach it
};

constexpr ApiRoute kRoutes[] = {
    {"/health", healthHandler, "", false, false},
    {"/activate", activateHandler, "POST", true, true},
    {"/optimize", optimizeHandler, "POST", true, true},
};
constexpr ApiRoute kCatchAll{"/", pageHandler, "", false, false};

const ApiRoute& routeOf(const ApiRequest& req) {
  std::string_view path = pathOf(req.target);
  for (const ApiRoute& r : kRoutes)
    if (r.path == path) return r;
  return kCatchAll;
}

bool methodServed(const ApiRoute& r, const ApiRequest& req) { return r.method.empty() || req.method == r.method; }

}  // namespace

bool mayBlock(const ApiRequest& req) {
  const ApiRoute& r = routeOf(req);
  return r.blocking && methodServed(r, req);
}

ApiReply serveRequest(const ApiDeps& deps, const ApiRequest& req) {
  if (!hostAllowed(deps, req.host)) return plainText(403, "forbidden");
  const ApiRoute& r = routeOf(req);
  if (!methodServed(r, req)) return plainText(405, "method");
  if (r.checksOrigin && !originAllowed(deps, req.origin)) return plainText(403, "forbidden");
  return r.handler(deps, req);
}

}  // namespace qv
