// postJSON and getJSON: status rules, error texts, size limit and time limits.
#include "backend/transport.hpp"

#include <gtest/gtest.h>

#include "support/http_server.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::answer;
using test::HttpServer;
using test::ScriptedReply;
using test::SeenRequest;

// Each row scripts one server reply and states what postJSON and what getJSON must report for it.
// The POST text carries the server's "error" field after the status, while the GET text stops at
// the status.
TEST(Transport, FailureTable) {
  // The padding is 2 << 20 = 2097152 bytes, twice the 1 MiB read limit, so the body is cut inside
  // the string and can never parse.
  const std::string big = R"({"pad":")" + std::string(2 << 20, 'x') + R"("})";
  struct Case {
    ScriptedReply reply;
    std::string post;  // expected error; "decode" for any JSON reader error; "" for success
    // Expected getJSON error, with the same meaning of "decode" and "".
    std::string get;
  } cases[] = {
      {answer(404, R"({"error":"not found"})"), "HTTP 404: not found", "HTTP 404"},
      {answer(500, "<html><body>Internal Server Error</body></html>"), "HTTP 500: <nil>",
       "HTTP 500"},
      {answer(503, R"({"error":"ocupado"})"), "HTTP 503: ocupado", "HTTP 503"},
      {answer(400, R"({"error":1000000})"), "HTTP 400: 1e+06", "HTTP 400"},
      {answer(400, R"({"error":0.00001})"), "HTTP 400: 1e-05", "HTTP 400"},
      {answer(400, R"({"error":true})"), "HTTP 400: true", "HTTP 400"},
      {answer(400, R"({"error":null})"), "HTTP 400: <nil>", "HTTP 400"},
      {answer(400, R"(["error"])"), "HTTP 400: <nil>", "HTTP 400"},
      {answer(418, ""), "HTTP 418: <nil>", "HTTP 418"},
      {answer(302, ""), "HTTP 302: <nil>", "HTTP 302"},  // a redirect without a Location
      {answer(200, big), "decode", "decode"},            // cut at 1 MiB, then unreadable
      {answer(200, ""), "decode", "decode"},
      {answer(200, R"({"a":1} {"b":2})"), "decode", ""},  // GET reads the first value only
      {answer(201, R"({"a":1})"), "", ""},
  };
  // A fresh server per row answers every request with that row's reply, so both calls see the same
  // answer.
  for (const auto& c : cases) {
    HttpServer server([&](const SeenRequest&) { return c.reply; });
    json::Value postReply, getReply;
    // postJSON takes the origin and the path apart and sends an empty object; getJSON takes a
    // whole URL and a context.
    Status post = postJSON(server.origin(), "/x", json::Value::object(), postReply);
    Status get = getJSON(Context::background(), server.origin() + "/x", getReply);
    // Three modes: an empty want asks for success, "decode" for any non-HTTP failure, and anything
    // else for that exact error text.
    auto check = [&](const Status& st, const std::string& want, const char* what) {
      // Table rows have no names, so the trace labels a failure with the call, the status and the
      // first 40 bytes of the body.
      SCOPED_TRACE(std::string(what) + " " + std::to_string(c.reply.status) + " " +
                   c.reply.body.substr(0, 40));
      if (want.empty()) {
        EXPECT_TRUE(st) << st.error().text;
      } else if (want == "decode") {
        // Inside the lambda, a failed ASSERT returns from the lambda only, so the other call is
        // still checked.
        ASSERT_FALSE(st);
        // A reader error is recognised only by lacking the "HTTP " prefix that status errors
        // carry.
        EXPECT_FALSE(st.error().text.starts_with("HTTP ")) << st.error().text;
      } else {
        ASSERT_FALSE(st);
        // For example, 400 with {"error":1000000} must read "HTTP 400: 1e+06"; a missing or null
        // field, or a body that is not an object, gives "<nil>".
        EXPECT_EQ(st.error().text, want);
      }
    };
    check(post, c.post, "post");
    check(get, c.get, "get");
  }
}

TEST(Transport, PostSendsCompactJSONToTheTrimmedOrigin) {
  HttpServer server([](const SeenRequest&) { return answer(200, R"({"b":2,"a":"x"})"); });
  json::Value body = {{"z", 1}, {"a", "<&>"}, {"m", true}};
  json::Value reply = {{"kept", "yes"}, {"a", "old"}};
  // Trailing slashes on the origin are dropped, so origin + "//" joined with "/v1/challenge" still
  // reaches exactly "/v1/challenge".
  ASSERT_TRUE(postJSON(server.origin() + "//", "/v1/challenge", body, reply));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/challenge");
  EXPECT_EQ(seen[0].body, R"({"a":"\u003c\u0026\u003e","m":true,"z":1})");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  // Decoding into a free-form object adds and replaces keys, keeping the rest.
  EXPECT_EQ(reply, (json::Value{{"kept", "yes"}, {"a", "x"}, {"b", 2.0}}));
}

TEST(Transport, ServerThatNeverAnswers) {
  // Short limits let the silent server time out quickly: 150 ms for POST and 100 ms for GET.
  transport::ScopedLimits limits({.post = 150ms, .get = 100ms});
  HttpServer server([](const SeenRequest&) { return test::noAnswer(); });
  json::Value reply;
  Status post = postJSON(server.origin(), "/v1/challenge", json::Value::object(), reply);
  ASSERT_FALSE(post);
  // A timeout reads as the method, the quoted full URL and "context deadline exceeded".
  EXPECT_EQ(post.error().text,
            "Post \"" + server.origin() + "/v1/challenge\": context deadline exceeded");
  // The caller's context has no deadline here, so only the transport's own GET limit can end the
  // call.
  Status get = getJSON(Context::background(), server.origin() + "/health", reply);
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().text, "Get \"" + server.origin() + "/health\": context deadline exceeded");
}

TEST(Transport, GetEndsWithTheCallersContext) {
  HttpServer server([](const SeenRequest&) { return test::noAnswer(); });
  json::Value reply;
  // A caller deadline ends the GET with the same text as the built-in limit.
  Status st = getJSON(Context::background().withTimeout(100ms), server.origin() + "/p", reply);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "Get \"" + server.origin() + "/p\": context deadline exceeded");
}

TEST(Transport, UnparsableAddresses) {
  json::Value reply;
  // An origin without a scheme fails; only the failure is checked, not its text.
  EXPECT_FALSE(postJSON("127.0.0.1:1", "/v1/challenge", json::Value::object(), reply));
  EXPECT_FALSE(getJSON(Context::background(), "http://[zz/x", reply));
}

}  // namespace
}  // namespace qv
