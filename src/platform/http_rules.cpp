/*
 * Pure helpers for an HTTP client: splitUrl parses an absolute http or https address into scheme,
 * lower-cased host, port and target; proxyVariable and proxyFor pick a proxy from environment
 * values read through a caller-given lookup, checking loopback and no_proxy first; resolveLocation
 * and redirectFor decide where a redirect leads and with which method. Nothing here keeps state of
 * its own, so the functions can be called in any order.
 */
#include "platform/http_rules.hpp"

#include <cctype>
#include <charconv>

#include "core/text.hpp"

namespace qv::platform {

namespace {

// The test is exact, so it relies on splitUrl having lower-cased the host and removed the brackets
// around an IPv6 address.
bool isLoopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// no_proxy: comma-separated names; "*" is every host; a name matches itself
// and its subdomains, with or without a leading dot.
bool bypassed(const std::string& host, std::string_view list) {
  // Each pass takes the text up to the next comma as one entry and keeps the rest; the last entry
  // has no comma, so the list becomes empty and the loop ends.
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    // An entry is cut only when it holds exactly one colon, so "example.com:8080" becomes
    // "example.com" while "::1" stays whole.
    if (auto colon = entry.rfind(':'); colon != std::string_view::npos && entry.find(':') == colon)
      entry = entry.substr(0, colon);  // a port does not narrow the match here
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.front() == '.') entry.remove_prefix(1);
    // The suffix test needs a dot before the name, so "corp.example" matches "a.corp.example" but
    // not "mycorp.example".
    std::string name = toLowerASCII(entry);
    if (host == name || (host.size() > name.size() && host.ends_with("." + name))) return true;
  }
  return false;
}

// "http://host:port/" or "host:port" to "host:port".
std::string hostPort(std::string proxy) {
  if (auto scheme = proxy.find("://"); scheme != std::string::npos) proxy.erase(0, scheme + 3);
  if (auto at = proxy.rfind('@'); at != std::string::npos) proxy.erase(0, at + 1);
  if (auto slash = proxy.find('/'); slash != std::string::npos) proxy.erase(slash);
  return proxy;
}

}  // namespace

std::string methodWord(std::string_view method) {
  // Everything is lower-cased and then the first letter is raised: "POST" gives "Post", and an
  // empty method stays empty.
  std::string w = toLowerASCII(method);
  if (!w.empty()) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
  return w;
}

std::optional<UrlParts> splitUrl(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  UrlParts u;
  u.scheme = toLowerASCII(url.substr(0, sep));
  if (u.scheme != "http" && u.scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  auto pathAt = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, pathAt);
  std::string_view target = pathAt == std::string_view::npos ? "" : rest.substr(pathAt);
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  u.target = target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view portText;
  // Inside brackets the colons belong to the address; after "]" only a colon and a port may
  // follow, and any other text rejects the address.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      portText = after.substr(1);
    }
  } else {
    auto colon = authority.find(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  if (u.host.empty()) return std::nullopt;
  u.host = toLowerASCII(u.host);
  // The scheme's default stands when no port is written or it is empty after the colon; a written
  // port must be all digits from 1 to 65535, so "h:0", "h:80x" and "h:99999" give no result.
  u.port = u.scheme == "https" ? 443 : 80;
  if (!portText.empty()) {
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), u.port);
    if (ec != std::errc() || end != portText.data() + portText.size() || u.port <= 0 || u.port > 65535)
      return std::nullopt;
  }
  return u;
}

std::string proxyFor(const UrlParts& url, const EnvLookup& env) {
  std::string proxy = proxyVariable(url, env);
  return proxy.empty() ? std::string() : hostPort(proxy);
}

std::string proxyVariable(const UrlParts& url, const EnvLookup& env) {
  // Loopback goes direct whatever the variables say. For each pair, a non-empty lower-case value
  // wins over the upper-case one.
  if (isLoopback(url.host)) return {};
  auto either = [&](const char* low, const char* up) {
    std::string v = env(low);
    return v.empty() ? env(up) : v;
  };
  std::string noProxy = either("no_proxy", "NO_PROXY");
  if (bypassed(url.host, noProxy)) return {};
  // HTTP_PROXY in capitals is also a request header's name as a CGI program
  // sees it (HTTP_ + header): under a web server it is not ours to follow.
  const bool cgi = !env("REQUEST_METHOD").empty();
  std::string proxy = url.scheme == "https" ? either("https_proxy", "HTTPS_PROXY")
                      : cgi                 ? env("http_proxy")
                                            : either("http_proxy", "HTTP_PROXY");
  // all_proxy is used only when the scheme's own variable is empty.
  if (proxy.empty()) proxy = either("all_proxy", "ALL_PROXY");
  return proxy;
}

std::string resolveLocation(std::string_view base, std::string_view location) {
  // Any location containing "://" is taken as absolute and returned unchanged.
  if (location.find("://") != std::string_view::npos) return std::string(location);
  auto sep = base.find("://");
  auto authorityEnd = base.find_first_of("/?#", sep == std::string_view::npos ? 0 : sep + 3);
  std::string_view origin = base.substr(0, authorityEnd);
  if (location.starts_with("//")) return std::string(base.substr(0, sep + 1)) + std::string(location);
  if (location.starts_with("/")) return std::string(origin) + std::string(location);
  std::string_view path = authorityEnd == std::string_view::npos ? "/" : base.substr(authorityEnd);
  path = path.substr(0, path.find_first_of("?#"));
  if (location.starts_with("?")) return std::string(origin) + std::string(path) + std::string(location);
  return std::string(origin) + std::string(path.substr(0, path.rfind('/') + 1)) + std::string(location);
}

std::optional<Redirect> redirectFor(int status, std::string_view method) {
  switch (status) {
    case 301:
    case 302:
    case 303:
      // HEAD stays HEAD; every other method becomes GET, without its body.
      return Redirect{method == "HEAD" ? "HEAD" : "GET", false};
    case 307:
    case 308:
      return Redirect{std::string(method), true};
    default:
      return std::nullopt;
  }
}

}  // namespace qv::platform
