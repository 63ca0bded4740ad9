#pragma once
// The parts of an HTTP client that WinHTTP does not do the way we need:
// which proxy a request takes (from the standard variables, never for
// loopback) and where and how a redirect goes. Pure functions, tested on every build.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv::platform {

// "Post", "Get": the method as it begins an error text (both builds).
std::string methodWord(std::string_view method);

// The split form of an absolute http or https address.
struct UrlParts {
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets
  int port = 0;
  std::string target;  // path and query, at least "/"
};
std::optional<UrlParts> splitUrl(std::string_view url);

// The proxy ("host:port") for a request to `url`, or empty for a direct
// connection: https_proxy / http_proxy (lower case first, then upper case;
// HTTP_PROXY not while REQUEST_METHOD is set), then all_proxy, unless
// no_proxy names the host; loopback addresses always go direct.
using EnvLookup = std::function<std::string(const char*)>;
std::string proxyFor(const UrlParts& url, const EnvLookup& env);
// The same choice as the variable's whole value (scheme and credentials
// included), for a client that reads that form itself.
std::string proxyVariable(const UrlParts& url, const EnvLookup& env);

// The address a Location header points to from `base`.
std::string resolveLocation(std::string_view base, std::string_view location);

// How a redirect with this status repeats the request: 301, 302 and 303 turn
// a POST into a GET without a body, 307 and 308 keep both. Nothing for
// statuses that are not redirects.
struct Redirect {
  std::string method;
  bool keepBody;
};
std::optional<Redirect> redirectFor(int status, std::string_view method);

}  // namespace qv::platform
