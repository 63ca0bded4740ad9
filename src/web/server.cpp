#include "web/server.hpp"

#include <utility>  // before Asio: Boost 1.74 needs std::exchange declared

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

namespace qv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// Runs a blocking handler on a thread of its own and resumes the session on
// its executor with the reply. The work keeps whatever it captured alive, so
// a request still running when the server goes away is simply abandoned.
template <class Executor, class Token>
auto runOnOwnThread(Executor ex, std::function<ApiReply()> work, Token&& token) {
  return asio::async_initiate<Token, void(ApiReply)>(
      [ex](auto handler, std::function<ApiReply()> work) {
        std::thread([ex, h = std::move(handler), work = std::move(work)]() mutable {
          ApiReply reply = work();
          asio::post(ex, [h = std::move(h), reply = std::move(reply)]() mutable { h(std::move(reply)); });
        }).detach();
      },
      token, std::move(work));
}

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

struct LocalServer::Impl : std::enable_shared_from_this<LocalServer::Impl> {
  ApiDeps deps;
  Channel<Error>& serverErrors;
  std::string address;
  ServerLimits limits;

  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread listenThread;
  std::atomic<std::uint16_t> port{0};

  // Owned by the io thread.
  struct Conn {
    beast::tcp_stream* stream;
    bool busy = false;  // a request is being handled or answered
  };
  std::list<Conn> conns;
  std::size_t open = 0;  // accepted connections whose session has not ended
  bool shuttingDown = false;
  asio::steady_timer slotFreed{io};

  // Shared with shutdown() and the destructor.
  std::mutex mu;
  std::condition_variable cv;
  int busyCount = 0;  // requests between their head and the end of their reply
  std::list<Context> running;  // contexts of the requests handled on threads of their own

  // Requests still running when the server goes away are abandoned; whatever
  // they started (a ping, a tunnel command) ends with them, not after us.
  void abandonRunning() {
    std::lock_guard lock(mu);
    for (Context& ctx : running) ctx.cancel();
  }

  Impl(ApiDeps d, Channel<Error>& errors, std::string addr, ServerLimits l)
      : deps(std::move(d)), serverErrors(errors), address(std::move(addr)), limits(l) {}

  void fail(std::string text) { serverErrors.offer(Error{std::move(text)}); }

  std::string listenPrefix() const { return "listen tcp " + address + ":" + std::to_string(deps.port) + ": "; }

  bool bind() {
    beast::error_code ec;
    tcp::endpoint ep(asio::ip::make_address(address, ec), deps.port);
    if (ec) return fail(listenPrefix() + lowerFirst(ec.message())), false;
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (ec) return fail(listenPrefix() + "bind: " + lowerFirst(ec.message())), false;
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(listenPrefix() + "listen: " + lowerFirst(ec.message())), false;
    deps.port = acceptor.local_endpoint().port();
    port = deps.port;
    return true;
  }

  awaitable<void> acceptLoop() {
    for (;;) {
      while (open >= limits.connections && !shuttingDown) {
        slotFreed.expires_at(asio::steady_timer::time_point::max());
        beast::error_code ec;
        co_await slotFreed.async_wait(asio::redirect_error(use_awaitable, ec));
      }
      if (shuttingDown) co_return;
      beast::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
      if (shuttingDown || ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // Out of descriptors or memory, or a client that gave up: try again shortly.
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
            ec == asio::error::no_memory || ec == asio::error::connection_aborted) {
          asio::steady_timer pause(io, std::chrono::milliseconds(50));
          co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
          continue;
        }
        fail("accept tcp " + address + ":" + std::to_string(deps.port) + ": " + lowerFirst(ec.message()));
        co_return;
      }
      ++open;
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }

  void setBusy(Conn& c, bool busy) {
    if (c.busy == busy) return;
    c.busy = busy;
    std::lock_guard lock(mu);
    busyCount += busy ? 1 : -1;
    cv.notify_all();
  }

  awaitable<void> session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    conns.push_back({&stream});
    auto conn = std::prev(conns.end());
    beast::flat_buffer buffer;
    try {
      while (!shuttingDown) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(limits.headerBytes));
        parser.body_limit(limits.bodyBytes);
        stream.expires_after(limits.readHeader);
        beast::error_code ec;
        co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
        // A declared length over the limit fails here already.
        if (ec && ec != http::error::body_limit) break;  // time-out, closed, malformed: nothing to answer
        setBusy(*conn, true);
        // A body that stops coming must not hold one of the few connections
        // for good: enough such clients would shut every other one out.
        stream.expires_after(limits.readBody);
        if (!ec && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
          http::response<http::empty_body> go{http::status::continue_, parser.get().version()};
          co_await http::async_write(stream, go, use_awaitable);
        }
        if (!ec) co_await http::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
        stream.expires_never();
        if (ec == http::error::body_limit) {
          ApiReply tooLarge{413, "text/plain; charset=utf-8", "request body too large\n", true};
          co_await write(stream, tooLarge, 11, false);
          co_await lingeringClose(stream);
          break;
        }
        if (ec) break;
        http::request<http::string_body> req = parser.release();
        bool keepAlive = req.keep_alive();

        ApiRequest request;
        request.method = std::string(req.method_string());
        request.target = std::string(req.target());
        if (auto h = req.find(http::field::host); h != req.end()) request.host = std::string(h->value());
        if (auto o = req.find(http::field::origin); o != req.end()) request.origin = std::string(o->value());
        request.body = std::move(req.body());
        request.ctx = Context::background().withCancel();

        Context ctx = request.ctx;
        if (!mayBlock(request)) {
          // Quick answers (status, page, refusals) are served right here.
          ApiReply reply = serveRequest(deps, request);
          keepAlive = keepAlive && !shuttingDown;
          co_await write(stream, reply, req.version(), keepAlive);
          setBusy(*conn, false);
          if (!keepAlive) break;
          continue;
        }

        // The request's context ends when the client goes away meanwhile.
        stream.socket().async_wait(tcp::socket::wait_read, [&stream, ctx](beast::error_code werr) {
          if (werr) return;  // cancelled once the reply is ready
          char probe;
          beast::error_code perr;
          std::size_t n = stream.socket().receive(asio::buffer(&probe, 1), tcp::socket::message_peek, perr);
          if (perr || n == 0) ctx.cancel();
        });

        std::list<Context>::iterator registered;
        {
          std::lock_guard lock(mu);
          registered = running.insert(running.end(), ctx);
        }
        ApiReply reply = co_await runOnOwnThread(io.get_executor(), handlerFor(std::move(request)), use_awaitable);
        {
          std::lock_guard lock(mu);
          running.erase(registered);
        }
        beast::error_code ignored;
        stream.socket().cancel(ignored);

        keepAlive = keepAlive && !shuttingDown && !ctx.done();
        co_await write(stream, reply, req.version(), keepAlive);
        setBusy(*conn, false);
        if (!keepAlive) break;
      }
    } catch (const std::exception&) {
      // A write to a client that went away; the connection just ends.
    }
    setBusy(*conn, false);
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.socket().close(ec);
    conns.erase(conn);
    --open;
    slotFreed.cancel();
  }

  // Lets a client that is still sending read our reply before the connection
  // goes: stop sending, then discard what arrives for a moment.
  awaitable<void> lingeringClose(beast::tcp_stream& stream) {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(std::chrono::seconds(1));
    char scratch[16384];
    while (!ec) co_await stream.async_read_some(asio::buffer(scratch), asio::redirect_error(use_awaitable, ec));
  }

  // Built outside the session coroutine: GCC 12 mishandles lambda captures
  // inside co_await expressions, and the session frame must not own the
  // server (the io context owns suspended frames).
  std::function<ApiReply()> handlerFor(ApiRequest request) {
    auto req = std::make_shared<const ApiRequest>(std::move(request));
    return [self = shared_from_this(), req] { return serveRequest(self->deps, *req); };
  }

  awaitable<void> write(beast::tcp_stream& stream, const ApiReply& reply, unsigned version, bool keepAlive) {
    http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
    res.set(http::field::content_type, reply.contentType);
    if (reply.nosniff) res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(keepAlive);
    res.body() = reply.body;
    res.prepare_payload();
    stream.expires_after(std::chrono::seconds(30));  // a reader that never reads does not hold the connection forever
    co_await http::async_write(stream, res, use_awaitable);
    stream.expires_never();
  }

  void beginShutdown() {
    shuttingDown = true;
    beast::error_code ec;
    acceptor.close(ec);
    slotFreed.cancel();
    for (Conn& c : conns) {
      if (!c.busy) c.stream->socket().close(ec);  // idle: waiting for a request head
    }
  }
};

LocalServer::LocalServer(ApiDeps deps, Channel<Error>& serverErrors, std::string address, ServerLimits limits)
    : impl_(std::make_shared<Impl>(std::move(deps), serverErrors, std::move(address), limits)) {}

LocalServer::~LocalServer() {
  impl_->io.stop();
  if (impl_->listenThread.joinable()) impl_->listenThread.join();
  impl_->abandonRunning();
}

void LocalServer::start() {
  impl_->listenThread = std::thread([impl = impl_.get()] {
    if (!impl->bind()) return;
    asio::co_spawn(impl->io, impl->acceptLoop(), asio::detached);
    impl->io.run();
  });
}

Status LocalServer::shutdown(SteadyClock::time_point deadline) {
  asio::post(impl_->io, [impl = impl_.get()] { impl->beginShutdown(); });
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_until(lock, deadline, [&] { return impl_->busyCount == 0; }))
    return Error{kDeadlineExceeded};
  return {};
}

std::uint16_t LocalServer::boundPort() const { return impl_->port; }

}  // namespace qv
