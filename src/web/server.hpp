#pragma once
// The loopback HTTP server in front of the API handlers.
//
// Limits the handlers leave open: a request head of at most 8 KiB, a body of
// at most 1 MiB (larger ones get 413 and the connection is closed; the
// handlers read only the first 4 KiB), at most 256 open connections (when all
// are taken, a newcomer gets the slot of the one that has waited on its client
// the longest, once that one has waited half a second; while every one is
// being handled, further clients wait in the listen backlog), 3 seconds to
// send a request head, which also bounds how long an idle kept-alive
// connection stays open, 30 seconds to send the body after it and 30 seconds
// to take a reply (a client that stalls is dropped), and 1 second of
// lingering after a refused body so that its sender still reads the refusal.
// A request whose framing is ambiguous (two Host headers, a
// Transfer-Encoding that does not end in chunked) is refused with 400.
#include <cstdint>
#include <memory>
#include <string>

#include "core/channel.hpp"
#include "core/context.hpp"
#include "web/api.hpp"

namespace qv {

struct ServerLimits {
  std::size_t headerBytes = 8 * 1024;
  std::size_t bodyBytes = 1024 * 1024;
  std::size_t connections = 256;
  // How long a connection must have waited on its client before its slot
  // may go to a newcomer: a burst of fresh clients is not cut short.
  std::chrono::milliseconds reclaimAfter{500};
  std::chrono::milliseconds readHeader{3000};
  std::chrono::milliseconds readBody{30000};
  std::chrono::milliseconds writeReply{30000};
  std::chrono::milliseconds linger{1000};
};

class LocalServer {
 public:
  // Binds nothing yet; start() runs the listen activity. A failure to bind or
  // to serve goes to `serverErrors`; an orderly shutdown sends nothing.
  LocalServer(ApiDeps deps, Channel<Error>& serverErrors, std::string address = "127.0.0.1",
              ServerLimits limits = {});
  // Ends the contexts of requests still running, so the programs they started
  // are killed; their threads finish on their own.
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  void start();
  // Stops accepting, closes idle connections and waits for requests in
  // progress until `deadline`; "context deadline exceeded" when some are
  // still running then (they are abandoned).
  Status shutdown(SteadyClock::time_point deadline);
  // The bound port once listening (tests bind port 0), else 0.
  std::uint16_t boundPort() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;  // handler threads still running keep it alive
};

}  // namespace qv
