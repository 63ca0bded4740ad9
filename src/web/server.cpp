// The server in the shape of Beast's example servers: a listener that accepts
// and makes room, a table of the open connections, and one session per
// connection that reads a request, answers it, writes the reply and closes.
#include "web/server.hpp"

#include <utility>  // before Asio: Boost 1.74 needs std::exchange declared

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <condition_variable>
#include <limits>
#include <list>
#include <optional>
#include <mutex>
#include <thread>

#include "platform/system.hpp"

namespace qv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// HTTP/1.1 as Beast numbers versions, for a reply made before a request's
// own version is known.
constexpr unsigned kHttp11 = 11;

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

// The platform's listener option in the form Asio sets options.
struct AddressOption {
  platform::SocketOption option;
  int on = 1;
  template <class Protocol> int level(const Protocol&) const { return option.level; }
  template <class Protocol> int name(const Protocol&) const { return option.name; }
  template <class Protocol> const int* data(const Protocol&) const { return &on; }
  template <class Protocol> std::size_t size(const Protocol&) const { return sizeof on; }
};

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// The open connections, the one that has waited on its client the longest
// first. Used on the io thread, except waitUntilNoneBusy.
class ConnectionTable {
 public:
  struct Entry {
    beast::tcp_stream* stream;
    SteadyClock::time_point since;  // when it began waiting on its client
    bool busy = false;              // a request is being handled or answered
    bool handling = false;          // its request is being served: it keeps its slot
    bool closing = false;           // closed to make room; its session has yet to end
  };
  using Slot = std::list<Entry>::iterator;

  explicit ConnectionTable(asio::io_context& io) : changed_(io) {}

  // Counted from the accept on, before its session has started.
  void accepted() { ++open_; }
  Slot enter(beast::tcp_stream& stream) {
    entries_.push_back({&stream, SteadyClock::now()});
    return std::prev(entries_.end());
  }
  void leave(Slot slot) {
    setBusy(slot, false);
    entries_.erase(slot);
    --open_;
    changed_.cancel();
  }

  void setBusy(Slot slot, bool busy) {
    if (slot->busy == busy) return;
    slot->busy = busy;
    std::lock_guard lock(mu_);
    busyCount_ += busy ? 1 : -1;
    cv_.notify_all();
  }

  void handling(Slot slot) { slot->handling = true; }
  // Waiting on the client again: to take a reply, or for its next request.
  void waiting(Slot slot) {
    slot->handling = false;
    slot->since = SteadyClock::now();
    entries_.splice(entries_.end(), entries_, slot);
    changed_.cancel();  // a listener waiting for room may count on it now
  }

  // Room for one more connection. While `limit` are open, the one that has
  // waited on its client the longest gives up its slot once it has waited
  // `grace`: clients that stall or sit idle cannot keep others out, and a
  // burst of new clients is not cut short. Only while every connection is
  // being handled does a newcomer wait (or until `stopping` and wake()).
  awaitable<void> room(std::size_t limit, SteadyClock::duration grace, const bool& stopping) {
    while (open_ >= limit && !stopping) {
      auto until = asio::steady_timer::time_point::max();
      if (Entry* e = longestWaiting()) {
        if (SteadyClock::now() - e->since >= grace) {
          e->closing = true;
          beast::error_code ec;
          e->stream->socket().close(ec);  // its session ends and leaves
        } else {
          until = e->since + grace;
        }
      }
      changed_.expires_at(until);
      beast::error_code ec;
      co_await changed_.async_wait(asio::redirect_error(use_awaitable, ec));
    }
  }
  void wake() { changed_.cancel(); }

  // Connections waiting for a request head have nothing to finish.
  void closeIdle() {
    beast::error_code ec;
    for (Entry& e : entries_)
      if (!e.busy) e.stream->socket().close(ec);
  }

  // From any thread: whether no request was in progress before `deadline`.
  bool waitUntilNoneBusy(SteadyClock::time_point deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return busyCount_ == 0; });
  }

 private:
  Entry* longestWaiting() {
    for (Entry& e : entries_)
      if (!e.handling && !e.closing) return &e;
    return nullptr;
  }

  std::list<Entry> entries_;    // in the order they began waiting
  std::size_t open_ = 0;        // accepted connections whose session has not ended
  asio::steady_timer changed_;  // a slot freed, or a connection began waiting
  std::mutex mu_;
  std::condition_variable cv_;
  int busyCount_ = 0;  // requests between their head and the end of their reply
};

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
  ConnectionTable conns{io};
  bool shuttingDown = false;  // io thread

  // Contexts of the requests handled on threads of their own.
  std::mutex runningMu;
  std::list<Context> running;

  Impl(ApiDeps d, Channel<Error>& errors, std::string addr, ServerLimits l)
      : deps(std::move(d)), serverErrors(errors), address(std::move(addr)), limits(l) {}

  // Requests still running when the server goes away are abandoned; whatever
  // they started (a ping, a tunnel command) ends with them, not after us.
  void abandonRunning() {
    std::lock_guard lock(runningMu);
    for (Context& ctx : running) ctx.cancel();
  }

  void fail(std::string text) { serverErrors.offer(Error{std::move(text)}); }

  // ---------------------------------------------------------------- listener

  std::string listenPrefix() const { return "listen tcp " + address + ":" + std::to_string(deps.port) + ": "; }

  bool bind() {
    beast::error_code ec;
    tcp::endpoint ep(asio::ip::make_address(address, ec), deps.port);
    if (ec) {
      fail(listenPrefix() + lowerFirst(ec.message()));
      return false;
    }
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(AddressOption{platform::listenerAddressOption()}, ec);
    if (!ec) acceptor.bind(ep, ec);
    if (ec) {
      fail(listenPrefix() + "bind: " + lowerFirst(ec.message()));
      return false;
    }
    // As long a backlog as the system allows: it caps the request at its own
    // setting, while the library's constant would cap it at a fixed 4096
    // whatever the system is set to take.
    acceptor.listen(std::numeric_limits<int>::max(), ec);
    if (ec) {
      fail(listenPrefix() + "listen: " + lowerFirst(ec.message()));
      return false;
    }
    deps.port = acceptor.local_endpoint().port();
    port = deps.port;
    return true;
  }

  // Accepts, and makes room for each newcomer before its session starts.
  awaitable<void> listen() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
      if (shuttingDown || ec == asio::error::operation_aborted) co_return;
      if (ec && !passing(ec)) {
        fail("accept tcp " + address + ":" + std::to_string(deps.port) + ": " + lowerFirst(ec.message()));
        co_return;
      }
      if (ec) {  // try again shortly
        asio::steady_timer pause(io, std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
        continue;
      }
      co_await conns.room(limits.connections, limits.reclaimAfter, shuttingDown);
      if (shuttingDown) co_return;
      conns.accepted();
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }

  // Out of descriptors or memory, or a client that gave up: none of it ends the server.
  static bool passing(const beast::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == asio::error::connection_aborted;
  }

  void beginShutdown() {
    shuttingDown = true;
    beast::error_code ec;
    acceptor.close(ec);
    conns.wake();
    conns.closeIdle();
  }

  // ---------------------------------------------------------------- sessions

  class Session;
  awaitable<void> session(tcp::socket socket);

  // Built outside the session coroutine: GCC 12 mishandles lambda captures
  // inside co_await expressions, and the session frame must not own the
  // server (the io context owns suspended frames).
  std::function<ApiReply()> handlerFor(ApiRequest request) {
    auto req = std::make_shared<const ApiRequest>(std::move(request));
    return [self = shared_from_this(), req] { return serveRequest(self->deps, *req); };
  }
};

// One connection: read a request, answer it, write the reply, and again while
// the client keeps the connection alive; then close.
class LocalServer::Impl::Session {
 public:
  Session(Impl& server, tcp::socket socket)
      : server_(server), stream_(std::move(socket)), slot_(server.conns.enter(stream_)) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  awaitable<void> run() {
    try {
      while (!server_.shuttingDown) {
        http::request_parser<http::string_body> parser;
        beast::error_code ec = co_await read(parser);
        if (auto refused = refusal(ec)) {
          // Said in plain text, then the connection goes: what follows on
          // it cannot be read as requests.
          co_await write(*refused, kHttp11, false);
          co_await linger();
          break;
        }
        if (ec) break;  // time-out or closed: nothing to answer
        http::request<http::string_body> req = parser.release();
        Context ctx = Context::background().withCancel();
        const bool head = req.method() == http::verb::head;
        server_.conns.handling(slot_);
        ApiReply reply = co_await answer(req, ctx);
        server_.conns.waiting(slot_);
        bool keepAlive = req.keep_alive() && !server_.shuttingDown && !ctx.done();
        co_await write(reply, req.version(), keepAlive, head);
        server_.conns.setBusy(slot_, false);
        server_.conns.waiting(slot_);
        if (!keepAlive) break;
      }
    } catch (const std::exception&) {
      // A write to a client that went away; the connection just ends.
    }
    close();
  }

 private:
  // The answer to a request that cannot be served as it came: too large a
  // body or head, or not HTTP as it must be written. Nothing for a time-out
  // or a closed connection.
  static std::optional<ApiReply> refusal(const beast::error_code& ec) {
    auto text = [](int status, const char* body) { return ApiReply{status, "text/plain; charset=utf-8", body, true}; };
    if (ec == http::error::body_limit) return text(413, "request body too large\n");
    if (ec == http::error::header_limit) return text(431, "request head too large\n");
    const bool parseError = ec && ec.category() == http::make_error_code(http::error::bad_target).category();
    if (parseError && ec != http::error::end_of_stream && ec != http::error::partial_message &&
        ec != http::error::need_more)
      return text(400, "bad request\n");
    return std::nullopt;
  }

  // What two readers of the same bytes could frame differently, so that a
  // request hidden in one's body is the other's next request: more than one
  // Host, or a Transfer-Encoding that does not end in chunked (whose body has
  // no length both would agree on). Refused, and the connection closed.
  static beast::error_code ambiguousFraming(const http::request_parser<http::string_body>& parser) {
    if (parser.get().count(http::field::host) > 1) return http::error::bad_value;
    if (parser.get().count(http::field::transfer_encoding) > 0 && !parser.chunked())
      return http::error::bad_transfer_encoding;
    return {};
  }

  // Reads one request within the head and body limits; marks the connection
  // busy once a head has come.
  awaitable<beast::error_code> read(http::request_parser<http::string_body>& parser) {
    const ServerLimits& limits = server_.limits;
    parser.header_limit(static_cast<std::uint32_t>(limits.headerBytes));
    parser.body_limit(limits.bodyBytes);
    stream_.expires_after(limits.readHeader);
    beast::error_code ec;
    co_await http::async_read_header(stream_, buffer_, parser, asio::redirect_error(use_awaitable, ec));
    if (!ec) ec = ambiguousFraming(parser);
    // A declared length over the limit fails here already.
    if (ec && ec != http::error::body_limit) co_return ec;
    server_.conns.setBusy(slot_, true);
    // A body that stops coming must not hold one of the few connections
    // for good: enough such clients would shut every other one out.
    stream_.expires_after(limits.readBody);
    if (!ec && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> go{http::status::continue_, parser.get().version()};
      co_await http::async_write(stream_, go, use_awaitable);
    }
    if (!ec) co_await http::async_read(stream_, buffer_, parser, asio::redirect_error(use_awaitable, ec));
    stream_.expires_never();
    co_return ec;
  }

  // Quick answers (status, page, refusals) are served right here; the others
  // on a thread of their own, their context ending if the client goes away.
  awaitable<ApiReply> answer(http::request<http::string_body>& req, const Context& ctx) {
    ApiRequest request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    if (auto h = req.find(http::field::host); h != req.end()) request.host = std::string(h->value());
    if (auto o = req.find(http::field::origin); o != req.end()) request.origin = std::string(o->value());
    request.body = std::move(req.body());
    request.ctx = ctx;
    if (!mayBlock(request)) co_return serveRequest(server_.deps, request);

    watchForHangUp(ctx);
    std::list<Context>::iterator registered;
    {
      std::lock_guard lock(server_.runningMu);
      registered = server_.running.insert(server_.running.end(), ctx);
    }
    ApiReply reply = co_await runOnOwnThread(server_.io.get_executor(), server_.handlerFor(std::move(request)),
                                             use_awaitable);
    {
      std::lock_guard lock(server_.runningMu);
      server_.running.erase(registered);
    }
    beast::error_code ignored;
    stream_.socket().cancel(ignored);  // ends the watch
    co_return reply;
  }

  // Ends `ctx` when the client closes the connection while its request runs.
  void watchForHangUp(const Context& ctx) {
    stream_.socket().async_wait(tcp::socket::wait_read, [this, ctx](beast::error_code werr) {
      if (werr) return;  // cancelled once the reply is ready
      char probe;
      beast::error_code perr;
      std::size_t n = stream_.socket().receive(asio::buffer(&probe, 1), tcp::socket::message_peek, perr);
      if (perr || n == 0) ctx.cancel();
    });
  }

  // A reply to HEAD is the head of the reply GET would have: its length,
  // without its body.
  awaitable<void> write(const ApiReply& reply, unsigned version, bool keepAlive, bool headOnly = false) {
    http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
    res.set(http::field::content_type, reply.contentType);
    if (reply.nosniff) res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(keepAlive);
    res.body() = reply.body;
    res.prepare_payload();
    stream_.expires_after(server_.limits.writeReply);  // a reader that never reads does not hold the connection
    if (headOnly) {
      http::response_serializer<http::string_body> head{res};
      co_await http::async_write_header(stream_, head, use_awaitable);
    } else {
      co_await http::async_write(stream_, res, use_awaitable);
    }
    stream_.expires_never();
  }

  // Lets a client that is still sending read our reply before the connection
  // goes: stop sending, then discard what arrives for a moment.
  awaitable<void> linger() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(server_.limits.linger);
    char scratch[16384];
    while (!ec) co_await stream_.async_read_some(asio::buffer(scratch), asio::redirect_error(use_awaitable, ec));
  }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
    server_.conns.leave(slot_);
  }

  Impl& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  ConnectionTable::Slot slot_;
};

awaitable<void> LocalServer::Impl::session(tcp::socket socket) {
  Session s(*this, std::move(socket));
  co_await s.run();
}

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
    asio::co_spawn(impl->io, impl->listen(), asio::detached);
    impl->io.run();
  });
}

Status LocalServer::shutdown(SteadyClock::time_point deadline) {
  asio::post(impl_->io, [impl = impl_.get()] { impl->beginShutdown(); });
  if (!impl_->conns.waitUntilNoneBusy(deadline)) return Error{kDeadlineExceeded};
  return {};
}

std::uint16_t LocalServer::boundPort() const { return impl_->port; }

}  // namespace qv
