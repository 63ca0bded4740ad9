// devbackend: a development backend on 127.0.0.1 for demos and tests.
#include <utility>  // before Asio: Boost 1.74 needs std::exchange declared

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include "backend.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// Printed on --help to stdout, and after any argument error to stderr.
const char* const kUsage =
    "Usage: devbackend [--port N] [--invite CODE]... [--server-id ID]... [--pending]\n"
    "                  [--relay ID,NAME,ENDPOINT,PUBLIC_KEY,ADDRESS]...\n"
    "\n"
    "A development backend on 127.0.0.1 that speaks the Quorvex backend protocol:\n"
    "POST /v1/challenge, /v1/enroll and /v1/connect, GET /v1/policy and /health.\n"
    "State lives in memory only. When ready it prints one line:\n"
    "  listening on http://127.0.0.1:PORT\n"
    "and it stops on SIGINT or SIGTERM. Each enrolment prints one more:\n"
    "  enrolled DEVICE_ID wireguard_public_key KEY\n"
    "\n"
    "  --port N       port to listen on (default 8787; 0 picks a free port)\n"
    "  --invite CODE  accept CODE as an invitation (repeatable; without any,\n"
    "                 every enrolment is refused)\n"
    "  --server-id ID the profile id of the next relay server (the first, then the\n"
    "                 second; default qv-fra1, qv-ams1): it names the tunnel file\n"
    "  --relay ID,NAME,ENDPOINT,PUBLIC_KEY,ADDRESS\n"
    "                 hand out this relay instead of the two made-up servers\n"
    "                 (repeatable, in order): its WireGuard endpoint and public key,\n"
    "                 and the address (e.g. 10.8.0.2/32) every device gets on it\n"
    "  --pending      answer PENDING to the first /v1/connect of each request_id\n"
    "  --help         show this text\n";

// Requests with a larger body make the read throw, which drops the connection.
constexpr std::size_t kMaxRequestBody = 64 * 1024;

// Serves one connection, request after request. The buffer lives outside the loop because it may
// already hold bytes of the next request. Each request needs a fresh parser, since a parser reads
// only one message.
asio::awaitable<void> session(tcp::socket socket, devbackend::Backend& backend) {
  beast::flat_buffer buffer;
  try {
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxRequestBody);
      co_await http::async_read(socket, buffer, parser, asio::use_awaitable);
      const auto& req = parser.get();
      std::string target(req.target());
      // The query string is cut off, so "/health?x=1" is routed as "/health".
      std::string path = target.substr(0, target.find('?'));
      std::string method(req.method_string());
      devbackend::Reply r = backend.handle(method, path, req.body());
      std::cerr << method << " " << path << " " << r.status << std::endl;

      // The reply's status number becomes the HTTP status, and the response keeps the request's
      // HTTP version.
      http::response<http::string_body> res{static_cast<http::status>(r.status), req.version()};
      res.set(http::field::content_type, "application/json");
      res.keep_alive(req.keep_alive());
      res.body() = std::move(r.body);
      res.prepare_payload();
      co_await http::async_write(socket, res, asio::use_awaitable);
      // Closes when either side asked for it, because `keep_alive` was copied from the request.
      if (!res.keep_alive()) break;
    }
  } catch (const std::exception&) {
    // The client went away or sent something unreadable: drop the connection.
  }
  // Shutdown errors go into `ec` and are ignored, since the socket is closed either way.
  beast::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

// Each accepted socket gets its own coroutine on the same executor. Every session shares one
// backend, and `io.run` is called on one thread only, so no two `handle` calls overlap.
asio::awaitable<void> listen(tcp::acceptor& acceptor, devbackend::Backend& backend) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(acceptor.get_executor(), session(std::move(socket), backend), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long port = 8787;
  devbackend::Options opts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the next argument by moving `i` past it, and throws when none is left.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
      return argv[++i];
    };
    try {
      if (a == "--help" || a == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
      } else if (a == "--port") {
        std::string v = value();
        std::size_t used = 0;
        // `stoul` throws on text that is not a number. The `used` check rejects a trailing part
        // such as "80x", and the bound rejects ports above 65535.
        port = std::stoul(v, &used);
        if (used != v.size() || port > 65535) throw std::invalid_argument("bad port " + v);
      } else if (a == "--invite") {
        opts.invitations.insert(value());
      } else if (a == "--server-id") {
        opts.serverIDs.push_back(value());
      } else if (a == "--relay") {
        std::string v = value();
        auto relay = devbackend::parseRelay(v);
        if (!relay) throw std::invalid_argument("bad relay " + v);
        opts.relays.push_back(*relay);
      } else if (a == "--pending") {
        opts.pendingFirst = true;
      } else {
        throw std::invalid_argument("unknown option " + a);
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "devbackend: %s\n%s", e.what(), kUsage);
      return 2;
    }
  }

  // Flushed right away so that a process reading stdout through a pipe sees each enrolment as it
  // happens.
  opts.enrolled = [](const std::string& deviceID, const std::string& key) {
    std::printf("enrolled %s wireguard_public_key %s\n", deviceID.c_str(), key.c_str());
    std::fflush(stdout);
  };
  try {
    devbackend::Backend backend(opts);
    asio::io_context io;
    // The constructor binds and listens, so the port printed below already accepts connections
    // before `io.run` starts.
    tcp::acceptor acceptor(
        io, tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
    asio::signal_set signals(io, SIGINT, SIGTERM);
    // Stopping the context makes `io.run` return, and `main` then exits with status 0.
    signals.async_wait([&](const beast::error_code&, int) { io.stop(); });
    asio::co_spawn(io, listen(acceptor, backend), asio::detached);

    // With --port 0, the port is the one the system picked, read back from the bound socket.
    std::printf("listening on http://127.0.0.1:%u\n", acceptor.local_endpoint().port());
    std::fflush(stdout);
    io.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "devbackend: %s\n", e.what());
    return 1;
  }
  return 0;
}
