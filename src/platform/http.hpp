#pragma once
// The HTTP client: TLS verified against the system's trusted roots, proxies
// from the standard proxy variables (never for loopback addresses), redirects
// followed (at most 10), connections reused across calls. An exchange ends
// when its context ends: cancelled at once, or at the context's deadline,
// which bounds the whole exchange (connect, send, reply and body).
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/result.hpp"

namespace qv::platform {

enum class BodyLimit {
  // Every reply body is read up to the limit.
  Always,
  // Only 2xx bodies are limited; other bodies are read to their end and dropped.
  SuccessOnly,
};

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::size_t bodyLimit = 1 << 20;  // reading stops here, without an error
  BodyLimit limitMode = BodyLimit::Always;
  // Given a 2xx body as it has arrived so far (longer at every call): true
  // when it holds all the caller needs, and reading stops there, without an
  // error, whatever the reply still announces.
  std::function<bool(std::string_view received)> enough = {};
};

struct HttpResponse {
  int status = 0;
  std::string body;  // empty when dropped (BodyLimit::SuccessOnly)
};

// Sends the request and reads the reply under `ctx`. Errors read like
// `Post "URL": reason`; an address that does not parse fails before anything
// is sent.
Result<HttpResponse> httpExchange(const Context& ctx, const HttpRequest& req);

}  // namespace qv::platform
