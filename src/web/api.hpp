#pragma once
// The local HTTP interface without its transport: one request in, one reply
// out. The server (server.hpp) feeds it; tests and fuzzing call it directly.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/context.hpp"
#include "measure/optimize.hpp"
#include "store/config.hpp"

namespace qv {

struct ApiRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::string body;
  Context ctx = Context::background();  // ends when the client goes away
};

struct ApiReply {
  int status = 200;
  std::string contentType;
  std::string body;
  bool nosniff = false;
};

// What the handlers act on. The service hands in the real operations; tests
// hand in fakes.
struct ApiDeps {
  std::function<std::string()> stateJson;  // the status reply: a consistent snapshot and "\n"
  std::shared_ptr<std::mutex> operationLock;  // shared: an abandoned request may outlive the service loop
  std::string configPath;
  std::uint16_t port = 17890;  // the Host header must name it
  std::function<Status(const std::string& invitation, const Config&)> enroll;
  std::function<Status(const std::string& configPath, const Config&)> connectAndWrite;
  std::function<Optimization(const Context&, const std::string& destination, const Config&)> optimize;
};

// Only the first bytes of a request body are read.
inline constexpr std::size_t kBodyLimit = 4096;

ApiReply serveRequest(const ApiDeps& deps, const ApiRequest& req);

// Whether serving the request may wait long (for the operation lock, a
// backend or measurements), so that it needs a thread of its own.
bool mayBlock(const ApiRequest& req);

}  // namespace qv
