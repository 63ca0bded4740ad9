// The program killed (SIGKILL) at many moments of a profile download: the
// configuration and the tunnel files are always either the old or the new
// file, whole.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "store/config.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string oldConfig(const std::string& origin, int i) {
  return R"({"api_origin": ")" + origin + R"(", "policy_url": ")" + origin +
         R"(/v1/policy", "probe_target": "192.0.2.)" + std::to_string(i) +
         R"(", "routes": [{"name": "OLD"}]})";
}

// Names in `folder` that the program did not mean to leave there.
std::vector<std::string> strays(const std::string& folder, const std::set<std::string>& expected) {
  std::vector<std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::directory_iterator(folder))
    if (!expected.count(e.path().filename().string())) out.push_back(e.path().filename().string());
  return out;
}

// Waits until an inotify event of `kind` arrives, or the program `pid` ends.
void awaitEvent(int fd, std::uint32_t kind, pid_t pid) {
  int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  alignas(inotify_event) char buf[4096];
  for (bool seen = false; !seen;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {pidFd, POLLIN, 0}};
    if (::poll(p, 2, 30000) <= 0 || p[1].revents) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    for (ssize_t off = 0; off < n && !seen;) {
      auto* ev = reinterpret_cast<inotify_event*>(buf + off);
      seen = ev->mask & kind;
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  ::close(pidFd);
}

TEST(ConfigRewrite, KilledAtManyMomentsLeavesTheOldOrTheNewFileWhole) {
  test::TempDir dir;
  test::Child backend({test::builtProgram("devbackend"), "--port", "0", "--invite", "CODE"});
  ASSERT_TRUE(
      backend.waitFor([](const std::string& out,
                         const std::string&) { return out.find('\n') != std::string::npos; },
                      30s));
  std::smatch m;
  std::string line = backend.out();
  ASSERT_TRUE(
      std::regex_match(line, m, std::regex("listening on (http://127\\.0\\.0\\.1:\\d+)\n")));
  const std::string origin = m[1];

  // The configuration in a folder of its own, so that its events are the rewrite's.
  fs::create_directories(dir.file("cfg"));
  const std::string configPath = dir.file("cfg/config.json");
  const test::EnvVars env{{"ProgramData", dir.path()}};
  auto connect = [&] {
    return test::Child({test::builtProgram("quorvex"), "-config", configPath, "-connect"}, env);
  };
  dir.write("cfg/config.json", oldConfig(origin, 0));
  ASSERT_EQ(
      test::runToEnd({test::builtProgram("quorvex"), "-config", configPath, "-enroll", "CODE"}, env)
          .status,
      0);
  const std::string identity = dir.read("Quorvex/identity.json");

  // One undisturbed run gives the new tunnel files and how long a run takes.
  auto start = std::chrono::steady_clock::now();
  {
    test::Child whole = connect();
    auto e = whole.wait(60s);
    ASSERT_TRUE(e && e->status == 0) << (e ? e->err : "still running");
  }
  const auto runTime = std::chrono::steady_clock::now() - start;
  const std::set<std::string> tunnelNames = {"qv-fra1.conf", "qv-ams1.conf"};
  std::map<std::string, std::string> tunnelText;
  for (const auto& n : tunnelNames) tunnelText[n] = dir.read("Quorvex/tunnels/" + n);

  int inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(inotifyFd, 0);
  ASSERT_GE(::inotify_add_watch(inotifyFd, dir.file("cfg").c_str(),
                                IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO),
            0);
  // Half the kills at moments spread over a run; the others right as the
  // rewrite of config.json reaches one of its steps.
  const std::uint32_t steps[] = {IN_CREATE, IN_MODIFY, IN_CLOSE_WRITE, IN_MOVED_TO};
  constexpr int kKills = 40;
  int keptOld = 0, gotNew = 0, leftTemporary = 0;
  for (int i = 1; i <= kKills; ++i) {
    SCOPED_TRACE("kill " + std::to_string(i));
    const std::string old = oldConfig(origin, i);
    dir.write("cfg/config.json", old);
    char drain[4096];
    while (::read(inotifyFd, drain, sizeof drain) > 0) {
    }
    test::Child child = connect();
    if (i % 2 == 0) {
      // A moment of the run, not a wait for something to happen.
      std::this_thread::sleep_for(runTime * (i / 2) / (kKills / 2));
    } else {
      awaitEvent(inotifyFd, steps[(i / 2) % 4], child.pid());
    }
    child.signal(SIGKILL);
    ASSERT_TRUE(child.wait(30s));

    std::string now = dir.read("cfg/config.json");
    if (now == old) {
      ++keptOld;
    } else {
      auto loaded = loadConfig(configPath);
      ASSERT_TRUE(loaded) << now;
      EXPECT_EQ(now, configText(*loaded));
      EXPECT_EQ(loaded->ProbeTarget, "192.0.2." + std::to_string(i));
      ASSERT_EQ(loaded->Routes.size(), 3u);
      EXPECT_EQ(loaded->Routes[2].Name, "AMS-1");
      ++gotNew;
    }
    for (const auto& [name, text] : tunnelText)
      EXPECT_EQ(dir.read("Quorvex/tunnels/" + name), text) << name;
    EXPECT_EQ(dir.read("Quorvex/identity.json"), identity);
    // A kill during a write leaves its temporary file behind (never read,
    // never removed); it is at least as private as the file it stood for.
    for (const std::string& folder : {dir.file("cfg"), dir.file("Quorvex/tunnels")}) {
      for (const auto& name :
           strays(folder,
                  folder.ends_with("cfg") ? std::set<std::string>{"config.json"} : tunnelNames)) {
        EXPECT_EQ(test::modeOf(folder + "/" + name), 0600u) << name;
        ++leftTemporary;
        fs::remove(folder + "/" + name);
      }
    }
  }
  ::close(inotifyFd);
  std::cout << kKills << " kills: old config kept " << keptOld << ", new config " << gotNew
            << ", temporary files left " << leftTemporary << "\n";
}

}  // namespace
}  // namespace qv
