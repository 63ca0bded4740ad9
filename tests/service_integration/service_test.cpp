// The built service as a process: its status, activation, optimisation,
// refusals and ways to end.
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <filesystem>

#include "core/context.hpp"
#include "core/json.hpp"
#include "support/http_client.hpp"
#include "support/http_server.hpp"
#include "support/service_env.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::ServiceEnv;

class Service : public ::testing::Test {
 protected:
  ServiceEnv env;
  void SetUp() override { ASSERT_NE(env.startBackend(), ""); }
};

TEST_F(Service, StatusBeforeAndAfterTheFirstCycle) {
  // The policy document is held back until the test has seen the initial state.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  test::HttpServer policy([&](const test::SeenRequest&) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 30s, [&] { return release; });
    return test::answer(200, R"({"id": "quorvex-selector-v1", "version": 1, "locked": true})");
  });
  env.writeConfig(env.configFor("[]", policy.origin() + "/policy"));
  auto service = env.startService();

  auto first = env.get("/health");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->headers["content-type"], "application/json");
  const std::string initial =
      R"({"policy":{"id":"","version":0,"locked":false},"backend_healthy":false,"probes":null,)"
      R"("updated_at":"","platform":"linux/amd64","capture_error":"pcap: )";
  EXPECT_EQ(first->body.substr(0, initial.size()), initial);
  EXPECT_NE(first->body.find("permission"), std::string::npos) << first->body;
  EXPECT_EQ(first->body.substr(first->body.size() - 2), "}\n");

  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually([&] { return env.health()["backend_healthy"] == true; }));
  json::Value s = env.health();
  EXPECT_EQ(json::encode(s["policy"]), R"({"id":"quorvex-selector-v1","locked":true,"version":1})");
  ASSERT_EQ(s["probes"].size(), 1u);
  EXPECT_EQ(s["probes"][0]["route"], "DIRECT");
  EXPECT_EQ(s["probes"][0]["success"], true);  // the real ping of 127.0.0.1
  EXPECT_EQ(s["updated_at"].get<std::string>().size(), 20u);

  service->signal(SIGINT);
  auto exit = service->wait(30s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 0);
  EXPECT_EQ(exit->out, "");
  EXPECT_EQ(exit->err, "");
}

TEST_F(Service, ActivationEnrolsAndInstallsProfiles) {
  env.writeConfig(env.configFor());
  auto service = env.startService();
  auto r = env.post("/activate", R"({"invitation": "  CODE-1 "})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"ok\":true,\"routes\":3}\n");
  EXPECT_TRUE(env.dir().read("Quorvex/identity.json").find("device_id") != std::string::npos);

  // Repeating retries only the download; the invitation is not used again.
  r = env.post("/activate", R"({"invitation": "not-a-code"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"ok\":true,\"routes\":3}\n");

  // A status cycle now measures every route.
  ASSERT_TRUE(eventually([&] { return env.health()["probes"].size() == 3; }));
}

TEST_F(Service, FailedActivationAnswersWithTheErrorOnly) {
  env.writeConfig(env.configFor());
  auto service = env.startService();
  auto r = env.post("/activate", R"({"invitation": "WRONG"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  json::Value v;
  ASSERT_TRUE(json::decode(r->body, v));
  EXPECT_EQ(v.size(), 2u);
  EXPECT_EQ(v["ok"], false);
  EXPECT_EQ(r->body.rfind("{\"error\":\"HTTP 403: ", 0), 0u) << r->body;
}

// The running service keeps HTTP framing: HEAD has no body, so the next
// reply on the connection is read where it starts; an oversized or
// malformed request gets a plain-text answer before its connection goes.
TEST_F(Service, HeadAndUnservableRequestsKeepTheFraming) {
  env.writeConfig(env.configFor());
  auto service = env.startService();
  const std::string host = "Host: 127.0.0.1:17890\r\n";
  test::RawConnection c(ServiceEnv::kPort);
  c.send("HEAD /health HTTP/1.1\r\n" + host + "\r\nGET /health HTTP/1.1\r\n" + host + "\r\n");
  auto head = c.readResponse(30s, false, true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  auto get = c.readResponse();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  // The state may change between the two (a cycle ends): the lengths may
  // differ, but the second reply must start where the first one's head ends.
  EXPECT_GT(std::stoul(head->headers["content-length"]), 0u);
  json::Value state;
  EXPECT_TRUE(json::decode(get->body, state)) << get->body;

  for (const auto& [request, status] : std::vector<std::pair<std::string, int>>{
           {"GET /health HTTP/1.1\r\n" + host + "X-Pad: " + std::string(9000, 'a') + "\r\n\r\n", 431},
           {"GET /health HTTP/1.1 extra\r\n" + host + "\r\n", 400}}) {
    test::RawConnection bad(ServiceEnv::kPort);
    bad.send(request);
    auto r = bad.readResponse();
    ASSERT_TRUE(r) << status;
    EXPECT_EQ(r->status, status);
    EXPECT_TRUE(bad.closedByPeer(10s));
  }
}

// interval_seconds has no upper bound: a period past what the clock can
// hold is a tick that never comes, not a service that dies (a zero period)
// or ticks back to back (a negative one).
TEST_F(Service, AnIntervalBeyondTheClockNeverTicks) {
  test::HttpServer policy([](const test::SeenRequest&) {
    return test::answer(200, R"({"id":"quorvex-selector-v1","version":1,"locked":true})");
  });
  for (const std::string interval : {"36028797018963968", "10000000000"}) {
    SCOPED_TRACE(interval);
    std::string config = env.configFor("[]", policy.origin() + "/policy");
    const std::string two = "\"interval_seconds\": 2";
    config.replace(config.find(two), two.size(), "\"interval_seconds\": " + interval);
    env.writeConfig(config);
    const std::size_t before = policy.requests().size();
    auto service = env.startService();
    // The first cycle asks once; a tick would ask again at once.
    ASSERT_TRUE(policy.waitForRequests(before + 1, 30s));
    EXPECT_FALSE(policy.waitForRequests(before + 2, 1500ms));
    auto health = env.get("/health");
    ASSERT_TRUE(health) << service->err();
    service->signal(SIGINT);
    auto exit = service->wait(15s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, 0) << exit->err;
  }
}

TEST_F(Service, OptimisationWithEmptyBodyMeasuresTheProbeTarget) {
  env.writeConfig(env.configFor());
  auto service = env.startService();
  auto r = env.post("/optimize", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  json::Value v;
  ASSERT_TRUE(json::decode(r->body, v));
  EXPECT_EQ(v["selected"], "DIRECT");
  EXPECT_EQ(v["probes"][0]["success"], true);
}

TEST_F(Service, RoutesMethodsAndRefusals) {
  // A slow ping keeps an optimisation (and the operation lock) busy meanwhile.
  env.fakeTool("ping", "sleep 20");
  env.writeConfig(env.configFor());
  auto service = env.startService();
  std::thread busy([&] { env.post("/optimize", "{}"); });

  struct Case {
    std::string method, path;
    std::map<std::string, std::string> headers;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/activate", {}, 405, "method\n"},
      {"GET", "/index.html", {}, 404, "404 page not found\n"},
      {"GET", "/health/", {}, 404, "404 page not found\n"},
      {"GET", "/health", {{"Host", "attacker.example:17890"}}, 403, "forbidden\n"},
      {"POST", "/activate", {{"Origin", "http://attacker.example"}}, 403, "forbidden\n"},
      {"POST", "/optimize", {{"Origin", "http://127.0.0.1:8080"}}, 403, "forbidden\n"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> headers = c.headers;
    headers.emplace("Host", "127.0.0.1:17890");
    auto start = SteadyClock::now();
    auto r = test::httpRequest(ServiceEnv::kPort, c.method, c.path, "", headers);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->headers["x-content-type-options"], "nosniff");
    EXPECT_LT(SteadyClock::now() - start, 10s) << "waited for the operation lock";
  }
  auto page = env.get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(page->body.size(), 1832u);

  service->signal(SIGKILL);
  service->wait(30s);
  busy.join();
}

TEST_F(Service, SignalWhileARequestOutlivesTheGracePeriodExitsWithDeadlineError) {
  std::string started = env.dir().file("tools/optimising");
  // The status cycle's probe target is not the optimisation's destination.
  env.fakeTool("ping", "case \"$*\" in *192.0.2.77*) touch " + started + ";; esac; sleep 20");
  env.writeConfig(env.configFor());
  auto service = env.startService();
  std::thread busy([&] { env.post("/optimize", R"({"destination": "192.0.2.77"})"); });
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(started); }));
  auto start = SteadyClock::now();
  service->signal(SIGINT);
  auto exit = service->wait(30s);
  busy.join();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 1);
  EXPECT_EQ(exit->err, "context deadline exceeded\n");
  EXPECT_EQ(exit->out, "");
  EXPECT_GE(SteadyClock::now() - start, 2900ms);
}

TEST_F(Service, SecondInstanceOnTheSamePortExitsWithTheBindError) {
  env.writeConfig(env.configFor());
  auto first = env.startService();
  ASSERT_TRUE(env.get("/health"));
  auto second = env.startService({}, false);
  auto exit = second->wait(30s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 1);
  EXPECT_EQ(exit->err, "listen tcp 127.0.0.1:17890: bind: address already in use\n");
  EXPECT_EQ(exit->out, "");
  EXPECT_TRUE(env.get("/health"));  // the first one is untouched
}

}  // namespace
}  // namespace qv
