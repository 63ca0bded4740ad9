// The API handlers in process: routes, replies, guards and body reading.
#include "web/api.hpp"

#include <gtest/gtest.h>

#include <future>

#include "support/temp_dir.hpp"
#include "web/page.hpp"

namespace qv {
namespace {

// Two routes, so an activation that reloads this file reports "routes":2. The probe_target is what
// /optimize measures when the body names no destination. Both origins point at port 1 on loopback,
// which nothing here contacts, because every dependency is replaced by a fake.
const char* kConfig = R"({"api_origin": "http://127.0.0.1:1", "policy_url": "http://127.0.0.1:1/p",
  "probe_target": "192.0.2.50", "routes": [{"name": "DIRECT"}, {"name": "FRA", "config_path": "/t/fra.conf"}]})";

// Each test gets a fresh folder and fake dependencies that record what they were asked. A test can
// therefore check which operations a request reached without touching the network or a tunnel.
class Api : public ::testing::Test {
 protected:
  test::TempDir dir;
  ApiDeps deps;
  // The dependency calls in the order they were made. Tests compare this against exact lists, so a
  // request refused by a guard must leave it unchanged.
  std::vector<std::string> calls;
  std::string lastDestination;
  std::string lastInvitation;

  // The config file is written before anything else so that configPath names a real file. Tests
  // that rewrite it mid-test (a broken or incomplete config) see the handler read the new text on
  // the next request.
  void SetUp() override {
    dir.write("config.json", kConfig);
    deps.configPath = dir.file("config.json");
    deps.operationLock = std::make_shared<std::mutex>();
    // Fixed text, so every /health reply can be compared byte for byte with it. It is not recorded
    // in calls, which is why the routing test expects calls to stay empty.
    deps.stateJson = [] { return std::string("{\"state\":1}\n"); };
    deps.enroll = [this](const std::string& inv, const Config&) -> Status {
      calls.push_back("enroll");
      lastInvitation = inv;
      return {};
    };
    deps.connectAndWrite = [this](const std::string& path, const Config&) -> Status {
      calls.push_back("connect " + path);
      return {};
    };
    // Selects the first route (DIRECT) and returns one successful probe. The success test expects
    // exactly this result serialised.
    deps.optimize = [this](const Context&, const std::string& dest, const Config& c) {
      calls.push_back("optimize");
      lastDestination = dest;
      Optimization o;
      o.selected = c.Routes[0];
      o.probes = {Probe{"DIRECT", 12.5, true, "2026-03-01T18:04:05Z", ""}};
      return o;
    };
  }

  // The default host passes the host guard and no Origin header is sent. Passing std::nullopt as
  // host produces a request with no Host header, which the guard refuses.
  ApiReply call(const std::string& method, const std::string& target, const std::string& body = "",
                std::optional<std::string> origin = std::nullopt, std::optional<std::string> host = "127.0.0.1:17890") {
    ApiRequest r;
    r.method = method;
    r.target = target;
    r.body = body;
    r.origin = std::move(origin);
    r.host = std::move(host);
    return serveRequest(deps, r);
  }
};

// Routing goes by the path alone: a query is ignored, and a trailing slash or a name without a
// leading slash is 404. In absolute form the scheme is matched without regard to case, and an
// empty path counts as "/". The method is compared exactly, so "post" gets 405.
TEST_F(Api, RoutesAndPlainReplies) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* contentType;
    std::string body;
  } cases[] = {
      {"GET", "/health", 200, "application/json", "{\"state\":1}\n"},
      {"POST", "/health", 200, "application/json", "{\"state\":1}\n"},
      {"GET", "/health?x=1", 200, "application/json", "{\"state\":1}\n"},
      {"GET", "/", 200, "text/html; charset=utf-8", std::string(controlPage)},
      {"DELETE", "/", 200, "text/html; charset=utf-8", std::string(controlPage)},
      {"GET", "/index.html", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/health/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/activate", 405, "text/plain; charset=utf-8", "method\n"},
      {"post", "/optimize", 405, "text/plain; charset=utf-8", "method\n"},
      // The absolute form, which a server must take as well: routed on its path.
      {"GET", "http://127.0.0.1:17890/health", 200, "application/json", "{\"state\":1}\n"},
      {"GET", "HTTP://localhost:17890/health?x=/", 200, "application/json", "{\"state\":1}\n"},
      {"GET", "http://127.0.0.1:17890", 200, "text/html; charset=utf-8", std::string(controlPage)},
      {"GET", "http://127.0.0.1:17890?/health", 200, "text/html; charset=utf-8",
       std::string(controlPage)},
      {"GET", "http://127.0.0.1:17890/health/", 404, "text/plain; charset=utf-8",
       "404 page not found\n"},
      {"GET", "http://127.0.0.1:17890/", 200, "text/html; charset=utf-8", std::string(controlPage)},
      {"GET", "http://127.0.0.1:17890/activate", 405, "text/plain; charset=utf-8", "method\n"},
      {"GET", "health", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "*", 404, "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    ApiReply r = call(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.contentType, c.contentType) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    // nosniff must be set exactly for "text/plain" replies: 't' at index 0, '/' at 4 and 'p' at 5.
    // "text/html" has 'h' at 5, and "application/json" fails at index 0.
    EXPECT_EQ(r.nosniff, c.contentType[0] == 't' && c.contentType[4] == '/' && c.contentType[5] == 'p');
  }
  EXPECT_TRUE(calls.empty());
}

// The test thread holds the operation lock while the request runs on another thread. A 405
// arriving within 10 s shows the method check comes before the lock is taken.
TEST_F(Api, WrongMethodDoesNotWaitForTheOperationLock) {
  std::lock_guard busy(*deps.operationLock);
  auto reply = std::async(std::launch::async, [&] { return call("GET", "/activate"); });
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(reply.get().status, 405);
}

// Host must be a loopback name with the expected port, with localhost matched in any case; a
// missing Host is refused. A POST's Origin must be loopback on that same port, so "null" and port
// 17891 are refused. GET /health ignores Origin.
TEST_F(Api, ForeignHostAndOriginAreRefused) {
  struct Case {
    const char* method;
    const char* target;
    std::optional<std::string> host;
    std::optional<std::string> origin;
    int status;
  } cases[] = {
      {"GET", "/health", "evil.example:17890", std::nullopt, 403},
      {"GET", "/health", "127.0.0.1", std::nullopt, 403},
      {"GET", "/", std::nullopt, std::nullopt, 403},
      {"GET", "/health", "localhost:17890", std::nullopt, 200},
      {"GET", "/health", "LOCALHOST:17890", std::nullopt, 200},
      {"POST", "/optimize", "127.0.0.1:17890", "http://evil.example", 403},
      {"POST", "/activate", "127.0.0.1:17890", "null", 403},
      {"POST", "/activate", "127.0.0.1:17890", "http://127.0.0.1:17891", 403},
      {"POST", "/optimize", "127.0.0.1:17890", "http://localhost:17890", 200},
      {"POST", "/optimize", "localhost:17890", "http://127.0.0.1:17890", 200},
      {"GET", "/health", "127.0.0.1:17890", "http://evil.example", 200},  // reading the state is harmless
  };
  for (const auto& c : cases) {
    ApiReply r = call(c.method, c.target, "", c.origin, c.host);
    EXPECT_EQ(r.status, c.status) << c.target << " host=" << c.host.value_or("-") << " origin=" << c.origin.value_or("-");
    if (c.status == 403) {
      EXPECT_EQ(r.body, "forbidden\n");
    }
  }
  // Only the two accepted /optimize cases reach a dependency. The refused /activate requests never
  // call enroll.
  EXPECT_EQ(calls, (std::vector<std::string>{"optimize", "optimize"}));
}

// Surrounding whitespace and the newline are trimmed, and unknown keys are ignored. After enroll,
// connectAndWrite gets the config path, and the reloaded kConfig yields 2 routes.
TEST_F(Api, ActivationTrimsInvitationAndCountsReloadedRoutes) {
  ApiReply r = call("POST", "/activate", R"({"invitation": "  CODE-1 \n", "other": 1})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "application/json");
  EXPECT_EQ(r.body, "{\"ok\":true,\"routes\":2}\n");
  EXPECT_EQ(lastInvitation, "CODE-1");
  EXPECT_EQ(calls, (std::vector<std::string>{"enroll", "connect " + deps.configPath}));
}

// None of these bodies yields an invitation, yet each still calls enroll with an empty string:
// empty, truncated, a number, not an object, or cut off at 4096 bytes in the middle of the
// 5000-character string. Setting lastInvitation to "unset" first shows enroll really ran.
TEST_F(Api, ActivationBodiesThatDoNotDecodeLeaveTheInvitationEmpty) {
  std::string longBody = R"({"invitation": ")" + std::string(5000, 'x') + R"("})";
  for (std::string body : {std::string(""), std::string("{\"invitation\": "), std::string("{\"invitation\": 5}"),
                           std::string("[1]"), longBody}) {
    lastInvitation = "unset";
    EXPECT_EQ(call("POST", "/activate", body).status, 200);
    EXPECT_EQ(lastInvitation, "") << body.substr(0, 40);
  }
  // The first value within the first 4096 bytes counts; what follows is not read.
  call("POST", "/activate", R"({"invitation":"A"} {"invitation":"B"})" + std::string(5000, ' '));
  // The 5000 trailing spaces push the body past 4096 bytes. Only the first JSON value is taken;
  // the second is ignored.
  EXPECT_EQ(lastInvitation, "A");
}

// The enroll error text comes back in a 400 reply, with "error" ahead of "ok". A config that fails
// to parse also gives a 400 error reply, and unlike /optimize it carries no probes field.
TEST_F(Api, ActivationFailures) {
  deps.enroll = [](const std::string&, const Config&) -> Status { return Error{"HTTP 403: convite inválido"}; };
  ApiReply r = call("POST", "/activate", R"({"invitation":"X"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"HTTP 403: convite inválido\",\"ok\":false}\n");

  dir.write("config.json", "{");
  r = call("POST", "/activate", "{}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body.find("\"probes\""), std::string::npos);
  EXPECT_EQ(r.body.rfind("{\"error\":", 0), 0u);
}

// Activation still succeeds when the rewritten config cannot be read back; the route count falls
// to 0 instead of failing the reply.
TEST_F(Api, SuccessfulActivationWhoseConfigCannotBeReloadedCountsNoRoutes) {
  deps.connectAndWrite = [this](const std::string&, const Config&) -> Status {
    dir.write("config.json", "broken");
    return {};
  };
  EXPECT_EQ(call("POST", "/activate", "{}").body, "{\"ok\":true,\"routes\":0}\n");
}

// The destination is trimmed before it is measured. A successful probe is serialised with rtt_ms
// and without an error key. An empty body falls back to kConfig's probe_target.
TEST_F(Api, OptimisationMeasuresTrimmedDestinationOrProbeTarget) {
  ApiReply r = call("POST", "/optimize", R"({"destination": "  198.51.100.7 "})");
  EXPECT_EQ(lastDestination, "198.51.100.7");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"ok\":true,\"probes\":[{\"route\":\"DIRECT\",\"rtt_ms\":12.5,\"success\":true,"
            "\"at\":\"2026-03-01T18:04:05Z\"}],\"selected\":\"DIRECT\"}\n");
  call("POST", "/optimize", "");
  EXPECT_EQ(lastDestination, "192.0.2.50");
}

// A failed optimisation still reports its probes. The failed probe appears with its error and
// without rtt_ms.
TEST_F(Api, OptimisationFailures) {
  deps.optimize = [](const Context&, const std::string&, const Config&) {
    Optimization o;
    o.probes = {Probe{"DIRECT", 0, false, "2026-03-01T18:04:05Z", "sem respostas válidas"}};
    o.status = Error{"nenhuma rota respondeu"};
    return o;
  };
  ApiReply r = call("POST", "/optimize", "{}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body,
            "{\"error\":\"nenhuma rota respondeu\",\"ok\":false,\"probes\":[{\"route\":\"DIRECT\",\"success\":false,"
            "\"at\":\"2026-03-01T18:04:05Z\",\"error\":\"sem respostas válidas\"}]}\n");

  // With policy_url and probe_target missing as well, the reply is "configuração incompleta" with
  // probes null rather than the fake's one probe. So the fake's result is not what this reply
  // reports.
  dir.write("config.json", R"({"api_origin": ""})");
  r = call("POST", "/optimize", "{}");
  EXPECT_EQ(r.body, "{\"error\":\"configuração incompleta\",\"ok\":false,\"probes\":null}\n");
}

// The page is pinned to its exact byte length, so any edit to it must update this number. The
// listed snippets confirm the inputs, buttons and 10 s status refresh are still present.
TEST(ControlPage, IsTheFixedDocument) {
  EXPECT_EQ(controlPage.size(), 1832u);
  for (const char* text : {"<html lang=\"pt\">", "<title>Quorvex Connect</title>", "A carregar…", "id=\"code\"",
                           "placeholder=\"Código de ativação\"", "ATIVAR E OBTER ROTAS", "id=\"dest\"",
                           "placeholder=\"IP do servidor do jogo\"", "MEDIR E ESCOLHER", "setInterval(status,10000)"})
    EXPECT_NE(controlPage.find(text), std::string_view::npos) << text;
}

}  // namespace
}  // namespace qv
