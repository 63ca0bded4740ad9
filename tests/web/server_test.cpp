// The HTTP server over real loopback sockets.
#include "web/server.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <latch>
#include <memory>
#include <vector>

#include "support/http_client.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::RawConnection;

// A request gate: handlers wait on it until the test opens it.
struct Gate {
  // Lets a test hold /optimize handlers inside the server and choose when they finish. One
  // condition variable serves both directions: handlers arriving and the test opening the gate.
  std::mutex mu;
  // condition_variable_any is needed for the wait_until overload that also takes the request's
  // stop token. That overload is what lets a cancelled request leave the gate early.
  std::condition_variable_any cv;
  bool open = false;
  // Counts handlers that ever entered wait and is never decremented. A test reads it to prove that
  // a cut request never reached its handler.
  int waiting = 0;
  // The count is raised and notified before waiting so that waitForWaiters wakes. The wait ends
  // when the gate opens, the request's context is stopped, or after 30 s; the caller tells these
  // apart with ctx.done().
  void wait(const Context& ctx) {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait_until(lock, ctx.token(), SteadyClock::now() + 30s, [&] { return open; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  // Returns false if n handlers have not arrived within 30 s, so ASSERT_TRUE fails the test
  // instead of hanging it.
  bool waitForWaiters(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return waiting >= n; });
  }
};

class Server : public ::testing::Test {
 protected:
  test::TempDir dir;
  // Capacity 1 is enough for the single failure these tests expect, such as a bind error. An
  // orderly shutdown must leave it empty.
  Channel<Error> errors{1};
  Gate gate;
  // Set by the fake optimize when its gate wait ended because the request's context was stopped,
  // not because the gate opened.
  std::atomic<bool> sawCancel{false};
  std::unique_ptr<LocalServer> server;

  // All three config fields are set so that /optimize reaches deps.optimize. Port 0 lets the
  // system choose the port. The loop polls for up to about 5 s (5000 × 1 ms) until the bound port
  // is known or the server has reported an error.
  void start(ServerLimits limits = {}, std::uint16_t port = 0) {
    dir.write("config.json", R"({"api_origin": "a", "policy_url": "p", "probe_target": "192.0.2.1"})");
    ApiDeps deps;
    deps.port = port;
    deps.configPath = dir.file("config.json");
    deps.operationLock = std::make_shared<std::mutex>();
    deps.stateJson = [] { return std::string("{}\n"); };
    deps.optimize = [this](const Context& ctx, const std::string&, const Config&) {
      gate.wait(ctx);
      if (ctx.done()) sawCancel = true;
      return Optimization{};
    };
    // Held by pointer so that a test can destroy the server while a request is still running.
    server = std::make_unique<LocalServer>(deps, errors, "127.0.0.1", limits);
    server->start();
    for (int i = 0; i < 5000 && server->boundPort() == 0 && !errors.ready(); ++i) std::this_thread::sleep_for(1ms);
  }
  std::uint16_t port() const { return server->boundPort(); }
  // Builds the request line and a Host header that passes the host guard for the bound port. It
  // adds no closing blank line: callers append "\r\n", or their own headers followed by "\r\n".
  std::string head(const std::string& method, const std::string& path, const std::string& extra = "") {
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) + "\r\n" + extra;
  }
};

TEST_F(Server, AnswersSeveralRequestsOnOneConnection) {
  start();
  RawConnection c(port());
  // Both requests go out in one write, so the server must answer pipelined requests in order. Only
  // the plain-text 404 carries nosniff.
  c.send(head("GET", "/health") + "\r\n" + head("GET", "/nope") + "\r\n");
  auto first = c.readResponse();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->headers["content-type"], "application/json");
  EXPECT_EQ(first->body, "{}\n");
  EXPECT_EQ(first->headers.count("x-content-type-options"), 0u);
  auto second = c.readResponse();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 404);
  EXPECT_EQ(second->headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(second->headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(second->body, "404 page not found\n");
}

// HEAD gets the GET reply's head alone, so the connection's next reply is
// read where it starts.
TEST_F(Server, HeadIsAnsweredWithoutABody) {
  start();
  RawConnection c(port());
  c.send(head("HEAD", "/health") + "\r\n" + head("GET", "/nope") + "\r\n");
  auto first = c.readResponse(std::chrono::seconds(30), false, true);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->headers["content-type"], "application/json");
  // Had the server sent the three body bytes, the next readResponse would begin inside them and
  // fail.
  EXPECT_EQ(first->headers["content-length"], "3");  // as long as GET's "{}\n"
  auto second = c.readResponse();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 404);
  EXPECT_EQ(second->body, "404 page not found\n");
}

// A request that cannot be served as it came is answered in plain text and
// its connection closed.
TEST_F(Server, OversizedOrMalformedRequestsAreAnsweredThenClosed) {
  start();
  struct Case {
    const char* what;
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"head over 8 KiB", head("GET", "/health") + "X-Padding: " + std::string(9000, 'a') + "\r\n\r\n", 431,
       "request head too large\n"},
      {"not a request line", "GARBAGE\r\n\r\n", 400, "bad request\n"},
      {"bad header line", head("GET", "/health") + "No colon here\r\n\r\n", 400, "bad request\n"},
      {"bad content length", head("POST", "/health") + "Content-Length: x\r\n\r\n", 400, "bad request\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection conn(port());
    conn.send(c.request);
    auto r = conn.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->headers["content-type"], "text/plain; charset=utf-8");
    EXPECT_EQ(r->body, c.body);
    EXPECT_TRUE(conn.closedByPeer(std::chrono::seconds(10)));
  }
}

// A request whose end two readers could place differently (two Host
// headers; a Transfer-Encoding that does not end in chunked, alone, beside a
// Content-Length or folded over two lines) is refused, and nothing after it
// on the connection is read as a request.
TEST_F(Server, AmbiguousRequestsAreRefusedAndNothingAfterThemIsServed) {
  start();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n";
  const std::string hidden = head("GET", "/health") + "\r\n";
  // The length equals the size of the hidden request. A reader that honoured Content-Length would
  // swallow it as a body, while one that honoured Transfer-Encoding would serve it as a request.
  const std::string length = "Content-Length: " + std::to_string(hidden.size()) + "\r\n";
  struct Case {
    const char* what;
    std::string request;
  } cases[] = {
      {"two Host headers", head("GET", "/health", host + "\r\n") + hidden},
      {"a foreign Host, then ours",
       "GET /health HTTP/1.1\r\nHost: attacker.example\r\n" + host + "\r\n" + hidden},
      {"xchunked, then a length",
       head("POST", "/health", "Transfer-Encoding: xchunked\r\n" + length + "\r\n") + hidden},
      {"identity, then a length",
       head("POST", "/health", "Transfer-Encoding: identity\r\n" + length + "\r\n") + hidden},
      {"a length, then xchunked",
       head("POST", "/health", length + "Transfer-Encoding: xchunked\r\n\r\n") + hidden},
      {"folded",
       head("POST", "/health", "Transfer-Encoding: x\r\n chunked\r\n" + length + "\r\n") + hidden},
      {"chunked not last", head("POST", "/health", "Transfer-Encoding: chunked, identity\r\n\r\n") +
                               "0\r\n\r\n" + hidden},
      {"identity alone", head("POST", "/health", "Transfer-Encoding: identity\r\n\r\n") + hidden},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection conn(port());
    conn.send(c.request);
    auto r = conn.readResponse(10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "bad request\n");
    EXPECT_EQ(r->headers["connection"], "close");
    EXPECT_TRUE(conn.closedByPeer(10s));
    // A zero wait finds nothing, because the connection was closed before the hidden request was
    // read.
    EXPECT_FALSE(conn.readResponse(0ms));  // the hidden request was not answered
  }
  // Chunked as the last coding is a body like any other.
  RawConnection chunked(port());
  // One 2-byte chunk "{}" followed by the terminating zero-size chunk.
  chunked.send(head("POST", "/health", "Transfer-Encoding: gzip, chunked\r\n\r\n") +
               "2\r\n{}\r\n0\r\n\r\n");
  auto r = chunked.readResponse(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(Server, RequestContextEndsWhenTheClientGoesAway) {
  start();
  {
    RawConnection c(port());
    c.send(head("POST", "/optimize", "Content-Length: 2\r\n\r\n{}"));
    // The handler is blocked at the gate when the block ends and the connection closes. The stop
    // token must then end its wait, which is polled for up to 10 s.
    ASSERT_TRUE(gate.waitForWaiters(1));
  }  // the client disconnects while the optimisation runs
  for (int i = 0; i < 10000 && !sawCancel; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(sawCancel);
}

TEST_F(Server, ShutdownClosesIdleConnectionsAndWaitsForRunningRequests) {
  start();
  RawConnection idle(port());
  RawConnection busy(port());
  busy.send(head("POST", "/optimize", "Content-Length: 0\r\n\r\n"));
  ASSERT_TRUE(gate.waitForWaiters(1));

  // The busy request is still held at the gate, so the 200 ms deadline expires. The idle
  // connection is closed and the listener stops accepting even so.
  Status st = server->shutdown(SteadyClock::now() + 200ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "context deadline exceeded");
  EXPECT_TRUE(idle.closedByPeer(10s));
  EXPECT_FALSE(RawConnection(port()).connected());  // no longer accepting

  gate.release();
  auto reply = busy.readResponse();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->headers["connection"], "close");
  // Once the request is released it is answered with Connection: close, and a second shutdown then
  // completes.
  EXPECT_TRUE(server->shutdown(SteadyClock::now() + 10s));
  EXPECT_FALSE(errors.ready());  // an orderly shutdown reports nothing
}

TEST_F(Server, RequestsStillRunningWhenTheServerGoesAwayHaveTheirContextEnded) {
  start();
  RawConnection c(port());
  c.send(head("POST", "/optimize", "Content-Length: 0\r\n\r\n"));
  ASSERT_TRUE(gate.waitForWaiters(1));
  // After a failed shutdown the running request is left alone. Only destroying the server stops
  // its context and frees it from the gate.
  EXPECT_FALSE(server->shutdown(SteadyClock::now() + 50ms));
  EXPECT_FALSE(sawCancel);  // abandoned, not yet ended
  server.reset();
  for (int i = 0; i < 10000 && !sawCancel; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(sawCancel);
}

TEST_F(Server, PortInUseIsReportedAsServerError) {
  test::HttpServer other([](const test::SeenRequest&) { return test::answer(200, ""); });
  const auto taken = static_cast<std::uint16_t>(other.port());

  // start stops polling once errors is ready. The exact text is compared only where the helper
  // knows the platform's wording.
  start({}, taken);
  auto err = errors.receive(Context::background().withTimeout(10s));
  ASSERT_TRUE(err);
  const std::string prefix = "listen tcp 127.0.0.1:" + std::to_string(taken) + ": bind: ";
  EXPECT_EQ(err->text.substr(0, prefix.size()), prefix);
  if (auto text = test::sock::addressInUseText()) {
    EXPECT_EQ(err->text, prefix + *text);
  }
}

TEST_F(Server, SlowRequestHeadIsCutOff) {
  ServerLimits limits;
  limits.readHeader = 200ms;
  start(limits);
  RawConnection c(port());
  // A head with no terminating blank line; the 200 ms readHeader limit closes the connection.
  c.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1");
  EXPECT_TRUE(c.closedByPeer(10s));
}

TEST_F(Server, StalledBodyIsCutOffAndFreesItsConnection) {
  ServerLimits limits;
  limits.connections = 1;
  limits.readBody = 200ms;
  start(limits);
  RawConnection stalled(port());
  // Only 6 of the 100 announced bytes are sent. The 200 ms readBody limit frees the single slot
  // for the connection waiting in the backlog.
  stalled.send(head("POST", "/optimize", "Content-Length: 100\r\n\r\n{\"dest"));
  RawConnection next(port());  // waits in the backlog meanwhile
  next.send(head("GET", "/health", "Connection: close\r\n\r\n"));
  EXPECT_TRUE(stalled.closedByPeer(10s));
  auto r = next.readResponse(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(gate.waiting, 0);  // the cut request was never handled
}

TEST_F(Server, BodyLimits) {
  start();
  // 2 MiB exceeds the server's body limit and is refused with 413 before any handler runs.
  auto big = test::httpRequest(port(), "POST", "/activate", std::string(2 * 1024 * 1024, 'x'));
  ASSERT_TRUE(big) << "no reply";
  EXPECT_EQ(big->status, 413);
  // Over 4096 bytes but within the server's limit: the handler reads its first 4096.
  auto over = std::async(std::launch::async, [this] {
    return test::httpRequest(port(), "POST", "/optimize", "{\"destination\":\"" + std::string(5000, ' '));
  });
  ASSERT_TRUE(gate.waitForWaiters(1));
  gate.release();
  auto r = over.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(Server, ExpectContinueIsAnswered) {
  start();
  RawConnection c(port());
  c.send(head("POST", "/health", "Content-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
  // The interim 100 is read as its own response before any body byte has been sent.
  auto interim = c.readResponse(10s, true);  // before the body is sent
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  c.send("{}");
  auto r = c.readResponse(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(Server, ConnectionsBeyondTheLimitWaitTheirTurn) {
  ServerLimits limits;
  limits.connections = 1;
  start(limits);
  RawConnection first(port());
  first.send(head("POST", "/optimize", "Content-Length: 0\r\n\r\n"));
  ASSERT_TRUE(gate.waitForWaiters(1));
  RawConnection second(port());  // accepted by the kernel, not yet served
  second.send(head("GET", "/health", "Connection: close\r\n\r\n"));
  // The first connection holds the only slot while its handler waits, so nothing answers within
  // 300 ms.
  EXPECT_FALSE(second.readResponse(300ms));
  gate.release();
  ASSERT_TRUE(first.readResponse());
  first.close();
  auto r = second.readResponse(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// With every connection taken, a newcomer gets the slot of the connection
// that has waited on its client the longest: idle between requests, or its
// head or body stalled. One whose request is being handled keeps its slot.
TEST_F(Server, AFullTableMakesRoomByClosingTheLongestWaitingConnection) {
  ServerLimits limits;
  limits.connections = 4;
  // With reclaimAfter at 0 any waiting connection may be reclaimed at once. The four slots are
  // filled by handled, idle, headStalled and bodyStalled.
  limits.reclaimAfter = 0ms;
  limits.readHeader = limits.readBody = 60s;  // no time-out frees a slot meanwhile
  start(limits);
  RawConnection handled(port());
  handled.send(head("POST", "/optimize", "Content-Length: 0\r\n\r\n"));
  ASSERT_TRUE(gate.waitForWaiters(1));
  RawConnection idle(port());
  idle.send(head("GET", "/health") + "\r\n");
  ASSERT_TRUE(idle.readResponse(10s));
  RawConnection headStalled(port());
  headStalled.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1");
  RawConnection bodyStalled(port());
  bodyStalled.send(head("POST", "/health", "Content-Length: 100000\r\n\r\n{"));

  // Each newcomer stays open: the next one needs room again.
  std::vector<std::unique_ptr<RawConnection>> newcomers;
  // Each newcomer closes the oldest waiter: idle first, then headStalled, then bodyStalled.
  // Earlier newcomers have waited less, and handled is never chosen because its request is in
  // progress.
  for (RawConnection* oldest : {&idle, &headStalled, &bodyStalled}) {
    newcomers.push_back(std::make_unique<RawConnection>(port()));
    newcomers.back()->send(head("GET", "/health") + "\r\n");
    auto r = newcomers.back()->readResponse(10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(oldest->closedByPeer(10s));
  }
  gate.release();
  auto r = handled.readResponse(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace qv
