#pragma once
// JSON over HTTP with the backend: postJSON for the signed requests and the
// challenge, getJSON for the policy document and the health request.
#include <string>

#include "core/context.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace qv {

// Sends `body` compactly to origin (trailing "/" removed) + path under a
// 20-second deadline that no caller can shorten, and decodes a 2xx reply into
// `reply` (a record or a free-form json::Value). Other statuses fail with
// "HTTP %d: %v" showing the reply's "error" value.
template <class T>
Status postJSON(const std::string& origin, const std::string& path, const json::Value& body, T& reply);

// Fetches `url` under `ctx` and an 8-second limit, and decodes the first JSON
// value of a 2xx reply into `reply`. Other statuses fail with "HTTP %d".
template <class T>
Status getJSON(const Context& ctx, const std::string& url, T& reply);

}  // namespace qv
