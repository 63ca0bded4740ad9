// The HTTP client against the scripted server on 127.0.0.1.
#include "platform/http.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace qv::platform {
namespace {

using namespace std::chrono_literals;
using test::answer;
using test::HttpServer;
using test::ScriptedReply;
using test::SeenRequest;

// Builds a request with no headers and the default body limit mode.
HttpRequest request(const std::string& method, const std::string& url, std::string body = "") {
  HttpRequest r;
  r.method = method;
  r.url = url;
  r.body = std::move(body);
  return r;
}
HttpRequest get(const std::string& url) {
  return request("GET", url);
}

// A 30 s deadline turns a hang into a failure instead of a stuck test.
Context soon() {
  return Context::background().withTimeout(30s);
}

// The server sees header names in lower case. A POST must not send Expect, a GET carries no
// Content-Type, and both exchanges share one connection.
TEST(Http, PostCarriesBodyAndHeadersAndConnectionsAreReused) {
  HttpServer server([](const SeenRequest& r) { return answer(201, "got " + r.body); });
  HttpRequest post = request("POST", server.origin() + "/v1/x", "{\"a\":1}");
  post.headers = {{"Content-Type", "application/json"}};
  auto r1 = httpExchange(soon(), post);
  ASSERT_TRUE(r1) << r1.error().text;
  EXPECT_EQ(r1->status, 201);
  EXPECT_EQ(r1->body, "got {\"a\":1}");
  auto r2 = httpExchange(soon(), get(server.origin() + "/health"));
  ASSERT_TRUE(r2) << r2.error().text;

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/x");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  EXPECT_EQ(seen[0].headers.count("expect"), 0u);
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].headers.count("content-type"), 0u);
  EXPECT_EQ(server.connections(), 1);  // the second exchange reused the first connection
}

// Path /n redirects to /(n-1), so /10 takes ten redirects and arrives, while /11 needs eleven and
// fails. The error is prefixed with "Get \"url\": ".
TEST(Http, RedirectsAreFollowedUpToTen) {
  HttpServer server([](const SeenRequest& r) {
    int n = std::stoi(r.target.substr(1));
    if (n == 0) return answer(200, "arrived");
    return answer(302, "moved", {{"Location", "/" + std::to_string(n - 1)}});
  });
  auto ok = httpExchange(soon(), get(server.origin() + "/10"));
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "arrived");  // the redirect replies' bodies are not mixed in
  auto tooMany = httpExchange(soon(), get(server.origin() + "/11"));
  ASSERT_FALSE(tooMany);
  EXPECT_TRUE(tooMany.error().text.starts_with("Get \"" + server.origin() + "/11\": "));
}

// After a 303 the POST turns into a GET without a body, and after a 307 it keeps both method and
// body.
TEST(Http, RedirectedPostBecomesGetOrKeepsItsBodyByStatus) {
  HttpServer server([](const SeenRequest& r) {
    if (r.target == "/303") return answer(303, "", {{"Location", "/end"}});
    if (r.target == "/307") return answer(307, "", {{"Location", "/end"}});
    return answer(200, r.method + " " + r.body);
  });
  struct {
    const char* path;
    const char* want;
  } cases[] = {{"/303", "GET "}, {"/307", "POST payload"}};
  for (const auto& c : cases) {
    auto r = httpExchange(soon(), request("POST", server.origin() + c.path, "payload"));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->body, c.want) << c.path;
  }
}

TEST(Http, BodyLimit) {
  // The body is 2 MiB, twice the 1 MiB limit the client reads up to.
  const std::string big(2 << 20, 'x');
  HttpServer server(
      [&](const SeenRequest& r) { return answer(r.target == "/fail" ? 503 : 200, big); });
  HttpRequest req = get(server.origin() + "/ok");
  auto cut = httpExchange(soon(), req);
  ASSERT_TRUE(cut) << cut.error().text;  // reading stops at the limit without an error
  EXPECT_EQ(cut->body, big.substr(0, 1 << 20));

  req.url = server.origin() + "/fail";
  auto limited = httpExchange(soon(), req);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->body.size(), std::size_t(1) << 20);

  // With SuccessOnly a non-success reply's body comes back empty instead of cut at the limit.
  req.limitMode = BodyLimit::SuccessOnly;
  auto drained = httpExchange(soon(), req);
  ASSERT_TRUE(drained) << drained.error().text;
  EXPECT_EQ(drained->status, 503);
  EXPECT_EQ(drained->body, "");
}

TEST(Http, BodyCutOffByThePeerIsAnError) {
  HttpServer server([](const SeenRequest&) {
    ScriptedReply r = answer(200, std::string(1000, 'y'));
    // The server stops after 10 of the 1000 promised bytes, and a short body must be an error, not
    // a truncated success.
    r.cutBodyAt = 10;
    return r;
  });
  auto r = httpExchange(soon(), get(server.origin() + "/"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("Get \"" + server.origin() + "/\": ")) << r.error().text;
}

TEST(Http, ContextEndsTheExchange) {
  // The server never replies, so only the context can end each exchange.
  HttpServer server([](const SeenRequest&) { return test::noAnswer(); });

  auto deadline =
      httpExchange(Context::background().withTimeout(150ms), get(server.origin() + "/a"));
  ASSERT_FALSE(deadline);
  EXPECT_EQ(deadline.error().text, "Get \"" + server.origin() + "/a\": context deadline exceeded");

  // Cancelled while waiting for the reply; the wait ends at once, not at a
  // deadline (this context has none).
  Context ctx = Context::background().withCancel();
  std::thread canceller([&] {
    // Waits for the /a and /b requests to arrive, so the cancel lands while /b is waiting for its
    // reply.
    server.waitForRequests(2, 30s);
    ctx.cancel();
  });
  auto canceled = httpExchange(ctx, get(server.origin() + "/b"));
  canceller.join();
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().text, "Get \"" + server.origin() + "/b\": context canceled");

  // The context is already cancelled, so /c must fail without a third request reaching the server.
  auto already = httpExchange(ctx, get(server.origin() + "/c"));
  ASSERT_FALSE(already);
  EXPECT_EQ(server.requests().size(), 2u);  // nothing sent under an ended context
}

TEST(Http, LoopbackNeverGoesThroughAProxy) {
  HttpServer server([](const SeenRequest&) { return answer(200, "direct"); });
  // The proxy variables point at a closed port, and no_proxy does not name loopback, so the
  // request gets through only if loopback skips the proxy by itself.
  std::string proxy = "http://127.0.0.1:" + std::to_string(test::closedLoopbackPort());
  test::ScopedEnv a("http_proxy", proxy), b("ALL_PROXY", proxy), c("no_proxy", "example.invalid");
  auto r = httpExchange(soon(), get(server.origin() + "/"));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, "direct");
}

TEST(Http, AddressesThatDoNotParseSendNothing) {
  // These are a wrong scheme, no scheme, an unclosed IPv6 bracket and an empty string, and none of
  // them may reach the network.
  for (std::string url : {"ftp://127.0.0.1/x", "127.0.0.1:1/x", "http://[::1/x", ""}) {
    auto r = httpExchange(soon(), get(url));
    EXPECT_FALSE(r) << url;
  }
  // A scheme error carries no "Get" prefix.
  EXPECT_EQ(httpExchange(soon(), get("ftp://127.0.0.1/x")).error().text,
            "unsupported protocol scheme \"ftp\"");
}

// Connecting to a closed loopback port fails fast, and the error keeps the "Get \"url\": " prefix.
TEST(Http, ConnectionRefused) {
  std::string url = "http://127.0.0.1:" + std::to_string(test::closedLoopbackPort()) + "/";
  auto r = httpExchange(soon(), get(url));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("Get \"" + url + "\": ")) << r.error().text;
}

}  // namespace
}  // namespace qv::platform
