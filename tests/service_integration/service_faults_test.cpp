// The built service under faults and hostile input: misbehaving backends, a
// configuration that breaks and heals, a taken port, programs that hang,
// hostile request bodies and a flood of status requests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/context.hpp"
#include "core/json.hpp"
#include "support/http_server.hpp"
#include "support/service_env.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::answer;
using test::eventually;
using test::ServiceEnv;

std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// A process that has ended, whether or not its new parent has reaped it yet.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  auto close = text.rfind(')');
  return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

std::vector<pid_t> pidsIn(const std::string& file) {
  std::ifstream in(file);
  std::vector<pid_t> pids;
  for (pid_t p; in >> p;) pids.push_back(p);
  return pids;
}

// A field of /proc/PID/status, such as VmRSS (kB) or Threads.
long procStatus(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

long openDescriptors(pid_t pid) {
  long n = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++n;
  return n;
}

// Counts the reads of one file in a folder: the service loads its
// configuration afresh at every status tick, so a read is a tick even when
// the cycle it starts leaves no other trace.
class FileReads {
 public:
  FileReads(const std::string& folder, std::string name)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(std::move(name)) {
    ::inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_NOWRITE);
  }
  ~FileReads() { ::close(fd_); }
  FileReads(const FileReads&) = delete;
  FileReads& operator=(const FileReads&) = delete;

  // Waits until the file has been read `n` more times, or `limit` passes.
  bool waitFor(int n, std::chrono::milliseconds limit = 30s) {
    const auto end = SteadyClock::now() + limit;
    for (int seen = 0; seen < n;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      alignas(inotify_event) char buf[4096];
      ssize_t got = ::read(fd_, buf, sizeof buf);
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->len > 0 && name_ == e->name) ++seen;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return true;
  }

 private:
  int fd_;
  std::string name_;
};

class ServiceFaults : public ::testing::Test {
 protected:
  ServiceEnv env;
  void SetUp() override { ASSERT_NE(env.startBackend(), ""); }

  std::string config(const std::string& apiOrigin, const std::string& policyURL, int interval = 2) {
    return R"({"api_origin": ")" + apiOrigin + R"(", "policy_url": ")" + policyURL +
           R"(", "probe_target": "127.0.0.1", "interval_seconds": )" + std::to_string(interval) +
           "}";
  }
  void quickPing() {
    env.fakeTool("ping", "echo '64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.5 ms'");
  }
  void stop(test::Child& service, int status = 0) {
    service.signal(SIGINT);
    auto exit = service.wait(30s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, status);
    EXPECT_EQ(exit->out, "");
    if (status == 0) {
      EXPECT_EQ(exit->err, "");
    }
  }
};

TEST_F(ServiceFaults, HostileBackendRepliesLeaveTheStatusUnhealthyAndTheServiceRunning) {
  // Each cycle asks for the policy and the health. The first two cycles get a
  // cut body, 2 MiB, invalid UTF-8 and nesting deeper than the reader takes;
  // the third deep but readable replies.
  const std::vector<test::ScriptedReply> policies = {
      [] {
        auto r = answer(200, R"({"id":"quorvex-selector-v1","version":1,"locked":true,"pad":")" +
                                 std::string(4000, 'x') + "\"}");
        r.cutBodyAt = 100;
        return r;
      }(),
      answer(200, "{\"id\":\"quorvex-selector-v1\xff\",\"version\":1,\"locked\":true}"),
      answer(200, R"({"pad":)" + nested(511) +
                      R"(,"id":"quorvex-selector-v1","version":1,"locked":true})"),
  };
  const std::vector<test::ScriptedReply> healths = {
      answer(200, R"({"ok":true,"pad":")" + std::string(2 << 20, 'x') + "\"}"),
      answer(200, "{\"pad\":" + nested(9999) + ",\"ok\":true}"),
      answer(200, "{\"pad\":" + nested(511) + "}"),
  };
  std::mutex mu;
  std::size_t policyCount = 0, healthCount = 0;
  test::HttpServer backend([&](const test::SeenRequest& r) {
    std::lock_guard lock(mu);
    if (r.target == "/policy") return policies[std::min(policyCount++, policies.size() - 1)];
    return healths[std::min(healthCount++, healths.size() - 1)];
  });
  quickPing();
  env.writeConfig(config(backend.origin(), backend.origin() + "/policy"));
  auto service = env.startService();

  ASSERT_TRUE(eventually([&] { return env.health()["updated_at"] != ""; }));
  EXPECT_EQ(env.health()["backend_healthy"], false);
  ASSERT_TRUE(eventually([&] { return env.health()["backend_healthy"] == true; }));
  std::lock_guard lock(mu);
  EXPECT_GE(policyCount, 3u);
  EXPECT_GE(healthCount, 3u);
  stop(*service);
}

TEST_F(ServiceFaults, BackendThatNeverAnswersHoldsUpNeitherTheStatusNorTheStop) {
  test::HttpServer silent([](const test::SeenRequest&) { return test::noAnswer(); });
  env.writeConfig(config(silent.origin(), silent.origin() + "/policy"));
  auto service = env.startService();
  ASSERT_TRUE(silent.waitForRequests(1, 30s));
  auto r = env.get("/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(
      r->body.rfind(
          R"({"policy":{"id":"","version":0,"locked":false},"backend_healthy":false,"probes":null,)",
          0),
      0u);

  // The cycle's request ends with the service, not at its 8-second limit.
  service->signal(SIGINT);
  auto exit = service->wait(7s);
  ASSERT_TRUE(exit) << "still waiting for the backend";
  EXPECT_EQ(exit->status, 0);
  EXPECT_EQ(exit->err, "");
}

TEST_F(ServiceFaults, ConfigurationMadeInvalidAndValidAgainPausesAndResumesTheStatus) {
  std::mutex mu;
  std::vector<SteadyClock::time_point> asked;
  test::HttpServer policy([&](const test::SeenRequest&) {
    std::lock_guard lock(mu);
    asked.push_back(SteadyClock::now());
    return answer(200, R"({"id": "quorvex-selector-v1", "version": 1, "locked": true})");
  });
  auto askedAfter = [&](SteadyClock::time_point t) {
    std::lock_guard lock(mu);
    return std::count_if(asked.begin(), asked.end(), [&](auto a) { return a > t; });
  };
  quickPing();
  const std::string valid = config(env.backendOrigin(), policy.origin() + "/policy");
  env.writeConfig(valid);
  auto service = env.startService();
  ASSERT_TRUE(eventually([&] { return env.health()["backend_healthy"] == true; }));

  // A half-written file, then one with a value of the wrong type, a tick or
  // more each. At most one read can have begun before a write, so the second
  // read after it certainly saw the new file; and the loop runs its cycles
  // one after another, so by then the cycle of an earlier read has finished.
  FileReads reads(env.dir().file("Quorvex"), "config.json");
  env.writeConfig(valid.substr(0, valid.size() / 2));
  ASSERT_TRUE(reads.waitFor(2));
  const auto paused = std::make_pair(SteadyClock::now(), env.health());
  env.writeConfig(
      R"({"api_origin": "x", "policy_url": "y", "probe_target": "z", "interval_seconds": "2"})");
  ASSERT_TRUE(reads.waitFor(2));
  const json::Value stillPaused = env.health();
  EXPECT_EQ(stillPaused["updated_at"], paused.second["updated_at"]);
  EXPECT_EQ(askedAfter(paused.first), 0);
  EXPECT_EQ(stillPaused["backend_healthy"], true);  // the last outcome stays
  EXPECT_FALSE(service->wait(0ms)) << "the service ended";

  auto healed = SteadyClock::now();
  env.writeConfig(valid);
  ASSERT_TRUE(eventually([&] {
    return askedAfter(healed) > 0 && env.health()["updated_at"] != paused.second["updated_at"];
  }));
  stop(*service);
}

TEST_F(ServiceFaults, PortTakenByAnotherProgramEndsTheServiceAtOnce) {
  // Another program holds the port on every address; the first status
  // cycle's backend never answers, and the service does not wait for it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;  // earlier tests' connections to the port may linger in TIME_WAIT
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(ServiceEnv::kPort);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(fd, 1), 0);
  test::HttpServer silent([](const test::SeenRequest&) { return test::noAnswer(); });
  env.writeConfig(config(silent.origin(), silent.origin() + "/policy"));
  auto service = env.startService({}, false);
  auto exit = service->wait(7s);
  ::close(fd);
  ASSERT_TRUE(exit) << "still running";
  EXPECT_EQ(exit->status, 1);
  EXPECT_EQ(exit->err, "listen tcp 127.0.0.1:17890: bind: address already in use\n");
  EXPECT_EQ(exit->out, "");
}

TEST_F(ServiceFaults, HangingPingsAreGoneOnceTheServiceHasStopped) {
  // The status cycle's ping and a manual optimisation's ping both hang.
  const std::string cyclePids = env.dir().file("tools/cycle.pids");
  const std::string optimisePids = env.dir().file("tools/optimise.pids");
  env.fakeTool("ping", "case \"$*\" in *192.0.2.77*) echo $$ >> " + optimisePids +
                           ";; *) echo $$ >> " + cyclePids + ";; esac\nexec sleep 60");
  env.writeConfig(env.configFor());
  auto service = env.startService();
  std::jthread busy([&] { env.post("/optimize", R"({"destination": "192.0.2.77"})"); });
  ASSERT_TRUE(
      eventually([&] { return !pidsIn(cyclePids).empty() && !pidsIn(optimisePids).empty(); }));

  // The optimisation outlives the grace period.
  stop(*service, 1);
  busy.join();
  for (const std::string& file : {cyclePids, optimisePids})
    for (pid_t pid : pidsIn(file))
      EXPECT_TRUE(eventually([&] { return ended(pid); }, 2s)) << file << " " << pid;
}

TEST_F(ServiceFaults, HostileRequestBodiesThroughTheRealServer) {
  const std::string log = env.dir().file("tools/pings.log");
  env.fakeTool("ping", "printf '%s\\n' \"$*\" >> " + log +
                           "\necho '64 bytes from x: icmp_seq=1 ttl=64 time=0.5 ms'");
  // One status cycle only, so that every ping after it is an optimisation's.
  env.writeConfig(config(env.backendOrigin(), env.backendOrigin() + "/v1/policy", 3600));
  auto service = env.startService();
  ASSERT_TRUE(eventually([&] { return env.health()["updated_at"] != ""; }));
  auto measured = [&] {
    std::string targets;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
      targets += line.substr(line.rfind(' ') + 1) + " ";
    std::filesystem::remove(log);
    return targets;
  };
  measured();

  const std::string fill(5000, ' ');
  struct Case {
    std::string body;
    std::string target;  // what the optimisation measured
  } cases[] = {
      {R"({"destination": "198.51.100.7"})" + fill,
       "198.51.100.7"},  // over 4096 bytes; the value lies within
      {R"({"destination": ")" + fill + R"(198.51.100.8"})", "127.0.0.1"},
      {R"({"pad": ")" + std::string(4100, 'x') + R"(", "destination": "198.51.100.9"})",
       "127.0.0.1"},
      {R"({"destination": "198.51.100.10")", "127.0.0.1"},  // truncated
      {R"({"destination": 198})", "127.0.0.1"},
      {R"({"destination": ["198.51.100.11"]})", "127.0.0.1"},
      {R"({"destination": {"ip": "198.51.100.12"}})", "127.0.0.1"},
      {R"({"destination": true})", "127.0.0.1"},
      {R"("198.51.100.13")", "127.0.0.1"},
      {"\xff\xfe{\x01", "127.0.0.1"},
      {R"({"destination": ")" + nested(100000) + "\"}", "127.0.0.1"},
      {R"({"destination": )" + nested(100000) + "}", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    auto r = env.post("/optimize", c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    std::string want;
    for (int i = 0; i < 5; ++i) want += c.target + " ";
    EXPECT_EQ(measured(), want);
  }

  // A body cut off by its client is never handled; one over the server's
  // limit is refused; the service answers on.
  {
    test::RawConnection c(ServiceEnv::kPort);
    c.send(
        "POST /optimize HTTP/1.1\r\nHost: 127.0.0.1:17890\r\nContent-Length: "
        "5000\r\n\r\n{\"destination\": \"198.51.100.14\"");
  }
  test::RawConnection chunked(ServiceEnv::kPort);
  chunked.send(
      "POST /optimize HTTP/1.1\r\nHost: 127.0.0.1:17890\r\nTransfer-Encoding: chunked\r\n\r\n");
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
  for (int i = 0; i < 17; ++i) chunked.send(chunk);
  auto refused = chunked.readResponse(30s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  EXPECT_TRUE(chunked.closedByPeer(10s));

  // Activation: a wrong type or a cut body leaves the invitation empty, so
  // the valid code inside is never used; a long body whose value lies within
  // the first 4096 bytes enrols.
  for (std::string body : {R"({"invitation": ["CODE-1"]})", R"({"invitation": "CODE-1")"}) {
    auto r = env.post("/activate", body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "{\"error\":\"HTTP 403: invalid invitation\",\"ok\":false}\n");
  }
  EXPECT_EQ(env.dir().read("Quorvex/identity.json").find("device_id"), std::string::npos);
  auto r = env.post("/activate", R"({"invitation": "CODE-1"})" + fill);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"ok\":true,\"routes\":3}\n");

  EXPECT_EQ(measured(), "");  // the cut request was never handled
  stop(*service);
}

// Clients that stall their request head or body, or sit idle between
// requests, do not keep the status out: with every connection slot taken, the
// one that has waited on its client the longest makes room. 300 of each kind,
// more than the server keeps open at once.
TEST_F(ServiceFaults, StallingConnectionsDoNotKeepTheStatusOut) {
  quickPing();
  env.writeConfig(config(env.backendOrigin(), env.backendOrigin() + "/v1/policy", 3600));
  auto service = env.startService();
  const std::string host = "Host: 127.0.0.1:17890\r\n";
  struct Case {
    const char* what;
    std::string sent;
    bool complete;  // a whole request: its reply comes before the connection idles
  } cases[] = {
      {"bodies", "POST /optimize HTTP/1.1\r\n" + host + "Content-Length: 100000\r\n\r\n{\"dest",
       false},
      {"heads", "GET /health HTTP/1.1\r\n" + host, false},
      {"idle", "GET /health HTTP/1.1\r\n" + host + "\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<test::RawConnection>> stalling;
    for (int i = 0; i < 300; ++i) {
      stalling.push_back(std::make_unique<test::RawConnection>(ServiceEnv::kPort));
      ASSERT_TRUE(stalling.back()->connected());
      stalling.back()->send(c.sent);
      if (c.complete) {
        ASSERT_TRUE(stalling.back()->readResponse(10s));
      }
    }
    // A stalled body may hold its connection for 30 s; the status must not
    // wait for that.
    test::RawConnection status(ServiceEnv::kPort);
    status.send("GET /health HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
    auto r = status.readResponse(10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  stop(*service);
}

// Sends `total` GET /health requests over as many connections, up to
// `concurrent` open at a time, and counts the replies that are 200 with the
// whole JSON body announced.
struct Storm {
  int ok = 0;
  int failed = 0;
  int mostOpen = 0;  // connections open at the same time, at the peak
  std::string firstFailure;
};

Storm healthStorm(int total, int concurrent, std::chrono::seconds limit) {
  Storm s;
  struct Conn {
    int fd = -1;
    bool sent = false;
    std::string in;
  };
  std::vector<Conn> conns(static_cast<std::size_t>(total));
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  const std::string request =
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1:17890\r\nConnection: close\r\n\r\n";
  auto fail = [&](Conn& c, const std::string& why) {
    if (s.firstFailure.empty()) s.firstFailure = why;
    ++s.failed;
    ::close(c.fd);
    c.fd = -1;
  };
  auto finish = [&](Conn& c) {
    ::close(c.fd);
    c.fd = -1;
    auto headEnd = c.in.find("\r\n\r\n");
    if (headEnd == std::string::npos || c.in.rfind("HTTP/1.1 200 ", 0) != 0)
      return (void)fail(c, c.in.substr(0, 80));
    std::string head = c.in.substr(0, headEnd);
    auto cl = head.find("Content-Length: ");
    std::string body = c.in.substr(headEnd + 4);
    if (cl == std::string::npos || std::stoul(head.substr(cl + 16)) != body.size() ||
        !json::parseDocument(body))
      return (void)fail(c, "incomplete: " + c.in.substr(0, 200));
    ++s.ok;
  };
  int started = 0, open = 0;
  auto end = SteadyClock::now() + limit;
  while (s.ok + s.failed < total && SteadyClock::now() < end) {
    // Connections are opened a batch at a time between rounds of sending and
    // reading: a client that has not sent its request head within 3 seconds
    // of being accepted is dropped by the server, rightly.
    for (int batch = 0; batch < 256 && open < concurrent && started < total; ++batch) {
      Conn& c = conns[static_cast<std::size_t>(started)];
      c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(ServiceEnv::kPort);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT;
      ev.data.u32 = static_cast<std::uint32_t>(started);
      ++started;
      if (c.fd < 0) {
        fail(c, std::string("socket: ") + std::strerror(errno));
        continue;
      }
      if (::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
          errno != EINPROGRESS) {
        fail(c, std::string("connect: ") + std::strerror(errno));
        continue;
      }
      ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
      s.mostOpen = std::max(s.mostOpen, ++open);
    }
    epoll_event events[512];
    int n = ::epoll_wait(ep, events, 512, open < concurrent && started < total ? 0 : 1000);
    for (int i = 0; i < n; ++i) {
      Conn& c = conns[events[i].data.u32];
      if (c.fd < 0) continue;
      if (!c.sent && (events[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0 || ::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                            static_cast<ssize_t>(request.size())) {
          fail(c, std::string("send: ") + std::strerror(err ? err : errno));
          --open;
          continue;
        }
        c.sent = true;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = events[i].data.u32;
        ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
      }
      if (c.sent && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
        char buf[8192];
        for (;;) {
          ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
          if (got > 0) {
            c.in.append(buf, static_cast<std::size_t>(got));
            continue;
          }
          if (got == 0) {
            finish(c);
            --open;
          } else if (errno != EAGAIN && errno != EINTR) {
            fail(c, std::string("recv: ") + std::strerror(errno));
            --open;
          }
          break;
        }
      }
    }
  }
  for (Conn& c : conns)
    if (c.fd >= 0) fail(c, "no reply in time");
  ::close(ep);
  return s;
}

TEST_F(ServiceFaults, TenThousandConcurrentStatusRequests) {
  constexpr int kRequests = 10000;
  // The whole burst must fit the listen backlog. A full backlog drops
  // handshakes, and a client whose request head then waits out TCP's
  // retransmission back-off is rightly cut off by the server's 3-second head
  // limit once accepted. The backlog limit belongs to the network namespace,
  // and this process has one of its own, apart from its parent's.
  ASSERT_NE(std::filesystem::read_symlink("/proc/self/ns/net"),
            std::filesystem::read_symlink("/proc/" + std::to_string(::getppid()) + "/ns/net"));
  std::ofstream("/proc/sys/net/core/somaxconn") << kRequests;
  std::string somaxconn;
  std::ifstream("/proc/sys/net/core/somaxconn") >> somaxconn;
  ASSERT_EQ(somaxconn, std::to_string(kRequests));
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  const rlim_t need = kRequests + 256;
  if (files.rlim_cur < need) {
    rlimit raised{std::max(need, files.rlim_cur), std::max(need, files.rlim_max)};
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0)
      raised.rlim_cur = std::min(need, files.rlim_max), ::setrlimit(RLIMIT_NOFILE, &raised);
    ::getrlimit(RLIMIT_NOFILE, &raised);
    files = raised;
  }
  const int concurrent = static_cast<int>(std::min<rlim_t>(kRequests, files.rlim_cur - 256));

  quickPing();
  // One status cycle, so that no thread or descriptor of a later one is counted.
  env.writeConfig(config(env.backendOrigin(), env.backendOrigin() + "/v1/policy", 3600));
  // A sanitizer build holds freed memory back to catch late uses; keep that
  // small here so that the resident size shows what the service keeps.
  const char* asan = std::getenv("ASAN_OPTIONS");
  test::ScopedEnv sanitizer("ASAN_OPTIONS",
                            std::string(asan && *asan ? std::string(asan) + ":" : "") +
                                "quarantine_size_mb=8:thread_local_quarantine_size_kb=64");
  auto service = env.startService();
  ASSERT_TRUE(eventually([&] { return env.health()["backend_healthy"] == true; }));
  const pid_t pid = service->pid();

  // A first round warms up what the server keeps (buffers, coroutine frames).
  Storm warm = healthStorm(1000, 1000, 60s);
  ASSERT_EQ(warm.ok, 1000) << warm.firstFailure;
  const long rssBefore = procStatus(pid, "VmRSS"), fdsBefore = openDescriptors(pid),
             threadsBefore = procStatus(pid, "Threads");

  auto start = SteadyClock::now();
  Storm storm = healthStorm(kRequests, concurrent, 120s);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
  EXPECT_EQ(storm.ok, kRequests) << storm.failed << " failed, first: " << storm.firstFailure;

  // Connections are all closed; nothing else stays behind.
  EXPECT_TRUE(eventually([&] { return openDescriptors(pid) <= fdsBefore; }, 10s))
      << openDescriptors(pid) << " > " << fdsBefore;
  EXPECT_EQ(procStatus(pid, "Threads"), threadsBefore);
  const long rssAfter = procStatus(pid, "VmRSS");
  EXPECT_LT(rssAfter - rssBefore, 32 * 1024) << "kB";
  std::cout << kRequests << " status requests, up to " << storm.mostOpen << " at once, in "
            << took.count() << " ms; service resident memory " << rssBefore << " kB before, "
            << rssAfter << " kB after\n";
  stop(*service);
}

}  // namespace
}  // namespace qv
